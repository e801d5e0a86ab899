// Weighted estimating-equation fit of step 3: one direct solve of the normal equations
// pooled over a voxel's weighted neighbours, with each neighbour's own step-1 inverse
// working covariance blocks.
#include "adaptive/adaptive.h"
#include "adaptive/weighted.h"

namespace torva {

WeightedFitWork::WeightedFitWork(const FitSizes &z) {
  AllocateArrays allocate;
  arrays(allocate, z);
}

template <class Each>
void WeightedFitWork::arrays(Each &each, const FitSizes &z) {
  const int rows = z.block, p = z.nparam;
  m = rows;
  each(xj, 1, rows, 1, p);
  each(xjt, 1, p, 1, rows);
  each(wj, 1, rows, 1, rows);
  each(h, 1, p, 1, rows);
  each(yj, 1, rows, 1, 1);
  each(hx, 1, p, 1, p);
  each(hy, 1, p, 1, 1);
  each(a, 1, p, 1, p);
  each(b, 1, p, 1, 1);
  each(ainv, 1, p, 1, p);
  each(beta, 1, p, 1, 1);
  each(af, 1, p, 1, p);
  each(ainvf, 1, p, 1, p);
  svd.arrays(each, p);
  rebuild.arrays(each, rows, z.dimspd);
}
template void WeightedFitWork::arrays(AllocateArrays &, const FitSizes &);
template void WeightedFitWork::arrays(CountArrays &, const FitSizes &);

namespace {

// Subject j's terms of listed voxel v (its rows row+1..row+nj, p coefficients):
// w.hx = X_j^T W_vj X_j and w.hy = X_j^T W_vj y_vj, each product a dmatmul in double from the
// widened block.
void subject_products(int p, double **ExpandedDesign, const float *y, const WorkingInverseStore &WorkingInverse,
                      int v, int j, int row, int nj, WeightedFitWork &w) {
  subject_rows(ExpandedDesign, row, nj, p, w.xj);
  widen_packed_block(WorkingInverse, v, j, w.wj, &w.rebuild);
  for (int z = 1; z <= nj; ++z) w.yj[z][1] = y[row + z];
  dtranspose(w.xj, nj, p, w.xjt);
  dmatmul(w.xjt, p, nj, w.wj, nj, w.h);
  dmatmul(w.h, p, nj, w.xj, p, w.hx);
  dmatmul(w.h, p, nj, w.yj, 1, w.hy);
}

}  // namespace

void weighted_fit(const FitSizes &z, double **ExpandedDesign, float *estimate, int *TimeCount,
                  float **VoxelResponse, double *weights, int *list, int N,
                  const WorkingInverseStore &WorkingInverse, WeightedFitWork &w) {
  const int p = z.nparam, nsubject = z.nsubject, dimspd = z.dimspd;
  for (int r = 1; r <= p; ++r) {
    for (int c = 1; c <= p; ++c) w.a[r][c] = 0.0;
    w.b[r][1] = 0.0;
  }

  const NeighbourProducts *cache = w.products && w.products->nvoxel > 0 ? w.products : nullptr;
  for (int q = 1; q <= N; ++q) {
    const int v = list[q];
    const double omega = weights[q];
    if (cache) {
      // The same terms, formed once per voxel by neighbour_products_voxel.
      for (int j = 1; j <= nsubject; ++j) {
        const double *hx = products_xwx(*cache, v, j);
        const double *hy = products_xwy(*cache, v, j);
        for (int r = 1; r <= p; ++r) {
          for (int c = 1; c <= p; ++c) w.a[r][c] += omega * hx[(r - 1) * p + (c - 1)];
          w.b[r][1] += omega * hy[r - 1];
        }
      }
      continue;
    }
    const float *y = voxel_response(VoxelResponse, v);
    int row = 0;  // design rows restart for every listed voxel
    for (int j = 1; j <= nsubject; ++j) {
      const int nj = TimeCount[j] * dimspd;
      subject_products(p, ExpandedDesign, y, WorkingInverse, v, j, row, nj, w);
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

void neighbour_products_voxel(const FitSizes &z, double **ExpandedDesign, int *TimeCount,
                              float **VoxelResponse, const WorkingInverseStore &WorkingInverse,
                              int v, NeighbourProducts &products, WeightedFitWork &w) {
  const int p = z.nparam, dimspd = z.dimspd;
  const float *y = voxel_response(VoxelResponse, v);
  int row = 0;
  for (int j = 1; j <= z.nsubject; ++j) {
    const int nj = TimeCount[j] * dimspd;
    subject_products(p, ExpandedDesign, y, WorkingInverse, v, j, row, nj, w);
    double *hx = products_xwx(products, v, j);
    double *hy = products_xwy(products, v, j);
    for (int r = 1; r <= p; ++r) {
      for (int c = 1; c <= p; ++c) hx[(r - 1) * p + (c - 1)] = w.hx[r][c];
      hy[r - 1] = w.hy[r][1];
    }
    row += nj;
  }
}

void weighted_fit(const FitSizes &z, double **ExpandedDesign, float *estimate, int *TimeCount,
                  float **VoxelResponse, double *weights, int *list, int N,
                  const WorkingInverseStore &WorkingInverse) {
  FitSizes blocks = z;
  blocks.block = max_time_count(TimeCount, z.nsubject) * z.dimspd;
  WeightedFitWork w(blocks);
  weighted_fit(z, ExpandedDesign, estimate, TimeCount, VoxelResponse, weights, list, N, WorkingInverse, w);
}

}  // namespace torva
