// Small-sample corrections of the sandwich covariance (see smallsample.h).
#include "voxelfit/smallsample.h"

#include <cmath>
#include <cstddef>

namespace torva {

// Builds the meat of the sandwich from scores corrected for each subject's leverage.
// smallsample_meat decomposes B once, then adjusts each subject's score through the eigenvalues of
// its own S_j and adds the outer product to D. The vectors eval, y and z are shared scratch:
// smallsample_adjust overwrites what smallsample_prepare left there, and just bhalf and bmhalf
// carry over from one subject to the next. A new B therefore needs a new prepare before any
// adjustment.
SmallSampleWork::SmallSampleWork(int nsubjects, int p) {
  AllocateArrays allocate;
  arrays(allocate, nsubjects, p);
}

template <class Each>
void SmallSampleWork::arrays(Each &each, int nsubjects, int p) {
  order = p;
  subjects = nsubjects;
  each(score, 1, nsubjects, 1, p);
  each(bhalf, 1, p, 1, p);
  each(bmhalf, 1, p, 1, p);
  each(sj, 1, p, 1, p);
  each(vj, 1, p, 1, p);
  each(evec, 1, p, 1, p);
  each(eval, 1, p);
  each(y, 1, p);
  each(z, 1, p);
  each(adjusted, 1, p);
  each(bread, 1, nsubjects, 1, p, 1, p);
}
template void SmallSampleWork::arrays(AllocateArrays &, int, int);
template void SmallSampleWork::arrays(CountArrays &, int, int);

void symeig(double **A, int n, double *d, double **V, double **a) {
  double norm = 0.0;
  for (int r = 1; r <= n; ++r)
    for (int c = 1; c <= n; ++c) {
      a[r][c] = A[r][c];
      V[r][c] = r == c ? 1.0 : 0.0;
      // The squared norm of A makes the stopping test relative to the scale of the matrix.
      norm += A[r][c] * A[r][c];
    }
  for (int sweep = 1; sweep <= 60; ++sweep) {
    double off = 0.0;
    for (int p = 1; p < n; ++p)
      for (int q = p + 1; q <= n; ++q) off += a[p][q] * a[p][q];
    // The negated comparison is also true for NaN, so such input leaves the loop at once.
    if (!(off > 1e-30 * norm)) break;  // also ends on a zero matrix
    for (int p = 1; p < n; ++p)
      for (int q = p + 1; q <= n; ++q) {
        const double apq = a[p][q];
        // An element that is already zero needs no rotation, and theta would divide by it.
        if (apq == 0.0) continue;
        // The rotation J (J_pp = J_qq = c, J_pq = s, J_qp = -s) with (J^T a J)_pq = 0, using
        // the smaller root t = tan(angle) for stability.
        const double theta = (a[q][q] - a[p][p]) / (2.0 * apq);
        double t;
        // Squaring a theta this large could overflow; 0.5 / theta is what the general formula
        // tends to.
        if (std::fabs(theta) > 1e150)
          t = 0.5 / theta;
        else
          t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
        const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
        for (int k = 1; k <= n; ++k) {
          if (k == p || k == q) continue;
          // Both old values are saved first, since each new element is a mix of the two. Row and
          // column are written together, so a stays exactly symmetric.
          const double akp = a[k][p], akq = a[k][q];
          a[k][p] = a[p][k] = c * akp - s * akq;
          a[k][q] = a[q][k] = s * akp + c * akq;
        }
        a[p][p] -= t * apq;
        a[q][q] += t * apq;
        // Set to exact zero instead of the rounded result of the rotation.
        a[p][q] = a[q][p] = 0.0;
        for (int k = 1; k <= n; ++k) {
          const double vkp = V[k][p], vkq = V[k][q];
          V[k][p] = c * vkp - s * vkq;
          V[k][q] = s * vkp + c * vkq;
        }
      }
  }
  for (int r = 1; r <= n; ++r) d[r] = a[r][r];
}

void smallsample_prepare(SmallSampleWork &w, double **B) {
  const int p = w.order;
  symeig(B, p, w.eval, w.evec, w.sj);
  double top = 0.0;
  for (int i = 1; i <= p; ++i)
    if (w.eval[i] > top) top = w.eval[i];
  // Square roots and inverse square roots of the eigenvalues, 0 where B has no information.
  for (int i = 1; i <= p; ++i) {
    // With a largest eigenvalue of 4 the limit is 4e-12; the eigenvalue 4 itself gives the roots 2
    // and 0.5. Anything at or below the limit gets 0 in both, so its direction drops out of bhalf
    // and bmhalf.
    const bool kept = w.eval[i] > 1e-12 * top && w.eval[i] > 0.0;
    w.y[i] = kept ? std::sqrt(w.eval[i]) : 0.0;
    w.z[i] = kept ? 1.0 / w.y[i] : 0.0;
  }
  for (int r = 1; r <= p; ++r)
    for (int c = 1; c <= p; ++c) {
      double h = 0.0, mh = 0.0;
      for (int i = 1; i <= p; ++i) {
        const double vv = w.evec[r][i] * w.evec[c][i];
        h += vv * w.y[i];
        mh += vv * w.z[i];
      }
      w.bhalf[r][c] = h;
      w.bmhalf[r][c] = mh;
    }
}

bool smallsample_adjust(SmallSampleWork &w, double **G, const double *s, double *adjusted,
                        SandwichKind kind) {
  const int p = w.order;
  if (kind == SandwichKind::none) {
    for (int i = 1; i <= p; ++i) adjusted[i] = s[i];
    return false;
  }
  // S = B^(-1/2) G B^(-1/2), made exactly symmetric from its upper triangle; vj holds
  // G B^(-1/2) on the way.
  for (int r = 1; r <= p; ++r)
    for (int c = 1; c <= p; ++c) {
      double t = 0.0;
      for (int k = 1; k <= p; ++k) t += G[r][k] * w.bmhalf[k][c];
      w.vj[r][c] = t;
    }
  for (int r = 1; r <= p; ++r)
    for (int c = r; c <= p; ++c) {
      double t = 0.0;
      for (int k = 1; k <= p; ++k) t += w.bmhalf[r][k] * w.vj[k][c];
      w.sj[r][c] = w.sj[c][r] = t;
    }
  // Eigenvalues mu into eval, eigenvectors into vj; sj serves as its own scratch.
  symeig(w.sj, p, w.eval, w.vj, w.sj);

  const double power = kind == SandwichKind::kc ? -0.5 : -1.0;
  bool capped = false;
  // y = B^(-1/2) s
  for (int r = 1; r <= p; ++r) {
    double t = 0.0;
    for (int k = 1; k <= p; ++k) t += w.bmhalf[r][k] * s[k];
    w.y[r] = t;
  }
  // z = diag((1 - mu)^power - 1) V^T y
  for (int i = 1; i <= p; ++i) {
    double mu = w.eval[i];
    if (mu > SandwichEigenCap) {
      mu = SandwichEigenCap;
      capped = true;
    }
    double t = 0.0;
    for (int k = 1; k <= p; ++k) t += w.vj[k][i] * w.y[k];
    // At mu = 0.75 the factor is 2 for kc and 4 for md. The cap applied above keeps 1 - mu from
    // reaching zero or going negative.
    const double factor = power == -1.0 ? 1.0 / (1.0 - mu) : 1.0 / std::sqrt(1.0 - mu);
    // Only the change to the score is carried. The part of s that B^(-1/2) removes is thus not
    // lost, as s itself is added back at the end.
    w.z[i] = (factor - 1.0) * t;
  }
  // y = V z, then adjusted = s + B^(1/2) y
  for (int r = 1; r <= p; ++r) {
    double t = 0.0;
    for (int i = 1; i <= p; ++i) t += w.vj[r][i] * w.z[i];
    w.y[r] = t;
  }
  for (int r = 1; r <= p; ++r) {
    double t = 0.0;
    for (int k = 1; k <= p; ++k) t += w.bhalf[r][k] * w.y[k];
    w.z[r] = t;
  }
  // The last read of s, element by element with the write, which is why adjusted may be the same
  // array.
  for (int r = 1; r <= p; ++r) adjusted[r] = s[r] + w.z[r];
  return capped;
}

int smallsample_meat(SmallSampleWork &w, double **B, SandwichKind kind, double **D) {
  const int p = w.order;
  for (int r = 1; r <= p; ++r)
    for (int c = 1; c <= p; ++c) D[r][c] = 0.0;
  smallsample_prepare(w, B);
  int capped = 0;
  const double *a = w.adjusted;
  for (int j = 1; j <= w.subjects; ++j) {
    // The result is one flag per subject, so a subject with several capped eigenvalues still
    // counts once. The pointer a sees the vector just written by this call.
    if (smallsample_adjust(w, w.bread[static_cast<std::size_t>(j)], w.score[j], w.adjusted, kind)) ++capped;
    for (int r = 1; r <= p; ++r)
      for (int c = 1; c <= p; ++c) D[r][c] += a[r] * a[c];
  }
  return capped;
}

}  // namespace torva
