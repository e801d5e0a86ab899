// Robust (sandwich) covariance of one voxel's coefficients.
#include "voxelfit/voxelfit.h"

namespace torva {

RobustWork robust_work_alloc(const int *TimeCount, int dimspd) {
  RobustWork w;
  w.m = max_time_count(TimeCount) * dimspd;
  w.np = NoParam;
  w.nrow = TotalImg * dimspd;
  const int m = w.m, np = w.np;
  w.xj = dmatrix(1, m, 1, np);
  w.xjt = dmatrix(1, np, 1, m);
  w.wj = dmatrix(1, m, 1, m);
  w.pj = dmatrix(1, np, 1, m);
  w.pjt = dmatrix(1, m, 1, np);
  w.rall = dmatrix(1, w.nrow, 1, 1);
  w.rcol = dmatrix(1, m, 1, 1);
  w.rrow = dmatrix(1, 1, 1, m);
  w.ej = dmatrix(1, m, 1, m);
  w.pe = dmatrix(1, np, 1, m);
  w.bsum = dmatrix(1, np, 1, np);
  w.dsum = dmatrix(1, np, 1, np);
  w.gj = dmatrix(1, np, 1, np);
  w.hj = dmatrix(1, np, 1, np);
  w.binvt = dmatrix(1, np, 1, np);
  w.prod = dmatrix(1, np, 1, np);
  w.bf = matrix(1, np, 1, np);
  w.binvf = matrix(1, np, 1, np);
  w.svd = svdpow_work_alloc(np);
  return w;
}

void robust_work_free(RobustWork &w) {
  const int m = w.m, np = w.np;
  svdpow_work_free(w.svd);
  free_matrix(w.binvf, 1, np, 1);
  free_matrix(w.bf, 1, np, 1);
  free_dmatrix(w.prod, 1, np, 1);
  free_dmatrix(w.binvt, 1, np, 1);
  free_dmatrix(w.hj, 1, np, 1);
  free_dmatrix(w.gj, 1, np, 1);
  free_dmatrix(w.dsum, 1, np, 1);
  free_dmatrix(w.bsum, 1, np, 1);
  free_dmatrix(w.pe, 1, np, 1);
  free_dmatrix(w.ej, 1, m, 1);
  free_dmatrix(w.rrow, 1, 1, 1);
  free_dmatrix(w.rcol, 1, m, 1);
  free_dmatrix(w.rall, 1, w.nrow, 1);
  free_dmatrix(w.pjt, 1, m, 1);
  free_dmatrix(w.pj, 1, np, 1);
  free_dmatrix(w.wj, 1, m, 1);
  free_dmatrix(w.xjt, 1, np, 1);
  free_dmatrix(w.xj, 1, m, 1);
  w = RobustWork();
}

void robust_covariance(double **ExpandedDesign, double *Residual, int dimspd, int *TimeCount,
                       float ***WorkingInverseSlice, double **BetaCovariance, RobustWork &w) {
  const int np = NoParam, nrow = TotalImg * dimspd;
  double **B = w.bsum, **D = w.dsum;
  for (int p = 1; p <= np; ++p)
    for (int q = 1; q <= np; ++q) {
      B[p][q] = 0.0;
      D[p][q] = 0.0;
    }
  for (int r = 1; r <= nrow; ++r) w.rall[r][1] = Residual[r];

  int s = 0;  // rows of the subjects before j
  for (int j = 1; j <= NoSubject; ++j) {
    const int n = TimeCount[j] * dimspd;
    if (n == 0) continue;  // a subject without images adds zero
    subject_rows(ExpandedDesign, s, n, w.xj);
    widen_block(WorkingInverseSlice[j], n, w.wj);
    for (int a = 1; a <= n; ++a) w.rcol[a][1] = w.rall[s + a][1];
    dtranspose(w.xj, n, np, w.xjt);
    dmatmul(w.xjt, np, n, w.wj, n, w.pj);         // P_j = X_j^T W_j
    dmatmul(w.pj, np, n, w.xj, np, w.gj);         // G_j = P_j X_j
    dtranspose(w.rcol, n, 1, w.rrow);
    dmatmul(w.rcol, n, 1, w.rrow, n, w.ej);       // E_j = r_j r_j^T
    dmatmul(w.pj, np, n, w.ej, n, w.pe);          // P_j E_j
    dtranspose(w.pj, np, n, w.pjt);
    dmatmul(w.pe, np, n, w.pjt, np, w.hj);        // H_j = (P_j E_j) P_j^T
    for (int p = 1; p <= np; ++p)
      for (int q = 1; q <= np; ++q) {
        B[p][q] += w.gj[p][q];
        D[p][q] += w.hj[p][q];
      }
    s += n;
  }

  // Only the inversion of B passes through single precision.
  dinverse_single(B, B, np, w.bf, w.binvf, w.svd);
  dtranspose(B, np, np, w.binvt);
  dmatmul(B, np, np, D, np, w.prod);
  dmatmul(w.prod, np, np, w.binvt, np, BetaCovariance);
}

void robust_covariance(double **ExpandedDesign, double *Residual, int dimspd, int *TimeCount,
                       float ***WorkingInverseSlice, double **BetaCovariance) {
  RobustWork w = robust_work_alloc(TimeCount, dimspd);
  robust_covariance(ExpandedDesign, Residual, dimspd, TimeCount, WorkingInverseSlice,
                    BetaCovariance, w);
  robust_work_free(w);
}

}  // namespace torva
