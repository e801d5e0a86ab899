#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "numeric/numeric.h"

using namespace torva;

// The six ten-digit Lanczos coefficients give ln Gamma(10) = 12.8018274799 (the true value
// is 12.80182748008147); a longer coefficient set would land on ...8008.
TEST(LnGamma, TenDigitLanczosSeries) {
  EXPECT_NEAR(ln_gamma(10.0), 12.8018274799, 5e-11);
  EXPECT_NEAR(ln_gamma(1.0), 0.0, 1e-9);
  EXPECT_NEAR(ln_gamma(0.5), std::log(std::sqrt(M_PI)), 1e-9);
  EXPECT_NEAR(ln_gamma(101.0), 363.73937555556347, 1e-7);
}

struct BetaCase { const char *name; double a, b, x, want, tol; };

TEST(Betai, ClosedForms) {
  const BetaCase cases[] = {
      {"uniform", 1.0, 1.0, 0.37, 0.37, 1e-7},
      {"uniform past the switch point", 1.0, 1.0, 0.8125, 0.8125, 1e-7},
      {"x^2", 2.0, 1.0, 0.5, 0.25, 1e-7},
      {"arcsine", 0.5, 0.5, 0.5, 0.5, 1e-7},
      {"arcsine off centre", 0.5, 0.5, 0.25, 2.0 / M_PI * std::asin(0.5), 1e-7},
      {"1 - (1 - x)^3", 1.0, 3.0, 0.2, 1.0 - 0.8 * 0.8 * 0.8, 1e-7},
      // F tests: q = 1, 10 residual df, F = 4 is the two-sided t test at t = 2.
      {"F(1, 10) = 4", 5.0, 0.5, 10.0 / 14.0, 0.0733880347707404, 1e-6},
      // q = 2, 20 df, F = 3: I_{20/26}(10, 1) = (20/26)^10 = 1.3^-10.
      {"F(2, 20) = 3", 10.0, 1.0, 20.0 / 26.0, std::pow(1.3, -10.0), 1e-6},
  };
  for (const BetaCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(betai(c.a, c.b, c.x), c.want, c.tol);
  }
  EXPECT_EQ(std::round(betai(5.0, 0.5, 10.0 / 14.0) * 1e4), 734.0);
  EXPECT_EQ(std::round(betai(10.0, 1.0, 20.0 / 26.0) * 1e4), 725.0);
}

TEST(Betai, SymmetryAndEndPoints) {
  const double params[][2] = {{0.5, 0.5}, {2.5, 7.0}, {12.0, 1.5}, {45.0, 3.0}, {0.75, 20.0}};
  const double xs[] = {0.001, 0.13, 0.5, 0.625, 0.97};
  for (const auto &ab : params) {
    const double a = ab[0], b = ab[1];
    SCOPED_TRACE(testing::Message() << "a=" << a << " b=" << b);
    EXPECT_EQ(betai(a, b, 0.0), 0.0);
    EXPECT_EQ(betai(a, b, 1.0), 1.0);
    for (double x : xs) EXPECT_NEAR(betai(a, b, x) + betai(b, a, 1.0 - x), 1.0, 1e-7) << x;
  }
  EXPECT_TRUE(std::isnan(betai(2.0, 3.0, std::nan(""))));
}

// Last bits, as recomputed by the independent evaluator tools/reference_values.cpp in IEEE
// double arithmetic with the platform's log and exp (`cmake --build build --target
// torva_reference_values && build/tools/torva_reference_values`). Each case is built so that
// one detail of the evaluation decides it:
// the ten-digit Lanczos constants, (B * cf) / a rather than B * (cf / a) in either branch,
// the prefactor summed left to right, the strict switch x < (a + 1) / (a + b + 2) (x = 0.5
// with a = b lies exactly on it and takes the complementary branch), the 3e-7 convergence
// limit, and the cap of 100 iterations: for a = b = 1e5 at x = 0.5 the fraction has not
// converged by then and the silent result is 0.49989, not 0.5.
TEST(Betai, LastBitsArePinned) {
  EXPECT_EQ(ln_gamma(10.0), 0x1.99a8921a63cf4p+3);
  EXPECT_EQ(ln_gamma(0.5), 0x1.250d048e61380p-1);
  EXPECT_EQ(ln_gamma(7.25), 0x1.c35701a4dd150p+2);
  EXPECT_EQ(beta_continued_fraction(1e5, 1e5, 0.5), 0x1.184ffb2bafbb9p+9);
  const struct {
    const char *name;
    double a, b, x, want;
  } cases[] = {
      {"F(1, 10) = 4", 5.0, 0.5, 10.0 / 14.0, 0x1.2c98ee715175ap-4},
      {"(B cf) / a", 1.5, 2.5, 0.3, 0x1.a9aa1379ee4ddp-2},
      {"1 - (B cf) / b", 3.5, 2.5, 0.6, 0x1.06b47e67bf915p-1},
      {"complementary branch", 2.5, 7.0, 0.625, 0x1.fac1cdc995ccbp-1},
      {"on the switch point", 3.0, 3.0, 0.5, 0x1.ffffffff8b4b6p-2},
      {"on the switch point, a = b = 1", 1.0, 1.0, 0.5, 0x1.000000000ae70p-1},
      {"prefactor summed left to right", 12.0, 1.5, 0.97, 0x1.b9856138bd334p-1},
      {"stops at |delta - 1| < 3e-7", 4000.0, 3500.0, 0.53, 0x1.200e9eee2572fp-2},
      {"100 iterations without convergence", 1e5, 1e5, 0.5, 0x1.ffe2c3070ad2cp-2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(betai(c.a, c.b, c.x), c.want);
  }
}

TEST(Betai, XOutsideTheUnitIntervalStopsTheRun) {
  for (double x : {-0.1, 1.1}) {
    SCOPED_TRACE(x);
    testing::internal::CaptureStderr();
    try {
      betai(2.0, 3.0, x);
      ADD_FAILURE() << "no stop";
    } catch (RunStop &stop) {
      EXPECT_EQ(stop.kind, StopKind::Fatal);
      show_numeric_stop(torva::Run(), stop);  // as the handler that holds the run does
      EXPECT_STREQ(stop.message.data(), "Bad x in routine BETAI");
    }
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("Bad x in routine BETAI"));
  }
}
