#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "numeric/numeric.h"

using namespace torva;

namespace {

// A dmatrix 1..m x 1..n filled row by row from values.
DMatrix make_dmatrix(int m, int n, const std::vector<double> &values) {
  DMatrix a(1, m, 1, n);
  for (int i = 1; i <= m; ++i)
    for (int j = 1; j <= n; ++j) a[i][j] = values[(i - 1) * n + (j - 1)];
  return a;
}

FMatrix make_matrix(int n, const std::vector<float> &values) {
  FMatrix a(1, n, 1, n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) a[i][j] = values[(i - 1) * n + (j - 1)];
  return a;
}

FMatrix make_diag(const std::vector<float> &d) {
  const int n = static_cast<int>(d.size());
  std::vector<float> values(n * n, 0.0f);
  for (int i = 0; i < n; ++i) values[i * n + i] = d[i];
  return make_matrix(n, values);
}

struct Svd {
  int m, n;
  DMatrix u, v;
  DVector w;
};

Svd decompose(int m, int n, const std::vector<double> &values) {
  Svd s{m, n, make_dmatrix(m, n, values), DMatrix(1, n, 1, n), DVector(1, n)};
  svdcmp(s.u, m, n, s.w, s.v);
  return s;
}


// Max-norm checks of U diag(w) V^T = A, U^T U = I and V^T V = I.
void expect_factorisation(const Svd &s, const std::vector<double> &a, double tol) {
  for (int i = 1; i <= s.m; ++i)
    for (int j = 1; j <= s.n; ++j) {
      double r = 0.0;
      for (int k = 1; k <= s.n; ++k) r += s.u[i][k] * s.w[k] * s.v[j][k];
      EXPECT_NEAR(r, a[(i - 1) * s.n + (j - 1)], tol) << "A[" << i << "][" << j << "]";
    }
  for (int p = 1; p <= s.n; ++p)
    for (int q = 1; q <= s.n; ++q) {
      double uu = 0.0, vv = 0.0;
      for (int k = 1; k <= s.m; ++k) uu += s.u[k][p] * s.u[k][q];
      for (int k = 1; k <= s.n; ++k) vv += s.v[k][p] * s.v[k][q];
      // A zero singular value leaves its U column undetermined (it may be zero).
      if (s.w[p] != 0.0 && s.w[q] != 0.0) {
        EXPECT_NEAR(uu, p == q ? 1.0 : 0.0, tol);
      }
      EXPECT_NEAR(vv, p == q ? 1.0 : 0.0, tol);
    }
}

}  // namespace

TEST(SafeHypot, ClosedForms) {
  EXPECT_EQ(safe_hypot(3.0f, 4.0f), 5.0f);
  EXPECT_EQ(safe_hypot(-4.0f, 3.0f), 5.0f);
  EXPECT_EQ(safe_hypot(0.0f, 0.0f), 0.0f);
  EXPECT_EQ(safe_hypot(0.0f, -2.5f), 2.5f);
  // Squaring 1e30 directly overflows single precision; the scaled form does not.
  const float big = safe_hypot(1e30f, 1e30f);
  EXPECT_TRUE(std::isfinite(big));
  EXPECT_NEAR(big, 1.41421356e30f, 1e23f);
}

// r = 9.1f / 9.383f and r^2 are single-precision steps, 1 + r^2, the root and the product
// double, the product rounded once to single: 0x1.a24588p+3. Forming r^2 in double, working
// wholly in single precision, or taking the exact hypotenuse all give 0x1.a24586p+3.
TEST(SafeHypot, MixedPrecisionStepsDecideTheLastBit) {
  EXPECT_EQ(safe_hypot(9.1f, 9.383f), 0x1.a24588p+3f);   // |a| < |b|
  EXPECT_EQ(safe_hypot(-9.383f, 9.1f), 0x1.a24588p+3f);  // |a| > |b|, the same pair
  EXPECT_EQ(safe_hypot(6.411f, 4.826f), 0x1.00c7fep+3f);  // likewise: 0x1.00c7fcp+3 otherwise
}

struct ReproCase {
  const char *name;
  int m, n;
  std::vector<double> a;
};

