// Regularised incomplete beta function I_x(a, b) by its continued fraction (modified
// Lentz), with ln Gamma from the six-term Lanczos series. Double precision throughout.
#include "numeric/numeric.h"

#include <cmath>

namespace torva {

namespace {

// Lanczos series for gamma = 5, N = 6, with the coefficients to ten significant digits.
// These exact values are part of the result: a longer coefficient set moves the low-order
// digits of every p-value (ln Gamma(10) = 12.8018274799 here, against 12.8018274801).
constexpr double LanczosCoef[6] = {76.18009173,  -86.50532033,   24.01409822,
                                   -1.231739516, 0.00120858003, -0.00000536382};
constexpr double LanczosShift = 5.5;
constexpr double LanczosScale = 2.50662827465;  // about sqrt(2 pi)

constexpr int MaxIterations = 100;
constexpr double Eps = 3e-7;     // convergence limit on |delta - 1|
constexpr double FpMin = 1e-30;  // smallest magnitude of a denominator

// A denominator closer to 0 than FpMin becomes +FpMin, whatever its sign.
inline double floored(double d) { return std::fabs(d) < FpMin ? FpMin : d; }

}  // namespace

double ln_gamma(double xx) {
  const double x = xx - 1.0;
  double t = x + LanczosShift;
  t = t - (x + 0.5) * std::log(t);
  double s = 1.0;
  for (int j = 1; j <= 6; ++j) s = s + LanczosCoef[j - 1] / (x + j);
  return std::log(LanczosScale * s) - t;
}

// Returns the last approximant after MaxIterations without convergence; nothing is
// reported.
double beta_continued_fraction(double a, double b, double x) {
  const double qab = a + b;
  const double qap = a + 1.0;
  const double qam = a - 1.0;
  double g = 1.0;
  double f = floored(1.0 - qab * x / qap);
  f = 1.0 / f;
  double h = f;
  for (int m = 1; m <= MaxIterations; ++m) {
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
    if (std::fabs(delta - 1.0) < Eps) return h;
  }
  return h;
}

double betai(double a, double b, double x) {
  if (x < 0.0 || x > 1.0) fatal_error("Bad x in routine BETAI");
  double bt;
  if (x == 0.0 || x == 1.0)
    bt = 0.0;
  else
    bt = std::exp(ln_gamma(a + b) - ln_gamma(a) - ln_gamma(b) + a * std::log(x) +
                  b * std::log(1.0 - x));
  if (x < (a + 1.0) / (a + b + 2.0)) return bt * beta_continued_fraction(a, b, x) / a;
  return 1.0 - bt * beta_continued_fraction(b, a, 1.0 - x) / b;
}

}  // namespace torva
