#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "study.h"

using namespace torva_test;

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

// A two-column table (d_p, r_p), rows 1..P.
DMatrix make_table(const std::vector<std::pair<double, double>> &rows) {
  DMatrix t(1, static_cast<int>(rows.size()), 1, 2);
  for (std::size_t p = 0; p < rows.size(); ++p) {
    t[p + 1][1] = rows[p].first;
    t[p + 1][2] = rows[p].second;
  }
  return t;
}

std::vector<std::pair<double, double>> power_rows(double base, const std::vector<double> &d) {
  std::vector<std::pair<double, double>> rows;
  for (double v : d) rows.push_back({v, std::pow(base, v)});
  return rows;
}

}  // namespace

// Rows with |r| >= 3 (3 itself included) or r not a number are left out; d = 0 gives
// alpha^0 = 1. At alpha = 0.5: 0 + (2.9 - 0.5)^2 + (0.25 - 1)^2.
TEST(CorrObjective, SumsSquaresOfKeptRows) {
  DMatrix t = make_table({{1.0, 0.5}, {2.0, 3.0}, {0.0, NaN}, {2.0, -3.0}, {1.0, 2.9}, {0.0, 0.25}});
  EXPECT_DOUBLE_EQ(corr_objective(0.5, t, 6), (2.9 - 0.5) * (2.9 - 0.5) + 0.5625);
}

TEST(FitCorrParam, RecoversExponentialCorrelation) {
  const std::vector<double> d = {0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 2.5};
  struct Case {
    const char *name;
    std::vector<std::pair<double, double>> rows;
    double lo, hi;
  };
  std::vector<std::pair<double, double>> with_outliers = power_rows(0.5, d);
  with_outliers.push_back({1.0, 3.0});
  with_outliers.push_back({2.0, NaN});
  with_outliers.push_back({0.5, -7.5});
  const Case cases[] = {
      {"products 0.5^d", power_rows(0.5, d), 0.499, 0.501},
      {"products 0.5^d among outliers and NaN", with_outliers, 0.499, 0.501},
      {"products 0.995^d, beyond the bracket", power_rows(0.995, d), 0.985, 0.99},
      {"every product at least 3 in magnitude", {{1.0, 3.0}, {2.0, -4.0}, {0.5, 9.0}}, 0.0, 1e-20},
      {"products all 0", {{1.0, 0.0}, {2.0, 0.0}, {3.0, 0.0}}, 0.0, 1e-20},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const int P = static_cast<int>(c.rows.size());
    // Column 1 of a pair table holds the distances; the products sit in column 1 + c.
    DMatrix table(1, P, 1, 3);
    for (int p = 1; p <= P; ++p) {
      table[p][1] = c.rows[p - 1].first;
      table[p][2] = 100.0;  // component 1, never asked for
      table[p][3] = c.rows[p - 1].second;
    }
    const double alpha = fit_corr_param(table, 2, P);
    EXPECT_GE(alpha, c.lo);
    EXPECT_LE(alpha, c.hi);
  }
}

// Rows that are left out leave the search exactly as without them.
TEST(FitCorrParam, LeftOutRowsChangeNothing) {
  std::vector<std::pair<double, double>> rows = power_rows(0.6, {1.0, 2.0, 0.25});
  rows[1].second += 0.05;
  DMatrix plain = make_table(rows);
  rows.push_back({1.0, -3.0});
  rows.push_back({3.0, NaN});
  DMatrix more = make_table(rows);
  EXPECT_EQ(fit_corr_param(plain, 1, 3), fit_corr_param(more, 1, 5));
}

// Single-image subjects (no pair, no minimiser call): Sigma only, alpha_c = 0.
struct SigmaCase {
  const char *name;
  int dim, ncov;
  std::vector<double> residual;
  std::vector<float> want;  // row-major dim x dim
};

