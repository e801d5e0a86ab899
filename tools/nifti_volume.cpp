/*
 * Builds a nifti_image in memory, converts the doubles into its data buffer at the chosen width,
 * describes the geometry as both quaternion and matrix, and has nifti_clib write it. The image is
 * owned here and freed on every path after its creation. On success, error is left untouched.
 */
#include "nifti_volume.h"

#include <cstdint>
#include <cstring>

#include "nifti2_io.h"

bool write_nifti_volume_file(const std::string &path, const std::vector<double> &values, int width, int d1,
                             int d2, int d3, std::string &error) {
  const int datatype = width == 8 ? NIFTI_TYPE_UINT8 : width == 16 ? NIFTI_TYPE_UINT16 : NIFTI_TYPE_FLOAT32;
  // Entry 0 is the rank; d2 comes before d1 because NIfTI's first axis runs fastest, so values can
  // be copied without reordering.
  const int64_t dims[8] = {3, d2, d1, d3, 1, 1, 1, 1};
  nifti_image *nim = nifti_make_new_nim(dims, datatype, 1);
  if (!nim) {
    error = "cannot form the NIfTI header of " + path;
    return false;
  }
  unsigned char *out = static_cast<unsigned char *>(nim->data);
  // The buffer holds d1 * d2 * d3 values, so values must not have more.
  for (std::size_t v = 0; v < values.size(); ++v) {
    if (width == 8) {
      out[v] = static_cast<std::uint8_t>(values[v]);
    } else if (width == 16) {
      const std::uint16_t u = static_cast<std::uint16_t>(values[v]);
      std::memcpy(out + 2 * v, &u, 2);
    } else {
      const float f = static_cast<float>(values[v]);
      std::memcpy(out + 4 * v, &f, 4);
    }
  }
  const double voxel[3] = {2.0, 2.0, 2.5};
  const double extent[3] = {static_cast<double>(d2), static_cast<double>(d1), static_cast<double>(d3)};
  nim->dx = nim->pixdim[1] = voxel[0];
  nim->dy = nim->pixdim[2] = voxel[1];
  nim->dz = nim->pixdim[3] = voxel[2];
  nim->xyz_units = NIFTI_UNITS_MM;
  nim->qform_code = NIFTI_XFORM_SCANNER_ANAT;
  nim->sform_code = NIFTI_XFORM_SCANNER_ANAT;
  // A zero vector part means no rotation, which keeps the qform equal to the diagonal sform below.
  nim->quatern_b = nim->quatern_c = nim->quatern_d = 0.0;
  nim->qfac = nim->pixdim[0] = 1.0;
  // With d2 = 5 this gives -2 * 4 / 2 = -4, so voxel centres run from -4 to 4 mm.
  nim->qoffset_x = -voxel[0] * (extent[0] - 1) / 2;
  nim->qoffset_y = -voxel[1] * (extent[1] - 1) / 2;
  nim->qoffset_z = -voxel[2] * (extent[2] - 1) / 2;
  const double offset[3] = {nim->qoffset_x, nim->qoffset_y, nim->qoffset_z};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) nim->sto_xyz.m[r][c] = r == c ? (r < 3 ? voxel[r] : 1.0) : 0.0;
  for (int r = 0; r < 3; ++r) nim->sto_xyz.m[r][3] = offset[r];
  std::strncpy(nim->descrip, "torva example study", sizeof nim->descrip - 1);
  if (nifti_set_filenames(nim, path.c_str(), 0, 1) != 0) {
    nifti_image_free(nim);
    error = "cannot use the file name " + path;
    return false;
  }
  // Set after nifti_set_filenames, which may adjust the type to suit the names.
  nim->nifti_type = NIFTI_FTYPE_NIFTI1_1;
  nifti_set_debug_level(0);
  nifti_image_write(nim);
  nifti_image_free(nim);
  // nifti_image_write reports nothing; the file's presence and size say whether it worked.
  if (nifti_get_filesize(path.c_str()) <= 0) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}
