#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "adaptive/weighted.h"
#include "study.h"

using namespace torva;
using namespace torva_test;

namespace {

using LMat = std::vector<std::vector<long double>>;

LMat zeros(int r, int c) { return LMat(r + 1, std::vector<long double>(c + 1, 0.0L)); }

// Inverse by Gauss-Jordan with partial pivoting, in long double (independent of svdpow).
LMat inverse(LMat a, int n) {
  LMat inv = zeros(n, n);
  for (int i = 1; i <= n; ++i) inv[i][i] = 1.0L;
  for (int c = 1; c <= n; ++c) {
    int piv = c;
    for (int r = c + 1; r <= n; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[piv][c])) piv = r;
    std::swap(a[c], a[piv]);
    std::swap(inv[c], inv[piv]);
    const long double d = a[c][c];
    for (int k = 1; k <= n; ++k) {
      a[c][k] /= d;
      inv[c][k] /= d;
    }
    for (int r = 1; r <= n; ++r) {
      if (r == c) continue;
      const long double f = a[r][c];
      for (int k = 1; k <= n; ++k) {
        a[r][k] -= f * a[c][k];
        inv[r][k] -= f * inv[c][k];
      }
    }
  }
  return inv;
}

struct Listed {
  std::vector<int> voxels;
  std::vector<double> weights;
};

// Pooled weighted normal equations: A = sum_i w_i sum_j X_j' W_ij X_j,
// b = sum_i w_i sum_j X_j' W_ij y_ij; returns A^-1 b.
std::vector<long double> direct_fit(const DataSet &ds, const Listed &l) {
  const int p = NoParam;
  LMat A = zeros(p, p);
  std::vector<long double> b(p + 1, 0.0L);
  for (std::size_t i = 0; i < l.voxels.size(); ++i) {
    const int v = l.voxels[i];
    int row = 0;
    for (int j = 1; j <= NoSubject; ++j) {
      const int nj = ds.TimeCountCopy[j] * DimSPD;
      float **W = working_inverse_slice(ds.WorkingInverse, v)[j];
      for (int a = 1; a <= nj; ++a)
        for (int c = 1; c <= nj; ++c) {
          const long double w = l.weights[i] * static_cast<long double>(W[a][c]);
          for (int r = 1; r <= p; ++r) {
            const long double xw = ds.ExpandedDesign[row + a][r] * w;
            b[r] += xw * ds.VoxelResponse[v][row + c];
            for (int s = 1; s <= p; ++s) A[r][s] += xw * ds.ExpandedDesign[row + c][s];
          }
        }
      row += nj;
    }
  }
  const LMat Ai = inverse(A, p);
  std::vector<long double> beta(p + 1, 0.0L);
  for (int r = 1; r <= p; ++r)
    for (int s = 1; s <= p; ++s) beta[r] += Ai[r][s] * b[s];
  return beta;
}

// Weighted sandwich: B as above, D = sum_j s_j s_j' with s_j = X_j' sum_i w_i W_ij e_ij and
// e_ij the residual of voxel i from its float estimate; returns B^-1 D B^-1.
LMat direct_covariance(const DataSet &ds, const Listed &l) {
  const int p = NoParam;
  LMat B = zeros(p, p), D = zeros(p, p);
  int row = 0;
  for (int j = 1; j <= NoSubject; ++j) {
    const int nj = ds.TimeCountCopy[j] * DimSPD;
    std::vector<long double> s(p + 1, 0.0L);
    for (std::size_t i = 0; i < l.voxels.size(); ++i) {
      const int u = l.voxels[i];
      float **W = working_inverse_slice(ds.WorkingInverse, u)[j];
      std::vector<long double> e(nj + 1);
      for (int a = 1; a <= nj; ++a) {
        long double f = 0.0L;
        for (int r = 1; r <= p; ++r) f += ds.ExpandedDesign[row + a][r] * static_cast<long double>(ds.Step1Estimate[u][r]);
        e[a] = ds.VoxelResponse[u][row + a] - f;
      }
      for (int a = 1; a <= nj; ++a)
        for (int c = 1; c <= nj; ++c) {
          const long double w = l.weights[i] * static_cast<long double>(W[a][c]);
          for (int r = 1; r <= p; ++r) {
            const long double xw = ds.ExpandedDesign[row + a][r] * w;
            s[r] += xw * e[c];
            for (int t = 1; t <= p; ++t) B[r][t] += xw * ds.ExpandedDesign[row + c][t];
          }
        }
    }
    for (int r = 1; r <= p; ++r)
      for (int t = 1; t <= p; ++t) D[r][t] += s[r] * s[t];
    row += nj;
  }
  const LMat Bi = inverse(B, p);
  LMat out = zeros(p, p);
  for (int r = 1; r <= p; ++r)
    for (int t = 1; t <= p; ++t)
      for (int a = 1; a <= p; ++a)
        for (int c = 1; c <= p; ++c) out[r][t] += Bi[r][a] * D[a][c] * Bi[c][t];
  return out;
}

