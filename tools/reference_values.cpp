// torva_reference_values: recomputes the last-bit values pinned in the numeric unit tests
// (tests/numeric/svd_test.cpp, betai_test.cpp and the searches of goldsect_test.cpp) for the
// same inputs the tests use, and prints them as hex floats.
//
// Run by hand, never by the tests:
//   cmake --build build --target torva_reference_values && build/tools/torva_reference_values
//
// The routines here are a second, deliberately plain rendering of the numeric library's
// algorithms and share no code with it (this program does not link the numeric library), so
// a pinned value that both agree on is not an artefact of one implementation. Everything is
// IEEE double arithmetic evaluated left to right, with the platform's log, exp, pow and sqrt,
// and the same single-precision steps as the library:
//   - the singular value decomposition (Golub-Reinsch: Householder bidiagonalisation,
//     right- and left-hand accumulation, implicit-shift QR sweeps) takes every hypotenuse in
//     single precision and rounds the reciprocal 1/w of the left-hand accumulation to single
//     precision; its cancellation leaves the superdiagonal as it stands and goes on past a
//     negligible rotation; at most 60 sweeps per singular value, without a message;
//   - the matrix power decomposes a double copy of its single-precision input, lifts every
//     positive singular value by 1e-6 of the largest when the span of their base-10 logarithms,
//     rounded to single precision, exceeds 6, cuts off values at or below 1e-9 (after the lift),
//     and rounds each entry of V diag(|w|^p) V^T to single precision;
//   - the incomplete beta function uses the six ten-digit Lanczos coefficients and the
//     continued fraction by the modified Lentz method (limit 3e-7, at most 100 iterations);
//   - the golden-section search uses the decimal constants 0.61803399 and 0.38196601.
// Build with -ffp-contract=off (the torva_flags target does) or the bits differ.
//
// What that rendering checks, and what it cannot: it repeats the library's algorithms step
// for step, so it catches a pinned value that came from a slip in the library's code (an
// index, an operand order, a missing rounding) but not a misreading of an algorithm that both
// renderings share. For that, each group of values is also compared with an independent
// evaluation in extended precision (long double) by other methods: singular values by
// one-sided Jacobi rotations, log gamma by the C library's lgammal, the incomplete beta
// function by its continued fraction run to convergence at 1e-18 with lgammal's prefactor,
// and the golden-section minima against the functions' true minimisers. The deviation is
// printed in units of single-precision rounding (2^-24 relative), the precision the
// analysis stores its values in; a deviation of a few units is the algorithm's own rounding,
// anything far larger points at a misread algorithm or at a property of the algorithm itself.
// Two cases are far off by construction, and the check shows by how much: the decomposition
// whose bidiagonal form has a zero on its diagonal (its cancellation step leaves the
// superdiagonal as it stands, so the factors no longer reproduce A and two singular values
// are wrong while their product is right), and the incomplete beta function at
// a = b = 1e5, whose continued fraction stops at its 100-step limit before converging.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

// ---- singular value decomposition ----------------------------------------------------------

using Matrix = std::vector<std::vector<double>>;  // 1-based: row 0 and column 0 unused

Matrix new_matrix(int rows, int cols) { return Matrix(rows + 1, std::vector<double>(cols + 1, 0.0)); }

double sign_of(double a, double b) { return b >= 0.0 ? std::fabs(a) : -std::fabs(a); }

// sqrt(a^2 + b^2) from single-precision arguments, without squaring a or b themselves.
double hypot_single(double a_in, double b_in) {
  const float a = std::fabs(static_cast<float>(a_in));
  const float b = std::fabs(static_cast<float>(b_in));
  if (a > b) {
    const float r = b / a;
    const float r2 = r == 0.0f ? 0.0f : r * r;
    return static_cast<float>(a * std::sqrt(1.0 + r2));
  }
  if (b == 0.0f) return 0.0;
  const float r = a / b;
  const float r2 = r == 0.0f ? 0.0f : r * r;
  return static_cast<float>(b * std::sqrt(1.0 + r2));
}

