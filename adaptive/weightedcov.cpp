// Weighted robust (sandwich) covariance of a step-3 estimate: the bread and the per-subject
// estimating functions are weighted sums over the listed voxels, each with its own
// responses, current estimate and step-1 inverse working covariance blocks.
#include "adaptive/adaptive.h"
#include "adaptive/weighted.h"

#include <cstdlib>

namespace torva {

void NeighbourProducts::Release::operator()(double *d) const { std::free(d); }

namespace {

// Doubles of the three blocks of the products of nvoxel voxels: xwx, xwy and we.
struct ProductBlocks {
  std::size_t xwx, xwy, we;
};
ProductBlocks product_blocks(long nvoxel, int nsubject, int p, long nrow) {
  const std::size_t v = static_cast<std::size_t>(nvoxel), s = static_cast<std::size_t>(nsubject);
  const std::size_t pp = static_cast<std::size_t>(p);
  return ProductBlocks{v * s * pp * pp, v * s * pp, v * static_cast<std::size_t>(nrow)};
}

}  // namespace

double neighbour_products_bytes(long nvoxel, int nsubject, int p, long nrow) {
  if (nvoxel < 1) return 0.0;
  const ProductBlocks b = product_blocks(nvoxel, nsubject, p, nrow);
  double bytes = 0.0;
  for (std::size_t n : {b.xwx, b.xwy, b.we}) bytes += heap_block_bytes(static_cast<double>(n > 0 ? n : 1) * sizeof(double));
  return bytes;
}

bool neighbour_products_allocate(NeighbourProducts &products, int nvoxel, int nsubject, int p,
                                 int nrow) {
  products = NeighbourProducts();
  if (nvoxel < 1) return false;
  auto block = [](std::size_t n) {
    return static_cast<double *>(std::malloc((n > 0 ? n : 1) * sizeof(double)));
  };
  const ProductBlocks b = product_blocks(nvoxel, nsubject, p, nrow);
  products.xwx.reset(block(b.xwx));
  products.xwy.reset(block(b.xwy));
  products.we.reset(block(b.we));
  if (!products.xwx || !products.xwy || !products.we) {
    products = NeighbourProducts();
    return false;
  }
  products.nvoxel = nvoxel;
  products.nsubject = nsubject;
  products.p = p;
  products.nrow = nrow;
  return true;
}

WeightedCovWork::WeightedCovWork(const FitSizes &sizes) {
  AllocateArrays allocate;
  arrays(allocate, sizes);
}

template <class Each>
void WeightedCovWork::arrays(Each &each, const FitSizes &sizes) {
  const int rows = sizes.block, p = sizes.nparam;
  m = rows;
  kind = sizes.sandwich;
  each(xj, 1, rows, 1, p);
  each(xjt, 1, p, 1, rows);
  each(e, 1, rows, 1, 1);
  each(mj, 1, rows, 1, rows);
  each(g, 1, rows, 1, 1);
  each(k, 1, p, 1, rows);
  each(gx, 1, p, 1, p);
  each(u, 1, p, 1, p);
  each(z, 1, rows, 1, 1);
  each(zt, 1, 1, 1, rows);
  each(zz, 1, rows, 1, rows);
  each(xzz, 1, p, 1, rows);
  each(t, 1, p, 1, p);
  each(bsum, 1, p, 1, p);
  each(dsum, 1, p, 1, p);
  each(binv, 1, p, 1, p);
  each(prod, 1, p, 1, p);
  each(bf, 1, p, 1, p);
  each(binvf, 1, p, 1, p);
  svd.arrays(each, p);
  rebuild.arrays(each, rows, sizes.dimspd);
  if (kind != SandwichKind::none) {
    each(dcor, 1, p, 1, p);
    small.arrays(each, sizes.nsubject, p);
  }
}
template void WeightedCovWork::arrays(AllocateArrays &, const FitSizes &);
template void WeightedCovWork::arrays(CountArrays &, const FitSizes &);

namespace {

// Subject j (design rows row+1..row+nj) of listed voxel u: w.e = its residual from its own
// single-precision estimate of p coefficients, each fitted value summed in double from 0;
// w.mj = its inverse working covariance block, widened; w.g = w.mj * w.e.
void weighted_residual(int p, float **VoxelResponse, double **ExpandedDesign, float **EstimateTable,
                       const WorkingInverseStore &WorkingInverse, int u, int j, int row, int nj,
                       WeightedCovWork &w) {
  const float *beta = EstimateTable[u];
  const float *y = voxel_response(VoxelResponse, u);
  for (int z = 1; z <= nj; ++z) {
    double f = 0.0;
    for (int c = 1; c <= p; ++c) f += ExpandedDesign[row + z][c] * static_cast<double>(beta[c]);
    w.e[z][1] = y[row + z] - f;
  }
  widen_packed_block(WorkingInverse, u, j, w.mj, &w.rebuild);
  dmatmul(w.mj, nj, nj, w.e, 1, w.g);
}

}  // namespace

bool robust_covariance_weighted(const FitSizes &z, float **VoxelResponse, double **ExpandedDesign,
                                int *TimeCount, float **EstimateTable, double **BetaCovariance,
                                double *weights, int *list, int N,
                                const WorkingInverseStore &WorkingInverse, WeightedCovWork &w,
                                double **plain) {
  const int p = z.nparam, dimspd = z.dimspd;
  const bool corrected = w.kind != SandwichKind::none;
  const bool plain_meat = !corrected || plain;
  const NeighbourProducts *cache =
      w.products && w.products->nvoxel > 0 && w.products->residuals_ready ? w.products : nullptr;
  for (int r = 1; r <= p; ++r)
    for (int c = 1; c <= p; ++c) w.bsum[r][c] = w.dsum[r][c] = 0.0;

  int row = 0;  // s_j, rows of the subjects before j
  for (int j = 1; j <= z.nsubject; ++j) {
    const int nj = TimeCount[j] * dimspd;
    for (int r = 1; r <= p; ++r)
      for (int c = 1; c <= p; ++c) w.u[r][c] = 0.0;
    for (int a = 1; a <= nj; ++a) w.z[a][1] = 0.0;
    subject_rows(ExpandedDesign, row, nj, p, w.xj);
    dtranspose(w.xj, nj, p, w.xjt);

    for (int i = 1; i <= N; ++i) {
      const int u = list[i];
      const double omega = weights[i];
      if (cache) {
        // The same terms, formed once per voxel (gx) and once per voxel and scale (g).
        const double *gx = products_xwx(*cache, u, j);
        const double *g = products_we(*cache, u) + row;
        for (int r = 1; r <= p; ++r)
          for (int c = 1; c <= p; ++c) w.u[r][c] += omega * gx[(r - 1) * p + (c - 1)];
        for (int a = 1; a <= nj; ++a) w.z[a][1] += omega * g[a - 1];
        continue;
      }
      weighted_residual(p, VoxelResponse, ExpandedDesign, EstimateTable, WorkingInverse, u, j, row, nj, w);
      dmatmul(w.xjt, p, nj, w.mj, nj, w.k);
      dmatmul(w.k, p, nj, w.xj, p, w.gx);
      for (int r = 1; r <= p; ++r)
        for (int c = 1; c <= p; ++c) w.u[r][c] += omega * w.gx[r][c];
      for (int a = 1; a <= nj; ++a) w.z[a][1] += omega * w.g[a][1];
    }

    if (corrected) {
      // The subject's bread term U_j and estimating function t_j = X_j^T z_j for the
      // adjustment.
      double **g = w.small.bread[static_cast<std::size_t>(j)];
      for (int r = 1; r <= p; ++r) {
        double t = 0.0;
        for (int a = 1; a <= nj; ++a) t += w.xjt[r][a] * w.z[a][1];
        w.small.score[j][r] = t;
        for (int c = 1; c <= p; ++c) g[r][c] = w.u[r][c];
      }
    }
    // The weighted estimating functions are summed within the subject before the outer
    // product, so cross terms between listed voxels belong to the meat.
    if (plain_meat) {
      dtranspose(w.z, nj, 1, w.zt);
      dmatmul(w.z, nj, 1, w.zt, nj, w.zz);
      dmatmul(w.xjt, p, nj, w.zz, nj, w.xzz);
      dmatmul(w.xzz, p, nj, w.xj, p, w.t);
    }
    for (int r = 1; r <= p; ++r)
      for (int c = 1; c <= p; ++c) {
        w.bsum[r][c] += w.u[r][c];
        if (plain_meat) w.dsum[r][c] += w.t[r][c];
      }
    row += nj;
  }

  const bool capped = corrected && smallsample_meat(w.small, w.bsum, w.kind, w.dcor) > 0;
  dinverse_single(w.bsum, w.binv, p, w.bf, w.binvf, w.svd);
  // svdpow's result is exactly symmetric, so B^-1 itself serves as the right-hand factor.
  if (plain_meat) {
    dmatmul(w.binv, p, p, w.dsum, p, w.prod);
    dmatmul(w.prod, p, p, w.binv, p, corrected ? plain : BetaCovariance);
  }
  if (corrected) {
    dmatmul(w.binv, p, p, w.dcor, p, w.prod);
    dmatmul(w.prod, p, p, w.binv, p, BetaCovariance);
  }
  return capped;
}

void residual_products_voxel(const FitSizes &z, float **VoxelResponse, double **ExpandedDesign,
                             int *TimeCount, float **EstimateTable,
                             const WorkingInverseStore &WorkingInverse, int u,
                             NeighbourProducts &products, WeightedCovWork &w) {
  double *out = products_we(products, u);
  int row = 0;
  for (int j = 1; j <= z.nsubject; ++j) {
    const int nj = TimeCount[j] * z.dimspd;
    weighted_residual(z.nparam, VoxelResponse, ExpandedDesign, EstimateTable, WorkingInverse, u, j, row, nj, w);
    for (int a = 1; a <= nj; ++a) out[row + a - 1] = w.g[a][1];
    row += nj;
  }
}

void robust_covariance_weighted(const FitSizes &z, float **VoxelResponse, double **ExpandedDesign,
                                int *TimeCount, float **EstimateTable, double **BetaCovariance,
                                double *weights, int *list, int N, const WorkingInverseStore &WorkingInverse) {
  FitSizes blocks = z;
  blocks.block = max_time_count(TimeCount, z.nsubject) * z.dimspd;
  blocks.sandwich = SandwichKind::none;
  WeightedCovWork w(blocks);
  robust_covariance_weighted(z, VoxelResponse, ExpandedDesign, TimeCount, EstimateTable, BetaCovariance, weights,
                             list, N, WorkingInverse, w);
}

}  // namespace torva
