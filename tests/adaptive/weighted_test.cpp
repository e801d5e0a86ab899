/*
 * Compares the weighted fit and its robust covariance with long double references formed straight
 * from the equations. The fixture builds a small study and stores one-voxel fits in Step1Estimate;
 * the covariance takes its residuals from those rows, so they must be filled before it runs. fit
 * and covariance copy a 0-based voxel list into the 1-based arrays the routines take and return
 * plain vectors, while direct_fit and direct_covariance rebuild the same results through inverse.
 * The tests compare the two sides, or two lists that must agree, within a tolerance or bit for
 * bit.
 */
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

// The extra row and column leave index 0 unused, so loops can run from 1 to n as they do over the
// study's arrays: zeros(4, 4) is 5 x 5.
LMat zeros(int r, int c) { return LMat(r + 1, std::vector<long double>(c + 1, 0.0L)); }

// Inverse by Gauss-Jordan with partial pivoting, in long double (independent of svdpow).
LMat inverse(LMat a, int n) {
  // a is a by-value copy that is reduced to the identity while the same row operations turn inv
  // into the inverse. The matrix must be nonsingular, since the pivot is divided by without a
  // test.
  LMat inv = zeros(n, n);
  for (int i = 1; i <= n; ++i) inv[i][i] = 1.0L;
  for (int c = 1; c <= n; ++c) {
    int piv = c;
    for (int r = c + 1; r <= n; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[piv][c])) piv = r;
    std::swap(a[c], a[piv]);
    std::swap(inv[c], inv[piv]);
    // Copied first because a[c][c] itself becomes 1 at k == c, and the columns after it still need
    // the old pivot.
    const long double d = a[c][c];
    for (int k = 1; k <= n; ++k) {
      a[c][k] /= d;
      inv[c][k] /= d;
    }
    for (int r = 1; r <= n; ++r) {
      // The pivot row would subtract itself and become zero.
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

// Two parallel 0-based lists: weights[i] belongs to voxels[i], so the lengths must match. The
// voxel numbers themselves start at 1, and a voxel may be listed more than once, in which case its
// weights add up.
struct Listed {
  std::vector<int> voxels;
  std::vector<double> weights;
};

// Pooled weighted normal equations: A = sum_i w_i sum_j X_j' W_ij X_j,
// b = sum_i w_i sum_j X_j' W_ij y_ij; returns A^-1 b.
std::vector<long double> direct_fit(const Fixture &st, const Listed &l) {
  [[maybe_unused]] const torva::Study &study = st.study;
  [[maybe_unused]] const Step1Results &s1 = st.s1;
  const int p = st.run->NoParam;
  LMat A = zeros(p, p);
  std::vector<long double> b(p + 1, 0.0L);
  for (std::size_t i = 0; i < l.voxels.size(); ++i) {
    const int v = l.voxels[i];
    // Offset of subject j's block in the stacked rows, restarted for each voxel because the voxels
    // share one design. With two rows per image, subjects of 2 and 3 images take rows 1 to 4 and 5
    // to 10.
    int row = 0;
    for (int j = 1; j <= st.run->NoSubject; ++j) {
      const int nj = study.TimeCountCopy[j] * st.run->DimSPD;
      for (int a = 1; a <= nj; ++a)
        for (int c = 1; c <= nj; ++c) {
          // a and c stay within one subject, so rows of different subjects never meet: the working
          // inverse is block diagonal by subject.
          const long double w = l.weights[i] * static_cast<long double>(working_inverse_entry(s1.WorkingInverse, v, j, a, c));
          for (int r = 1; r <= p; ++r) {
            const long double xw = s1.ExpandedDesign[row + a][r] * w;
            b[r] += xw * s1.VoxelResponse[v][row + c];
            for (int s = 1; s <= p; ++s) A[r][s] += xw * s1.ExpandedDesign[row + c][s];
          }
        }
      row += nj;
    }
  }
  // A factor common to all weights multiplies both A and b and cancels here, which is why the
  // weights need not sum to one.
  const LMat Ai = inverse(A, p);
  std::vector<long double> beta(p + 1, 0.0L);
  for (int r = 1; r <= p; ++r)
    for (int s = 1; s <= p; ++s) beta[r] += Ai[r][s] * b[s];
  return beta;
}

// Weighted sandwich: B as above, D = sum_j s_j s_j' with s_j = X_j' sum_i w_i W_ij e_ij and
// e_ij the residual of voxel i from its float estimate; returns B^-1 D B^-1. md: the
// Mancl-DeRouen form sum_j (B - U_j)^-1 s_j s_j' (B - U_j)^-1 with U_j subject j's share of B.
LMat direct_covariance(const Fixture &st, const Listed &l, bool md = false) {
  [[maybe_unused]] const torva::Study &study = st.study;
  [[maybe_unused]] const Step1Results &s1 = st.s1;
  const int p = st.run->NoParam;
  LMat B = zeros(p, p), D = zeros(p, p);
  std::vector<LMat> U;
  std::vector<std::vector<long double>> S;
  int row = 0;
  for (int j = 1; j <= st.run->NoSubject; ++j) {
    const int nj = study.TimeCountCopy[j] * st.run->DimSPD;
    // Declared outside the voxel loop so that all listed voxels add to one vector per subject
    // before the outer product is taken.
    std::vector<long double> s(p + 1, 0.0L);
    LMat Uj = zeros(p, p);
    for (std::size_t i = 0; i < l.voxels.size(); ++i) {
      const int u = l.voxels[i];
      std::vector<long double> e(nj + 1);
      for (int a = 1; a <= nj; ++a) {
        long double f = 0.0L;
        // The residual uses voxel u's own row of estimates, not a pooled fit of the list.
        for (int r = 1; r <= p; ++r) f += s1.ExpandedDesign[row + a][r] * static_cast<long double>(s1.Step1Estimate[u][r]);
        e[a] = s1.VoxelResponse[u][row + a] - f;
      }
      for (int a = 1; a <= nj; ++a)
        for (int c = 1; c <= nj; ++c) {
          const long double w = l.weights[i] * static_cast<long double>(working_inverse_entry(s1.WorkingInverse, u, j, a, c));
          for (int r = 1; r <= p; ++r) {
            const long double xw = s1.ExpandedDesign[row + a][r] * w;
            s[r] += xw * e[c];
            for (int t = 1; t <= p; ++t) {
              B[r][t] += xw * s1.ExpandedDesign[row + c][t];
              // Uj receives the same terms as B, so the shares sum to B and B - U_j is what the
              // other subjects contribute.
              Uj[r][t] += xw * s1.ExpandedDesign[row + c][t];
            }
          }
        }
    }
    for (int r = 1; r <= p; ++r)
      for (int t = 1; t <= p; ++t) D[r][t] += s[r] * s[t];
    U.push_back(Uj);
    S.push_back(s);
    row += nj;
  }
  LMat out = zeros(p, p);
  if (md) {
    for (std::size_t j = 0; j < U.size(); ++j) {
      LMat BU = B;
      for (int r = 1; r <= p; ++r)
        for (int t = 1; t <= p; ++t) BU[r][t] -= U[j][r][t];
      const LMat Bi = inverse(BU, p);
      // v is (B - U_j)^-1 s_j, and v v' equals the product in the formula above because the
      // inverse is symmetric.
      std::vector<long double> v(p + 1, 0.0L);
      for (int r = 1; r <= p; ++r)
        for (int t = 1; t <= p; ++t) v[r] += Bi[r][t] * S[j][t];
      for (int r = 1; r <= p; ++r)
        for (int t = 1; t <= p; ++t) out[r][t] += v[r] * v[t];
    }
    return out;
  }
  const LMat Bi = inverse(B, p);
  for (int r = 1; r <= p; ++r)
    for (int t = 1; t <= p; ++t)
      for (int a = 1; a <= p; ++a)
        for (int c = 1; c <= p; ++c) out[r][t] += Bi[r][a] * D[a][c] * Bi[c][t];
  return out;
}

std::vector<float> fit(Fixture &st, const Listed &l) {
  [[maybe_unused]] torva::Study &study = st.study;
  [[maybe_unused]] Step1Results &s1 = st.s1;
  // Slot 0 is unused, 1 to NoParam receive the estimates, and two more slots keep the marker -7 so
  // that a write past the end shows up.
  std::vector<float> est(st.run->NoParam + 3, -7.0f);
  // Shifted by one for the routine's 1-based indexing; the spare slot also means an empty list
  // still has storage behind data().
  std::vector<double> w(l.weights.size() + 1);
  std::vector<int> v(l.voxels.size() + 1);
  for (std::size_t i = 0; i < l.voxels.size(); ++i) {
    w[i + 1] = l.weights[i];
    v[i + 1] = l.voxels[i];
  }
  weighted_fit(sizes_of(st), s1.ExpandedDesign, est.data(), study.TimeCountCopy, s1.VoxelResponse,
               w.data(), v.data(), static_cast<int>(l.voxels.size()), s1.WorkingInverse);
  return est;
}

std::vector<double> covariance(Fixture &st, const Listed &l) {
  [[maybe_unused]] torva::Study &study = st.study;
  [[maybe_unused]] Step1Results &s1 = st.s1;
  std::vector<double> w(l.weights.size() + 1);
  std::vector<int> v(l.voxels.size() + 1);
  for (std::size_t i = 0; i < l.voxels.size(); ++i) {
    w[i + 1] = l.weights[i];
    v[i + 1] = l.voxels[i];
  }
  // Preset to NaN so that an entry the routine fails to write cannot pass a later comparison with
  // a leftover value.
  for (int r = 1; r <= st.run->NoParam; ++r)
    for (int c = 1; c <= st.run->NoParam; ++c) st.BetaCovariance[r][c] = NAN;
  robust_covariance_weighted(sizes_of(st), s1.VoxelResponse, s1.ExpandedDesign, study.TimeCountCopy,
                             s1.Step1Estimate, st.BetaCovariance, w.data(), v.data(),
                             static_cast<int>(l.voxels.size()), s1.WorkingInverse);
  // Copied out row by row because st.BetaCovariance is overwritten by the next call. Entry (r, c)
  // lands at (r - 1) * NoParam + c - 1, so with four parameters (2, 3) is at index 6.
  std::vector<double> out;
  for (int r = 1; r <= st.run->NoParam; ++r)
    for (int c = 1; c <= st.run->NoParam; ++c) out.push_back(st.BetaCovariance[r][c]);
  return out;
}

// Gives the covariance tests one tolerance scale per matrix, so entries close to zero are not held
// to a relative error of their own. fmax passes over NaN, but a NaN entry still fails the
// comparison itself.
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
    for (int v = 1; v <= st.run->NopointSur; ++v) {
      // One voxel with weight 1 is that voxel's own fit. weighted_fit is not handed Step1Estimate,
      // so the order in which its rows are filled does not matter.
      const std::vector<float> e = fit(st, {{v}, {1.0}});
      for (int p = 1; p <= st.run->NoParam; ++p) st.s1.Step1Estimate[v][p] = e[p];
    }
  }
  void TearDown() override {  }
  Fixture st;
};

