#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "study.h"

using namespace torva_test;

namespace {

// Fills subject j's leading n x n block of the slice from a row-major list.
void set_block(float ***slice, int j, int n, const std::vector<float> &v) {
  for (int a = 1; a <= n; ++a)
    for (int b = 1; b <= n; ++b) slice[j][a][b] = v[(a - 1) * n + (b - 1)];
}

// Gauss-Jordan inverse in double of a small matrix (reference only).
std::vector<std::vector<double>> inverse(std::vector<std::vector<double>> a) {
  const int n = static_cast<int>(a.size());
  std::vector<std::vector<double>> r(n, std::vector<double>(n, 0.0));
  for (int i = 0; i < n; ++i) r[i][i] = 1.0;
  for (int c = 0; c < n; ++c) {
    int piv = c;
    for (int i = c + 1; i < n; ++i)
      if (std::fabs(a[i][c]) > std::fabs(a[piv][c])) piv = i;
    std::swap(a[c], a[piv]);
    std::swap(r[c], r[piv]);
    const double d = a[c][c];
    for (int k = 0; k < n; ++k) { a[c][k] /= d; r[c][k] /= d; }
    for (int i = 0; i < n; ++i)
      if (i != c) {
        const double f = a[i][c];
        for (int k = 0; k < n; ++k) { a[i][k] -= f * a[c][k]; r[i][k] -= f * r[c][k]; }
      }
  }
  return r;
}

// A study of three subjects (2, 1, 3 images), DimSPD = 2, covariates (1, t): NoParam = 4,
// with symmetric positive definite working inverse blocks.
struct SandwichFixture {
  torva::Run run;
  SmallStudy s;
  FMatrix3 slice;
  DVector r;
  DMatrix cov;
  SandwichFixture(float outside) {
    s = make_study(run, {2, {{0.0f, 1.5f}, {0.5f}, {0.0f, 2.0f, 4.0f}},
                    intercept_and_time({{0.0f, 1.5f}, {0.5f}, {0.0f, 2.0f, 4.0f}})});
    slice = make_slice(3, s.m, outside);
    for (int j = 1; j <= 3; ++j) {
      const int n = s.TimeCount[j] * 2;
      for (int a = 1; a <= n; ++a)
        for (int b = 1; b <= n; ++b)
          slice[j][a][b] = a == b ? 1.5f + 0.25f * a + 0.5f * j
                                  : 0.3f / static_cast<float>(1 + (a > b ? a - b : b - a)) - 0.05f * j;
    }
    r = make_dvector({0.7, -1.25, 0.375, 2.0, -0.5, 1.125, -0.875, 0.25, 1.5, -2.25, 0.625, -0.125});
    cov = DMatrix(1, 4, 1, 4);
  }
};

}  // namespace

