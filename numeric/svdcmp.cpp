// Singular value decomposition A = U diag(w) V^T by Householder bidiagonalisation and
// implicit-shift QR (Golub-Reinsch), with fixed precision choices that are part of the
// result: hypotenuses in single precision, the reciprocal pivot of the left-hand
// accumulation rounded to single precision, negligibility against the largest
// |w[i]| + |e[i]| of the bidiagonal form, and at most 60 sweeps per singular value.
#include "numeric/numeric.h"
#include "numeric/svdwork.h"

#include <cmath>

namespace torva {

namespace {

constexpr int MaxSweeps = 60;

// |a| carrying the sign of b (b = -0.0 counts as non-negative).
inline double sign(double a, double b) { return b >= 0.0 ? std::fabs(a) : -std::fabs(a); }

// r = |small| / |large| in single precision, r^2 in single precision, then
// |large| * sqrt(1 + r^2) in double, rounded to single precision.
inline float hypot_single(float a, float b) {
  const float absa = std::fabs(a);
  const float absb = std::fabs(b);
  if (absa > absb) {
    const float r = absb / absa;
    const float r2 = r == 0.0f ? 0.0f : r * r;
    return static_cast<float>(static_cast<double>(absa) * std::sqrt(1.0 + static_cast<double>(r2)));
  }
  if (absb == 0.0f) return 0.0f;
  const float r = absa / absb;
  const float r2 = r == 0.0f ? 0.0f : r * r;
  return static_cast<float>(static_cast<double>(absb) * std::sqrt(1.0 + static_cast<double>(r2)));
}

// Both arguments rounded to single precision, the hypotenuse widened back to double.
inline double hypot_f(double a, double b) {
  return static_cast<double>(hypot_single(static_cast<float>(a), static_cast<float>(b)));
}

// A matrix stored row after row in one block: element (i, j), 1-based, at (i-1)*ld + j-1.
struct Flat {
  double *base;
  int ld;
  double &operator()(int i, int j) const {
    return base[static_cast<std::ptrdiff_t>(i - 1) * ld + (j - 1)];
  }
};

// Replaces columns p and q of M (rows 1..rows) by (y c + z s, z c - y s).
inline void rotate_columns(Flat M, int rows, int p, int q, double c, double s) {
  double *row = &M(1, 1);
  for (int j = 1; j <= rows; ++j, row += M.ld) {
    const double y = row[p - 1];
    const double z = row[q - 1];
    row[p - 1] = y * c + z * s;
    row[q - 1] = z * c - y * s;
  }
}

}  // namespace

float safe_hypot(float a, float b) { return hypot_single(a, b); }

void svdcmp(double **a, int m, int n, double *w, double **v) {
  if (m < n) fatal_error("SVDCMP: You must augment A with extra zero rows");
  DVector e(1, n);
  // The decomposition works on one contiguous block per matrix; the caller's rows are
  // copied in and the results copied back, so the arithmetic is that of the block form.
  DVector ab(0, static_cast<int>(static_cast<long>(m) * n) - 1);
  DVector vb(0, static_cast<int>(static_cast<long>(n) * n) - 1);
  for (int i = 1; i <= m; ++i)
    for (int j = 1; j <= n; ++j) ab[(i - 1) * n + (j - 1)] = a[i][j];
  svdcmp_flat(ab.get(), n, m, n, w, vb.get(), n, e);
  for (int i = 1; i <= m; ++i)
    for (int j = 1; j <= n; ++j) a[i][j] = ab[(i - 1) * n + (j - 1)];
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) v[i][j] = vb[(i - 1) * n + (j - 1)];
}

