// Working storage of the weighted fit and of the weighted robust covariance. Both routines
// overwrite every entry of their working matrices that they read afterwards, so one record
// may serve any number of calls (voxels, scales) and the results do not depend on whether
// it is fresh or reused. A record serves one call at a time.
#ifndef TORVA_ADAPTIVE_WEIGHTED_H
#define TORVA_ADAPTIVE_WEIGHTED_H

#include "voxelfit/voxelfit.h"

#include <cstddef>
#include <memory>

namespace torva {

// Products of step 3 that depend on one listed voxel's own data only, formed once instead of
// every time the voxel is listed. For voxel u (1..nvoxel) and subject j:
//   xwx(u, j) = (X_j^T W_uj) X_j  (p x p, row after row) and xwy(u, j) = (X_j^T W_uj) y_uj (p),
// fixed by step 1; and, for the current scale, we(u) = W_uj e_uj for every subject (the rows
// of a response vector), e_uj the residual of u from its current single-precision estimate.
// Each is formed by the same dmatmul calls, in the same order, as weighted_fit and
// robust_covariance_weighted form them, so using them changes no bit. Filled voxel by voxel
// (any order, any voxel ranges); read-only while the fits and covariances use them.
// The products have nvoxel slots: voxel u (first <= u) lives in slot (u - first) mod nvoxel,
// so with as many slots as the voxels first..first+nvoxel-1 (all voxels, or a process's
// held range) every one has its own, and with fewer they hold a window of consecutive voxels
// that moves through the grid (the caller keeps track of which voxels are held).
struct NeighbourProducts {
  int nvoxel = 0;    // slots; 0: no products (the routines compute their own)
  int first = 1;     // the voxel number whose products the first slot holds at the start
  int nsubject = 0;
  int p = 0;         // NoParam
  int nrow = 0;      // TotalImg * DimSPD
  bool residuals_ready = false;  // we holds the current scale's products
  struct Release {
    void operator()(double *d) const;
  };
  std::unique_ptr<double[], Release> xwx;  // nvoxel * nsubject * p * p
  std::unique_ptr<double[], Release> xwy;  // nvoxel * nsubject * p
  std::unique_ptr<double[], Release> we;   // nvoxel * nrow
};
// Allocates the products (contents unset); false, with products left empty, when the heap
// refuses.
bool neighbour_products_allocate(NeighbourProducts &products, int nvoxel, int nsubject, int p,
                                 int nrow);
inline std::size_t products_slot(const NeighbourProducts &n, int u) {
  return static_cast<std::size_t>((u - n.first) % n.nvoxel);
}
inline double *products_xwx(const NeighbourProducts &n, int u, int j) {
  return n.xwx.get() + (products_slot(n, u) * n.nsubject + (j - 1)) * n.p * n.p;
}
inline double *products_xwy(const NeighbourProducts &n, int u, int j) {
  return n.xwy.get() + (products_slot(n, u) * n.nsubject + (j - 1)) * n.p;
}
// we(u), entries 0..nrow-1 (row r of the response vector at r-1).
inline double *products_we(const NeighbourProducts &n, int u) {
  return n.we.get() + products_slot(n, u) * n.nrow;
}

// Storage of weighted_fit for subject blocks of up to m = z.block rows and p = z.nparam
// coefficients (the sizes it is constructed with).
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
  WorkingInverseWork rebuild;  // reading a rebuilt WorkingInverse
  const NeighbourProducts *products = nullptr;  // when set and filled, read instead of formed
  WeightedFitWork() = default;  // empty
  explicit WeightedFitWork(const FitSizes &z);
  // The arrays for blocks of z.block rows (arrays/arrays.h).
  template <class Each>
  void arrays(Each &each, const FitSizes &z);
};

// weighted_fit with caller-owned storage (constructed for at least the largest block of
// TimeCount and for z.nparam). Same contract and same results as weighted_fit.
void weighted_fit(const FitSizes &z, double **ExpandedDesign, float *estimate, int *TimeCount,
                  float **VoxelResponse, double *weights, int *list, int N,
                  const WorkingInverseStore &WorkingInverse, WeightedFitWork &w);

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
  WorkingInverseWork rebuild;  // reading a rebuilt WorkingInverse
  DMatrix dcor;            // p x p: the corrected meat (only with a correction)
  SmallSampleWork small;   // NoSubject x p (only with a correction)
  const NeighbourProducts *products = nullptr;  // when set, filled and ready, read instead
  WeightedCovWork() = default;  // empty
  // For blocks of sizes.block rows, sizes.nparam coefficients and the correction sizes.sandwich.
  explicit WeightedCovWork(const FitSizes &sizes);
  // The arrays for blocks of z.block rows and the correction z.sandwich (arrays/arrays.h).
  template <class Each>
  void arrays(Each &each, const FitSizes &z);
};

// robust_covariance_weighted with caller-owned storage; same contract and results when
// w.kind is none (and then returns false); sizes as z gives them (nsubject, dimspd, nparam;
// z.sandwich is not read). With kc or md the meat is
// sum_j t_j' t_j'^T, t_j = X_j^T z_j adjusted by smallsample_meat with the subject's bread
// term U_j = sum_i w_i X_j^T M_ij X_j and B as accumulated; the result is true when the
// eigenvalue cap fired for some subject, and plain, when not null (1..NoParam square),
// receives the uncorrected covariance, bit for bit what w.kind none gives.
bool robust_covariance_weighted(const FitSizes &z, float **VoxelResponse, double **ExpandedDesign,
                                int *TimeCount, float **EstimateTable, double **BetaCovariance,
                                double *weights, int *list, int N,
                                const WorkingInverseStore &WorkingInverse, WeightedCovWork &w,
                                double **plain = nullptr);

// xwx(v, j) and xwy(v, j) of voxel v for every subject j = 1..z.nsubject (step-1 data only;
// n_j = TimeCount[j] * z.dimspd rows, p = z.nparam).
void neighbour_products_voxel(const FitSizes &z, double **ExpandedDesign, int *TimeCount,
                              float **VoxelResponse, const WorkingInverseStore &WorkingInverse,
                              int v, NeighbourProducts &products, WeightedFitWork &w);
// we(u) of voxel u from its current estimate EstimateTable[u][1..z.nparam].
void residual_products_voxel(const FitSizes &z, float **VoxelResponse, double **ExpandedDesign,
                             int *TimeCount, float **EstimateTable,
                             const WorkingInverseStore &WorkingInverse, int u,
                             NeighbourProducts &products, WeightedCovWork &w);

}  // namespace torva

#endif
