// Golden-section minimisation of a scalar function on a bracketing interval.
#include "numeric/numeric.h"

#include <cmath>

namespace torva {

namespace {
// The golden-section fractions as fixed decimal constants (Q = 1 - R); the trial points,
// and hence every fitted correlation parameter, depend on these exact values.
constexpr double R = 0.61803399;
constexpr double Q = 0.38196601;
constexpr int MaxSteps = 100;
}  // namespace

// The interval [x0, x3] holds the two interior trial points x1 < x2. A strictly larger
// f1 discards [x0, x1]; otherwise (ties and NaN included) [x2, x3] is discarded, so a
// constant objective narrows towards a. The stopping width is relative to |x1| + |x2|.
double goldsect(double a, double b, double c, Objective objective, double tol, double *xmin,
                double **table, int count) {
  double x0 = a, x1, x2, x3 = c;
  if (std::fabs(c - b) > std::fabs(b - a)) {
    x1 = b;
    x2 = b + Q * (c - b);
  } else {
    x2 = b;
    x1 = b - Q * (b - a);
  }
  double f1 = objective(x1, table, count);
  double f2 = objective(x2, table, count);
  for (int k = 1; std::fabs(x3 - x0) > tol * (std::fabs(x1) + std::fabs(x2)) && k <= MaxSteps;
       ++k) {
    if (f1 > f2) {
      x0 = x1;
      x1 = x2;
      x2 = R * x2 + Q * x3;
      f1 = f2;
      f2 = objective(x2, table, count);
    } else {
      x3 = x2;
      x2 = x1;
      x1 = R * x1 + Q * x0;
      f2 = f1;
      f1 = objective(x1, table, count);
    }
  }
  // f2 <= f1, ties and NaN included, picks x2.
  if (f1 < f2) {
    *xmin = x1;
    return f1;
  }
  *xmin = x2;
  return f2;
}

}  // namespace torva
