#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "adaptive/results.h"
#include "adaptive/scales.h"
#include "study.h"
#include "tests/temp_dir.h"

using namespace torva;
using namespace torva_test;

namespace {

// A file that cannot be opened gives an empty string rather than an error, so callers notice it
// through a size or content check.
std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Assembles each float from four bytes with the lowest byte first, whatever the byte order of the
// host: 00 00 80 3F becomes 0x3F800000, which is 1.0f. One to three bytes left over at the end are
// dropped, so callers check the number of values.
std::vector<float> floats_of(const std::string &bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t g = 0; g < out.size(); ++g) {
    std::uint32_t bits = 0;
    // Starts at the highest byte, b = 3, so that each shift by 8 makes room for the next lower
    // one. The cast to unsigned char stops a byte of 0x80 or above from being sign-extended over
    // the bits already set.
    for (int b = 3; b >= 0; --b) bits = (bits << 8) | static_cast<unsigned char>(bytes[4 * g + b]);
    std::memcpy(&out[g], &bits, 4);
  }
  return out;
}

// The grid extents come in the order d3, d1, d2, and the mask needs d3 * d1 * d2 entries, with 0
// for a point that is not analysed.
StudyShape shape_of(int dim, int ncov, int d3, int d1, int d2, std::vector<int> mask) {
  StudyShape s;
  s.dim = dim;
  s.ncov = ncov;
  s.images = {2, 3, 1, 2, 3};
  s.d3 = d3;
  s.d1 = d1;
  s.d2 = d2;
  s.mask = std::move(mask);
  return s;
}

class Scales : public ::testing::Test {
 protected:
  // A study on a 1 x 2 x 2 grid, all analysed: voxel 1 lists itself, voxels 2 and 3 at
  // squared distance 1 and voxel 4 at squared distance 2.
  void build(int dim, int ncov, double spread = 1.0, double own_noise = 1.0) {
    StudyShape shape = shape_of(dim, ncov, 1, 2, 2, {1, 1, 1, 1});
    shape.spread = spread;
    shape.own_noise = own_noise;
    st = make_study(shape);
    build_neighbourhoods(*st.run, st.s1, st.nb);
    hand_on_to_step3(st.study, st.s1, st.s3);
    s = Step3State(*st.run, st.s3, st.nb);
    scratch = Step3Scratch(*st.run, st.s3.TimeCountCopy);
  }
  void TearDown() override {  }
  Fixture st;
  Step3State s;
  Step3Scratch scratch;
};

TEST_F(Scales, LocationWeightsFollowTheBandwidthTable) {
  build(1, 2);
  for (int v = 1; v <= 4; ++v)
    for (int p = 1; p <= st.run->NoParam; ++p) s.PrevEstimate[v][p] = 0.625f * p;  // S = 1
  // Equal estimates give D = 0 for any finite inverse covariance; a set one, since the state
  // leaves it to scale 1 (an unset block may hold a NaN, which 0 * NaN keeps).
  float **inv = s.InvCovariance[1];
  inv[1][1] = 2.5f; inv[1][2] = 0.5f; inv[2][1] = 0.5f; inv[2][2] = 1.25f;
  struct Row { double bandwidth; double face; double edge; };  // edge < 0: not listed
  const Row table[] = {{1.15, 0.1304, -1}, {1.3225, 0.2439, -1}, {1.520875, 0.3425, -1},
                       {1.74900625, 0.4282, -1}, {2.0113571875, 0.5028, 0.0056}};
  for (const Row &r : table) {
    SCOPED_TRACE(r.bandwidth);
    s.Bandwidth = r.bandwidth;
    form_weights(st.nb, s, 1, scratch);
    ASSERT_EQ(s.WeightCount[1], r.edge < 0 ? 3 : 4);
    EXPECT_EQ(s.WeightIndex[1][1], 1);
    EXPECT_EQ(s.WeightList[1][1], 1.0);  // the voxel itself: d2 = 0 and D = 0
    EXPECT_NEAR(s.WeightList[1][2], r.face, 5e-5);
    EXPECT_NEAR(s.WeightList[1][3], r.face, 5e-5);
    if (r.edge >= 0) {
      EXPECT_EQ(s.WeightIndex[1][4], 4);
      EXPECT_NEAR(s.WeightList[1][4], r.edge, 5e-5);
    }
  }
}