TEST(Svdcmp, ReproducesTheMatrixWithOrthonormalFactors) {
  const ReproCase cases[] = {
      {"non-symmetric 3x3", 3, 3, {0.625, -3.71, 2.2, 1.9, 0.37, -4.125, -2.8, 5.3, 0.91}},
      {"tall 5x3", 5, 3,
       {3.71, 0.625, -1.3, -0.27, 2.9, 4.4, 1.15, -3.3, 0.05, 6.2, 1.7, -2.45, -0.8, 0.33, 1.9}},
      {"rank-deficient 3x3 (third row = first + second)", 3, 3,
       {1.5, -2.25, 0.75, 0.4, 3.1, -1.6, 1.9, 0.85, -0.85}},
      {"shift matrix (zero diagonal: the cancellation path)", 3, 3,
       {0, 1, 0, 0, 0, 1, 0, 0, 0}},
      {"4x4 with widely spread scales", 4, 4,
       {1e3, 2.5, -0.3, 7.0, 0.2, 1e-2, 4.0, -1.1, 3.3, -0.6, 2e-3, 0.9, -5.5, 1.2, 0.7, 1e1}},
  };
  for (const ReproCase &c : cases) {
    SCOPED_TRACE(c.name);
    double scale = 0.0;
    for (double x : c.a) scale = std::fmax(scale, std::fabs(x));
    Svd s = decompose(c.m, c.n, c.a);
    for (int k = 1; k <= c.n; ++k) EXPECT_GE(s.w[k], 0.0);
    expect_factorisation(s, c.a, 1e-5 * scale);
  }
}

TEST(Svdcmp, DiagonalInputKeepsItsOrderAndLosesItsSigns) {
  Svd s = decompose(3, 3, {1, 0, 0, 0, -3, 0, 0, 0, 2});
  EXPECT_EQ(s.w[1], 1.0);
  EXPECT_EQ(s.w[2], 3.0);
  EXPECT_EQ(s.w[3], 2.0);
  // U carries the single-precision reciprocal of each w: 1 + 2 d float(-1/d) is not -1.
  expect_factorisation(s, {1, 0, 0, 0, -3, 0, 0, 0, 2}, 1e-6);
}

TEST(Svdcmp, ZeroMatrixGivesZeroValuesAndIdentityFactors) {
  Svd s = decompose(4, 3, std::vector<double>(12, 0.0));
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(s.w[i], 0.0);
    for (int j = 1; j <= 3; ++j) {
      EXPECT_EQ(s.v[i][j], i == j ? 1.0 : 0.0);
      EXPECT_EQ(s.u[i][j], i == j ? 1.0 : 0.0);
    }
  }
  for (int j = 1; j <= 3; ++j) EXPECT_EQ(s.u[4][j], 0.0);
}

TEST(Svdcmp, SymmetricPositiveDefiniteGivesUEqualToV) {
  const std::vector<double> a = {4.5, 1.25, -0.75, 1.25, 3.0, 0.5, -0.75, 0.5, 2.125};
  Svd s = decompose(3, 3, a);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) EXPECT_NEAR(s.u[i][j], s.v[i][j], 1e-6);
}

// The left-hand accumulation multiplies by 1/w rounded to single precision. For [3]:
// U = 1 + 6 * float(-1/3) = -1 - 2^-24, where a double reciprocal gives -1 + 2^-52 or so.
TEST(Svdcmp, LeftAccumulationUsesSinglePrecisionReciprocal) {
  Svd s = decompose(1, 1, {3.0});
  EXPECT_EQ(s.w[1], 3.0);
  EXPECT_EQ(s.v[1][1], -1.0);
  EXPECT_EQ(s.u[1][1], -1.0 - std::ldexp(1.0, -24));
}

// In a 2x2 sweep the first singular value is always written as a hypotenuse, which is
// taken in single precision: it must be exactly a float (a double hypotenuse is not).
TEST(Svdcmp, HypotenusesAreSinglePrecision) {
  const std::vector<std::vector<double>> inputs = {
      {0.625, 3.71, -2.2, 1.9}, {1.0, 0.3, 0.7, 2.9}, {-5.1, 0.45, 2.75, 0.05}};
  for (const auto &a : inputs) {
    Svd s = decompose(2, 2, a);
    EXPECT_EQ(static_cast<double>(static_cast<float>(s.w[1])), s.w[1]);
    expect_factorisation(s, a, 1e-5 * 5.1);
  }
}

