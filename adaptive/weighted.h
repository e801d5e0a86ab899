// Working storage of the weighted fit and of the weighted robust covariance. Both routines
// overwrite every entry of their working matrices that they read afterwards, so one record
// may serve any number of calls (voxels, scales) and the results do not depend on whether
// it is fresh or reused. A record serves one call at a time.
#ifndef TORVA_ADAPTIVE_WEIGHTED_H
#define TORVA_ADAPTIVE_WEIGHTED_H

#include "numeric/numeric.h"

namespace torva {

// Storage of weighted_fit for blocks of up to `block` rows and NoParam coefficients.
struct WeightedFitWork {
  int block = 0;             // rows of the largest subject block
  int param = 0;             // NoParam at allocation
  double **xj = nullptr;     // block x param: the subject's design rows
  double **xt = nullptr;     // param x block: their transpose
  double **wj = nullptr;     // block x block: the inverse working covariance block, widened
  double **h = nullptr;      // param x block: xt * wj
  double **yj = nullptr;     // block x 1: the subject's responses
  double **hx = nullptr;     // param x param: h * xj
  double **hy = nullptr;     // param x 1: h * yj
  double **a = nullptr;      // param x param: the weighted normal matrix
  double **b = nullptr;      // param x 1: the weighted right-hand side
  double **ainv = nullptr;   // param x param: inverse of a
  double **beta = nullptr;   // param x 1: ainv * b
  float **af = nullptr;      // param x param: a narrowed for the inversion
  float **ainvf = nullptr;   // param x param: the single-precision inverse
  SvdPowWork svd;            // order param: the inversion of a
};
void weighted_fit_work_alloc(WeightedFitWork &w, int block);  // sizes from block and the run-wide NoParam
void weighted_fit_work_free(WeightedFitWork &w);

// weighted_fit with caller-owned storage (allocated for at least the largest block of
// TimeCount and the current NoParam). Same contract and same results as weighted_fit.
void weighted_fit_in(WeightedFitWork &w, double **ExpandedDesign, float *estimate, int *TimeCount,
                     int DimSPD, double **VoxelResponse, double *weights, int *list, int N,
                     float ****WorkingInverse);

// Storage of robust_covariance_weighted.
struct WeightedCovWork {
  int block = 0;
  int param = 0;
  double **xj = nullptr;     // block x param
  double **xt = nullptr;     // param x block
  double **e = nullptr;      // block x 1: residual of the listed voxel for the subject
  double **mj = nullptr;     // block x block: its inverse working covariance block, widened
  double **g = nullptr;      // block x 1: mj * e
  double **k = nullptr;      // param x block: xt * mj
  double **gx = nullptr;     // param x param: k * xj
  double **u = nullptr;      // param x param: the subject's weighted bread term
  double **z = nullptr;      // block x 1: the subject's weighted sum of mj * e
  double **zt = nullptr;     // 1 x block
  double **zz = nullptr;     // block x block: z * zt
  double **xzz = nullptr;    // param x block: xt * zz
  double **t = nullptr;      // param x param: the subject's meat term
  double **bsum = nullptr;   // param x param: bread B
  double **dsum = nullptr;   // param x param: meat D
  double **binv = nullptr;   // param x param: B^-1
  double **prod = nullptr;   // param x param: B^-1 D
  float **bf = nullptr;      // param x param: B narrowed for the inversion
  float **binvf = nullptr;   // param x param: the single-precision inverse
  SvdPowWork svd;            // order param: the inversion of B
};
void weighted_cov_work_alloc(WeightedCovWork &w, int block);
void weighted_cov_work_free(WeightedCovWork &w);

// robust_covariance_weighted with caller-owned storage; same contract and results.
void robust_covariance_weighted_in(WeightedCovWork &w, double **VoxelResponse, double **ExpandedDesign,
                                   int DimSPD, int *TimeCount, float **EstimateTable,
                                   double **BetaCovariance, double *weights, int *list, int N,
                                   float ****WorkingInverse);

}  // namespace torva

#endif