// The weight between two voxels is not symmetric: each centre measures the same difference with
// its own matrix, so the pair 1 and 2 is checked from both sides.
TEST_F(Scales, SimilarityWeightUsesTheCentreVoxelsInverseCovariance) {
  build(1, 2);
  // Voxel 1 and voxel 2 differ by e = (0.75, -0.5); voxels 3 and 4 equal voxel 1.
  const float est[5][2] = {{0, 0}, {1.0f, 0.25f}, {0.25f, 0.75f}, {1.0f, 0.25f}, {1.0f, 0.25f}};
  for (int v = 1; v <= 4; ++v) {
    s.PrevEstimate[v][1] = est[v][0];
    s.PrevEstimate[v][2] = est[v][1];
  }
  float **a = s.InvCovariance[1];
  // The form is 2.5 * 0.5625 + 2 * 0.5 * (-0.375) + 1.25 * 0.25 = 1.40625 - 0.375 + 0.3125 =
  // 1.34375. All inputs are exact binary fractions, so rounding cannot blur the expected value.
  a[1][1] = 2.5f; a[1][2] = 0.5f; a[2][1] = 0.5f; a[2][2] = 1.25f;
  float **b = s.InvCovariance[2];
  b[1][1] = 4.0f; b[1][2] = 0.0f; b[2][1] = 0.0f; b[2][2] = 4.0f;
  s.Bandwidth = 1.15;
  const double L = 1.0 - 1.0 / 1.15;
  // The factor is the float 0.2107f widened to double. The double literal 0.2107 differs from it
  // after about seven digits and would fail the check on the next line.
  const double scale = std::log(5.0) * static_cast<double>(0.2107f);
  EXPECT_DOUBLE_EQ(s.SimilarityScale, scale);
  form_weights(st.nb, s, 1, scratch);
  ASSERT_EQ(s.WeightIndex[1][2], 2);
  EXPECT_DOUBLE_EQ(s.WeightList[1][2], std::exp(-1.34375 / scale) * L);  // e' A e = 1.34375
  EXPECT_DOUBLE_EQ(s.WeightList[1][3], L);
  form_weights(st.nb, s, 2, scratch);
  // Voxel 1 comes first in the list of voxel 2 as well, so a list does not begin with its own
  // centre. Code that reads entry 1 as the centre would be wrong here.
  ASSERT_EQ(s.WeightIndex[2][1], 1);
  EXPECT_DOUBLE_EQ(s.WeightList[2][1], std::exp(-3.25 / scale) * L);  // e' (4 I) e = 3.25
}

TEST_F(Scales, EstimateDifferenceIsTakenInSinglePrecisionNotDouble) {
  build(1, 1);
  // 1 - 1e-8 is 1 in single precision; in double the form would be 0.99999998.
  for (int v = 1; v <= 4; ++v) s.PrevEstimate[v][1] = 1e-8f;
  // Floats just below 1 are about 6e-8 apart, so 1 - 1e-8 rounds back to 1 and the form is exactly
  // 1. A double difference would move the exponent by about 2e-8 / SimilarityScale, while
  // EXPECT_DOUBLE_EQ allows four units in the last place.
  s.PrevEstimate[1][1] = 1.0f;
  s.InvCovariance[1][1][1] = 1.0f;
  s.Bandwidth = 1.15;
  form_weights(st.nb, s, 1, scratch);
  const double L = 1.0 - 1.0 / 1.15;
  EXPECT_DOUBLE_EQ(s.WeightList[1][2], std::exp(-1.0 / s.SimilarityScale) * L);
}

