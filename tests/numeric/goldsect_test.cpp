#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "numeric/numeric.h"

using namespace torva;

namespace {

// Every abscissa the objective was called with, in call order.
std::vector<double> calls;

double increasing(double x, double **, int) { calls.push_back(x); return x; }
double decreasing(double x, double **, int) { calls.push_back(x); return -x; }
double constant(double x, double **, int) { calls.push_back(x); return 2.5; }
double bowl(double x, double **, int) { calls.push_back(x); return (x - 0.5) * (x - 0.5); }

double **seen_table = nullptr;
int seen_count = 0;
double passes_data(double x, double **table, int count) {
  seen_table = table;
  seen_count = count;
  return std::fabs(x - table[1][1]);
}

double search(Objective f, double *xmin) {
  calls.clear();
  return goldsect(0.0, 0.25, 0.99, f, 0.001, xmin, nullptr, 0);
}

}  // namespace

TEST(Goldsect, FirstTrialPoints) {
  double xmin = -1.0;
  search(bowl, &xmin);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], 0.25);
  // 0.25 + 0.38196601 * 0.74, with the decimal constant (not (3 - sqrt 5) / 2).
  EXPECT_NEAR(calls[1], 0.5326548474, 1e-15);
}

// f1 > f2 at the start, so the third point is R x2 + Q x3 with the decimal constants
// R = 0.61803399 and Q = 0.38196601, exactly as the double expression gives it.
TEST(Goldsect, NarrowingUsesTheDecimalConstants) {
  double xmin = -1.0;
  search(bowl, &xmin);
  ASSERT_GE(calls.size(), 3u);
  const double x2 = 0.25 + 0.38196601 * (0.99 - 0.25);
  EXPECT_EQ(calls[1], x2);
  EXPECT_EQ(calls[2], 0.61803399 * x2 + 0.38196601 * 0.99);
}

TEST(Goldsect, MinimumInsideTheInterval) {
  double xmin = -1.0;
  const double f = search(bowl, &xmin);
  EXPECT_NEAR(xmin, 0.5, 1e-4);
  EXPECT_EQ(f, (xmin - 0.5) * (xmin - 0.5));
  EXPECT_EQ(calls.size(), 17u);  // 2 starting points + 15 narrowing steps
}

// Towards a = 0 the width stays about |x1| + |x2|, so the relative test never holds: all
// 100 steps run and the interval shrinks to 0.99 * R^100, about 1.3e-21.
TEST(Goldsect, ObjectiveRisingOverTheIntervalRunsTheStepCap) {
  double xmin = -1.0;
  const double f = search(increasing, &xmin);
  EXPECT_EQ(calls.size(), 102u);
  EXPECT_LT(xmin, 1e-20);
  EXPECT_GT(xmin, 0.0);
  EXPECT_EQ(f, xmin);
  for (double x : calls) EXPECT_GT(x, 0.0);
}

// Ties take the second branch at every step and pick x2 at the end.
TEST(Goldsect, ConstantObjectiveNarrowsTowardsTheLeftEnd) {
  double xmin = -1.0;
  const double f = search(constant, &xmin);
  EXPECT_EQ(calls.size(), 102u);
  EXPECT_LT(xmin, 1e-20);
  EXPECT_EQ(f, 2.5);
  // The tie rule at the end returns the right-hand interior point x2 = the last-but-one
  // evaluation's abscissa, which is larger than the last one (x1).
  EXPECT_EQ(xmin, calls[100]);
  EXPECT_GT(xmin, calls[101]);
}

TEST(Goldsect, ObjectiveFallingOverTheIntervalStopsNearTheRightEnd) {
  double xmin = -1.0;
  const double f = search(decreasing, &xmin);
  EXPECT_EQ(calls.size(), 16u);
  EXPECT_NEAR(xmin, 0.99, 2e-3);
  EXPECT_LT(xmin, 0.99);
  EXPECT_EQ(f, -xmin);
}

