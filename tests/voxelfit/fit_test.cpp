#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "study.h"

using namespace torva_test;

namespace {

// Deterministic, irregular noise in [-1, 1].
double noise(int i) { return std::sin(2.3 * i + 0.7) * std::cos(1.1 * i * i + 0.3); }

// Responses y_(i,c) = (1.5 + c) + (0.75 - 0.5 c) t_i + scale * noise for a study with
// covariates (1, t); layout image by image, components within.
double *responses(const Study &s, double scale, int seed) {
  const int n = s.total * DimSPD;
  double *y = dvector(1, n);
  for (int i = 1; i <= s.total; ++i)
    for (int c = 1; c <= DimSPD; ++c) {
      const int r = (i - 1) * DimSPD + c;
      y[r] = (1.5 + c) + (0.75 - 0.5 * c) * s.Design[i - 1][1] + scale * noise(r + 17 * seed);
    }
  return y;
}

// sum_j X_j^T W_j r_j with W_j the leading block of slice[j]; scale receives the sum of the
// magnitudes of the terms.
std::vector<double> estimating_equations(const Study &s, float ***slice, const double *r,
                                         double *scale) {
  std::vector<double> eq(NoParam + 1, 0.0);
  *scale = 0.0;
  int off = 0;
  for (int j = 1; j <= s.nsub; ++j) {
    const int n = s.TimeCount[j] * DimSPD;
    for (int p = 1; p <= NoParam; ++p)
      for (int a = 1; a <= n; ++a)
        for (int b = 1; b <= n; ++b) {
          const double t = s.X[off + a][p] * slice[j][a][b] * r[off + b];
          eq[p] += t;
          *scale += std::fabs(t);
        }
    off += n;
  }
  return eq;
}

}  // namespace

// V_j between images k < l scales Sigma row by row with |alpha_o|^|t_k - t_l|, o the row's
// component: for DimSPD = 2, Sigma = [[2, 0.5], [0.5, 1]], alpha = (-0.5, 0.8) and distance
// 1.5 the block between the images is [[2 f1, 0.5 f1], [0.5 f2, f2]] with f_c = |alpha_c|^1.5,
// not a symmetric combination of the two parameters. W_j V_j must be the identity.
TEST(BuildWorkingInverse, AsymmetricTemporalFactorOfFirstImage) {
  Study s = make_study({2, {{0.5f, 2.0f}, {1.0f}}, intercept_and_time({{0.5f, 2.0f}, {1.0f}})});
  float ***slice = make_slice(2, s.side, 7.0f);
  float **sigma = matrix(1, 2, 1, 2), **alpha = matrix(1, 2, 1, 2);
  sigma[1][1] = 2.0f; sigma[1][2] = 0.5f; sigma[2][1] = 0.5f; sigma[2][2] = 1.0f;
  alpha[1][1] = -0.5f; alpha[2][2] = 0.8f; alpha[1][2] = alpha[2][1] = 0.0f;
  build_working_inverse(sigma, alpha, slice, s.TimeCount, 2, s.side, s.TimePoint);

  const double f1 = std::pow(0.5, 1.5), f2 = std::pow(0.8, 1.5);
  const double V[4][4] = {{2.0, 0.5, 2.0 * f1, 0.5 * f1},
                          {0.5, 1.0, 0.5 * f2, 1.0 * f2},
                          {2.0 * f1, 0.5 * f2, 2.0, 0.5},
                          {0.5 * f1, 1.0 * f2, 0.5, 1.0}};
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b) {
      double wv = 0.0;
      for (int k = 0; k < 4; ++k) wv += slice[1][a + 1][k + 1] * V[k][b];
      EXPECT_NEAR(wv, a == b ? 1.0 : 0.0, 1e-5) << a << "," << b;
      EXPECT_EQ(slice[1][a + 1][b + 1], slice[1][b + 1][a + 1]);
    }
  // The one-image subject: W = Sigma^-1 = [[1, -0.5], [-0.5, 2]] / 1.75; the rest of its
  // matrix is not touched.
  EXPECT_NEAR(slice[2][1][1], 1.0 / 1.75, 1e-6);
  EXPECT_NEAR(slice[2][1][2], -0.5 / 1.75, 1e-6);
  EXPECT_NEAR(slice[2][2][2], 2.0 / 1.75, 1e-6);
  for (int a = 1; a <= 4; ++a)
    for (int b = 1; b <= 4; ++b)
      if (a > 2 || b > 2) {
        EXPECT_EQ(slice[2][a][b], 7.0f) << a << "," << b;
      }
  free_matrix(alpha, 1, 2, 1);
  free_matrix(sigma, 1, 2, 1);
  free_slice(slice, 2, s.side);
  free_study(s);
}