// The quadratic forms are sums of single terms InvCovariance[j][k] * e_j * e_k, j outer and
// k inner. For these values the nested form e^T (InvCovariance e) rounds differently, both in
// the form and in the weight and the stopping form that follow from it.
TEST_F(Scales, QuadraticFormsAreSummedTermByTermNotAsNestedProductsLastBits) {
  build(1, 2);
  const float inv[3][3] = {{0, 0, 0}, {0, 7.87f, 0.502f}, {0, 0.502f, 0.87f}};
  const float a[3] = {0, 0.266f, 0.210f}, b[3] = {0, 0.733f, 0.490f};
  for (int j = 1; j <= 2; ++j)
    for (int k = 1; k <= 2; ++k) s.InvCovariance[1][j][k] = inv[j][k];
  for (int v = 1; v <= 4; ++v)
    for (int j = 1; j <= 2; ++j) s.PrevEstimate[v][j] = b[j];
  for (int j = 1; j <= 2; ++j) s.PrevEstimate[1][j] = a[j];

  auto term_by_term = [&](const double *e) {
    double q = 0.0;
    for (int j = 1; j <= 2; ++j)
      for (int k = 1; k <= 2; ++k) q += static_cast<double>(inv[j][k]) * e[j] * e[k];
    return q;
  };
  auto nested = [&](const double *e) {
    double q = 0.0;
    for (int j = 1; j <= 2; ++j) {
      double t = 0.0;
      for (int k = 1; k <= 2; ++k) t += static_cast<double>(inv[j][k]) * e[k];
      q += e[j] * t;
    }
    return q;
  };

  // Similarity weight of voxel 2 seen from voxel 1.
  const double e[3] = {0, static_cast<double>(a[1] - b[1]), static_cast<double>(a[2] - b[2])};
  const double L = 1.0 - 1.0 / 1.15;
  const double want = std::exp(-std::fabs(term_by_term(e)) / s.SimilarityScale) * L;
  ASSERT_NE(want, std::exp(-std::fabs(nested(e)) / s.SimilarityScale) * L);
  s.Bandwidth = 1.15;
  form_weights(st.nb, s, 1, scratch);
  ASSERT_EQ(s.WeightIndex[1][2], 2);
  EXPECT_EQ(s.WeightList[1][2], want);

  // Stopping form of voxel 1: drift of its estimate from the scale-3 reference.
  double f[3];
  for (int j = 1; j <= 2; ++j) {
    st.s3.ScaleEstimate[1][j] = a[j];
    s.Scale3Estimate[1][j] = static_cast<double>(b[j]);
    f[j] = static_cast<double>(a[j]) - static_cast<double>(b[j]);
  }
  ASSERT_NE(term_by_term(f), nested(f));
  stop_rule(*st.run, st.s3, s, 1, 4, scratch);
  EXPECT_EQ(scratch.StopForm[1][1], term_by_term(f));
}

TEST_F(Scales, StopRuleIsStrictlyAboveTheThreshold) {
  build(1, 1);
  ASSERT_EQ(s.StopLevel, static_cast<double>(0.4549f));
  // f = 1 and Q = InvCovariance, so Q equals the scale-4 threshold StopLevel / 2 exactly.
  st.s3.ScaleEstimate[1][1] = 1.5f;
  s.Scale3Estimate[1][1] = 0.5;
  const float half = 0.4549f / 2.0f;
  s.InvCovariance[1][1][1] = half;
  EXPECT_FALSE(stop_rule(*st.run, st.s3, s, 1, 4, scratch));
  s.InvCovariance[1][1][1] = std::nextafter(half, 1.0f);
  EXPECT_TRUE(stop_rule(*st.run, st.s3, s, 1, 4, scratch));
  // Scale 5 and 6: 0.4549 / sqrt(5) = 0.2034 and 0.4549 / sqrt(6) = 0.1857.
  s.InvCovariance[1][1][1] = 0.2035f;
  EXPECT_TRUE(stop_rule(*st.run, st.s3, s, 1, 5, scratch));
  s.InvCovariance[1][1][1] = 0.2033f;
  EXPECT_FALSE(stop_rule(*st.run, st.s3, s, 1, 5, scratch));
  s.InvCovariance[1][1][1] = 0.1858f;
  EXPECT_TRUE(stop_rule(*st.run, st.s3, s, 1, 6, scratch));
  s.InvCovariance[1][1][1] = 0.1856f;
  EXPECT_FALSE(stop_rule(*st.run, st.s3, s, 1, 6, scratch));
}

TEST_F(Scales, NegativeQuadraticFormIsShownAndTestedByItsSize) {
  build(1, 2);
  st.s3.ScaleEstimate[1][1] = 2.5f;
  st.s3.ScaleEstimate[1][2] = 0.75f;
  s.Scale3Estimate[1][1] = 0.5;
  s.Scale3Estimate[1][2] = 0.25;
  float **a = s.InvCovariance[1];
  a[1][1] = -0.25f; a[1][2] = 0.0f; a[2][1] = 0.0f; a[2][2] = -0.5f;
  testing::internal::CaptureStdout();
  const bool stop = stop_rule(*st.run, st.s3, s, 1, 4, scratch);  // Q = -1.125, |Q| > 1.3863 / 2
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "-0.250000 2.000000-0.500000 0.500000\n");
  EXPECT_TRUE(stop);
}

void run_scale(Fixture &st, Step3State &s, Step3Scratch &scratch, int dii) {
  estimate_scale(*st.run, st.s1, st.s3, st.nb, s, dii, scratch);
  test_scale(*st.run, st.study, st.s1, st.s3, s, dii, scratch);
  finish_scale(*st.run, st.s3, s, dii, scratch);
}

