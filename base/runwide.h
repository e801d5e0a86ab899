// Run-wide values: set once per run by the stage that owns each, read by every later stage.
// They are process-wide, so two runs must never overlap in one process.
#ifndef TORVA_BASE_RUNWIDE_H
#define TORVA_BASE_RUNWIDE_H

#include <cstddef>

namespace torva {

extern int DimSPD;         // response components per voxel (host argument 0)
extern int NoSubject;      // subjects (host argument 1)
extern int NoCovariate;    // design columns (host argument 2)
extern int MaxTimePoint;   // a subject has at most MaxTimePoint+1 images (host argument 3)
extern int TotalImg;       // images of the study, sum of TimeCount
extern int VolDim1;        // middle axis of every volume (host argument 11)
extern int VolDim2;        // fastest axis (host argument 12)
extern int VolDim3;        // slowest axis (host argument 13)
extern int NoVoxel;        // VolDim1 * VolDim2 * VolDim3
extern int NopointSurNew;  // voxels inside the mask
extern int NoParam;        // NoCovariate * DimSPD
extern int NoConstraint;   // constraint rows in use
extern int NopointSur;     // voxels analysed in step 1

// Sets every value above to 0 (start of a run).
void reset_runwide();

// The 1-based grid index of the 0-based grid point (z, y, x): z along VolDim3 (slowest),
// y along VolDim1, x along VolDim2 (fastest), as the volume files and result files lay out
// their elements. Formed in size_t.
inline std::size_t grid_index(int z, int y, int x) {
  return (static_cast<std::size_t>(z) * static_cast<std::size_t>(VolDim1) + static_cast<std::size_t>(y)) *
             static_cast<std::size_t>(VolDim2) +
         static_cast<std::size_t>(x) + 1;
}

// A grid point by its 1-based coordinates, in the order of grid_index.
struct GridPoint {
  int z, y, x;
  std::size_t index() const { return grid_index(z - 1, y - 1, x - 1); }
};

// A mask voxel is analysed when its value, widened to double, is above 0.1 (so a float 0.1,
// which is slightly above the double 0.1, is inside).
inline bool in_mask(float value) { return static_cast<double>(value) > 0.1; }

}  // namespace torva

#endif