// For fixed blocks one update solves sum_j X_j^T W_j (y_j - X_j beta) = 0 up to rounding, from
// any start, and leaves Residual = y - X beta.
TEST(GeeUpdate, SolvesWeightedNormalEquationsForFixedBlocks) {
  const std::vector<std::vector<float>> times = {{0.0f, 1.0f, 3.0f}, {2.0f}, {0.5f, 4.0f}};
  Study s = make_study({2, times, intercept_and_time(times)});
  float ***slice = make_slice(3, s.side, 0.0f);
  for (int j = 1; j <= 3; ++j) {
    const int n = s.TimeCount[j] * 2;
    for (int a = 1; a <= n; ++a)
      for (int b = 1; b <= n; ++b)
        slice[j][a][b] = a == b ? 2.0f + 0.375f * a - 0.25f * j
                                : 0.4f / static_cast<float>(a + b) * (j == 2 ? -1.0f : 1.0f);
  }
  double *y = responses(s, 0.8, 1);
  const int n = s.total * 2;
  double *r = dvector(1, n), *beta = dvector(1, NoParam);
  for (int i = 1; i <= n; ++i) r[i] = y[i];
  for (int p = 1; p <= NoParam; ++p) beta[p] = 0.0;
  gee_update(s.X, slice, r, beta, s.TimeCount, 2, y);

  for (int i = 1; i <= n; ++i) {
    double fit = 0.0;
    for (int p = 1; p <= NoParam; ++p) fit += s.X[i][p] * beta[p];
    EXPECT_NEAR(r[i], y[i] - fit, 1e-12);
  }
  double scale = 0.0;
  const std::vector<double> eq = estimating_equations(s, slice, r, &scale);
  for (int p = 1; p <= NoParam; ++p) EXPECT_NEAR(eq[p], 0.0, 1e-5 * scale) << p;
  free_dvector(beta, 1, NoParam);
  free_dvector(r, 1, n);
  free_dvector(y, 1, n);
  free_slice(slice, 3, s.side);
  free_study(s);
}

// Started from least squares with every block made of one repeated DimSPD x DimSPD block on its
// diagonal (identical regressors for every component), the update leaves beta unchanged.
TEST(GeeUpdate, LeastSquaresKeptUnderRepeatedDiagonalBlocks) {
  const std::vector<std::vector<float>> times = {{0.0f, 1.0f, 3.0f}, {2.0f}, {0.5f, 4.0f}};
  Study s = make_study({2, times, intercept_and_time(times)});
  float ***slice = make_slice(3, s.side, 0.0f);
  const float C[2][2] = {{1.25f, -0.375f}, {-0.375f, 0.625f}};
  for (int j = 1; j <= 3; ++j)
    for (int k = 0; k < s.TimeCount[j]; ++k)
      for (int o = 1; o <= 2; ++o)
        for (int m = 1; m <= 2; ++m) slice[j][2 * k + o][2 * k + m] = C[o - 1][m - 1];
  double *y = responses(s, 0.8, 2);
  const int n = s.total * 2;
  double *r = dvector(1, n), *beta = dvector(1, NoParam), *ols = dvector(1, NoParam);
  ols_start(beta, r, s.X, s.XtXInv, y);
  for (int p = 1; p <= NoParam; ++p) ols[p] = beta[p];
  gee_update(s.X, slice, r, beta, s.TimeCount, 2, y);
  for (int p = 1; p <= NoParam; ++p) EXPECT_NEAR(beta[p], ols[p], 1e-5 * (1.0 + std::fabs(ols[p])));
  free_dvector(ols, 1, NoParam);
  free_dvector(beta, 1, NoParam);
  free_dvector(r, 1, n);
  free_dvector(y, 1, n);
  free_slice(slice, 3, s.side);
  free_study(s);
}