TEST_F(Scales, NoVoxelStopsBeforeScaleFourAndAStoppedVoxelKeepsItsPreviousScale) {
  // Neighbours with nearly equal data, so that their weights are far from 0 and the fits
  // move from scale to scale.
  build(1, 2, 0.0, 0.05);
  s.StopLevel = 0.0;  // any drift stops a voxel from scale 4 on
  testing::internal::CaptureStdout();  // the Q < 0 diagnostics, if any
  for (int dii = 1; dii <= 3; ++dii) run_scale(st, s, scratch, dii);
  testing::internal::GetCapturedStdout();
  for (int v = 1; v <= 4; ++v) EXPECT_EQ(s.StopFlag[v], 0);
  EXPECT_DOUBLE_EQ(s.Bandwidth, 1.15 * 1.15 * 1.15);

  std::vector<float> est3, cov3, wald3, raw3, cor3;
  for (int v = 1; v <= 4; ++v) {
    for (int p = 1; p <= st.run->NoParam; ++p) {
      est3.push_back(st.s3.ScaleEstimate[v][p]);
      for (int q = 1; q <= st.run->NoParam; ++q) cov3.push_back(st.s3.ScaleCovariance[v][p][q]);
    }
    wald3.push_back(s.ScaleWald[3][v]);
    raw3.push_back(s.ScaleRawP[3][v]);
    cor3.push_back(s.ScaleCorP[3][v]);
  }
  for (int dii = 4; dii <= 5; ++dii) {
    SCOPED_TRACE(dii);
    testing::internal::CaptureStdout();
    run_scale(st, s, scratch, dii);
    testing::internal::GetCapturedStdout();
    std::size_t e = 0, c = 0;
    for (int v = 1; v <= 4; ++v) {
      SCOPED_TRACE(v);
      EXPECT_EQ(s.StopFlag[v], 1);
      for (int p = 1; p <= st.run->NoParam; ++p) {
        EXPECT_EQ(st.s3.ScaleEstimate[v][p], est3[e++]);
        for (int q = 1; q <= st.run->NoParam; ++q) EXPECT_EQ(st.s3.ScaleCovariance[v][p][q], cov3[c++]);
      }
      EXPECT_EQ(s.ScaleWald[dii][v], wald3[v - 1]);
      EXPECT_EQ(s.ScaleRawP[dii][v], raw3[v - 1]);
      EXPECT_EQ(s.ScaleCorP[dii][v], cor3[v - 1]);
    }
    EXPECT_EQ(s.countbig[dii], s.countbig[3]);
  }
}

// Covariance of voxel v from its list of this scale, narrowed as it is stored.
std::vector<float> list_covariance(Fixture &st, std::vector<double> w, std::vector<int> u) {
  [[maybe_unused]] Step3Arrays &s3 = st.s3;
  [[maybe_unused]] Step1Results &s1 = st.s1;
  robust_covariance_weighted(sizes_of(st), s1.VoxelResponse, s1.ExpandedDesign, s3.TimeCountCopy,
                             s3.ScaleEstimate, st.BetaCovariance, w.data(), u.data(),
                             static_cast<int>(u.size()) - 1, s1.WorkingInverse);
  std::vector<float> out;
  for (int j = 1; j <= st.run->NoParam; ++j)
    for (int k = 1; k <= st.run->NoParam; ++k) out.push_back(static_cast<float>(st.BetaCovariance[j][k]));
  return out;
}

TEST_F(Scales, ScaleOneInverseCovarianceIsThatOfTheScaleOneWeightedCovariance) {
  build(2, 2);
  std::vector<std::vector<float>> step1(5);
  for (int v = 1; v <= 4; ++v)
    for (int j = 1; j <= st.run->NoParam; ++j)
      for (int k = 1; k <= st.run->NoParam; ++k) step1[v].push_back(st.s3.ScaleCovariance[v][j][k]);
  run_scale(st, s, scratch, 1);
  FMatrix copy(1, st.run->NoParam, 1, st.run->NoParam);
  FMatrix want(1, st.run->NoParam, 1, st.run->NoParam);
  for (int v = 1; v <= 4; ++v) {
    SCOPED_TRACE(v);
    const std::vector<float> cov = list_covariance(st, {0.0, 1.0}, {0, v});
    std::size_t i = 0;
    for (int j = 1; j <= st.run->NoParam; ++j)
      for (int k = 1; k <= st.run->NoParam; ++k, ++i) {
        EXPECT_EQ(st.s3.ScaleCovariance[v][j][k], cov[i]);
        copy[j][k] = cov[i];
      }
    svdpow(copy, want, st.run->NoParam, -1.0);
    for (int j = 1; j <= st.run->NoParam; ++j)
      for (int k = 1; k <= st.run->NoParam; ++k) EXPECT_EQ(s.InvCovariance[v][j][k], want[j][k]);
    // Not the inverse of the step-1 covariance that the scale started from.
    i = 0;
    for (int j = 1; j <= st.run->NoParam; ++j)
      for (int k = 1; k <= st.run->NoParam; ++k) copy[j][k] = step1[v][i++];
    svdpow(copy, want, st.run->NoParam, -1.0);
    EXPECT_NE(s.InvCovariance[v][1][1], want[1][1]);
  }
}

