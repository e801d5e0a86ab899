// Robust (sandwich) covariance of one voxel's coefficients.
#include "voxelfit/voxelfit.h"

namespace torva {

// Computes the sandwich covariance B^-1 D B^-T of one voxel's coefficients from the residuals and
// inverse blocks a fit has left. One walk over the subjects sums the bread B and either sums the
// plain meat D directly or saves each subject's bread term and score, from which the small-sample
// correction forms D afterwards. B is then inverted in place, so the correction has to run before
// that. The work record fixes at allocation whether a correction is applied.
RobustWork::RobustWork(const FitSizes &z) {
  AllocateArrays allocate;
  arrays(allocate, z);
}

template <class Each>
void RobustWork::arrays(Each &each, const FitSizes &z) {
  const int rows = z.block, p = z.nparam;
  m = rows;
  // robust_covariance branches on this copy and not on z.sandwich, so the choice cannot disagree
  // with whether small was allocated below.
  kind = z.sandwich;
  each(xj, 1, rows, 1, p);
  each(xjt, 1, p, 1, rows);
  each(wj, 1, rows, 1, rows);
  each(pj, 1, p, 1, rows);
  each(pjt, 1, rows, 1, p);
  each(rall, 1, z.total_images * z.dimspd, 1, 1);
  each(rcol, 1, rows, 1, 1);
  each(rrow, 1, 1, 1, rows);
  each(ej, 1, rows, 1, rows);
  each(pe, 1, p, 1, rows);
  each(bsum, 1, p, 1, p);
  each(dsum, 1, p, 1, p);
  each(gj, 1, p, 1, p);
  each(hj, 1, p, 1, p);
  each(binvt, 1, p, 1, p);
  each(prod, 1, p, 1, p);
  each(bf, 1, p, 1, p);
  each(binvf, 1, p, 1, p);
  svd.arrays(each, p);
  if (kind != SandwichKind::none) small.arrays(each, z.nsubject, p);
}
template void RobustWork::arrays(AllocateArrays &, const FitSizes &);
template void RobustWork::arrays(CountArrays &, const FitSizes &);

bool robust_covariance(const FitSizes &z, double **ExpandedDesign, double *Residual, int *TimeCount,
                       float ***WorkingInverseSlice, double **BetaCovariance, RobustWork &w) {
  const int np = z.nparam, dimspd = z.dimspd, nrow = z.total_images * dimspd;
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
  for (int j = 1; j <= z.nsubject; ++j) {
    const int n = TimeCount[j] * dimspd;
    if (corrected) {
      // Cleared before the test for an empty subject, because smallsample_meat visits every
      // subject and would otherwise read leftover values for one without images.
      double **g = w.small.bread[static_cast<std::size_t>(j)];
      for (int p = 1; p <= np; ++p) {
        w.small.score[j][p] = 0.0;
        for (int q = 1; q <= np; ++q) g[p][q] = 0.0;
      }
    }
    if (n == 0) continue;  // a subject without images adds zero
    subject_rows(ExpandedDesign, s, n, np, w.xj);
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
        // Going straight to the score P_j r_j avoids the n by n residual product of the plain
        // branch.
        for (int a = 1; a <= n; ++a) t += w.pj[p][a] * w.rcol[a][1];
        w.small.score[j][p] = t;
        for (int q = 1; q <= np; ++q) {
          g[p][q] = w.gj[p][q];
          B[p][q] += w.gj[p][q];
        }
      }
      // The row offset must advance here too, since continue skips the increment at the end of the
      // loop.
      s += n;
      continue;
    }
    dtranspose(w.rcol, n, 1, w.rrow);
    dmatmul(w.rcol, n, 1, w.rrow, n, w.ej);       // E_j = r_j r_j^T
    dmatmul(w.pj, np, n, w.ej, n, w.pe);          // P_j E_j
    dtranspose(w.pj, np, n, w.pjt);
    // Equals the outer product of P_j r_j with itself. For P = (1, 2) and r = (3, 1), P E is (15,
    // 5) and H is 15 + 10 = 25, the square of the score 5.
    dmatmul(w.pe, np, n, w.pjt, np, w.hj);        // H_j = (P_j E_j) P_j^T
    for (int p = 1; p <= np; ++p)
      for (int q = 1; q <= np; ++q) {
        B[p][q] += w.gj[p][q];
        D[p][q] += w.hj[p][q];
      }
    s += n;
  }

  // The correction needs B itself, so it comes before the inversion, and it overwrites the zeros
  // in D. Without a correction the call is skipped and D keeps the sum from the loop.
  const bool capped = corrected && smallsample_meat(w.small, B, w.kind, D) > 0;

  // Only the inversion of B passes through single precision.
  dinverse_single(B, B, np, w.bf, w.binvf, w.svd);
  // B now holds its inverse. It is transposed explicitly, so the product does not depend on the
  // computed inverse being exactly symmetric.
  dtranspose(B, np, np, w.binvt);
  dmatmul(B, np, np, D, np, w.prod);
  dmatmul(w.prod, np, np, w.binvt, np, BetaCovariance);
  return capped;
}

// Gives the uncorrected covariance whatever z.sandwich says: the work record is built from a copy
// with the kind set to none, and the caller's sizes stay unchanged.
void robust_covariance(const FitSizes &z, double **ExpandedDesign, double *Residual, int *TimeCount,
                       float ***WorkingInverseSlice, double **BetaCovariance) {
  FitSizes plain = z;
  plain.sandwich = SandwichKind::none;
  RobustWork w(plain);
  robust_covariance(z, ExpandedDesign, Residual, TimeCount, WorkingInverseSlice, BetaCovariance, w);
}

}  // namespace torva
