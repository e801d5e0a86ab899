#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "voxelfit/voxelfit.h"

using namespace torva;

namespace {

const float NaNf = std::numeric_limits<float>::quiet_NaN();

// beta (1..np plus spare entries), K (np x np), L (np rows, 0-based; given rows row-major,
// the others NaN), b (0-based).
struct WaldInputs {
  int np;
  float *beta;
  double **K;
  float **L;
  float *b;
  WaldInputs(int n, const std::vector<float> &beta_v, const std::vector<double> &K_v,
             const std::vector<float> &L_flat, const std::vector<float> &b_v)
      : np(n) {
    NoParam = n;
    beta = vector(1, n + 2);
    for (int k = 1; k <= n + 2; ++k) beta[k] = k <= static_cast<int>(beta_v.size()) ? beta_v[k - 1] : NaNf;
    K = dmatrix(1, n, 1, n);
    for (int a = 1; a <= n; ++a)
      for (int c = 1; c <= n; ++c) K[a][c] = K_v[(a - 1) * n + (c - 1)];
    L = matrix(0, n - 1, 0, n - 1);
    b = vector(0, n);
    for (int j = 0; j < n; ++j) {
      b[j] = j < static_cast<int>(b_v.size()) ? b_v[j] : NaNf;
      for (int k = 0; k < n; ++k)
        L[j][k] = j * n + k < static_cast<int>(L_flat.size()) ? L_flat[j * n + k] : NaNf;
    }
  }
  ~WaldInputs() {
    free_vector(b, 0, np);
    free_matrix(L, 0, np - 1, 0);
    free_dmatrix(K, 1, np, 1);
    free_vector(beta, 1, np + 2);
  }
};

struct WaldCase {
  const char *name;
  std::vector<float> beta;
  std::vector<double> K;
  std::vector<float> b;
  float want;
};

}  // namespace

// NoParam = 2, L = (1, -1), beta = (3, 1). Rows of L after the first, b after the first and
// beta entries after NoParam are NaN: none of them may be read.
TEST(WaldStatistic, ClosedFormCases) {
  const WaldCase cases[] = {
      {"d = 2, S = 2: W = 2", {3.0f, 1.0f}, {1, 0, 0, 1}, {0.0f}, 2.0f},
      {"constraints satisfied: W = 0", {3.0f, 1.0f}, {1, 0, 0, 1}, {2.0f}, 0.0f},
      {"K = 4I: S = 8, W = 0.5", {3.0f, 1.0f}, {4, 0, 0, 4}, {0.0f}, 0.5f},
      {"d = -1.5 with correlated K: S = 0.5 + 0.25 - 2*0.125, W = 4.5",
       {1.0f, 2.5f}, {0.5, 0.125, 0.125, 0.25}, {0.0f}, 4.5f},
  };
  for (const WaldCase &c : cases) {
    SCOPED_TRACE(c.name);
    WaldInputs in(2, c.beta, c.K, {1.0f, -1.0f}, c.b);
    EXPECT_EQ(wald_statistic(in.beta, in.K, in.L, in.b, 1), c.want);
    WaldWork w = wald_work_alloc(2);
    EXPECT_EQ(wald_statistic(in.beta, in.K, in.L, in.b, 1, w), c.want);
    wald_work_free(w);
  }
}

TEST(WaldStatistic, NoConstraintGivesZero) {
  WaldInputs in(2, {3.0f, 1.0f}, {1, 0, 0, 1}, {}, {});
  EXPECT_EQ(wald_statistic(in.beta, in.K, in.L, in.b, 0), 0.0f);
}

// Two constraints on three coefficients: L = [[1,0,0],[0,1,-1]], K = diag(0.5, 2, 2),
// beta = (1, 3, 1), b = (0, 0): d = (1, 2), S = diag(0.5, 4), W = 1/0.5 + 4/4 = 3.
TEST(WaldStatistic, TwoConstraints) {
  WaldInputs in(3, {1.0f, 3.0f, 1.0f}, {0.5, 0, 0, 0, 2, 0, 0, 0, 2},
                {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, -1.0f}, {0.0f, 0.0f});
  EXPECT_EQ(wald_statistic(in.beta, in.K, in.L, in.b, 2), 3.0f);
}

// L = (1,1,1), beta = (1,0,0), K = [[1,e,e],[e,0,0],[e,0,0]], e = 2^-24. Summed in float,
// L K^T gives (1, e, e) (1 + e rounds to 1, ties to even) and L K L^T = 1, so W = 1. A double
// accumulation of L K^T would give 1 + 2^-23 and S = 1 + 2^-22; a double L K L^T would give
// 1 + 2^-23: either makes W differ from 1.
TEST(WaldStatistic, SinglePrecisionRunningSumsPinnedByTiesToEven) {
  const double e = std::ldexp(1.0, -24);
  WaldInputs in(3, {1.0f, 0.0f, 0.0f}, {1, e, e, e, 0, 0, e, 0, 0}, {1.0f, 1.0f, 1.0f}, {0.0f});
  EXPECT_EQ(wald_statistic(in.beta, in.K, in.L, in.b, 1), 1.0f);
}

// d = L beta summed in float: beta = (1, e, e) gives d = 1 exactly (a double sum would give
// 1 + 2^-23). K = I, so S = 3 and W = float(1/3) * 1 * 1.
TEST(WaldStatistic, DifferenceSummedInSinglePrecision) {
  const float e = std::ldexp(1.0f, -24);
  WaldInputs in(3, {1.0f, e, e}, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {1.0f, 1.0f, 1.0f}, {0.0f});
  const float third = static_cast<float>(1.0 / 3.0);
  EXPECT_EQ(wald_statistic(in.beta, in.K, in.L, in.b, 1), third);
}