TEST_F(Scales, ScaleTwoFitsFromTheSnapshotAndTestsAfterEveryFit) {
  // Alike neighbours, so that every listed weight is far from 0 and each voxel's fit moves.
  build(1, 2, 0.0, 0.05);
  run_scale(st, s, scratch, 1);
  const int n = 4;
  // Weights from the previous scale's estimates and the centre's inverse covariance alone,
  // and the fits they give, formed before the scale runs.
  std::vector<std::vector<double>> w(n + 1, {0.0});
  std::vector<std::vector<int>> u(n + 1, {0});
  std::vector<std::vector<float>> fit(n + 1);
  const double scale = std::log(5.0) * static_cast<double>(0.2107f);
  for (int v = 1; v <= n; ++v) {
    for (int m = 1; m <= st.nb.NeighbourCount[v]; ++m) {
      const double d2 = st.nb.NeighbourDist[v][m];
      if (d2 > 1.15) continue;
      const int other = st.nb.NeighbourList[v][m];
      double e[3];
      for (int j = 1; j <= 2; ++j)
        e[j] = static_cast<double>(s.PrevEstimate[v][j] - s.PrevEstimate[other][j]);
      double D = 0.0;
      for (int j = 1; j <= 2; ++j)
        for (int k = 1; k <= 2; ++k) D += static_cast<double>(s.InvCovariance[v][j][k]) * e[j] * e[k];
      w[v].push_back(std::exp(-std::fabs(D) / scale) * (1.0 - d2 / 1.15));
      u[v].push_back(other);
    }
    ASSERT_EQ(u[v].size(), 4u);  // itself and two face neighbours after the unused entry 0
    fit[v].assign(st.run->NoParam + 1, 0.0f);
    weighted_fit(sizes_of(st), st.s1.ExpandedDesign, fit[v].data(), st.s3.TimeCountCopy,
                 st.s1.VoxelResponse, w[v].data(), u[v].data(), 3,
                 st.s1.WorkingInverse);
  }

  estimate_scale(*st.run, st.s1, st.s3, st.nb, s, 2, scratch);
  for (int v = 1; v <= n; ++v) {
    SCOPED_TRACE(v);
    ASSERT_EQ(s.WeightCount[v], 3);
    for (int m = 1; m <= 3; ++m) {
      EXPECT_EQ(s.WeightIndex[v][m], u[v][m]);
      EXPECT_EQ(s.WeightList[v][m], w[v][m]);
      EXPECT_GT(w[v][m], 0.05);
    }
    for (int j = 1; j <= st.run->NoParam; ++j) {
      EXPECT_EQ(st.s3.ScaleEstimate[v][j], fit[v][j]);
      EXPECT_NE(st.s3.ScaleEstimate[v][j], s.PrevEstimate[v][j]);
    }
  }

  // Every covariance sees the whole table of this scale's fits, also those of later voxels.
  test_scale(*st.run, st.study, st.s1, st.s3, s, 2, scratch);
  for (int v = 1; v <= n; ++v) {
    SCOPED_TRACE(v);
    std::vector<float> stored;
    for (int j = 1; j <= st.run->NoParam; ++j)
      for (int k = 1; k <= st.run->NoParam; ++k) stored.push_back(st.s3.ScaleCovariance[v][j][k]);
    EXPECT_EQ(stored, list_covariance(st, w[v], u[v]));
    const float W = wald_statistic(st.s3.ScaleEstimate[v], st.BetaCovariance,
                                   st.s3.ConstraintMatrix, st.study.ConstraintRhs, st.run->NoConstraint,
                                   st.run->NoParam);
    EXPECT_EQ(s.ScaleWald[2][v], W);
    EXPECT_EQ(s.ScaleRawP[2][v], raw_p_value(W, st.run->NoSubject, st.run->NoConstraint));
    EXPECT_EQ(s.PrevWald[v], static_cast<double>(W));
    EXPECT_EQ(s.PrevRawP[v], static_cast<double>(s.ScaleRawP[2][v]));
  }
}

