#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "study.h"

using namespace torva_test;

namespace {

// Deterministic, irregular noise in [-1, 1].
double noise(int i) { return std::sin(2.3 * i + 0.7) * std::cos(1.1 * i * i + 0.3); }

// Responses y_(i,c) = (1.5 + c) + (0.75 - 0.5 c) t_i + scale * noise for a study with
// covariates (1, t); layout image by image, components within.
DVector responses(const SmallStudy &s, double scale, int seed) {
  const int n = s.total * s.z.dimspd;
  DVector y(1, n);
  for (int i = 1; i <= s.total; ++i)
    for (int c = 1; c <= s.z.dimspd; ++c) {
      const int r = (i - 1) * s.z.dimspd + c;
      y[r] = (1.5 + c) + (0.75 - 0.5 * c) * s.Design[i - 1][1] + scale * noise(r + 17 * seed);
    }
  return y;
}

// sum_j X_j^T W_j r_j with W_j the leading block of slice[j]; scale receives the sum of the
// magnitudes of the terms.
std::vector<double> estimating_equations(const SmallStudy &s, float ***slice, const double *r,
                                         double *scale) {
  std::vector<double> eq(s.z.nparam + 1, 0.0);
  *scale = 0.0;
  int off = 0;
  for (int j = 1; j <= s.nsub; ++j) {
    const int n = s.TimeCount[j] * s.z.dimspd;
    for (int p = 1; p <= s.z.nparam; ++p)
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
  torva::Run run;
  SmallStudy s = make_study(run, {2, {{0.5f, 2.0f}, {1.0f}}, intercept_and_time({{0.5f, 2.0f}, {1.0f}})});
  FMatrix3 slice = make_slice(2, s.m, 7.0f);
  FMatrix sigma(1, 2, 1, 2);
  FMatrix alpha(1, 2, 1, 2);
  sigma[1][1] = 2.0f; sigma[1][2] = 0.5f; sigma[2][1] = 0.5f; sigma[2][2] = 1.0f;
  alpha[1][1] = -0.5f; alpha[2][2] = 0.8f; alpha[1][2] = alpha[2][1] = 0.0f;
  build_working_inverse(s.z, sigma, alpha, slice, s.TimeCount, s.TimePoint);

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
}

// For fixed blocks one update solves sum_j X_j^T W_j (y_j - X_j beta) = 0 up to rounding, from
// any start, and leaves Residual = y - X beta.
TEST(GeeUpdate, SolvesWeightedNormalEquationsForFixedBlocks) {
  const std::vector<std::vector<float>> times = {{0.0f, 1.0f, 3.0f}, {2.0f}, {0.5f, 4.0f}};
  torva::Run run;
  SmallStudy s = make_study(run, {2, times, intercept_and_time(times)});
  FMatrix3 slice = make_slice(3, s.m, 0.0f);
  for (int j = 1; j <= 3; ++j) {
    const int n = s.TimeCount[j] * 2;
    for (int a = 1; a <= n; ++a)
      for (int b = 1; b <= n; ++b)
        slice[j][a][b] = a == b ? 2.0f + 0.375f * a - 0.25f * j
                                : 0.4f / static_cast<float>(a + b) * (j == 2 ? -1.0f : 1.0f);
  }
  DVector y = responses(s, 0.8, 1);
  const int n = s.total * 2;
  DVector r(1, n);
  DVector beta(1, run.NoParam);
  for (int i = 1; i <= n; ++i) r[i] = y[i];
  for (int p = 1; p <= run.NoParam; ++p) beta[p] = 0.0;
  gee_update(s.z, s.X, slice, r, beta, s.TimeCount, y);

  for (int i = 1; i <= n; ++i) {
    double fit = 0.0;
    for (int p = 1; p <= run.NoParam; ++p) fit += s.X[i][p] * beta[p];
    EXPECT_NEAR(r[i], y[i] - fit, 1e-12);
  }
  double scale = 0.0;
  const std::vector<double> eq = estimating_equations(s, slice, r, &scale);
  for (int p = 1; p <= run.NoParam; ++p) EXPECT_NEAR(eq[p], 0.0, 1e-5 * scale) << p;
}

// Started from least squares with every block made of one repeated DimSPD x DimSPD block on its
// diagonal (identical regressors for every component), the update leaves beta unchanged.
TEST(GeeUpdate, LeastSquaresKeptUnderRepeatedDiagonalBlocks) {
  const std::vector<std::vector<float>> times = {{0.0f, 1.0f, 3.0f}, {2.0f}, {0.5f, 4.0f}};
  torva::Run run;
  SmallStudy s = make_study(run, {2, times, intercept_and_time(times)});
  FMatrix3 slice = make_slice(3, s.m, 0.0f);
  const float C[2][2] = {{1.25f, -0.375f}, {-0.375f, 0.625f}};
  for (int j = 1; j <= 3; ++j)
    for (int k = 0; k < s.TimeCount[j]; ++k)
      for (int o = 1; o <= 2; ++o)
        for (int m = 1; m <= 2; ++m) slice[j][2 * k + o][2 * k + m] = C[o - 1][m - 1];
  DVector y = responses(s, 0.8, 2);
  const int n = s.total * 2;
  DVector r(1, n);
  DVector beta(1, run.NoParam);
  DVector ols(1, run.NoParam);
  ols_start(s.z, beta, r, s.X, s.XtXInv, y);
  for (int p = 1; p <= run.NoParam; ++p) ols[p] = beta[p];
  gee_update(s.z, s.X, slice, r, beta, s.TimeCount, y);
  for (int p = 1; p <= run.NoParam; ++p) EXPECT_NEAR(beta[p], ols[p], 1e-5 * (1.0 + std::fabs(ols[p])));
}

// After the fit the estimating equations vanish for the blocks stored in the slice; a
// subject with fewer than M images has zeros beyond its block; the parameters sit where
// EstimateVector promises; the reuse form gives the plain form's bits.
TEST(FitVoxel, EstimatingEquationsVanishForStoredBlocks) {
  const std::vector<std::vector<float>> times = {{0.0f, 1.0f, 2.5f}, {0.5f, 3.0f}, {0.0f, 1.5f, 2.0f, 4.0f}};
  torva::Run run;
  SmallStudy s = make_study(run, {2, times, intercept_and_time(times)});
  const int n = s.total * 2, ne = run.NoParam + 4;
  DVector y = responses(s, 1.3, 3);
  DVector est(1, ne);
  DVector r(1, n);
  FMatrix3 slice = make_slice(3, s.m, 5.0f);
  fit_voxel(s.z, est, r, s.X, s.XtXInv, y, s.TimeCount, slice, s.TimePoint, s.ImageOffset);

  double scale = 0.0;
  const std::vector<double> eq = estimating_equations(s, slice, r, &scale);
  for (int p = 1; p <= run.NoParam; ++p) EXPECT_NEAR(eq[p], 0.0, 1e-5 * scale) << p;
  for (int i = 1; i <= n; ++i) {
    double fit = 0.0;
    for (int p = 1; p <= run.NoParam; ++p) fit += s.X[i][p] * est[p];
    EXPECT_NEAR(r[i], y[i] - fit, 1e-12);
  }
  for (int j = 1; j <= 3; ++j) {
    const int nj = s.TimeCount[j] * 2;
    for (int a = 1; a <= s.m; ++a)
      for (int b = 1; b <= s.m; ++b)
        if (a > nj || b > nj) {
          EXPECT_EQ(slice[j][a][b], 0.0f) << j << ":" << a << "," << b;
        }
  }
  for (int c = 1; c <= 2; ++c) {
    EXPECT_GT(est[run.NoParam + c], 0.0);  // a variance
    EXPECT_GE(est[run.NoParam + 2 + c], 0.0);
    EXPECT_LT(est[run.NoParam + 2 + c], 0.99);
    EXPECT_EQ(est[run.NoParam + c], static_cast<float>(est[run.NoParam + c]));  // float-held values
    EXPECT_EQ(est[run.NoParam + 2 + c], static_cast<float>(est[run.NoParam + 2 + c]));
  }

  // Reuse form: a first voxel with other data, then this voxel again.
  FitWork w(s.z);
  DVector y_other = responses(s, 0.4, 9);
  DVector est2(1, ne);
  DVector r2(1, n);
  FMatrix3 slice2 = make_slice(3, s.m, -3.0f);
  fit_voxel(s.z, est2, r2, s.X, s.XtXInv, y_other, s.TimeCount, slice2, s.TimePoint,
            s.ImageOffset, w);
  fit_voxel(s.z, est2, r2, s.X, s.XtXInv, y, s.TimeCount, slice2, s.TimePoint,
            s.ImageOffset, w);
  for (int p = 1; p <= ne; ++p) EXPECT_EQ(est2[p], est[p]) << p;
  for (int i = 1; i <= n; ++i) EXPECT_EQ(r2[i], r[i]) << i;
  for (int j = 1; j <= 3; ++j)
    for (int a = 1; a <= s.m; ++a)
      for (int b = 1; b <= s.m; ++b) EXPECT_EQ(slice2[j][a][b], slice[j][a][b]);
}

// Every subject with one image: no pairs, alpha = 0, V_j = Sigma for every subject, and with
// the same covariates for every component the fit is least squares per component:
// slope = Sxy / Sxx, intercept = mean(y) - slope mean(x), Sigma_cc = RSS_c / (TotalImg - NoParam).
TEST(FitVoxel, SingleImageSubjectsGiveLeastSquares) {
  const std::vector<float> x = {0.0f, 0.5f, 1.25f, 2.0f, 3.0f, 4.0f, 3.5f};
  std::vector<std::vector<float>> times;
  for (float v : x) times.push_back({v});
  torva::Run run;
  SmallStudy s = make_study(run, {2, times, intercept_and_time(times)});
  const int nimg = s.total, n = nimg * 2, ne = run.NoParam + 4;
  DVector y = responses(s, 0.6, 4);
  DVector est(1, ne);
  DVector r(1, n);
  FMatrix3 slice = make_slice(nimg, s.m, 0.0f);
  fit_voxel(s.z, est, r, s.X, s.XtXInv, y, s.TimeCount, slice, s.TimePoint, s.ImageOffset);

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
    EXPECT_NEAR(est[run.NoParam + c], rss / (nimg - run.NoParam), 1e-5 * rss);
    EXPECT_EQ(est[run.NoParam + 2 + c], 0.0);
  }
}

// The fit is exactly three passes of estimation, build and update after the least-squares
// start, with Sigma and alpha reported from the third estimation (the residuals of the
// second update): composing the routines by hand gives the same bits.
TEST(FitVoxel, ThreePassesReportingThirdEstimation) {
  const std::vector<std::vector<float>> times = {{0.0f, 1.0f, 2.5f}, {0.5f, 3.0f}, {0.0f, 1.5f, 2.0f, 4.0f}};
  torva::Run run;
  SmallStudy s = make_study(run, {2, times, intercept_and_time(times)});
  const int n = s.total * 2, ne = run.NoParam + 4;
  DVector y = responses(s, 1.1, 5);
  DVector est(1, ne);
  DVector r(1, n);
  FMatrix3 slice = make_slice(3, s.m, 0.0f);
  fit_voxel(s.z, est, r, s.X, s.XtXInv, y, s.TimeCount, slice, s.TimePoint, s.ImageOffset);

  DVector beta(1, ne);

  DVector r2(1, n);
  FMatrix3 slice2 = make_slice(3, s.m, 0.0f);
  FMatrix sigma(1, 2, 1, 2);
  FMatrix alpha(1, 2, 1, 2);
  ols_start(s.z, beta, r2, s.X, s.XtXInv, y);
  for (int pass = 1; pass <= 3; ++pass) {
    estimate_working_corr(s.z, r2, s.TimeCount, sigma, alpha, s.TimePoint, s.ImageOffset);
    build_working_inverse(s.z, sigma, alpha, slice2, s.TimeCount, s.TimePoint);
    gee_update(s.z, s.X, slice2, r2, beta, s.TimeCount, y);
  }
  for (int p = 1; p <= run.NoParam; ++p) EXPECT_EQ(est[p], beta[p]) << p;
  for (int c = 1; c <= 2; ++c) {
    EXPECT_EQ(est[run.NoParam + c], static_cast<double>(sigma[c][c]));
    EXPECT_EQ(est[run.NoParam + 2 + c], static_cast<double>(alpha[c][c]));
  }
  for (int i = 1; i <= n; ++i) EXPECT_EQ(r[i], r2[i]) << i;
  EXPECT_GT(alpha[1][1] + alpha[2][2], 0.0f);  // the temporal part is in play
}

namespace {

// V_j built with each step in its own precision (distance in float, power in double from the floats,
// product with Sigma rounded to float) and inverted by svdpow; each variant changes one step.
enum BlockVariant { AsDefined, PowerInFloat, ProductInFloat, DistanceInDouble };

std::vector<float> working_inverse_reference(const SmallStudy &s, float **sigma, float **alpha, int j,
                                             BlockVariant v) {
  const int dim = s.z.dimspd, T = s.TimeCount[j], n = T * dim;
  FMatrix V(1, n, 1, n);
  FMatrix R(1, n, 1, n);
  for (int k = 1; k <= T; ++k)
    for (int l = 1; l <= T; ++l)
      for (int o = 1; o <= dim; ++o)
        for (int m = 1; m <= dim; ++m) {
          float value = sigma[o][m];
          if (k != l) {
            const int e = k < l ? o : m;
            const float tk = s.TimePoint[j][k], tl = s.TimePoint[j][l];
            const float a = std::fabs(alpha[e][e]);
            const float dist = std::fabs(tk - tl);
            if (v == PowerInFloat)
              value = sigma[o][m] * std::pow(a, dist);
            else if (v == ProductInFloat)
              value = sigma[o][m] * static_cast<float>(std::pow(static_cast<double>(a), static_cast<double>(dist)));
            else if (v == DistanceInDouble)
              value = static_cast<float>(sigma[o][m] *
                                         std::pow(static_cast<double>(a),
                                                  std::fabs(static_cast<double>(tk) - static_cast<double>(tl))));
            else
              value = static_cast<float>(sigma[o][m] *
                                         std::pow(static_cast<double>(a), static_cast<double>(dist)));
          }
          V[(k - 1) * dim + o][(l - 1) * dim + m] = value;
        }
  svdpow(V, R, n, -1.0);
  std::vector<float> out;
  for (int a = 1; a <= n; ++a)
    for (int b = 1; b <= n; ++b) out.push_back(R[a][b]);
  return out;
}

}  // namespace

// The leading block of every subject carries the bits of its single-precision steps; the times,
// Sigma and alpha are chosen so that a float power, a float product or a distance taken in
// double each change the inverse.
TEST(BuildWorkingInverse, PrecisionOfEachEntryPinnedBitForBit) {
  const std::vector<std::vector<float>> times = {{0.37f, 2.913f, 3.71f}, {0.1f, 3.3f}};
  torva::Run run;
  SmallStudy s = make_study(run, {2, times, intercept_and_time(times)});
  FMatrix3 slice = make_slice(2, s.m, 0.0f);
  FMatrix sigma(1, 2, 1, 2);
  FMatrix alpha(1, 2, 1, 2);
  sigma[1][1] = 1.713f; sigma[1][2] = sigma[2][1] = -0.3917f; sigma[2][2] = 0.8291f;
  alpha[1][1] = 0.6173f; alpha[2][2] = 0.9137f; alpha[1][2] = alpha[2][1] = 0.0f;
  build_working_inverse(s.z, sigma, alpha, slice, s.TimeCount, s.TimePoint);
  for (int j = 1; j <= 2; ++j) {
    SCOPED_TRACE(j);
    const int n = s.TimeCount[j] * 2;
    const std::vector<float> want = working_inverse_reference(s, sigma, alpha, j, AsDefined);
    std::vector<float> got;
    for (int a = 1; a <= n; ++a)
      for (int b = 1; b <= n; ++b) got.push_back(slice[j][a][b]);
    EXPECT_EQ(got, want);
    if (j == 1)
      for (BlockVariant v : {PowerInFloat, ProductInFloat, DistanceInDouble}) {
        SCOPED_TRACE(static_cast<int>(v));
        EXPECT_NE(working_inverse_reference(s, sigma, alpha, j, v), want);
      }
  }
}

namespace {

// One update in the guaranteed order with plain loops: H_j = X_j^T W_j, A += H_j X_j, b += H_j r_j
// (each product a sum from +0.0 in increasing index order), A^-1 through float svdpow,
// delta = A^-1 b, beta += delta, residual = y - (sum_p X beta). Variants change one step.
enum UpdateVariant { UpdateAsDefined, ScoreGroupedRight, ResidualBySubtraction };

void update_reference(const SmallStudy &s, float ***slice, const double *r0, const double *beta0,
                      const double *y, UpdateVariant v, std::vector<double> &beta,
                      std::vector<double> &res) {
  const int np = s.z.nparam, nrow = s.total * s.z.dimspd;
  std::vector<std::vector<double>> A(np + 1, std::vector<double>(np + 1, 0.0));
  std::vector<double> b(np + 1, 0.0);
  int off = 0;
  for (int j = 1; j <= s.nsub; ++j) {
    const int n = s.TimeCount[j] * s.z.dimspd;
    std::vector<std::vector<double>> H(np + 1, std::vector<double>(n + 1, 0.0));
    for (int p = 1; p <= np; ++p)
      for (int a = 1; a <= n; ++a)
        for (int l = 1; l <= n; ++l) H[p][a] += s.X[off + l][p] * static_cast<double>(slice[j][l][a]);
    std::vector<double> Wr(n + 1, 0.0);
    for (int a = 1; a <= n; ++a)
      for (int l = 1; l <= n; ++l) Wr[a] += static_cast<double>(slice[j][a][l]) * r0[off + l];
    for (int p = 1; p <= np; ++p) {
      for (int q = 1; q <= np; ++q) {
        double hx = 0.0;
        for (int l = 1; l <= n; ++l) hx += H[p][l] * s.X[off + l][q];
        A[p][q] += hx;
      }
      double hr = 0.0;
      if (v == ScoreGroupedRight)
        for (int l = 1; l <= n; ++l) hr += s.X[off + l][p] * Wr[l];
      else
        for (int l = 1; l <= n; ++l) hr += H[p][l] * r0[off + l];
      b[p] += hr;
    }
    off += n;
  }
  FMatrix af(1, np, 1, np);
  FMatrix ai(1, np, 1, np);
  for (int p = 1; p <= np; ++p)
    for (int q = 1; q <= np; ++q) af[p][q] = static_cast<float>(A[p][q]);
  svdpow(af, ai, np, -1.0);
  beta.assign(np + 1, 0.0);
  for (int p = 1; p <= np; ++p) {
    double delta = 0.0;
    for (int q = 1; q <= np; ++q) delta += static_cast<double>(ai[p][q]) * b[q];
    beta[p] = beta0[p] + delta;
  }
  res.assign(nrow + 1, 0.0);
  for (int i = 1; i <= nrow; ++i) {
    if (v == ResidualBySubtraction) {
      double e = y[i];
      for (int p = 1; p <= np; ++p) e -= s.X[i][p] * beta[p];
      res[i] = e;
    } else {
      double fit = 0.0;
      for (int p = 1; p <= np; ++p) fit += s.X[i][p] * beta[p];
      res[i] = y[i] - fit;
    }
  }
}

}  // namespace

// One update carries the bits of the guaranteed order, and entries of the slice outside each
// subject's leading block (NaN here) are never read. The case is built so that grouping the
// score as X_j^T (W_j r_j) or forming the residuals by running subtraction changes the result.
TEST(GeeUpdate, OrderOfProductsPinnedBitForBit) {
  const std::vector<std::vector<float>> times = {{0.0f, 1.0f, 3.0f}, {2.0f}, {0.5f, 4.0f}};
  torva::Run run;
  SmallStudy s = make_study(run, {2, times, intercept_and_time(times)});
  FMatrix3 slice = make_slice(3, s.m, std::numeric_limits<float>::quiet_NaN());
  for (int j = 1; j <= 3; ++j) {
    const int n = s.TimeCount[j] * 2;
    for (int a = 1; a <= n; ++a)
      for (int b = 1; b <= n; ++b)
        slice[j][a][b] = a == b ? 2.0f + 0.3731f * a - 0.2519f * j
                                : 0.4137f / static_cast<float>(a + b) * (j == 2 ? -1.0f : 1.0f);
  }
  const int n = s.total * 2;
  DVector y = responses(s, 0.8, 6);
  DVector r(1, n);
  DVector beta(1, run.NoParam);
  ols_start(s.z, beta, r, s.X, s.XtXInv, y);
  for (int p = 1; p <= run.NoParam; ++p) beta[p] += 0.125 * p - 0.3;  // start away from the solution
  for (int i = 1; i <= n; ++i) {
    double fit = 0.0;
    for (int p = 1; p <= run.NoParam; ++p) fit += s.X[i][p] * beta[p];
    r[i] = y[i] - fit;
  }
  std::vector<double> want_beta, want_res, alt_beta, alt_res;
  update_reference(s, slice, r, beta, y, UpdateAsDefined, want_beta, want_res);
  update_reference(s, slice, r, beta, y, ScoreGroupedRight, alt_beta, alt_res);
  EXPECT_NE(alt_beta, want_beta);
  update_reference(s, slice, r, beta, y, ResidualBySubtraction, alt_beta, alt_res);
  EXPECT_NE(alt_res, want_res);

  gee_update(s.z, s.X, slice, r, beta, s.TimeCount, y);
  for (int p = 1; p <= run.NoParam; ++p) EXPECT_EQ(beta[p], want_beta[p]) << p;
  for (int i = 1; i <= n; ++i) EXPECT_EQ(r[i], want_res[i]) << i;
}

// The least-squares start in double: X^T y summed over rows in increasing order, beta =
// XtXInverse (X^T y), Residual = y - (sum_p X beta). High-entropy responses on a design with
// inexact covariates make a float beta or a residual formed by running subtraction visible.
TEST(OlsStart, DoublePrecisionStepsPinnedBitForBit) {
  const std::vector<std::vector<float>> times = {{0.37f, 2.913f, 3.71f}, {0.1f, 3.3f}};
  torva::Run run;
  SmallStudy s = make_study(run, {2, times, intercept_and_time(times)});
  const int n = s.total * 2, np = run.NoParam;
  DVector y = responses(s, 0.9, 7);
  DVector beta(1, np);
  DVector r(1, n);
  ols_start(s.z, beta, r, s.X, s.XtXInv, y);
  std::vector<double> xty(np + 1, 0.0), want_beta(np + 1, 0.0);
  for (int p = 1; p <= np; ++p)
    for (int i = 1; i <= n; ++i) xty[p] += s.X[i][p] * y[i];
  for (int p = 1; p <= np; ++p)
    for (int q = 1; q <= np; ++q) want_beta[p] += s.XtXInv[p][q] * xty[q];
  bool float_beta_differs = false, subtraction_differs = false;
  for (int p = 1; p <= np; ++p) {
    EXPECT_EQ(beta[p], want_beta[p]) << p;
    float_beta_differs |= static_cast<double>(static_cast<float>(want_beta[p])) != want_beta[p];
  }
  for (int i = 1; i <= n; ++i) {
    double fit = 0.0, e = y[i];
    for (int p = 1; p <= np; ++p) {
      fit += s.X[i][p] * want_beta[p];
      e -= s.X[i][p] * want_beta[p];
    }
    EXPECT_EQ(r[i], y[i] - fit) << i;
    subtraction_differs |= e != y[i] - fit;
  }
  EXPECT_TRUE(float_beta_differs);
  EXPECT_TRUE(subtraction_differs);
}
