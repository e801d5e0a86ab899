// Writing float32 result volumes with a reference image's geometry.
#include <gmock/gmock.h>

#include <cmath>

#include "fixture.h"

using namespace torva;
using namespace vtest;
using testing::HasSubstr;

namespace {

// An oblique reference: qform and sform both set and different, voxel sizes 2 x 2.5 x 3.
NiftiShape oblique_reference() {
  NiftiShape s;
  s.datatype = NIFTI_TYPE_UINT8;
  s.nx = 5;
  s.ny = 3;
  s.nz = 2;
  s.qform_code = NIFTI_XFORM_SCANNER_ANAT;
  // The three stored quaternion components leave the fourth implied as sqrt(1 - b² - c² - d²),
  // here sqrt(0.91796875), about 0.958, so the sum of their squares must stay at or below 1.
  s.quatern[0] = 0.125;
  s.quatern[1] = -0.25;
  s.quatern[2] = 0.0625;
  s.qoffset[0] = -81.5;
  s.qoffset[1] = 12.25;
  s.qoffset[2] = 40;
  s.qfac = -1;
  s.pixdim[0] = 2;
  s.pixdim[1] = 2.5;
  s.pixdim[2] = 3;
  s.sform_code = NIFTI_XFORM_MNI_152;
  // Every entry is exactly representable in float, so storing the matrix in single precision loses
  // nothing. The copy below takes the raw bytes, so the field has to hold twelve doubles row by
  // row.
  const double srow[3][4] = {{-2, 0.125, 0, 90.5}, {0.25, 2.5, 0, -126}, {0, -0.5, 3, -72.25}};
  std::memcpy(s.srow, srow, sizeof srow);
  return s;
}

TEST_F(VolumeioTest, ResultVolumeReadsBackThroughNiftiClibWithTheReferenceGeometry) {
  const NiftiShape s = oblique_reference();
  write_nifti(path("mask.nii"), s, positional(s));
  NiftiHeader mask;
  Text error;
  ASSERT_TRUE(read_nifti_header(path("mask.nii").c_str(), mask, error)) << msg(error);

  // One value per voxel of the 5 x 3 x 2 grid.
  std::vector<float> values(30);
  // Dividing by 1 to 16 in turn varies the exponents and signs: v = 6 gives 6.7 / 2 - 3.3, about
  // 0.05.
  for (std::size_t v = 0; v < values.size(); ++v) values[v] = std::ldexp(0.7f + v, -static_cast<int>(v % 5)) - 3.3f;
  // Negative zero equals zero under ==, so only the byte comparison below notices a lost sign.
  values[4] = -0.0f;
  values[7] = std::numeric_limits<float>::infinity();
  const NiftiIntent intent{NIFTI_INTENT_CHISQ, 3, "Wald statistic, scale 5"};
  const std::string out = path("BwaldMA_h5.nii.gz");
  ASSERT_TRUE(write_nifti_volume(out.c_str(), mask.geometry, intent, values.data(), error)) << msg(error);
  EXPECT_EQ(slurp(out).substr(0, 2), "\x1f\x8b");  // gzip by its name
  {
    // The stored values, bit for bit and in scan order, after the 352 bytes of header and
    // extender (nifti_clib's own reader would turn the infinity into 0).
    gzFile g = gzopen(out.c_str(), "rb");
    // The buffer has one byte more than the expected 472 (352 + 4 * 30), so trailing data would
    // make the count 473 and fail the check.
    std::string bytes(352 + 4 * values.size() + 1, '\0');
    const int n = gzread(g, &bytes[0], static_cast<unsigned>(bytes.size()));
    gzclose(g);
    ASSERT_EQ(n, static_cast<int>(352 + 4 * values.size()));
    for (std::size_t v = 0; v < values.size(); ++v)
      EXPECT_EQ(std::memcmp(&bytes[352 + 4 * v], &values[v], 4), 0) << "value " << v;
  }

  nifti_image *nim = nifti_image_read(out.c_str(), 1);
  ASSERT_NE(nim, nullptr);
  EXPECT_EQ(nim->datatype, NIFTI_TYPE_FLOAT32);
  EXPECT_EQ(nim->nifti_type, NIFTI_FTYPE_NIFTI1_1);
  EXPECT_EQ(nim->dim[0], 3);
  EXPECT_EQ(nim->nx, 5);
  EXPECT_EQ(nim->ny, 3);
  EXPECT_EQ(nim->nz, 2);
  // In NIfTI a slope of 0 means the stored values are used unscaled.
  EXPECT_EQ(nim->scl_slope, 0.0);
  EXPECT_EQ(nim->intent_code, NIFTI_INTENT_CHISQ);
  EXPECT_EQ(nim->intent_p1, 3.0);
  EXPECT_STREQ(nim->descrip, "Wald statistic, scale 5");
  EXPECT_EQ(nim->qform_code, s.qform_code);
  EXPECT_EQ(nim->sform_code, s.sform_code);
  EXPECT_EQ(nim->xyz_units, NIFTI_UNITS_MM);
  // The library keeps voxel sizes from index 1, the shape from index 0.
  for (int d = 1; d <= 3; ++d) EXPECT_EQ(nim->pixdim[d], s.pixdim[d - 1]) << d;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      // The sform is stored as a matrix and must match exactly; the qform is rebuilt from
      // quaternion, offsets and voxel sizes, so rounding is allowed for.
      EXPECT_EQ(nim->sto_xyz.m[r][c], mask.geometry.sto_xyz[r][c]) << "sform " << r << "," << c;
      EXPECT_NEAR(nim->qto_xyz.m[r][c], mask.geometry.qto_xyz[r][c], 1e-5) << "qform " << r << "," << c;
    }
  nifti_image_free(nim);

