// NIfTI files for the volumeio tests, written through nifti_clib (an independent writer),
// and a scratch directory removed after each test.
#ifndef TORVA_TESTS_VOLUMEIO_FIXTURE_H
#define TORVA_TESTS_VOLUMEIO_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <zlib.h>

#include "nifti2_io.h"
#include "volumeio/volumeio.h"
#include "tests/temp_dir.h"

namespace vtest {

// Describes one file for write_nifti: a test changes the fields it is about and leaves the rest.
// Left alone it gives a 4 x 3 x 2 float32 NIfTI-1 single file with no scaling and no orientation
// codes. Tests also fill it by position, as in {NIFTI_TYPE_FLOAT32, 4, 3, 2, 1, 1, true}, so the
// order of the fields up to pair must stay.
struct NiftiShape {
  int datatype = NIFTI_TYPE_FLOAT32;
  int nx = 4, ny = 3, nz = 2, nt = 1;  // no two alike: a transposed reader shows
  int version = 1;                     // 1 or 2
  bool pair = false;                   // .hdr/.img
  double slope = 0.0, inter = 0.0;
  int qform_code = 0, sform_code = 0;
  double quatern[3] = {0, 0, 0}, qoffset[3] = {0, 0, 0}, qfac = 1;
  double pixdim[3] = {1, 1, 1};
  double srow[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
};

// Stores value v (a double exactly representable in the type) in the type's layout.
inline void store(int datatype, double v, unsigned char *p) {
  switch (datatype) {
    case NIFTI_TYPE_UINT8: { std::uint8_t x = static_cast<std::uint8_t>(v); std::memcpy(p, &x, 1); break; }
    case NIFTI_TYPE_INT8: { std::int8_t x = static_cast<std::int8_t>(v); std::memcpy(p, &x, 1); break; }
    case NIFTI_TYPE_INT16: { std::int16_t x = static_cast<std::int16_t>(v); std::memcpy(p, &x, 2); break; }
    case NIFTI_TYPE_UINT16: { std::uint16_t x = static_cast<std::uint16_t>(v); std::memcpy(p, &x, 2); break; }
    case NIFTI_TYPE_INT32: { std::int32_t x = static_cast<std::int32_t>(v); std::memcpy(p, &x, 4); break; }
    case NIFTI_TYPE_UINT32: { std::uint32_t x = static_cast<std::uint32_t>(v); std::memcpy(p, &x, 4); break; }
    case NIFTI_TYPE_FLOAT32: { float x = static_cast<float>(v); std::memcpy(p, &x, 4); break; }
    case NIFTI_TYPE_FLOAT64: std::memcpy(p, &v, 8); break;
    default: {
      // complex, RGB and the rest: any bytes will do, the reader refuses them
      int nbyper = 0, swapsize = 0;
      // The width comes from nifti_clib, so exactly one voxel is filled and its neighbours are not
      // overwritten.
      nifti_datatype_sizes(datatype, &nbyper, &swapsize);
      std::memset(p, 0x11, static_cast<std::size_t>(nbyper));
    }
  }
}

// Writes path (its name decides .nii, .nii.gz, .hdr + .img) with values in file order
// (i fastest), through nifti_clib.
inline void write_nifti(const std::string &path, const NiftiShape &s, const std::vector<double> &values) {
  // dims[0] is the rank. A single volume is written as 3-D; only nt > 1 makes a 4-D header.
  const int64_t dims[8] = {s.nt > 1 ? 4 : 3, s.nx, s.ny, s.nz, s.nt, 1, 1, 1};
  nifti_image *nim = nifti_make_new_nim(dims, s.datatype, 1);
  // A failed ASSERT returns from this helper only. The calling test is marked failed but runs on.
  ASSERT_NE(nim, nullptr);
  ASSERT_EQ(values.size(), static_cast<std::size_t>(nim->nvox));
  for (std::size_t v = 0; v < values.size(); ++v)
    store(s.datatype, values[v], static_cast<unsigned char *>(nim->data) + v * nim->nbyper);
  nim->scl_slope = s.slope;
  nim->scl_inter = s.inter;
  // nifti_image holds the spacings twice, in pixdim[1..3] and in dx, dy, dz. Both are set so that
  // they agree, and so is qfac with pixdim[0] below.
  for (int d = 0; d < 3; ++d) nim->pixdim[d + 1] = s.pixdim[d];
  nim->dx = s.pixdim[0];
  nim->dy = s.pixdim[1];
  nim->dz = s.pixdim[2];
  nim->xyz_units = NIFTI_UNITS_MM;
  nim->qform_code = s.qform_code;
  nim->quatern_b = s.quatern[0];
  nim->quatern_c = s.quatern[1];
  nim->quatern_d = s.quatern[2];
  nim->qoffset_x = s.qoffset[0];
  nim->qoffset_y = s.qoffset[1];
  nim->qoffset_z = s.qoffset[2];
  nim->qfac = s.qfac;
  nim->pixdim[0] = s.qfac;
  nim->sform_code = s.sform_code;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) nim->sto_xyz.m[r][c] = s.srow[r][c];
  // The 0 turns off the check for an existing file, because tests write the same name again in a
  // loop.
  ASSERT_EQ(nifti_set_filenames(nim, path.c_str(), 0, 1), 0);
  // Set after the file names, so that version and pair decide the type.
  nim->nifti_type = s.version == 2 ? (s.pair ? NIFTI_FTYPE_NIFTI2_2 : NIFTI_FTYPE_NIFTI2_1)
                                   : (s.pair ? NIFTI_FTYPE_NIFTI1_2 : NIFTI_FTYPE_NIFTI1_1);
  if (s.version == 1) {
    nifti_image_write(nim);
  } else {
    // nifti_clib forms the NIfTI-2 header; the files are put together here.
    nifti_2_header h;
    ASSERT_EQ(nifti_convert_nim2n2hdr(nim, &h), 0);
    // The magic contains a NUL, so its 8 bytes are copied by count.
    std::memcpy(h.magic, s.pair ? "ni2\0\r\n\032\n" : "n+2\0\r\n\032\n", 8);
    // Values follow the 540-byte header and 4 extension bytes, 540 + 4 = 544; in a pair the .img
    // begins with them.
    h.vox_offset = s.pair ? 0 : 544;
    std::string head(reinterpret_cast<const char *>(&h), sizeof h);
    const std::string data(static_cast<const char *>(nim->data), static_cast<std::size_t>(nim->nvox * nim->nbyper));
    auto put = [](const std::string &file, const std::string &bytes) {
      if (file.size() > 3 && file.compare(file.size() - 3, 3, ".gz") == 0) {
        gzFile g = gzopen(file.c_str(), "wb");
        gzwrite(g, bytes.data(), static_cast<unsigned>(bytes.size()));
        gzclose(g);
      } else {
        std::ofstream(file, std::ios::binary) << bytes;
      }
    };
    if (s.pair) {
      put(path, head);
      // Drops the last four characters, so a pair's path must end in .hdr: b.hdr gives b.img.
      put(path.substr(0, path.size() - 4) + ".img", data);
    } else {
      // The four zero bytes say that no header extension follows, and bring the data to byte 544.
      put(path, head + std::string(4, '\0') + data);
    }
  }
  nifti_image_free(nim);
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
}

// value = 100 k + 10 j + i + 1: every voxel's position readable from its value.
inline std::vector<double> positional(const NiftiShape &s) {
  // Later volumes add 1000 t: t = 1, k = 1, j = 2, i = 3 gives 1124. Values stay distinct while
  // nx, ny and nz are at most 10.
  std::vector<double> v;
  for (int t = 0; t < s.nt; ++t)
    for (int k = 0; k < s.nz; ++k)
      for (int j = 0; j < s.ny; ++j)
        for (int i = 0; i < s.nx; ++i) v.push_back(1000 * t + 100 * k + 10 * j + i + 1);
  return v;
}

inline std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string msg(const torva::Text &t) { return t.empty() ? std::string() : std::string(t.data()); }

// A float volume [nz][ny][nx] with its own storage, poisoned with -7 before reading.
struct Grid3 {
  int nx, ny, nz;
  std::vector<float> data;
  std::vector<float *> rows;
  std::vector<float **> planes;
  // Rows point into data and planes into rows, so all rows must be in place before the first plane
  // is taken: growing the vector would move them. In a 4 x 3 x 2 grid planes[1] is row 3, and row
  // 5 starts at value 20. Moving a grid keeps these pointers good, while a copy would still point
  // into the storage of the grid it was copied from.
  Grid3(int x, int y, int z) : nx(x), ny(y), nz(z), data(static_cast<std::size_t>(x) * y * z, -7.0f) {
    for (int k = 0; k < z; ++k)
      for (int j = 0; j < y; ++j) rows.push_back(data.data() + (static_cast<std::size_t>(k) * y + j) * x);
    for (int k = 0; k < z; ++k) planes.push_back(rows.data() + static_cast<std::size_t>(k) * y);
  }
  float ***volume() { return planes.data(); }
};

class VolumeioTest : public testing::Test {
 protected:
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  // Replaces a file of that name. The stream is a temporary, closed at the end of its statement,
  // so the file is complete when its path is returned.
  std::string write_bytes(const std::string &name, const std::string &bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
    return path(name);
  }
  const torva_tests::TempDir scratch_{"volumeio_test"};
  // Must stay declared after scratch_, since members are initialised in the order of declaration.
  const std::string dir_ = scratch_.path();
};

}  // namespace vtest

#endif
