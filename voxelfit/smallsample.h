// Small-sample corrections of the sandwich covariance.
//
// With few subjects the empirical meat D = sum_j s_j s_j^T underestimates the spread of the
// estimating functions: each residual vector is shrunk by its own subject's leverage. Both
// corrections undo that shrinkage subject by subject before the outer product is taken:
//
//   kc:  s_j' = (I - G_j B^-1)^(-1/2) s_j   (each residual vector times (I - H_jj)^(-1/2))
//   md:  s_j' = (I - G_j B^-1)^(-1)   s_j   (each residual vector times (I - H_jj)^(-1))
//
// where G_j is subject j's bread term (X_j^T W_j X_j in step 1, the weighted sum U_j in the
// adaptive steps), B = sum_j G_j, s_j the subject's estimating function and
// H_jj = X_j B^-1 X_j^T W_j its leverage block. The P x P form used here equals the
// n_j x n_j form on the residuals (X_j^T W_j f(H_jj) = f(G_j B^-1) X_j^T W_j for any power
// series f) and needs no n_j x n_j inverse. For md the resulting sandwich
// B^-1 (sum_j s_j' s_j'^T) B^-1 equals sum_j (B - G_j)^-1 s_j s_j^T (B - G_j)^-1.
//
// G_j B^-1 is not symmetric, but I - G_j B^-1 = B^(1/2) (I - S_j) B^(-1/2) with
// S_j = B^(-1/2) G_j B^(-1/2) symmetric, so the powers are taken through the eigenvalues mu of
// S_j, which lie in [0, 1] when every G_j is positive semi-definite. An eigenvalue above
// SandwichEigenCap (a subject that carries nearly all the information on some combination of
// coefficients) is lowered to the cap, so the factor stays finite (at most 10 for kc, 100 for
// md) and the result is never NaN or infinite for finite input; the routines report it.
//
// Everything is double precision; the eigen decompositions are cyclic Jacobi rotations in a
// fixed order, so the same input gives the same bits. Arrays are 1-based.
#ifndef TORVA_VOXELFIT_SMALLSAMPLE_H
#define TORVA_VOXELFIT_SMALLSAMPLE_H

#include <vector>

#include "arrays/arrays.h"

namespace torva {

enum class SandwichKind { none, kc, md };

// Largest eigenvalue of B^(-1/2) G_j B^(-1/2) used by the corrections.
constexpr double SandwichEigenCap = 0.99;

// Working storage for `subjects` subjects and P = `order` coefficients: the per-subject bread
// terms and estimating functions that the caller fills, and the decomposition of B.
struct SmallSampleWork {
  int order = 0, subjects = 0;
  std::vector<DMatrix> bread;  // [1..subjects] (entry 0 empty): order square, G_j (or U_j)
  DMatrix score;               // 1..subjects x 1..order: s_j (or t_j)
  DMatrix bhalf;               // order square: B^(1/2)
  DMatrix bmhalf;              // order square: B^(-1/2) (pseudo-inverse on B's null space)
  DMatrix sj;                  // order square: S_j, destroyed by its decomposition
  DMatrix vj;                  // order square: eigenvectors of S_j (columns)
  DMatrix evec;                // order square: eigenvectors of B (columns)
  DVector eval;                // 1..order: eigenvalues of B, then of S_j
  DVector y, z;                // 1..order
  DVector adjusted;            // 1..order: one subject's adjusted estimating function
  SmallSampleWork() = default;  // empty
  SmallSampleWork(int subjects, int order);
  template <class Each>
  void arrays(Each &each, int subjects, int order);  // arrays/arrays.h
};

// Eigen decomposition of the symmetric A (n x n, only read): A = V diag(d) V^T, d[1..n]
// unsorted, V orthogonal with the eigenvectors as columns (n x n, must not alias A). Cyclic
// Jacobi in double, rows p < q in increasing order, until the off-diagonal part is below
// 1e-30 of A's squared norm or after 60 sweeps. a is n x n scratch (overwritten); it may be A
// itself, which is then destroyed.
void symeig(double **A, int n, double *d, double **V, double **a);

// Decomposes B (P x P, symmetric, only read) for the adjustments that follow: B^(1/2) and
// B^(-1/2), eigenvalues at or below 1e-12 of the largest (and negative ones) taken as 0.
void smallsample_prepare(SmallSampleWork &w, double **B);

// adjusted (1..P) = (I - G B^-1)^(-a) s with a = 1/2 (kc) or 1 (md), B the matrix of the last
// smallsample_prepare; directions in B's null space pass unchanged. kind none copies s.
// Returns true when an eigenvalue of B^(-1/2) G B^(-1/2) exceeded SandwichEigenCap and was
// capped. adjusted may alias s; G is only read.
bool smallsample_adjust(SmallSampleWork &w, double **G, const double *s, double *adjusted,
                        SandwichKind kind);

// The corrected meat D (P x P, overwritten) = sum_j s_j' s_j'^T over j = 1..subjects in order,
// s_j' the adjustment of w.score[j] with bread w.bread[j] and B = sum of the breads as given
// (the caller's accumulated B). Returns the number of subjects whose eigenvalue was capped.
// The breads and scores are only read.
int smallsample_meat(SmallSampleWork &w, double **B, SandwichKind kind, double **D);

}  // namespace torva

#endif
