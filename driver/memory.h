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
  int nconstraint = 0;       // NoConstraint
  int workers = 1;           // worker threads: each has its own scratch records
  bool corrected = false;    // a small-sample correction of the sandwich is on
  bool fdr = false;          // the FDR-adjusted maps are on
  long window = 0;           // analysed voxels a window of step-3 products holds, at most
                             // (mask voxels in WindowSlices consecutive slices); 0: nvoxel
  int kept_maps = 0;         // result maps held in memory to the end (an in-memory run), ngrid floats each
  bool report = false;       // the report page is written (its underlay is kept from the start)
  bool nifti = false;        // every result file gets its NIfTI twin (a compressor while it is written)
  // A run shared by `ranks` processes (torva-mpi): each holds a slab of the grid's slices
  // (parallel/parallel.h); slice_mask[0..dim3-1] gives the mask voxels of every slice. The
  // prediction is then that of the busiest process.
  int ranks = 1;
  const long long *slice_mask = nullptr;
  // The resampling stage of --fwe (0 off, 1 wild, 2 perm) with its number of resamples: it
  // runs after step 3 and holds step 3's arrays and its own (fwe_stage_bytes).
  int fwe = 0;
  int resamples = 0;
  int fwe_refit = 0;  // 0 full refit, 1 working covariance fixed (wild): no step-1 or step-3 arrays of its own
  bool calibrate = false;  // --calibrate: the calibration's histograms and maps in the stage
};

// Slices of the grid's slowest axis whose voxels a window of step-3 products holds: a voxel's
// neighbourhood reaches one slice either side, so a window of 6 moves on by about two
// slices at a time.
constexpr int WindowSlices = 6;

// The storage choices that change memory but not results (in the order of the storage
// option's names; choose_layout tries them fastest first).
enum class Layout {
  PackedWithProducts,   // packed working inverse, step-3 products kept per voxel
  Packed,               // packed working inverse, step-3 products formed at every use
  RebuiltWithProducts,  // working inverse rebuilt where read, step-3 products kept
  Rebuilt,              // working inverse rebuilt at every use, products formed at every use
  PackedWithWindow,     // packed working inverse, step-3 products kept for a window of slices
  RebuiltWithWindow,    // working inverse rebuilt where read, products kept for a window
};
constexpr int NoLayout = 6;
inline bool layout_keeps_products(Layout l) {
  return l == Layout::PackedWithProducts || l == Layout::RebuiltWithProducts ||
         l == Layout::PackedWithWindow || l == Layout::RebuiltWithWindow;
}
inline bool layout_windows_products(Layout l) {
  return l == Layout::PackedWithWindow || l == Layout::RebuiltWithWindow;
}
inline bool layout_rebuilds(Layout l) {
  return l == Layout::RebuiltWithProducts || l == Layout::Rebuilt || l == Layout::RebuiltWithWindow;
}
const char *layout_name(Layout layout);

// Predicted peak resident memory of a whole run in bytes (heap blocks as the C library lays
// them out, plus the program itself), for each layout: each stage states what it holds for the
// study's sizes (input/, voxelfit/, adaptive/, the report page), and the prediction is the
// largest sum of what is alive together, phase by phase (reading, step 1, step 2, step 3 with
// the result writing, the resampling stage, the report page). With several ranks: the largest
// of the processes' peaks, each holding the rows of its slab (own and halo slices) of the
// per-voxel arrays, every grid-sized array whole, and rank 0 also the gathered result maps.
std::size_t predicted_peak(const StudySizes &sizes, Layout layout);

// What the resampling stage of --fwe holds beside step 3's arrays, in bytes (0 with --fwe
// off): its own arrays (fwe_stage_arrays), a second set of per-worker scratch (step 1's
// beside step 3's) and the powers of the working correlation. A single process's figure.
std::size_t fwe_stage_bytes(const StudySizes &sizes);

// Memory this process may use, in bytes: the least of MemAvailable (/proc/meminfo), the
// cgroup memory limit less its current use (v2 and v1) and RLIMIT_AS; 0 when none is known.
std::size_t available_memory();

// The first layout (fastest first) whose prediction is at most 90% of `available` (0: no
// limit known, the fastest); when none fits, the smallest. For a group of processes
// (ranks > 1) the window layouts are passed over.
Layout choose_layout(const StudySizes &sizes, std::size_t available);

}  // namespace torva

#endif
