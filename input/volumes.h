// The parts of the mask and image readers that every study input shares (private to
// input/): the file readers of input.h and the array input (input/arrays.cpp) differ only in
// where a volume's values come from.
#ifndef TORVA_INPUT_VOLUMES_H
#define TORVA_INPUT_VOLUMES_H

#include <cstddef>

#include "input/input.h"

namespace torva {

// Refuses a VolDim below 1 or a grid of more than INT_MAX voxels (naming host arguments 11,
// 12, 13); sets NoVoxel.
void check_grid(Run &run);

// Once study.MaskVolume holds the mask: keeps the report's underlay when asked, counts
// NopointSurNew and refuses a mask with no voxel inside ("<label> has no voxel above 0.1
// ...", label "Mask <path>" or the argument's name).
void finish_mask(Run &run, Study &study, const char *label);

// The TotalImg line on the console and in the run log, before the images are read.
void announce_images(const Run &run);

// Where the image volumes come from: read fills image (0..VolDim3-1 x 0..VolDim1-1 x
// 0..VolDim2-1) with component h (0-based) of image m (0-based), volume number line (0-based,
// m * DimSPD + h); true when the volume was read from NIfTI.
struct ImageVolumes {
  // Volume `line` (image m, component h) into image: at least its slices
  // first_slice..last_slice (all of them when last_slice < 0); true when it came from NIfTI.
  virtual bool read(int m, int h, std::size_t line, float ***image, int first_slice, int last_slice) = 0;

 protected:
  ~ImageVolumes() = default;
};

// Allocates study.Response and fills it with every volume's in-mask values in image and
// component order, echoing " Reading (m h)th image" for each; sets study.ResponseMax and,
// when every first component is NIfTI, the report's mean underlay.
void store_images(const Run &run, Study &study, ImageVolumes &volumes);

}  // namespace torva

#endif