// A (m x n, m >= n) = U diag(w) V^T; U replaces A. w and V are sized by the caller.
void decompose(Matrix &A, int m, int n, std::vector<double> &w, Matrix &V) {
  std::vector<double> e(n + 2, 0.0);
  double g = 0.0, scale = 0.0, bound = 0.0;

  // Householder reduction to upper bidiagonal form.
  for (int i = 1; i <= n; ++i) {
    e[i] = scale * g;
    g = 0.0;
    scale = 0.0;
    for (int k = i; k <= m; ++k) scale += std::fabs(A[k][i]);
    if (scale != 0.0) {
      double s = 0.0;
      for (int k = i; k <= m; ++k) {
        A[k][i] /= scale;
        s += A[k][i] * A[k][i];
      }
      const double f = A[i][i];
      g = -sign_of(std::sqrt(s), f);
      const double h = f * g - s;
      A[i][i] = f - g;
      for (int j = i + 1; j <= n; ++j) {
        double t = 0.0;
        for (int k = i; k <= m; ++k) t += A[k][i] * A[k][j];
        const double q = t / h;
        for (int k = i; k <= m; ++k) A[k][j] += q * A[k][i];
      }
      for (int k = i; k <= m; ++k) A[k][i] *= scale;
    }
    w[i] = scale * g;

    g = 0.0;
    scale = 0.0;
    if (i != n) {
      for (int k = i + 1; k <= n; ++k) scale += std::fabs(A[i][k]);
      if (scale != 0.0) {
        double s = 0.0;
        for (int k = i + 1; k <= n; ++k) {
          A[i][k] /= scale;
          s += A[i][k] * A[i][k];
        }
        const double f = A[i][i + 1];
        g = -sign_of(std::sqrt(s), f);
        const double h = f * g - s;
        A[i][i + 1] = f - g;
        for (int k = i + 1; k <= n; ++k) e[k] = A[i][k] / h;
        for (int j = i + 1; j <= m; ++j) {
          double t = 0.0;
          for (int k = i + 1; k <= n; ++k) t += A[j][k] * A[i][k];
          for (int k = i + 1; k <= n; ++k) A[j][k] += t * e[k];
        }
        for (int k = i + 1; k <= n; ++k) A[i][k] *= scale;
      }
    }
    bound = std::fmax(bound, std::fabs(w[i]) + std::fabs(e[i]));
  }

  // Right-hand transformations.
  for (int i = n; i >= 1; --i) {
    if (i < n) {
      if (e[i + 1] != 0.0) {
        for (int j = i + 1; j <= n; ++j) V[j][i] = (A[i][j] / A[i][i + 1]) / e[i + 1];
        for (int j = i + 1; j <= n; ++j) {
          double t = 0.0;
          for (int k = i + 1; k <= n; ++k) t += A[i][k] * V[k][j];
          for (int k = i + 1; k <= n; ++k) V[k][j] += t * V[k][i];
        }
      }
      for (int j = i + 1; j <= n; ++j) V[i][j] = V[j][i] = 0.0;
    }
    V[i][i] = 1.0;
  }

  // Left-hand transformations.
  for (int i = n; i >= 1; --i) {
    double gi = w[i];
    for (int j = i + 1; j <= n; ++j) A[i][j] = 0.0;
    if (gi != 0.0) {
      gi = static_cast<float>(1.0 / gi);
      if (i != n) {
        for (int j = i + 1; j <= n; ++j) {
          double t = 0.0;
          for (int k = i + 1; k <= m; ++k) t += A[k][i] * A[k][j];
          const double f = (t / A[i][i]) * gi;
          for (int k = i; k <= m; ++k) A[k][j] += f * A[k][i];
        }
      }
      for (int j = i; j <= m; ++j) A[j][i] *= gi;
    } else {
      for (int j = i; j <= m; ++j) A[j][i] = 0.0;
    }
    A[i][i] += 1.0;
  }

  auto negligible = [bound](double x) { return std::fabs(x) + bound == bound; };
  // Rotates columns p and q of M (rows 1..rows) by (c, s).
  auto rotate = [](Matrix &M, int rows, int p, int q, double c, double s) {
    for (int r = 1; r <= rows; ++r) {
      const double y = M[r][p], z = M[r][q];
      M[r][p] = y * c + z * s;
      M[r][q] = z * c - y * s;
    }
  };

  // Diagonalisation of the bidiagonal form.
  for (int k = n; k >= 1; --k) {
    for (int sweep = 1; sweep <= 60; ++sweep) {
      int l = k;
      bool cancel = true;
      for (; l >= 1; --l) {
        if (negligible(e[l])) {
          cancel = false;
          break;
        }
        if (negligible(w[l - 1])) break;
      }
      if (cancel) {
        double c = 0.0, s = 1.0;
        for (int i = l; i <= k; ++i) {
          const double f = s * e[i];
          if (negligible(f)) continue;
          const double gg = w[i];
          const double h = hypot_single(f, gg);
          w[i] = h;
          c = gg / h;
          s = -f / h;
          rotate(A, m, l - 1, i, c, s);
        }
      }
      if (l == k) {
        if (w[k] < 0.0) {
          w[k] = -w[k];
          for (int j = 1; j <= n; ++j) V[j][k] = -V[j][k];
        }
        break;
      }
      double x = w[l], y = w[k - 1], z = w[k], gg = e[k - 1], h = e[k];
      double f = ((y - z) * (y + z) + (gg - h) * (gg + h)) / (2.0 * h * y);
      gg = hypot_single(f, 1.0);
      f = ((x - z) * (x + z) + h * ((y / (f + sign_of(gg, f))) - h)) / x;
      double c = 1.0, s = 1.0;
      for (int j = l; j <= k - 1; ++j) {
        const int i = j + 1;
        gg = e[i];
        y = w[i];
        h = s * gg;
        gg = c * gg;
        z = hypot_single(f, h);
        e[j] = z;
        c = f / z;
        s = h / z;
        f = x * c + gg * s;
        gg = gg * c - x * s;
        h = y * s;
        y = y * c;
        rotate(V, n, j, i, c, s);
        z = hypot_single(f, h);
        w[j] = z;
        if (z != 0.0) {
          c = f / z;
          s = h / z;
        }
        f = c * gg + s * y;
        x = c * y - s * gg;
        rotate(A, m, j, i, c, s);
      }
      e[l] = 0.0;
      e[k] = f;
      w[k] = x;
    }
  }
}

