// Weighted robust (sandwich) covariance of a step-3 estimate: the bread and the per-subject
// estimating functions are weighted sums over the listed voxels, each with its own
// responses, current estimate and step-1 inverse working covariance blocks.
#include "adaptive/adaptive.h"
#include "adaptive/weighted.h"

namespace torva {

void weighted_cov_work_alloc(WeightedCovWork &w, int block) {
  const int p = NoParam;
  w.block = block;
  w.param = p;
  w.xj = dmatrix(1, block, 1, p);
  w.xt = dmatrix(1, p, 1, block);
  w.e = dmatrix(1, block, 1, 1);
  w.mj = dmatrix(1, block, 1, block);
  w.g = dmatrix(1, block, 1, 1);
  w.k = dmatrix(1, p, 1, block);
  w.gx = dmatrix(1, p, 1, p);
  w.u = dmatrix(1, p, 1, p);
  w.z = dmatrix(1, block, 1, 1);
  w.zt = dmatrix(1, 1, 1, block);
  w.zz = dmatrix(1, block, 1, block);
  w.xzz = dmatrix(1, p, 1, block);
  w.t = dmatrix(1, p, 1, p);
  w.bsum = dmatrix(1, p, 1, p);
  w.dsum = dmatrix(1, p, 1, p);
  w.binv = dmatrix(1, p, 1, p);
  w.prod = dmatrix(1, p, 1, p);
  w.bf = matrix(1, p, 1, p);
  w.binvf = matrix(1, p, 1, p);
  w.svd = svdpow_work_alloc(p);
}

void weighted_cov_work_free(WeightedCovWork &w) {
  const int p = w.param, block = w.block;
  svdpow_work_free(w.svd);
  free_matrix(w.binvf, 1, p, 1);
  free_matrix(w.bf, 1, p, 1);
  free_dmatrix(w.prod, 1, p, 1);
  free_dmatrix(w.binv, 1, p, 1);
  free_dmatrix(w.dsum, 1, p, 1);
  free_dmatrix(w.bsum, 1, p, 1);
  free_dmatrix(w.t, 1, p, 1);
  free_dmatrix(w.xzz, 1, p, 1);
  free_dmatrix(w.zz, 1, block, 1);
  free_dmatrix(w.zt, 1, 1, 1);
  free_dmatrix(w.z, 1, block, 1);
  free_dmatrix(w.u, 1, p, 1);
  free_dmatrix(w.gx, 1, p, 1);
  free_dmatrix(w.k, 1, p, 1);
  free_dmatrix(w.g, 1, block, 1);
  free_dmatrix(w.mj, 1, block, 1);
  free_dmatrix(w.e, 1, block, 1);
  free_dmatrix(w.xt, 1, p, 1);
  free_dmatrix(w.xj, 1, block, 1);
  w = WeightedCovWork();
}

void robust_covariance_weighted_in(WeightedCovWork &w, double **VoxelResponse, double **ExpandedDesign,
                                   int dimspd, int *TimeCount, float **EstimateTable,
                                   double **BetaCovariance, double *weights, int *list, int N,
                                   float ****WorkingInverse) {
  const int p = NoParam;
  for (int r = 1; r <= p; ++r)
    for (int c = 1; c <= p; ++c) w.bsum[r][c] = w.dsum[r][c] = 0.0;

  int row = 0;  // s_j, rows of the subjects before j
  for (int j = 1; j <= NoSubject; ++j) {
    const int nj = TimeCount[j] * dimspd;
    for (int r = 1; r <= p; ++r)
      for (int c = 1; c <= p; ++c) w.u[r][c] = 0.0;
    for (int z = 1; z <= nj; ++z) w.z[z][1] = 0.0;
    subject_rows(ExpandedDesign, row, nj, w.xj);
    dtranspose(w.xj, nj, p, w.xt);

    for (int i = 1; i <= N; ++i) {
      const int u = list[i];
      const double omega = weights[i];
      const float *beta = EstimateTable[u];
      const double *y = VoxelResponse[u];
      // Residual of voxel u from its own single-precision estimate, widened term by term.
      for (int z = 1; z <= nj; ++z) {
        double f = 0.0;
        for (int c = 1; c <= p; ++c) f += ExpandedDesign[row + z][c] * static_cast<double>(beta[c]);
        w.e[z][1] = y[row + z] - f;
      }
      widen_block(working_inverse_slice(WorkingInverse, u)[j], nj, w.mj);
      dmatmul(w.mj, nj, nj, w.e, 1, w.g);
      dmatmul(w.xt, p, nj, w.mj, nj, w.k);
      dmatmul(w.k, p, nj, w.xj, p, w.gx);
      for (int r = 1; r <= p; ++r)
        for (int c = 1; c <= p; ++c) w.u[r][c] += omega * w.gx[r][c];
      for (int z = 1; z <= nj; ++z) w.z[z][1] += omega * w.g[z][1];
    }

    // The weighted estimating functions are summed within the subject before the outer
    // product, so cross terms between listed voxels belong to the meat.
    dtranspose(w.z, nj, 1, w.zt);
    dmatmul(w.z, nj, 1, w.zt, nj, w.zz);
    dmatmul(w.xt, p, nj, w.zz, nj, w.xzz);
    dmatmul(w.xzz, p, nj, w.xj, p, w.t);
    for (int r = 1; r <= p; ++r)
      for (int c = 1; c <= p; ++c) {
        w.bsum[r][c] += w.u[r][c];
        w.dsum[r][c] += w.t[r][c];
      }
    row += nj;
  }

  dinverse_single(w.bsum, w.binv, p, w.bf, w.binvf, w.svd);
  // svdpow's result is exactly symmetric, so B^-1 itself serves as the right-hand factor.
  dmatmul(w.binv, p, p, w.dsum, p, w.prod);
  dmatmul(w.prod, p, p, w.binv, p, BetaCovariance);
}

void robust_covariance_weighted(double **VoxelResponse, double **ExpandedDesign, int dimspd,
                                int *TimeCount, float **EstimateTable, double **BetaCovariance,
                                double *weights, int *list, int N, float ****WorkingInverse) {
  WeightedCovWork w;
  weighted_cov_work_alloc(w, max_time_count(TimeCount) * dimspd);
  robust_covariance_weighted_in(w, VoxelResponse, ExpandedDesign, dimspd, TimeCount,
                                EstimateTable, BetaCovariance, weights, list, N, WorkingInverse);
  weighted_cov_work_free(w);
}

}  // namespace torva
