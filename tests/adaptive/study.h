// Small data sets built in code for the step-2 and step-3 tests: the run's sizes and the
// arrays that step 1 would leave behind, filled with high-entropy values.
#ifndef TORVA_TESTS_ADAPTIVE_STUDY_H
#define TORVA_TESTS_ADAPTIVE_STUDY_H

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "adaptive/adaptive.h"

namespace torva_test {

using namespace torva;

// Deterministic values in [-1, 1).
struct Lcg {
  std::uint64_t state;
  explicit Lcg(std::uint64_t seed) : state(seed) {}
  double next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 4503599627370496.0 - 1.0;
  }
};

struct StudyShape {
  int dim = 1;                       // DimSPD
  int ncov = 2;                      // NoCovariate
  std::vector<int> images;           // TimeCount per subject
  int d3 = 1, d1 = 1, d2 = 1;        // VolDim3 (slowest), VolDim1, VolDim2 (fastest)
  std::vector<int> mask;             // AnalysedFlag per grid point in scan order (size d3*d1*d2)
  std::uint64_t seed = 7;
  double spread = 1.0;               // slope of the coefficient field across the grid
  double own_noise = 1.0;            // share of each voxel's own noise (the rest is common)
};

struct Fixture {
  // The run the study belongs to (its sizes; stand-alone host). Held apart so that a fixture
  // may be moved while the run stays where the stages hold it.
  std::unique_ptr<torva::Run> run = std::make_unique<torva::Run>();
  torva::Study study;
  Step1Results s1;
  Neighbourhoods nb;
  Step3Arrays s3;                    // empty until a test hands on to step 3 (hand_on_to_step3)
  DMatrix BetaCovariance;            // 1..NoParam square, for covariances a test forms
  int m = 0;                         // M*DimSPD
  std::vector<std::vector<int>> coord;  // grid coordinates (1-based) of analysed voxel K
};