TEST(EstimateWorkingCorr, ComponentCovarianceOfSingleImageSubjects) {
  const double e = std::ldexp(1.0, -12);
  const SigmaCase cases[] = {
      // Sum of squares 1 + 4 * 2^-24: stored back in float after each addition it stays 1
      // (1 + 2^-24 ties to 1), so Sigma = 1/4; a double running sum would give 1/4 + 2^-24.
      {"running sum stored back in float after each addition", 1, 1, {1.0, e, e, e, e}, {0.25f}},
      // NoParam = NoCovariate * DimSPD = 2: divisor 6 - 2 = 4, not 6 - 1.
      {"divisor TotalImg - NoParam", 2, 1,
       {1.0, 2.0, -1.0, 0.5, 2.0, -1.0, 0.0, 1.5, -1.0, 0.0, 1.0, 1.0},
       {8.0f / 4, 0.5f / 4, 0.5f / 4, 8.5f / 4}},
  };
  for (const SigmaCase &c : cases) {
    SCOPED_TRACE(c.name);
    const int nimg = static_cast<int>(c.residual.size()) / c.dim;
    std::vector<std::vector<float>> times(nimg, std::vector<float>{0.0f});
    std::vector<std::vector<float>> design(nimg, std::vector<float>(c.ncov, 1.0f));
    torva::Run run;
    SmallStudy s = make_study(run, {c.dim, times, design});
    DVector r = make_dvector(c.residual);
    FMatrix sigma(1, c.dim, 1, c.dim);
    FMatrix alpha(1, c.dim, 1, c.dim);
    for (int a = 1; a <= c.dim; ++a)
      for (int b = 1; b <= c.dim; ++b) alpha[a][b] = sigma[a][b] = 9.0f;
    estimate_working_corr(s.z, r, s.TimeCount, sigma, alpha, s.TimePoint, s.ImageOffset);
    for (int a = 1; a <= c.dim; ++a)
      for (int b = 1; b <= c.dim; ++b) {
        EXPECT_EQ(sigma[a][b], c.want[(a - 1) * c.dim + (b - 1)]) << a << "," << b;
        EXPECT_EQ(alpha[a][b], 0.0f) << a << "," << b;
      }
  }
}

// DimSPD = 2, subjects with 3 and 2 images, NoParam = 2: divisor 3. Residuals with sums of
// squares 12 and 0.75 and no cross product give Sigma = diag(4, 0.25), whose inverse square
// root diag(0.5, 2) is exact, so the whitened residuals are e1 / 2 and 2 e2. The pair table
// is rebuilt here in the order the routine guarantees (subject by subject, k < l) with distances |t_k - t_l|,
// and each alpha_c must equal the fit of that table bit for bit.
TEST(EstimateWorkingCorr, PairsOfWhitenedResidualsInTableOrder) {
  const std::vector<std::vector<float>> times = {{0.0f, 1.0f, 4.0f}, {2.0f, 3.5f}};
  torva::Run run;
  SmallStudy s = make_study(run, {2, times, std::vector<std::vector<float>>(5, {1.0f})});
  const std::vector<double> e1 = {3.0, 1.0, -1.0, 1.0, 0.0}, e2 = {0.0, 0.5, 0.5, 0.0, 0.5};
  std::vector<double> res;
  for (int i = 0; i < 5; ++i) {
    res.push_back(e1[i]);
    res.push_back(e2[i]);
  }
  DVector r = make_dvector(res);
  FMatrix sigma(1, 2, 1, 2);
  FMatrix alpha(1, 2, 1, 2);
  estimate_working_corr(s.z, r, s.TimeCount, sigma, alpha, s.TimePoint, s.ImageOffset);
  EXPECT_EQ(sigma[1][1], 4.0f);
  EXPECT_EQ(sigma[2][2], 0.25f);
  EXPECT_EQ(sigma[1][2], 0.0f);
  EXPECT_EQ(sigma[2][1], 0.0f);
  EXPECT_EQ(alpha[1][2], 0.0f);
  EXPECT_EQ(alpha[2][1], 0.0f);

  // (k, l) pairs: subject 1 (1,2) (1,3) (2,3); subject 2 (4,5).
  const int pk[] = {1, 1, 2, 4}, pl[] = {2, 3, 3, 5};
  const float t[] = {0.0f, 1.0f, 4.0f, 2.0f, 3.5f};
  DMatrix table(1, 4, 1, 3);
  for (int p = 1; p <= 4; ++p) {
    const int k = pk[p - 1] - 1, l = pl[p - 1] - 1;
    table[p][1] = std::fabs(t[k] - t[l]);
    table[p][2] = (e1[k] / 2) * (e1[l] / 2);
    table[p][3] = (2 * e2[k]) * (2 * e2[l]);
  }
  EXPECT_EQ(alpha[1][1], static_cast<float>(fit_corr_param(table, 1, 4)));
  EXPECT_EQ(alpha[2][2], static_cast<float>(fit_corr_param(table, 2, 4)));
  EXPECT_GT(alpha[1][1], 0.0f);  // the case is not degenerate

  // The reuse form: same bits, also on its second use.
  CorrWork w(s.z);
  FMatrix sigma2(1, 2, 1, 2);
  FMatrix alpha2(1, 2, 1, 2);
  for (int use = 1; use <= 2; ++use) {
    estimate_working_corr(s.z, r, s.TimeCount, sigma2, alpha2, s.TimePoint, s.ImageOffset, w);
    for (int a = 1; a <= 2; ++a)
      for (int b = 1; b <= 2; ++b) {
        EXPECT_EQ(sigma2[a][b], sigma[a][b]);
        EXPECT_EQ(alpha2[a][b], alpha[a][b]);
      }
  }
}