std::vector<float> fit(DataSet &ds, const Listed &l) {
  std::vector<float> est(NoParam + 3, -7.0f);
  std::vector<double> w(l.weights.size() + 1);
  std::vector<int> v(l.voxels.size() + 1);
  for (std::size_t i = 0; i < l.voxels.size(); ++i) {
    w[i + 1] = l.weights[i];
    v[i + 1] = l.voxels[i];
  }
  weighted_fit(ds.ExpandedDesign, est.data(), ds.TimeCountCopy, DimSPD, ds.VoxelResponse,
               w.data(), v.data(), static_cast<int>(l.voxels.size()), ds.WorkingInverse);
  return est;
}

std::vector<double> covariance(DataSet &ds, const Listed &l) {
  std::vector<double> w(l.weights.size() + 1);
  std::vector<int> v(l.voxels.size() + 1);
  for (std::size_t i = 0; i < l.voxels.size(); ++i) {
    w[i + 1] = l.weights[i];
    v[i + 1] = l.voxels[i];
  }
  for (int r = 1; r <= NoParam; ++r)
    for (int c = 1; c <= NoParam; ++c) ds.BetaCovariance[r][c] = NAN;
  robust_covariance_weighted(ds.VoxelResponse, ds.ExpandedDesign, DimSPD, ds.TimeCountCopy,
                             ds.Step1Estimate, ds.BetaCovariance, w.data(), v.data(),
                             static_cast<int>(l.voxels.size()), ds.WorkingInverse);
  std::vector<double> out;
  for (int r = 1; r <= NoParam; ++r)
    for (int c = 1; c <= NoParam; ++c) out.push_back(ds.BetaCovariance[r][c]);
  return out;
}

double max_abs(const std::vector<double> &m) {
  double most = 0.0;
  for (double x : m) most = std::fmax(most, std::fabs(x));
  return most;
}

// Two components, two covariates (NoParam 4), five subjects of unequal sizes, a 2 x 2 x 2
// grid of analysed voxels.
class Weighted : public ::testing::Test {
 protected:
  void SetUp() override {
    StudyShape shape;
    shape.dim = 2;
    shape.ncov = 2;
    shape.images = {2, 3, 1, 2, 3};
    shape.d3 = shape.d1 = shape.d2 = 2;
    shape.mask = std::vector<int>(8, 1);
    st = make_study(shape);
    // The step-3 routines see the weighted-fit estimates, as at every scale.
    for (int v = 1; v <= NopointSur; ++v) {
      const std::vector<float> e = fit(st.ds, {{v}, {1.0}});
      for (int p = 1; p <= NoParam; ++p) st.ds.Step1Estimate[v][p] = e[p];
    }
  }
  void TearDown() override { release_all_arrays(); }
  Study st;
};

TEST_F(Weighted, FitMatchesTheDirectSolveOfThePooledEquations) {
  const Listed cases[] = {{{3}, {1.0}}, {{5, 2, 8}, {0.625, 1.0, 0.0056}}, {{1, 6}, {3.71, 0.25}}};
  for (const Listed &l : cases) {
    SCOPED_TRACE(l.voxels.size());
    const std::vector<float> got = fit(st.ds, l);
    const std::vector<long double> want = direct_fit(st.ds, l);
    for (int p = 1; p <= NoParam; ++p)
      EXPECT_NEAR(got[p], static_cast<double>(want[p]), 2e-5 * (1.0 + std::fabs(static_cast<double>(want[p]))));
    EXPECT_EQ(got[NoParam + 1], -7.0f);  // entries after NoParam untouched
  }
}

TEST_F(Weighted, FitIsInvariantToWeightScaleAndMergesRepeatedEntries) {
  const std::vector<float> base = fit(st.ds, {{4, 2, 7}, {1.0, 0.3425, 0.0056}});
  const std::vector<float> scaled = fit(st.ds, {{4, 2, 7}, {3.71, 3.71 * 0.3425, 3.71 * 0.0056}});
  const std::vector<float> split = fit(st.ds, {{4, 2, 7, 4}, {0.375, 0.3425, 0.0056, 0.625}});
  for (int p = 1; p <= NoParam; ++p) {
    EXPECT_NEAR(scaled[p], base[p], 1e-5 * (1.0 + std::fabs(base[p])));
    EXPECT_NEAR(split[p], base[p], 1e-5 * (1.0 + std::fabs(base[p])));
  }
}

TEST_F(Weighted, ZeroWeightEntriesChangeNoBit) {
  const std::vector<float> alone = fit(st.ds, {{6}, {1.0}});
  const std::vector<float> padded = fit(st.ds, {{6, 2, 3}, {1.0, 0.0, 0.0}});
  for (int p = 1; p <= NoParam; ++p) EXPECT_EQ(padded[p], alone[p]);
  const std::vector<double> c1 = covariance(st.ds, {{6}, {1.0}});
  const std::vector<double> c2 = covariance(st.ds, {{6, 2, 3}, {1.0, 0.0, 0.0}});
  EXPECT_EQ(c1, c2);
}

