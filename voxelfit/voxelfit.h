// Step 1: voxel-wise estimating-equation fit, working correlation, robust covariance and
// Wald test.
//
// Conventions of every routine below: arrays are 1-based index-range arrays (arrays/arrays.h)
// unless stated otherwise. A response-shaped vector has TotalImg*DimSPD entries, component c
// of image i at (i-1)*DimSPD + c; images run subject by subject, subject j owning the
// TimeCount[j] images ImageOffset[j-1]+1..ImageOffset[j]. Coefficient (c-1)*NoCovariate + k
// belongs to component c and covariate k.
//
// Where the sizes come from. The routines of a stage (run_step1, expand_design, xtx_inverse,
// build_corr_powers, run_fit_sizes, run_block_sizes) take the run first and read its sizes
// (run.NoSubject, run.TotalImg, run.DimSPD, run.NoCovariate, run.NoParam, run.NoConstraint
// and, in step 1, the grid's). The per-voxel routines take no run: fit_analysed_voxel reads
// the sizes its scratch is built for (Step1Scratch::sizes), the kernels those of the FitSizes
// record given first (NoSubject = z.nsubject,
// TotalImg = z.total_images, DimSPD = z.dimspd, NoParam = z.nparam, M*DimSPD = z.block), or
// the sizes named in their arguments (the constraint count q and nparam of wald_statistic,
// the nparam of subject_rows, the nsubject of max_time_count, the explicit sizes of the
// WorkingInverse routines). Below, NoSubject, TotalImg, DimSPD and NoParam stand for the
// sizes so given.
//
// Every per-voxel routine takes its working storage as a *Work record, the last argument
// (constructed once from the sizes z it is then given and reused for every voxel); a plain
// form without it, where one exists, constructs the record for those sizes and calls that
// overload. Results do not depend on whether a record is fresh or reused: a Work record
// carries no values from one call to the next. One record serves one call at a time.
#ifndef TORVA_VOXELFIT_VOXELFIT_H
#define TORVA_VOXELFIT_VOXELFIT_H

#include "input/input.h"
#include "numeric/numeric.h"
#include "voxelfit/smallsample.h"

#include <cstddef>
#include <memory>

