#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "numeric/numeric.h"

using namespace torva;

namespace {

// A float matrix 1..n x 1..n with the given upper triangle (row by row, j >= i) and every
// entry below the diagonal set to `below`.
FMatrix upper(int n, const std::vector<float> &tri, float below) {
  FMatrix a(1, n, 1, n);
  size_t t = 0;
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) a[i][j] = j >= i ? tri[t++] : below;
  return a;
}

struct CholResult {
  std::vector<float> p;
  std::vector<float> lower;  // a[j][i], j > i, column by column
  std::vector<float> kept;   // the upper triangle after the call
  std::string printed;
};

CholResult run_choldc(int n, const std::vector<float> &tri, float below) {
  FMatrix a = upper(n, tri, below);
  FVector p(1, n);
  testing::internal::CaptureStdout();
  const torva::Run run;
  choldc(run, a, n, p);
  CholResult r;
  r.printed = testing::internal::GetCapturedStdout();
  for (int i = 1; i <= n; ++i) r.p.push_back(p[i]);
  for (int i = 1; i <= n; ++i)
    for (int j = i + 1; j <= n; ++j) r.lower.push_back(a[j][i]);
  for (int i = 1; i <= n; ++i)
    for (int j = i; j <= n; ++j) r.kept.push_back(a[i][j]);
  return r;
}

}  // namespace

TEST(Choldc, FactorsFromTheUpperTriangleOnly) {
  // [4 2; 2 5] = L L^T with L = [2 0; 1 2]; the entry below the diagonal is never read.
  for (float below : {123.0f, -7.5f, std::numeric_limits<float>::quiet_NaN()}) {
    SCOPED_TRACE(below);
    CholResult r = run_choldc(2, {4.0f, 2.0f, 5.0f}, below);
    EXPECT_THAT(r.p, testing::ElementsAre(2.0f, 2.0f));
    EXPECT_THAT(r.lower, testing::ElementsAre(1.0f));
    EXPECT_THAT(r.kept, testing::ElementsAre(4.0f, 2.0f, 5.0f));
    EXPECT_EQ(r.printed, "");
  }
  CholResult one = run_choldc(1, {4.0f}, 0.0f);
  EXPECT_THAT(one.p, testing::ElementsAre(2.0f));
  EXPECT_THAT(one.kept, testing::ElementsAre(4.0f));
}

TEST(Choldc, ReproducesAThreeByThree) {
  // L = [1.5 0 0; -0.5 2 0; 0.25 0.75 1.25] (all products exact in single precision).
  // a33 = 0.0625 + 0.5625 + 1.5625 = 2.1875
  CholResult r = run_choldc(3, {2.25f, -0.75f, 0.375f, 4.25f, 1.375f, 2.1875f}, 0.0f);
  EXPECT_THAT(r.p, testing::ElementsAre(1.5f, 2.0f, 1.25f));
  EXPECT_THAT(r.lower, testing::ElementsAre(-0.5f, 0.25f, 0.75f));
}

// The subtraction for L43 = a34 - L42 L32 - L41 L31 runs over decreasing k. With L32 = 0.5,
// L42 = 3 * 2^-26, L31 = 0.5, L41 = 1.125: first 1 - 0.375 * 2^-24 rounds back to 1, then
// 1 - 0.5625 = 0.4375 exactly. Increasing k (or a double accumulator) gives
// 0.4375 - 0.375 * 2^-24, which rounds to 0.4375 - 2^-25 in single precision.
TEST(Choldc, DecreasingOrderAndSinglePrecisionDecideTheLastBit) {
  const float tiny = std::ldexp(3.0f, -26);
  CholResult r = run_choldc(4,
                            {1.0f, 0.0f, 0.5f, 1.125f,  // row 1
                             1.0f, 0.5f, tiny,          // row 2
                             1.5f, 1.0f,                // row 3
                             4.0f},                     // row 4
                            0.0f);
  // lower = L21, L31, L41, L32, L42, L43
  ASSERT_EQ(r.lower.size(), 6u);
  EXPECT_EQ(r.lower[1], 0.5f);
  EXPECT_EQ(r.lower[4], tiny);
  EXPECT_EQ(r.p[2], 1.0f);
  EXPECT_EQ(r.lower[5], 0.4375f);
  EXPECT_EQ(r.printed, "");
}