// fit_corr_param is one goldsect call from 0, 0.25 and 0.99 with tolerance 0.001, returning
// the abscissa. The table (products 0.61^d with one outlier) is chosen so that another interior
// start or another tolerance moves the abscissa, and that the objective value differs from it.
TEST(FitCorrParam, GoldsectCalledWithTheDefinedBracketAndTolerance) {
  std::vector<std::pair<double, double>> rows = power_rows(0.61, {0.37, 1.25, 2.913, 3.71, 0.5});
  rows.push_back({1.0, 3.5});
  const int P = static_cast<int>(rows.size());
  DMatrix t = make_table(rows);
  auto abscissa = [&](double b, double tol) {
    double x = -1.0;
    goldsect(0.0, b, 0.99, corr_objective, tol, &x, t, P);
    return x;
  };
  const double want = abscissa(0.25, 0.001);
  EXPECT_EQ(fit_corr_param(t, 1, P), want);
  EXPECT_NEAR(want, 0.61, 1e-3);
  EXPECT_NE(abscissa(0.26, 0.001), want);
  EXPECT_NE(abscissa(0.25, 0.01), want);
}

namespace {

// Sigma, the whitened residuals and the pair table with each step in its own precision; each variant
// changes one step.
enum CorrVariant { CorrAsDefined, WhitenedInFloat, DistanceInDouble };

struct CorrReference {
  std::vector<float> sigma;                  // row-major DimSPD x DimSPD
  std::vector<std::vector<double>> u;        // [i][l], 1-based
  std::vector<std::vector<double>> table;    // [p][col], 1-based
};

CorrReference corr_reference(const SmallStudy &s, const double *e, CorrVariant v) {
  const int dim = s.z.dimspd;
  CorrReference ref;
  FMatrix sig(1, dim, 1, dim);
  FMatrix S(1, dim, 1, dim);
  for (int l = 1; l <= dim; ++l)
    for (int m = 1; m <= dim; ++m) sig[l][m] = 0.0f;
  for (int i = 1; i <= s.total; ++i)
    for (int l = 1; l <= dim; ++l)
      for (int m = 1; m <= dim; ++m)
        sig[l][m] = static_cast<float>(sig[l][m] + e[(i - 1) * dim + l] * e[(i - 1) * dim + m]);
  for (int l = 1; l <= dim; ++l)
    for (int m = 1; m <= dim; ++m) {
      sig[l][m] = static_cast<float>(sig[l][m] / static_cast<double>(s.total - s.z.nparam));
      ref.sigma.push_back(sig[l][m]);
    }
  svdpow(sig, S, dim, -0.5);
  ref.u.assign(s.total + 1, std::vector<double>(dim + 1, 0.0));
  for (int i = 1; i <= s.total; ++i)
    for (int l = 1; l <= dim; ++l) {
      double acc = 0.0;
      float facc = 0.0f;
      for (int m = 1; m <= dim; ++m) {
        acc += static_cast<double>(S[l][m]) * e[(i - 1) * dim + m];
        facc = static_cast<float>(facc + static_cast<double>(S[l][m]) * e[(i - 1) * dim + m]);
      }
      ref.u[i][l] = v == WhitenedInFloat ? facc : acc;
    }
  ref.table.push_back({});
  for (int j = 1; j <= s.nsub; ++j) {
    const int a = s.ImageOffset[j - 1];
    for (int k = 1; k < s.TimeCount[j]; ++k)
      for (int l = k + 1; l <= s.TimeCount[j]; ++l) {
        const float tk = s.TimePoint[j][k], tl = s.TimePoint[j][l];
        std::vector<double> row(dim + 2, 0.0);
        row[1] = v == DistanceInDouble ? std::fabs(static_cast<double>(tk) - static_cast<double>(tl))
                                       : std::fabs(tk - tl);
        for (int c = 1; c <= dim; ++c) row[1 + c] = ref.u[a + k][c] * ref.u[a + l][c];
        ref.table.push_back(row);
      }
  }
  return ref;
}

}  // namespace