// Sets the run's sizes and builds: TimeCountCopy, ExpandedDesign (intercept and an
// irregular covariate per component), VoxelResponse (a smooth coefficient field plus noise),
// WorkingInverse (symmetric positive definite blocks), Step1Estimate (extra columns hold sentinels 1000+c),
// Step1Covariance (a positive definite matrix per voxel), BetaCovariance, one constraint on
// the second coefficient, ChiSquareTable (row NoParam only; NaN elsewhere), AnalysedFlag,
// VoxelIndex, VoxelCoord.
inline Fixture make_study(const StudyShape &shape) {
  Fixture st;
  torva::Run &run = *st.run;
  torva::Study &study = st.study;
  Step1Results &s1 = st.s1;
  Lcg rng(shape.seed);
  run.DimSPD = shape.dim;
  run.NoCovariate = shape.ncov;
  run.NoParam = shape.dim * shape.ncov;
  run.NoSubject = static_cast<int>(shape.images.size());
  run.TotalImg = 0;
  int most = 0;
  for (int t : shape.images) {
    run.TotalImg += t;
    if (t > most) most = t;
  }
  st.m = most * shape.dim;
  run.VolDim3 = shape.d3;
  run.VolDim1 = shape.d1;
  run.VolDim2 = shape.d2;
  run.NoVoxel = shape.d3 * shape.d1 * shape.d2;
  run.NoConstraint = 1;
  int n = 0;
  for (int f : shape.mask) n += f ? 1 : 0;
  run.NopointSur = run.NopointSurNew = n;
  const int DimSPD = run.DimSPD, NoSubject = run.NoSubject, NoParam = run.NoParam, NoCovariate = run.NoCovariate;
  const int TotalImg = run.TotalImg, NoVoxel = run.NoVoxel;
  const int rows = TotalImg * DimSPD;

  study.TimeCountCopy = IVector(0, NoSubject + 1);
  study.TimeCountCopy[0] = 0;
  study.TimeCountCopy[NoSubject + 1] = 0;
  for (int j = 1; j <= NoSubject; ++j) study.TimeCountCopy[j] = shape.images[j - 1];

  s1.ExpandedDesign = DMatrix(1, rows, 1, NoParam);
  for (int i = 1; i <= TotalImg; ++i) {
    const double cov[2] = {1.0, 0.37 * i - 1.9 + 0.6 * rng.next()};
    for (int c = 1; c <= DimSPD; ++c)
      for (int col = 1; col <= NoParam; ++col) {
        const int block = (col - 1) / NoCovariate + 1, k = (col - 1) % NoCovariate;
        s1.ExpandedDesign[(i - 1) * DimSPD + c][col] =
            block == c ? (k < 2 ? cov[k] : 0.5 * rng.next()) : 0.0;
      }
  }

  s1.AnalysedFlag = IVector(1, NoVoxel);
  s1.VoxelIndex = IVector(1, NoVoxel);
  s1.VoxelCoord = IMatrix(1, n, 1, 3);
  st.coord.assign(static_cast<std::size_t>(n) + 1, std::vector<int>(3));
  int K = 0, g = 0;
  for (int i = 1; i <= shape.d3; ++i)
    for (int j = 1; j <= shape.d1; ++j)
      for (int k = 1; k <= shape.d2; ++k) {
        ++g;
        s1.AnalysedFlag[g] = shape.mask[g - 1] ? 1 : 0;
        if (!shape.mask[g - 1]) continue;
        ++K;
        s1.VoxelIndex[g] = K;
        s1.VoxelCoord[K][1] = i;
        s1.VoxelCoord[K][2] = j;
        s1.VoxelCoord[K][3] = k;
        st.coord[K] = {i, j, k};
      }

  s1.VoxelResponse = FMatrix(1, n, 1, rows);
  std::vector<double> common(static_cast<std::size_t>(rows) + 1);
  for (int r = 1; r <= rows; ++r) common[r] = rng.next();
  s1.WorkingInverse = working_inverse_store(n, NoSubject, study.TimeCountCopy, DimSPD);
  s1.Step1Estimate = FMatrix(1, n, 1, NoParam + 2 * DimSPD);
  s1.Step1Covariance = FMatrix3(1, n, 1, NoParam, 1, NoParam);
  for (int v = 1; v <= n; ++v) {
    const std::vector<int> &c = st.coord[v];
    std::vector<double> beta(NoParam + 1);
    for (int p = 1; p <= NoParam; ++p)
      beta[p] = 0.8 * p - 1.3 +
                shape.spread * (0.21 * c[0] - 0.17 * c[1] + 0.13 * c[2] + 0.05 * rng.next());
    for (int r = 1; r <= rows; ++r) {
      double f = 0.0;
      for (int p = 1; p <= NoParam; ++p) f += s1.ExpandedDesign[r][p] * beta[p];
      s1.VoxelResponse[v][r] = static_cast<float>(
          f + 0.4 * (shape.own_noise * rng.next() + (1.0 - shape.own_noise) * common[r]));
    }
    for (int j = 1; j <= NoSubject; ++j) {
      const int nj = shape.images[j - 1] * DimSPD;
      for (int a = 1; a <= nj; ++a)
        for (int b = a; b <= nj; ++b) {
          const float w = a == b ? static_cast<float>(1.5 + 0.5 * rng.next())
                                 : static_cast<float>(0.2 * rng.next() / nj);
          working_inverse_entry(s1.WorkingInverse, v, j, a, b) = w;
        }
    }
    for (int p = 1; p <= NoParam; ++p) s1.Step1Estimate[v][p] = static_cast<float>(beta[p]);
    for (int p = NoParam + 1; p <= NoParam + 2 * DimSPD; ++p)
      s1.Step1Estimate[v][p] = static_cast<float>(1000 + p);
    for (int a = 1; a <= NoParam; ++a)
      for (int b = a; b <= NoParam; ++b) {
        const float x = a == b ? static_cast<float>(0.02 + 0.01 * rng.next())
                               : static_cast<float>(0.002 * rng.next());
        s1.Step1Covariance[v][a][b] = s1.Step1Covariance[v][b][a] = x;
      }
  }
  st.BetaCovariance = DMatrix(1, NoParam, 1, NoParam);

  study.ConstraintMatrix = FMatrix(0, NoParam - 1, 0, NoParam - 1);
  study.ConstraintRhs = FVector(0, NoParam);
  for (int r = 0; r < NoParam; ++r) {
    for (int c = 0; c < NoParam; ++c) study.ConstraintMatrix[r][c] = 0.0f;
    study.ConstraintRhs[r] = 0.0f;
  }
  study.ConstraintRhs[NoParam] = 0.0f;
  study.ConstraintMatrix[0][NoParam > 1 ? 1 : 0] = 1.0f;

  // Chi-square quantiles of NoParam degrees of freedom at 0.1 and 0.5 (rows 1, 2 and 4).
  study.ChiSquareTable = FMatrix(1, 100, 1, 9);
  for (int d = 1; d <= 100; ++d)
    for (int k = 1; k <= 9; ++k) study.ChiSquareTable[d][k] = NAN;
  const float q1[5] = {0, 0.0158f, 0.2107f, 0.5844f, 1.0636f};
  const float q5[5] = {0, 0.4549f, 1.3863f, 2.3660f, 3.3567f};
  if (NoParam <= 4) {
    study.ChiSquareTable[NoParam][1] = q1[NoParam];
    study.ChiSquareTable[NoParam][5] = q5[NoParam];
  }
  return st;
}

// The fixture run's sizes as the per-voxel kernels take them, with blocks of st.m rows.
inline FitSizes sizes_of(const Fixture &st, SandwichKind sandwich = SandwichKind::none) {
  return run_block_sizes(*st.run, st.m, sandwich);
}

// Voxel v's blocks of WorkingInverse as a step-1 slice (subject j in the leading n_j x n_j
// block of slice[j], 1..m square; 0 elsewhere).
inline FMatrix3 unpack_slice(const Fixture &st, int v) {
  const int NoSubject = st.run->NoSubject;
  FMatrix3 slice(1, NoSubject, 1, st.m, 1, st.m);
  for (int j = 1; j <= NoSubject; ++j) {
    const int nj = st.study.TimeCountCopy[j] * st.run->DimSPD;
    for (int a = 1; a <= st.m; ++a)
      for (int b = 1; b <= st.m; ++b)
        slice[j][a][b] = a <= nj && b <= nj ? working_inverse_entry(st.s1.WorkingInverse, v, j, a, b) : 0.0f;
  }
  return slice;
}

}  // namespace torva_test

#endif