TEST_F(Scales, CountbigCountsCorrectedValuesAboveTwo) {
  // 500 voxels with NoParam = 1; raw p-values 1e-5, 1e-4, 0 and 0.5 for the rest.
  StudyShape shape = shape_of(1, 1, 1, 1, 500, std::vector<int>(500, 1));
  st = make_study(shape);
  build_neighbourhoods(*st.run, st.s1, st.nb);
  hand_on_to_step3(st.study, st.s1, st.s3);
  s = Step3State(*st.run, st.s3, st.nb);
  scratch = Step3Scratch(*st.run, st.s3.TimeCountCopy);
  for (int v = 1; v <= 500; ++v) s.ScaleRawP[2][v] = 0.5f;
  s.ScaleRawP[2][1] = 1e-5f;
  s.ScaleRawP[2][2] = 1e-4f;
  s.ScaleRawP[2][3] = 0.0f;
  s.Bandwidth = 1.15;
  finish_scale(*st.run, st.s3, s, 2, scratch);
  EXPECT_NEAR(s.ScaleCorP[2][1], 2.30103, 1e-5);
  EXPECT_NEAR(s.ScaleCorP[2][2], 1.30103, 1e-5);
  EXPECT_EQ(s.ScaleRawP[2][3], 100.0f);
  EXPECT_EQ(s.ScaleCorP[2][3], 60.0f);
  EXPECT_TRUE(std::signbit(s.ScaleCorP[2][4]));  // 500 x 0.5 capped at 1
  EXPECT_EQ(s.countbig[2], 2);
  EXPECT_DOUBLE_EQ(s.Bandwidth, 1.15 * 1.15);
}

// ---- The whole of step 3 ----------------------------------------------------------------------

class Step3Run : public ::testing::Test {
 protected:
  const torva_tests::TempDir scratch{"step3"};
  const std::string dir = scratch.path();
};