TEST_F(Weighted, FitMatchesTheDirectSolveOfThePooledEquations) {
  // Covers a single voxel, an unsorted list with a very small weight, and weights that are neither
  // normalised nor at most 1.
  const Listed cases[] = {{{3}, {1.0}}, {{5, 2, 8}, {0.625, 1.0, 0.0056}}, {{1, 6}, {3.71, 0.25}}};
  for (const Listed &l : cases) {
    SCOPED_TRACE(l.voxels.size());
    const std::vector<float> got = fit(st, l);
    const std::vector<long double> want = direct_fit(st, l);
    // The tolerance is absolute near zero and relative for large values: an expected 3 allows 2e-5
    // * 4 = 8e-5.
    for (int p = 1; p <= st.run->NoParam; ++p)
      EXPECT_NEAR(got[p], static_cast<double>(want[p]), 2e-5 * (1.0 + std::fabs(static_cast<double>(want[p]))));
    EXPECT_EQ(got[st.run->NoParam + 1], -7.0f);  // entries after NoParam untouched
  }
}

TEST_F(Weighted, FitIsInvariantToWeightScaleAndMergesRepeatedEntries) {
  const std::vector<float> base = fit(st, {{4, 2, 7}, {1.0, 0.3425, 0.0056}});
  const std::vector<float> scaled = fit(st, {{4, 2, 7}, {3.71, 3.71 * 0.3425, 3.71 * 0.0056}});
  // Voxel 4 appears twice with 0.375 + 0.625 = 1, its weight in base. The sums are rounded in a
  // different order, hence a tolerance and not equality.
  const std::vector<float> split = fit(st, {{4, 2, 7, 4}, {0.375, 0.3425, 0.0056, 0.625}});
  for (int p = 1; p <= st.run->NoParam; ++p) {
    EXPECT_NEAR(scaled[p], base[p], 1e-5 * (1.0 + std::fabs(base[p])));
    EXPECT_NEAR(split[p], base[p], 1e-5 * (1.0 + std::fabs(base[p])));
  }
}

