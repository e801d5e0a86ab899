// Small studies built in code for the step-1 tests: the run's sizes, subject arrays, design.
#ifndef TORVA_TESTS_VOXELFIT_STUDY_H
#define TORVA_TESTS_VOXELFIT_STUDY_H

#include <vector>

#include "voxelfit/voxelfit.h"

namespace torva_test {

using namespace torva;

// Subjects with their (already rescaled) times and a design row per image.
struct StudyPlan {
  int dim;                                  // DimSPD
  std::vector<std::vector<float>> times;    // per subject, one entry per image
  std::vector<std::vector<float>> design;   // per image (subject by subject), NoCovariate values
};

// Test-owned arrays with the ranges the step-1 code expects.
struct SmallStudy {
  int nsub = 0, total = 0, ncov = 0, maxt = 0, m = 0;  // m = M*DimSPD
  IVector TimeCount;    // 1..nsub+1
  IVector ImageOffset;  // 0..nsub
  FMatrix TimePoint;    // 1..nsub+1 x 1..maxt+1
  FMatrix Design;       // 0..total-1 x 0..ncov-1
  DMatrix X;            // ExpandedDesign
  DMatrix XtXInv;       // its cross-product inverse
  FitSizes z;           // the run's sizes as the per-voxel routines take them
};

// Sets the run's DimSPD, NoSubject, NoCovariate, NoParam, TotalImg (and MaxTimePoint) from
// plan and builds the arrays; z = run_fit_sizes(run, TimeCount).
inline SmallStudy make_study(Run &run, const StudyPlan &plan) {
  SmallStudy s;
  s.nsub = static_cast<int>(plan.times.size());
  s.ncov = static_cast<int>(plan.design.at(0).size());
  for (const auto &t : plan.times) {
    s.total += static_cast<int>(t.size());
    if (static_cast<int>(t.size()) > s.maxt) s.maxt = static_cast<int>(t.size());
  }
  run.DimSPD = plan.dim;
  run.NoSubject = s.nsub;
  run.NoCovariate = s.ncov;
  run.NoParam = s.ncov * plan.dim;
  run.TotalImg = s.total;
  run.MaxTimePoint = s.maxt;
  s.m = s.maxt * plan.dim;
  s.TimeCount = IVector(1, s.nsub + 1);
  s.ImageOffset = IVector(0, s.nsub);
  s.TimePoint = FMatrix(1, s.nsub + 1, 1, s.maxt + 1);
  s.ImageOffset[0] = 0;
  for (int j = 1; j <= s.nsub; ++j) {
    const auto &t = plan.times[j - 1];
    s.TimeCount[j] = static_cast<int>(t.size());
    s.ImageOffset[j] = s.ImageOffset[j - 1] + s.TimeCount[j];
    for (int k = 1; k <= s.TimeCount[j]; ++k) s.TimePoint[j][k] = t[k - 1];
  }
  s.TimeCount[s.nsub + 1] = 0;
  s.Design = FMatrix(0, s.total - 1, 0, s.ncov - 1);
  for (int i = 0; i < s.total; ++i)
    for (int k = 0; k < s.ncov; ++k) s.Design[i][k] = plan.design.at(i).at(k);
  s.X = DMatrix(1, s.total * plan.dim, 1, run.NoParam);
  expand_design(run, s.Design, s.X);
  s.XtXInv = DMatrix(1, run.NoParam, 1, run.NoParam);
  xtx_inverse(run, s.X, s.XtXInv);
  s.z = run_fit_sizes(run, s.TimeCount);
  return s;
}

// A voxel's WorkingInverse slice: nsub blocks of m x m, every entry set to fill.
inline FMatrix3 make_slice(int nsub, int m, float fill) {
  FMatrix3 w(1, nsub, 1, m, 1, m);
  for (int j = 1; j <= nsub; ++j)
    for (int a = 1; a <= m; ++a)
      for (int b = 1; b <= m; ++b) w[j][a][b] = fill;
  return w;
}

inline DVector make_dvector(const std::vector<double> &v) {
  DVector d(1, static_cast<int>(v.size()));
  for (std::size_t i = 0; i < v.size(); ++i) d[i + 1] = v[i];
  return d;
}

// Design rows (1, t) for every image of the given times, subject by subject.
inline std::vector<std::vector<float>> intercept_and_time(const std::vector<std::vector<float>> &times) {
  std::vector<std::vector<float>> rows;
  for (const auto &t : times)
    for (float v : t) rows.push_back({1.0f, v});
  return rows;
}

}  // namespace torva_test

#endif