// B = [0 1 0; 0 1 1; 0 0 1] is already bidiagonal with w = (0, 1, 1), e = (0, 1, 1). The
// zero w[1] starts a cancellation over i = 2..3 that rotates w[2] to sqrt 2 and w[3] to
// sqrt(3/2) but leaves e[3] = 1 as it stands (a textbook cancellation scales it by
// c = 1/sqrt 2). The block [sqrt 2, 1; 0, sqrt(3/2)] then has singular values with
// s1^2 + s2^2 = 4.5 and s1 s2 = sqrt 3, not the true 3 and 1 of B^T B.
TEST(Svdcmp, CancellationLeavesTheSuperdiagonalAsItStands) {
  Svd s = decompose(3, 3, {0, 1, 0, 0, 1, 1, 0, 0, 1});
  EXPECT_EQ(s.w[1], 0.0);
  const double big = std::sqrt((4.5 + std::sqrt(4.5 * 4.5 - 12.0)) / 2.0);
  const double small = std::sqrt((4.5 - std::sqrt(4.5 * 4.5 - 12.0)) / 2.0);
  EXPECT_NEAR(std::fmax(s.w[2], s.w[3]), big, 1e-6);
  EXPECT_NEAR(std::fmin(s.w[2], s.w[3]), small, 1e-6);
}

// Bit patterns of U, w and V for four inputs, as recomputed step by step in IEEE double
// arithmetic with single-precision hypotenuses by the independent evaluator
// tools/reference_values.cpp (`cmake --build build --target torva_reference_values &&
// build/tools/torva_reference_values`). Each of these choices of the decomposition moves at
// least one bit here: the two divisions of the right-hand
// accumulation, (t / A[i][i]) * g with g = float(1 / w[i]) in the left-hand one, the
// divisions by h in the Householder steps, the grouping of the shift, c = f / z in the QR
// sweep, and in the cancellation c = g / h, s = -f / h and going on past a negligible
// rotation. The last two inputs reach the cancellation: the zero w[2] of the third starts
// one over i = 3, 4; the fourth is upper bidiagonal with a zero first column and
// e = (0, 1e-8, 1e-9, 1), so its cancellation rotates at i = 2, skips i = 3 (s * e[3] is
// about 1e-17) and rotates again at i = 4, where stopping at the skip would not.
struct PinnedSvd {
  const char *name;
  int m, n;
  std::vector<double> a, u, w, v;  // a, u: m x n, v: n x n, row by row
};

