// The scale loop of step 3, split into the parts of one scale so that each can be driven
// on its own. Everything a voxel's result depends on within a scale is read from the
// previous scale's snapshot, so the voxels of a scale may be visited in any order.
#ifndef TORVA_ADAPTIVE_SCALES_H
#define TORVA_ADAPTIVE_SCALES_H

#include "adaptive/adaptive.h"
#include "adaptive/weighted.h"

namespace torva {

// The arrays and scalars of step 3. Rows are analysed voxels 1..NopointSur unless stated.
struct Step3State {
  double **WeightList = nullptr;       // dmatrix x 1..MaxNeighbour+1: weights of this scale
  int **WeightIndex = nullptr;         // imatrix, same shape: analysed indices of the weights
  int *WeightCount = nullptr;          // ivector: entries in use per row
  int *StopFlag = nullptr;             // ivector: 1 once the voxel has stopped
  float **PrevEstimate = nullptr;      // matrix x 1..NoParam: coefficients of the last scale
  float ***PrevCovariance = nullptr;   // fmatrix3 x 1..NoParam x 1..NoParam
  double **Scale3Estimate = nullptr;   // dmatrix x 1..NoParam: the reference of the stop rule
  float ***InvCovariance = nullptr;    // fmatrix3: inverse of the scale-1 covariance
  float **ScaleWald = nullptr;         // matrix 1..6 x 1..NopointSur
  float **ScaleRawP = nullptr;         // matrix 1..6 x 1..NopointSur: p, then -log10 p
  float **ScaleCorP = nullptr;         // matrix 1..6 x 1..NopointSur: corrected p, then -log10
  double *PrevWald = nullptr;          // dvector: Wald statistic of the last scale
  double *PrevRawP = nullptr;          // dvector: raw p of the last scale (before -log10)
  int *countbig = nullptr;             // ivector 1..6
  double **SimilarityDiff = nullptr;   // dmatrix 1..NoParam x 1: estimate differences e
  double **StopDiff = nullptr;         // dmatrix 1..NoParam x 1: drift f from scale 3
  double **StopForm = nullptr;         // dmatrix 1 x 1: quadratic form Q
  float **InvWork = nullptr;           // matrix 1..NoParam x 1..NoParam: copy for the inversion
  double SimilarityScale = 0.0;        // ln(NoSubject) * 0.1 chi-square quantile, NoParam df
  double StopLevel = 0.0;              // median of that distribution
  double Bandwidth = 0.0;              // compared with squared grid distances
  WeightedFitWork fit;                 // storage of the weighted fit, reused for every voxel
  WeightedCovWork cov;                 // storage of the weighted covariance
  WaldWork wald;                       // storage of the Wald statistic
};

// Allocates every array of s (StopFlag and countbig cleared, Bandwidth 0) and the working
// storage of the two weighted routines; SimilarityScale and StopLevel from
// ds.ChiSquareTable[NoParam][1] and [5].
void step3_alloc(Step3State &s, const DataSet &ds);
void step3_free(Step3State &s);

// Weights of analysed voxel v at a scale with Bandwidth > 0, into row v of WeightList,
// WeightIndex and WeightCount: every listed neighbour with d2 <= Bandwidth, in list order,
// weight (1 - d2/Bandwidth) * exp(-|D| / SimilarityScale), D the quadratic form of the
// single-precision difference of the previous estimates in InvCovariance[v].
void form_weights(const DataSet &ds, Step3State &s, int v);

// Stopping rule of scale dii (4..6) for voxel v after its fit: Q = f^T InvCovariance[v] f with
// f = Step1Estimate[v] (widened) - Scale3Estimate[v], summed j outer, k inner. Q < 0 prints
// the "%lf %lf" pairs of the diagonal and f, then "\n". True when |Q| > StopLevel/sqrt(dii).
bool stop_rule(const DataSet &ds, Step3State &s, int v, int dii);

// Estimation of scale dii for every voxel (fits, stopped voxels' fallback, scale-3 reference,
// stopping rule).
void estimate_scale(DataSet &ds, Step3State &s, int dii);
// Weighted covariance, Wald statistic and raw p-value of scale dii for every voxel (the
// previous values for a stopped voxel).
void test_scale(DataSet &ds, Step3State &s, int dii);
// The rest of scale dii: the inverse covariances at scale 1, the snapshot with the corrected
// p-values, the -log10 transforms with countbig, and the Bandwidth update.
void finish_scale(DataSet &ds, Step3State &s, int dii);

}  // namespace torva

#endif