// After the fit the estimating equations vanish for the blocks stored in the slice; a
// subject with fewer than M images has zeros beyond its block; the parameters sit where
// EstimateVector promises; the reuse form gives the plain form's bits.
TEST(FitVoxel, EstimatingEquationsVanishForStoredBlocks) {
  const std::vector<std::vector<float>> times = {{0.0f, 1.0f, 2.5f}, {0.5f, 3.0f}, {0.0f, 1.5f, 2.0f, 4.0f}};
  Study s = make_study({2, times, intercept_and_time(times)});
  const int n = s.total * 2, ne = NoParam + 4;
  double *y = responses(s, 1.3, 3);
  double *est = dvector(1, ne), *r = dvector(1, n);
  float ***slice = make_slice(3, s.side, 5.0f);
  fit_voxel(est, r, s.X, s.XtXInv, y, 2, s.TimeCount, NoParam, slice, s.TimePoint, s.ImageOffset);

  double scale = 0.0;
  const std::vector<double> eq = estimating_equations(s, slice, r, &scale);
  for (int p = 1; p <= NoParam; ++p) EXPECT_NEAR(eq[p], 0.0, 1e-5 * scale) << p;
  for (int i = 1; i <= n; ++i) {
    double fit = 0.0;
    for (int p = 1; p <= NoParam; ++p) fit += s.X[i][p] * est[p];
    EXPECT_NEAR(r[i], y[i] - fit, 1e-12);
  }
  for (int j = 1; j <= 3; ++j) {
    const int nj = s.TimeCount[j] * 2;
    for (int a = 1; a <= s.side; ++a)
      for (int b = 1; b <= s.side; ++b)
        if (a > nj || b > nj) {
          EXPECT_EQ(slice[j][a][b], 0.0f) << j << ":" << a << "," << b;
        }
  }
  for (int c = 1; c <= 2; ++c) {
    EXPECT_GT(est[NoParam + c], 0.0);  // a variance
    EXPECT_GE(est[NoParam + 2 + c], 0.0);
    EXPECT_LT(est[NoParam + 2 + c], 0.99);
    EXPECT_EQ(est[NoParam + c], static_cast<float>(est[NoParam + c]));  // float-held values
    EXPECT_EQ(est[NoParam + 2 + c], static_cast<float>(est[NoParam + 2 + c]));
  }

  // Reuse form: a first voxel with other data, then this voxel again.
  FitWork w = fit_work_alloc(s.TimeCount, 2);
  double *y_other = responses(s, 0.4, 9);
  double *est2 = dvector(1, ne), *r2 = dvector(1, n);
  float ***slice2 = make_slice(3, s.side, -3.0f);
  fit_voxel(est2, r2, s.X, s.XtXInv, y_other, 2, s.TimeCount, NoParam, slice2, s.TimePoint,
            s.ImageOffset, w);
  fit_voxel(est2, r2, s.X, s.XtXInv, y, 2, s.TimeCount, NoParam, slice2, s.TimePoint,
            s.ImageOffset, w);
  for (int p = 1; p <= ne; ++p) EXPECT_EQ(est2[p], est[p]) << p;
  for (int i = 1; i <= n; ++i) EXPECT_EQ(r2[i], r[i]) << i;
  for (int j = 1; j <= 3; ++j)
    for (int a = 1; a <= s.side; ++a)
      for (int b = 1; b <= s.side; ++b) EXPECT_EQ(slice2[j][a][b], slice[j][a][b]);
  fit_work_free(w);
  free_slice(slice2, 3, s.side);
  free_dvector(r2, 1, n);
  free_dvector(est2, 1, ne);
  free_dvector(y_other, 1, n);
  free_slice(slice, 3, s.side);
  free_dvector(r, 1, n);
  free_dvector(est, 1, ne);
  free_dvector(y, 1, n);
  free_study(s);
}

