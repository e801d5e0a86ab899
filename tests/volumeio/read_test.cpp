// Recognising and reading NIfTI volumes.
#include <gmock/gmock.h>

#include <cmath>
#include <limits>

#include "fixture.h"

using namespace torva;
using namespace vtest;
using testing::AllOf;
using testing::HasSubstr;

namespace {

// Reads volume vol of path into a fresh grid of the file's dims; fails the test on refusal.
Grid3 read_all(const std::string &path, long long vol = 0) {
  // The header is read first because its dims size the grid. The checks are EXPECT, not ASSERT,
  // since an ASSERT cannot return from a function that gives back a value; after a refusal the
  // test is marked failed and the code goes on.
  NiftiHeader hdr;
  Text error;
  EXPECT_TRUE(read_nifti_header(path.c_str(), hdr, error)) << msg(error);
  Grid3 g(static_cast<int>(hdr.nx), static_cast<int>(hdr.ny), static_cast<int>(hdr.nz));
  EXPECT_TRUE(read_nifti_volume(hdr, vol, g.volume(), error)) << msg(error);
  return g;
}

// Compares the bytes of the floats, so a lost denormal or a zero of the wrong sign fails where ==
// might not. NaN is only required to be NaN, with no demand on its payload. The size check comes
// first because the loop indexes both vectors.
void expect_bits(const std::vector<float> &got, const std::vector<float> &want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t v = 0; v < got.size(); ++v) {
    if (std::isnan(want[v]))
      EXPECT_TRUE(std::isnan(got[v])) << "value " << v;
    else
      EXPECT_EQ(std::memcmp(&got[v], &want[v], 4), 0) << "value " << v << ": " << got[v] << " != " << want[v];
  }
}

// One stored type with its scaling. The first values of the grid come from stored and must read as
// want, position by position; the remaining voxels hold 0 and must read as want_zero, which shows
// whether the scaling reaches the whole volume.
struct TypeCase {
  const char *name;
  int datatype;
  double slope, inter;
  std::vector<double> stored;  // the first values of the file; the rest are 0
  std::vector<float> want;     // what they read as
  float want_zero;             // what a stored 0 reads as
};

const float Inf = std::numeric_limits<float>::infinity();
const float NaN = std::numeric_limits<float>::quiet_NaN();

// Expected values follow stored * slope + inter, narrowed to float: with slope 0.5 and intercept
// -10, 3 gives -8.5 and a stored 0 gives -10. The large integers sit where floats are 2 or more
// apart and ties go to the even neighbour, so 16777217 reads as 16777216 but 16777219 as 16777220.
const TypeCase TypeCases[] = {
    {"uint8", NIFTI_TYPE_UINT8, 0, 0, {255, 7, 128}, {255.0f, 7.0f, 128.0f}, 0.0f},
    {"int8 is signed", NIFTI_TYPE_INT8, 0, 0, {-128, 127, -1}, {-128.0f, 127.0f, -1.0f}, 0.0f},
    {"int16 is signed", NIFTI_TYPE_INT16, 0, 0, {-32768, 32767, -2}, {-32768.0f, 32767.0f, -2.0f}, 0.0f},
    {"uint16 65535 is not -1", NIFTI_TYPE_UINT16, 0, 0, {65535, 40000, 1}, {65535.0f, 40000.0f, 1.0f}, 0.0f},
    {"int32 rounds to the nearest float", NIFTI_TYPE_INT32, 0, 0, {-2147483648.0, 16777217, 2147483647},
     {-2147483648.0f, 16777216.0f, 2147483648.0f}, 0.0f},
    {"uint32 beyond int32", NIFTI_TYPE_UINT32, 0, 0, {4294967295.0, 16777219, 3}, {4294967296.0f, 16777220.0f, 3.0f},
     0.0f},
    {"float32 kept bit for bit, NaN and denormal too", NIFTI_TYPE_FLOAT32, 0, 0,
     {0.1f, -3.4e38f, 1.4e-45f, std::numeric_limits<double>::quiet_NaN()}, {0.1f, -3.4e38f, 1.4e-45f, NaN}, 0.0f},
    {"float64 narrowed; too large becomes infinite", NIFTI_TYPE_FLOAT64, 0, 0, {0.1, 1e300, -2.5},
     {0.1f, Inf, -2.5f}, 0.0f},
    {"int16 with slope 0.5 and intercept -10", NIFTI_TYPE_INT16, 0.5, -10, {-32768, 3, 101},
     {-16394.0f, -8.5f, 40.5f}, -10.0f},
    {"uint8 with slope 2.5 and intercept 1.25", NIFTI_TYPE_UINT8, 2.5, 1.25, {255, 1}, {638.75f, 3.75f}, 1.25f},
    // 16777217 * 1 + 1 = 16777218 in double; in single precision the value would first round
    // to 16777216 and the sum to 16777216 again.
    {"scaling is done in double before narrowing", NIFTI_TYPE_INT32, 1, 1, {16777217}, {16777218.0f}, 1.0f},
    {"scaled beyond float range is infinite", NIFTI_TYPE_FLOAT32, 10, 0, {3e38f, -3e38f}, {Inf, -Inf}, 0.0f},
    {"slope 0: values unscaled, intercept ignored", NIFTI_TYPE_INT16, 0, 5, {-7, 9}, {-7.0f, 9.0f}, 0.0f},
    {"infinite slope: values unscaled", NIFTI_TYPE_INT16, std::numeric_limits<double>::infinity(), 5, {-7, 9},
     {-7.0f, 9.0f}, 0.0f},
};

