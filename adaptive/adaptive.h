// Steps 2 and 3: neighbourhoods, the six-scale adaptive loop, p-values and result files.
// Every stage routine takes the run it serves first: it reads the run's sizes (NoParam,
// NoSubject, NopointSur, ...) and uses its services (console, run log, workers, progress, the
// process group); nothing is kept between runs. The per-voxel kernels take the sizes they read
// as a FitSizes instead.
#ifndef TORVA_ADAPTIVE_ADAPTIVE_H
#define TORVA_ADAPTIVE_ADAPTIVE_H

#include <vector>

#include "voxelfit/voxelfit.h"
#include "volumeio/volumeio.h"

namespace torva {

// The neighbour lists of step 2. Rows are analysed voxels 1..NopointSur (in a group of
// processes this process's own voxels, own_voxels()).
struct Neighbourhoods {
  IVector NeighbourCount;  // 1..NopointSur
  IMatrix NeighbourList;   // 1..NopointSur x 1..19: analysed indices, grid scan order
  FMatrix NeighbourDist;   // 1..NopointSur x 1..19: squared grid distances
  int MaxNeighbour = 0;    // the largest NeighbourCount
  // The lists of the own voxels (arrays/arrays.h: one list to allocate and to count).
  template <class Each>
  void arrays(Each &each, IndexRange own);
};

// Columns of NeighbourList and NeighbourDist (19).
int neighbour_list_columns();
// The largest number of grid points a neighbourhood can hold (the voxel itself, its face and
// its edge neighbours).
constexpr int MaxNeighbourhood = 19;

// ---- Scales ----------------------------------------------------------------------------------
// Step 3 runs NoScale scales; the maps of scales 1, 5 and 6 (WrittenScales, in this order) are
// written, and the resamples of --fwe and --calibrate record those three.
constexpr int NoScale = 6;
constexpr int WrittenScales[3] = {1, 5, 6};
// A scale's bandwidth from the last one's: 0 at scale 1, then 1.15, multiplied by 1.15 in
// double after every further scale.
constexpr double BandwidthStep = 1.15;
inline double next_bandwidth(double bandwidth) {
  return bandwidth == 0.0 ? BandwidthStep : bandwidth * BandwidthStep;
}

// ---- Memory of steps 2 and 3 ---------------------------------------------------------------
// Heap bytes as the C library lays out the blocks (arrays/arrays.h), from the bounds the stages
// allocate with. own, held: the analysed voxels a process owns and holds (every one for a
// single process); nvoxel: the analysed voxels of the whole study.

// Step 2's neighbour lists (kept to the end of step 3).
double neighbourhoods_bytes(long own);

// What step 3 holds beside step 1's results and the lists.
struct Step3Memory {
  double state = 0.0;     // the scale state (Step3State), with the cap flags and the adjusted
                          // maps when the options ask for them
  double products = 0.0;  // the kept products of `slots` voxels (0: formed at every use)
  double worker = 0.0;    // one worker's scratch (Step3Scratch)
  double writing = 0.0;   // a result map on its way to its file: the column of values and the
                          // file's chunks and compressor (result_writing_bytes)
  double map = 0.0;       // one kind of per-scale map of every analysed voxel (the -log10 p maps
                          // handed on after step 3, Step3Maps, are two or three of them)
};
// max_neighbour: the most voxels a neighbourhood lists; root: the process that writes the
// result files (the adjusted maps are its alone); nifti: the result files get NIfTI twins.
Step3Memory step3_memory(const FitSizes &z, long own, long held, long nvoxel, long ngrid, int max_neighbour,
                         double fdr, bool root, long slots, bool nifti);
// Heap bytes of the kept products of nvoxel voxels (NoSubject, NoParam, TotalImg*DimSPD as
// given), as neighbour_products_allocate (adaptive/weighted.h) takes them.
double neighbour_products_bytes(long nvoxel, int nsubject, int p, long nrow);
// A result map on its way to its file (ResultFiles): the column of nvoxel values, the chunks
// of a grid of ngrid values and, with nifti, the compressor of its NIfTI twin.
double result_writing_bytes(long nvoxel, long ngrid, bool nifti);
// The maps an in-memory run keeps to the end (ResultMemory): maps of ngrid values.
double kept_maps_bytes(int maps, long ngrid);

// Step 2: neighbour lists of every analysed voxel of the run's grid (VolDim1..3) into nb,
// from s1's VoxelCoord, AnalysedFlag and VoxelIndex (only read; no later stage reads
// VoxelIndex and VoxelCoord, which the caller may release after step 2). The caller prints
// the step-2 banner.
void build_neighbourhoods(const Run &run, const Step1Results &s1, Neighbourhoods &nb);

// Removes OutputDir/OutputFilenames.txt, OutputNifti.txt and report.html left by an earlier
// run (nothing when there are none), so that the lists never name files of another run and a
// run that does not complete leaves no earlier page beside its log. A list that exists and
// cannot be removed prints "Cannot remove the earlier list <path>: <reason>", a page
// "Cannot remove the earlier report page <path>: <reason>", and stops the run
// (StopKind::Output); a directory at report.html is left for the page's writing to report.
void remove_earlier_list(const Run &run, const char *OutputDir);

// One result map: its kind, its scale (1, 5 or 6) and, for an estimate or a variance, its
// coefficient 1..NoParam (0 otherwise). FweP: -log10 of the family-wise adjusted p of --fwe
// (adaptive/resample.h); CalP and CalFdrP: -log10 of the calibrated p of --calibrate and of
// its FDR-adjusted form (adaptive/calibrate.h).
enum class ResultKind { Estimate, Variance, Wald, RawP, CorrectedP, FdrP, FweP, CalP, CalFdrP };
struct ResultMap {
  ResultKind kind = ResultKind::Estimate;
  int scale = 0;
  int param = 0;
};

// Where the result maps go: the result files (ResultFiles) or the caller's memory
// (ResultMemory). The run is the one whose maps they are (its NoVoxel, console and run log).
class ResultSink {
 public:
  // One map of the run's NoVoxel values in grid order: values[k] (k = 1..NopointSur) at the
  // k-th grid point whose AnalysedFlag is at least 1, 0.0 elsewhere. With report_wald
  // non-null, every analysed value at most 0 is reported on the run's console as "[%f] %f"
  // with report_wald[k] (no line break), in grid order.
  virtual void put(const Run &run, const ResultMap &map, const float *values, const int *AnalysedFlag,
                   const float *report_wald) = 0;
  // After the last map.
  virtual void finish(const Run &run) = 0;

