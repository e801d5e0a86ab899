// Step 3: six scales of adaptive weighted re-estimation and testing.
#include <cmath>

#include "adaptive/results.h"
#include "adaptive/scales.h"

namespace torva {

namespace {

constexpr int NoScale = 6;
constexpr double BandwidthStep = 1.15;

bool writes_scale(int dii) { return dii == 1 || dii == 5 || dii == 6; }

}  // namespace

Step3State::Step3State(const Study &study, const Neighbourhoods &nb)
    : WeightList(1, NopointSur, 1, nb.MaxNeighbour + 1),
      WeightIndex(1, NopointSur, 1, nb.MaxNeighbour + 1),
      WeightCount(1, NopointSur),
      StopFlag(1, NopointSur),
      PrevEstimate(1, NopointSur, 1, NoParam),
      PrevCovariance(1, NopointSur, 1, NoParam, 1, NoParam),
      Scale3Estimate(1, NopointSur, 1, NoParam),
      InvCovariance(1, NopointSur, 1, NoParam, 1, NoParam),
      ScaleWald(1, NoScale, 1, NopointSur),
      ScaleRawP(1, NoScale, 1, NopointSur),
      ScaleCorP(1, NoScale, 1, NopointSur),
      PrevWald(1, NopointSur),
      PrevRawP(1, NopointSur),
      countbig(1, NoScale) {
  for (int v = 1; v <= NopointSur; ++v) {
    StopFlag[v] = 0;
    WeightCount[v] = 0;
    PrevWald[v] = 0.0;
    PrevRawP[v] = 0.0;
  }
  for (int dii = 1; dii <= NoScale; ++dii) countbig[dii] = 0;

  SimilarityScale = std::log(static_cast<double>(NoSubject)) *
                    static_cast<double>(study.ChiSquareTable[NoParam][1]);
  StopLevel = static_cast<double>(study.ChiSquareTable[NoParam][5]);
  Bandwidth = 0.0;
}

Step3Scratch::Step3Scratch(const Study &study)
    : SimilarityDiff(1, NoParam, 1, 1),
      StopDiff(1, NoParam, 1, 1),
      StopForm(1, 1, 1, 1),
      InvWork(1, NoParam, 1, NoParam),
      BetaCovariance(1, NoParam, 1, NoParam),
      fit(max_time_count(study.TimeCountCopy) * DimSPD),
      cov(max_time_count(study.TimeCountCopy) * DimSPD),
      wald(NoConstraint) {}

void form_weights(const Neighbourhoods &nb, Step3State &s, int v, Step3Scratch &scratch) {
  const int p = NoParam;
  const float *centre = s.PrevEstimate[v];
  float **inv = s.InvCovariance[v];  // always the centre voxel's matrix
  double **e = scratch.SimilarityDiff;
  int m = 0;
  for (int n = 1; n <= nb.NeighbourCount[v]; ++n) {
    const double d2 = static_cast<double>(nb.NeighbourDist[v][n]);
    const int u = nb.NeighbourList[v][n];
    if (!(d2 <= s.Bandwidth)) continue;
    const double location = 1.0 - d2 / s.Bandwidth;
    const float *other = s.PrevEstimate[u];
    // The difference is taken in single precision, then widened.
    for (int j = 1; j <= p; ++j) e[j][1] = static_cast<double>(centre[j] - other[j]);
    double D = 0.0;
    for (int j = 1; j <= p; ++j)
      for (int k = 1; k <= p; ++k) D += static_cast<double>(inv[j][k]) * e[j][1] * e[k][1];
    const double similarity = std::exp(-std::fabs(D) / s.SimilarityScale);
    ++m;
    s.WeightList[v][m] = similarity * location;
    s.WeightIndex[v][m] = u;
  }
  s.WeightCount[v] = m;
}

bool stop_rule(const Step1Results &s1, Step3State &s, int v, int dii, Step3Scratch &scratch) {
  const int p = NoParam;
  float **inv = s.InvCovariance[v];
  double **f = scratch.StopDiff;
  for (int j = 1; j <= p; ++j)
    f[j][1] = static_cast<double>(s1.Step1Estimate[v][j]) - s.Scale3Estimate[v][j];
  double Q = 0.0;
  for (int j = 1; j <= p; ++j)
    for (int k = 1; k <= p; ++k) Q += static_cast<double>(inv[j][k]) * f[j][1] * f[k][1];
  scratch.StopForm[1][1] = Q;
  if (Q < 0.0) {
    // An inverse covariance that is not positive definite: shown, then tested by |Q|.
    Text line;
    for (int j = 1; j <= p; ++j)
      text_appendf(line, "%lf %lf", static_cast<double>(inv[j][j]), f[j][1]);
    text_appendf(line, "\n");
    host_printf("%s", line.data());
  }
  return std::fabs(Q) > s.StopLevel / std::sqrt(static_cast<double>(dii));
}

void products_voxel(const Study &study, Step1Results &s1, Step3State &s, int v,
                    Step3Scratch &scratch) {
  neighbour_products_voxel(s1.ExpandedDesign, study.TimeCountCopy, DimSPD, s1.VoxelResponse,
                           s1.WorkingInverse, v, s.Products, scratch.fit);
}

void fill_products(const Study &study, Step1Results &s1, Step3State &s, Step3Scratch &scratch) {
  for (int v = 1; v <= NopointSur; ++v) products_voxel(study, s1, s, v, scratch);
}

void residual_products_voxel(const Study &study, Step1Results &s1, Step3State &s, int v,
                             Step3Scratch &scratch) {
  residual_products_voxel(s1.VoxelResponse, s1.ExpandedDesign, DimSPD, study.TimeCountCopy,
                          s1.Step1Estimate, s1.WorkingInverse, v, s.Products, scratch.cov);
}

void residual_products_scale(const Study &study, Step1Results &s1, Step3State &s,
                             Step3Scratch &scratch) {
  if (s.Products.nvoxel == 0) return;
  s.Products.residuals_ready = false;
  for (int v = 1; v <= NopointSur; ++v) residual_products_voxel(study, s1, s, v, scratch);
  s.Products.residuals_ready = true;
}

void estimate_voxel(const Study &study, Step1Results &s1, const Neighbourhoods &nb, Step3State &s,
                    int dii, int v, Step3Scratch &scratch) {
  const int p = NoParam;
  scratch.fit.products = &s.Products;
  float *estimate = s1.Step1Estimate[v];
  if (s.Bandwidth == 0.0) {
    s.WeightList[v][1] = 1.0;
    s.WeightIndex[v][1] = v;
    s.WeightCount[v] = 1;
    weighted_fit(s1.ExpandedDesign, estimate, study.TimeCountCopy, DimSPD, s1.VoxelResponse,
                 s.WeightList[v], s.WeightIndex[v], 1, s1.WorkingInverse, scratch.fit);
    return;
  }
  if (s.StopFlag[v]) {
    for (int j = 1; j <= p; ++j) estimate[j] = s.PrevEstimate[v][j];
    return;
  }
  form_weights(nb, s, v, scratch);
  weighted_fit(s1.ExpandedDesign, estimate, study.TimeCountCopy, DimSPD, s1.VoxelResponse,
               s.WeightList[v], s.WeightIndex[v], s.WeightCount[v], s1.WorkingInverse,
               scratch.fit);
  if (dii == 3)
    for (int j = 1; j <= p; ++j) s.Scale3Estimate[v][j] = static_cast<double>(estimate[j]);
  if (dii >= 4 && stop_rule(s1, s, v, dii, scratch)) {
    s.StopFlag[v] = 1;
    for (int j = 1; j <= p; ++j) estimate[j] = s.PrevEstimate[v][j];
  }
}

void estimate_scale(const Study &study, Step1Results &s1, const Neighbourhoods &nb, Step3State &s,
                    int dii, Step3Scratch &scratch) {
  for (int v = 1; v <= NopointSur; ++v) estimate_voxel(study, s1, nb, s, dii, v, scratch);
}

void test_voxel(const Study &study, Step1Results &s1, Step3State &s, int dii, int v,
                Step3Scratch &scratch) {
  const int p = NoParam;
  float **cov = s1.Step1Covariance[v];
  scratch.cov.products = &s.Products;
  if (!s.StopFlag[v]) {
    robust_covariance_weighted(s1.VoxelResponse, s1.ExpandedDesign, DimSPD, study.TimeCountCopy,
                               s1.Step1Estimate, scratch.BetaCovariance, s.WeightList[v],
                               s.WeightIndex[v], s.WeightCount[v], s1.WorkingInverse, scratch.cov);
    for (int j = 1; j <= p; ++j)
      for (int k = 1; k <= p; ++k) cov[j][k] = static_cast<float>(scratch.BetaCovariance[j][k]);
    const float W = wald_statistic(s1.Step1Estimate[v], scratch.BetaCovariance,
                                   study.ConstraintMatrix, study.ConstraintRhs, NoConstraint,
                                   scratch.wald);
    s.ScaleWald[dii][v] = W;
    s.ScaleRawP[dii][v] = raw_p_value(W, NoSubject, NoConstraint);
  } else {
    s.ScaleWald[dii][v] = static_cast<float>(s.PrevWald[v]);
    s.ScaleRawP[dii][v] = static_cast<float>(s.PrevRawP[v]);
    for (int j = 1; j <= p; ++j)
      for (int k = 1; k <= p; ++k) cov[j][k] = s.PrevCovariance[v][j][k];
  }
  s.PrevWald[v] = static_cast<double>(s.ScaleWald[dii][v]);
  s.PrevRawP[v] = static_cast<double>(s.ScaleRawP[dii][v]);
}

void test_scale(const Study &study, Step1Results &s1, Step3State &s, int dii, Step3Scratch &scratch) {
  for (int v = 1; v <= NopointSur; ++v) test_voxel(study, s1, s, dii, v, scratch);
}

void finish_scale(Step1Results &s1, Step3State &s, int dii, Step3Scratch &scratch) {
  const int p = NoParam;
  if (dii == 1)
    for (int v = 1; v <= NopointSur; ++v) {
      for (int j = 1; j <= p; ++j)
        for (int k = 1; k <= p; ++k) scratch.InvWork[j][k] = s1.Step1Covariance[v][j][k];
      svdpow(scratch.InvWork, s.InvCovariance[v], p, -1.0, scratch.fit.svd);  // idle here
    }

  for (int v = 1; v <= NopointSur; ++v) {
    for (int j = 1; j <= p; ++j) {
      s.PrevEstimate[v][j] = s1.Step1Estimate[v][j];
      for (int k = 1; k <= p; ++k) s.PrevCovariance[v][j][k] = s1.Step1Covariance[v][j][k];
    }
    s.ScaleCorP[dii][v] = corrected_p_value(s.ScaleRawP[dii][v], NopointSur);
  }

  for (int v = 1; v <= NopointSur; ++v) {
    s.ScaleRawP[dii][v] = neg_log10(s.ScaleRawP[dii][v], 100.0f);
    s.ScaleCorP[dii][v] = neg_log10(s.ScaleCorP[dii][v], 60.0f);
    if (s.ScaleCorP[dii][v] > 2.0f) ++s.countbig[dii];
  }

  s.Bandwidth = s.Bandwidth == 0.0 ? BandwidthStep : s.Bandwidth * BandwidthStep;
}

void run_step3(Study &study, Step1Results &s1, Neighbourhoods &nb, const char *OutputDir,
               const Step3Layout &layout) {
  Step3State s(study, nb);
  Step3Scratch scratch(study);
  ResultFiles rf;
  result_files_open(rf, OutputDir);
  // Without room for the products the fits form them at every use, with the same bits.
  if (layout.products &&
      neighbour_products_allocate(s.Products, NopointSur, NoSubject, NoParam, TotalImg * DimSPD))
    fill_products(study, s1, s, scratch);

  for (int dii = 1; dii <= NoScale; ++dii) {
    estimate_scale(study, s1, nb, s, dii, scratch);
    // Written before this scale's covariances: the variance volumes show the previous
    // scale's (step 1's for scale 1).
    if (writes_scale(dii)) write_estimate_volumes(rf, s1, dii);
    residual_products_scale(study, s1, s, scratch);
    test_scale(study, s1, s, dii, scratch);
    finish_scale(s1, s, dii, scratch);
  }

  for (int dii = 1; dii <= NoScale; ++dii) host_printf("\n countbig[dii]=%d", s.countbig[dii]);

  study.ChiSquareTable.reset();
  study.TimeCountCopy.reset();
  study.ConstraintMatrix.reset();

  host_printf("\n\n END OF STEP 3: Adaptive and Weighted Testing and Estimation\n");
  run_log_line("END OF STEP 3: Adaptive and Weighted Testing and Estimation");

  for (int h = 1; h <= NoScale; ++h)
    if (writes_scale(h)) write_test_volumes(rf, s1, h, s.ScaleWald, s.ScaleRawP, s.ScaleCorP);
  result_files_close(rf);
}

}  // namespace torva