TEST_F(Weighted, ZeroWeightEntriesChangeNoBit) {
  const std::vector<float> alone = fit(st, {{6}, {1.0}});
  // Exact equality is asked for below: a zero weight must add nothing at all, not even a rounding
  // difference.
  const std::vector<float> padded = fit(st, {{6, 2, 3}, {1.0, 0.0, 0.0}});
  for (int p = 1; p <= st.run->NoParam; ++p) EXPECT_EQ(padded[p], alone[p]);
  const std::vector<double> c1 = covariance(st, {{6}, {1.0}});
  const std::vector<double> c2 = covariance(st, {{6, 2, 3}, {1.0, 0.0, 0.0}});
  EXPECT_EQ(c1, c2);
}

TEST_F(Weighted, CovarianceOfTheVoxelAloneIsItsSandwich) {
  const std::vector<double> got = covariance(st, {{5}, {1.0}});
  const LMat want = direct_covariance(st, {{5}, {1.0}});
  const double scale = max_abs(got);
  for (int r = 1; r <= st.run->NoParam; ++r)
    for (int c = 1; c <= st.run->NoParam; ++c)
      EXPECT_NEAR(got[(r - 1) * st.run->NoParam + c - 1], static_cast<double>(want[r][c]), 2e-5 * scale);

  // The step-1 twin on the same voxel, fed the residuals of the float estimate.
  std::vector<double> residual(st.run->TotalImg * st.run->DimSPD + 1);
  // Formed in double from the same float estimates the weighted routine reads; otherwise the two
  // covariances would differ through their residuals.
  for (int r = 1; r <= st.run->TotalImg * st.run->DimSPD; ++r) {
    double f = 0.0;
    for (int p = 1; p <= st.run->NoParam; ++p) f += st.s1.ExpandedDesign[r][p] * static_cast<double>(st.s1.Step1Estimate[5][p]);
    residual[r] = st.s1.VoxelResponse[5][r] - f;
  }
  FMatrix3 slice = unpack_slice(st, 5);
  // Overwrites st.BetaCovariance, which is why got had to be a copy.
  robust_covariance(run_fit_sizes(*st.run, st.study.TimeCountCopy), st.s1.ExpandedDesign, residual.data(),
                    st.study.TimeCountCopy, slice, st.BetaCovariance);
  for (int r = 1; r <= st.run->NoParam; ++r)
    for (int c = 1; c <= st.run->NoParam; ++c)
      EXPECT_NEAR(got[(r - 1) * st.run->NoParam + c - 1], st.BetaCovariance[r][c], 1e-6 * scale);
}

