#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "study.h"

using namespace torva_test;

namespace {

// ---- Design ------------------------------------------------------------------------------

// With one covariate equal to 1 for every image each row of ExpandedDesign has a single 1,
// in column c for component c, and XtXInverse = diag(1 / TotalImg).
TEST(Step1Design, InterceptOnlyGivesDiagonalInverse) {
  torva::Run run;
  SmallStudy s = make_study(run, {2, {{0.0f, 1.0f}, {2.0f, 3.0f}}, std::vector<std::vector<float>>(4, {1.0f})});
  for (int r = 1; r <= 8; ++r)
    for (int p = 1; p <= 2; ++p) EXPECT_EQ(s.X[r][p], (r - 1) % 2 + 1 == p ? 1.0 : 0.0) << r;
  for (int p = 1; p <= 2; ++p)
    for (int q = 1; q <= 2; ++q) EXPECT_EQ(s.XtXInv[p][q], p == q ? 0.25 : 0.0);
}

// Row (i-1)*DimSPD + c holds covariate k of image i in column (c-1)*NoCovariate + k.
TEST(Step1Design, ComponentBlocksOfColumns) {
  const std::vector<std::vector<float>> design = {{1.0f, 0.5f, -2.0f}, {1.0f, 1.5f, 3.0f}, {1.0f, 2.5f, 0.25f}};
  torva::Run run;
  SmallStudy s = make_study(run, {2, {{0.0f, 1.0f}, {2.0f}}, design});
  for (int i = 1; i <= 3; ++i)
    for (int c = 1; c <= 2; ++c)
      for (int p = 1; p <= 6; ++p) {
        const int k = p - (c - 1) * 3;
        const double want = (k >= 1 && k <= 3) ? design[i - 1][k - 1] : 0.0;
        EXPECT_EQ(s.X[(i - 1) * 2 + c][p], want) << i << "," << c << "," << p;
      }
}

// ---- The grid ----------------------------------------------------------------------------

enum Kind { Out, Normal, Zero, AtMax, HalfMax, HasNaN, HasInf, HasNegInf };

double noise(int i) { return std::sin(1.7 * i + 0.2) * std::cos(0.9 * i * i + 1.3); }

const std::vector<std::vector<float>> Times = {{0.0f, 2.0f}, {0.0f, 1.0f, 4.0f}, {1.0f, 3.0f}};

// A 2 x 3 x 2 grid (VolDim3 x VolDim1 x VolDim2), three subjects with 2, 3 and 2 images,
// covariates (1, t), one constraint on the time slope of component 1, ResponseMax = 100.
struct Grid {
  Study study;
  Step1Results s1;
  std::vector<Kind> kinds;    // per flat voxel number - 1
  std::vector<float> mask;
  int nmask = 0;
};

// Sets the run's sizes for the grid.
Grid make_grid(Run &run, int dim, bool nonfinite) {
  Grid g;
  const float below = std::nextafter(0.1f, 0.0f);
  g.mask = {0.0f, 0.1f, below, 1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 1.0f, 1.0f, 0.5f, 0.5f};
  g.kinds = {Out, Normal, Out, Zero, Normal, AtMax, nonfinite ? HasNaN : Normal, Out,
             nonfinite ? HasInf : Normal, dim == 2 ? HalfMax : Normal,
             nonfinite ? HasNegInf : Normal, Normal};
  run.DimSPD = dim;
  run.NoSubject = 3;
  run.NoCovariate = 2;
  run.MaxTimePoint = 3;
  run.TotalImg = 7;
  run.VolDim3 = 2;
  run.VolDim1 = 3;
  run.VolDim2 = 2;
  run.NoVoxel = 12;
  run.NoParam = 2 * dim;
  run.NoConstraint = 1;
  run.NopointSur = 0;
  for (float m : g.mask)
    if (static_cast<double>(m) > 0.1) ++g.nmask;
  run.NopointSurNew = g.nmask;

  Study &study = g.study;
  study.TimeCount = IVector(1, 4);
  study.TimeCountCopy = IVector(0, 4);
  study.TimePoint = FMatrix(1, 4, 1, 4);
  study.ImageOffset = IVector(0, 3);
  study.PairOffset = IVector(0, 3);
  study.ImageOffset[0] = study.PairOffset[0] = 0;
  for (int j = 1; j <= 3; ++j) {
    const int T = static_cast<int>(Times[j - 1].size());
    study.TimeCount[j] = study.TimeCountCopy[j] = T;
    study.ImageOffset[j] = study.ImageOffset[j - 1] + T;
    study.PairOffset[j] = study.PairOffset[j - 1] + T * (T - 1) / 2;
    for (int k = 1; k <= T; ++k) study.TimePoint[j][k] = Times[j - 1][k - 1];
  }
  study.TimeCount[4] = study.TimeCountCopy[4] = study.TimeCountCopy[0] = 0;
  study.Design = FMatrix(0, 6, 0, 1);
  for (int i = 0, j = 0; j < 3; ++j)
    for (float t : Times[j]) {
      study.Design[i][0] = 1.0f;
      study.Design[i][1] = t;
      ++i;
    }
  study.MaskVolume = FMatrix3(0, 1, 0, 2, 0, 1);
  const int nrow = 7 * dim;
  study.Response = FMatrix(1, g.nmask, 1, nrow);
  int L = 0;
  for (int n = 1; n <= 12; ++n) {
    const int z = (n - 1) / 6, y = ((n - 1) / 2) % 3, x = (n - 1) % 2;
    study.MaskVolume[z][y][x] = g.mask[n - 1];
    if (!(static_cast<double>(g.mask[n - 1]) > 0.1)) continue;
    float *row = study.Response[++L];
    for (int r = 1; r <= nrow; ++r) {
      const int c = (r - 1) % dim + 1, i = (r - 1) / dim;
      float v = static_cast<float>(20.0 + 5.0 * c + 2.0 * study.Design[i][1] + 8.0 * noise(r + 31 * n));
      switch (g.kinds[n - 1]) {
        case Zero: v = 0.0f; break;
        case AtMax: v = 100.0f; break;
        case HalfMax: v = c == 1 ? 0.0f : 100.0f; break;
        case HasNaN: if (r == 4) v = std::numeric_limits<float>::quiet_NaN(); break;
        case HasInf: if (r == 1) v = std::numeric_limits<float>::infinity(); break;
        case HasNegInf: if (r == nrow) v = -std::numeric_limits<float>::infinity(); break;
        default: break;
      }
      row[r] = v;
    }
  }
  study.ResponseMax = 100.0;
  const int np = run.NoParam;
  study.ConstraintMatrix = FMatrix(0, np - 1, 0, np - 1);
  study.ConstraintRhs = FVector(0, np);
  for (int a = 0; a < np; ++a) {
    study.ConstraintRhs[a] = 0.0f;
    for (int b = 0; b < np; ++b) study.ConstraintMatrix[a][b] = (a == 0 && b == 1) ? 1.0f : 0.0f;
  }
  study.ConstraintRhs[np] = 0.0f;
  return g;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct GridCase {
  const char *name;
  int dim;
  bool nonfinite;
  std::vector<int> analysed;  // flat voxel numbers, in scan order
  int skipped;
};

TEST(RunStep1, TinyGrid) {
  const GridCase cases[] = {
      // Voxel 2 (mask 0.1f) in, voxel 3 (the float below 0.1f) out; voxels 4 (all 0) and 6
      // (all ResponseMax) constant; voxel 10 (components 0 and ResponseMax, sd 5) analysed;
      // voxels 7, 9 and 11 carry NaN, +Inf, -Inf.
      {"DimSPD 2 with non-finite voxels", 2, true, {2, 5, 10, 12}, 3},
      {"DimSPD 1, all finite", 1, false, {2, 5, 7, 9, 10, 11, 12}, 0},
  };
  for (const GridCase &c : cases) {
    SCOPED_TRACE(c.name);
    const long live_before = live_array_count();
    {  // every array of the run and of the references is released at the end of the block
      torva::Run run;
      Grid g = make_grid(run, c.dim, c.nonfinite);
      Study &study = g.study;
      Step1Results &s1 = g.s1;
      // Reference copies of the study's arrays, from a run of their own.
      torva::Run ref_run;
      SmallStudy ref = make_study(ref_run, {c.dim, Times, intercept_and_time(Times)});
      const std::string log_path = ::testing::TempDir() + "voxelfit_step1_log.txt";
      ASSERT_TRUE(run_log_open(run, log_path.c_str()));

      // The responses of every mask row, handed on to s1.VoxelResponse before step 1: the same
      // rows, moved and not copied.
      const int nrow = run.TotalImg * c.dim;
      std::vector<std::vector<float>> mask_rows(static_cast<std::size_t>(g.nmask) + 1);
      for (int L = 1; L <= g.nmask; ++L)
        mask_rows[L].assign(study.Response[L] + 1, study.Response[L] + nrow + 1);
      float **const read_rows = study.Response;
      hand_on_responses(study, s1);
      EXPECT_EQ(study.Response, nullptr);
      EXPECT_EQ(s1.VoxelResponse.get(), read_rows);

      testing::internal::CaptureStdout();
      run_step1(run, study, s1);
      const std::string out = testing::internal::GetCapturedStdout();
      run_log_close(run);

      // Console: the XtXInverse print (NoParam rows of NoParam "%f," entries), then "max=".
      ASSERT_FALSE(out.empty());
      EXPECT_EQ(out[0], '\n');
      std::istringstream lines(out.substr(1));
      for (int p = 1; p <= run.NoParam; ++p) {
        std::string line;
        std::getline(lines, line);
        int commas = 0;
        for (char ch : line) commas += ch == ',';
        EXPECT_EQ(commas, run.NoParam) << line;
      }
      std::string line;
      std::getline(lines, line);
      EXPECT_EQ(line, "max=100.000000");
      const std::string skipped = "Skipped 3 mask voxels with non-finite values.\n";
      if (c.skipped) {
        EXPECT_EQ(out.substr(out.size() - skipped.size()), skipped);
        EXPECT_EQ(read_file(log_path), skipped);
      } else {
        EXPECT_EQ(out.find("Skipped"), std::string::npos);
        EXPECT_EQ(read_file(log_path), "");
      }
      EXPECT_EQ(s1.NonFiniteSkipped, c.skipped);
      std::remove(log_path.c_str());

      // Counters and released fields. Step 1 releases what no later stage reads of its own
      // arrays and leaves the study's to their owner: the arrays only it reads are the
      // caller's to release.
      const int nsur = static_cast<int>(c.analysed.size());
      EXPECT_EQ(run.NopointSur, nsur);
      EXPECT_EQ(s1.pointINDX, g.nmask + 1);
      EXPECT_EQ(s1.newindex, nsur + 1);
      EXPECT_EQ(s1.MaxImages, 3);
      EXPECT_EQ(s1.XtXInverse, nullptr);
      EXPECT_NE(study.MaskVolume, nullptr);
      EXPECT_NE(study.TimePoint, nullptr);
      EXPECT_NE(study.ImageOffset, nullptr);
      EXPECT_NE(study.PairOffset, nullptr);

      // Flags, indices, coordinates, responses; results equal to the plain per-voxel routines.
      const int np = run.NoParam, ne = np + 2 * c.dim;
      DVector yk(1, nrow);
      DVector est(1, ne);
      DVector res(1, nrow);
      DMatrix cov(1, np, 1, np);
      FMatrix3 slice = make_slice(3, ref.m, 0.0f);
      int K = 0, L = 0;
      for (int n = 1; n <= 12; ++n) {
        SCOPED_TRACE(n);
        const bool inside = static_cast<double>(g.mask[n - 1]) > 0.1;
        const bool want = K < nsur && c.analysed[K] == n;
        EXPECT_EQ(s1.AnalysedFlag[n], want ? 1 : 0);
        if (inside) ++L;
        if (!want) continue;
        ++K;
        EXPECT_EQ(s1.VoxelIndex[n], K);
        const int z = (n - 1) / 6, y = ((n - 1) / 2) % 3, x = (n - 1) % 2;
        EXPECT_EQ(s1.VoxelCoord[K][1], z + 1);
        EXPECT_EQ(s1.VoxelCoord[K][2], y + 1);
        EXPECT_EQ(s1.VoxelCoord[K][3], x + 1);
        for (int r = 1; r <= nrow; ++r) {
          EXPECT_EQ(voxel_response(s1.VoxelResponse, K)[r], mask_rows[L][r - 1]);
          yk[r] = mask_rows[L][r - 1];
        }

        fit_voxel(ref.z, est, res, ref.X, ref.XtXInv, yk, ref.TimeCount, slice, ref.TimePoint,
                  ref.ImageOffset);
        robust_covariance(ref.z, ref.X, res, ref.TimeCount, slice, cov);
        for (int p = 1; p <= ne; ++p) EXPECT_EQ(s1.Step1Estimate[K][p], static_cast<float>(est[p])) << p;
        for (int p = 1; p <= np; ++p)
          for (int q = 1; q <= np; ++q) EXPECT_EQ(s1.Step1Covariance[K][p][q], static_cast<float>(cov[p][q]));
        for (int j = 1; j <= 3; ++j) {
          const int nj = ref.TimeCount[j] * c.dim;
          for (int a = 1; a <= nj; ++a)
            for (int b = 1; b <= nj; ++b)
              EXPECT_EQ(working_inverse_entry(s1.WorkingInverse, K, j, a, b), slice[j][a][b]);
        }
        const float W = wald_statistic(s1.Step1Estimate[K], cov, study.ConstraintMatrix, study.ConstraintRhs, 1, np);
        EXPECT_EQ(s1.Step1Wald[K], static_cast<double>(std::fabs(W)));
        if (g.kinds[n - 1] == Normal) {
          EXPECT_GT(s1.Step1Wald[K], 0.0);  // a real fit, not an all-zero path
        }
      }
      EXPECT_EQ(K, nsur);
    }
    EXPECT_EQ(live_array_count(), live_before);
  }
}


// The constancy test is the population standard deviation sqrt(Q/N - (S/N)^2) of the scaled
// values s = v * 10 / ResponseMax, summed in double. For a constant voxel the quantity under
// the root is a rounding residue: with every value 0.0537f it is negative, the root is not a
// number and the voxel stays analysed; with every value 0.4833f it is a tiny positive number
// and the voxel is skipped. Scaling by v * (10 / ResponseMax), or working in float, turns both
// outcomes round. With ResponseMax = 0 every scaled value is infinite or not a number and no
// voxel is skipped, not even the all-zero one.
TEST(RunStep1, ConstancyTestDecidedByRoundingOfTheDoubleFormula) {
  struct Case {
    const char *name;
    double response_max;
    std::vector<int> analysed;
  };
  const Case cases[] = {
      {"constant voxels, ResponseMax 100", 100.0, {2, 5, 7, 10, 11, 12}},
      {"ResponseMax 0", 0.0, {2, 4, 5, 6, 7, 9, 10, 11, 12}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    torva::Run run;
    Grid g = make_grid(run, 1, false);
    Study &study = g.study;
    Step1Results &s1 = g.s1;
    // Mask voxels in scan order 2, 4, 5, 6, 7, 9, ...: voxel 7 is Response row 5, voxel 9 row 6.
    for (int r = 1; r <= 7; ++r) {
      study.Response[5][r] = 0.0537f;
      study.Response[6][r] = 0.4833f;
    }
    study.ResponseMax = c.response_max;
    hand_on_responses(study, s1);
    testing::internal::CaptureStdout();
    run_step1(run, study, s1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(run.NopointSur, static_cast<int>(c.analysed.size()));
    std::vector<int> got;
    for (int n = 1; n <= 12; ++n)
      if (s1.AnalysedFlag[n] == 1) got.push_back(n);
    EXPECT_EQ(got, c.analysed);
  }
}

// Analysed values laid out on the grid whole and piece by piece (as the result writer does,
// chunk by chunk): the same volume, +0.0 at every point not analysed, the analysed numbers
// carried from piece to piece.
TEST(ScatterToGrid, WholeAndPieceByPiece) {
  const int flag[] = {0, 0, 1, 1, 0, 1, 0, 0, 1, 1};  // 1-based: grid points 1..9
  const float values[] = {0.0f, 2.5f, -0.0f, 7.125f, 3.71f, 0.625f};  // 1-based: analysed 1..5
  const std::vector<float> want = {0.0f, 2.5f, -0.0f, 0.0f, 7.125f, 0.0f, 0.0f, 3.71f, 0.625f};
  std::vector<float> whole(9, 99.0f);
  EXPECT_EQ(scatter_to_grid(values, flag, 1, 9, 1, whole.data()), 6);
  for (std::size_t g = 0; g < 9; ++g) {
    EXPECT_EQ(whole[g], want[g]) << g;
    EXPECT_EQ(std::signbit(whole[g]), std::signbit(want[g])) << g;
  }
  for (std::size_t piece : {1u, 2u, 4u}) {
    SCOPED_TRACE(piece);
    std::vector<float> pieces(9, 99.0f);
    int next = 1;
    for (std::size_t first = 1; first <= 9; first += piece)
      next = scatter_to_grid(values, flag, first, std::min<std::size_t>(9, first + piece - 1), next,
                             pieces.data() + (first - 1));
    EXPECT_EQ(next, 6);
    EXPECT_EQ(std::memcmp(pieces.data(), whole.data(), 9 * sizeof(float)), 0);
  }
}

}  // namespace