namespace torva {

// ---- Powers of the correlation search ----------------------------------------------------

// The powers alpha^d_p of the correlation-parameter search (goldsect_nodes from 0, 0.25 and
// 0.99) at the trial points of its first `depth` narrowing steps, for the P within-subject
// time gaps d_p of the design in the order of the pair table. The trial points depend only on
// the bracket and the gaps only on the design, so one table serves every voxel of a run; an
// entry is std::pow of the same two doubles, hence the same value the search would compute.
struct CorrPowerTable {
  int depth = 0;  // narrowing steps covered: nodes 0 .. 2^(depth+1)-1; 0 with no table
  int nodes = 0;  // 2^(depth+1), or 0
  int pairs = 0;  // P
  DMatrix power;  // 0..nodes-1 x 1..P: pow(trial point of the node, d_p)
  DVector point;  // 0..nodes-1: the trial points
  // The spine beyond the full levels (steps depth+1..GoldsectMaxSteps), which a search for
  // a parameter near 0 follows to the last step: the powers at the spine's trial point.
  DMatrix spine_power;  // depth+1..GoldsectMaxSteps x 1..P
  DVector spine_point;  // 1..GoldsectMaxSteps
};
// The table for TimeCount and TimePoint of the run's NoSubject subjects (as
// estimate_working_corr pairs them), with the depth the largest of 1..12 whose table (with the
// spine) takes at most max_bytes (none when even depth 1 does not fit, or P = 0).
void build_corr_powers(const Run &run, const int *TimeCount, float **TimePoint, std::size_t max_bytes,
                       CorrPowerTable &table);
// Bytes of the table build_corr_powers makes for P pairs and that budget.
std::size_t corr_powers_bytes(long P, std::size_t max_bytes);
// The budget the run uses.
constexpr std::size_t CorrPowerBudget = std::size_t(4) << 20;

// ---- Sizes -------------------------------------------------------------------------------------

// The sizes the per-voxel records and results are built for. A record lists its arrays once in
// arrays(each, sizes) (arrays/arrays.h), so the figure of its memory (step1_memory,
// Step1Scratch::bytes) comes from the same bounds as its allocation.
struct FitSizes {
  int nsubject = 0;      // NoSubject
  int total_images = 0;  // TotalImg
  int dimspd = 0;        // DimSPD
  int nparam = 0;        // NoParam
  int nconstraint = 0;   // NoConstraint
  int block = 0;         // M*DimSPD: rows of the largest subject block
  int pairs = 0;         // within-subject image pairs P (integer part of 0.5 sum_j T_j (T_j - 1))
  SandwichKind sandwich = SandwichKind::none;
};
// The sizes of a study of nsubject subjects with images TimeCount[1..nsubject].
FitSizes fit_sizes(const int *TimeCount, int nsubject, int total_images, int dimspd, int nparam,
                   int nconstraint, SandwichKind sandwich = SandwichKind::none);
// The same from the run's NoSubject, TotalImg, DimSPD, NoParam and NoConstraint.
FitSizes run_fit_sizes(const Run &run, const int *TimeCount, SandwichKind sandwich = SandwichKind::none);
// The run's sizes (DimSPD among them) with blocks of up to `block` rows (pairs 0).
FitSizes run_block_sizes(const Run &run, int block, SandwichKind sandwich = SandwichKind::none);

// ---- WorkingInverse storage -----------------------------------------------------------------
// For every voxel K = 1..nvoxel and subject j = 1..nsubject the inverse working covariance
// W_Kj, of order n_j = TimeCount[j]*DimSPD, exactly symmetric, in one of two forms:
// - packed: only its lower triangle is kept, row after row: entry (a, b), b <= a, at
//   a(a-1)/2 + b-1 of the subject's block, the blocks of a voxel one after the other
//   (subjects without images take none), the voxels one after the other, in one allocation;
// - rebuilt: only the voxel's Sigma (DimSPD x DimSPD, row after row) and alpha (DimSPD) of
//   its last working-covariance estimate are kept, with the study's time points, and W_Kj is
//   formed again by build_subject_inverse whenever it is read: the same operations on the
//   same floats, hence the same bits as the packed form, for far less memory and more time.
// Every reader and writer goes through the routines below. Contents are not initialised.
// The record is move-only.
struct WorkingInverseStore {
  int nvoxel = 0;
  int first = 1;           // the voxel number of the first record (records first..first+nvoxel-1)
  int nsubject = 0;
  int dimspd = 0;
  bool rebuilt = false;
  IVector order;           // 1..nsubject: n_j
  IVector offset;          // 1..nsubject: floats of a voxel's record before subject j's block
  std::size_t per_voxel = 0;  // floats of one voxel's record
  IVector time_count;      // rebuilt: 1..nsubject, TimeCount
  FMatrix time_point;      // rebuilt: 1..nsubject x 1..M, the rescaled times
  struct Release {
    void operator()(float *p) const;
  };
  std::unique_ptr<float[], Release> data;
  // The arrays beside data (arrays/arrays.h); M = the largest entry of TimeCount[1..nsubject].
  template <class Each>
  void arrays(Each &each, int nsubject, int M, bool rebuilt);
};
// Floats one voxel takes in packed form: sum over subjects of n_j (n_j + 1) / 2.
std::size_t working_inverse_floats(const int *TimeCount, int nsubject, int dimspd);
// The store for nvoxel voxels and the blocks of TimeCount[1..nsubject] * dimspd; rebuilt
// form when TimePoint is given (1..nsubject x 1..TimeCount[j], copied). An allocation failure
// ends the run with "error in fmatrix4".
WorkingInverseStore working_inverse_store(int nvoxel, int nsubject, const int *TimeCount,
                                          int dimspd, float **TimePoint = nullptr);
// Subject j's packed block of voxel K (packed form).
inline float *working_inverse_block(const WorkingInverseStore &s, int K, int j) {
  return s.data.get() + static_cast<std::size_t>(K - s.first) * s.per_voxel +
         static_cast<std::size_t>(s.offset[j]);
}
// Entry (a, b) of W_Kj (1-based, either triangle; packed form).
inline float &working_inverse_entry(const WorkingInverseStore &s, int K, int j, int a, int b) {
  if (b > a) {
    const int t = a;
    a = b;
    b = t;
  }
  return working_inverse_block(s, K, j)[static_cast<std::size_t>(a) * (a - 1) / 2 + (b - 1)];
}
// Heap bytes of that store (its data block and its arrays).
double working_inverse_store_bytes(long nvoxel, int nsubject, const int *TimeCount, int dimspd, bool rebuilt);
// Stores the leading n_j x n_j blocks of slice[j] (exactly symmetric) as voxel K's record.
void pack_working_inverse(float ***slice, int K, WorkingInverseStore &store);
// Stores voxel K's record: the blocks of slice (packed form), or CompCovariance and the
// diagonal of CorrParam from which slice was built by build_working_inverse (rebuilt form).
void store_working_inverse(float ***slice, float **CompCovariance, float **CorrParam, int K,
                           WorkingInverseStore &store);

// Working storage for reading a rebuilt store: blocks of order up to m = M*DimSPD.
struct WorkingInverseWork {
  int m = 0;
  FMatrix v;       // 1..m square: V_j, then its inverse
  FMatrix block;   // 1..m square
  FMatrix sigma;   // 1..DimSPD square
  FMatrix alpha;   // 1..DimSPD square, diagonal
  SvdPowWork svd;  // order m
  WorkingInverseWork() = default;
  WorkingInverseWork(int m, int dimspd);
  template <class Each>
  void arrays(Each &each, int m, int dimspd);  // arrays/arrays.h
};
// W_Kj widened to double into wj (rows and columns 1..n_j). work is needed (and used) only
// for a rebuilt store.
void widen_packed_block(const WorkingInverseStore &store, int K, int j, double **wj,
                        WorkingInverseWork *work = nullptr);

// ---- Step 1 over the grid ---------------------------------------------------------------

// What step 1 owns and leaves for the later stages. Rows are analysed voxels 1..NopointSur
// (the rows of VoxelResponse run on to NopointSurNew, unused); grid indices run 1..NoVoxel
// (grid_index). In a group of processes (parallel/parallel.h) the
// rows of VoxelResponse, Step1Estimate and WorkingInverse are this process's held voxels
// (own and halo slices), those of Step1Covariance, Step1Wald, VoxelCoord and CapFired its own
// voxels; AnalysedFlag and VoxelIndex are set in its held slices (AnalysedFlag in every slice
// on rank 0), and the counts are the whole study's.
// Step 1 alone writes the record of the analysis. The caller hands the study's responses on
// to VoxelResponse before step 1 (hand_on_responses), releases VoxelIndex and VoxelCoord, which
// only step 2 reads, after step 2, and hands Step1Estimate and Step1Covariance on to step 3
// (hand_on_to_step3, adaptive/adaptive.h); the later stages only read the rest, until the
// resampling stage takes over what its refits rewrite (hand_on_to_resamples,
// adaptive/resample.h).
struct Step1Results {
  DMatrix ExpandedDesign;    // 1..TotalImg*DimSPD x 1..NoParam
  DMatrix XtXInverse;        // 1..NoParam x 1..NoParam
  FMatrix VoxelResponse;     // x 1..TotalImg*DimSPD (voxel_response)
  FMatrix Step1Estimate;     // x 1..NoParam+2*DimSPD
  FMatrix3 Step1Covariance;  // x 1..NoParam x 1..NoParam
  DVector Step1Wald;         // 1..NopointSur
  WorkingInverseStore WorkingInverse;  // W_Kj of every analysed voxel (packed)
  IMatrix VoxelCoord;        // x 1..3: 1-based grid coordinates (z, y, x) of the voxel
  IVector AnalysedFlag;      // 1..NoVoxel: 1 for an analysed grid point, else 0
  IVector VoxelIndex;        // 1..NoVoxel: the analysed index of an analysed grid point
  CorrPowerTable CorrPowers; // the correlation search's powers for this design (step 1)
  int MaxImages = 0;         // M, the largest entry of TimeCount
  int pointINDX = 1;         // final step-1 counter of mask voxels
  int newindex = 1;          // final step-1 counter of analysed voxels
  int NonFiniteSkipped = 0;  // mask voxels left out for a non-finite response
  int OverflowSkipped = 0;   // mask voxels left out because their fit left a non-finite value
  int OverflowStatistic = 0; // of these, the voxels whose fit was finite but not their Wald
                             // statistic
  IVector CapFired;          // 1..NopointSur, only with a small-sample correction: 1 where
                             // its eigenvalue cap fired for the voxel's covariance
  int CapCount = 0;          // voxels with CapFired 1

