// Family-wise error by resampling the whole analysis: the restricted model of the null
// hypothesis, the resampled data sets (wild bootstrap or permutation), one whole analysis
// (step 1, the observed neighbourhoods, step 3) per resample in this process, and the
// adjusted p-value maps from the largest Wald statistic of each resample.
//
// A resample depends on the seed, its number and the subject alone (a counter-based
// generator), and every voxel loop is a parallel_voxels loop whose results do not depend on
// the number of workers, so the maxima and the maps are the same bytes for any thread count.
// The stage routines take the run first: its sizes, its workers and its console, run log and
// process group.
#ifndef TORVA_ADAPTIVE_RESAMPLE_H
#define TORVA_ADAPTIVE_RESAMPLE_H

#include <cstdint>
#include <vector>

#include "adaptive/adaptive.h"
#include "adaptive/calibrate.h"

namespace torva {

enum class FweScheme { none, wild, perm };
const char *fwe_scheme_name(FweScheme scheme);  // "wild", "perm" ("off" for none)

// How a resample refits: `full` repeats step 1 (working correlation, scale and fit) and step 3
// on the resampled data; `fixed` (wild only) keeps every voxel's working covariance at its
// observed estimate, so that the estimates are linear in the signs (run_fixed_resamples).
enum class FweRefit { full, fixed };
const char *fwe_refit_name(FweRefit refit);  // "full", "fixed"

struct FweOptions {
  FweScheme scheme = FweScheme::none;
  int resamples = 999;  // asked for; at least 19
  int seed = 1;
  FweRefit refit = FweRefit::full;
  bool calibrate = false;  // also the calibrated maps (adaptive/calibrate.h)
};

// ---- Generator -------------------------------------------------------------------------------

// 64 random bits keyed on (seed, resample, index): three rounds of the SplitMix64 finaliser,
// z = mix(mix(mix(seed) ^ resample) ^ index), mix(z) = the finaliser of z + 0x9e3779b97f4a7c15.
// A pure function: a value depends on its key alone, never on the order of the calls.
std::uint64_t resample_bits(std::uint64_t seed, std::uint64_t resample, std::uint64_t index);

// The Rademacher sign (+1 or -1) of subject j (1-based) in resample b (1-based): the top bit
// of resample_bits(seed, b, j) (set: -1). With `enumerated`, resample b is instead the sign
// vector whose subject 1 has +1 and subject j >= 2 has -1 exactly when bit j-2 of b-1 is set,
// so b = 1..2^(NoSubject-1) runs through every sign vector with the first sign fixed.
int wild_sign(int seed, int b, int j, bool enumerated);

// A permutation of order[0..n-1] (in place) for resample b: Fisher-Yates from the last
// position down, position i (0-based) swapped with position floor(r (i+1) / 2^64), r =
// resample_bits(seed, b, i + 1) (the bias is below (i+1) / 2^64).
void permute_subjects(int seed, int b, int *order, int n);

// ---- Restricted model -----------------------------------------------------------------------

// The least-squares fit under L beta = b with the design X shared by every voxel:
// beta0 = c0 + N gamma, c0 = L+ b, N an orthonormal basis of L's null space (from the
// eigen decomposition of L^T L: eigenvalues at or below 1e-10 of the largest span the null
// space), gamma = (Z^T Z)^+ Z^T (y - X c0), Z = X N; the residuals r = y - X beta0 adjusted
// per subject as (I - H0_jj)^(-1/2) r_j, H0 = Z (Z^T Z)^+ Z^T, whose block's eigenvalues are
// capped at SandwichEigenCap (0.99), so the factor is at most 10. Everything in double; the
// eigen decompositions are symeig's (same input, same bits).
struct RestrictedModel {
  int nrow = 0;   // rows of X: TotalImg * DimSPD
  int np = 0;     // columns of X: NoParam
  int d = 0;      // dimension of L's null space
  DVector c0;     // 1..np: L+ b
  DMatrix N;      // 1..np x 1..d
  DMatrix Q;      // 1..d x 1..nrow: (Z^T Z)^+ Z^T
  IVector first;  // 1..nsubject: subject j's first row less one (its rows first[j]+1..first[j]+n_j)
  IVector order;  // 1..nsubject: n_j, the rows of subject j
  std::vector<DMatrix> adjust;  // [j] (1..nsubject; [0] empty): n_j square, (I - H0_jj)^(-1/2)
  int capped = 0;  // subjects whose block needed the cap
};
// The model for X (1..nrow x 1..np), the q rows of L (0-based rows 0..q-1, columns
// 0..np-1) with b[0..q-1], and the subjects' image counts TimeCount[1..nsubject] (rows of
// subject j: TimeCount[j] * dimspd, subject after subject).
void restricted_model(double **X, int nrow, int np, float **L, const float *b, int q,
                      const int *TimeCount, int nsubject, int dimspd, RestrictedModel &m);
// Working storage of restricted_residuals.
struct RestrictedWork {
  DVector u;      // 1..nrow
  DVector gamma;  // 1..d
  RestrictedWork() = default;
  explicit RestrictedWork(const RestrictedModel &m);
};
// One voxel: beta0[1..np] and the adjusted residuals adjusted[1..nrow] of the responses
// y[1..nrow]. Sums in increasing index order from +0.0.
void restricted_residuals(const RestrictedModel &m, double **X, const double *y, double *beta0,
                          double *adjusted, RestrictedWork &work);

// ---- Memory --------------------------------------------------------------------------------------

// count arrays of rows x cols elements of elem bytes (rows 0: a single vector of cols),
// allocated as the index-range arrays are (a block of row pointers and a block per row).
struct ArrayShape {
  double count, rows, cols, elem;
};
// The arrays run_resamples and write_fwe_maps hold during the resamples beside what step 3
// holds (the responses, step 1's results, the neighbourhoods, a scale state, the products,
// the per-worker scratch of one step): for wild the adjusted residuals of every analysed voxel
// (nvoxel x nrow doubles), X m and the rows' subjects; for perm the permuted design; both
// the design's inverse cross-product, the observed Wald maps of the three scales and the
// maxima. The restricted coefficients (nvoxel x nparam doubles) live only before the first
// resample, when no scale state is held, which is larger, so they never raise the peak.
// With calibrate also the calibration's classes and edges, its histograms (at most
// CalibrationMaxClasses per scale) and the maps and FDR work of write_calibrated_maps.
// The stage's second set of per-worker scratch (step 1's beside step 3's) and the powers
// of the working correlation are the caller's to add: they are the figures of those steps.
// With refit fixed (wild) the stage instead holds the adjusted residuals, the fixed-covariance
// model (fixed_refit_bytes) and the state of fixed_refit_batch resamples at a time; it keeps no
// step-1 or step-3 arrays of its own beyond what the observed analysis left.
std::vector<ArrayShape> fwe_stage_arrays(FweScheme scheme, long nvoxel, int nrow, int nparam, int total_images,
                                         int ncovariate, int resamples, FweRefit refit = FweRefit::full,
                                         int nsubject = 0, bool calibrate = false);

// ---- The resampling stage ---------------------------------------------------------------------

// The largest Wald statistic (magnitude) over the analysed voxels per resample and scale:
// max[(b-1)*3 + i] for resample b = 1..B and scale 1, 5, 6 (i = 0, 1, 2). (As run_resamples
// leaves it: max[k*3 + i] for the k-th resample it ran.) With calibration set, also the
// calibration's histograms of the resamples run (calibration_accumulate with each resample's
// Wald map of each scale; calibration->histogram_size() counts, summed element-wise over any
// split of the resamples, e.g. over the processes of a group).
struct FweMaxima {
  int B = 0;
  std::vector<float> max;
  const Calibration *calibration = nullptr;
  std::vector<std::int64_t> histograms;
};

// ---- The fixed-covariance refit (--fwe-refit fixed) ------------------------------------------

// With the inverse working covariance W_vj of every voxel v and subject j held at step 1's
// observed estimate, the fit of y* = X m + s_j a_vj (a_vj the adjusted residuals) at any set of
// weights w_u over listed voxels u is
//   beta* - m = (sum_u w_u G_u)^-1 sum_u w_u sum_j s_j c_uj,  G_u = sum_j G_uj,
//   G_uj = X_j^T W_uj X_j,  c_uj = X_j^T W_uj a_uj,
// and subject j's weighted estimating function at estimates beta_u = m + d_u is
//   t_j = sum_u w_u q_uj,  q_uj = s_j c_uj - G_uj d_u,
// so the sandwich (sum_u w_u G_u)^-1 (sum_j t_j t_j^T) (...)^-1 follows from the same
// products. Everything in double; the per-voxel products are formed once for all resamples.
struct FixedRefitModel {
  int nvoxel = 0, p = 0, nsubject = 0;
  std::vector<double> centre;     // [r] (0-based): m, the coefficients of the resamples' mean X m
  std::vector<double> score;      // [((v-1) S + j-1) p + r]: c_vj
  std::vector<double> bread;      // [((v-1) S + j-1) p^2 + r p + c]: G_vj
  std::vector<double> total;      // [(v-1) p^2 + r p + c]: G_v = sum_j G_vj
  std::vector<double> total_inv;  // the same layout: G_v^-1
};
// Bytes of the model of nvoxel voxels (fixed_refit_model allocates exactly these vectors).
double fixed_refit_bytes(long nvoxel, int nparam, int nsubject);
// Bytes of the state of one resample in a pass (per-voxel estimates, inverse covariances,
// weights over neighbour_list_columns() listed voxels, estimating functions, Wald statistics).
double fixed_refit_resample_bytes(long nvoxel, int nparam, int nsubject);
// Resamples per pass over the voxels: as many as fit in a fixed budget of 192 MiB of state,
// 1 to 8 and at most B. A function of the sizes alone, never of the thread count; the results
// do not depend on it.
int fixed_refit_batch(long nvoxel, int nparam, int nsubject, int B);

// The model from the analysed voxels' adjusted residuals (1..NopointSur x 1..TotalImg*DimSPD),
// the centre's coefficients m[1..NoParam], s1's design and observed working inverses. Runs on
// the run's workers; the same bits for any number of them.
void fixed_refit_model(const Run &run, const Step1Results &s1, const Study &study, double **adjusted,
                       const double *m, FixedRefitModel &fm);

// Receives, on the calling thread, the Wald map of scale h (1..6) of resample b: the signed
// statistic at voxels 1..nvoxel (wald[1..nvoxel], entry 0 unused), the values whose magnitudes
// give the maxima (a stopped voxel keeps its previous scale's value). Called for every scale of
// every resample, resamples in increasing order within a pass of `batch`, scales in increasing
// order; the map is valid only during the call.
// estimates receives, after each wald_map, the same scale's estimates as d[(v-1) NoParam + r-1]
// = beta_vr - m_r (v = 1..nvoxel, r = 1..NoParam).
struct FixedWaldSink {
  virtual void wald_map(int b, int h, const float *wald) = 0;
  virtual void estimates(int, int, const double *) {}
  virtual ~FixedWaldSink() = default;
};

// The wild resamples which[from..to-1] (signs wild_sign(seed, b, j, enumerated)) with the working
// covariance fixed: per resample the six scales of step 3 (weights, fits, stopping rule,
// sandwich with the correction `sandwich`, Wald statistic, as step 3 forms them, but from the
// linear forms above), `batch` resamples per pass over the voxels. Fills out.max[k*3 + i]
// for the positions k in from..to-1 (out.max sized by the caller) with the largest |W| of
// scales 1, 5, 6 of resample which[k].
// Each resample's values depend on nothing but its signs, so the maxima are the same bits for
// any batch and any number of workers. study: ConstraintMatrix, ConstraintRhs, ChiSquareTable.
// The sizes are fm's and the run's NoSubject, NoParam and NoConstraint; the loops run on the
// run's workers.
void fixed_refit_resamples(const Run &run, const FixedRefitModel &fm, const Study &study, const Neighbourhoods &nb,
                           SandwichKind sandwich, int seed, bool enumerated, const std::vector<int> &which,
                           std::size_t from, std::size_t to, int batch, FweMaxima &out,
                           FixedWaldSink *sink = nullptr);

// The resampling stage's own record: what the resamples need of the study that steps 1 and 3
// release, copied before step 1, the number of resamples and, for perm, the covariates the
// constraints test; and, from the start of the resamples, what their refits rewrite, taken
// over from the observed analysis (hand_on_to_resamples).
struct FweInputs {
  FweOptions options;
  int B = 0;                // resamples that will run
  bool enumerated = false;  // wild: every sign vector (B = 2^(NoSubject-1))
  IVector TimeCountCopy;
  FMatrix TimePoint;
  IVector ImageOffset;
  IVector PairOffset;
  FMatrix ConstraintMatrix;
  FMatrix ChiSquareTable;
  std::vector<char> tested;  // [k] (0-based covariate): some constraint row has a non-zero
                             // entry in one of its columns
  // The refits' working storage: step 1's design, responses and per-voxel results (with
  // step 3's estimates and covariances as Step1Estimate and Step1Covariance), the step-3
  // arrays between a refit's steps 1 and 3, and the neighbour lists (released when the
  // resamples end). Empty until hand_on_to_resamples.
  Step1Results s1;
  Step3Arrays s3;
  Neighbourhoods nb;
};
// Copies what the resamples need and decides B. perm refuses (refuse_input: console, run
// log, status 1) a study in which a tested covariate varies within a subject, or an untested
// covariate is constant within every subject and differs between subjects, naming --fwe wild
// as the way; wild with 2^(NoSubject-1) <= resamples enumerates every sign vector (said on
// standard error and in the run log). Call after the inputs are read, before step 1.
void fwe_prepare(const Run &run, const Study &study, const FweOptions &options, FweInputs &in);

// The hand-on before the resamples: what their refits rewrite moves from the observed
// analysis to in (moved, nothing copied; the sources are left empty): s1's ExpandedDesign,
// VoxelResponse, Step1Wald, CapFired and WorkingInverse to in.s1, s3's ScaleEstimate and
// ScaleCovariance to in.s1's Step1Estimate and Step1Covariance, and the lists nb to in.nb.
// s1 keeps AnalysedFlag and its counts.
void hand_on_to_resamples(Step1Results &s1, Step3Arrays &s3, Neighbourhoods &nb, FweInputs &in);

// Runs the resamples `which` (numbers from 1..in.B, each at most once) after the observed
// analysis, in that order, and leaves out.B = in.B and their maxima, max[k*3 + i] for
// which[k]; with which = 1..B the rows are in resample order. Each one forms its data set (wild:
// y* = X m + s_j (I - H0_jj)^(-1/2) r_j with m the mean over the analysed voxels of the
// restricted coefficients, rounded to single precision as the images are; perm: the tested
// covariates of the subjects with images permuted, the responses as observed), fits step 1 at
// every analysed voxel, reuses the observed lists in.nb, runs the six scales with their
// weights and stopping rule, and records the maxima. The refits write in's records alone
// (handed on by hand_on_to_resamples; in.s1's per-voxel results hold the last resample's
// afterwards); each refit hands its step 1's estimates and the tables on to in.s3 for its
// step 3 and back, as the observed analysis hands them on. The study's arrays that steps 1
// and 3 released are lent back to it from in's copies while the refits read them, and
// returned to in afterwards; nothing else of the study is written.
// The console text of the resamples is not shown (the run's console is swapped for one that
// drops it while they run); a progress step "resample b/B" runs over them, and a cancellation
// stops between voxels as in every loop. Runs as a single process (a process of a group
// within RunAlone, after hold_every_voxel).
// With wild and refit fixed the resamples after the restricted fit are run_fixed_resamples'
// (no step 1, step 3 from the linear forms; in.s1 keeps the observed analysis's results).
void run_resamples(const Run &run, Study &study, FweInputs &in, const TestOptions &tests, const Step3Layout &layout,
                   const std::vector<int> &which, FweMaxima &out);

// ---- Resamples shared by processes -------------------------------------------------------------

// In a group of processes (torva-mpi) every process runs whole resamples of its own, on its
// worker threads as a single process does: resample b on process (b-1) mod K, so the shares
// differ by at most one resample and rank 0's progress line follows the whole stage. For them
// each process holds every analysed voxel (hold_every_voxel), and the results then come
// together on every process in resample order (gather_resample_results). A resample's
// results depend on its number alone, so the bytes are those of one process.

// The resamples process `rank` of `ranks` runs, in increasing order: rank+1, rank+1+ranks, ...
// up to B (1..B for a single process).
std::vector<int> resamples_of_process(int rank, int ranks, int B);

// What run_resamples reads and writes, as a single process holds it after step 3, on every
// process of a group, in the stage's own records in.s1 and in.nb (after hand_on_to_resamples):
// the responses and neighbour lists of every analysed voxel, gathered from their owners, and
// step 1's per-voxel storage for every analysed voxel (the slab's is released first; the
// rebuilt form keeps its times); with working_inverse (the fixed refit reads it) the observed
// working inverse of every analysed voxel too, gathered from their owners. Collective;
// nothing for a single process.
void hold_every_voxel(const Run &run, const Study &study, FweInputs &in, bool working_inverse);

// Every process's results of its resamples (its `which`, rows in that order) on every process,
// rows in resample order 1..mx.B: the maxima gathered as they are (exact in any order).
// Counts accumulated over a process's resamples add up here (process_sum(counts, n)).
// Collective; nothing for a single process.
void gather_resample_results(const Run &run, FweMaxima &mx, const std::vector<int> &which);

// The resamples of run_resamples with refit fixed: the model from the adjusted residuals
// (released once it is formed) and the centre's coefficients m[1..NoParam], then
// fixed_refit_resamples over the resamples `which` in passes of fixed_refit_batch resamples, under a progress
// step "resample b/B".
void run_fixed_resamples(const Run &run, const Study &study, const FweInputs &in, const Step1Results &s1,
                         const Neighbourhoods &nb, const TestOptions &tests, DMatrix &adjusted, const double *m,
                         const std::vector<int> &which, FweMaxima &out);

// A sink that keeps the observed Wald magnitudes of scales 1, 5 and 6 on their way to the
// inner sink, and holds back its finish so that the adjusted maps follow in the same list.
struct FweSink final : ResultSink {
  ResultSink *inner = nullptr;
  std::vector<float> wald[3];  // scale 1, 5, 6: |W| at 1..NopointSur (entry 0 unused)
  explicit FweSink(ResultSink &sink) : inner(&sink) {}
  void put(const Run &run, const ResultMap &map, const float *values, const int *AnalysedFlag,
           const float *report_wald) override;
  void finish(const Run &) override {}
};

// What the report page shows of the resamples, per scale 1, 5, 6 (i = 0, 1, 2): the adjusted
// map (-log10 p at 1..NopointSur, entry 0 unused), the 5% threshold and the voxels above it
// as the run log gives them (above -1 and threshold NaN when no voxel can reach p <= 0.05),
// and the B maxima in increasing order.
struct FweReport {
  FweScheme scheme = FweScheme::none;
  int B = 0;
  std::vector<float> log10p[3];
  float threshold[3] = {};
  int above[3] = {-1, -1, -1};
  std::vector<float> maxima[3];
  bool calibrated = false;        // with --calibrate: the calibrated maps and counts
  CalibratedScale calibration[3];
};

// -log10 of the adjusted p-value (1 + #{b: M_b >= T}) / (B + 1), formed in double and stored
// in single precision; a T that is not a number gets p = 1.
float fwe_log10p(float T, const float *sorted_max, int B);

// The adjusted maps BfwePMA_h<h> (h = 1, 5, 6) through the inner sink (ResultKind::FweP),
// then the inner sink's finish; per scale the 5% threshold (the (B+1)/20-th largest maximum)
// and the voxels above it in the run log and on standard error; with OutputDir, the file
// OutputDir/ResampleMaxima.txt ("scheme S", "seed S", "resamples B", then B rows of the three
// maxima, "%.9g"), written under a temporary name and renamed when complete. With report,
// also fills it. With mx.calibration, the calibrated maps (write_calibrated_maps) follow the
// adjusted maps, before the inner sink's finish.
void write_fwe_maps(const Run &run, FweSink &sink, const Step1Results &s1, const FweInputs &in,
                    const FweMaxima &mx, const char *OutputDir, FweReport *report = nullptr);

// Step 3 as run_step3 gives it (into sink, or into the result files of OutputDir and nifti
// when sink is null), then the hand-on to the resamples (hand_on_to_resamples), run_resamples
// and write_fwe_maps (ResampleMaxima.txt only with the result files): the adjusted maps
// follow the observed ones in the same list. With report, what the report page shows of the
// resamples. Afterwards s1 holds AnalysedFlag and its counts, nb and s3 are empty.
Step3Summary run_step3_with_fwe(const Run &run, Study &study, FweInputs &in, Step1Results &s1, Neighbourhoods &nb,
                                Step3Arrays &s3, ResultSink *sink, const char *OutputDir, const TestOptions &tests,
                                const NiftiGeometry *nifti, Step3Maps *maps, const Step3Layout &layout,
                                FweReport *report = nullptr);

}  // namespace torva

#endif