// R = V diag(w') V^T of the single-precision n x n matrix a (row by row), rounded to float.
std::vector<float> matrix_power(const std::vector<float> &a, int n, double p) {
  Matrix B = new_matrix(n, n), V = new_matrix(n, n);
  std::vector<double> w(n + 1, 0.0);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) B[i][j] = a[(i - 1) * n + j - 1];
  decompose(B, n, n, w, V);
  double wmax = 0.0;
  for (int j = 1; j <= n; ++j)
    if (std::fabs(w[j]) > 0.0 && std::fabs(w[j]) > wmax) wmax = std::fabs(w[j]);
  double wmin = wmax;
  for (int j = 1; j <= n; ++j)
    if (std::fabs(w[j]) > 0.0 && std::fabs(w[j]) < wmin) wmin = std::fabs(w[j]);
  const float span = static_cast<float>(std::log10(wmax) - std::log10(wmin));
  if (span > 6.0f)
    for (int j = 1; j <= n; ++j)
      if (std::fabs(w[j]) > 0.0) w[j] += wmax * 1e-6;
  std::vector<double> wp(n + 1, 0.0);
  for (int j = 1; j <= n; ++j) wp[j] = std::fabs(w[j]) > 1e-9 ? std::pow(std::fabs(w[j]), p) : 0.0;
  std::vector<float> r(n * n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j) {
      double sum = 0.0;
      for (int k = 1; k <= n; ++k) sum += V[i][k] * wp[k] * V[j][k];
      r[(i - 1) * n + j - 1] = r[(j - 1) * n + i - 1] = static_cast<float>(sum);
    }
  return r;
}

// ---- incomplete beta -------------------------------------------------------------------------

double log_gamma(double xx) {
  static const double c[6] = {76.18009173, -86.50532033, 24.01409822,
                              -1.231739516, 0.00120858003, -0.00000536382};
  const double x = xx - 1.0;
  double t = x + 5.5;
  t = t - (x + 0.5) * std::log(t);
  double s = 1.0;
  for (int j = 1; j <= 6; ++j) s = s + c[j - 1] / (x + j);
  return std::log(2.50662827465 * s) - t;
}

double floored(double v) { return std::fabs(v) < 1e-30 ? 1e-30 : v; }

