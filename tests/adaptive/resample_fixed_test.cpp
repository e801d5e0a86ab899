// The wild resamples with the working covariance held at its observed estimate
// (--fwe-refit fixed): one resample against step 3 run directly on the resampled responses
// with the same working inverses, and the same bits for any pass size and worker count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "adaptive/resample.h"
#include "adaptive/scales.h"
#include "study.h"

using namespace torva;
using namespace torva_test;

namespace {

// Every map the fixed path hands out, for a run of nvoxel analysed voxels and nparam
// coefficients.
struct Maps final : FixedWaldSink {
  int nvoxel = 0, nparam = 0;
  std::map<std::pair<int, int>, std::vector<float>> wald;
  std::map<std::pair<int, int>, std::vector<double>> est;
  Maps() = default;
  explicit Maps(const torva::Run &of) : nvoxel(of.NopointSur), nparam(of.NoParam) {}
  void wald_map(int b, int h, const float *w) override { wald[{b, h}].assign(w, w + nvoxel + 1); }
  void estimates(int b, int h, const double *d) override {
    est[{b, h}].assign(d, d + static_cast<std::size_t>(nvoxel) * nparam);
  }
};

// A 5 x 4 x 3 grid (two voxels left out), seven subjects of 2 to 4 images, two coefficients;
// high-entropy adjusted residuals and centre.
struct Case {
  Fixture st;
  DMatrix adjusted;
  DVector m;
};
// With `signs` (1..NoSubject) the residuals are mostly s_j X_j g_v: that resample's responses
// then carry the slope field g_v itself, measured with little noise.
Case make_case(const std::vector<int> *signs = nullptr) {
  StudyShape shape;
  shape.images = {3, 2, 4, 3, 2, 3, 4};
  shape.d3 = 3;
  shape.d1 = 4;
  shape.d2 = 5;
  shape.mask.assign(60, 1);
  shape.mask[7] = shape.mask[31] = 0;
  shape.seed = 29;
  Case c{make_study(shape), DMatrix(), DVector()};
  const torva::Run &run = *c.st.run;
  build_neighbourhoods(run, c.st.s1, c.st.nb);
  const int DimSPD = run.DimSPD, NopointSur = run.NopointSur, NoSubject = run.NoSubject;
  const int rows = run.TotalImg * DimSPD;
  c.adjusted = DMatrix(1, NopointSur, 1, rows);
  Lcg rng(41);
  // Noise plus a slope that is a convex function of the position: the wider scales average
  // over more of it and pull the estimates away from scale 3's, so that some voxels stop.
  std::vector<int> subject(static_cast<std::size_t>(rows) + 1, 1);
  for (int j = 1, r = 1; j <= NoSubject; ++j)
    for (int z = 0; z < c.st.study.TimeCountCopy[j] * DimSPD; ++z) subject[static_cast<std::size_t>(r++)] = j;
  for (int v = 1; v <= NopointSur; ++v) {
    const std::vector<int> &x = c.st.coord[static_cast<std::size_t>(v)];
    const double bowl = 0.9 * (x[2] - 3) * (x[2] - 3) + 0.6 * (x[1] - 2.5) * (x[1] - 2.5) + 0.7 * (x[0] - 2) * (x[0] - 2);
    for (int r = 1; r <= rows; ++r) {
      const double s = signs ? (*signs)[static_cast<std::size_t>(subject[static_cast<std::size_t>(r)])] : 1.0;
      c.adjusted[v][r] = 0.03 * rng.next() + 0.01 * std::sin(0.7 * v + r) + s * bowl * c.st.s1.ExpandedDesign[r][2];
    }
  }
  c.m = DVector(1, run.NoParam);
  c.m[1] = 0.625;
  c.m[2] = -0.3125;
  return c;
}

// The comparison of one resample (see the test below) with the sandwich correction kind.
void one_resample_against_step_three(SandwichKind kind) {
  const int seed = 3, b = 2;
  std::vector<int> signs(8, 1);
  for (int j = 1; j <= 7; ++j) signs[static_cast<std::size_t>(j)] = wild_sign(seed, b, j, false);
  Case c = make_case(&signs);
  Fixture &st = c.st;
  const torva::Run &run = *st.run;
  const int DimSPD = run.DimSPD, NoSubject = run.NoSubject;
  const int rows = run.TotalImg * DimSPD, nv = run.NopointSur, p = run.NoParam;
  // A low stopping level, so that the drift of the wider scales stops some voxels (read by
  // both computations).
  st.study.ChiSquareTable[p][5] = 1e-6f;
  set_worker_count(run, 1);
  FixedRefitModel fm;
  fixed_refit_model(run, st.s1, st.study, c.adjusted, c.m, fm);
  FweMaxima out;
  out.B = b;
  out.max.assign(3, 0.0f);
  Maps maps(run);
  fixed_refit_resamples(run, fm, st.study, st.nb, kind, seed, false, std::vector<int>{b}, 0, 1, 1, out, &maps);

  int row = 0, negative = 0;
  for (int j = 1; j <= NoSubject; ++j) {
    const int s = wild_sign(seed, b, j, false);
    negative += s < 0;
    for (int z = 1; z <= st.study.TimeCountCopy[j] * DimSPD; ++z, ++row)
      for (int v = 1; v <= nv; ++v) {
        double f = 0.0;
        for (int i = 1; i <= p; ++i) f += st.s1.ExpandedDesign[row + 1][i] * c.m[i];
        st.s1.VoxelResponse[v][row + 1] = static_cast<float>(f + s * c.adjusted[v][row + 1]);
      }
  }
  ASSERT_EQ(row, rows);
  ASSERT_GT(negative, 0);
  ASSERT_LT(negative, NoSubject);  // both signs occur

  TestOptions tests;
  tests.sandwich = kind;
  hand_on_to_step3(st.study, st.s1, st.s3);
  Step3State s(run, st.s3, st.nb, tests);
  Step3Scratch scratch(run, st.s3.TimeCountCopy, kind);
  float most[3] = {0.0f, 0.0f, 0.0f};
  int stopped = 0;
  for (int dii = 1; dii <= 6; ++dii) {
    SCOPED_TRACE(dii);
    estimate_scale(run, st.s1, st.s3, st.nb, s, dii, scratch);
    test_scale(run, st.study, st.s1, st.s3, s, dii, scratch);
    const std::vector<float> &W = maps.wald.at({b, dii});
    const std::vector<double> &d = maps.est.at({b, dii});
    for (int v = 1; v <= nv; ++v) {
      for (int i = 1; i <= p; ++i) {
        const double fixed = c.m[i] + d[static_cast<std::size_t>(v - 1) * p + (i - 1)];
        EXPECT_NEAR(fixed, st.s3.ScaleEstimate[v][i], 2e-5 * (1.0 + std::fabs(fixed))) << v << " " << i;
      }
      // md divides some subjects' estimating functions by 1 - h with h near the cap: the
      // rounding of step 3's single-precision residuals grows with it.
      const double tolerance = kind == SandwichKind::none ? 1e-3 : 5e-3;
      EXPECT_NEAR(W[static_cast<std::size_t>(v)], s.ScaleWald[dii][v], tolerance * (1.0 + std::fabs(s.ScaleWald[dii][v])))
          << v;
      const int i = dii == 1 ? 0 : dii == 5 ? 1 : dii == 6 ? 2 : -1;
      if (i >= 0) most[i] = std::max(most[i], std::fabs(s.ScaleWald[dii][v]));
    }
    finish_scale(run, st.s3, s, dii, scratch);
  }
  for (int v = 1; v <= nv; ++v) stopped += s.StopFlag[v];
  EXPECT_GT(stopped, 0);   // the stopping rule takes part
  EXPECT_LT(stopped, nv);  // and so do the fits of the last scales
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(out.max[static_cast<std::size_t>(i)], most[i], 5e-3 * most[i]);
}

}  // namespace

