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
  FVector beta;
  DMatrix K;
  FMatrix L;
  FVector b;
  WaldInputs(int n, const std::vector<float> &beta_v, const std::vector<double> &K_v,
             const std::vector<float> &L_flat, const std::vector<float> &b_v)
      : np(n) {
    beta = FVector(1, n + 2);
    for (int k = 1; k <= n + 2; ++k) beta[k] = k <= static_cast<int>(beta_v.size()) ? beta_v[k - 1] : NaNf;
    K = DMatrix(1, n, 1, n);
    for (int a = 1; a <= n; ++a)
      for (int c = 1; c <= n; ++c) K[a][c] = K_v[(a - 1) * n + (c - 1)];
    L = FMatrix(0, n - 1, 0, n - 1);
    b = FVector(0, n);
    for (int j = 0; j < n; ++j) {
      b[j] = j < static_cast<int>(b_v.size()) ? b_v[j] : NaNf;
      for (int k = 0; k < n; ++k)
        L[j][k] = j * n + k < static_cast<int>(L_flat.size()) ? L_flat[j * n + k] : NaNf;
    }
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
    EXPECT_EQ(wald_statistic(in.beta, in.K, in.L, in.b, 1, in.np), c.want);
    WaldWork w(2, in.np);
    EXPECT_EQ(wald_statistic(in.beta, in.K, in.L, in.b, 1, in.np, w), c.want);
  }
}

TEST(WaldStatistic, NoConstraintGivesZero) {
  WaldInputs in(2, {3.0f, 1.0f}, {1, 0, 0, 1}, {}, {});
  EXPECT_EQ(wald_statistic(in.beta, in.K, in.L, in.b, 0, in.np), 0.0f);
}

// Two constraints on three coefficients: L = [[1,0,0],[0,1,-1]], K = diag(0.5, 2, 2),
// beta = (1, 3, 1), b = (0, 0): d = (1, 2), S = diag(0.5, 4), W = 1/0.5 + 4/4 = 3.
TEST(WaldStatistic, TwoConstraints) {
  WaldInputs in(3, {1.0f, 3.0f, 1.0f}, {0.5, 0, 0, 0, 2, 0, 0, 0, 2},
                {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, -1.0f}, {0.0f, 0.0f});
  EXPECT_EQ(wald_statistic(in.beta, in.K, in.L, in.b, 2, in.np), 3.0f);
}

// L = (1,1,1), beta = (1,0,0), K = [[1,e,e],[e,0,0],[e,0,0]], e = 2^-24. Summed in float,
// L K^T gives (1, e, e) (1 + e rounds to 1, ties to even) and L K L^T = 1, so W = 1. A double
// accumulation of L K^T would give 1 + 2^-23 and S = 1 + 2^-22; a double L K L^T would give
// 1 + 2^-23: either makes W differ from 1.
TEST(WaldStatistic, SinglePrecisionRunningSumsPinnedByTiesToEven) {
  const double e = std::ldexp(1.0, -24);
  WaldInputs in(3, {1.0f, 0.0f, 0.0f}, {1, e, e, e, 0, 0, e, 0, 0}, {1.0f, 1.0f, 1.0f}, {0.0f});
  EXPECT_EQ(wald_statistic(in.beta, in.K, in.L, in.b, 1, in.np), 1.0f);
}

// d = L beta summed in float: beta = (1, e, e) gives d = 1 exactly (a double sum would give
// 1 + 2^-23). K = I, so S = 3 and W = float(1/3) * 1 * 1.
TEST(WaldStatistic, DifferenceSummedInSinglePrecision) {
  const float e = std::ldexp(1.0f, -24);
  WaldInputs in(3, {1.0f, e, e}, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {1.0f, 1.0f, 1.0f}, {0.0f});
  const float third = static_cast<float>(1.0 / 3.0);
  EXPECT_EQ(wald_statistic(in.beta, in.K, in.L, in.b, 1, in.np), third);
}

namespace {

// W formed step by step in the guaranteed order; each variant changes one detail, so that the
// pinned case below can show it is sensitive to that detail.
enum WaldVariant { AsDefined, KTransposed, LoopsSwapped, ProductsRegrouped, QSummedInFloat };

float wald_reference(const WaldInputs &in, int q, WaldVariant v) {
  const int np = in.np;
  std::vector<float> d(q + 1);
  for (int j = 1; j <= q; ++j) {
    float t = 0.0f;
    for (int k = 1; k <= np; ++k) t = in.L[j - 1][k - 1] * in.beta[k] + t;
    d[j] = t - in.b[j - 1];
  }
  FMatrix Q(1, q, 1, np);
  FMatrix S(1, q, 1, q);
  for (int j = 1; j <= q; ++j)
    for (int k = 1; k <= np; ++k) {
      float sum = 0.0f;
      for (int l = 1; l <= np; ++l) {
        const double kv = v == KTransposed ? in.K[l][k] : in.K[k][l];
        if (v == QSummedInFloat)
          sum = in.L[j - 1][l - 1] * static_cast<float>(kv) + sum;
        else
          sum = static_cast<float>(static_cast<double>(in.L[j - 1][l - 1]) * kv + sum);
      }
      Q[j][k] = sum;
    }
  for (int j = 1; j <= q; ++j)
    for (int k = 1; k <= q; ++k) {
      float sum = 0.0f;
      for (int l = 1; l <= np; ++l) sum = in.L[k - 1][l - 1] * Q[j][l] + sum;
      S[j][k] = sum;
    }
  svdpow(S, Q, q, -1.0);
  float W = 0.0f;
  for (int a = 1; a <= q; ++a)
    for (int c = 1; c <= q; ++c) {
      const int j = v == LoopsSwapped ? c : a, k = v == LoopsSwapped ? a : c;
      if (v == ProductsRegrouped)
        W = Q[k][j] * (d[k] * d[j]) + W;
      else
        W = (Q[k][j] * d[k]) * d[j] + W;
    }
  return W;
}

}  // namespace

// A non-symmetric K (as a weighted covariance is, in its last bits), two constraints and
// high-entropy values: the statistic must carry the bits of the guaranteed order (Q = L K^T with
// K[k][l], double products stored back in float, S in float, W over j outer and k inner as
// (S^-1[k][j] d_k) d_j + W). The case is built so that reading K transposed, summing Q in float,
// swapping the W loops (rarely visible with two constraints; b is chosen so that it is) or
// regrouping its products each change the result.
TEST(WaldStatistic, OrderAndPrecisionOfEveryStepPinnedOnNonSymmetricK) {
  WaldInputs in(3, {1.37f, -0.62f, 2.91f},
                {0.731, 0.1183, -0.0527, 0.1209, 0.5717, 0.0834, -0.0491, 0.0869, 0.9603},
                {0.8f, -1.3f, 0.45f, 0.27f, 1.9f, -0.66f}, {2.77051997f, -0.0579999946f});
  const float want = wald_reference(in, 2, AsDefined);
  EXPECT_EQ(wald_statistic(in.beta, in.K, in.L, in.b, 2, in.np), want);
  WaldWork w(2, in.np);
  EXPECT_EQ(wald_statistic(in.beta, in.K, in.L, in.b, 2, in.np, w), want);
  for (WaldVariant v : {KTransposed, LoopsSwapped, ProductsRegrouped, QSummedInFloat}) {
    SCOPED_TRACE(static_cast<int>(v));
    EXPECT_NE(wald_reference(in, 2, v), want);
  }
}