double continued_fraction(double a, double b, double x) {
  const double qab = a + b, qap = a + 1.0, qam = a - 1.0;
  double g = 1.0;
  double f = floored(1.0 - qab * x / qap);
  f = 1.0 / f;
  double h = f;
  for (int m = 1; m <= 100; ++m) {
    const int m2 = 2 * m;
    double e = m * (b - m) * x / ((qam + m2) * (a + m2));
    f = floored(1.0 + e * f);
    g = floored(1.0 + e / g);
    f = 1.0 / f;
    h = h * f * g;
    e = -(a + m) * (qab + m) * x / ((qap + m2) * (a + m2));
    f = floored(1.0 + e * f);
    g = floored(1.0 + e / g);
    f = 1.0 / f;
    const double delta = f * g;
    h = h * delta;
    if (std::fabs(delta - 1.0) < 3e-7) break;
  }
  return h;
}

// I_x(a, b) for 0 <= x <= 1 (the tests' inputs only; no range check).
double incomplete_beta(double a, double b, double x) {
  const double B = (x == 0.0 || x == 1.0)
                       ? 0.0
                       : std::exp(log_gamma(a + b) - log_gamma(a) - log_gamma(b) + a * std::log(x) +
                                  b * std::log(1.0 - x));
  if (x < (a + 1.0) / (a + b + 2.0)) return B * continued_fraction(a, b, x) / a;
  return 1.0 - B * continued_fraction(b, a, 1.0 - x) / b;
}

// ---- golden-section search -----------------------------------------------------------------

struct Search {
  int evaluations;
  double xmin, fmin;
};

template <class F>
Search golden(double a, double b, double c, F f, double tol) {
  const double R = 0.61803399, Q = 0.38196601;
  Search out{0, 0.0, 0.0};
  auto eval = [&](double x) {
    ++out.evaluations;
    return f(x);
  };
  double x0 = a, x3 = c, x1, x2;
  if (std::fabs(c - b) > std::fabs(b - a)) {
    x1 = b;
    x2 = b + Q * (c - b);
  } else {
    x2 = b;
    x1 = b - Q * (b - a);
  }
  double f1 = eval(x1), f2 = eval(x2);
  for (int k = 1; std::fabs(x3 - x0) > tol * (std::fabs(x1) + std::fabs(x2)) && k <= 100; ++k) {
    if (f1 > f2) {
      x0 = x1;
      x1 = x2;
      x2 = R * x2 + Q * x3;
      f1 = f2;
      f2 = eval(x2);
    } else {
      x3 = x2;
      x2 = x1;
      x1 = R * x1 + Q * x0;
      f2 = f1;
      f1 = eval(x1);
    }
  }
  if (f2 <= f1) {
    out.xmin = x2;
    out.fmin = f2;
  } else {
    out.xmin = x1;
    out.fmin = f1;
  }
  return out;
}

// ---- independent evaluation in extended precision ----------------------------------------------

using Long = long double;
const Long SingleUnit = 1.0L / 16777216.0L;  // 2^-24: relative rounding of single precision

// Singular values of a (m x n, row by row) by one-sided Jacobi rotations of its columns in long
// double until every pair is orthogonal to 1e-19, sorted in decreasing order.
std::vector<Long> jacobi_singular_values(int m, int n, const std::vector<double> &a) {
  std::vector<std::vector<Long>> col(static_cast<size_t>(n), std::vector<Long>(static_cast<size_t>(m)));
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) col[j][i] = a[static_cast<size_t>(i * n + j)];
  for (int sweep = 0; sweep < 100; ++sweep) {
    bool rotated = false;
    for (int p = 0; p < n; ++p)
      for (int q = p + 1; q < n; ++q) {
        Long alpha = 0, beta = 0, gamma = 0;
        for (int i = 0; i < m; ++i) {
          alpha += col[p][i] * col[p][i];
          beta += col[q][i] * col[q][i];
          gamma += col[p][i] * col[q][i];
        }
        if (gamma == 0 || std::fabs(gamma) <= 1e-19L * std::sqrt(alpha * beta)) continue;
        rotated = true;
        const Long zeta = (beta - alpha) / (2 * gamma);
        const Long t = (zeta >= 0 ? 1 : -1) / (std::fabs(zeta) + std::sqrt(1 + zeta * zeta));
        const Long c = 1 / std::sqrt(1 + t * t), s = c * t;
        for (int i = 0; i < m; ++i) {
          const Long x = col[p][i], y = col[q][i];
          col[p][i] = c * x - s * y;
          col[q][i] = s * x + c * y;
        }
      }
    if (!rotated) break;
  }
  std::vector<Long> sv;
  for (int j = 0; j < n; ++j) {
    Long norm = 0;
    for (int i = 0; i < m; ++i) norm += col[j][i] * col[j][i];
    sv.push_back(std::sqrt(norm));
  }
  std::sort(sv.begin(), sv.end(), [](Long x, Long y) { return x > y; });
  return sv;
}