TEST(Svdcmp, LastBitsOfSmallDecompositionsArePinned) {
  const PinnedSvd cases[] = {
      {"non-symmetric 4x4", 4, 4,
       {0.625, -3.71, 2.2, 1.9, 0.37, -4.125, -2.8, 5.3, 0.91, 1.15, -0.27, 2.9, 4.4, -1.3, 0.05, 6.2},
       {
        -0x1.2dc44566ec524p-2, 0x1.4dbf0392eea25p-2, 0x1.05b3abccf0eep-1, -0x1.7a3616ca0765ap-1,
        -0x1.3f97e11f0dd6ap-1, -0x1.d56b1ae21f4f7p-9, 0x1.024d20f941e6p-1, 0x1.316b7c2d4595fp-1,
        -0x1.c01b7ca2d562cp-3, 0x1.b4f1519755ec5p-1, -0x1.c9f0a77faabd6p-2, 0x1.3c2c6dc83d75p-3,
        -0x1.611cc44e6a46p-1, -0x1.a088afb7eb661p-2, -0x1.10f6cf1c83e3dp-1, -0x1.17cb3860519edp-2},
       {0x1.4ffe6ap+3, 0x1.22c31d16b7247p+0, 0x1.214803cae67c3p+2, 0x1.dc4daf9b9d43bp+1},
       {
        -0x1.63da39c01019bp-2, -0x1.6d81e35cbcf83p-1, -0x1.fcf769fd88822p-2, -0x1.667da28a80113p-2,
        0x1.a4a3a1fb78f86p-2, 0x1.1cba8e2558cb8p-2, -0x1.ae475536347fdp-1, 0x1.bf4165a90b88p-3,
        0x1.b67dd5841b2e1p-4, 0x1.ad6c4f481f0d2p-2, -0x1.5f98145bf4af6p-5, -0x1.cd09a8cab42a1p-1,
        -0x1.ac130ad1884bp-1, 0x1.f2b7955b74779p-2, -0x1.b1c4a3e508749p-3, 0x1.199fa03e9629ap-3}},
      {"tall 5x4", 5, 4,
       {4.790, 3.582, 0.455, -3.790, -3.364, 1.955, 1.523, 4.879, -0.894, 1.977,
        4.097, -0.753, -0.807, 3.074, 4.282, 3.871, 0.983, -1.286, -3.578, 4.443},
       {
        0x1.34af20f403111p-2, -0x1.51d062e8776cbp-1, -0x1.058c613c4081p-1, -0x1.d6c4f00b37821p-2,
        0x1.80df51fa08b51p-1, -0x1.9c7d5f3244e4ap-4, 0x1.497dc14f1910cp-1, -0x1.2462f8a2ebf7bp-4,
        -0x1.a421791ec87b9p-3, 0x1.c03b30c177455p-3, 0x1.fe5a9bdc643ap-4, -0x1.0aa13e5b29d75p-1,
        -0x1.f78b94a3cac65p-2, -0x1.5908f3ce7c6c1p-2, 0x1.0a0a7e1d70792p-1, -0x1.cdcf29d68571cp-2,
        -0x1.f6630b168a5ebp-3, -0x1.4102c1c0a625ap-1, 0x1.966feaf0a9f7cp-3, 0x1.1c9823cc9a6dap-1},
       {0x1.793402p+0, 0x1.35e44ff8599f4p+2, 0x1.3841e7cdf8c18p+3, 0x1.0e6cfaeb61392p+3},
       {
        -0x1.031da1e175985p-1, -0x1.63775a386937ep-1, -0x1.03967f708ae02p-1, -0x1.1c12a7a656c48p-4,
        0x1.494b14567a5d2p-1, -0x1.f27879ab39c3fp-2, 0x1.aac4328df76dbp-4, -0x1.29e70bc4069e9p-1,
        -0x1.114311a42a83ep-1, 0x1.06ff4bda5e905p-2, 0x1.230080b6f3e41p-2, -0x1.8204731033764p-1,
        -0x1.b44a63b268bf2p-3, -0x1.dae12362327e9p-2, 0x1.9d358b7eaabc7p-1, 0x1.3027ef38d7c16p-2}},
      {"zero second singular value: cancellation", 4, 4,
       {2.86, -2.0, 0, 0, 0, 0, 2.02, 0, 0, 0, 0.11, 2.62, 0, 0, 0, 0.18},
       {
        -0x1.0000008df204fp+0, 0x0p+0, 0x0p+0, -0x0p+0,
        0x0p+0, 0x1.e93637cb97173p-9, 0x1.48027c667a99cp-1, 0x1.8920e0fe32433p-1,
        0x0p+0, -0x1.18bda8652d816p-4, -0x1.881f6b9123b9bp-1, 0x1.475757ba8ad36p-1,
        0x0p+0, 0x1.fecad794d674ep-1, -0x1.c2ab8db520c45p-5, 0x1.504afff83600ap-5},
       {0x1.beb5f8p+1, 0x0p+0, 0x1.52a14ep+0, 0x1.00ab23e4d7484p+2},
       {
        -0x1.a395a40a0d308p-1, 0x1.256a6f21e1d6ep-1, 0x0p+0, -0x0p+0,
        0x1.256a6f21e1d6ep-1, 0x1.a395a40a0d308p-1, 0x0p+0, -0x0p+0,
        0x0p+0, 0x0p+0, 0x1.d44b17a8b23f3p-1, 0x1.9dfb80163695fp-2,
        0x0p+0, 0x0p+0, -0x1.9dfb80163695fp-2, 0x1.d44b17a8b23f3p-1}},
      {"cancellation that skips a negligible rotation", 4, 4,
       {0, 1e-8, 0, 0, 0, 1, 1e-9, 0, 0, 0, 0.75, 1, 0, 0, 0, 0.5},
       {
        0x1p+0, 0x1.5798eeae37966p-27, 0x1.458d1a41a5b92p-26, 0x1.b78e44d4e9f9bp-28,
        -0x1.5798ee2308c3ap-27, 0x1.00000062e7ab5p+0, -0x1.1f0ceaf648158p-32, -0x1.0b1c3c8783e85p-30,
        0x0p+0, -0x1.cc42baa30a7f8p-31, 0x1.477e9c50b8ef5p-2, -0x1.e51bed6f9f425p-1,
        0x1.5798ee2308c3ap-26, -0x1.32d7387b88f44p-31, -0x1.e51beb9c68076p-1, -0x1.477e9a8ab37fap-2},
       {0x0p+0, 0x1p+0, 0x1.23d7a9a9ebf7bp-2, 0x1.50d6e096f1bfap+0},
       {
        0x1p+0, 0x0p+0, 0x0p+0, 0x0p+0,
        0x0p+0, 0x1.00000062e7ab4p+0, -0x1.f79783f87036p-31, -0x1.9602d0f8dfdddp-31,
        0x0p+0, 0x1.991f176a4adap-32, 0x1.aee91227e21eap-1, -0x1.1483b3e4512fp-1,
        0x0p+0, -0x1.32d731fa71024p-30, -0x1.1483b3ee8432ep-1, -0x1.aee9118166f18p-1}},
  };
  for (const PinnedSvd &c : cases) {
    SCOPED_TRACE(c.name);
    Svd s = decompose(c.m, c.n, c.a);
    for (int i = 1; i <= c.m; ++i)
      for (int j = 1; j <= c.n; ++j) EXPECT_EQ(s.u[i][j], c.u[(i - 1) * c.n + j - 1]) << "U[" << i << "][" << j << "]";
    for (int j = 1; j <= c.n; ++j) EXPECT_EQ(s.w[j], c.w[j - 1]) << "w[" << j << "]";
    for (int i = 1; i <= c.n; ++i)
      for (int j = 1; j <= c.n; ++j) EXPECT_EQ(s.v[i][j], c.v[(i - 1) * c.n + j - 1]) << "V[" << i << "][" << j << "]";
  }
}