TEST_F(Weighted, CovarianceSumsEstimatingFunctionsWithinSubjectBeforeTheOuterProduct) {
  // Several voxels are needed to tell the order of summing apart: if two voxels contribute 1 and 2
  // for a subject, the square of the sum is 9, while separate squares sum to 5.
  const Listed l = {{2, 4, 6, 8}, {1.0, 0.4282, 0.4282, 0.0056}};
  const std::vector<double> got = covariance(st, l);
  const LMat want = direct_covariance(st, l);
  const double scale = max_abs(got);
  for (int r = 1; r <= st.run->NoParam; ++r)
    for (int c = 1; c <= st.run->NoParam; ++c)
      EXPECT_NEAR(got[(r - 1) * st.run->NoParam + c - 1], static_cast<double>(want[r][c]), 2e-5 * scale);
}

TEST_F(Weighted, CovarianceIsInvariantToWeightScaleAndMergesRepeatedEntries) {
  const std::vector<double> base = covariance(st, {{3, 1}, {1.0, 0.2439}});
  // Scaling by 0.625 multiplies D by 0.390625 and each B^-1 by 1.6, and 1.6 * 0.390625 * 1.6 = 1.
  const std::vector<double> scaled = covariance(st, {{3, 1}, {0.625, 0.625 * 0.2439}});
  // Voxel 3 is split into 0.75 + 0.25 and now follows voxel 1, so the order of the list is tested
  // too.
  const std::vector<double> split = covariance(st, {{1, 3, 3}, {0.2439, 0.75, 0.25}});
  const double scale = max_abs(base);
  for (std::size_t i = 0; i < base.size(); ++i) {
    EXPECT_NEAR(scaled[i], base[i], 2e-6 * scale);
    EXPECT_NEAR(split[i], base[i], 2e-6 * scale);
  }
}