// I_x(a, b) in long double: the continued fraction (modified Lentz) iterated until a step
// changes it by less than 1e-18 (at most 10^6 steps), with the prefactor from lgammal.
Long exact_incomplete_beta(Long a, Long b, Long x) {
  if (x == 0 || x == 1) return x;
  if (x > (a + 1) / (a + b + 2)) return 1 - exact_incomplete_beta(b, a, 1 - x);
  const Long tiny = 1e-4000L;
  const Long qab = a + b, qap = a + 1, qam = a - 1;
  Long c = 1, d = 1 - qab * x / qap;
  if (std::fabs(d) < tiny) d = tiny;
  d = 1 / d;
  Long h = d;
  for (long m = 1; m <= 1000000; ++m) {
    const Long m2 = 2 * static_cast<Long>(m);
    Long e = m * (b - m) * x / ((qam + m2) * (a + m2));
    d = 1 + e * d;
    if (std::fabs(d) < tiny) d = tiny;
    c = 1 + e / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1 / d;
    h *= d * c;
    e = -(a + m) * (qab + m) * x / ((qap + m2) * (a + m2));
    d = 1 + e * d;
    if (std::fabs(d) < tiny) d = tiny;
    c = 1 + e / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1 / d;
    const Long delta = d * c;
    h *= delta;
    if (std::fabs(delta - 1) < 1e-18L) break;
  }
  const Long front = std::exp(lgammal(a + b) - lgammal(a) - lgammal(b) + a * std::log(x) + b * std::log1p(-x));
  return front * h / a;
}

// |value - exact| in units of single-precision rounding of scale (2^-24 * |scale|).
double single_units(Long value, Long exact, Long scale) {
  return static_cast<double>(std::fabs(value - exact) / (SingleUnit * std::fabs(scale)));
}

void check_svd(const char *name, int m, int n, const std::vector<double> &a) {
  Matrix A = new_matrix(m, n), V = new_matrix(n, n);
  std::vector<double> w(n + 1, 0.0);
  for (int i = 1; i <= m; ++i)
    for (int j = 1; j <= n; ++j) A[i][j] = a[(i - 1) * n + j - 1];
  decompose(A, m, n, w, V);
  std::vector<Long> got;
  for (int j = 1; j <= n; ++j) got.push_back(std::fabs(w[j]));
  std::sort(got.begin(), got.end(), [](Long x, Long y) { return x > y; });
  const std::vector<Long> exact = jacobi_singular_values(m, n, a);
  double worst = 0.0;
  for (int j = 0; j < n; ++j) worst = std::max(worst, single_units(got[j], exact[j], exact[0]));
  std::printf("svd \"%s\": singular values within %.3g single-precision units of the largest\n", name, worst);
}

void check_power(const char *name, const std::vector<float> &diag, double p) {
  // A diagonal input's power is the power of each entry, lifted and cut off as documented:
  // the lift and the cut-off are part of the definition, not of the algorithm, so they are
  // applied here to the exact values too.
  const int n = static_cast<int>(diag.size());
  std::vector<float> a(n * n, 0.0f);
  for (int i = 0; i < n; ++i) a[i * n + i] = diag[i];
  const std::vector<float> r = matrix_power(a, n, p);
  Long wmax = 0, wmin = 0;
  for (float d : diag)
    if (d != 0.0f) wmax = std::max<Long>(wmax, std::fabs(d));
  wmin = wmax;
  for (float d : diag)
    if (d != 0.0f) wmin = std::min<Long>(wmin, std::fabs(d));
  const bool lift = static_cast<float>(std::log10(static_cast<double>(wmax)) - std::log10(static_cast<double>(wmin))) > 6.0f;
  double worst = 0.0;
  for (int i = 0; i < n; ++i) {
    Long w = std::fabs(static_cast<Long>(diag[i]));
    if (lift && w > 0) w += wmax * 1e-6L;
    const Long exact = w > 1e-9L ? std::pow(w, static_cast<Long>(p)) : 0;
    if (exact != 0) worst = std::max(worst, single_units(r[i * n + i], exact, exact));
    else if (r[i * n + i] != 0.0f) worst = HUGE_VAL;
  }
  std::printf("svdpow \"%s\": diagonal within %.3g single-precision units\n", name, worst);
}