  // And back through the reader, which must see the same grid.
  NiftiHeader back;
  ASSERT_TRUE(read_nifti_header(out.c_str(), back, error)) << msg(error);
  EXPECT_TRUE(same_grid(out.c_str(), back, "mask.nii", mask, error)) << msg(error);
}

TEST_F(VolumeioTest, DescriptionIsCutToTheHeaderField) {
  NiftiGeometry g;
  g.dim[1] = 2;
  const std::string long_text(120, 'd');
  const float values[2] = {1.5f, -2.5f};
  Text error;
  ASSERT_TRUE(write_nifti_volume(path("x.nii").c_str(), g, NiftiIntent{NIFTI_INTENT_ESTIMATE, 0, long_text.c_str()},
                                 values, error));
  nifti_image *nim = nifti_image_read(path("x.nii").c_str(), 1);
  ASSERT_NE(nim, nullptr);
  // The header's description field has 80 bytes, which leaves 79 characters before the terminating
  // null.
  EXPECT_EQ(std::string(nim->descrip), long_text.substr(0, 79));
  EXPECT_EQ(nim->intent_code, NIFTI_INTENT_ESTIMATE);
  nifti_image_free(nim);
}

TEST_F(VolumeioTest, IncompleteResultIsAFailure) {
  NiftiGeometry g;
  g.dim[1] = 4;
  g.dim[2] = 2;
  const float values[8] = {};
  Text error;
  EXPECT_FALSE(write_nifti_volume(path("missing/dir/r.nii.gz").c_str(), g, NiftiIntent{}, values, error));
  EXPECT_THAT(msg(error), HasSubstr("Cannot create the NIfTI result file " + path("missing/dir/r.nii.gz")));

  NiftiWriter w;
  ASSERT_TRUE(nifti_write_begin(w, path("short.nii.gz").c_str(), g, NiftiIntent{}, error));
  // The grid holds 4 x 2 = 8 values: five fit, and four more would make nine, so the second call
  // is refused and the volume stays incomplete.
  EXPECT_TRUE(nifti_write_values(w, values, 5));
  EXPECT_FALSE(nifti_write_values(w, values, 4)) << "more values than the grid holds";
  EXPECT_FALSE(nifti_write_end(w, path("short.nii.gz").c_str(), error));
  EXPECT_THAT(msg(error), HasSubstr("Cannot write the NIfTI result file " + path("short.nii.gz") + " completely"));

  if (std::filesystem::exists("/dev/full")) {
    NiftiWriter full;
    ASSERT_TRUE(nifti_write_begin(full, "/dev/full", g, NiftiIntent{}, error));
    // All eight values are supplied, so a wrong count cannot explain the failure. The result is
    // not checked here because buffered output may meet the full device only when it is flushed at
    // the end.
    nifti_write_values(full, values, 8);
    EXPECT_FALSE(nifti_write_end(full, "/dev/full", error)) << "a full device";
  }
}

}  // namespace