TEST(Svdcmp, FewerRowsThanColumnsStopsTheRun) {
  DMatrix a(1, 2, 1, 3);
  DMatrix v(1, 3, 1, 3);
  DVector w(1, 3);
  testing::internal::CaptureStderr();
  try {
    svdcmp(a, 2, 3, w, v);
    ADD_FAILURE() << "no stop";
  } catch (RunStop &stop) {
    EXPECT_EQ(stop.kind, StopKind::Fatal);
    show_numeric_stop(torva::Run(), stop);  // as the handler that holds the run does
    EXPECT_STREQ(stop.message.data(), "SVDCMP: You must augment A with extra zero rows");
  }
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::HasSubstr("SVDCMP: You must augment A with extra zero rows"));
}

// ---- svdpow --------------------------------------------------------------------------------

struct PowCase {
  const char *name;
  std::vector<float> diag;
  double p;
  std::vector<float> want;
};

TEST(Svdpow, DiagonalInputs) {
  const PowCase cases[] = {
      {"identity inverse", {1.0f, 1.0f, 1.0f}, -1.0, {1.0f, 1.0f, 1.0f}},
      {"inverse square root", {4.0f, 1.0f}, -0.5, {0.5f, 1.0f}},
      // log10(1) - log10(1e-7f) = 7.0000000013 > 6: both values gain 1e-6.
      {"guard fires above six decades", {1.0f, 1e-7f}, -1.0,
       {static_cast<float>(1.0 / (1.0 + 1e-6)), 909090.94f}},
      // The span 6.0000000013 rounds to 6.0f, not above 6: compared in double it would
      // fire and give about 5e5 instead of 1e6.
      {"span rounded to single precision does not fire at 1e-6", {1.0f, 1e-6f}, -1.0,
       {1.0f, 1e6f}},
      {"no guard at 1e-5", {1.0f, 1e-5f}, -1.0, {1.0f, 1e5f}},
      {"zero singular value cut off", {2.0f, 0.0f}, -1.0, {0.5f, 0.0f}},
      {"zero matrix stays zero", {0.0f, 0.0f}, -1.0, {0.0f, 0.0f}},
      {"signs are lost", {-2.0f, 3.0f}, 1.0, {2.0f, 3.0f}},
      // 5e-10 alone is below the absolute cut-off 1e-9, but the guard (span 6.6 decades)
      // first lifts it by 2e-3 * 1e-6 to 2.5e-9, so it contributes 4e8.
      {"cut-off applies after the guard", {2e-3f, 5e-10f}, -1.0,
       {static_cast<float>(1.0 / (double(2e-3f) + double(2e-3f) * 1e-6)),
        static_cast<float>(1.0 / (double(5e-10f) + double(2e-3f) * 1e-6))}},
  };
  for (const PowCase &c : cases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.diag.size());
    FMatrix a = make_diag(c.diag);
    FMatrix r(1, n, 1, n);
    svdpow(a, r, n, c.p);
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) {
        EXPECT_FLOAT_EQ(r[i][j], i == j ? c.want[i - 1] : 0.0f) << "R[" << i << "][" << j << "]";
        EXPECT_EQ(a[i][j], i == j ? c.diag[i - 1] : 0.0f);
      }
  }
}