// DimSPD = 2 with correlated components and times whose differences are not exact in float:
// Sigma, the whitened residuals (left in the work record's whitened) and PairTable (left in
// its pair_table) carry the bits of single-precision storage, and each alpha_c is the fit of that
// table. The case is built so that whitening in float, or taking the distances in double,
// changes the table.
TEST(EstimateWorkingCorr, WhitenedPairTablePinnedBitForBit) {
  const std::vector<std::vector<float>> times = {{0.37f, 2.913f, 3.71f}, {0.1f, 3.3f}, {1.7f}};
  torva::Run run;
  SmallStudy s = make_study(run, {2, times, intercept_and_time(times)});
  DVector r = make_dvector({0.731, -0.412, -1.183, 0.907, 0.452, 0.118, -0.291, -0.634, 1.377,
                            0.829, -0.561, 0.043});
  const CorrReference want = corr_reference(s, r, CorrAsDefined);
  FMatrix sigma(1, 2, 1, 2);
  FMatrix alpha(1, 2, 1, 2);
  CorrWork w(s.z);
  estimate_working_corr(s.z, r, s.TimeCount, sigma, alpha, s.TimePoint, s.ImageOffset, w);
  ASSERT_EQ(w.pairs, 4);
  for (int l = 1; l <= 2; ++l)
    for (int m = 1; m <= 2; ++m) EXPECT_EQ(sigma[l][m], want.sigma[(l - 1) * 2 + m - 1]);
  EXPECT_NE(sigma[1][2], 0.0f);  // the components are correlated
  for (int i = 1; i <= s.total; ++i)
    for (int l = 1; l <= 2; ++l) EXPECT_EQ(w.whitened[i][l], want.u[i][l]) << i << "," << l;
  DMatrix table(1, 4, 1, 3);
  for (int p = 1; p <= 4; ++p)
    for (int col = 1; col <= 3; ++col) {
      EXPECT_EQ(w.pair_table[p][col], want.table[p][col]) << p << "," << col;
      table[p][col] = want.table[p][col];
    }
  for (int c = 1; c <= 2; ++c) {
    EXPECT_EQ(alpha[c][c], static_cast<float>(fit_corr_param(table, c, 4))) << c;
  }
  EXPECT_NE(corr_reference(s, r, WhitenedInFloat).table, want.table);
  EXPECT_NE(corr_reference(s, r, DistanceInDouble).table, want.table);
}