TEST_F(Weighted, EmptyListGivesAZeroCovariance) {
  // With no voxels B is zero and has no inverse, so the zeros are a case of their own. The NaN
  // preset in covariance proves that they were written.
  const std::vector<double> got = covariance(st, {{}, {}});
  for (double x : got) EXPECT_EQ(x, 0.0);
}

TEST_F(Weighted, ReusedStorageGivesTheBitsOfFreshStorage) {
  // Both work objects outlive the loop, and the lists shrink from two entries to one and then grow
  // to four, so anything left over from an earlier list would change the bits.
  WeightedFitWork fw(sizes_of(st));
  WeightedCovWork cw(sizes_of(st));
  const Listed lists[] = {{{7, 3}, {1.0, 0.5028}}, {{2}, {1.0}}, {{8, 4, 6, 5}, {1.0, 0.1304, 0.9, 0.0056}}};
  for (const Listed &l : lists) {
    SCOPED_TRACE(l.voxels.size());
    std::vector<double> w(l.weights.size() + 1);
    std::vector<int> v(l.voxels.size() + 1);
    for (std::size_t i = 0; i < l.voxels.size(); ++i) {
      w[i + 1] = l.weights[i];
      v[i + 1] = l.voxels[i];
    }
    std::vector<float> est(st.run->NoParam + 1);
    weighted_fit(sizes_of(st), st.s1.ExpandedDesign, est.data(), st.study.TimeCountCopy,
                 st.s1.VoxelResponse, w.data(), v.data(), static_cast<int>(l.voxels.size()),
                 st.s1.WorkingInverse, fw);
    const std::vector<float> fresh = fit(st, l);
    for (int p = 1; p <= st.run->NoParam; ++p) EXPECT_EQ(est[p], fresh[p]);
    robust_covariance_weighted(sizes_of(st), st.s1.VoxelResponse, st.s1.ExpandedDesign,
                               st.study.TimeCountCopy, st.s1.Step1Estimate, st.BetaCovariance,
                               w.data(), v.data(), static_cast<int>(l.voxels.size()),
                               st.s1.WorkingInverse, cw);
    // Must be filled before covariance runs below, since that call writes to the same
    // st.BetaCovariance.
    std::vector<double> reused;
    for (int r = 1; r <= st.run->NoParam; ++r)
      for (int c = 1; c <= st.run->NoParam; ++c) reused.push_back(st.BetaCovariance[r][c]);
    EXPECT_EQ(reused, covariance(st, l));
  }
}