TEST_F(VolumeioTest, EveryAcceptedTypeAndScalingReadsToTheExpectedFloats) {
  for (const TypeCase &c : TypeCases) {
    SCOPED_TRACE(c.name);
    NiftiShape s;
    s.datatype = c.datatype;
    s.slope = c.slope;
    s.inter = c.inter;
    // The default shape has 4 * 3 * 2 = 24 voxels, so a row with three stored values leaves 21
    // zeros behind them.
    std::vector<double> stored(static_cast<std::size_t>(s.nx * s.ny * s.nz), 0.0);
    std::copy(c.stored.begin(), c.stored.end(), stored.begin());
    // Each case overwrites the same t.nii, which is read back before the next one is written.
    write_nifti(path("t.nii"), s, stored);
    std::vector<float> want(stored.size(), c.want_zero);
    std::copy(c.want.begin(), c.want.end(), want.begin());
    expect_bits(read_all(path("t.nii")).data, want);
  }
}

// Byte-swaps a single-file NIfTI in place: header through nifti_clib, values by width.
void make_big_endian(const std::string &path, int version, int nbyper) {
  // The file must be uncompressed, since the header is taken straight from its first bytes, and
  // nbyper must be the width of its datatype, or neighbouring values would be mixed.
  std::string bytes = slurp(path);
  const std::size_t hsize = version == 1 ? 348 : 540;
  // The offset is taken before the swap, while the header is still in the host's byte order;
  // afterwards the field could not be used as a number.
  long long offset;
  if (version == 1) {
    nifti_1_header h;
    std::memcpy(&h, bytes.data(), hsize);
    // NIfTI-1 keeps vox_offset as a float, NIfTI-2 as a 64-bit integer.
    offset = static_cast<long long>(h.vox_offset);
  } else {
    nifti_2_header h;
    std::memcpy(&h, bytes.data(), hsize);
    offset = h.vox_offset;
  }
  swap_nifti_header(&bytes[0], version);
  // Reverses whole values only and stops before a partial one at the end. The bytes between the
  // header and the data are left as they are.
  for (std::size_t p = static_cast<std::size_t>(offset); p + nbyper <= bytes.size(); p += nbyper)
    std::reverse(bytes.begin() + static_cast<long>(p), bytes.begin() + static_cast<long>(p + nbyper));
  std::ofstream(path, std::ios::binary) << bytes;
}

// The ending of file decides what the writer produces (.gz is compressed, .hdr gets an .img beside
// it), while read is the name given to the reader. When the two differ, the extension no longer
// tells what the file holds.
struct FormatCase {
  const char *name;
  const char *file;   // written under this name
  const char *read;   // read from this name
  int version;
  bool pair;
  int datatype;
  bool big_endian;
};

const FormatCase FormatCases[] = {
    {"NIfTI-1 .nii", "a.nii", "a.nii", 1, false, NIFTI_TYPE_INT16, false},
    {"NIfTI-1 .nii.gz", "a.nii.gz", "a.nii.gz", 1, false, NIFTI_TYPE_INT16, false},
    {"NIfTI-1 .hdr/.img pair", "a.hdr", "a.hdr", 1, true, NIFTI_TYPE_FLOAT32, false},
    {"NIfTI-2 .nii", "b.nii", "b.nii", 2, false, NIFTI_TYPE_FLOAT64, false},
    {"NIfTI-2 .nii.gz", "b.nii.gz", "b.nii.gz", 2, false, NIFTI_TYPE_UINT16, false},
    {"NIfTI-2 .hdr/.img pair", "b.hdr", "b.hdr", 2, true, NIFTI_TYPE_INT32, false},
    {"NIfTI-1 big-endian", "c.nii", "c.nii", 1, false, NIFTI_TYPE_INT16, true},
    {"NIfTI-2 big-endian", "d.nii", "d.nii", 2, false, NIFTI_TYPE_FLOAT32, true},
    {"gzip content under a name without an extension", "e.nii.gz", "e_copy", 1, false, NIFTI_TYPE_UINT8, false},
    {"NIfTI-1 under a .dat name", "f.nii", "f.dat", 1, false, NIFTI_TYPE_INT16, false},
};

