#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "numeric/numeric.h"

using namespace torva;

namespace {

struct Table {
  FMatrix t{1, 100, 1, 9};
  Table() { fill_chisq_table(t); }
};

// Chi-square distribution function by closed forms, in double: for even d the Poisson
// sum 1 - e^-x sum_{j < d/2} x^j / j!, for odd d erf(sqrt x) minus the terms of the
// recurrence P(a + 1, x) = P(a, x) - x^a e^-x / Gamma(a + 1); x = q / 2.
double chisq_cdf(int d, double q) {
  const double x = q / 2.0;
  if (d % 2 == 0) {
    double term = 1.0, sum = 1.0;
    for (int j = 1; j < d / 2; ++j) {
      term *= x / j;
      sum += term;
    }
    return 1.0 - std::exp(-x) * sum;
  }
  double p = std::erf(std::sqrt(x));
  for (int j = 1; j <= (d - 1) / 2; ++j) {
    const double a = j - 0.5;
    p -= std::exp(a * std::log(x) - x - std::lgamma(a + 1.0));
  }
  return p;
}

}  // namespace

TEST(ChiSquareTable, CheckRows) {
  const struct { int d; float q[9]; } rows[] = {
      {1, {0.0158f, 0.0642f, 0.1485f, 0.2750f, 0.4549f, 0.7083f, 1.0742f, 1.6424f, 2.7055f}},
      {2, {0.2107f, 0.4463f, 0.7133f, 1.0217f, 1.3863f, 1.8326f, 2.4079f, 3.2189f, 4.6052f}},
      {3, {0.5844f, 1.0052f, 1.4237f, 1.8692f, 2.3660f, 2.9462f, 3.6649f, 4.6416f, 6.2514f}},
      {5, {1.6103f, 2.3425f, 2.9999f, 3.6555f, 4.3515f, 5.1319f, 6.0644f, 7.2893f, 9.2364f}},
      {10, {4.8652f, 6.1791f, 7.2672f, 8.2955f, 9.3418f, 10.4732f, 11.7807f, 13.4420f, 15.9872f}},
      {20, {12.4426f, 14.5784f, 16.2659f, 17.8088f, 19.3374f, 20.9514f, 22.7745f, 25.0375f,
            28.4120f}},
      {50, {37.6886f, 41.4492f, 44.3133f, 46.8638f, 49.3349f, 51.8916f, 54.7228f, 58.1638f,
            63.1671f}},
      {100, {82.3581f, 87.9453f, 92.1289f, 95.8078f, 99.3341f, 102.9459f, 106.9058f, 111.6667f,
             118.4980f}},
  };
  Table table;
  for (const auto &row : rows)
    for (int k = 1; k <= 9; ++k) EXPECT_EQ(table.t[row.d][k], row.q[k - 1]) << row.d << "," << k;
}

// Cells whose exact quantile lies within a few 1e-8 of a 4-decimal rounding boundary: a
// quantile computed to too few digits lands on the wrong last digit. [1][1] = 0.01579...
// rounds up (truncation would give 0.0157).
TEST(ChiSquareTable, CellsNearRoundingBoundaries) {
  Table table;
  EXPECT_EQ(table.t[80][6], 82.5663f);
  EXPECT_EQ(table.t[38][1], 27.3430f);
  EXPECT_EQ(table.t[7][8], 9.8032f);
  EXPECT_EQ(table.t[38][7], 42.0451f);
  EXPECT_EQ(table.t[2][3], 0.7133f);
  EXPECT_EQ(table.t[1][1], 0.0158f);
}

// Every cell is the float nearest a 4-decimal number c with the exact quantile inside
// [c - 5e-5, c + 5e-5], checked against the closed-form distribution function.
TEST(ChiSquareTable, EveryCellIsTheRoundedQuantile) {
  Table table;
  for (int d = 1; d <= 100; ++d)
    for (int k = 1; k <= 9; ++k) {
      const float cell = table.t[d][k];
      const double c = std::round(static_cast<double>(cell) * 1e4) / 1e4;
      ASSERT_EQ(static_cast<float>(c), cell) << d << "," << k;
      const double p = k / 10.0;
      EXPECT_LE(chisq_cdf(d, c - 5e-5), p) << d << "," << k;
      EXPECT_GE(chisq_cdf(d, c + 5e-5), p) << d << "," << k;
    }
}
