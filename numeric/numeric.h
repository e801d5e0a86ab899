// Numerical toolkit: the routines every statistic of the analysis rests on. All matrices are index-range arrays, 1-based
// unless stated otherwise.
#ifndef TORVA_NUMERIC_NUMERIC_H
#define TORVA_NUMERIC_NUMERIC_H

#include "arrays/arrays.h"

namespace torva {

// ---- Singular value decomposition -------------------------------------------------------
// A (m x n, m >= n) = U diag(w) V^T by Golub-Reinsch. On return a holds U, w the singular
// values (unsorted) and v the right singular vectors as columns. Double precision except
// the hypotenuses (safe_hypot, single precision) and the rounded reciprocal of w[i] in the
// left-hand accumulation. At most 60 sweeps per singular value; non-convergence is silent.
// m < n ends the run with "SVDCMP: You must augment A with extra zero rows".
void svdcmp(double **a, int m, int n, double *w, double **v);

// sqrt(a^2 + b^2) in single precision without forming a^2 or b^2 directly.
float safe_hypot(float a, float b);

// ---- Symmetric matrix power ---------------------------------------------------------------
// R = V diag(w') V^T from the SVD of A (n x n, 1-based, single precision in and out).
// Works in double; w'_j = |w_j|^p where |w_j| > 1e-9, else 0; when log10(wmax)-log10(wmin),
// rounded to single precision, exceeds 6, every non-zero w_j first gains 1e-6 * wmax.
// R is exactly symmetric. A is unchanged and must not alias R.
void svdpow(float **A, float **R, int n, double p);

// Working storage of svdpow for matrices of order up to `order` (the double copy, V, the
// singular values and the superdiagonal). One record serves any number of calls, one at a
// time, with results bit-identical to the allocating form: nothing is read before written.
struct SvdPowWork {
  int order = 0;
  DVector b;  // 0..order^2-1: the double copy of A, then U, row after row (n per row)
  DVector v;  // 0..order^2-1: right singular vectors, row after row (n per row)
  DVector w;  // 1..order: singular values, then their powers
  DVector e;  // 1..order: superdiagonal of the bidiagonal form
  SvdPowWork() = default;
  explicit SvdPowWork(int n) : order(n) {
    AllocateArrays allocate;
    arrays(allocate, n);
  }
  // The arrays for order n (arrays/arrays.h: one list to allocate and to count).
  template <class Each>
  void arrays(Each &each, int n) {
    each(b, 0, n * n - 1);
    each(v, 0, n * n - 1);
    each(w, 1, n);
    each(e, 1, n);
  }
};
// svdpow with caller-owned storage; n <= work.order.
void svdpow(float **A, float **R, int n, double p, SvdPowWork &work);

// Ainv = A^-1 (n x n, double) with the inversion in single precision, as every inversion of
// the analysis is: A is rounded to float into af, svdpow(af, ainvf, n, -1) and the result
// widened into Ainv. af and ainvf are caller-provided float n x n work matrices, work of
// order at least n; Ainv may be A.
void dinverse_single(double **A, double **Ainv, int n, float **af, float **ainvf,
                     SvdPowWork &work);

// D (r x k) = P (r x c) * Q (c x k), double, sums in increasing order of the inner index:
// each D[i][j] starts from +0.0 and accumulates P[i][l] * Q[l][j] for l = 1..c. The running
// sum is kept in a local double and stored once (the same additions in the same order as
// summing in place). D must not alias P or Q. Inline: the per-voxel products are small and
// many.
inline void dmatmul(double **P, int r, int c, double **Q, int k, double **D) {
  for (int i = 1; i <= r; ++i) {
    const double *p = P[i];
    double *d = D[i];
    for (int j = 1; j <= k; ++j) {
      double sum = 0.0;
      for (int l = 1; l <= c; ++l) sum += p[l] * Q[l][j];
      d[j] = sum;
    }
  }
}
// T (c x r) = M^T for M (r x c).
void dtranspose(double **M, int r, int c, double **T);
// "\n", then each row as "%f," per entry and "\n", on the run's console.
void dmatprint(const Run &run, double **M, int r, int c);

// ---- Cholesky -----------------------------------------------------------------------------
// Single-precision Cholesky of the symmetric matrix whose upper triangle (1..n) is given:
// the factor below the diagonal goes into a's strictly lower triangle, its diagonal into
// p. Prints " choldc failed" on the run's console for every pivot <= 0 and carries on.
void choldc(const Run &run, float **a, int n, float *p);

// ---- Incomplete beta ------------------------------------------------------------------------
double ln_gamma(double xx);
double beta_continued_fraction(double a, double b, double x);
// Regularised incomplete beta I_x(a, b), double. x outside [0, 1] ends the run with
// "Bad x in routine BETAI".
double betai(double a, double b, double x);

// ---- Chi-square quantiles ---------------------------------------------------------------------
// Fills table[d][k] (d = 1..100, k = 1..9) with the chi-square quantile of d degrees of
// freedom at lower-tail probability k/10, rounded to 4 decimals, as the nearest float.
void fill_chisq_table(float **table);

// ---- Golden-section minimiser -------------------------------------------------------------
using Objective = double (*)(double x, double **table, int count);
// Minimises objective on [a, c] from the interior point b; stops when
// |x3 - x0| <= tol (|x1| + |x2|) or after 100 narrowing steps. Writes the abscissa of the
// better interior point to *xmin and returns the objective there.
double goldsect(double a, double b, double c, Objective objective, double tol, double *xmin,
                double **table, int count);

// The same search with the objective told which trial point it is evaluating. Nodes: 0 and
// 1 are the first two points (x1, then x2); the point of narrowing step k (k = 1, 2, ...) is
// node 2 * (node of step k-1 or 1 at k = 1) + 1 when [x0, x1] was discarded, + 0 otherwise,
// so step k's points are the nodes 2^k .. 2^(k+1)-1. From step GoldsectMaxDepth on, the node
// is -k while every step so far discarded [x2, x3] (the spine: the search closing in on a,
// node 2^k below that step), else -1. The trial point of a node depends only on a, b and c.
constexpr int GoldsectMaxDepth = 24;
constexpr int GoldsectMaxSteps = 100;
using NodeObjective = double (*)(double x, long node, void *context);
double goldsect_nodes(double a, double b, double c, NodeObjective objective, void *context,
                      double tol, double *xmin);
// The trial point of every node of steps 0..depth (depth < GoldsectMaxDepth) into
// x[0 .. 2^(depth+1) - 1], formed by the search's own arithmetic.
void goldsect_trial_points(double a, double b, double c, int depth, double *x);
// The trial points of the spine, step k = 1..steps into x[k].
void goldsect_spine_points(double a, double b, double c, int steps, double *x);

}  // namespace torva

#endif
