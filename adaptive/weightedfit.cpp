// Weighted estimating-equation fit of step 3: one direct solve of the normal equations
// pooled over a voxel's weighted neighbours, with each neighbour's own step-1 inverse
// working covariance blocks.
#include "adaptive/adaptive.h"
#include "adaptive/weighted.h"

namespace torva {

void weighted_fit_work_alloc(WeightedFitWork &w, int block) {
  const int p = NoParam;
  w.block = block;
  w.param = p;
  w.xj = dmatrix(1, block, 1, p);
  w.xt = dmatrix(1, p, 1, block);
  w.wj = dmatrix(1, block, 1, block);
  w.h = dmatrix(1, p, 1, block);
  w.yj = dmatrix(1, block, 1, 1);
  w.hx = dmatrix(1, p, 1, p);
  w.hy = dmatrix(1, p, 1, 1);
  w.a = dmatrix(1, p, 1, p);
  w.b = dmatrix(1, p, 1, 1);
  w.ainv = dmatrix(1, p, 1, p);
  w.beta = dmatrix(1, p, 1, 1);
  w.af = matrix(1, p, 1, p);
  w.ainvf = matrix(1, p, 1, p);
  w.svd = svdpow_work_alloc(p);
}

void weighted_fit_work_free(WeightedFitWork &w) {
  const int p = w.param, block = w.block;
  svdpow_work_free(w.svd);
  free_matrix(w.ainvf, 1, p, 1);
  free_matrix(w.af, 1, p, 1);
  free_dmatrix(w.beta, 1, p, 1);
  free_dmatrix(w.ainv, 1, p, 1);
  free_dmatrix(w.b, 1, p, 1);
  free_dmatrix(w.a, 1, p, 1);
  free_dmatrix(w.hy, 1, p, 1);
  free_dmatrix(w.hx, 1, p, 1);
  free_dmatrix(w.yj, 1, block, 1);
  free_dmatrix(w.h, 1, p, 1);
  free_dmatrix(w.wj, 1, block, 1);
  free_dmatrix(w.xt, 1, p, 1);
  free_dmatrix(w.xj, 1, block, 1);
  w = WeightedFitWork();
}

void weighted_fit_in(WeightedFitWork &w, double **ExpandedDesign, float *estimate, int *TimeCount,
                     int dimspd, double **VoxelResponse, double *weights, int *list, int N,
                     float ****WorkingInverse) {
  const int p = NoParam;
  for (int r = 1; r <= p; ++r) {
    for (int c = 1; c <= p; ++c) w.a[r][c] = 0.0;
    w.b[r][1] = 0.0;
  }

  for (int q = 1; q <= N; ++q) {
    const int v = list[q];
    const double omega = weights[q];
    const double *y = VoxelResponse[v];
    int row = 0;  // design rows restart for every listed voxel
    for (int j = 1; j <= NoSubject; ++j) {
      const int nj = TimeCount[j] * dimspd;
      subject_rows(ExpandedDesign, row, nj, w.xj);
      widen_block(working_inverse_slice(WorkingInverse, v)[j], nj, w.wj);
      for (int z = 1; z <= nj; ++z) w.yj[z][1] = y[row + z];
      dtranspose(w.xj, nj, p, w.xt);
      dmatmul(w.xt, p, nj, w.wj, nj, w.h);
      dmatmul(w.h, p, nj, w.xj, p, w.hx);
      dmatmul(w.h, p, nj, w.yj, 1, w.hy);
      for (int r = 1; r <= p; ++r) {
        for (int c = 1; c <= p; ++c) w.a[r][c] += omega * w.hx[r][c];
        w.b[r][1] += omega * w.hy[r][1];
      }
      row += nj;
    }
  }

  // The inverse passes through single precision, as every inversion of the analysis does.
  dinverse_single(w.a, w.ainv, p, w.af, w.ainvf, w.svd);
  dmatmul(w.ainv, p, p, w.b, 1, w.beta);
  for (int r = 1; r <= p; ++r) estimate[r] = static_cast<float>(w.beta[r][1]);
}

void weighted_fit(double **ExpandedDesign, float *estimate, int *TimeCount, int dimspd,
                  double **VoxelResponse, double *weights, int *list, int N,
                  float ****WorkingInverse) {
  WeightedFitWork w;
  weighted_fit_work_alloc(w, max_time_count(TimeCount) * dimspd);
  weighted_fit_in(w, ExpandedDesign, estimate, TimeCount, dimspd, VoxelResponse, weights, list,
                  N, WorkingInverse);
  weighted_fit_work_free(w);
}

}  // namespace torva
