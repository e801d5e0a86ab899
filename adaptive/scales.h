// The scale loop of step 3, split into the parts of one scale so that each can be driven
// on its own. Everything a voxel's result depends on within a scale is read from the
// previous scale's snapshot, so the voxels of a scale may be visited in any order.
// The stage routines take the run they serve first (its sizes, console, workers and process
// group); the voxel routines read the sizes scratch.sizes gives (the run's, as the record was
// built for them) and take the run only where they print. Step 1's results (s1) and the
// study are only read; what the scales write is step 3's own: the Step3Arrays (s3) handed on
// to it, the Step3State and the scratch.
#ifndef TORVA_ADAPTIVE_SCALES_H
#define TORVA_ADAPTIVE_SCALES_H

#include "adaptive/adaptive.h"
#include "adaptive/weighted.h"

namespace torva {

// The arrays and scalars of step 3 shared by all voxels. Rows are analysed voxels
// 1..NopointSur for a single process; in a group of processes the rows of PrevEstimate are
// this process's held voxels (the neighbours' weights read them), every other array's its own
// voxels (countbig and the cap counts are summed over the processes; ScaleFdrP is rank 0's
// alone, over every voxel).
struct Step3State {
  IndexRange own{1, 0};      // own_voxels(run) at construction
  IndexRange held{1, 0};     // held_voxels(run) at construction
  DMatrix WeightList;        // x 1..MaxNeighbour+1: weights of this scale
  IMatrix WeightIndex;       // same shape: analysed indices of the weights
  IVector WeightCount;       // entries in use per row
  IVector StopFlag;          // 1 once the voxel has stopped
  FMatrix PrevEstimate;      // x 1..NoParam: coefficients of the last scale
  FMatrix3 PrevCovariance;   // x 1..NoParam x 1..NoParam
  DMatrix Scale3Estimate;    // x 1..NoParam: the reference of the stop rule
  FMatrix3 InvCovariance;    // inverse of the scale-1 covariance
  FMatrix ScaleWald;         // 1..6 x 1..NopointSur
  FMatrix ScaleRawP;         // 1..6 x 1..NopointSur: p, then -log10 p
  FMatrix ScaleCorP;         // 1..6 x 1..NopointSur: corrected p, then -log10
  DVector PrevWald;          // Wald statistic of the last scale
  DVector PrevRawP;          // raw p of the last scale (before -log10)
  IVector countbig;          // 1..6
  SandwichKind sandwich = SandwichKind::none;  // correction of the tests' covariances
  double fdr = 0.0;          // level of the adjusted maps; 0: none
  IMatrix CapFired;          // 1..6 x 1..NopointSur, with a correction: 1 where the cap fired
  FMatrix ScaleFdrP;         // 1..6 x 1..NopointSur, with fdr: adjusted p, then -log10
                             // (rows 1, 5 and 6 in use)
  Step3Summary summary;
  double SimilarityScale = 0.0;  // ln(NoSubject) * 0.1 chi-square quantile, NoParam df
  double StopLevel = 0.0;        // median of that distribution
  double Bandwidth = 0.0;        // compared with squared grid distances
  NeighbourProducts kept_products;  // per-voxel products of the fits (empty: formed per use)
  bool keeps_products = false;      // kept_products are in use (set when they are allocated, on
                                    // every process of a group alike)
  // Every array sized from the run's NopointSur and NoParam and nb.MaxNeighbour, own and held
  // from the run's shares; StopFlag, WeightCount, PrevWald, PrevRawP and countbig cleared,
  // Bandwidth 0; SimilarityScale and StopLevel from s3.ChiSquareTable[NoParam][1] and [5].
  // CapFired and ScaleFdrP allocated only when options ask for them.
  Step3State() = default;  // empty
  Step3State(const Run &run, const Step3Arrays &s3, const Neighbourhoods &nb,
             const TestOptions &options = TestOptions());
  // The arrays for these voxels (arrays/arrays.h); nvoxel: NopointSur; root: the adjusted maps
  // are this process's.
  template <class Each>
  void arrays(Each &each, const FitSizes &z, IndexRange own_rows, IndexRange held_rows, int max_neighbour,
              int nvoxel, bool root);
};

// The per-voxel storage of step 3: one record per worker, reused voxel after voxel and scale
// after scale; no value is carried from one voxel to the next.
struct Step3Scratch {
  DMatrix SimilarityDiff;  // 1..NoParam x 1: estimate differences e
  DMatrix StopDiff;        // 1..NoParam x 1: drift f from scale 3
  DMatrix StopForm;        // 1 x 1: quadratic form Q
  FMatrix InvWork;         // 1..NoParam x 1..NoParam: copy for the inversion
  DMatrix BetaCovariance;  // 1..NoParam x 1..NoParam: the weighted covariance of the voxel
  DMatrix PlainCovariance; // 1..NoParam x 1..NoParam: its uncorrected form (with a correction)
  WeightedFitWork fit;     // the weighted fit
  WeightedCovWork cov;     // the weighted covariance
  WaldWork wald;           // the Wald statistic
  FitSizes sizes;          // the sizes the record is built for, as the weighted kernels take them
  // Sized from the run's sizes (NoParam, NoConstraint, ...) and the largest subject block of
  // TimeCount[1..NoSubject] (step 3's TimeCountCopy); sandwich: the correction of the weighted
  // covariance.
  Step3Scratch() = default;  // empty
  Step3Scratch(const Run &run, const int *TimeCount, SandwichKind sandwich = SandwichKind::none);
  // The arrays for blocks of z.block rows, z.nconstraint constraints and the correction
  // z.sandwich (arrays/arrays.h).
  template <class Each>
  void arrays(Each &each, const FitSizes &z);
};

// Weights of analysed voxel v at a scale with Bandwidth > 0, into row v of WeightList,
// WeightIndex and WeightCount: every listed neighbour with d2 <= Bandwidth, in list order,
// weight (1 - d2/Bandwidth) * exp(-|D| / SimilarityScale), D the quadratic form of the
// single-precision difference of the previous estimates in InvCovariance[v].
// p = scratch.sizes.nparam.
void form_weights(const Neighbourhoods &nb, Step3State &s, int v, Step3Scratch &scratch);

// Stopping rule of scale dii (4..6) for voxel v after its fit: Q = f^T InvCovariance[v] f with
// f = s3.ScaleEstimate[v] (widened) - Scale3Estimate[v], summed j outer, k inner. Q < 0 prints
// the "%lf %lf" pairs of the diagonal and f, then "\n", on the run's console. True when
// |Q| > StopLevel/sqrt(dii).
bool stop_rule(const Run &run, const Step3Arrays &s3, Step3State &s, int v, int dii, Step3Scratch &scratch);

// The voxel routines below write only voxel v's rows (of the Step3State arrays, of
// s3.ScaleEstimate and s3.ScaleCovariance) and scratch, and read other voxels only where the
// previous scale's snapshot or step 1 left them; the *_scale loops therefore run them on
// `workers` threads (parallel_voxels over the run's voxels), worker w with scratch[w]
// (scratch[0..workers-1]), with the same bytes and console text as one thread.

// Estimation of scale dii for voxel v (fit, stopped voxel's fallback, scale-3 reference,
// stopping rule), and the same for every voxel.
void estimate_voxel(const Run &run, const Step1Results &s1, Step3Arrays &s3, const Neighbourhoods &nb,
                    Step3State &s, int dii, int v, Step3Scratch &scratch);
void estimate_scale(const Run &run, const Step1Results &s1, Step3Arrays &s3, const Neighbourhoods &nb,
                    Step3State &s, int dii, Step3Scratch *scratch, int workers);
inline void estimate_scale(const Run &run, const Step1Results &s1, Step3Arrays &s3, const Neighbourhoods &nb,
                           Step3State &s, int dii, Step3Scratch &scratch) {
  estimate_scale(run, s1, s3, nb, s, dii, &scratch, 1);
}
// Weighted covariance, Wald statistic and raw p-value of scale dii for voxel v (the previous
// values for a stopped voxel), and the same for every voxel. With a correction the
// uncorrected scale-1 covariance goes to InvCovariance[v], to be inverted by finish_scale.
// study: ConstraintRhs.
void test_voxel(const Study &study, const Step1Results &s1, Step3Arrays &s3, Step3State &s, int dii, int v,
                Step3Scratch &scratch);
void test_scale(const Run &run, const Study &study, const Step1Results &s1, Step3Arrays &s3, Step3State &s,
                int dii, Step3Scratch *scratch, int workers);
inline void test_scale(const Run &run, const Study &study, const Step1Results &s1, Step3Arrays &s3,
                       Step3State &s, int dii, Step3Scratch &scratch) {
  test_scale(run, study, s1, s3, s, dii, &scratch, 1);
}
// Fills s.kept_products' step-1 products of voxel v (kept_products allocated), and the same for every
// voxel on the workers.
void products_voxel(const Step1Results &s1, const Step3Arrays &s3, Step3State &s, int v, Step3Scratch &scratch);
void fill_products(const Run &run, const Step1Results &s1, const Step3Arrays &s3, Step3State &s,
                   Step3Scratch *scratch, int workers);
inline void fill_products(const Run &run, const Step1Results &s1, const Step3Arrays &s3, Step3State &s,
                          Step3Scratch &scratch) {
  fill_products(run, s1, s3, s, &scratch, 1);
}
// Fills s.kept_products' residual products of voxel v from its estimate of this scale (after the
// scale's estimation), and the same for every voxel on the workers, then marks them ready. A
// no-op unless s.keeps_products is set.
void residual_products_voxel(const Step1Results &s1, const Step3Arrays &s3, Step3State &s, int v,
                             Step3Scratch &scratch);
void residual_products_scale(const Run &run, const Step1Results &s1, const Step3Arrays &s3, Step3State &s,
                             Step3Scratch *scratch, int workers);
inline void residual_products_scale(const Run &run, const Step1Results &s1, const Step3Arrays &s3, Step3State &s,
                                    Step3Scratch &scratch) {
  residual_products_scale(run, s1, s3, s, &scratch, 1);
}
// The rest of scale dii: the inverse covariances at scale 1 (on the workers), the snapshot
// with the corrected p-values, the adjusted p-values (with fdr, scales 1, 5, 6), the -log10
// transforms with countbig, and the Bandwidth update.
void finish_scale(const Run &run, const Step3Arrays &s3, Step3State &s, int dii, Step3Scratch *scratch, int workers);
inline void finish_scale(const Run &run, const Step3Arrays &s3, Step3State &s, int dii, Step3Scratch &scratch) {
  finish_scale(run, s3, s, dii, &scratch, 1);
}

}  // namespace torva

#endif