 protected:
  ~ResultSink() = default;
};

// The result maps kept in memory, in the order they come, each as NoVoxel float32 values in
// grid order (0.0 where no voxel was analysed): the values a result file would hold.
struct KeptMap {
  ResultMap map;
  std::vector<float> values;
};
struct ResultMemory final : ResultSink {
  std::vector<KeptMap> maps;

  void put(const Run &run, const ResultMap &map, const float *values, const int *AnalysedFlag,
           const float *report_wald) override;
  void finish(const Run &) override {}
};

// What step 3 owns beside its scale state, handed on to it before it starts
// (hand_on_to_step3) and written or released by step 3 alone: the estimates and covariances
// it re-estimates scale by scale, which start as step 1's, and the study's tables that only
// step 3 reads. Rows as step 1's: ScaleEstimate the held voxels', ScaleCovariance the own
// voxels' (Step1Results).
struct Step3Arrays {
  FMatrix ScaleEstimate;     // x 1..NoParam+2*DimSPD: columns 1..NoParam the last scale's
                             // estimates; the rest step 1's Sigma and alpha, never rewritten
  FMatrix3 ScaleCovariance;  // x 1..NoParam x 1..NoParam: the last scale's covariance (the
                             // variance volumes of a scale show the previous scale's)
  IVector TimeCountCopy;     // the study's, 0..NoSubject+1
  FMatrix ConstraintMatrix;  // the study's rows of L, 0-based
  FMatrix ChiSquareTable;    // the study's chi-square quantiles, 1..100 x 1..9
};
// The hand-on before step 3: s1.Step1Estimate and s1.Step1Covariance become s3.ScaleEstimate
// and s3.ScaleCovariance, and study.TimeCountCopy, study.ConstraintMatrix and
// study.ChiSquareTable move to s3. Moved, nothing copied; the sources are left empty.
void hand_on_to_step3(Study &study, Step1Results &s1, Step3Arrays &s3);

// Step 3 and the result files: the six scales, the estimate and variance volumes of scales
// 1, 5 and 6, the countbig lines, the release of s3's TimeCountCopy, ConstraintMatrix and
// ChiSquareTable, the step-3 banner and its log line, the test volumes and
// OutputFilenames.txt. A result file that cannot be created or completely written stops the
// run with a message naming the file. Reads study (ConstraintRhs, CovariateNames) and s1
// (ExpandedDesign, VoxelResponse, WorkingInverse, AnalysedFlag) and writes neither: its
// estimates and covariances are s3's, which it leaves holding scale 6's.
//
// options.sandwich kc or md: every weighted covariance of the tests (and the variance volumes
// of scales 5 and 6) carries that small-sample correction, while the similarity weights and
// the stopping rule keep the inverse of the uncorrected scale-1 covariance, so the estimates
// are those of the plain run. options.fdr > 0: at scales 1, 5 and 6 also the Benjamini-Hochberg
// adjusted p-values of the raw p-values over the analysed voxels (fdr_adjust), written as
// -log10 (60 for 0) to BfdrPMA_h<h>.dat right after that scale's BcorPMA file, and counted
// below options.fdr.
struct TestOptions {
  SandwichKind sandwich = SandwichKind::none;
  double fdr = 0.0;  // 0: no adjusted maps
};
// What step 3 found beyond its console text, by scale 1..6 (entry 0 unused).
struct Step3Summary {
  int cap_count[7] = {};  // with a correction: voxels whose covariance needed the eigenvalue cap
  int fdr_count[7] = {};  // with fdr: voxels with adjusted p < fdr (scales 1, 5, 6)
  long product_slots = 0; // voxels whose products were held at once (0: formed at every use)
};
//
// With nifti set, every result file also gets its NIfTI twin (see write_result_volume).
// With maps set, the -log10 p maps and the counts move there at the end instead of being
// released.
struct Step3Maps {
  FMatrix ScaleRawP;  // 1..6 x 1..NopointSur: -log10 raw p (100 for p = 0)
  FMatrix ScaleCorP;  // 1..6 x 1..NopointSur: -log10 corrected p (60 for 0)
  IVector countbig;   // 1..6: voxels whose corrected -log10 p exceeds 2
  FMatrix ScaleFdrP;  // with options.fdr: 1..6 x 1..NopointSur, -log10 FDR-adjusted p; else empty
};
// layout.products: keep the per-voxel products of the fits and covariances (memory
// neighbour_products_bytes) rather than forming them at every use; the results are the same.
// layout.window > 0: hold them for at most that many consecutive voxels at a time (a window
// that moves through the grid with the voxel loops, formed twice per scale) instead of for
// every voxel; a window smaller than one voxel's neighbourhood span, or a run shared by
// several processes, forms them at every use.
struct Step3Layout {
  bool products = true;
  long window = 0;
};
// The loops run on worker_count(run) workers.
Step3Summary run_step3(const Run &run, const Study &study, const Step1Results &s1, const Neighbourhoods &nb,
                       Step3Arrays &s3, const char *OutputDir, const TestOptions &options = TestOptions(),
                       const NiftiGeometry *nifti = nullptr, Step3Maps *maps = nullptr,
                       const Step3Layout &layout = Step3Layout());
// The same with the result maps handed to sink (the result files above are the sink
// ResultFiles of OutputDir and nifti, opened before step 3 starts); sink.finish(run) follows
// the last map.
Step3Summary run_step3(const Run &run, const Study &study, const Step1Results &s1, const Neighbourhoods &nb,
                       Step3Arrays &s3, ResultSink &sink, const TestOptions &options = TestOptions(),
                       Step3Maps *maps = nullptr, const Step3Layout &layout = Step3Layout());

// Weighted estimating-equation fit of one voxel from its listed neighbours:
// estimate[1..p] = A^-1 b (later entries untouched) with
// A = sum_q w_q sum_j X_j^T W_(v_q, j) X_j and b = sum_q w_q sum_j X_j^T W_(v_q, j) y_(v_q, j),
// q = 1..N over list/weights (1-based), j = 1..z.nsubject with n_j = TimeCount[j] * z.dimspd
// design rows (the rows restart for every listed voxel), p = z.nparam, W the leading n_j x n_j
// block of the listed voxel's WorkingInverse, y its VoxelResponse row (single precision,
// widened). Products by dmatmul in double, each subject's term multiplied by w_q and then
// added; A^-1 through float svdpow (a singular A, e.g. N = 0, gives its pseudo-inverse); the
// result narrowed to float. No state between calls. Of z only nsubject, dimspd and nparam are
// read.
// (The overload taking a WeightedFitWork, adaptive/weighted.h, reuses its storage.)
void weighted_fit(const FitSizes &z, double **ExpandedDesign, float *estimate, int *TimeCount,
                  float **VoxelResponse, double *weights, int *list, int N,
                  const WorkingInverseStore &WorkingInverse);

// Weighted sandwich covariance of a voxel's step-3 estimate: BetaCovariance (1..p square,
// p = z.nparam, overwritten) = (B^-1 D) B^-1 with B = sum_j sum_i w_i X_j^T M_ij X_j and
// D = sum_j (X_j^T z_j)(X_j^T z_j)^T formed as (X_j^T (z_j z_j^T)) X_j, where
// z_j = sum_i w_i M_ij e_ij (j = 1..z.nsubject, n_j = TimeCount[j] * z.dimspd), M_ij the leading
// n_j x n_j block of WorkingInverse of listed voxel u_i = list[i] (i = 1..N) and e_ij its
// residual y - X beta_u for subject j from its own float estimate EstimateTable[u_i][1..p],
// each fitted value summed in double from 0. Every product a dmatmul in double; B^-1 through
// float svdpow (N = 0 gives 0). No small-sample correction (z.sandwich is not read). No state
// between calls.
void robust_covariance_weighted(const FitSizes &z, float **VoxelResponse, double **ExpandedDesign,
                                int *TimeCount, float **EstimateTable, double **BetaCovariance,
                                double *weights, int *list, int N, const WorkingInverseStore &WorkingInverse);

}  // namespace torva

#endif
