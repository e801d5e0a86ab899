// The pieces of --fwe that stand alone: the restricted model and its adjusted residuals
// (against the constrained least-squares solution solved directly), the resamples' generator
// and the adjusted p-value of one voxel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "adaptive/resample.h"

using namespace torva;

namespace {

// Solves the dense system A x = r (n x n, 0-based) by Gaussian elimination with partial
// pivoting; independent of the library's routines.
std::vector<double> solve(std::vector<std::vector<double>> A, std::vector<double> r) {
  const std::size_t n = r.size();
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t p = c;
    for (std::size_t i = c + 1; i < n; ++i)
      if (std::fabs(A[i][c]) > std::fabs(A[p][c])) p = i;
    std::swap(A[c], A[p]);
    std::swap(r[c], r[p]);
    for (std::size_t i = c + 1; i < n; ++i) {
      const double f = A[i][c] / A[c][c];
      for (std::size_t j = c; j < n; ++j) A[i][j] -= f * A[c][j];
      r[i] -= f * r[c];
    }
  }
  std::vector<double> x(n);
  for (std::size_t i = n; i-- > 0;) {
    double s = r[i];
    for (std::size_t j = i + 1; j < n; ++j) s -= A[i][j] * x[j];
    x[i] = s / A[i][i];
  }
  return x;
}

// A small study's shared design: subjects of 2, 3, 2 and 1 rows.
struct Design {
  int nrow = 8, np = 0;
  int counts[5] = {0, 2, 3, 2, 1};  // 1-based
  DMatrix X;
  FMatrix L;  // 0-based, one row
  FVector b;  // 0-based
};

// Columns: intercept, a group (subjects 2 and 4), time; with `lone`, a fourth column that
// only subject 4's single row carries (its leverage is 1).
Design make_design(bool lone) {
  Design d;
  d.np = lone ? 4 : 3;
  d.X = DMatrix(1, d.nrow, 1, d.np);
  const int subject[9] = {0, 1, 1, 2, 2, 2, 3, 3, 4};
  const double time[9] = {0, 0.0, 1.25, 0.0, 0.7, 2.9, 0.3, 1.9, 0.8};
  for (int r = 1; r <= d.nrow; ++r) {
    d.X[r][1] = 1.0;
    d.X[r][2] = subject[r] % 2 == 0 ? 1.0 : 0.0;
    d.X[r][3] = time[r];
    if (lone) d.X[r][4] = subject[r] == 4 ? 1.3 : 0.0;
  }
  d.L = FMatrix(0, 0, 0, d.np - 1);
  d.L[0][0] = 0.0f;
  d.L[0][1] = 0.625f;
  d.L[0][2] = 1.75f;
  if (lone) d.L[0][3] = 0.0f;
  d.b = FVector(0, 0);
  d.b[0] = 0.875f;
  return d;
}

// The constrained least-squares coefficients: the KKT system
// [X^T X  L^T; L  0] [beta; lambda] = [X^T y; b].
std::vector<double> kkt_fit(const Design &d, const std::vector<double> &y, double b) {
  const int n = d.np + 1;
  std::vector<std::vector<double>> A(n, std::vector<double>(n, 0.0));
  std::vector<double> r(n, 0.0);
  for (int i = 0; i < d.np; ++i) {
    for (int j = 0; j < d.np; ++j)
      for (int k = 1; k <= d.nrow; ++k) A[i][j] += d.X[k][i + 1] * d.X[k][j + 1];
    for (int k = 1; k <= d.nrow; ++k) r[i] += d.X[k][i + 1] * y[k - 1];
    A[i][d.np] = A[d.np][i] = d.L[0][i];
  }
  r[d.np] = b;
  std::vector<double> x = solve(A, r);
  x.resize(d.np);
  return x;
}