// Step 3 itself, on y* = X m + s_j a_vj rounded to single precision and the observed working
// inverses, gives the fixed path's estimates and Wald statistics at every scale (to the
// precision of its single-precision steps); a wrong sign, a missing score or a stale estimate
// in the estimating functions moves them far beyond that. With and without the md correction
// of the sandwich (the subjects' weighted bread terms).
TEST(FixedRefit, OneResampleMatchesStepThreeOnTheResampledResponses) {
  for (SandwichKind kind : {SandwichKind::none, SandwichKind::md}) {
    SCOPED_TRACE(static_cast<int>(kind));
    one_resample_against_step_three(kind);
  }
}

// A resample depends on its signs alone: passes of 1 and of 3 resamples, on 1 and 2 workers,
// with and without a small-sample correction, give the same maxima and maps to the bit.
TEST(FixedRefit, MaximaAndMapsDoNotDependOnThePassOrTheWorkers) {
  Case c = make_case();
  const int B = 5;
  for (SandwichKind kind : {SandwichKind::none, SandwichKind::md}) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::vector<float> first;
    Maps first_maps;
    for (const std::pair<int, int> &pass : {std::pair<int, int>{1, 1}, {3, 2}, {4, 1}}) {
      SCOPED_TRACE(pass.first);
      set_worker_count(*c.st.run, pass.second);
      FixedRefitModel fm;
      fixed_refit_model(*c.st.run, c.st.s1, c.st.study, c.adjusted, c.m, fm);
      FweMaxima out;
      out.B = B;
      out.max.assign(3 * B, -1.0f);
      Maps maps(*c.st.run);
      std::vector<int> which;
      for (int b = 1; b <= B; ++b) which.push_back(b);
      fixed_refit_resamples(*c.st.run, fm, c.st.study, c.st.nb, kind, 7, false, which, 0, which.size(), pass.first,
                            out, &maps);
      for (float x : out.max) EXPECT_GT(x, 0.0f);
      if (first.empty()) {
        first = out.max;
        first_maps = maps;
        continue;
      }
      EXPECT_EQ(std::memcmp(first.data(), out.max.data(), first.size() * sizeof(float)), 0);
      ASSERT_EQ(maps.wald.size(), first_maps.wald.size());
      for (const auto &e : maps.wald) {
        const std::vector<float> &want = first_maps.wald.at(e.first);
        EXPECT_EQ(std::memcmp(want.data() + 1, e.second.data() + 1, (want.size() - 1) * sizeof(float)), 0)
            << e.first.first << " " << e.first.second;
      }
    }
  }
}