// Each row writes the positional values, swaps or copies the file if asked to, then checks the
// probe, the header and every voxel. The largest value of the default grid is 100 + 20 + 3 + 1 =
// 124, which fits even the uint8 row.
TEST_F(VolumeioTest, EveryFileFormatReadsByContentInScanOrderOnANonCubicGrid) {
  for (const FormatCase &c : FormatCases) {
    SCOPED_TRACE(c.name);
    NiftiShape s;
    s.version = c.version;
    s.pair = c.pair;
    s.datatype = c.datatype;
    write_nifti(path(c.file), s, positional(s));
    if (c.big_endian) {
      // make_big_endian needs the width of one value; nifti_clib supplies it for the row's
      // datatype.
      int nbyper = 0, swapsize = 0;
      nifti_datatype_sizes(c.datatype, &nbyper, &swapsize);
      make_big_endian(path(c.file), c.version, nbyper);
    }
    if (std::string(c.file) != c.read) std::filesystem::copy_file(path(c.file), path(c.read));
    // Byte order does not change the expected format: a big-endian file is still Nifti1 or Nifti2,
    // and only hdr.swapped below tells it apart.
    EXPECT_EQ(probe_volume(path(c.read).c_str()), c.version == 1 ? VolumeFormat::Nifti1 : VolumeFormat::Nifti2);

    NiftiHeader hdr;
    Text error;
    ASSERT_TRUE(read_nifti_header(path(c.read).c_str(), hdr, error)) << msg(error);
    EXPECT_EQ(hdr.swapped, c.big_endian);
    EXPECT_EQ(hdr.pair, c.pair);
    const Grid3 g = read_all(path(c.read));
    // volume[k][j][i] holds 100 k + 10 j + i + 1: NIfTI's i is the fastest axis.
    for (int k = 0; k < s.nz; ++k)
      for (int j = 0; j < s.ny; ++j)
        for (int i = 0; i < s.nx; ++i) ASSERT_EQ(g.rows[k * s.ny + j][i], 100 * k + 10 * j + i + 1);
  }
}