// ---- printing ------------------------------------------------------------------------------

void print_rows(const char *label, const std::vector<double> &v, int cols) {
  std::printf("  %s:\n", label);
  for (size_t i = 0; i < v.size(); ++i)
    std::printf("%s%a%s", i % cols == 0 ? "    " : " ", v[i], (i + 1) % cols == 0 ? "\n" : ",");
}

void print_svd(const char *name, int m, int n, const std::vector<double> &a) {
  Matrix A = new_matrix(m, n), V = new_matrix(n, n);
  std::vector<double> w(n + 1, 0.0);
  for (int i = 1; i <= m; ++i)
    for (int j = 1; j <= n; ++j) A[i][j] = a[(i - 1) * n + j - 1];
  decompose(A, m, n, w, V);
  std::vector<double> u, ws, v;
  for (int i = 1; i <= m; ++i)
    for (int j = 1; j <= n; ++j) u.push_back(A[i][j]);
  for (int j = 1; j <= n; ++j) ws.push_back(w[j]);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) v.push_back(V[i][j]);
  std::printf("svd \"%s\" (%d x %d)\n", name, m, n);
  print_rows("U", u, n);
  print_rows("w", ws, n);
  print_rows("V", v, n);
}

void print_power(const char *name, const std::vector<float> &diag, double p) {
  const int n = static_cast<int>(diag.size());
  std::vector<float> a(n * n, 0.0f);
  for (int i = 0; i < n; ++i) a[i * n + i] = diag[i];
  const std::vector<float> r = matrix_power(a, n, p);
  std::printf("svdpow \"%s\" p = %g: diagonal", name, p);
  for (int i = 0; i < n; ++i) std::printf(" %a (%.9g)", static_cast<double>(r[i * n + i]), r[i * n + i]);
  std::printf("\n");
}

struct SvdCase {
  const char *name;
  int m, n;
  std::vector<double> a;
};

struct PowerCase {
  const char *name;
  std::vector<float> diag;
  double p;
};

struct BetaCase {
  const char *name;
  double a, b, x;
};

}  // namespace

