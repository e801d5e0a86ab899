// Volume files, the mask and the image list.
#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <limits>

#include "support.h"

using namespace torva;
using itest::InputTest;
using itest::refused;
using itest::stopped;

namespace {

// A 2 x 3 x 4 grid (VolDim3 x VolDim1 x VolDim2): no two dimensions alike, so a transposed
// scan order shows.
constexpr int D3 = 2, D1 = 3, D2 = 4, NV = D3 * D1 * D2;

// Fixes the grid size in run before each test. read_volume is handed the dimensions as arguments,
// whereas read_mask and read_images find them in run, so a test that wants another grid overwrites
// run first.
class Volumes : public InputTest {
 protected:
  void SetUp() override {
    InputTest::SetUp();
    run.VolDim3 = D3;
    run.VolDim1 = D1;
    run.VolDim2 = D2;
  }
  // Each pair of bounds is inclusive and starts at 0: 0..1, 0..2 and 0..3 hold the 24 voxels. The
  // columns and rows of study.Response, by contrast, are indexed from 1 below.
  FMatrix3 grid() const { return FMatrix3(0, D3 - 1, 0, D1 - 1, 0, D2 - 1); }
  // A fresh grid kept by the fixture, for a statement that stops before it is read.
  float ***kept_grid() {
    // The grid is stored in a member because a pointer taken from the temporary that grid()
    // returns would outlive its object. The next call replaces the grid.
    kept_ = grid();
    return kept_;
  }
  FMatrix3 kept_;
};

// bytes is the raw file and may run past the grid; want always has NV entries, one per voxel.
struct WidthCase {
  const char *name;
  std::vector<unsigned char> bytes;
  std::vector<float> want;  // in file order
};

// With NV = 24 the files hold 24, then 48 and 53, then 96, 103 and 496 bytes. The width follows
// from size / 24 rounded down: 53 / 24 gives 2, 103 / 24 gives 4, and 496 / 24 gives 20, which
// still means float32.
std::vector<WidthCase> width_cases() {
  std::vector<WidthCase> cases;
  {
    WidthCase c{"NoVoxel bytes: unsigned 8-bit", {}, {}};
    for (int p = 0; p < NV; ++p) {
      // 255 would come back as -1 from a signed read. The other values run from 8 to 162 in steps
      // of 7, so no two voxels are alike and a misplaced one shows.
      const unsigned char b = static_cast<unsigned char>(p == 0 ? 255 : p * 7 + 1);
      c.bytes.push_back(b);
      c.want.push_back(static_cast<float>(b));
    }
    cases.push_back(c);
  }
  for (int extra : {0, 5}) {
    // 65535 stays 65535 (unsigned), 0x1234 is stored low byte first.
    WidthCase c{extra ? "2 NoVoxel + 5 bytes: still 16-bit" : "2 NoVoxel bytes: unsigned 16-bit little-endian", {}, {}};
    for (int p = 0; p < NV; ++p) {
      // Every value but 0x1234 is above 32767 and would turn negative in a signed read. 0x1234 is
      // 4660; with its bytes swapped it would read as 13330. The largest of the rest, 40000 + 101
      // * 23 = 42323, still fits 16 bits.
      const unsigned v = p == 0 ? 65535u : p == 1 ? 0x1234u : 40000u + 101u * p;
      c.bytes.push_back(static_cast<unsigned char>(v & 0xFF));
      c.bytes.push_back(static_cast<unsigned char>(v >> 8));
      c.want.push_back(static_cast<float>(v));
    }
    for (int e = 0; e < extra; ++e) c.bytes.push_back(0xAB);
    cases.push_back(c);
  }
  for (int extra : {0, 7, 400}) {
    WidthCase c{extra == 0 ? "4 NoVoxel bytes: float32" : extra == 7 ? "4 NoVoxel + 7 bytes: float32"
                                                                       : "much longer file: float32 from the leading bytes",
                {}, {}};
    for (int p = 0; p < NV; ++p) {
      // Multiples of 1/8 are exact in a float, so the later comparison can demand equality. The
      // tiny negative first value shows that neither sign nor small magnitude is lost.
      const float v = p == 0 ? -1.5e-7f : 0.625f * p - 3.0f;
      unsigned char b[4];
      // Copies the bit pattern in the byte order of the machine, unlike the 16-bit case, which
      // puts the low byte first explicitly.
      std::memcpy(b, &v, 4);
      c.bytes.insert(c.bytes.end(), b, b + 4);
      c.want.push_back(v);
    }
    for (int e = 0; e < extra; ++e) c.bytes.push_back(0x7F);
    cases.push_back(c);
  }
  return cases;
}

TEST_F(Volumes, WidthFollowsFromTheLeadingBytesAndValuesLandInScanOrder) {
  for (const WidthCase &c : width_cases()) {
    SCOPED_TRACE(c.name);
    FMatrix3 v = grid();
    read_volume(run, write_bytes("v.dat", c.bytes).c_str(), D3, D1, D2, v);
    // The third index runs fastest: v[1][2][3] must be file position (1 * 3 + 2) * 4 + 3 = 23.
    for (int i = 0; i < D3; ++i)
      for (int j = 0; j < D1; ++j)
        for (int k = 0; k < D2; ++k) EXPECT_EQ(v[i][j][k], c.want[(i * D1 + j) * D2 + k]) << i << j << k;
    // The last slice alone (a torva-mpi slab): the same width, its values, nothing else.
    FMatrix3 slab = grid();
    // None of the expected values is -9, so a voxel written outside the requested slice cannot go
    // unnoticed.
    for (int i = 0; i < D3; ++i)
      for (int j = 0; j < D1; ++j)
        for (int k = 0; k < D2; ++k) slab[i][j][k] = -9.0f;
    // The two last arguments are the first and last slice, counted from 0 and both included. Here
    // slice 1 alone is wanted, file positions 12 to 23, and it lands at its own index in the full
    // grid rather than at index 0.
    read_volume_slices(run, write_bytes("v.dat", c.bytes).c_str(), D3, D1, D2, slab, D3 - 1, D3 - 1);
    for (int i = 0; i < D3; ++i)
      for (int j = 0; j < D1; ++j)
        for (int k = 0; k < D2; ++k)
          EXPECT_EQ(slab[i][j][k], i == D3 - 1 ? c.want[(i * D1 + j) * D2 + k] : -9.0f) << i << j << k;
  }
  // Reads that succeed print nothing, even when the file has surplus bytes.
  EXPECT_EQ(console(), "");
}

// The width in the message is the file size divided by 24, rounded down: 72 bytes give 3, 23 bytes
// give 0 and an empty file gives 0. Unlike surplus bytes, a missing byte is never tolerated.
TEST_F(Volumes, UnsupportedWidthPausesAndStops) {
  const struct {
    const char *name;
    std::size_t bytes;
    int width;
  } cases[] = {{"3 NoVoxel bytes", 3 * NV, 3}, {"one byte short of 8-bit", NV - 1, 0}, {"empty file", 0, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = write_bytes("v.dat", std::vector<unsigned char>(c.bytes, 1));
    EXPECT_STOP(read_volume(run, file.c_str(), D3, D1, D2, kept_grid()),
                stopped("unsupported data size with  " + std::to_string(c.width) + " bytes long.\n<pause>",
                        "Fatal", "unsupported data size: " + file, ""));
  }
}

TEST_F(Volumes, UnopenableFilePausesAndStopsNamingThePathOnStandardError) {
  // A directory or a FIFO is never opened as a volume (a FIFO would block the open).
  const std::string fifo = path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string file;
    const char *why;
  } cases[] = {{path("missing.dat"), ""}, {dir_, " (a directory)"}, {fifo, " (not a regular file)"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    // Only one capture of standard error can be active at a time, so each pass must collect its
    // text before the next begins. The path appears there and in the stop's message, but not in
    // the console text.
    testing::internal::CaptureStderr();
    EXPECT_STOP(read_volume(run, c.file.c_str(), D3, D1, D2, kept_grid()),
                stopped("Cannot open the save file\n<pause>", "Fatal",
                        "Cannot open the save file: " + c.file + c.why, ""));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "torva: cannot open the volume file " + c.file + c.why + "\n");
  }
}

// 1000 x 1000 x 2000 is still below the int limit, so the dimension check lets it through and only
// the file size can refuse it: 24 bytes over two billion voxels is a width of 0.
TEST_F(Volumes, MaskShorterThanTheGridIsRefusedFromItsSizeBeforeTheGridIsAllocated) {
  // A grid of two billion voxels would take 8 GB as a float volume: the 24-byte mask is
  // refused from its size first.
  EXPECT_STOP(
      {
        run.VolDim1 = 1000;
        run.VolDim2 = 1000;
        run.VolDim3 = 2000;
        read_mask(run, write_bytes("mask.dat", std::vector<unsigned char>(NV, 1)).c_str(), study);
      },
      testing::AllOf(stopped("unsupported data size with  0 bytes long.\n<pause>", "Fatal",
                             "unsupported data size: " + path("mask.dat"), ""),
                     testing::HasSubstr("LIVE[0]")));
}

// The file's 96 bytes are a valid float32 volume, so this stop comes from the values and not from
// the size.
TEST_F(Volumes, MaskWithoutAVoxelInsideIsRefused) {
  std::vector<float> mask(NV, 0.1f);
  for (float &v : mask) v = std::nextafter(v, 0.0f);  // just below the double 0.1 everywhere
  const std::string file = write_floats("mask.dat", mask);
  EXPECT_STOP(
      {
        open_log();
        read_mask(run, file.c_str(), study);
      },
      refused("", "Mask " + file + " has no voxel above 0.1 among its 24 voxels: there is nothing to analyse."));
}

TEST_F(Volumes, MaskCountsValuesAboveTheDoubleTenth) {
  // 0.1f is slightly above the double 0.1, so it is inside; the float just below it is not.
  std::vector<float> mask(NV, 0.0f);
  // Of these five, positions 0, 5 and 23 count as inside; position 1 is just too small and
  // position 7 is negative. That makes the 3 expected below.
  mask[0] = 0.1f;
  mask[1] = std::nextafter(0.1f, 0.0f);
  mask[5] = 1.0f;
  mask[23] = 0.75f;
  mask[7] = -2.0f;
  read_mask(run, write_floats("mask.dat", mask).c_str(), study);
  EXPECT_EQ(run.NoVoxel, NV);
  EXPECT_EQ(run.NopointSurNew, 3);
  // The mask keeps the values as read, not a 0 or 1 flag. Position 23 is the last voxel,
  // [1][2][3].
  EXPECT_EQ(study.MaskVolume[0][0][0], 0.1f);
  EXPECT_EQ(study.MaskVolume[1][2][3], 0.75f);

  
  // A second read into the same run and study must start its count afresh: 5, not 3 + 5. It also
  // takes the mask through the 8-bit path.
  std::vector<unsigned char> ones(NV, 0);
  for (int p : {2, 3, 11, 17, 22}) ones[p] = 1;
  read_mask(run, write_bytes("mask8.dat", ones).c_str(), study);
  EXPECT_EQ(run.NopointSurNew, 5);
}

TEST_F(Volumes, DimensionBelowOneIsRefusedBeforeAnythingIsAllocated) {
  const int dims[][3] = {{0, 4, 2}, {3, -2, 2}, {3, 4, 0}};  // VolDim1, VolDim2, VolDim3
  for (const auto &d : dims) {
    const std::string message = "Volume dimensions VolDim1 = " + std::to_string(d[0]) + ", VolDim2 = " +
                                std::to_string(d[1]) + ", VolDim3 = " + std::to_string(d[2]) +
                                " (host arguments 11, 12, 13): each must be at least 1.";
    SCOPED_TRACE(message);
    // The mask path does not exist, so opening the file before checking the dimensions would end
    // in a different message.
    EXPECT_STOP(
        {
          run.VolDim1 = d[0];
          run.VolDim2 = d[1];
          run.VolDim3 = d[2];
          open_log();
          read_mask(run, path("missing_mask.dat").c_str(), study);
        },
        testing::AllOf(refused("", message), testing::HasSubstr("LIVE[0]")));
  }
}

TEST_F(Volumes, GridBeyondTheIntRangeIsRefusedWithoutOverflow) {
  // 50000 x 50000 is 2.5 billion, past 2147483647 though each factor fits an int. The product of
  // three INT_MAX is near 2^93 and would overflow a 64-bit integer as well.
  const int dims[][3] = {{50000, 50000, 1}, {INT_MAX, INT_MAX, INT_MAX}};  // VolDim1, VolDim2, VolDim3
  for (const auto &d : dims) {
    const std::string message = "Volume dimensions VolDim1 = " + std::to_string(d[0]) + ", VolDim2 = " +
                                std::to_string(d[1]) + ", VolDim3 = " + std::to_string(d[2]) +
                                " (host arguments 11, 12, 13): the grid has more than the 2147483647 voxels "
                                "supported.";
    SCOPED_TRACE(message);
    EXPECT_STOP(
        {
          run.VolDim1 = d[0];
          run.VolDim2 = d[1];
          run.VolDim3 = d[2];
          open_log();
          read_mask(run, path("missing_mask.dat").c_str(), study);
        },
        testing::AllOf(refused("", message), testing::HasSubstr("LIVE[0]")));
  }
}

// Images: a mask with four voxels inside, at file positions 1, 6, 13 and 22.
class Images : public Volumes {
 protected:
  // The dimensions must be set before read_mask uses them. The mask fixes which voxels read_images
  // stores, so it has to be read before any image list.
  void SetUp() override {
    Volumes::SetUp();
    std::vector<unsigned char> mask(NV, 0);
    // 200 is inside only as an unsigned byte; read as signed it would be -56 and the mask would be
    // empty.
    for (int p : Inside) mask[p] = 200;
    read_mask(run, write_bytes("mask.dat", mask).c_str(), study);
  }
  // Image volume whose value at file position p is base + p / 8.
  std::string image(const std::string &name, float base) {
    std::vector<float> v(NV);
    for (int p = 0; p < NV; ++p) v[p] = base + p / 8.0f;
    return write_floats(name, v);
  }
  // In ascending file order, so that Inside[e - 1] is the voxel of row e in study.Response.
  static constexpr int Inside[4] = {1, 6, 13, 22};
};

TEST_F(Images, ColumnsRunComponentWithinImageAndRowsFollowTheMask) {
  run.DimSPD = 2;
  run.TotalImg = 3;
  std::string list;
  // p / 8 is at most 2.875, less than the step of 10 between components, so each stored value
  // tells its image, component and voxel.
  for (int m = 0; m < 3; ++m)
    for (int h = 0; h < 2; ++h) list += image("img" + std::to_string(m) + std::to_string(h), 100.0f * m + 10.0f * h) + "\n";
  open_log();
  read_images(run, write_text("list.txt", list).c_str(), study);
  ASSERT_EQ(run.NopointSurNew, 4);
  // Rows and columns count from 1. Response[2][4] is image 1, component 1 at file position 6: 100
  // + 10 + 0.75 = 110.75.
  for (int e = 1; e <= 4; ++e)
    for (int m = 0; m < 3; ++m)
      for (int h = 0; h < 2; ++h)
        EXPECT_EQ(study.Response[e][m * 2 + h + 1], 100.0f * m + 10.0f * h + Inside[e - 1] / 8.0f) << e << m << h;
  // 212.75, from position 22. Position 23 of the same image holds 212.875 but lies outside the
  // mask and must not count.
  EXPECT_EQ(study.ResponseMax, static_cast<double>(200.0f + 10.0f + 22 / 8.0f));
  EXPECT_EQ(console(),
            "\nTotalImg=3, DimSPD=2\n\n"
            " Reading (0 0)th image\n Reading (0 1)th image\n"
            " Reading (1 0)th image\n Reading (1 1)th image\n"
            " Reading (2 0)th image\n Reading (2 1)th image\n"
            "\n");
  // The progress lines go to the console only; the log has just the header.
  EXPECT_EQ(log(), "\nTotalImg=3, DimSPD=2\n\n");
}

TEST_F(Images, EachPathIsItsWholeLineWithoutLineBreak) {
  run.DimSPD = 1;
  run.TotalImg = 5;
  const std::string longer = image("a_rather_long_image_file_name_for_the_first_line.dat", 1.0f);
  const std::string shorter = image("b.dat", 2.0f);
  const std::string crlf = image("c.dat", 3.0f);
  const std::string huge = image(std::string(220, 'd') + ".dat", 4.0f);  // a line of more than 200 characters
  const std::string last = image("e.dat", 5.0f);
  // A short path follows a longer one, so leftover characters would show. The list also has a CRLF
  // ending and a last line with no line break at all.
  read_images(run, write_text("list.txt", longer + "\n" + shorter + "\n" + crlf + "\r\n" + huge + "\n" + last).c_str(), study);
  for (int m = 0; m < 5; ++m) EXPECT_EQ(study.Response[1][m + 1], m + 1.0f + Inside[0] / 8.0f) << m;
}

TEST_F(Images, ResponseMaxIsTheLargestFiniteStoredValue) {
  run.DimSPD = 1;
  run.TotalImg = 2;
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::vector<float> a(NV, 9999.0f), b(NV, 9999.0f);  // large values outside the mask never count
  // The largest finite value inside the mask is 7.5. Skipping NaN and infinity applies to the
  // maximum alone: the checks below find them stored unchanged in Response.
  a[1] = nan, a[6] = inf, a[13] = 7.5f, a[22] = -3.0f;
  b[1] = -inf, b[6] = 2.25f, b[13] = nan, b[22] = 0.0f;
  const std::string list = write_floats("a.dat", a) + "\n" + write_floats("b.dat", b) + "\n";
  read_images(run, write_text("list.txt", list).c_str(), study);
  EXPECT_EQ(study.ResponseMax, 7.5);
  EXPECT_TRUE(std::isnan(study.Response[1][1]));
  EXPECT_EQ(study.Response[2][1], inf);
  EXPECT_EQ(study.Response[1][2], -inf);
}

TEST_F(Images, ResponseMaxStaysZeroWhenNoStoredValueIsPositive) {
  run.DimSPD = 1;
  run.TotalImg = 1;
  std::vector<float> c(NV, 50.0f);
  // With three values of -1 and one NaN, nothing exceeds the starting value of 0, and the 50s lie
  // outside the mask.
  for (int p : Inside) c[p] = p == 6 ? std::numeric_limits<float>::quiet_NaN() : -1.0f;
  read_images(run, write_text("list.txt", write_floats("c.dat", c)).c_str(), study);
  EXPECT_EQ(study.ResponseMax, 0.0);
}

// The listed names are not real volumes and the expected console text has no reading line, so the
// paths must be counted before the first one is opened.
TEST_F(Images, ListWithTooFewPathsIsRefusedBeforeAnyVolumeIsRead) {
  const struct {
    const char *name, *list;
    int paths;
  } cases[] = {{"five of six lines", "a\nb\nc\nd\ne\n", 5}, {"empty list", "", 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string list = write_text("list.txt", c.list);
    const std::string message = "Image list " + list + " holds " + std::to_string(c.paths) +
                                " paths; TotalImg x DimSPD = 3 x 2 = 6 volumes are needed, one path per line.";
    EXPECT_STOP(
        {
          run.DimSPD = 2;
          run.TotalImg = 3;
          open_log();
          read_images(run, list.c_str(), study);
        },
        stopped("\nTotalImg=3, DimSPD=2\n\n\n" + message + "\n", "Input", message,
                "\nTotalImg=3, DimSPD=2\n\n" + message + "\n"));
  }
}

TEST_F(Images, OnlyTheLinesNeededAreReadAndNoneBeyond64KiB) {
  const std::string a = image("a.dat", 1.0f), b = image("b.dat", 2.0f);
  // One character over the limit of 65536.
  const std::string too_long(65537, 'x');
  {
    // Whatever follows the lines needed is never read, however long.
    run.DimSPD = 1;
    run.TotalImg = 2;
    read_images(run, write_text("list.txt", a + "\n" + b + "\n" + too_long + too_long).c_str(), study);
    EXPECT_EQ(study.Response[1][2], 2.0f + Inside[0] / 8.0f);
  }
  const std::string list = write_text("list.txt", a + "\n" + too_long + "\n" + b + "\n");
  const std::string message = "Image list " + list + ": line 2 is longer than 65536 characters.";
  EXPECT_STOP(
      {
        run.DimSPD = 1;
        run.TotalImg = 3;
        open_log();
        read_images(run, list.c_str(), study);
      },
      stopped("\nTotalImg=3, DimSPD=1\n\n\n" + message + "\n", "Input", message,
              "\nTotalImg=3, DimSPD=1\n\n" + message + "\n"));
}

// The expected text lacks the TotalImg header, so the list is opened before that header is
// printed.
TEST_F(Images, UnopenableListPausesAndStops) {
  const std::string list = path("missing_list.txt");
  EXPECT_STOP(
      {
        run.DimSPD = 1;
        run.TotalImg = 2;
        open_log();
        read_images(run, list.c_str(), study);
      },
      stopped("Cannot open the input image matrix file\ninput image matrix file name: " + list + "\n<pause>",
              "Fatal", "Cannot open the input image matrix file: " + list,
              "input image matrix file name: " + list + "\n"));
}

// The reading line is printed before its volume is opened, so the last one on the console
// identifies the image that failed.
TEST_F(Images, UnopenableListedVolumeStopsAfterItsReadingLine) {
  const std::string first = image("first.dat", 1.0f), missing = path("gone.dat");
  const std::string list = write_text("list.txt", first + "\n" + missing + "\n");
  EXPECT_STOP(
      {
        run.DimSPD = 1;
        run.TotalImg = 2;
        read_images(run, list.c_str(), study);
      },
      stopped("\nTotalImg=2, DimSPD=1\n\n Reading (0 0)th image\n Reading (1 0)th image\nCannot open the save file\n<pause>",
              "Fatal", "Cannot open the save file: " + missing, ""));
}

}  // namespace

TEST(Grid, IndexRunsTheFastestAxisFirstAndMaskTestWidens) {
  torva::Run run;
  run.VolDim1 = 3;
  run.VolDim2 = 4;
  run.VolDim3 = 2;
  // The arguments count from 0 and the result from 1: grid_index(run, 1, 2, 3) is (1 * 3 + 2) * 4
  // + 3 + 1 = 24, the size of the grid.
  EXPECT_EQ(grid_index(run, 0, 0, 0), 1u);
  EXPECT_EQ(grid_index(run, 0, 0, 3), 4u);
  EXPECT_EQ(grid_index(run, 0, 1, 0), 5u);
  EXPECT_EQ(grid_index(run, 1, 2, 3), 24u);
  // A GridPoint counts its coordinates from 1, so this is the voxel of grid_index(run, 1, 0, 1):
  // 12 + 1 + 1 = 14.
  EXPECT_EQ((GridPoint{2, 1, 2}.index(run)), 14u);
  // Compared with a float 0.1f instead, this value would equal the threshold and fall outside.
  EXPECT_TRUE(in_mask(0.1f));  // the float nearest 0.1 is above the double 0.1
  EXPECT_FALSE(in_mask(0.09999999f));
  EXPECT_FALSE(in_mask(-1.0f));
}