TEST_F(Step3Run, WritesTwentyOneVolumesCountsAndReleasesItsTables) {
  // 2 x 3 x 2 grid, grid points 4 and 9 not analysed; NoParam = 2.
  std::vector<int> mask(12, 1);
  mask[3] = mask[8] = 0;
  StudyShape shape = shape_of(1, 2, 2, 3, 2, mask);
  shape.spread = 0.2;  // neighbours alike enough to pool with real weight
  shape.own_noise = 0.2;
  Fixture st = make_study(shape);
  torva::Run &run = *st.run;
  torva::Study &study = st.study;
  Step1Results &s1 = st.s1;
  build_neighbourhoods(run, s1, st.nb);
  const int n = st.run->NopointSur;
  ASSERT_EQ(n, 10);

  std::vector<std::vector<float>> var1(3, std::vector<float>(n + 1)), est1 = var1;
  for (int v = 1; v <= n; ++v) {
    std::vector<float> e(st.run->NoParam + 1);
    double w[2] = {0.0, 1.0};
    int l[2] = {0, v};
    weighted_fit(sizes_of(st), s1.ExpandedDesign, e.data(), study.TimeCountCopy, s1.VoxelResponse, w, l, 1,
                 s1.WorkingInverse);
    for (int p = 1; p <= st.run->NoParam; ++p) {
      est1[p][v] = e[p];
      var1[p][v] = s1.Step1Covariance[v][p][p];
    }
  }

  // Step 3 takes over step 1's estimates and covariances and the study's tables only it reads,
  // moved and not copied; it releases the tables and leaves the estimates of its last scale.
  float **const step1_estimates = s1.Step1Estimate;
  hand_on_to_step3(study, s1, st.s3);
  EXPECT_EQ(s1.Step1Estimate, nullptr);
  EXPECT_EQ(s1.Step1Covariance, nullptr);
  EXPECT_EQ(study.ChiSquareTable, nullptr);
  EXPECT_EQ(study.TimeCountCopy, nullptr);
  EXPECT_EQ(study.ConstraintMatrix, nullptr);
  EXPECT_EQ(st.s3.ScaleEstimate.get(), step1_estimates);
  ASSERT_TRUE(run_log_open(run, (dir + "/log.txt").c_str()));
  const RunLogScope log_scope(run);
  const long before = live_array_count();
  testing::internal::CaptureStdout();
  run_step3(run, study, s1, st.nb, st.s3, dir.c_str());
  const std::string out = testing::internal::GetCapturedStdout();
  run_log_close(run);

  EXPECT_EQ(live_array_count(), before - 3);
  EXPECT_EQ(st.s3.ChiSquareTable, nullptr);
  EXPECT_EQ(st.s3.TimeCountCopy, nullptr);
  EXPECT_EQ(st.s3.ConstraintMatrix, nullptr);
  EXPECT_NE(study.ConstraintRhs, nullptr);
  for (int v = 1; v <= n; ++v) EXPECT_EQ(st.s3.ScaleEstimate[v][st.run->NoParam + 1], 1000.0f + st.run->NoParam + 1);
  EXPECT_EQ(read_file(dir + "/log.txt"),
            "END OF STEP 3: Adaptive and Weighted Testing and Estimation\n");

  std::vector<std::string> names;
  for (int h : {1, 5, 6})
    for (int p = 1; p <= 2; ++p) {
      names.push_back("/BetaMA_h" + std::to_string(h) + "_P" + std::to_string(p) + ".dat");
      names.push_back("/BetaSTD_h" + std::to_string(h) + "_P" + std::to_string(p) + ".dat");
    }
  for (int h : {1, 5, 6})
    for (const char *kind : {"BwaldMA", "BrawPMA", "BcorPMA"})
      names.push_back(std::string("/") + kind + "_h" + std::to_string(h) + ".dat");
  std::string list;
  for (const std::string &s : names) list += dir + s + "\n";
  EXPECT_EQ(read_file(dir + "/OutputFilenames.txt"), list);

  for (const std::string &s : names) {
    SCOPED_TRACE(s);
    const std::vector<float> vol = floats_of(read_file(dir + s));
    ASSERT_EQ(vol.size(), 12u);
    EXPECT_EQ(vol[3], 0.0f);
    EXPECT_EQ(vol[8], 0.0f);
  }

  // Scale 1: each voxel refitted on its own; the variances still those of step 1.
  for (int p = 1; p <= 2; ++p) {
    const std::vector<float> ma = floats_of(read_file(dir + "/BetaMA_h1_P" + std::to_string(p) + ".dat"));
    const std::vector<float> sd = floats_of(read_file(dir + "/BetaSTD_h1_P" + std::to_string(p) + ".dat"));
    int v = 0;
    for (int g = 0; g < 12; ++g) {
      if (!mask[g]) continue;
      ++v;
      EXPECT_EQ(ma[g], est1[p][v]);
      EXPECT_EQ(sd[g], var1[p][v]);
    }
  }

  // countbig: one line per scale before the banner, matching the corrected volumes.
  std::size_t at = 0;
  for (int dii = 1; dii <= 6; ++dii) {
    at = out.find("\n countbig[dii]=", at);
    ASSERT_NE(at, std::string::npos);
    at += 1;
  }
  const std::size_t banner = out.find("\n\n END OF STEP 3: Adaptive and Weighted Testing and Estimation\n");
  ASSERT_NE(banner, std::string::npos);
  EXPECT_GT(banner, at);
  const std::size_t first = out.find("\n countbig[dii]=");
  std::vector<int> printed;
  for (std::size_t pos = first; pos < banner; pos = out.find("\n countbig[dii]=", pos + 1))
    printed.push_back(std::atoi(out.c_str() + pos + std::strlen("\n countbig[dii]=")));
  ASSERT_EQ(printed.size(), 6u);
  const int scale_of[3] = {1, 5, 6};
  for (int i = 0; i < 3; ++i) {
    const int h = scale_of[i];
    const std::vector<float> raw = floats_of(read_file(dir + "/BrawPMA_h" + std::to_string(h) + ".dat"));
    const std::vector<float> cor = floats_of(read_file(dir + "/BcorPMA_h" + std::to_string(h) + ".dat"));
    int big = 0;
    for (int g = 0; g < 12; ++g) {
      if (!mask[g]) continue;
      if (cor[g] > 2.0f) ++big;
      // Bonferroni over the 10 analysed voxels: one decade less, never below 0.
      if (raw[g] != 100.0f) {
        EXPECT_NEAR(cor[g], std::fmax(0.0, raw[g] - 1.0), 1e-5 * (1.0 + raw[g]));
      }
    }
    EXPECT_EQ(printed[h - 1], big) << h;
  }
}