// The table of powers replaces pow(alpha, d) at the first trial points of the search by the
// same values: the abscissa must keep every bit, whatever depth the budget allows, for
// products that pull the search left and right, with outliers and NaN left out.
TEST(CorrPowerTable, SearchWithTheTableKeepsEveryBit) {
  torva::Run run;
  const SmallStudy s = make_study(run, {1, {{0.0f, 1.3f, 2.71f, 4.0f}, {0.4f, 3.9f}, {1.0f}, {0.25f, 0.5f, 3.125f}},
                                   {{1, 0.5f}, {1, 1.5f}, {1, 2.5f}, {1, 0.1f}, {1, 0.7f}, {1, 0.2f},
                                    {1, 1.1f}, {1, 0.9f}, {1, 1.7f}, {1, 0.3f}}});
  const int P = 6 + 1 + 0 + 3;
  struct Budget { const char *name; std::size_t bytes; int depth; };
  // Depth 1: 4 nodes and the 99 spine steps after them, a row of P powers, a row handle and
  // a trial point each.
  const Budget budgets[] = {{"no room", 100, 0}, {"one step", (4 + 99) * (P * 8 + 16), 1},
                            {"full depth", std::size_t(4) << 20, 12}};
  for (const Budget &b : budgets) {
    SCOPED_TRACE(b.name);
    CorrPowerTable table;
    build_corr_powers(run, s.TimeCount, s.TimePoint, b.bytes, table);
    ASSERT_EQ(table.depth, b.depth);
    EXPECT_EQ(corr_powers_bytes(P, b.bytes) > 0, b.depth > 0);
    if (b.depth > 0) {
      // Each row holds pow at the search's own trial point of that node or spine step, for
      // the gaps in pair order (subject 1: 1.3, 2.71, 4, 1.41, 2.7, 1.29; then 3.5; ...).
      std::vector<double> points(std::size_t(1) << (b.depth + 1)), spine(GoldsectMaxSteps + 1);
      goldsect_trial_points(0.0, 0.25, 0.99, b.depth, points.data());
      goldsect_spine_points(0.0, 0.25, 0.99, GoldsectMaxSteps, spine.data());
      const double gap2 = static_cast<double>(std::fabs(2.71f - 0.0f));
      const double gap7 = static_cast<double>(std::fabs(0.4f - 3.9f));
      for (std::size_t node = 0; node < points.size(); ++node) {
        EXPECT_EQ(table.power[node][2], std::pow(points[node], gap2));
        EXPECT_EQ(table.power[node][7], std::pow(points[node], gap7));
      }
      for (int k = b.depth + 1; k <= GoldsectMaxSteps; ++k) {
        EXPECT_EQ(table.spine_power[k][2], std::pow(spine[k], gap2));
        EXPECT_EQ(table.spine_power[k][7], std::pow(spine[k], gap7));
      }
    }
    // Base 0: products around 0, a search along the spine to its last step.
    for (double base : {0.0, 0.05, 0.3, 0.61, 0.97}) {
      SCOPED_TRACE(base);
      DMatrix t(1, P, 1, 2), column(1, P, 1, 2);
      int row = 0;
      for (int j = 1; j <= s.nsub; ++j)
        for (int k = 1; k < s.TimeCount[j]; ++k)
          for (int l = k + 1; l <= s.TimeCount[j]; ++l) {
            ++row;
            t[row][1] = std::fabs(s.TimePoint[j][k] - s.TimePoint[j][l]);
            t[row][2] = std::pow(base, t[row][1]) + 0.01 * ((row * 7) % 5 - 2);
          }
      ASSERT_EQ(row, P);
      t[3][2] = 3.5;
      t[5][2] = NaN;
      EXPECT_EQ(fit_corr_param(t, 1, P, column, &table), fit_corr_param(t, 1, P));
    }
  }
}