TEST_F(Weighted, CovarianceOfTheVoxelAloneIsItsSandwich) {
  const std::vector<double> got = covariance(st.ds, {{5}, {1.0}});
  const LMat want = direct_covariance(st.ds, {{5}, {1.0}});
  const double scale = max_abs(got);
  for (int r = 1; r <= NoParam; ++r)
    for (int c = 1; c <= NoParam; ++c)
      EXPECT_NEAR(got[(r - 1) * NoParam + c - 1], static_cast<double>(want[r][c]), 2e-5 * scale);

  // The step-1 twin on the same voxel, fed the residuals of the float estimate.
  std::vector<double> residual(TotalImg * DimSPD + 1);
  for (int r = 1; r <= TotalImg * DimSPD; ++r) {
    double f = 0.0;
    for (int p = 1; p <= NoParam; ++p) f += st.ds.ExpandedDesign[r][p] * static_cast<double>(st.ds.Step1Estimate[5][p]);
    residual[r] = st.ds.VoxelResponse[5][r] - f;
  }
  robust_covariance(st.ds.ExpandedDesign, residual.data(), DimSPD, st.ds.TimeCountCopy,
                    working_inverse_slice(st.ds.WorkingInverse, 5), st.ds.BetaCovariance);
  for (int r = 1; r <= NoParam; ++r)
    for (int c = 1; c <= NoParam; ++c)
      EXPECT_NEAR(got[(r - 1) * NoParam + c - 1], st.ds.BetaCovariance[r][c], 1e-6 * scale);
}

TEST_F(Weighted, CovarianceSumsEstimatingFunctionsWithinSubjectBeforeTheOuterProduct) {
  const Listed l = {{2, 4, 6, 8}, {1.0, 0.4282, 0.4282, 0.0056}};
  const std::vector<double> got = covariance(st.ds, l);
  const LMat want = direct_covariance(st.ds, l);
  const double scale = max_abs(got);
  for (int r = 1; r <= NoParam; ++r)
    for (int c = 1; c <= NoParam; ++c)
      EXPECT_NEAR(got[(r - 1) * NoParam + c - 1], static_cast<double>(want[r][c]), 2e-5 * scale);
}

TEST_F(Weighted, CovarianceIsInvariantToWeightScaleAndMergesRepeatedEntries) {
  const std::vector<double> base = covariance(st.ds, {{3, 1}, {1.0, 0.2439}});
  const std::vector<double> scaled = covariance(st.ds, {{3, 1}, {0.625, 0.625 * 0.2439}});
  const std::vector<double> split = covariance(st.ds, {{1, 3, 3}, {0.2439, 0.75, 0.25}});
  const double scale = max_abs(base);
  for (std::size_t i = 0; i < base.size(); ++i) {
    EXPECT_NEAR(scaled[i], base[i], 2e-6 * scale);
    EXPECT_NEAR(split[i], base[i], 2e-6 * scale);
  }
}

TEST_F(Weighted, EmptyListGivesAZeroCovariance) {
  const std::vector<double> got = covariance(st.ds, {{}, {}});
  for (double x : got) EXPECT_EQ(x, 0.0);
}

TEST_F(Weighted, ReusedStorageGivesTheBitsOfFreshStorage) {
  WeightedFitWork fw;
  WeightedCovWork cw;
  weighted_fit_work_alloc(fw, st.side);
  weighted_cov_work_alloc(cw, st.side);
  const Listed lists[] = {{{7, 3}, {1.0, 0.5028}}, {{2}, {1.0}}, {{8, 4, 6, 5}, {1.0, 0.1304, 0.9, 0.0056}}};
  for (const Listed &l : lists) {
    SCOPED_TRACE(l.voxels.size());
    std::vector<double> w(l.weights.size() + 1);
    std::vector<int> v(l.voxels.size() + 1);
    for (std::size_t i = 0; i < l.voxels.size(); ++i) {
      w[i + 1] = l.weights[i];
      v[i + 1] = l.voxels[i];
    }
    std::vector<float> est(NoParam + 1);
    weighted_fit_in(fw, st.ds.ExpandedDesign, est.data(), st.ds.TimeCountCopy, DimSPD,
                    st.ds.VoxelResponse, w.data(), v.data(), static_cast<int>(l.voxels.size()),
                    st.ds.WorkingInverse);
    const std::vector<float> fresh = fit(st.ds, l);
    for (int p = 1; p <= NoParam; ++p) EXPECT_EQ(est[p], fresh[p]);
    robust_covariance_weighted_in(cw, st.ds.VoxelResponse, st.ds.ExpandedDesign, DimSPD,
                                  st.ds.TimeCountCopy, st.ds.Step1Estimate, st.ds.BetaCovariance,
                                  w.data(), v.data(), static_cast<int>(l.voxels.size()),
                                  st.ds.WorkingInverse);
    std::vector<double> reused;
    for (int r = 1; r <= NoParam; ++r)
      for (int c = 1; c <= NoParam; ++c) reused.push_back(st.ds.BetaCovariance[r][c]);
    EXPECT_EQ(reused, covariance(st.ds, l));
  }
  weighted_cov_work_free(cw);
  weighted_fit_work_free(fw);
}

}  // namespace