// Pins the guard's exact output: 1/(1e-7f + 1e-6) rounds to 909090.9375.
TEST(Svdpow, GuardedValueIsPinnedInSinglePrecision) {
  FMatrix a = make_diag({1.0f, 1e-7f});
  FMatrix r(1, 2, 1, 2);
  svdpow(a, r, 2, -1.0);
  EXPECT_EQ(r[2][2], 909090.9375f);
  EXPECT_EQ(r[1][1], static_cast<float>(1.0 / (1.0 + 1e-6)));
}

TEST(Svdpow, SymmetricPositiveDefiniteInverse) {
  // [[2, 1], [1, 3]]^-1 = [[3, -1], [-1, 2]] / 5.
  FMatrix a = make_matrix(2, {2.0f, 1.0f, 1.0f, 3.0f});
  FMatrix r(1, 2, 1, 2);
  svdpow(a, r, 2, -1.0);
  EXPECT_NEAR(r[1][1], 0.6f, 1e-6f);
  EXPECT_NEAR(r[2][2], 0.4f, 1e-6f);
  EXPECT_NEAR(r[1][2], -0.2f, 1e-6f);
  EXPECT_EQ(r[1][2], r[2][1]);
}

// Only V enters: for a non-symmetric A the result is (A^T A)^(p/2), so p = 2 gives A^T A
// (a transposed V would give A A^T instead).
TEST(Svdpow, NonSymmetricInputGivesPowerOfCrossProduct) {
  const std::vector<float> av = {0.625f, -3.71f, 2.2f, 1.9f, 0.37f, -4.125f, -2.8f, 5.3f, 0.91f};
  FMatrix a = make_matrix(3, av);
  FMatrix r(1, 3, 1, 3);
  svdpow(a, r, 3, 2.0);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      double ata = 0.0;
      for (int k = 1; k <= 3; ++k)
        ata += static_cast<double>(av[(k - 1) * 3 + i - 1]) * av[(k - 1) * 3 + j - 1];
      EXPECT_NEAR(r[i][j], ata, 1e-4 * 60.0) << "R[" << i << "][" << j << "]";
      EXPECT_EQ(r[i][j], r[j][i]);
    }
}

// p = -2 and p = 2 of a well-conditioned non-symmetric A are inverses of each other.
TEST(Svdpow, NegativeAndPositivePowersAreInverses) {
  FMatrix a = make_matrix(3, {2.5f, 0.625f, -0.3f, 0.4f, 1.75f, 0.9f, -0.2f, 0.35f, 3.1f});
  FMatrix inv(1, 3, 1, 3);
  FMatrix ata(1, 3, 1, 3);
  svdpow(a, inv, 3, -2.0);
  svdpow(a, ata, 3, 2.0);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      double prod = 0.0;
      for (int k = 1; k <= 3; ++k) prod += static_cast<double>(inv[i][k]) * ata[k][j];
      EXPECT_NEAR(prod, i == j ? 1.0 : 0.0, 1e-5);
    }
}