// The kept products (X'WX and X'Wy per voxel and subject, W e per voxel and scale) replace
// products formed at every use; every byte written and printed must be the same, also when
// they feed a corrected covariance, when two workers fill them over voxel ranges, and when
// they are held in a window of voxels that moves through a grid of several slices (a window
// smaller than a neighbourhood's span falls back to forming them at every use).
TEST_F(Step3Run, KeptProductsGiveTheBytesOfProductsFormedAtEveryUse) {
  struct Case {
    const char *name;
    int dim, ncov;
    SandwichKind sandwich;
    int workers;
    int slices;   // VolDim3 of a 3 x 3 grid per slice
    long window;  // 0: every voxel's products
    long held;    // product slots the run must report
  };
  const Case cases[] = {{"one component", 1, 2, SandwichKind::none, 1, 2, 0, 17},
                        {"two components", 2, 2, SandwichKind::none, 1, 2, 0, 17},
                        {"three covariates", 1, 3, SandwichKind::none, 1, 2, 0, 17},
                        {"corrected, two workers", 2, 2, SandwichKind::kc, 2, 2, 0, 17},
                        {"window of 24 voxels, two workers", 1, 2, SandwichKind::none, 2, 7, 24, 24},
                        {"window of 30 voxels, two components, corrected", 2, 2, SandwichKind::md, 1, 6, 30, 30},
                        {"window narrower than a neighbourhood", 1, 2, SandwichKind::none, 1, 6, 5, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string printed[2];
    for (int keep = 0; keep <= 1; ++keep) {
      std::vector<int> mask(static_cast<std::size_t>(9 * c.slices), 1);
      for (std::size_t g = 7; g < mask.size(); g += 11) mask[g] = 0;
      StudyShape shape = shape_of(c.dim, c.ncov, c.slices, 3, 3, mask);
      shape.spread = 0.2;
      shape.own_noise = 0.2;
      Fixture st = make_study(shape);
      build_neighbourhoods(*st.run, st.s1, st.nb);
      hand_on_to_step3(st.study, st.s1, st.s3);
      const std::string out = dir + (keep ? "/kept" : "/formed");
      ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
      Step3Layout layout;
      layout.products = keep == 1;
      layout.window = c.window;
      TestOptions options;
      options.sandwich = c.sandwich;
      set_worker_count(*st.run, keep == 1 ? c.workers : 1);
      testing::internal::CaptureStdout();
      const Step3Summary summary =
          run_step3(*st.run, st.study, st.s1, st.nb, st.s3, out.c_str(), options, nullptr, nullptr, layout);
      printed[keep] = testing::internal::GetCapturedStdout();
      EXPECT_EQ(summary.product_slots, keep == 1 ? c.held : 0);
    }
    EXPECT_EQ(printed[0], printed[1]);
    std::istringstream list(read_file(dir + "/formed/OutputFilenames.txt"));
    int files = 0;
    for (std::string path; std::getline(list, path); ++files) {
      const std::string name = path.substr(path.rfind('/'));
      EXPECT_EQ(read_file(dir + "/kept" + name), read_file(path)) << name;
    }
    EXPECT_EQ(files, c.dim * c.ncov * 6 + 9);
    std::system(("rm -rf " + dir + "/kept " + dir + "/formed").c_str());
  }
}

TEST_F(Step3Run, NoAnalysedVoxelWritesZeroVolumes) {
  Fixture st = make_study(shape_of(1, 2, 1, 2, 2, {0, 0, 0, 0}));
  build_neighbourhoods(*st.run, st.s1, st.nb);
  hand_on_to_step3(st.study, st.s1, st.s3);
  testing::internal::CaptureStdout();
  run_step3(*st.run, st.study, st.s1, st.nb, st.s3, dir.c_str());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\n countbig[dii]=0\n countbig[dii]=0"), std::string::npos);
  const std::vector<float> vol = floats_of(read_file(dir + "/BcorPMA_h6.dat"));
  EXPECT_EQ(vol, std::vector<float>(4, 0.0f));
}

TEST_F(Step3Run, MissingOutputDirectoryStopsNamingTheList) {
  Fixture st = make_study(shape_of(1, 2, 1, 2, 2, {1, 1, 1, 1}));
  build_neighbourhoods(*st.run, st.s1, st.nb);
  hand_on_to_step3(st.study, st.s1, st.s3);
  const std::string missing = dir + "/none";
  const std::string message =
      "Cannot write the result file " + missing + "/OutputFilenames.txt: No such file or directory";
  testing::internal::CaptureStdout();
  try {
    run_step3(*st.run, st.study, st.s1, st.nb, st.s3, missing.c_str());
    ADD_FAILURE() << "no stop";
  } catch (const RunStop &stop) {
    EXPECT_EQ(stop.kind, StopKind::Output);
    EXPECT_EQ(std::string(stop.message.data()), message);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), message + "\n");
}

}  // namespace