TEST(RestrictedModel, FitAndAdjustedResidualsMatchTheConstrainedLeastSquaresSolution) {
  const Design d = make_design(false);
  RestrictedModel m;
  restricted_model(d.X, d.nrow, d.np, d.L, d.b, 1, d.counts, 4, 1, m);
  ASSERT_EQ(m.d, 2);
  EXPECT_EQ(m.capped, 0);

  const std::vector<double> y = {3.71, 2.05, -1.3, 0.44, 5.9, 2.62, -0.81, 1.07};
  DVector yv(1, d.nrow), beta0(1, d.np), adjusted(1, d.nrow);
  for (int r = 1; r <= d.nrow; ++r) yv[r] = y[static_cast<std::size_t>(r - 1)];
  RestrictedWork work(m);
  restricted_residuals(m, d.X, yv, beta0, adjusted, work);

  const std::vector<double> want = kkt_fit(d, y, 0.875);
  for (int i = 1; i <= d.np; ++i) EXPECT_NEAR(beta0[i], want[static_cast<std::size_t>(i - 1)], 1e-12) << i;
  EXPECT_NEAR(0.625 * beta0[2] + 1.75 * beta0[3], 0.875, 1e-12);

  // H0 column by column: the homogeneous fit (b = 0) of each unit vector.
  std::vector<std::vector<double>> H(d.nrow, std::vector<double>(d.nrow, 0.0));
  for (int c = 0; c < d.nrow; ++c) {
    std::vector<double> e(d.nrow, 0.0);
    e[static_cast<std::size_t>(c)] = 1.0;
    const std::vector<double> g = kkt_fit(d, e, 0.0);
    for (int r = 0; r < d.nrow; ++r)
      for (int i = 0; i < d.np; ++i) H[r][c] += d.X[r + 1][i + 1] * g[static_cast<std::size_t>(i)];
  }
  std::vector<double> resid(d.nrow);
  for (int r = 0; r < d.nrow; ++r) {
    double f = 0.0;
    for (int i = 0; i < d.np; ++i) f += d.X[r + 1][i + 1] * want[static_cast<std::size_t>(i)];
    resid[r] = y[r] - f;
  }
  // Per subject: A_j symmetric with A_j (I - H0_jj) A_j = I, and the adjusted residuals A_j r_j.
  int s0 = 0;
  for (int j = 1; j <= 4; ++j) {
    SCOPED_TRACE(j);
    const int n = d.counts[j];
    double **A = m.adjust[static_cast<std::size_t>(j)];
    for (int x = 1; x <= n; ++x) {
      double a = 0.0;
      for (int k = 1; k <= n; ++k) a += A[x][k] * resid[static_cast<std::size_t>(s0 + k - 1)];
      EXPECT_NEAR(adjusted[s0 + x], a, 1e-12);
      for (int z = 1; z <= n; ++z) {
        EXPECT_NEAR(A[x][z], A[z][x], 1e-14);
        double t = 0.0;
        for (int k = 1; k <= n; ++k)
          for (int l = 1; l <= n; ++l)
            t += A[x][k] * ((k == l ? 1.0 : 0.0) - H[s0 + k - 1][s0 + l - 1]) * A[l][z];
        EXPECT_NEAR(t, x == z ? 1.0 : 0.0, 1e-12);
      }
    }
    s0 += n;
  }
}

TEST(RestrictedModel, ASubjectThatAloneCarriesACoefficientIsCapped) {
  const Design d = make_design(true);
  RestrictedModel m;
  restricted_model(d.X, d.nrow, d.np, d.L, d.b, 1, d.counts, 4, 1, m);
  EXPECT_EQ(m.capped, 1);
  // Its leverage is 1, lowered to 0.99: the factor is 1 / sqrt(0.01).
  EXPECT_NEAR(m.adjust[4][1][1], 10.0, 1e-9);
}

TEST(ResampleGenerator, SignsAndPermutationsDependOnTheirKeyAlone) {
  // Enumeration: 4 subjects, 8 resamples, every sign vector with the first sign +1 once.
  std::set<std::vector<int>> seen;
  for (int b = 1; b <= 8; ++b) {
    std::vector<int> v;
    for (int j = 1; j <= 4; ++j) v.push_back(wild_sign(5, b, j, true));
    EXPECT_EQ(v[0], 1);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 8u);

  // Random signs: the same key, the same sign, whatever was drawn before; about half negative.
  const int later = wild_sign(7, 300, 11, false);
  int negative = 0;
  for (int b = 1; b <= 400; ++b)
    for (int j = 1; j <= 10; ++j) negative += wild_sign(7, b, j, false) < 0;
  EXPECT_EQ(wild_sign(7, 300, 11, false), later);
  EXPECT_GT(negative, 1800);
  EXPECT_LT(negative, 2200);
  int differ = 0;
  for (int j = 1; j <= 64; ++j) differ += wild_sign(7, 3, j, false) != wild_sign(8, 3, j, false);
  EXPECT_GT(differ, 10);  // another seed, other signs

  // Permutations: a permutation, the same for the same key, and not the same for every b.
  std::set<std::vector<int>> perms;
  for (int b = 1; b <= 30; ++b) {
    std::vector<int> order = {1, 2, 3, 4, 5, 6};
    permute_subjects(3, b, order.data(), 6);
    std::vector<int> again = {1, 2, 3, 4, 5, 6};
    permute_subjects(3, b, again.data(), 6);
    EXPECT_EQ(order, again);
    std::vector<int> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    perms.insert(order);
  }
  EXPECT_GT(perms.size(), 20u);
}

TEST(FweLog10p, CountsTheMaximaAtOrAboveTheStatistic) {
  const float sorted[4] = {1.5f, 2.25f, 2.25f, 7.0f};
  struct Case { const char *name; float T; int at_least; };
  const Case cases[] = {
      {"above every maximum", 7.5f, 0},
      {"equal to a maximum counts it", 7.0f, 1},
      {"ties count twice", 2.25f, 3},
      {"below every maximum", 0.25f, 4},
      {"not a number: p = 1", std::nanf(""), 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fwe_log10p(c.T, sorted, 4), static_cast<float>(-std::log10((1.0 + c.at_least) / 5.0)));
  }
}

}  // namespace