// svdpow is the decomposition of the widened input followed by
// R[a][b] = float(sum over increasing k of (V[a][k] * w'[k]) * V[b][k]). Rebuilt here from
// svdcmp's own V and w for well-conditioned inputs (no guard, no cut-off). Each input has an
// entry of R that is nearly 0, a sum of cancelling terms whose low bits survive in single
// precision: grouping the product as V[a][k] * (w'[k] * V[b][k]), or forming the upper
// triangle and mirroring it, changes it.
TEST(Svdpow, SymmetricFillGroupsEachProductFromTheLeft) {
  const struct {
    int n;
    std::vector<float> a;
    double p;
  } cases[] = {
      {4, {4.5f, -1.0f, 0.0f, -0.5f, -1.0f, 4.25f, -0.25f, 0.75f, 0.0f, -0.25f, 4.25f, 0.75f, -0.5f, 0.75f, 0.75f, 4.5f},
       -1.0},  // R[3][1]
      {3, {3.75f, 1.0f, -1.0f, 1.0f, 4.0f, 0.0f, -1.0f, 0.0f, 3.25f}, 1.0},  // R[3][2]
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.n);
    const int n = c.n;
    Svd s = decompose(n, n, std::vector<double>(c.a.begin(), c.a.end()));
    FMatrix a = make_matrix(n, c.a);
    FMatrix r(1, n, 1, n);
    svdpow(a, r, n, c.p);
    // Formed once for a >= b, with V[a][k] leading, and mirrored.
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) {
        const int ra = std::max(i, j), rb = std::min(i, j);
        double sum = 0.0;
        for (int k = 1; k <= n; ++k) sum += s.v[ra][k] * std::pow(s.w[k], c.p) * s.v[rb][k];
        EXPECT_EQ(r[i][j], static_cast<float>(sum)) << "R[" << i << "][" << j << "]";
      }
  }
}

TEST(Svdpow, ReleasesItsWorkingArrays) {
  FMatrix a = make_diag({3.0f, 0.5f});
  FMatrix r(1, 2, 1, 2);
  const long before = live_array_count();
  svdpow(a, r, 2, -1.0);
  EXPECT_EQ(live_array_count(), before);
}

TEST(Svdpow, ReusedLargerWorkingStorageGivesTheSameBits) {
  // One record of order 5 serves a 3 x 3 and then a 2 x 2 power after a larger call has
  // filled it: every result must equal the freshly allocating form to the bit.
  SvdPowWork work(5);
  const std::vector<std::vector<float>> inputs = {
      {2.71f, -0.625f, 1.37f, 0.5f, 3.3f, -1.125f, 0.875f, 0.41f, 1.9f, 0.3f,
       -0.7f, 1.1f, 2.2f, 0.05f, 0.6f, 1.4f, -0.2f, 0.9f, 3.7f, 0.15f, 0.8f, 0.33f, -1.5f, 0.25f, 2.05f},
      {3.71f, 0.625f, -1.25f, 0.625f, 2.5f, 0.375f, -1.25f, 0.375f, 1.875f},
      {4.0f, 1e-7f, 1e-7f, 2e-7f}};
  for (const std::vector<float> &v : inputs) {
    const int n = static_cast<int>(std::lround(std::sqrt(static_cast<double>(v.size()))));
    SCOPED_TRACE(n);
    FMatrix a = make_matrix(n, v);
    FMatrix fresh(1, n, 1, n);
    FMatrix reused(1, n, 1, n);
    for (double p : {-1.0, -0.5}) {
      svdpow(a, fresh, n, p);
      svdpow(a, reused, n, p, work);
      for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j) EXPECT_EQ(std::memcmp(&fresh[i][j], &reused[i][j], sizeof(float)), 0);
    }
  }
}