TEST(Choldc, NonPositivePivotsPrintAndCarryOn) {
  CholResult zero = run_choldc(1, {0.0f}, 0.0f);
  EXPECT_EQ(zero.printed, " choldc failed");
  EXPECT_EQ(zero.p[0], 0.0f);

  CholResult negative = run_choldc(1, {-1.0f}, 0.0f);
  EXPECT_EQ(negative.printed, " choldc failed");
  EXPECT_TRUE(std::isnan(negative.p[0]));

  // Singular [1 1; 1 1]: the second pivot is exactly 0, printed once.
  CholResult singular = run_choldc(2, {1.0f, 1.0f, 1.0f}, 0.0f);
  EXPECT_EQ(singular.printed, " choldc failed");
  EXPECT_THAT(singular.p, testing::ElementsAre(1.0f, 0.0f));

  // After a zero pivot, 1/0 makes the next pivot 1 - inf^2 = -inf: printed again.
  CholResult infinite = run_choldc(2, {0.0f, 1.0f, 1.0f}, 0.0f);
  EXPECT_EQ(infinite.printed, " choldc failed choldc failed");
  EXPECT_TRUE(std::isinf(infinite.lower[0]));
  EXPECT_TRUE(std::isnan(infinite.p[1]));

  // 0/0 makes the next pivot NaN, which compares neither way and prints nothing.
  CholResult nan_pivot = run_choldc(2, {0.0f, 0.0f, 1.0f}, 0.0f);
  EXPECT_EQ(nan_pivot.printed, " choldc failed");
  EXPECT_TRUE(std::isnan(nan_pivot.lower[0]));
  EXPECT_TRUE(std::isnan(nan_pivot.p[1]));

  CholResult empty = run_choldc(0, {}, 0.0f);
  EXPECT_EQ(empty.printed, "");
}

// ---- dmatmul, dtranspose, dmatprint --------------------------------------------------------

TEST(Matops, ProductWritesOnlyItsResultBlock) {
  DMatrix p(1, 2, 1, 3);
  DMatrix q(1, 3, 1, 1);
  DMatrix d(1, 3, 1, 2);
  const double pv[2][3] = {{0.625, -3.71, 2.5}, {1.25, 0.5, -4.0}};
  const double qv[3] = {2.0, 0.25, -1.5};
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 3; ++j) p[i][j] = pv[i - 1][j - 1];
  for (int l = 1; l <= 3; ++l) q[l][1] = qv[l - 1];
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 2; ++j) d[i][j] = 99.0;
  dmatmul(p, 2, 3, q, 1, d);
  EXPECT_DOUBLE_EQ(d[1][1], 1.25 - 0.9275 - 3.75);
  EXPECT_DOUBLE_EQ(d[2][1], 2.5 + 0.125 + 6.0);
  EXPECT_EQ(d[1][2], 99.0);
  EXPECT_EQ(d[2][2], 99.0);
  EXPECT_EQ(d[3][1], 99.0);
}

// Each D[i][j] sums over increasing l from +0.0: (1 + 2^-53) + 2^-53 rounds to 1 twice (ties
// to even), while the reverse order gives 2^-52 + 1 = 1 + 2^-52.
TEST(Matops, ProductSumsInIncreasingInnerIndex) {
  DMatrix p(1, 1, 1, 3);
  DMatrix q(1, 3, 1, 1);
  DMatrix d(1, 1, 1, 1);
  p[1][1] = 1.0; p[1][2] = 0x1p-53; p[1][3] = 0x1p-53;
  q[1][1] = q[2][1] = q[3][1] = 1.0;
  dmatmul(p, 1, 3, q, 1, d);
  EXPECT_EQ(d[1][1], 1.0);
  p[1][1] = 0x1p-53; p[1][3] = 1.0;
  dmatmul(p, 1, 3, q, 1, d);
  EXPECT_EQ(d[1][1], 1.0 + 0x1p-52);
}

TEST(Matops, TransposeOfARow) {
  DMatrix m(1, 1, 1, 3);
  DMatrix t(1, 3, 1, 1);
  m[1][1] = 0.625; m[1][2] = -3.71; m[1][3] = 8.0;
  dtranspose(m, 1, 3, t);
  EXPECT_EQ(t[1][1], 0.625);
  EXPECT_EQ(t[2][1], -3.71);
  EXPECT_EQ(t[3][1], 8.0);
}

TEST(Matops, PrintFormat) {
  DMatrix m(1, 2, 1, 2);
  m[1][1] = 1.0; m[1][2] = 2.0; m[2][1] = -0.0000004; m[2][2] = 3.1415926;
  const torva::Run run;
  testing::internal::CaptureStdout();
  dmatprint(run, m, 1, 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n1.000000,2.000000,\n");
  testing::internal::CaptureStdout();
  dmatprint(run, m, 2, 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\n1.000000,2.000000,\n-0.000000,3.141593,\n");
}