TEST_F(VolumeioTest, ProbeLooksAtContentOnly) {
  NiftiShape s;
  write_nifti(path("n1.nii"), s, positional(s));
  // Filled by position: datatype, nx, ny, nz, nt, version, then pair = true. This also writes
  // p.img, which the table below probes by itself.
  write_nifti(path("p.hdr"), NiftiShape{NIFTI_TYPE_FLOAT32, 4, 3, 2, 1, 1, true}, positional(s));
  // The files are written while the table is being built, so n1.nii must exist before it: the row
  // without magic is a copy of it with bytes 344 to 346 replaced. The two bytes 5c 01 are 348 in
  // little-endian order. With zeros after them there are no usable dims and the file counts as
  // raw, whereas the copy of n1.nii keeps its dims and counts as damaged.
  const struct {
    const char *name;
    std::string file;
    VolumeFormat want;
  } cases[] = {
      {"missing file", path("none.nii"), VolumeFormat::Missing},
      {"raw 8-bit volume", write_bytes("raw.nii", std::string(24, '\x05')), VolumeFormat::Raw},
      {"raw volume starting like gzip", write_bytes("gz.dat", std::string("\x1f\x8b") + std::string(22, '\x01')),
       VolumeFormat::Raw},
      {"348-byte size field and dims without magic",
       write_bytes("nomagic.dat", slurp(path("n1.nii")).replace(344, 3, "xx1")), VolumeFormat::DamagedNifti},
      {"348-byte size field, no dims: a raw 16-bit volume",
       write_bytes("raw348.dat", std::string("\x5c\x01", 2) + std::string(398, '\0')), VolumeFormat::Raw},
      {"the .img of a pair is headerless", path("p.img"), VolumeFormat::Raw},
      {"the .hdr of a pair", path("p.hdr"), VolumeFormat::Nifti1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(probe_volume(c.file.c_str()), c.want);
  }
}

TEST_F(VolumeioTest, FourDimensionalFileWithSelectors) {
  NiftiShape s;
  s.nt = 3;
  s.datatype = NIFTI_TYPE_INT16;
  const std::string file = path("series.nii.gz");
  write_nifti(file, s, positional(s));

  // "series.nii.gz[2]" is a selector because series.nii.gz exists and the entry does not.
  const std::string entry = file + "[2]";
  // end receives the length of the path part of the entry, so the path is its first end
  // characters; selector receives the number in the brackets.
  std::size_t end = 0;
  long long selector = 0;
  split_volume_selector(entry.c_str(), end, selector);
  EXPECT_EQ(end, file.size());
  EXPECT_EQ(selector, 2);

  NiftiHeader hdr;
  Text error;
  ASSERT_TRUE(read_nifti_header(file.c_str(), hdr, error)) << msg(error);
  EXPECT_EQ(hdr.nvol, 3);
  // Starts at -1, so a selection that succeeded without setting vol would fail the check below.
  long long vol = -1;
  // The grid is passed as 3, 4, 2 for a file of 4 x 3 x 2: the first dimension argument is
  // compared with ny and the second with nx.
  ASSERT_TRUE(select_nifti_volume(file.c_str(), hdr, 3, 4, 2, selector, vol, error)) << msg(error);
  EXPECT_EQ(vol, 2);
  const Grid3 g = read_all(file, vol);
  // Volume 2 starts at 1000 * 2 + 1 = 2001, so a reader that ignored vol would return 1 here.
  EXPECT_EQ(g.rows[0][0], 2001.0f);
  // Rows are counted through all slices as k * ny + j, here row 5, and the value is 2000 + 100 +
  // 20 + 3 + 1 = 2124.
  EXPECT_EQ(g.rows[1 * 3 + 2][3], 2124.0f);  // k = 1, j = 2, i = 3
  EXPECT_EQ(read_all(file, 0).rows[0][0], 1.0f);
}

TEST_F(VolumeioTest, SelectorOnlyWhenThePathBeforeItExists) {
  // Only the existence of these files matters to the split, so one byte of content is enough.
  write_bytes("plain.nii", "x");
  write_bytes("odd[1]", "x");  // a file whose own name ends in brackets
  write_bytes("odd", "x");
  // An entry without a selector is expected to give its full length and -1. For odd[1] both
  // readings are possible, since odd exists as well, and the file named by the whole entry wins.
  const struct {
    const char *name;
    std::string entry;
    std::size_t end;
    long long selector;
  } cases[] = {
      {"selector on an existing file", path("plain.nii[12]"), path("plain.nii").size(), 12},
      {"no file before the bracket", path("none.nii[1]"), path("none.nii[1]").size(), -1},
      {"the whole entry names a file", path("odd[1]"), path("odd[1]").size(), -1},
      {"no digits", path("plain.nii[]"), path("plain.nii[]").size(), -1},
      {"not digits", path("plain.nii[x1]"), path("plain.nii[x1]").size(), -1},
      {"no bracket", path("plain.nii"), path("plain.nii").size(), -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Neither start value is an expected result in the table, so an output left unset fails.
    std::size_t end = 0;
    long long selector = 0;
    split_volume_selector(c.entry.c_str(), end, selector);
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(selector, c.selector);
  }
}

TEST_F(VolumeioTest, RefusalsNameTheFileAndTheReason) {
  // One file that must be refused somewhere on the way from header to selection to values. The
  // flags at the end change how it is made: truncate cuts it after the header, drop_img deletes
  // the data file of the pair, and five_d writes a rank that NiftiShape cannot describe. message
  // lists pieces that must all occur in the error.
  struct RefusalCase {
    const char *name;
    NiftiShape shape;
    const char *file;
    int dim1, dim2, dim3;  // the arguments' grid
    long long selector;
    std::vector<std::string> message;
    bool truncate = false;
    bool drop_img = false;
    bool five_d = false;
  };
  NiftiShape complex;
  complex.datatype = NIFTI_TYPE_COMPLEX64;
  NiftiShape rgb;
  rgb.datatype = NIFTI_TYPE_RGB24;
  NiftiShape series;
  series.nt = 3;
  NiftiShape pair;
  pair.pair = true;
  // Arguments 3, 4, 2 match the default 4 x 3 x 2 file, so rows that use them are refused for
  // another reason than the dims; only the dims row passes 4, 3, 2. A series of 3 volumes has
  // selectors 0 to 2, which makes 3 the first one beyond the end.
  const RefusalCase cases[] = {
      {"complex values", complex, "c.nii", 3, 4, 2, -1, {"c.nii holds values of type", "COMPLEX64"}},
      {"RGB values", rgb, "rgb.nii.gz", 3, 4, 2, -1, {"rgb.nii.gz holds values of type", "RGB24"}},
      {"dims differ from the arguments", NiftiShape{}, "d.nii", 4, 3, 2, -1,
       {"d.nii has dims 4 x 3 x 2; the arguments give 3 x 4 x 2 (NIfTI order: VolDim2 x VolDim1 x VolDim3)"}},
      {"4-D without a selector", series, "s.nii", 3, 4, 2, -1,
       {"s.nii holds 3 volumes; list one of them as", "s.nii[k], k = 0..2"}},
      {"selector beyond the last volume", series, "s.nii", 3, 4, 2, 3,
       {"s.nii holds 3 volumes; the selector [3] is beyond the last, [2]"}},
      {"data cut short", NiftiShape{}, "t.nii", 3, 4, 2, -1, {"t.nii ends inside volume 0 (0 of 24 values present)"},
       true},
      {"pair without its data file", pair, "p.hdr", 3, 4, 2, -1, {"p.hdr names a separate data file"}, false,
       true},
      {"five dimensions", NiftiShape{}, "five.nii", 3, 4, 2, -1, {"five.nii has dims 4 x 3 x 2 x 1 x 2"}, false,
       false, true},
  };
  for (const RefusalCase &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path(c.file);
    if (c.five_d) {
      // write_nifti stops at rank 4, so this file is made directly: rank 5, with a fifth extent of
      // 2.
      const int64_t dims[8] = {5, 4, 3, 2, 1, 2, 1, 1};
      nifti_image *nim = nifti_make_new_nim(dims, NIFTI_TYPE_FLOAT32, 1);
      nifti_set_filenames(nim, file.c_str(), 0, 1);
      nifti_image_write(nim);
      nifti_image_free(nim);
    } else {
      // nt is part of the count because write_nifti checks the number of values against all
      // volumes.
      std::vector<double> zeros(static_cast<std::size_t>(c.shape.nx * c.shape.ny * c.shape.nz * c.shape.nt), 0.0);
      write_nifti(file, c.shape, zeros);
    }
    // Keeps the 348-byte header and its 4 extension bytes, so the header still reads and 0 of the
    // 24 values are there.
    if (c.truncate) std::filesystem::resize_file(file, 352);
    if (c.drop_img) std::filesystem::remove(path("p.img"));

    NiftiHeader hdr;
    Text error;
    long long vol = -1;
    // The chain stops at the first refusal, so error holds the message of that step and later
    // steps cannot replace it. The temporary grid lives until the end of the whole expression,
    // which keeps its pointers good during the read.
    const bool ok = read_nifti_header(file.c_str(), hdr, error) &&
                    select_nifti_volume(file.c_str(), hdr, c.dim1, c.dim2, c.dim3, c.selector, vol, error) &&
                    read_nifti_volume(hdr, vol, Grid3(4, 3, 2).volume(), error);
    EXPECT_FALSE(ok);
    for (const std::string &part : c.message) EXPECT_THAT(msg(error), HasSubstr(part));
  }
}

// A header whose rank or extents cannot be used is refused before it is converted, in
// either version and byte order (a NIfTI-2 header with a negative rank once crashed the
// conversion).
TEST_F(VolumeioTest, InvalidHeaderIsRefused) {
  // Puts value into one entry of dim: field 0 is the rank, the others are extents.
  struct Case {
    int version;
    bool big_endian;
    int field;  // 0 = dim[0], k = dim[k]
    long long value;
  };
  const Case cases[] = {
      {1, false, 0, 9},  {1, false, 0, -5}, {1, true, 0, 0},   {1, false, 2, 0},  {2, false, 0, 9},
      {2, false, 0, -5}, {2, false, 0, 0},  {2, true, 0, -1},  {2, false, 3, -7}, {2, true, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "NIfTI-" << c.version << (c.big_endian ? " big-endian" : "")
                                    << " dim[" << c.field << "] = " << c.value);
    NiftiShape s;
    s.version = c.version;
    write_nifti(path("ok.nii"), s, positional(s));
    std::string bytes = slurp(path("ok.nii"));
    // dim starts at byte 40 with 2-byte entries in NIfTI-1 and at byte 16 with 8-byte entries in
    // NIfTI-2: dim[2] of version 1 is at 40 + 2 * 2 = 44, dim[3] of version 2 at 16 + 3 * 8 = 40.
    const std::size_t at = (c.version == 1 ? 40 : 16) + static_cast<std::size_t>(c.field) * (c.version == 1 ? 2 : 8);
    if (c.version == 1) {
      const short v = static_cast<short>(c.value);
      std::memcpy(&bytes[at], &v, 2);
    } else {
      const int64_t v = c.value;
      std::memcpy(&bytes[at], &v, 8);
    }
    write_bytes("bad.nii", bytes);
    // Swapped after the bad value is in, so that value is turned round with the rest of the
    // header. This works because only vox_offset, which is intact, is needed to find the data. The
    // width is 4 for the default float32.
    if (c.big_endian) make_big_endian(path("bad.nii"), c.version, 4);
    NiftiHeader hdr;
    Text error;
    EXPECT_FALSE(read_nifti_header(path("bad.nii").c_str(), hdr, error));
    EXPECT_THAT(msg(error), HasSubstr("bad.nii has an invalid header"));
  }
}

// Header fields that would misplace or overflow the data are refused naming the file and the
// value, in either version and byte order: a data offset inside the header (the values would
// be read shifted), negative, NaN or beyond 2^63, a volume count whose data reach beyond the
// largest file offset (a selector into it would overflow), a type code of 0, and a damaged
// magic (the header would be read as a raw volume).
TEST_F(VolumeioTest, HeaderFieldsThatMisplaceTheDataAreRefused) {
  // Overwrites part of a good header, starting at byte at, with bytes. The length of bytes decides
  // how much is replaced, so one row can set several neighbouring fields.
  struct Case {
    const char *name;
    int version;
    bool big_endian;
    bool pair;
    std::size_t at;             // byte of the header changed
    std::string bytes;          // its new bytes, numbers little-endian
    std::vector<std::string> message;
  };
  // These give the raw bytes of a number in the host's order; a big-endian row has them reversed
  // in the loop below.
  auto f32 = [](float v) { return std::string(reinterpret_cast<const char *>(&v), 4); };
  auto i64 = [](int64_t v) { return std::string(reinterpret_cast<const char *>(&v), 8); };
  auto i16 = [](int16_t v) { return std::string(reinterpret_cast<const char *>(&v), 2); };
  // The 2^60 row writes five numbers from byte 16 on: rank 4, then extents 4, 3, 2 and 2^60. In
  // the row near 2^63 the offset itself still fits, but the 24 * 4 = 96 bytes of data after it do
  // not, as only 50 are left below INT64_MAX.
  const Case cases[] = {
      {"vox_offset 348", 1, false, false, 108, f32(348.0f),
       {"bad.nii has an invalid header: vox_offset 348 is too small", "byte 352"}},
      {"vox_offset 0, big-endian", 1, true, false, 108, f32(0.0f), {"vox_offset 0 is too small"}},
      {"vox_offset negative in a pair", 1, false, true, 108, f32(-16.0f),
       {"bad.hdr has an invalid header: vox_offset -16 is too small", "pair start at byte 0"}},
      {"vox_offset NaN", 1, false, false, 108, f32(std::numeric_limits<float>::quiet_NaN()),
       {"vox_offset nan is not a number"}},
      {"vox_offset 1e30", 1, false, false, 108, f32(1e30f),
       {"vox_offset 1.00000002e+30 lies beyond the largest file offset"}},
      {"NIfTI-2 vox_offset 540", 2, false, false, 168, i64(540), {"vox_offset 540 is too small", "byte 544"}},
      {"NIfTI-2 vox_offset negative, big-endian", 2, true, false, 168, i64(-1), {"vox_offset -1 is too small"}},
      {"NIfTI-2 2^60 volumes", 2, false, false, 16, i64(4) + i64(4) + i64(3) + i64(2) + i64(int64_t{1} << 60),
       {"bad.nii has an invalid header: 1152921504606846976 volumes of 4 x 3 x 2 values of 4 bytes from byte 544 reach "
        "beyond the largest file offset"}},
      {"NIfTI-2 data offset near 2^63", 2, false, false, 168, i64(INT64_MAX - 50),
       {"reach beyond the largest file offset"}},
      {"datatype 0", 1, false, false, 70, i16(0), {"bad.nii holds values of type", "(code 0)"}},
      {"NIfTI-2 datatype 0, big-endian", 2, true, false, 12, i16(0), {"(code 0)"}},
      {"NIfTI-2 magic in a NIfTI-1 header", 1, false, false, 344, "n+2",
       {"bad.nii has a damaged NIfTI header: its size field gives a NIfTI-1 header (348 bytes) but its magic is "
        "\"n+2\\0\", not \"n+1\\0\" or \"ni1\\0\""}},
      {"no magic: an ANALYZE 7.5 header", 1, false, true, 344, std::string(4, '\0'),
       {"bad.hdr has an ANALYZE 7.5 header (a NIfTI-1 header's size without its magic); torva reads NIfTI-1 and "
        "NIfTI-2 files: convert it to NIfTI"}},
      {"NIfTI-1 magic in a NIfTI-2 header, big-endian", 2, true, false, 4, std::string("n+1\0\r\n\x1a\n", 8),
       {"has a damaged NIfTI header", "NIfTI-2 header (540 bytes)",
        "magic is \"n+1\\0\\x0d\\x0a\\x1a\\x0a\", not \"n+2\\0\\x0d\\x0a\\x1a\\x0a\""}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    NiftiShape s;
    s.version = c.version;
    s.pair = c.pair;
    const std::string file = path(c.pair ? "bad.hdr" : "bad.nii");
    write_nifti(file, s, positional(s));
    // The good file is swapped before the field is changed, because make_big_endian finds the data
    // through vox_offset and a damaged offset would mislead it. That is why the new field has to
    // be reversed separately.
    if (c.big_endian) make_big_endian(file, c.version, 4);
    // Numbers go in the header's byte order, field by field (2 bytes for a datatype, else
    // the version's vox_offset and dim width); a magic is text.
    const bool text = c.at == 344 || c.at == 4;
    const std::size_t width = c.at == 70 || c.at == 12 ? 2 : c.version == 1 ? 4 : 8;
    // Reversed in steps of width, so a field made of several numbers has each one turned round in
    // its own place.
    std::string field = c.bytes;
    if (c.big_endian && !text)
      for (std::size_t at = 0; at < field.size(); at += width)
        std::reverse(field.begin() + static_cast<long>(at), field.begin() + static_cast<long>(at + width));
    std::string bytes = slurp(file);
    // As many bytes are taken out as are put in, so everything behind the field stays where it
    // was. The three-letter magic "n+2" leaves the fourth byte, a NUL, as it was.
    bytes.replace(c.at, field.size(), field);
    write_bytes(c.pair ? "bad.hdr" : "bad.nii", bytes);
    NiftiHeader hdr;
    Text error;
    // A bad number leaves the file recognisable as its version and only the header read refuses
    // it; a bad magic already shows in the probe.
    EXPECT_EQ(probe_volume(file.c_str()), text ? VolumeFormat::DamagedNifti
                                          : c.version == 1 ? VolumeFormat::Nifti1
                                                           : VolumeFormat::Nifti2);
    EXPECT_FALSE(read_nifti_header(file.c_str(), hdr, error));
    for (const std::string &part : c.message) EXPECT_THAT(msg(error), HasSubstr(part));
  }
}

TEST_F(VolumeioTest, TransformIsTheSformWhenItsCodeIsSetElseTheQform) {
  // Both transforms are filled with different numbers, so the result shows which one was used.
  NiftiShape s;
  s.qform_code = NIFTI_XFORM_SCANNER_ANAT;
  s.pixdim[0] = 2;
  s.pixdim[1] = 3;
  s.pixdim[2] = 4;
  s.qoffset[0] = -10;
  s.qoffset[1] = 20;
  s.qoffset[2] = 30.5;
  s.sform_code = NIFTI_XFORM_MNI_152;
  // These numbers are exact in the header's single precision, so the sform can be compared with
  // EXPECT_EQ.
  const double srow[3][4] = {{-1.5, 0.25, 0, 90}, {0, 1.75, 0.5, -126}, {0.125, 0, 2, -72}};
  std::memcpy(s.srow, srow, sizeof srow);
  write_nifti(path("both.nii"), s, positional(s));
  // Only the code changes; the qform fields are the same in both files.
  s.sform_code = 0;
  write_nifti(path("qonly.nii"), s, positional(s));

  NiftiHeader both, qonly;
  Text error;
  ASSERT_TRUE(read_nifti_header(path("both.nii").c_str(), both, error));
  ASSERT_TRUE(read_nifti_header(path("qonly.nii").c_str(), qonly, error));
  double t[4][4];
  geometry_transform(both.geometry, t);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(t[r][c], srow[r][c]) << r << "," << c;
  geometry_transform(qonly.geometry, t);
  // The quaternion is left at 0, 0, 0, which means no rotation, so the matrix is the spacings 2,
  // 3, 4 on the diagonal with the offsets in the last column.
  const double want[3][4] = {{2, 0, 0, -10}, {0, 3, 0, 20}, {0, 0, 4, 30.5}};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_DOUBLE_EQ(t[r][c], want[r][c]) << r << "," << c;
  // Index 2 is the j spacing, set above as s.pixdim[1]: the header's array is one ahead because
  // its entry 0 holds qfac.
  EXPECT_EQ(both.geometry.pixdim[2], 3.0);
  EXPECT_EQ(both.geometry.xyz_units, NIFTI_UNITS_MM);
}

TEST_F(VolumeioTest, SameGridAllowsAThousandthOfAMillimetre) {
  NiftiShape s;
  // The code must be set for srow to be the transform that is compared.
  s.sform_code = 1;
  s.srow[0][3] = 40.0;
  write_nifti(path("ref.nii"), s, positional(s));
  // 2^-10 is about 0.00098, just inside the tolerance of 0.001; 2^-8 below is about 0.0039 and
  // outside it.
  s.srow[0][3] = 40.0009765625;  // 2^-10 mm, exactly representable in the header's float
  write_nifti(path("near.nii"), s, positional(s));
  s.srow[0][3] = 40.00390625;  // 2^-8 mm
  write_nifti(path("far.nii"), s, positional(s));
  // The offset is put back, so the last file differs from the reference in its number of slices
  // alone.
  s.srow[0][3] = 40.0;
  s.nz = 3;
  write_nifti(path("bigger.nii"), s, positional(s));

  NiftiHeader ref, near, far, bigger;
  Text error;
  ASSERT_TRUE(read_nifti_header(path("ref.nii").c_str(), ref, error));
  ASSERT_TRUE(read_nifti_header(path("near.nii").c_str(), near, error));
  ASSERT_TRUE(read_nifti_header(path("far.nii").c_str(), far, error));
  ASSERT_TRUE(read_nifti_header(path("bigger.nii").c_str(), bigger, error));
  EXPECT_TRUE(same_grid("near.nii", near, "ref.nii", ref, error)) << msg(error);
  EXPECT_FALSE(same_grid("far.nii", far, "ref.nii", ref, error));
  // The message must give both grids, with the offset short enough to read but still showing the
  // difference: 40.0039 against 40.
  EXPECT_THAT(msg(error), AllOf(HasSubstr("far.nii is not on the grid of ref.nii"),
                                HasSubstr("voxel-to-world [1 0 0 40.0039] [0 1 0 0] [0 0 1 0]"),
                                HasSubstr("ref.nii has dims 4 x 3 x 2, voxel-to-world [1 0 0 40] [0 1 0 0] [0 0 1 0]")));
  EXPECT_FALSE(same_grid("bigger.nii", bigger, "ref.nii", ref, error));
  EXPECT_THAT(msg(error), HasSubstr("bigger.nii is not on the grid of ref.nii: dims 4 x 3 x 3"));
}

}  // namespace

// A slab of slices (the share of one torva-mpi process) has the values of the whole read in
// its slices and leaves the others alone, plain or gzipped; data that end early are reported
// with the count a whole read reports, from the slab that reaches the end.
TEST_F(VolumeioTest, SlabOfSlicesReadsLikeTheWholeVolume) {
  NiftiShape s;
  s.nx = 64;
  s.ny = 64;
  s.nz = 10;  // 4096 values a slice; a whole read goes in blocks of 16384
  std::vector<double> values(static_cast<std::size_t>(s.nx) * s.ny * s.nz);
  // Each value ends in .5, so none can be mistaken for the -7 of an unread voxel. 4096 is no
  // multiple of 1000, so the same place in another of the ten slices holds another value, and a
  // slab read from the wrong slice shows.
  for (std::size_t v = 0; v < values.size(); ++v) values[v] = static_cast<double>(v % 1000) - 3.5;
  for (const char *name : {"slab.nii", "slab.nii.gz"}) {
    SCOPED_TRACE(name);
    const std::string file = path(name);
    write_nifti(file, s, values);
    const Grid3 whole = read_all(file);
    NiftiHeader hdr;
    Text error;
    ASSERT_TRUE(read_nifti_header(file.c_str(), hdr, error)) << msg(error);
    Grid3 slab(s.nx, s.ny, s.nz);
    // The last two arguments are the first and last slice, both included: slices 3 to 6.
    ASSERT_TRUE(read_nifti_volume(hdr, 0, slab.volume(), error, 3, 6)) << msg(error);
    for (std::size_t v = 0; v < values.size(); ++v) {
      // A slice has 64 * 64 = 4096 values, so the slab covers values 12288 to 28671.
      const int k = static_cast<int>(v / 4096);
      EXPECT_EQ(slab.data[v], k >= 3 && k <= 6 ? whole.data[v] : -7.0f) << "value " << v;
    }
  }
  // 30000 values present: a whole read has read one block of 16384 when the data end.
  const std::string file = path("slab.nii");
  // Leaves the 352 bytes before the data, 30000 whole floats and 2 bytes of the next one. The
  // second block would need 32768 values, so the count reported stays at 16384.
  std::filesystem::resize_file(file, 352 + 4 * 30000 + 2);
  NiftiHeader hdr;
  Text whole_error, slab_error;
  ASSERT_TRUE(read_nifti_header(file.c_str(), hdr, whole_error)) << msg(whole_error);
  EXPECT_FALSE(read_nifti_volume(hdr, 0, Grid3(s.nx, s.ny, s.nz).volume(), whole_error));
  EXPECT_THAT(msg(whole_error), HasSubstr("(16384 of 40960 values present)"));
  // Slice 6 starts at value 24576 and the data end inside slice 7, so this slab meets the end and
  // must give the same message as the whole read.
  EXPECT_FALSE(read_nifti_volume(hdr, 0, Grid3(s.nx, s.ny, s.nz).volume(), slab_error, 6, 9));
  EXPECT_EQ(msg(slab_error), msg(whole_error));
  // Slices 0 to 5 need 6 * 4096 = 24576 values, all present, so this slab succeeds although the
  // file is cut short.
  EXPECT_TRUE(read_nifti_volume(hdr, 0, Grid3(s.nx, s.ny, s.nz).volume(), slab_error, 0, 5)) << msg(slab_error);
}
