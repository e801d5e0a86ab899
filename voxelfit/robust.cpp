// Robust (sandwich) covariance of one voxel's coefficients.
#include "voxelfit/voxelfit.h"

namespace torva {

RobustWork::RobustWork(const int *TimeCount, int dimspd, SandwichKind sandwich)
    : m(max_time_count(TimeCount) * dimspd),
      xj(1, m, 1, NoParam),
      xjt(1, NoParam, 1, m),
      wj(1, m, 1, m),
      pj(1, NoParam, 1, m),
      pjt(1, m, 1, NoParam),
      rall(1, TotalImg * dimspd, 1, 1),
      rcol(1, m, 1, 1),
      rrow(1, 1, 1, m),
      ej(1, m, 1, m),
      pe(1, NoParam, 1, m),
      bsum(1, NoParam, 1, NoParam),
      dsum(1, NoParam, 1, NoParam),
      gj(1, NoParam, 1, NoParam),
      hj(1, NoParam, 1, NoParam),
      binvt(1, NoParam, 1, NoParam),
      prod(1, NoParam, 1, NoParam),
      bf(1, NoParam, 1, NoParam),
      binvf(1, NoParam, 1, NoParam),
      svd(NoParam),
      kind(sandwich) {
  if (kind != SandwichKind::none) small = SmallSampleWork(NoSubject, NoParam);
}

bool robust_covariance(double **ExpandedDesign, double *Residual, int dimspd, int *TimeCount,
                       float ***WorkingInverseSlice, double **BetaCovariance, RobustWork &w) {
  const int np = NoParam, nrow = TotalImg * dimspd;
  const bool corrected = w.kind != SandwichKind::none;
  double **B = w.bsum;
  double **D = w.dsum;
  for (int p = 1; p <= np; ++p)
    for (int q = 1; q <= np; ++q) {
      B[p][q] = 0.0;
      D[p][q] = 0.0;
    }
  for (int r = 1; r <= nrow; ++r) w.rall[r][1] = Residual[r];

  int s = 0;  // rows of the subjects before j
  for (int j = 1; j <= NoSubject; ++j) {
    const int n = TimeCount[j] * dimspd;
    if (corrected) {
      double **g = w.small.bread[static_cast<std::size_t>(j)];
      for (int p = 1; p <= np; ++p) {
        w.small.score[j][p] = 0.0;
        for (int q = 1; q <= np; ++q) g[p][q] = 0.0;
      }
    }
    if (n == 0) continue;  // a subject without images adds zero
    subject_rows(ExpandedDesign, s, n, w.xj);
    widen_block(WorkingInverseSlice[j], n, w.wj);
    for (int a = 1; a <= n; ++a) w.rcol[a][1] = w.rall[s + a][1];
    dtranspose(w.xj, n, np, w.xjt);
    dmatmul(w.xjt, np, n, w.wj, n, w.pj);         // P_j = X_j^T W_j
    dmatmul(w.pj, np, n, w.xj, np, w.gj);         // G_j = P_j X_j
    if (corrected) {
      // The subject's bread term and estimating function s_j = P_j r_j for the adjustment;
      // the plain meat is not needed.
      double **g = w.small.bread[static_cast<std::size_t>(j)];
      for (int p = 1; p <= np; ++p) {
        double t = 0.0;
        for (int a = 1; a <= n; ++a) t += w.pj[p][a] * w.rcol[a][1];
        w.small.score[j][p] = t;
        for (int q = 1; q <= np; ++q) {
          g[p][q] = w.gj[p][q];
          B[p][q] += w.gj[p][q];
        }
      }
      s += n;
      continue;
    }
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

  const bool capped = corrected && smallsample_meat(w.small, B, w.kind, D) > 0;

  // Only the inversion of B passes through single precision.
  dinverse_single(B, B, np, w.bf, w.binvf, w.svd);
  dtranspose(B, np, np, w.binvt);
  dmatmul(B, np, np, D, np, w.prod);
  dmatmul(w.prod, np, np, w.binvt, np, BetaCovariance);
  return capped;
}

void robust_covariance(double **ExpandedDesign, double *Residual, int dimspd, int *TimeCount,
                       float ***WorkingInverseSlice, double **BetaCovariance) {
  RobustWork w(TimeCount, dimspd);
  robust_covariance(ExpandedDesign, Residual, dimspd, TimeCount, WorkingInverseSlice,
                    BetaCovariance, w);
}

}  // namespace torva