// The small-sample corrections in step 3: on a pooled list md equals the direct
// sum_j (B - U_j)^-1 t_j t_j' (B - U_j)^-1 (a wrong bread term, e.g. B or one voxel's G_j,
// shows); the voxel alone with kc is the kc sandwich of step 1; and the uncorrected
// covariance handed back on the side carries the bits of the plain routine.
TEST_F(Weighted, SmallSampleCorrectedCovariance) {
  struct Case { const char *name; SandwichKind kind; Listed list; };
  const Case cases[] = {
      {"md, pooled list", SandwichKind::md, {{2, 4, 6, 8}, {1.0, 0.4282, 0.4282, 0.0056}}},
      {"kc, voxel alone", SandwichKind::kc, {{5}, {1.0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Listed &l = c.list;
    std::vector<double> w(l.weights.size() + 1);
    std::vector<int> v(l.voxels.size() + 1);
    for (std::size_t i = 0; i < l.voxels.size(); ++i) {
      w[i + 1] = l.weights[i];
      v[i + 1] = l.voxels[i];
    }
    // The correction is chosen through the work object: the sizes passed in the call below carry
    // no kind.
    WeightedCovWork cw(sizes_of(st, c.kind));
    // Separate matrices, because covariance(st, l) below overwrites st.BetaCovariance.
    DMatrix plain(1, st.run->NoParam, 1, st.run->NoParam), corrected(1, st.run->NoParam, 1, st.run->NoParam);
    EXPECT_FALSE(robust_covariance_weighted(sizes_of(st), st.s1.VoxelResponse, st.s1.ExpandedDesign,
                                            st.study.TimeCountCopy, st.s1.Step1Estimate, corrected,
                                            w.data(), v.data(), static_cast<int>(l.voxels.size()),
                                            st.s1.WorkingInverse, cw, plain));
    const std::vector<double> uncorrected = covariance(st, l);
    std::vector<double> got, side;
    for (int r = 1; r <= st.run->NoParam; ++r)
      for (int k = 1; k <= st.run->NoParam; ++k) {
        got.push_back(corrected[r][k]);
        side.push_back(plain[r][k]);
      }
    EXPECT_EQ(side, uncorrected);
    const double scale = max_abs(got);
    // Both corrections enlarge the covariance here, so one that silently did nothing would fail.
    EXPECT_GT(scale, max_abs(uncorrected));

    if (c.kind == SandwichKind::md) {
      const LMat want = direct_covariance(st, l, true);
      for (int r = 1; r <= st.run->NoParam; ++r)
        for (int k = 1; k <= st.run->NoParam; ++k)
          EXPECT_NEAR(got[(r - 1) * st.run->NoParam + k - 1], static_cast<double>(want[r][k]), 2e-5 * scale);
    } else {
      const int u = l.voxels[0];
      std::vector<double> residual(st.run->TotalImg * st.run->DimSPD + 1);
      for (int r = 1; r <= st.run->TotalImg * st.run->DimSPD; ++r) {
        double f = 0.0;
        for (int p = 1; p <= st.run->NoParam; ++p) f += st.s1.ExpandedDesign[r][p] * static_cast<double>(st.s1.Step1Estimate[u][p]);
        residual[r] = st.s1.VoxelResponse[u][r] - f;
      }
      // Here the kind travels in the sizes, which go both to the work object and to the call.
      const FitSizes z = run_fit_sizes(*st.run, st.study.TimeCountCopy, c.kind);
      RobustWork rw(z);
      FMatrix3 slice = unpack_slice(st, u);
      robust_covariance(z, st.s1.ExpandedDesign, residual.data(), st.study.TimeCountCopy, slice,
                        st.BetaCovariance, rw);
      for (int r = 1; r <= st.run->NoParam; ++r)
        for (int k = 1; k <= st.run->NoParam; ++k)
          EXPECT_NEAR(got[(r - 1) * st.run->NoParam + k - 1], st.BetaCovariance[r][k], 1e-6 * scale);
    }
  }
}

}  // namespace
