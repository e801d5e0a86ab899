// Peak memory of a run, predicted from the study's sizes before any image is read, and the
// storage layout chosen from it and the memory this process may use.
#ifndef TORVA_DRIVER_MEMORY_H
#define TORVA_DRIVER_MEMORY_H

#include <cstddef>

namespace torva {

// The sizes the prediction rests on.
struct StudySizes {
  long nvoxel = 0;           // analysed voxels, at most (mask voxels)
  long ngrid = 0;            // NoVoxel
  int dim3 = 0, dim1 = 0, dim2 = 0;  // VolDim3, VolDim1, VolDim2
  int nsubject = 0;          // NoSubject
  const int *time_count = nullptr;  // 1..nsubject
  int total_images = 0;      // TotalImg
  int dimspd = 0;            // DimSPD
  int ncovariate = 0;        // NoCovariate
  int nparam = 0;            // NoParam
  int workers = 1;           // worker threads: each has its own scratch records
  bool corrected = false;    // a small-sample correction of the sandwich is on
  bool fdr = false;          // the FDR-adjusted maps are on
  // A run shared by `ranks` processes (torva-mpi): each holds a slab of the grid's slices
  // (base/processes.h); slice_mask[0..dim3-1] gives the mask voxels of every slice. The
  // prediction is then that of the busiest process.
  int ranks = 1;
  const long long *slice_mask = nullptr;
};

// The storage choices that change memory but not results.
// Fastest first.
enum class Layout {
  PackedWithProducts,   // packed working inverse, step-3 products kept per voxel
  Packed,               // packed working inverse, step-3 products formed at every use
  RebuiltWithProducts,  // working inverse rebuilt where read, step-3 products kept
  Rebuilt,              // working inverse rebuilt at every use, products formed at every use
};
constexpr int NoLayout = 4;
inline bool layout_keeps_products(Layout l) {
  return l == Layout::PackedWithProducts || l == Layout::RebuiltWithProducts;
}
inline bool layout_rebuilds(Layout l) { return l == Layout::RebuiltWithProducts || l == Layout::Rebuilt; }
const char *layout_name(Layout layout);

// Predicted peak resident memory of a whole run in bytes (heap blocks as the C library lays
// them out, plus the program itself), for each layout. With several ranks: the largest of
// the processes' peaks, each holding the rows of its slab (own and halo slices) of the
// per-voxel arrays, every grid-sized array whole, and rank 0 also the gathered result maps.
std::size_t predicted_peak(const StudySizes &sizes, Layout layout);

// Memory this process may use, in bytes: the least of MemAvailable (/proc/meminfo), the
// cgroup memory limit less its current use (v2 and v1) and RLIMIT_AS; 0 when none is known.
std::size_t available_memory();

// The first layout (fastest first) whose prediction is at most 90% of `available` (0: no
// limit known, the fastest); when none fits, the smallest.
Layout choose_layout(const StudySizes &sizes, std::size_t available);

}  // namespace torva

#endif