void svdcmp_flat(double *a, int lda, int m, int n, double *w, double *v, int ldv, double *e) {
  const Flat A{a, lda};
  const Flat V{v, ldv};
  double g = 0.0, scale = 0.0, bound = 0.0;

  // Householder reduction to upper bidiagonal form: diagonal in w, superdiagonal in e.
  for (int i = 1; i <= n; ++i) {
    const int l = i + 1;
    e[i] = scale * g;
    g = 0.0;
    scale = 0.0;
    double s = 0.0;
    for (int k = i; k <= m; ++k) scale += std::fabs(A(k, i));
    if (scale != 0.0) {
      for (int k = i; k <= m; ++k) {
        A(k, i) /= scale;
        s += A(k, i) * A(k, i);
      }
      const double f = A(i, i);
      g = -sign(std::sqrt(s), f);
      const double h = f * g - s;
      A(i, i) = f - g;
      for (int j = l; j <= n; ++j) {
        double t = 0.0;
        for (int k = i; k <= m; ++k) t += A(k, i) * A(k, j);
        const double ft = t / h;
        for (int k = i; k <= m; ++k) A(k, j) += ft * A(k, i);
      }
      for (int k = i; k <= m; ++k) A(k, i) *= scale;
    }
    w[i] = scale * g;

    g = 0.0;
    scale = 0.0;
    s = 0.0;
    if (i != n) {
      for (int k = l; k <= n; ++k) scale += std::fabs(A(i, k));
      if (scale != 0.0) {
        for (int k = l; k <= n; ++k) {
          A(i, k) /= scale;
          s += A(i, k) * A(i, k);
        }
        const double f = A(i, l);
        g = -sign(std::sqrt(s), f);
        const double h = f * g - s;
        A(i, l) = f - g;
        for (int k = l; k <= n; ++k) e[k] = A(i, k) / h;
        for (int j = l; j <= m; ++j) {
          double t = 0.0;
          for (int k = l; k <= n; ++k) t += A(j, k) * A(i, k);
          for (int k = l; k <= n; ++k) A(j, k) += t * e[k];
        }
        for (int k = l; k <= n; ++k) A(i, k) *= scale;
      }
    }
    const double size = std::fabs(w[i]) + std::fabs(e[i]);
    if (size > bound) bound = size;
  }

  // Right-hand transformations accumulated into V.
  for (int i = n; i >= 1; --i) {
    const int l = i + 1;
    if (i < n) {
      const double gi = e[l];
      if (gi != 0.0) {
        for (int j = l; j <= n; ++j) V(j, i) = (A(i, j) / A(i, l)) / gi;
        for (int j = l; j <= n; ++j) {
          double t = 0.0;
          for (int k = l; k <= n; ++k) t += A(i, k) * V(k, j);
          for (int k = l; k <= n; ++k) V(k, j) += t * V(k, i);
        }
      }
      for (int j = l; j <= n; ++j) V(i, j) = V(j, i) = 0.0;
    }
    V(i, i) = 1.0;
  }

  // Left-hand transformations accumulated into A (which becomes U).
  for (int i = n; i >= 1; --i) {
    const int l = i + 1;
    double gi = w[i];
    for (int j = l; j <= n; ++j) A(i, j) = 0.0;
    if (gi != 0.0) {
      gi = static_cast<double>(static_cast<float>(1.0 / gi));
      for (int j = l; j <= n; ++j) {
        double t = 0.0;
        for (int k = l; k <= m; ++k) t += A(k, i) * A(k, j);
        const double f = (t / A(i, i)) * gi;
        for (int k = i; k <= m; ++k) A(k, j) += f * A(k, i);
      }
      for (int j = i; j <= m; ++j) A(j, i) *= gi;
    } else {
      for (int j = i; j <= m; ++j) A(j, i) = 0.0;
    }
    A(i, i) += 1.0;
  }

  // Diagonalisation of the bidiagonal form by implicit-shift QR sweeps.
  auto negligible = [bound](double x) { return std::fabs(x) + bound == bound; };
  for (int k = n; k >= 1; --k) {
    for (int sweep = 1; sweep <= MaxSweeps; ++sweep) {
      // Split: find the top l of the unreduced block ending at k. e[1] is always 0, so
      // the scan ends at l = 1; stopping there unconditionally keeps w[0] out of reach
      // even when bound is not a number.
      int l = k;
      bool cancel = false;
      for (; l >= 1; --l) {
        if (l == 1 || negligible(e[l])) break;
        if (negligible(w[l - 1])) {
          cancel = true;
          break;
        }
      }
      if (cancel) {
        // w[l-1] is negligible: rotate e[l..k] into the diagonal. e itself is left as it
        // stands, and a negligible f skips its rotation without ending the pass.
        double c = 0.0, s = 1.0;
        for (int i = l; i <= k; ++i) {
          const double f = s * e[i];
          if (negligible(f)) continue;
          const double g0 = w[i];
          const double h = hypot_f(f, g0);
          w[i] = h;
          c = g0 / h;
          s = -f / h;
          rotate_columns(A, m, l - 1, i, c, s);
        }
      }
      if (l == k) {
        if (w[k] < 0.0) {
          w[k] = -w[k];
          for (int j = 1; j <= n; ++j) V(j, k) = -V(j, k);
        }
        break;
      }

      // Shift from the trailing 2 x 2 block.
      double x = w[l];
      double y = w[k - 1];
      double z = w[k];
      double gs = e[k - 1];
      double h = e[k];
      double f = ((y - z) * (y + z) + (gs - h) * (gs + h)) / (2.0 * h * y);
      gs = hypot_f(f, 1.0);
      f = ((x - z) * (x + z) + h * ((y / (f + sign(gs, f))) - h)) / x;

      // QR sweep over the block l..k.
      double c = 1.0, s = 1.0;
      for (int j = l; j <= k - 1; ++j) {
        const int i = j + 1;
        gs = e[i];
        y = w[i];
        h = s * gs;
        gs = c * gs;
        z = hypot_f(f, h);
        e[j] = z;
        c = f / z;
        s = h / z;
        f = x * c + gs * s;
        gs = gs * c - x * s;
        h = y * s;
        y = y * c;
        rotate_columns(V, n, j, i, c, s);
        z = hypot_f(f, h);
        w[j] = z;
        if (z != 0.0) {
          c = f / z;
          s = h / z;
        }
        f = c * gs + s * y;
        x = c * y - s * gs;
        rotate_columns(A, m, j, i, c, s);
      }
      e[l] = 0.0;
      e[k] = f;
      w[k] = x;
    }
  }
}

}  // namespace torva
