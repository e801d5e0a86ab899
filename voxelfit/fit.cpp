// Per-voxel estimating-equation fit: least-squares start, working-inverse blocks, update.
#include <cmath>
#include <cstdlib>

#include "voxelfit/voxelfit.h"

namespace torva {

// Fits one voxel's coefficients by weighted estimating equations and keeps the weights for later
// use. fit_voxel takes an unweighted least-squares start, then runs rounds in which the current
// residuals give a working correlation, that gives one inverse covariance block per subject, and
// the blocks give a coefficient update with fresh residuals. The blocks are then stored either as
// packed triangles or as the few parameters from which the same routine can build them again.
// Arrays are 1-based, subjects lie one after another in the expanded rows, and scratch records are
// reused between calls, so what a step does not overwrite survives from the call before.
int max_time_count(const int *TimeCount, int nsubject) {
  int m = 0;
  for (int j = 1; j <= nsubject; ++j)
    if (TimeCount[j] > m) m = TimeCount[j];
  return m;
}

// Copies rows s+1 to s+n into the top of xj. The caller keeps s as the number of expanded rows
// before the subject, so it has to advance s by n after each one.
void subject_rows(double **ExpandedDesign, int s, int n, int nparam, double **xj) {
  for (int a = 1; a <= n; ++a)
    for (int p = 1; p <= nparam; ++p) xj[a][p] = ExpandedDesign[s + a][p];
}

// The blocks are kept in float, but the products that use them are accumulated in double.
void widen_block(float **W, int n, double **wj) {
  for (int a = 1; a <= n; ++a)
    for (int b = 1; b <= n; ++b) wj[a][b] = static_cast<double>(W[a][b]);
}

// The buffer comes from std::malloc in working_inverse_store, so it has to go back through
// std::free and not delete.
void WorkingInverseStore::Release::operator()(float *p) const { std::free(p); }

// Counts lower triangles with their diagonals. Image counts 3 and 2 with dimspd 2 give orders 6
// and 4, hence 21 + 10 = 31 floats per voxel. The cast comes before the multiplication so that the
// arithmetic is done in size_t.
std::size_t working_inverse_floats(const int *TimeCount, int nsubject, int dimspd) {
  std::size_t n = 0;
  for (int j = 1; j <= nsubject; ++j) {
    const std::size_t nj = static_cast<std::size_t>(TimeCount[j]) * dimspd;
    n += nj * (nj + 1) / 2;
  }
  return n;
}

namespace {

// Floats of one voxel's record: the packed blocks, or Sigma and alpha.
std::size_t record_floats(const int *TimeCount, int nsubject, int dimspd, bool rebuilt) {
  // The rebuilt record does not grow with the number of subjects or images: dimspd 2 takes 4 + 2 =
  // 6 floats.
  return rebuilt ? static_cast<std::size_t>(dimspd) * dimspd + dimspd
                 : working_inverse_floats(TimeCount, nsubject, dimspd);
}

}  // namespace

// One list of shapes serves both allocation and byte counting, depending on the visitor passed as
// each. An array added to the store belongs here, or the memory estimate and the real allocation
// drift apart.
template <class Each>
void WorkingInverseStore::arrays(Each &each, int subjects, int M, bool rebuilt_form) {
  each(order, 1, subjects);
  each(offset, 1, subjects);
  if (rebuilt_form) {
    each(time_count, 1, subjects);
    // With no images at all M is 0, and the column range is held at one entry instead of becoming
    // empty.
    each(time_point, 1, subjects, 1, M > 0 ? M : 1);
  }
}
template void WorkingInverseStore::arrays(AllocateArrays &, int, int, bool);
template void WorkingInverseStore::arrays(CountArrays &, int, int, bool);

// Predicts the size of a store without allocating it, by running the counting visitor over an
// empty one. The voxel block is added by hand because working_inverse_store obtains it outside
// arrays().
double working_inverse_store_bytes(long nvoxel, int nsubject, const int *TimeCount, int dimspd, bool rebuilt) {
  WorkingInverseStore empty;
  CountArrays count;
  empty.arrays(count, nsubject, max_time_count(TimeCount, nsubject), rebuilt);
  const double floats = static_cast<double>(record_floats(TimeCount, nsubject, dimspd, rebuilt)) *
                        static_cast<double>(nvoxel > 0 ? nvoxel : 0);
  // The product is formed in double, so a very large request is reported as a size instead of
  // wrapping. The one-byte minimum matches the allocation made for an empty store.
  count.block(floats > 0.0 ? floats * sizeof(float) : 1.0);
  return count.bytes;
}

WorkingInverseStore working_inverse_store(int nvoxel, int nsubject, const int *TimeCount,
                                          int dimspd, float **TimePoint) {
  WorkingInverseStore s;
  s.nvoxel = nvoxel;
  s.nsubject = nsubject;
  s.dimspd = dimspd;
  // The TimePoint argument selects the form: null keeps packed inverses, anything else keeps Sigma
  // and alpha and copies the image counts and times needed to rebuild the blocks.
  s.rebuilt = TimePoint != nullptr;
  AllocateArrays allocate;
  s.arrays(allocate, nsubject, max_time_count(TimeCount, nsubject), s.rebuilt);
  long at = 0;
  for (int j = 1; j <= nsubject; ++j) {
    const long nj = static_cast<long>(TimeCount[j]) * dimspd;
    s.order[j] = static_cast<int>(nj);
    // Offsets count floats from the start of a voxel's record: orders 6 and 4 give offsets 0 and
    // 21. In the rebuilt form they all stay 0, as the record is not divided by subject.
    s.offset[j] = static_cast<int>(at);
    if (!s.rebuilt) at += nj * (nj + 1) / 2;
  }
  if (s.rebuilt) {
    for (int j = 1; j <= nsubject; ++j) {
      s.time_count[j] = TimeCount[j];
      for (int k = 1; k <= TimeCount[j]; ++k) s.time_point[j][k] = TimePoint[j][k];
    }
  }
  s.per_voxel = record_floats(TimeCount, nsubject, dimspd, s.rebuilt);
  const std::size_t count = s.per_voxel * static_cast<std::size_t>(nvoxel > 0 ? nvoxel : 0);
  // Dividing the limit by the element size tests the byte count without forming a product that
  // could wrap to a small number.
  if (count > static_cast<std::size_t>(-1) / sizeof(float)) fatal_error("error in fmatrix4", StopKind::Memory);
  // malloc(0) may return null, which the next line would take for a failure, so an empty store
  // still asks for one byte.
  float *block = static_cast<float *>(std::malloc(count > 0 ? count * sizeof(float) : 1));
  if (!block) fatal_error("error in fmatrix4", StopKind::Memory);
  s.data.reset(block);
  return s;
}

// widen_packed_block refills only the diagonal of alpha for a voxel, so the other entries keep the
// zeros set here. Sigma needs no start value because it is overwritten whole.
WorkingInverseWork::WorkingInverseWork(int rows, int dimspd) : m(rows) {
  AllocateArrays allocate;
  arrays(allocate, rows, dimspd);
  for (int a = 1; a <= dimspd; ++a)
    for (int b = 1; b <= dimspd; ++b) alpha[a][b] = 0.0f;
}

template <class Each>
void WorkingInverseWork::arrays(Each &each, int rows, int dimspd) {
  each(v, 1, rows, 1, rows);
  each(block, 1, rows, 1, rows);
  each(sigma, 1, dimspd, 1, dimspd);
  each(alpha, 1, dimspd, 1, dimspd);
  svd.arrays(each, rows);
}
template void WorkingInverseWork::arrays(AllocateArrays &, int, int);
template void WorkingInverseWork::arrays(CountArrays &, int, int);

void store_working_inverse(float ***slice, float **CompCovariance, float **CorrParam, int K,
                           WorkingInverseStore &store) {
  if (!store.rebuilt) {
    pack_working_inverse(slice, K, store);
    return;
  }
  const int d = store.dimspd;
  // Records follow each other by voxel number counted from store.first, so K must lie in the range
  // the store holds. The cast widens the index before it is multiplied by the record length. With
  // d = 2 the record reads S11, S12, S21, S22, then the two alpha diagonals, and
  // widen_packed_block relies on that order.
  float *out = store.data.get() + static_cast<std::size_t>(K - store.first) * store.per_voxel;
  for (int a = 1; a <= d; ++a)
    for (int b = 1; b <= d; ++b) *out++ = CompCovariance[a][b];
  for (int c = 1; c <= d; ++c) *out++ = CorrParam[c][c];
}

// Writes the lower triangle row by row, which is enough because the blocks are symmetric. Entry
// (a, b) lands at a(a-1)/2 + b - 1 within its block, so (3, 2) is at position 4.
void pack_working_inverse(float ***slice, int K, WorkingInverseStore &store) {
  for (int j = 1; j <= store.nsubject; ++j) {
    const int n = store.order[j];
    float *out = working_inverse_block(store, K, j);
    float **W = slice[j];
    for (int a = 1; a <= n; ++a)
      for (int b = 1; b <= a; ++b) *out++ = W[a][b];
  }
}

// Gives subject j's inverse as a full square in double, whichever form the store has. The rebuilt
// form needs a work record with room for n rows, while the packed form does not touch work, so
// null will do there.
void widen_packed_block(const WorkingInverseStore &store, int K, int j, double **wj,
                        WorkingInverseWork *work) {
  const int n = store.order[j];
  if (store.rebuilt) {
    if (n == 0) return;
    const int d = store.dimspd;
    const float *in = store.data.get() + static_cast<std::size_t>(K - store.first) * store.per_voxel;
    for (int a = 1; a <= d; ++a)
      for (int b = 1; b <= d; ++b) work->sigma[a][b] = *in++;
    for (int c = 1; c <= d; ++c) work->alpha[c][c] = *in++;
    // This is the routine the fit itself used, fed with the stored floats, so the block comes out
    // as it was during the fit.
    build_subject_inverse(work->sigma, work->alpha, j, store.time_count[j], d, store.time_point,
                          work->v, work->block, work->svd);
    for (int a = 1; a <= n; ++a)
      for (int b = 1; b <= n; ++b) wj[a][b] = static_cast<double>(work->v[a][b]);
    return;
  }
  const float *in = working_inverse_block(store, K, j);
  for (int a = 1; a <= n; ++a)
    for (int b = 1; b <= a; ++b) {
      // Reads in the order pack_working_inverse wrote and mirrors each value across the diagonal.
      const double w = static_cast<double>(*in++);
      wj[a][b] = w;
      wj[b][a] = w;
    }
}

// ---- Working storage ----------------------------------------------------------------------

GeeWork::GeeWork(const FitSizes &z) {
  AllocateArrays allocate;
  arrays(allocate, z);
}

template <class Each>
void GeeWork::arrays(Each &each, const FitSizes &z) {
  // The per-subject matrices have z.block rows and are refilled for one subject after another, so
  // z.block must be at least the largest image count times dimspd.
  const int rows = z.block, p = z.nparam;
  m = rows;
  each(xj, 1, rows, 1, p);
  each(xjt, 1, p, 1, rows);
  each(wj, 1, rows, 1, rows);
  each(hj, 1, p, 1, rows);
  each(rj, 1, rows, 1, 1);
  each(hx, 1, p, 1, p);
  each(hr, 1, p, 1, 1);
  each(a, 1, p, 1, p);
  each(b, 1, p);
  each(af, 1, p, 1, p);
  each(ainvf, 1, p, 1, p);
  svd.arrays(each, p);
}
template void GeeWork::arrays(AllocateArrays &, const FitSizes &);
template void GeeWork::arrays(CountArrays &, const FitSizes &);

FitWork::FitWork(const FitSizes &z) {
  AllocateArrays allocate;
  arrays(allocate, z);
}

template <class Each>
void FitWork::arrays(Each &each, const FitSizes &z) {
  m = z.block;
  // fit_voxel takes this extent when it clears the working-inverse blocks, so those blocks need
  // the same order.
  each(xty, 1, z.nparam);
  each(comp_covariance, 1, z.dimspd, 1, z.dimspd);
  each(corr_param, 1, z.dimspd, 1, z.dimspd);
  each(block, 1, z.block, 1, z.block);
  svd.arrays(each, z.block);
  corr.arrays(each, z);
  gee.arrays(each, z);
}
template void FitWork::arrays(AllocateArrays &, const FitSizes &);
template void FitWork::arrays(CountArrays &, const FitSizes &);

// ---- Least-squares start ------------------------------------------------------------------

void ols_start(const FitSizes &z, double *EstimateVector, double *Residual, double **ExpandedDesign,
               double **XtXInverse, double *y, double *xty) {
  // Computes (X^T X)^-1 (X^T y). Forming X^T y first leaves only vectors to store, and xty must be
  // complete before the next loop reads it.
  const int nrow = z.total_images * z.dimspd, np = z.nparam;
  for (int p = 1; p <= np; ++p) {
    double s = 0.0;
    for (int r = 1; r <= nrow; ++r) s += ExpandedDesign[r][p] * y[r];
    xty[p] = s;
  }
  for (int p = 1; p <= np; ++p) {
    double s = 0.0;
    for (int q = 1; q <= np; ++q) s += XtXInverse[p][q] * xty[q];
    EstimateVector[p] = s;
  }
  // Residuals wait until every coefficient is known. They feed the first correlation estimate in
  // fit_voxel.
  for (int r = 1; r <= nrow; ++r) {
    double fit = 0.0;
    for (int p = 1; p <= np; ++p) fit += ExpandedDesign[r][p] * EstimateVector[p];
    Residual[r] = y[r] - fit;
  }
}

void ols_start(const FitSizes &z, double *EstimateVector, double *Residual, double **ExpandedDesign,
               double **XtXInverse, double *y) {
  DVector xty(1, z.nparam);
  ols_start(z, EstimateVector, Residual, ExpandedDesign, XtXInverse, y, xty);
}

// ---- Working-inverse blocks -----------------------------------------------------------------

void build_subject_inverse(float **CompCovariance, float **CorrParam, int j, int T, int dimspd,
                           float **TimePoint, float **V, float **block, SvdPowWork &svd) {
  // V is filled with the subject's covariance and ends up holding its inverse.
  const int n = T * dimspd;
  for (int k = 1; k <= T; ++k)
    for (int l = k; l <= T; ++l) {
      // The temporal factor belongs to the component of the image listed first (image k
      // here, as k < l): the block scales Sigma row by row. One power per row o serves every
      // column m (the same arguments give the same value).
      const float dist = std::fabs(TimePoint[j][k] - TimePoint[j][l]);
      for (int o = 1; o <= dimspd; ++o) {
        // The absolute value keeps pow from returning NaN for a negative base with a fractional
        // time gap. With alpha 0.5 and times 1 and 3 the factor is 0.25, so a Sigma entry of 4
        // becomes 1. Two images at the same time get factor 1, even when alpha is 0.
        const double factor =
            k == l ? 1.0
                   : std::pow(static_cast<double>(std::fabs(CorrParam[o][o])), static_cast<double>(dist));
        for (int m = 1; m <= dimspd; ++m) {
          const float value =
              k == l ? CompCovariance[o][m]
                     : static_cast<float>(static_cast<double>(CompCovariance[o][m]) * factor);
          // Rows run by image, then component: with dimspd 3, image 2 component 1 is row 4. The
          // second write puts the transpose below the diagonal, since scaling by row leaves the
          // block itself unsymmetric.
          V[(k - 1) * dimspd + o][(l - 1) * dimspd + m] = value;
          V[(l - 1) * dimspd + m][(k - 1) * dimspd + o] = value;
        }
      }
    }
  for (int a = 1; a <= n; ++a)
    for (int b = 1; b <= n; ++b) block[a][b] = V[a][b];
  // V receives the result, which is why the covariance was first copied to block as the input.
  svdpow(block, V, n, -1.0, svd);
}

void build_working_inverse(const FitSizes &z, float **CompCovariance, float **CorrParam,
                           float ***WorkingInverseSlice, int *TimeCount, float **TimePoint,
                           float **block, SvdPowWork &svd) {
  const int dimspd = z.dimspd;
  for (int j = 1; j <= z.nsubject; ++j) {
    const int T = TimeCount[j], n = T * dimspd;
    // A subject without images has nothing to invert, and its slice keeps whatever the caller put
    // there.
    if (n == 0) continue;
    build_subject_inverse(CompCovariance, CorrParam, j, T, dimspd, TimePoint,
                          WorkingInverseSlice[j], block, svd);
  }
}

void build_working_inverse(const FitSizes &z, float **CompCovariance, float **CorrParam,
                           float ***WorkingInverseSlice, int *TimeCount, float **TimePoint) {
  const int m = z.block;
  FMatrix block(1, m, 1, m);
  SvdPowWork svd(m);
  build_working_inverse(z, CompCovariance, CorrParam, WorkingInverseSlice, TimeCount, TimePoint,
                        block, svd);
}

// ---- Estimating-equation update ---------------------------------------------------------------

void gee_update(const FitSizes &z, double **ExpandedDesign, float ***WorkingInverseSlice,
                double *Residual, double *beta, int *TimeCount, double *y, GeeWork &w) {
  const int np = z.nparam, dimspd = z.dimspd, nrow = z.total_images * dimspd;
  // a collects the sum of X_j^T W_j X_j and b the sum of X_j^T W_j r_j, so both have to start from
  // zero on every call.
  for (int p = 1; p <= np; ++p) {
    w.b[p] = 0.0;
    for (int q = 1; q <= np; ++q) w.a[p][q] = 0.0;
  }
  int s = 0;  // rows of the subjects before j
  for (int j = 1; j <= z.nsubject; ++j) {
    const int n = TimeCount[j] * dimspd;
    if (n == 0) continue;
    subject_rows(ExpandedDesign, s, n, np, w.xj);
    widen_block(WorkingInverseSlice[j], n, w.wj);
    for (int a = 1; a <= n; ++a) w.rj[a][1] = Residual[s + a];
    dtranspose(w.xj, n, np, w.xjt);
    // X_j^T W_j is formed once and used for both the matrix and the right-hand side.
    dmatmul(w.xjt, np, n, w.wj, n, w.hj);
    dmatmul(w.hj, np, n, w.xj, np, w.hx);
    dmatmul(w.hj, np, n, w.rj, 1, w.hr);
    for (int p = 1; p <= np; ++p) {
      for (int q = 1; q <= np; ++q) w.a[p][q] += w.hx[p][q];
      w.b[p] += w.hr[p][1];
    }
    s += n;
  }
  // The inverse replaces the sum in w.a, and the loop below reads it from there.
  dinverse_single(w.a, w.a, np, w.af, w.ainvf, w.svd);
  for (int p = 1; p <= np; ++p) {
    double delta = 0.0;
    for (int q = 1; q <= np; ++q) delta += w.a[p][q] * w.b[q];
    // The solution is a step added to beta, so Residual must belong to the beta passed in. With
    // one coefficient, a sum of 4 and a right-hand side of 2 move beta by 0.5.
    beta[p] += delta;
  }
  // Recomputed from y with the finished beta, not adjusted by the step, so rounding does not build
  // up over the passes.
  for (int r = 1; r <= nrow; ++r) {
    double fit = 0.0;
    for (int p = 1; p <= np; ++p) fit += ExpandedDesign[r][p] * beta[p];
    Residual[r] = y[r] - fit;
  }
}

void gee_update(const FitSizes &z, double **ExpandedDesign, float ***WorkingInverseSlice,
                double *Residual, double *beta, int *TimeCount, double *y) {
  GeeWork w(z);
  gee_update(z, ExpandedDesign, WorkingInverseSlice, Residual, beta, TimeCount, y, w);
}

// ---- The fit ---------------------------------------------------------------------------------

void fit_voxel(const FitSizes &z, double *EstimateVector, double *Residual, double **ExpandedDesign,
               double **XtXInverse, double *y, int *TimeCount, float ***WorkingInverseSlice,
               float **TimePoint, int *ImageOffset, FitWork &w) {
  ols_start(z, EstimateVector, Residual, ExpandedDesign, XtXInverse, y, w.xty);
  const int m = w.m, dimspd = z.dimspd, noparam = z.nparam;
  // The slices are reused from voxel to voxel, and a build fills only the leading n_j by n_j part
  // and skips subjects without images. Clearing the full extent stops an earlier voxel's values
  // from remaining.
  for (int j = 1; j <= z.nsubject; ++j)
    for (int a = 1; a <= m; ++a)
      for (int b = 1; b <= m; ++b) WorkingInverseSlice[j][a][b] = 0.0f;
  // Three passes, no convergence test: Sigma and alpha, and with them W_j, are re-estimated
  // from the residuals of the latest update before each update.
  for (int pass = 1; pass <= 3; ++pass) {
    estimate_working_corr(z, Residual, TimeCount, w.comp_covariance, w.corr_param, TimePoint,
                          ImageOffset, w.corr);
    build_working_inverse(z, w.comp_covariance, w.corr_param, WorkingInverseSlice, TimeCount,
                          TimePoint, w.block, w.svd);
    // After the last pass the blocks, Sigma and alpha still date from before this final update,
    // while Residual and the coefficients date from after it. The blocks and parameters therefore
    // match each other, as the rebuilt store requires.
    gee_update(z, ExpandedDesign, WorkingInverseSlice, Residual, EstimateVector, TimeCount, y,
               w.gee);
  }
  // EstimateVector needs nparam + 2 * dimspd entries. With 4 coefficients and dimspd 2, entries 5
  // and 6 take the diagonal of Sigma and entries 7 and 8 that of alpha.
  for (int c = 1; c <= dimspd; ++c) {
    EstimateVector[noparam + c] = w.comp_covariance[c][c];
    EstimateVector[noparam + dimspd + c] = w.corr_param[c][c];
  }
}

// Allocates and frees a whole FitWork per call; a loop over voxels should keep one and use the
// overload above.
void fit_voxel(const FitSizes &z, double *EstimateVector, double *Residual, double **ExpandedDesign,
               double **XtXInverse, double *y, int *TimeCount, float ***WorkingInverseSlice,
               float **TimePoint, int *ImageOffset) {
  FitWork w(z);
  fit_voxel(z, EstimateVector, Residual, ExpandedDesign, XtXInverse, y, TimeCount,
            WorkingInverseSlice, TimePoint, ImageOffset, w);
}

}  // namespace torva
