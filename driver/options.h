// Run options: settings of a run beyond the fourteen arguments. Every front end (command
// line, MEX name-value pairs, Python keywords, environment) reads them through one table, the
// option table of the front-end library (frontend/frontend.h, frontend/options.cpp). Adding
// an option means one field here and one row in that table.
#ifndef TORVA_DRIVER_OPTIONS_H
#define TORVA_DRIVER_OPTIONS_H

#include <cstddef>

#include "arrays/arrays.h"
#include "parallel/parallel.h"

namespace torva {

// The most worker threads a run starts (--threads above it is refused; a default from the
// cores of a larger machine is lowered to it). A run never starts more workers than the mask
// has voxels either: a worker's scratch records would sit idle.
constexpr int MaxWorkerThreads = 1024;

// The most processes --ranks predicts for: far beyond any slab split of a grid (ranks beyond
// its slices own nothing), and small enough that a rank count times a voxel count stays far
// inside 64 bits.
constexpr int MaxPredictedRanks = 1048576;

struct RunOptions {
  int threads = 0;        // worker threads, 1..MaxWorkerThreads; 0: the default (the cores this process may use)
  bool progress = false;  // progress line asked for (the stand-alone shows it on a terminal anyway)
  bool quiet = false;     // no progress line, whatever else asks for one
  int sandwich = 0;       // small-sample correction of the sandwich: 0 none, 1 kc, 2 md
  double fdr = 0.0;       // level Q of the FDR-adjusted maps, 0..1; 0: no such maps
  bool nifti = false;     // also write every result volume as .nii.gz (always when the mask is NIfTI)
  bool report = true;     // write OUTDIR/report.html after a complete run
  bool dry_run = false;   // read the text inputs and the mask, report the predicted memory, stop
  int storage = 0;        // 0: chosen from the predicted peak; else 1 + the Layout (driver/memory.h)
  int ranks = 0;          // dry run: predict each of this many torva-mpi processes; 0: this run's
  int fwe = 0;            // family-wise error by resampling: 0 off, 1 wild bootstrap, 2 permutation
  int resamples = 999;    // resamples of --fwe, at least 19
  int fwe_seed = 1;       // key of the resamples' generator, 0..INT_MAX
  int fwe_refit = 0;      // how a resample of --fwe wild refits: 0 full, 1 working covariance fixed
  bool calibrate = false; // with fwe: also the maps calibrated against each neighbour-count class's resampled null
};

}  // namespace torva

#endif