// Two subjects with one image each, DimSPD = 1, covariate 1, W = 1, residuals 1 and -1:
// B = 2, D = 2 and the covariance is 0.5. A second case with a two-image subject:
// W_1 = [[2, -0.5], [-0.5, 1]], r_1 = (0.5, 0.25) gives B_1 = 2, s_1 = 0.875; W_2 = 2,
// r_2 = -0.75 gives B_2 = 2, s_2 = -1.5: B = 4, D = 3.015625, covariance D / 16.
TEST(RobustCovariance, ClosedFormSingleParameter) {
  struct Case {
    const char *name;
    std::vector<std::vector<float>> times;
    std::vector<std::vector<float>> blocks;
    std::vector<double> residual;
    double want;
  };
  const Case cases[] = {
      {"worked example", {{0.0f}, {0.0f}}, {{1.0f}, {1.0f}}, {1.0, -1.0}, 0.5},
      {"two-image subject", {{0.0f, 1.0f}, {0.0f}}, {{2.0f, -0.5f, -0.5f, 1.0f}, {2.0f}},
       {0.5, 0.25, -0.75}, 3.015625 / 16.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<float>> design;
    for (const auto &t : c.times)
      for (std::size_t k = 0; k < t.size(); ++k) design.push_back({1.0f});
    torva::Run run;
    SmallStudy s = make_study(run, {1, c.times, design});
    FMatrix3 slice = make_slice(s.nsub, s.m, 0.0f);
    for (int j = 1; j <= s.nsub; ++j) set_block(slice, j, s.TimeCount[j], c.blocks[j - 1]);
    DVector r = make_dvector(c.residual);
    DMatrix cov(1, 1, 1, 1);
    robust_covariance(s.z, s.X, r, s.TimeCount, slice, cov);
    EXPECT_EQ(cov[1][1], c.want);
  }
}

// The small-sample corrections on the worked example (two subjects with one image each,
// intercept only, W = 1, residuals +1 and -1; G_j B^-1 = 1/2): each residual grows by
// (1/2)^(-1/2) (kc) or (1/2)^-1 (md), so the covariance 0.5 becomes 1.0 and 2.0. With a
// covariate that only the first of three subjects carries, that subject holds all the
// information on it (an eigenvalue 1 of G_1 B^-1): the cap fires, is reported, and the
// covariance stays finite.
TEST(RobustCovariance, SmallSampleCorrections) {
  struct Case {
    const char *name;
    SandwichKind kind;
    std::vector<std::vector<float>> design;
    std::vector<double> residual;
    bool capped;
    double want;  // covariance [1][1]; NaN: only finiteness is checked
  };
  const std::vector<std::vector<float>> one = {{1.0f}, {1.0f}};
  const std::vector<std::vector<float>> own = {{1.0f, 1.0f}, {1.0f, 0.0f}, {1.0f, 0.0f}};
  const Case cases[] = {
      {"worked example, none", SandwichKind::none, one, {1.0, -1.0}, false, 0.5},
      {"worked example, kc", SandwichKind::kc, one, {1.0, -1.0}, false, 1.0},
      {"worked example, md", SandwichKind::md, one, {1.0, -1.0}, false, 2.0},
      {"covariate of one subject, kc", SandwichKind::kc, own, {0.5, 1.0, -1.0}, true, NAN},
      {"covariate of one subject, md", SandwichKind::md, own, {0.5, 1.0, -1.0}, true, NAN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<float>> times(c.design.size(), std::vector<float>{0.0f});
    torva::Run run;
    SmallStudy s = make_study(run, {1, times, c.design});
    FMatrix3 slice = make_slice(s.nsub, s.m, 0.0f);
    for (int j = 1; j <= s.nsub; ++j) set_block(slice, j, 1, {1.0f});
    DVector r = make_dvector(c.residual);
    const int np = run.NoParam;
    DMatrix cov(1, np, 1, np);
    RobustWork w(run_fit_sizes(run, s.TimeCount, c.kind));
    EXPECT_EQ(robust_covariance(s.z, s.X, r, s.TimeCount, slice, cov, w), c.capped);
    if (!std::isnan(c.want)) {
      EXPECT_NEAR(cov[1][1], c.want, 1e-12);
    }
    for (int p = 1; p <= np; ++p)
      for (int q = 1; q <= np; ++q) EXPECT_TRUE(std::isfinite(cov[p][q])) << p << "," << q;
  }
}

// The general sandwich against an independent double reference B^-1 D B^-1 (B inverted by
// Gauss-Jordan; the code inverts through single precision, hence the tolerance).
TEST(RobustCovariance, MatchesSandwichFormula) {
  SandwichFixture f(0.0f);
  robust_covariance(f.s.z, f.s.X, f.r, f.s.TimeCount, f.slice, f.cov);
  std::vector<std::vector<double>> B(4, std::vector<double>(4, 0.0)), D = B;
  int off = 0;
  for (int j = 1; j <= 3; ++j) {
    const int n = f.s.TimeCount[j] * 2;
    std::vector<double> sj(4, 0.0);
    for (int p = 1; p <= 4; ++p)
      for (int a = 1; a <= n; ++a)
        for (int b = 1; b <= n; ++b) {
          sj[p - 1] += f.s.X[off + a][p] * f.slice[j][a][b] * f.r[off + b];
          for (int q = 1; q <= 4; ++q)
            B[p - 1][q - 1] += f.s.X[off + a][p] * f.slice[j][a][b] * f.s.X[off + b][q];
        }
    for (int p = 0; p < 4; ++p)
      for (int q = 0; q < 4; ++q) D[p][q] += sj[p] * sj[q];
    off += n;
  }
  const auto Bi = inverse(B);
  for (int p = 0; p < 4; ++p)
    for (int q = 0; q < 4; ++q) {
      double want = 0.0;
      for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b) want += Bi[p][a] * D[a][b] * Bi[q][b];
      EXPECT_NEAR(f.cov[p + 1][q + 1], want, 2e-5 * std::fabs(want) + 1e-9) << p << "," << q;
    }
}

// Residuals enter only through r_j r_j^T: doubling them multiplies every entry by exactly 4,
// zero residuals give exactly 0 whatever B is.
TEST(RobustCovariance, ScalesWithResidualsSquared) {
  SandwichFixture f(0.0f);
  robust_covariance(f.s.z, f.s.X, f.r, f.s.TimeCount, f.slice, f.cov);
  DMatrix cov2(1, 4, 1, 4);
  for (int i = 1; i <= 12; ++i) f.r[i] *= 2.0;
  robust_covariance(f.s.z, f.s.X, f.r, f.s.TimeCount, f.slice, cov2);
  for (int i = 1; i <= 12; ++i) f.r[i] = 0.0;
  DMatrix cov0(1, 4, 1, 4);
  robust_covariance(f.s.z, f.s.X, f.r, f.s.TimeCount, f.slice, cov0);
  for (int p = 1; p <= 4; ++p)
    for (int q = 1; q <= 4; ++q) {
      EXPECT_EQ(cov2[p][q], 4.0 * f.cov[p][q]);
      EXPECT_EQ(cov0[p][q], 0.0);
    }
}

// Entries of the slice outside each subject's leading n_j x n_j block are never read: NaN
// there gives the same bits as 0. The reuse form gives the same bits as the plain form, also
// on its second use.
TEST(RobustCovariance, OutsideBlockIgnoredAndWorkspaceReuseExact) {
  SandwichFixture clean(0.0f), dirty(std::numeric_limits<float>::quiet_NaN());
  robust_covariance(clean.s.z, clean.s.X, clean.r, clean.s.TimeCount, clean.slice, clean.cov);
  RobustWork w(dirty.s.z);
  for (int use = 1; use <= 2; ++use) {
    robust_covariance(dirty.s.z, dirty.s.X, dirty.r, dirty.s.TimeCount, dirty.slice, dirty.cov, w);
    for (int p = 1; p <= 4; ++p)
      for (int q = 1; q <= 4; ++q) EXPECT_EQ(dirty.cov[p][q], clean.cov[p][q]) << use;
  }
}

namespace {

// The sandwich formed in the guaranteed order with plain loops (every product a sum from +0.0
// in increasing index order, B inverted through float svdpow); each variant changes one
// grouping, so that the pinned case can show it is sensitive to it.
enum SandwichVariant { AsDefined, MeatGroupedRight, OuterGroupedRight, MeatAsScoreOuterProduct };

std::vector<std::vector<double>> sandwich_reference(const SandwichFixture &f, SandwichVariant v) {
  const int np = 4;
  using Mat = std::vector<std::vector<double>>;
  auto mul = [](const Mat &a, const Mat &b) {
    Mat c(a.size(), std::vector<double>(b[0].size(), 0.0));
    for (std::size_t i = 0; i < a.size(); ++i)
      for (std::size_t j = 0; j < b[0].size(); ++j)
        for (std::size_t l = 0; l < b.size(); ++l) c[i][j] += a[i][l] * b[l][j];
    return c;
  };
  auto tr = [](const Mat &a) {
    Mat t(a[0].size(), std::vector<double>(a.size()));
    for (std::size_t i = 0; i < a.size(); ++i)
      for (std::size_t j = 0; j < a[0].size(); ++j) t[j][i] = a[i][j];
    return t;
  };
  Mat B(np, std::vector<double>(np, 0.0)), D = B;
  int off = 0;
  for (int j = 1; j <= 3; ++j) {
    const int n = f.s.TimeCount[j] * 2;
    Mat X(n, std::vector<double>(np)), W(n, std::vector<double>(n)), r(n, std::vector<double>(1));
    for (int a = 0; a < n; ++a) {
      for (int p = 0; p < np; ++p) X[a][p] = f.s.X[off + a + 1][p + 1];
      for (int b = 0; b < n; ++b) W[a][b] = f.slice[j][a + 1][b + 1];
      r[a][0] = f.r[off + a + 1];
    }
    const Mat P = mul(tr(X), W), G = mul(P, X), E = mul(r, tr(r));
    Mat H;
    if (v == MeatGroupedRight)
      H = mul(P, mul(E, tr(P)));
    else if (v == MeatAsScoreOuterProduct) {
      const Mat s = mul(P, r);
      H = mul(s, tr(s));
    } else
      H = mul(mul(P, E), tr(P));
    for (int p = 0; p < np; ++p)
      for (int q = 0; q < np; ++q) {
        B[p][q] += G[p][q];
        D[p][q] += H[p][q];
      }
    off += n;
  }
  FMatrix bf(1, np, 1, np);
  FMatrix bi(1, np, 1, np);
  for (int p = 0; p < np; ++p)
    for (int q = 0; q < np; ++q) bf[p + 1][q + 1] = static_cast<float>(B[p][q]);
  svdpow(bf, bi, np, -1.0);
  Mat Bi(np, std::vector<double>(np));
  for (int p = 0; p < np; ++p)
    for (int q = 0; q < np; ++q) Bi[p][q] = bi[p + 1][q + 1];
  return v == OuterGroupedRight ? mul(Bi, mul(D, tr(Bi))) : mul(mul(Bi, D), tr(Bi));
}

}  // namespace

// BetaCovariance carries the bits of the guaranteed grouping: H_j = (P_j E_j) P_j^T and
// (B^-1 D) B^-T. The fixture is built so that grouping either product the other way, or
// forming the meat from the score vectors s_j s_j^T, changes some entry.
TEST(RobustCovariance, GroupingOfProductsPinnedBitForBit) {
  SandwichFixture f(std::numeric_limits<float>::quiet_NaN());
  robust_covariance(f.s.z, f.s.X, f.r, f.s.TimeCount, f.slice, f.cov);
  const auto want = sandwich_reference(f, AsDefined);
  for (int p = 1; p <= 4; ++p)
    for (int q = 1; q <= 4; ++q) EXPECT_EQ(f.cov[p][q], want[p - 1][q - 1]) << p << "," << q;
  for (SandwichVariant v : {MeatGroupedRight, OuterGroupedRight, MeatAsScoreOuterProduct}) {
    SCOPED_TRACE(static_cast<int>(v));
    EXPECT_NE(sandwich_reference(f, v), want);
  }
}