TEST(Goldsect, PassesTableAndCountThrough) {
  DMatrix table(1, 2, 1, 2);
  table[1][1] = 0.3;
  double xmin = -1.0;
  goldsect(0.0, 0.25, 0.99, passes_data, 0.001, &xmin, table, 7);
  EXPECT_EQ(seen_table, table);
  EXPECT_EQ(seen_count, 7);
  EXPECT_NEAR(xmin, 0.3, 1e-3);
}

// b nearer c than a: x2 = b and x1 = b - Q (b - a).
TEST(Goldsect, StartingPointNearTheRightEnd) {
  calls.clear();
  double xmin = -1.0;
  goldsect(0.0, 0.75, 1.0, bowl, 0.001, &xmin, nullptr, 0);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_NEAR(calls[0], 0.75 - 0.38196601 * 0.75, 1e-15);
  EXPECT_EQ(calls[1], 0.75);
  EXPECT_NEAR(xmin, 0.5, 1e-3);
}

// goldsect_nodes numbers each evaluation by the path of the search so far; the table of
// trial points must name the same abscissa, bit for bit, for every node it holds, and the
// search must evaluate exactly what goldsect evaluates.
namespace {
std::vector<std::pair<double, long>> node_calls;
double bowl_at(double x, long node, void *centre) {
  node_calls.push_back({x, node});
  const double c = *static_cast<double *>(centre);
  return (x - c) * (x - c);
}
double centre_for_plain = 0.0;
double plain_bowl(double x, double **, int) {
  calls.push_back(x);
  return (x - centre_for_plain) * (x - centre_for_plain);
}
}  // namespace

TEST(Goldsect, NodesNameTheTrialPointsOfTheTable) {
  const int depth = 6;
  std::vector<double> points(std::size_t(1) << (depth + 1));
  goldsect_trial_points(0.0, 0.25, 0.99, depth, points.data());
  for (double centre : {0.02, 0.31, 0.5, 0.77, 0.985}) {
    SCOPED_TRACE(centre);
    node_calls.clear();
    double x = -1.0, y = -1.0;
    const double f = goldsect_nodes(0.0, 0.25, 0.99, bowl_at, &centre, 0.001, &x);
    centre_for_plain = centre;
    calls.clear();
    EXPECT_EQ(goldsect(0.0, 0.25, 0.99, plain_bowl, 0.001, &y, nullptr, 0), f);
    EXPECT_EQ(x, y);
    ASSERT_EQ(node_calls.size(), calls.size());
    int checked = 0;
    for (std::size_t i = 0; i < node_calls.size(); ++i) {
      EXPECT_EQ(node_calls[i].first, calls[i]);
      const long node = node_calls[i].second;
      if (i < 2) {
        EXPECT_EQ(node, static_cast<long>(i));
      }
      if (node >= 0 && node < static_cast<long>(points.size())) {
        EXPECT_EQ(points[node], node_calls[i].first) << "node " << node;
        ++checked;
      }
    }
    EXPECT_EQ(checked, depth + 2);
  }
}

// A search closing in on a never meets its relative stopping width and runs all its steps
// along the spine; past the numbered levels its nodes are -k, at the spine's trial points.
TEST(Goldsect, SpineNodesNameTheSpinePoints) {
  std::vector<double> spine(GoldsectMaxSteps + 1);
  goldsect_spine_points(0.0, 0.25, 0.99, GoldsectMaxSteps, spine.data());
  double centre = -1.0, x = -1.0;
  node_calls.clear();
  goldsect_nodes(0.0, 0.25, 0.99, bowl_at, &centre, 0.001, &x);
  ASSERT_EQ(node_calls.size(), static_cast<std::size_t>(GoldsectMaxSteps + 2));
  for (int k = 1; k <= GoldsectMaxSteps; ++k) {
    SCOPED_TRACE(k);
    const long node = node_calls[k + 1].second;
    EXPECT_EQ(node, k < GoldsectMaxDepth ? 1L << k : -static_cast<long>(k));
    EXPECT_EQ(node_calls[k + 1].first, spine[k]);
  }
}