int main() {
  const SvdCase svd_cases[] = {
      {"non-symmetric 4x4", 4, 4,
       {0.625, -3.71, 2.2, 1.9, 0.37, -4.125, -2.8, 5.3, 0.91, 1.15, -0.27, 2.9, 4.4, -1.3, 0.05, 6.2}},
      {"tall 5x4", 5, 4,
       {4.790, 3.582, 0.455, -3.790, -3.364, 1.955, 1.523, 4.879, -0.894, 1.977,
        4.097, -0.753, -0.807, 3.074, 4.282, 3.871, 0.983, -1.286, -3.578, 4.443}},
      {"zero second singular value: cancellation", 4, 4,
       {2.86, -2.0, 0, 0, 0, 0, 2.02, 0, 0, 0, 0.11, 2.62, 0, 0, 0, 0.18}},
      {"cancellation that skips a negligible rotation", 4, 4,
       {0, 1e-8, 0, 0, 0, 1, 1e-9, 0, 0, 0, 0.75, 1, 0, 0, 0, 0.5}},
      {"1x1 [3]", 1, 1, {3.0}},
  };
  const PowerCase power_cases[] = {
      {"guard fires above six decades", {1.0f, 1e-7f}, -1.0},
      {"span rounded to single precision does not fire at 1e-6", {1.0f, 1e-6f}, -1.0},
      {"no guard at 1e-5", {1.0f, 1e-5f}, -1.0},
      {"zero singular value cut off", {2.0f, 0.0f}, -1.0},
      {"cut-off applies after the guard", {2e-3f, 5e-10f}, -1.0},
  };
  const BetaCase beta_cases[] = {
      {"F(1, 10) = 4", 5.0, 0.5, 10.0 / 14.0},
      {"(B cf) / a", 1.5, 2.5, 0.3},
      {"1 - (B cf) / b", 3.5, 2.5, 0.6},
      {"complementary branch", 2.5, 7.0, 0.625},
      {"on the switch point", 3.0, 3.0, 0.5},
      {"on the switch point, a = b = 1", 1.0, 1.0, 0.5},
      {"prefactor summed left to right", 12.0, 1.5, 0.97},
      {"stops at |delta - 1| < 3e-7", 4000.0, 3500.0, 0.53},
      {"100 iterations without convergence", 1e5, 1e5, 0.5},
  };
  const double gamma_args[] = {10.0, 0.5, 7.25};

  std::printf("# Singular value decompositions (tests/numeric/svd_test.cpp)\n");
  for (const SvdCase &c : svd_cases) print_svd(c.name, c.m, c.n, c.a);

  std::printf("\n# Matrix powers of diagonal inputs (tests/numeric/svd_test.cpp)\n");
  for (const PowerCase &c : power_cases) print_power(c.name, c.diag, c.p);

  std::printf("\n# Log gamma and incomplete beta (tests/numeric/betai_test.cpp)\n");
  for (double x : gamma_args) std::printf("ln_gamma(%g) = %a\n", x, log_gamma(x));
  std::printf("beta_continued_fraction(1e5, 1e5, 0.5) = %a\n", continued_fraction(1e5, 1e5, 0.5));
  for (const BetaCase &c : beta_cases)
    std::printf("betai(%g, %g, %.17g) = %a  \"%s\"\n", c.a, c.b, c.x, incomplete_beta(c.a, c.b, c.x), c.name);

  std::printf("\n# Golden-section searches (tests/numeric/goldsect_test.cpp)\n");
  const struct {
    const char *name;
    double b, c;
    double (*f)(double);
    double minimiser;  // the true minimiser on [0, c]
  } searches[] = {
      {"bowl (x - 0.5)^2", 0.25, 0.99, [](double x) { return (x - 0.5) * (x - 0.5); }, 0.5},
      {"increasing x", 0.25, 0.99, [](double x) { return x; }, 0.0},
      {"decreasing -x", 0.25, 0.99, [](double x) { return -x; }, 0.99},
      {"constant 2.5", 0.25, 0.99, [](double) { return 2.5; }, -1.0},
      {"bowl from b = 0.75 on [0, 1]", 0.75, 1.0, [](double x) { return (x - 0.5) * (x - 0.5); }, 0.5},
  };
  for (const auto &s : searches) {
    const Search r = golden(0.0, s.b, s.c, s.f, 0.001);
    std::printf("goldsect(0, %g, %g) %s: %d evaluations, xmin = %a (%.17g), f = %a\n", s.b, s.c, s.name,
                r.evaluations, r.xmin, r.xmin, r.fmin);
  }

  std::printf("\n# Independent check in extended precision (other methods; deviations in units of 2^-24)\n");
  for (const SvdCase &c : svd_cases) check_svd(c.name, c.m, c.n, c.a);
  for (const PowerCase &c : power_cases) check_power(c.name, c.diag, c.p);
  for (double x : gamma_args)
    std::printf("ln_gamma(%g): within %.3g single-precision units of lgammal\n", x,
                single_units(log_gamma(x), lgammal(x), lgammal(x) == 0 ? 1 : lgammal(x)));
  for (const BetaCase &c : beta_cases) {
    const Long exact = exact_incomplete_beta(c.a, c.b, c.x);
    std::printf("betai \"%s\": %.21Lg to convergence, the routine within %.3g single-precision units\n", c.name,
                exact, single_units(incomplete_beta(c.a, c.b, c.x), exact, exact));
  }
  for (const auto &s : searches) {
    if (s.minimiser < 0) continue;  // every point minimises a constant
    const Search r = golden(0.0, s.b, s.c, s.f, 0.001);
    std::printf("goldsect %s: xmin %.6g from the true minimiser %g (tolerance 0.001 relative)\n", s.name,
                std::fabs(r.xmin - s.minimiser), s.minimiser);
  }
  return 0;
}