// Every subject with one image: no pairs, alpha = 0, V_j = Sigma for every subject, and with
// the same covariates for every component the fit is least squares per component:
// slope = Sxy / Sxx, intercept = mean(y) - slope mean(x), Sigma_cc = RSS_c / (TotalImg - NoParam).
TEST(FitVoxel, SingleImageSubjectsGiveLeastSquares) {
  const std::vector<float> x = {0.0f, 0.5f, 1.25f, 2.0f, 3.0f, 4.0f, 3.5f};
  std::vector<std::vector<float>> times;
  for (float v : x) times.push_back({v});
  Study s = make_study({2, times, intercept_and_time(times)});
  const int nimg = s.total, n = nimg * 2, ne = NoParam + 4;
  double *y = responses(s, 0.6, 4);
  double *est = dvector(1, ne), *r = dvector(1, n);
  float ***slice = make_slice(nimg, s.side, 0.0f);
  fit_voxel(est, r, s.X, s.XtXInv, y, 2, s.TimeCount, NoParam, slice, s.TimePoint, s.ImageOffset);

  double mx = 0.0;
  for (float v : x) mx += v;
  mx /= nimg;
  for (int c = 1; c <= 2; ++c) {
    SCOPED_TRACE(c);
    double my = 0.0, sxx = 0.0, sxy = 0.0;
    for (int i = 1; i <= nimg; ++i) my += y[(i - 1) * 2 + c];
    my /= nimg;
    for (int i = 1; i <= nimg; ++i) {
      sxx += (x[i - 1] - mx) * (x[i - 1] - mx);
      sxy += (x[i - 1] - mx) * (y[(i - 1) * 2 + c] - my);
    }
    const double slope = sxy / sxx, icpt = my - slope * mx;
    double rss = 0.0;
    for (int i = 1; i <= nimg; ++i) {
      const double e = y[(i - 1) * 2 + c] - icpt - slope * x[i - 1];
      rss += e * e;
    }
    EXPECT_NEAR(est[(c - 1) * 2 + 1], icpt, 1e-5);
    EXPECT_NEAR(est[(c - 1) * 2 + 2], slope, 1e-5);
    EXPECT_NEAR(est[NoParam + c], rss / (nimg - NoParam), 1e-5 * rss);
    EXPECT_EQ(est[NoParam + 2 + c], 0.0);
  }
  free_slice(slice, nimg, s.side);
  free_dvector(r, 1, n);
  free_dvector(est, 1, ne);
  free_dvector(y, 1, n);
  free_study(s);
}

// The fit is exactly three passes of estimation, build and update after the least-squares
// start, with Sigma and alpha reported from the third estimation (the residuals of the
// second update): composing the routines by hand gives the same bits.
TEST(FitVoxel, ThreePassesReportingThirdEstimation) {
  const std::vector<std::vector<float>> times = {{0.0f, 1.0f, 2.5f}, {0.5f, 3.0f}, {0.0f, 1.5f, 2.0f, 4.0f}};
  Study s = make_study({2, times, intercept_and_time(times)});
  const int n = s.total * 2, ne = NoParam + 4;
  double *y = responses(s, 1.1, 5);
  double *est = dvector(1, ne), *r = dvector(1, n);
  float ***slice = make_slice(3, s.side, 0.0f);
  fit_voxel(est, r, s.X, s.XtXInv, y, 2, s.TimeCount, NoParam, slice, s.TimePoint, s.ImageOffset);

  double *beta = dvector(1, ne), *r2 = dvector(1, n);
  float ***slice2 = make_slice(3, s.side, 0.0f);
  float **sigma = matrix(1, 2, 1, 2), **alpha = matrix(1, 2, 1, 2);
  ols_start(beta, r2, s.X, s.XtXInv, y);
  for (int pass = 1; pass <= 3; ++pass) {
    estimate_working_corr(r2, s.TimeCount, 2, sigma, alpha, s.TimePoint, s.ImageOffset);
    build_working_inverse(sigma, alpha, slice2, s.TimeCount, 2, s.side, s.TimePoint);
    gee_update(s.X, slice2, r2, beta, s.TimeCount, 2, y);
  }
  for (int p = 1; p <= NoParam; ++p) EXPECT_EQ(est[p], beta[p]) << p;
  for (int c = 1; c <= 2; ++c) {
    EXPECT_EQ(est[NoParam + c], static_cast<double>(sigma[c][c]));
    EXPECT_EQ(est[NoParam + 2 + c], static_cast<double>(alpha[c][c]));
  }
  for (int i = 1; i <= n; ++i) EXPECT_EQ(r[i], r2[i]) << i;
  EXPECT_GT(alpha[1][1] + alpha[2][2], 0.0f);  // the temporal part is in play

  free_matrix(alpha, 1, 2, 1);
  free_matrix(sigma, 1, 2, 1);
  free_slice(slice2, 3, s.side);
  free_dvector(r2, 1, n);
  free_dvector(beta, 1, ne);
  free_slice(slice, 3, s.side);
  free_dvector(r, 1, n);
  free_dvector(est, 1, ne);
  free_dvector(y, 1, n);
  free_study(s);
}
