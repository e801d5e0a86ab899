// Working storage of the weighted fit and of the weighted robust covariance. Both routines
// overwrite every entry of their working matrices that they read afterwards, so one record
// may serve any number of calls (voxels, scales) and the results do not depend on whether
// it is fresh or reused. A record serves one call at a time.
#ifndef TORVA_ADAPTIVE_WEIGHTED_H
#define TORVA_ADAPTIVE_WEIGHTED_H

#include "voxelfit/voxelfit.h"

namespace torva {

// Storage of weighted_fit for subject blocks of up to m = M*DimSPD rows and p = NoParam
// coefficients (the run-wide NoParam at construction).
struct WeightedFitWork {
  int m = 0;       // rows of the largest subject block
  DMatrix xj;      // m x p: the subject's design rows
  DMatrix xjt;     // p x m: their transpose
  DMatrix wj;      // m x m: the inverse working covariance block, widened
  DMatrix h;       // p x m: xjt * wj
  DMatrix yj;      // m x 1: the subject's responses
  DMatrix hx;      // p x p: h * xj
  DMatrix hy;      // p x 1: h * yj
  DMatrix a;       // p x p: the weighted normal matrix
  DMatrix b;       // p x 1: the weighted right-hand side
  DMatrix ainv;    // p x p: inverse of a
  DMatrix beta;    // p x 1: ainv * b
  FMatrix af;      // p x p: a narrowed for the inversion
  FMatrix ainvf;   // p x p: the single-precision inverse
  SvdPowWork svd;  // order p: the inversion of a
  WeightedFitWork() = default;  // empty
  explicit WeightedFitWork(int m);
};

// weighted_fit with caller-owned storage (constructed for at least the largest block of
// TimeCount and the current NoParam). Same contract and same results as weighted_fit.
void weighted_fit(double **ExpandedDesign, float *estimate, int *TimeCount, int DimSPD,
                  float **VoxelResponse, double *weights, int *list, int N,
                  float ****WorkingInverse, WeightedFitWork &w);

// Storage of robust_covariance_weighted, sized like WeightedFitWork.
struct WeightedCovWork {
  int m = 0;       // rows of the largest subject block
  DMatrix xj;      // m x p
  DMatrix xjt;     // p x m
  DMatrix e;       // m x 1: residual of the listed voxel for the subject
  DMatrix mj;      // m x m: its inverse working covariance block, widened
  DMatrix g;       // m x 1: mj * e
  DMatrix k;       // p x m: xjt * mj
  DMatrix gx;      // p x p: k * xj
  DMatrix u;       // p x p: the subject's weighted bread term
  DMatrix z;       // m x 1: the subject's weighted sum of mj * e
  DMatrix zt;      // 1 x m
  DMatrix zz;      // m x m: z * zt
  DMatrix xzz;     // p x m: xjt * zz
  DMatrix t;       // p x p: the subject's meat term
  DMatrix bsum;    // p x p: bread B
  DMatrix dsum;    // p x p: meat D
  DMatrix binv;    // p x p: B^-1
  DMatrix prod;    // p x p: B^-1 D
  FMatrix bf;      // p x p: B narrowed for the inversion
  FMatrix binvf;   // p x p: the single-precision inverse
  SvdPowWork svd;  // order p: the inversion of B
  SandwichKind kind = SandwichKind::none;  // small-sample correction of the meat
  DMatrix dcor;            // p x p: the corrected meat (only with a correction)
  SmallSampleWork small;   // NoSubject x p (only with a correction)
  WeightedCovWork() = default;  // empty
  explicit WeightedCovWork(int m, SandwichKind sandwich = SandwichKind::none);
};

// robust_covariance_weighted with caller-owned storage; same contract and results when
// w.kind is none (and then returns false). With kc or md the meat is
// sum_j t_j' t_j'^T, t_j = X_j^T z_j adjusted by smallsample_meat with the subject's bread
// term U_j = sum_i w_i X_j^T M_ij X_j and B as accumulated; the result is true when the
// eigenvalue cap fired for some subject, and plain, when not null (1..NoParam square),
// receives the uncorrected covariance, bit for bit what w.kind none gives.
bool robust_covariance_weighted(float **VoxelResponse, double **ExpandedDesign, int DimSPD,
                                int *TimeCount, float **EstimateTable, double **BetaCovariance,
                                double *weights, int *list, int N, float ****WorkingInverse,
                                WeightedCovWork &w, double **plain = nullptr);

}  // namespace torva

#endif
