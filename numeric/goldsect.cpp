// Golden-section minimisation of a scalar function on a bracketing interval.
#include "numeric/numeric.h"

#include <cmath>

namespace torva {

namespace {
// The golden-section fractions as fixed decimal constants (Q = 1 - R); the trial points,
// and hence every fitted correlation parameter, depend on these exact values.
constexpr double R = 0.61803399;
constexpr double Q = 0.38196601;
constexpr int MaxSteps = GoldsectMaxSteps;

// The bracket [x0, x3] and the interior trial points x1 < x2.
struct Bracket {
  double x0, x1, x2, x3;
};

// The interior points of the first evaluations: b and the point a fraction Q into the
// larger of [a, b] and [b, c].
Bracket start_bracket(double a, double b, double c) {
  Bracket s{a, 0.0, 0.0, c};
  if (std::fabs(c - b) > std::fabs(b - a)) {
    s.x1 = b;
    s.x2 = b + Q * (c - b);
  } else {
    s.x2 = b;
    s.x1 = b - Q * (b - a);
  }
  return s;
}

// One narrowing step: discard_left drops [x0, x1] and returns the new x2; otherwise [x2, x3]
// goes and the new x1 is returned. The only place the trial points are formed, so the
// search and the table of trial points agree to the bit.
double narrow(Bracket &s, bool discard_left) {
  if (discard_left) {
    s.x0 = s.x1;
    s.x1 = s.x2;
    s.x2 = R * s.x2 + Q * s.x3;
    return s.x2;
  }
  s.x3 = s.x2;
  s.x2 = s.x1;
  s.x1 = R * s.x1 + Q * s.x0;
  return s.x1;
}

bool narrowing(const Bracket &s, double tol, int k) {
  return std::fabs(s.x3 - s.x0) > tol * (std::fabs(s.x1) + std::fabs(s.x2)) && k <= MaxSteps;
}

// The search, with the objective called as f(x, node) (node numbering of goldsect_nodes).
template <typename F>
double search(double a, double b, double c, F f, double tol, double *xmin) {
  Bracket s = start_bracket(a, b, c);
  double f1 = f(s.x1, 0L);
  double f2 = f(s.x2, 1L);
  long path = 1;  // 1 followed by one bit per step: 1 where [x0, x1] was discarded
  bool spine = true;  // every step so far discarded [x2, x3]
  for (int k = 1; narrowing(s, tol, k); ++k) {
    const bool left = f1 > f2;
    spine = spine && !left;
    if (k < GoldsectMaxDepth) path = 2 * path + (left ? 1 : 0);
    const long node = k < GoldsectMaxDepth ? path : spine ? -static_cast<long>(k) : -1L;
    const double x = narrow(s, left);
    if (left) {
      f1 = f2;
      f2 = f(x, node);
    } else {
      f2 = f1;
      f1 = f(x, node);
    }
  }
  // f2 <= f1, ties and NaN included, picks x2.
  if (f1 < f2) {
    *xmin = s.x1;
    return f1;
  }
  *xmin = s.x2;
  return f2;
}

void fill_trial_points(Bracket s, long path, int k, int depth, double *x) {
  if (k > depth) return;
  for (int left = 0; left <= 1; ++left) {
    Bracket t = s;
    const long node = 2 * path + left;
    x[node] = narrow(t, left != 0);
    fill_trial_points(t, node, k + 1, depth, x);
  }
}

}  // namespace

// A strictly larger f1 discards [x0, x1]; otherwise (ties and NaN included) [x2, x3] is
// discarded, so a constant objective narrows towards a. The stopping width is relative to
// |x1| + |x2|.
double goldsect(double a, double b, double c, Objective objective, double tol, double *xmin,
                double **table, int count) {
  return search(a, b, c, [&](double x, long) { return objective(x, table, count); }, tol, xmin);
}

double goldsect_nodes(double a, double b, double c, NodeObjective objective, void *context,
                      double tol, double *xmin) {
  return search(a, b, c, [&](double x, long node) { return objective(x, node, context); }, tol,
                xmin);
}

void goldsect_spine_points(double a, double b, double c, int steps, double *x) {
  Bracket s = start_bracket(a, b, c);
  for (int k = 1; k <= steps; ++k) x[k] = narrow(s, false);
}

void goldsect_trial_points(double a, double b, double c, int depth, double *x) {
  const Bracket s = start_bracket(a, b, c);
  x[0] = s.x1;
  x[1] = s.x2;
  fill_trial_points(s, 1, 1, depth, x);
}

}  // namespace torva
