// NIfTI volumes of the example-study generator.
#ifndef TORVA_TOOLS_NIFTI_VOLUME_H
#define TORVA_TOOLS_NIFTI_VOLUME_H

#include <string>
#include <vector>

// Writes values (scan order: VolDim2 fastest, then VolDim1, then VolDim3) as a NIfTI-1 file
// through nifti_clib; the name decides the compression (.nii.gz). The grid is nx = d2,
// ny = d1, nz = d3 with 2 x 2 x 2.5 mm voxels, the qform and the sform (both scanner
// coordinates) putting the grid's centre at the origin. width 8 stores uint8, 16 uint16,
// 32 float32; every value must already be representable in that type. false, with the
// reason, when the file cannot be written.
bool write_nifti_volume_file(const std::string &path, const std::vector<double> &values, int width, int d1,
                             int d2, int d3, std::string &error);

#endif