  // The rows step 1 fills for the held and own voxels (Step1Estimate, Step1Covariance,
  // Step1Wald, CapFired with a correction; the working inverses are the store's), the
  // coordinates of the own voxels, and the arrays of the grid and of the design
  // (arrays/arrays.h: one list to allocate and to count).
  template <class Each>
  void voxel_arrays(Each &each, const FitSizes &z, IndexRange held, IndexRange own);
  template <class Each>
  void coordinate_arrays(Each &each, IndexRange own);
  template <class Each>
  void grid_arrays(Each &each, long ngrid);
  template <class Each>
  void design_arrays(Each &each, const FitSizes &z);
};

// The heap bytes step 1 holds for given sizes, by what holds them and how long.
struct Step1Memory {
  double voxels = 0.0;       // the held and own voxels' results (voxel_arrays) and working
                             // inverses: to the end of the run
  double coordinates = 0.0;  // VoxelCoord: to the end of step 2
  double flags = 0.0;        // AnalysedFlag: to the end of the run
  double index = 0.0;        // VoxelIndex: to the end of step 2
  double design = 0.0;       // ExpandedDesign (and XtXInverse, during step 1): to the end of the run
  double powers = 0.0;       // the correlation search's powers (CorrPowerBudget): during step 1
  double worker = 0.0;       // one worker's Step1Scratch: during step 1
};
// held, own: analysed voxels a process holds and owns (every one of them for a single
// process); rebuilt: the working inverses in rebuilt form.
Step1Memory step1_memory(const FitSizes &z, const int *TimeCount, long held, long own, long ngrid, bool rebuilt);

// Values of analysed voxels laid out on grid points first..last (1-based, inclusive):
// grid[g - first] = values[k] at the k-th analysed grid point (AnalysedFlag[g] >= 1), +0.0
// at every other point. next is the analysed number of the first analysed point at or after
// first (1 when first is 1); returns the number after the last one placed, so a grid can be
// laid out piece by piece. Allocates nothing.
int scatter_to_grid(const float *values, const int *AnalysedFlag, std::size_t first, std::size_t last, int next,
                    float *grid);

struct Step1Scratch;

// How step 1 runs: the small-sample correction of every robust covariance (none: the plain
// sandwich) and the form of the working inverses it keeps (WorkingInverse.rebuilt records it).
struct Step1Options {
  SandwichKind sandwich = SandwichKind::none;
  bool rebuild_working_inverse = false;  // rebuilt form (TimePoint copied into the store)
};

// The hand-on before step 1: study.Response (a row per held mask voxel, as read) becomes
// s1.VoxelResponse, which step 1 owns from then on. Moved, nothing copied; study.Response is
// left empty.
void hand_on_responses(Study &study, Step1Results &s1);

// The whole of step 1 over the grid: builds ExpandedDesign and XtXInverse (printed), prints
// "max=%lf\n" (the largest of the study's ResponseMax over the processes), selects the analysed
// voxels in scan order (numbers, coordinates, responses: the rows of out.VoxelResponse, handed
// on by the caller as the mask voxels' (hand_on_responses), moved to the analysed numbers in
// place), fits and tests them on worker_count(run) workers, fills out, releases XtXInverse and
// the correlation powers, which no later stage reads, and sets run.NopointSur, out.pointINDX
// and out.newindex. Writes nothing of the study: its arrays that only step 1 reads
// (MaskVolume, TimePoint, ImageOffset, PairOffset) are the caller's to release. Reads the
// run's sizes and shares (own and held slices); prints and logs through the run. The same
// bytes for any number of workers. A design whose cross product overflows single precision is
// refused once XtXInverse is printed (check_design_inverse), before anything else is
// allocated.
// A mask voxel with a non-finite response (any image, any component) is not analysed; their
// number is out.NonFiniteSkipped, reported on the console and in the run log when not 0.
// Nor is a voxel whose fit leaves a non-finite value in what later stages read (finite
// responses whose squares or products leave single precision, e.g. a value of 1e20): the
// voxels are selected and fitted again without them, so every other voxel has the bits of a
// run whose mask leaves them out; their number is out.OverflowSkipped, reported likewise.
// The caller prints the step-1 banner and the count line.
void run_step1(Run &run, const Study &study, Step1Results &out, const Step1Options &options = Step1Options());

// Step 1 at analysed voxel K from its responses in out.VoxelResponse (widened to double in
// scratch.Response): fits, forms the robust covariance and the Wald statistic into
// Step1Estimate[K], Step1Covariance[K], Step1Wald[K] and voxel K's record of WorkingInverse (and
// CapFired[K] when out.CapFired is allocated). Writes nothing else of out and uses only scratch
// for working storage, so that voxels may be fitted on several threads at once, each with its
// own scratch; the covariance carries the correction scratch.robust was built with. Sizes are
// the scratch's (scratch.sizes: Step1Scratch(run_fit_sizes(run, study.TimeCount, ...))).
// Returns what was left non-finite of the values stored for the voxel: the fit (estimates
// with Sigma and alpha, covariance, working inverse blocks), else the Wald statistic, else
// none.
enum class FitOverflow { none, statistic, fit };
FitOverflow fit_analysed_voxel(const Study &study, int K, Step1Scratch &scratch,
                               Step1Results &out);

// ExpandedDesign (rows 1..TotalImg*DimSPD, columns 1..NoParam, allocated by the caller) =
// the block design: row (i-1)*DimSPD + c holds Design[i-1][k-1] in column (c-1)*NoCovariate + k
// and 0 elsewhere. Design is 0-based. Sizes are the run's.
void expand_design(const Run &run, float **Design, double **ExpandedDesign);

// XtXInverse (1..NoParam square, allocated by the caller) = (X^T X)^-1 with X = ExpandedDesign:
// the cross product is summed in double over the rows in increasing order, rounded to float,
// inverted by svdpow (exponent -1, a pseudo-inverse when singular) and widened to double.
// Sizes are the run's.
void xtx_inverse(const Run &run, double **ExpandedDesign, double **XtXInverse);

// ---- Responses of the analysed voxels ---------------------------------------------------------
// VoxelResponse holds every analysed voxel's responses once, in single precision as read from
// the images; readers widen them to double where they compute (the values are exact in
// double). Every reader reaches a row through this accessor.
// Row K: entries 1..TotalImg*DimSPD.
inline const float *voxel_response(float **store, int K) { return store[K]; }

// One subject's share of the stacked model, as the per-subject products take it: rows
// s+1..s+n of ExpandedDesign (columns 1..nparam) into xj (1..n x 1..nparam), and the leading
// n x n block of a working-inverse matrix, widened to double, into wj.
void subject_rows(double **ExpandedDesign, int s, int n, int nparam, double **xj);
void widen_block(float **W, int n, double **wj);

// M, the largest of TimeCount[1..nsubject] (0 when every subject has no image).
int max_time_count(const int *TimeCount, int nsubject);

// ---- Working storage of the per-voxel routines ------------------------------------------------
// Each record is built for the sizes z (fit_sizes, run_fit_sizes) and serves the calls given
// the same sizes.

// estimate_working_corr; P = the number of within-subject image pairs. After a call that used
// the record, whitened and pair_table hold that call's whitened residuals and PairTable.
// powers, when set (and built for this design), serves the searches; it is only read.
struct CorrWork {
  int pairs = 0;       // P
  DMatrix whitened;    // 1..TotalImg x 1..DimSPD
  FMatrix inv_sqrt;    // 1..DimSPD square
  DMatrix pair_table;  // 1..P x 1..DimSPD+1
  DMatrix column;      // 1..P x 1..2, the table handed to goldsect
  SvdPowWork svd;      // order DimSPD: the inverse square root
  const CorrPowerTable *powers = nullptr;
  IVector kept_pair;   // 1..P: the pairs a search with powers counts (|r| < 3), in order
  DVector kept_value;  // 1..P: their products r
  CorrWork() = default;  // empty
  explicit CorrWork(const FitSizes &z);
  template <class Each>
  void arrays(Each &each, const FitSizes &z);
};

// gee_update; m = M*DimSPD, the largest block.
struct GeeWork {
  int m = 0;         // M*DimSPD
  DMatrix xj;        // m x NoParam
  DMatrix xjt;       // NoParam x m
  DMatrix wj;        // m x m
  DMatrix hj;        // NoParam x m: X_j^T W_j
  DMatrix rj;        // m x 1
  DMatrix hx;        // NoParam x NoParam: H_j X_j
  DMatrix hr;        // NoParam x 1: H_j r_j
  DMatrix a;         // NoParam x NoParam, accumulated; later its inverse
  DVector b;         // NoParam, accumulated
  FMatrix af;        // NoParam square, float copy of A
  FMatrix ainvf;     // NoParam square, float inverse of A
  SvdPowWork svd;    // order NoParam: the inversion of A
  GeeWork() = default;  // empty
  explicit GeeWork(const FitSizes &z);
  template <class Each>
  void arrays(Each &each, const FitSizes &z);
};

// fit_voxel and the routines it calls.
struct FitWork {
  int m = 0;                // M*DimSPD
  DVector xty;              // 1..NoParam (ols_start)
  FMatrix comp_covariance;  // 1..DimSPD square
  FMatrix corr_param;       // 1..DimSPD square
  FMatrix block;            // 1..m square (build_working_inverse)
  SvdPowWork svd;           // order m: the working-inverse blocks
  CorrWork corr;
  GeeWork gee;
  FitWork() = default;  // empty
  explicit FitWork(const FitSizes &z);
  template <class Each>
  void arrays(Each &each, const FitSizes &z);
};

// robust_covariance; m = M*DimSPD.
struct RobustWork {
  int m = 0;       // M*DimSPD
  DMatrix xj;      // m x NoParam
  DMatrix xjt;     // NoParam x m
  DMatrix wj;      // m x m
  DMatrix pj;      // NoParam x m: X_j^T W_j
  DMatrix pjt;     // m x NoParam
  DMatrix rall;    // TotalImg*DimSPD x 1
  DMatrix rcol;    // m x 1
  DMatrix rrow;    // 1 x m
  DMatrix ej;      // m x m: r_j r_j^T
  DMatrix pe;      // NoParam x m: P_j E_j
  DMatrix bsum;    // NoParam square: B, later B^-1
  DMatrix dsum;    // NoParam square: D
  DMatrix gj;      // NoParam square
  DMatrix hj;      // NoParam square
  DMatrix binvt;   // NoParam square
  DMatrix prod;    // NoParam square: B^-1 D
  FMatrix bf;      // NoParam square
  FMatrix binvf;   // NoParam square
  SvdPowWork svd;  // order NoParam: the inversion of B
  SandwichKind kind = SandwichKind::none;  // small-sample correction of the meat
  SmallSampleWork small;                   // NoSubject x NoParam, only with a correction
  RobustWork() = default;  // empty
  explicit RobustWork(const FitSizes &z);  // with the correction z.sandwich
  template <class Each>
  void arrays(Each &each, const FitSizes &z);  // with the correction z.sandwich
};

// wald_statistic for up to q constraints and nparam coefficients (q <= nparam).
struct WaldWork {
  int q = 0;       // constraints
  FVector d;       // 1..q
  FMatrix qm;      // 1..q x 1..NoParam: L K^T, later S^-1 in its leading q x q block
  FMatrix s;       // 1..q square: L K L^T
  SvdPowWork svd;  // order q: the inversion of S
  WaldWork() = default;  // empty
  WaldWork(int q, int nparam);
  template <class Each>
  void arrays(Each &each, int q, int nparam);
};

// The per-voxel storage of step 1: one record per worker, reused voxel after voxel.
struct Step1Scratch {
  FitWork fit;
  RobustWork robust;
  WaldWork wald;
  DVector EstimateVector;  // 1..NoParam+2*DimSPD
  DVector Residual;        // 1..TotalImg*DimSPD
  DVector ScaledResponse;  // 1..TotalImg*DimSPD (constancy test)
  DVector Response;        // 1..TotalImg*DimSPD: the voxel's responses widened
  DMatrix BetaCovariance;  // 1..NoParam x 1..NoParam
  FMatrix3 WorkingSlice;   // 1..NoSubject x 1..m x 1..m: the voxel's W_j while it is fitted
  FitSizes sizes;          // the sizes the record is built for
  // Sized from z, q = z.nconstraint constraints; z.sandwich: the correction of the robust
  // covariance.
  explicit Step1Scratch(const FitSizes &z);
  Step1Scratch() = default;  // empty
  template <class Each>
  void arrays(Each &each, const FitSizes &z);  // q = z.nconstraint, correction z.sandwich
  // Heap bytes of one record for these sizes.
  static double bytes(const FitSizes &z);
};

// ---- Per-voxel fit ------------------------------------------------------------------------------

// GEE fit of one voxel: least-squares start, then exactly three passes of working-correlation
// estimation, working-inverse build and update. On return EstimateVector[1..NoParam] = beta
// (third update), [NoParam+c] = Sigma[c][c] and [NoParam+DimSPD+c] = alpha_c (third
// estimation, from the residuals of the second update); Residual = y - X beta; slice[j] holds
// W_j = V_j^-1 in its leading n_j x n_j block (n_j = TimeCount[j]*DimSPD) and 0 elsewhere in
// rows and columns 1..M*DimSPD. y is read only.
void fit_voxel(const FitSizes &z, double *EstimateVector, double *Residual, double **ExpandedDesign,
               double **XtXInverse, double *y, int *TimeCount, float ***WorkingInverseSlice,
               float **TimePoint, int *ImageOffset);
void fit_voxel(const FitSizes &z, double *EstimateVector, double *Residual, double **ExpandedDesign,
               double **XtXInverse, double *y, int *TimeCount, float ***WorkingInverseSlice,
               float **TimePoint, int *ImageOffset, FitWork &w);

// Ordinary least squares in double: beta = XtXInverse (X^T y) into EstimateVector[1..NoParam],
// Residual = y - X beta. xty (1..NoParam) is working storage.
void ols_start(const FitSizes &z, double *EstimateVector, double *Residual, double **ExpandedDesign,
               double **XtXInverse, double *y);
void ols_start(const FitSizes &z, double *EstimateVector, double *Residual, double **ExpandedDesign,
               double **XtXInverse, double *y, double *xty);

// For every subject j with n_j > 0: V_j between component o of image k and component m of
// image l is Sigma[o][m] for k = l and Sigma[o][m] * |alpha_e|^|t_k - t_l| otherwise, e being
// the component of the image listed first (e = o for k < l, e = m for k > l); the power is
// taken in double from the floats |alpha_e| and |t_k - t_l| (difference in float), the product
// rounded to float. The leading n_j x n_j block of slice[j] becomes svdpow(V_j, -1); the rest
// of slice[j] is not touched. alpha_c is CorrParam[c][c]; t_k = TimePoint[j][k].
// block (1..m square) and svd (order m) are float working storage, m = z.block = M*DimSPD.
void build_working_inverse(const FitSizes &z, float **CompCovariance, float **CorrParam,
                           float ***WorkingInverseSlice, int *TimeCount, float **TimePoint);
void build_working_inverse(const FitSizes &z, float **CompCovariance, float **CorrParam,
                           float ***WorkingInverseSlice, int *TimeCount, float **TimePoint,
                           float **block, SvdPowWork &svd);
// Subject j's block alone, T = TimeCount[j] images: V (rows and columns 1..T*DimSPD) becomes
// svdpow(V_j, -1) by exactly the operations of build_working_inverse.
void build_subject_inverse(float **CompCovariance, float **CorrParam, int j, int T, int DimSPD,
                           float **TimePoint, float **V, float **block, SvdPowWork &svd);

// One update: A = sum_j X_j^T W_j X_j, b = sum_j X_j^T W_j r_j (each subject's product
// formed by dmatmul and then added), A^-1 through float svdpow, beta += A^-1 b, and
// Residual = y - X beta for the new beta. beta has entries 1..NoParam.
void gee_update(const FitSizes &z, double **ExpandedDesign, float ***WorkingInverseSlice,
                double *Residual, double *beta, int *TimeCount, double *y);
void gee_update(const FitSizes &z, double **ExpandedDesign, float ***WorkingInverseSlice,
                double *Residual, double *beta, int *TimeCount, double *y, GeeWork &w);

// ---- Working correlation --------------------------------------------------------------------------

// CompCovariance = sum over images of e_i e_i^T (each product in double, each running sum
// stored back in float), divided by TotalImg - NoParam in double, stored as float.
// CorrParam = diag(alpha_c): 0 when no subject has two images, else fit_corr_param on the
// pairs of whitened residuals u_i = CompCovariance^-1/2 e_i (svdpow, exponent -0.5; sums in
// double). Both outputs are 1..DimSPD square and overwritten completely. The pairs counted
// are the record's w.pairs (z.pairs for a record built for z).
void estimate_working_corr(const FitSizes &z, double *Residual, int *TimeCount,
                           float **CompCovariance, float **CorrParam, float **TimePoint,
                           int *ImageOffset);
void estimate_working_corr(const FitSizes &z, double *Residual, int *TimeCount,
                           float **CompCovariance, float **CorrParam, float **TimePoint,
                           int *ImageOffset, CorrWork &w);

// The abscissa goldsect finds on (0, 0.99) from 0.25 with tolerance 0.001 for corr_objective
// over column 1 (distances) and column c+1 (products) of PairTable, rows 1..P.
double fit_corr_param(double **PairTable, int c, int P);
double fit_corr_param(double **PairTable, int c, int P, double **column);
// The same with the powers of the first steps read from powers (built for these gaps; null:
// none). Same result as without.
double fit_corr_param(double **PairTable, int c, int P, double **column,
                      const CorrPowerTable *powers);
// The same with storage for the pairs the search counts (kept_pair, kept_value: 1..P).
double fit_corr_param(double **PairTable, int c, int P, double **column,
                      const CorrPowerTable *powers, int *kept_pair, double *kept_value);

// Q(alpha) = sum over rows p = 1..P in order with |r_p| < 3 of (r_p - alpha^d_p)^2, table rows
// (d_p, r_p) in columns 1 and 2. Rows with |r_p| >= 3 or r_p not a number are left out.
double corr_objective(double alpha, double **table, int P);

// ---- Robust covariance --------------------------------------------------------------------------

// BetaCovariance = (B^-1 D) B^-T with B = sum_j X_j^T W_j X_j, D = sum_j P_j (r_j r_j^T) P_j^T,
// P_j = X_j^T W_j, W_j the leading n_j x n_j block of slice[j]; every product a dmatmul in
// double, B^-1 through float svdpow. Entries of slice[j] outside the leading block are not
// read. BetaCovariance (1..NoParam square) is overwritten completely.
// With w.kind kc or md, D is instead sum_j s_j' s_j'^T with s_j = P_j r_j adjusted by
// smallsample_meat (G_j = P_j X_j, B as accumulated, before its inversion), and the result is
// true when the eigenvalue cap fired for some subject (always false with none). z.sandwich is
// not read: the form without a Work record applies no correction.
void robust_covariance(const FitSizes &z, double **ExpandedDesign, double *Residual, int *TimeCount,
                       float ***WorkingInverseSlice, double **BetaCovariance);
bool robust_covariance(const FitSizes &z, double **ExpandedDesign, double *Residual, int *TimeCount,
                       float ***WorkingInverseSlice, double **BetaCovariance, RobustWork &w);

// ---- Wald statistic -----------------------------------------------------------------------------

// W = (L beta - b)^T (L K L^T)^-1 (L beta - b) in single precision; beta entries 1..nparam
// (later entries not read), K 1..nparam square, L = ConstraintMatrix rows 0..q-1 and columns
// 0..nparam-1, b = ConstraintRhs entries 0..q-1. d and L K L^T are float sums; L K^T is summed
// in double and stored back in float after every addition; the inverse comes from svdpow.
// q = 0 gives 0.
float wald_statistic(float *beta, double **K, float **L, float *b, int q, int nparam);
float wald_statistic(float *beta, double **K, float **L, float *b, int q, int nparam, WaldWork &w);

}  // namespace torva

#endif
