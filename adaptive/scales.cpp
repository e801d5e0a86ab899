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

void step3_alloc(Step3State &s, const DataSet &ds) {
  const int n = NopointSur, p = NoParam;
  s.WeightList = dmatrix(1, n, 1, ds.MaxNeighbour + 1);
  s.WeightIndex = imatrix(1, n, 1, ds.MaxNeighbour + 1);
  s.WeightCount = ivector(1, n);
  s.StopFlag = ivector(1, n);
  s.PrevEstimate = matrix(1, n, 1, p);
  s.PrevCovariance = fmatrix3(1, n, 1, p, 1, p);
  s.Scale3Estimate = dmatrix(1, n, 1, p);
  s.InvCovariance = fmatrix3(1, n, 1, p, 1, p);
  s.ScaleWald = matrix(1, NoScale, 1, n);
  s.ScaleRawP = matrix(1, NoScale, 1, n);
  s.ScaleCorP = matrix(1, NoScale, 1, n);
  s.PrevWald = dvector(1, n);
  s.PrevRawP = dvector(1, n);
  s.countbig = ivector(1, NoScale);
  s.SimilarityDiff = dmatrix(1, p, 1, 1);
  s.StopDiff = dmatrix(1, p, 1, 1);
  s.StopForm = dmatrix(1, 1, 1, 1);
  s.InvWork = matrix(1, p, 1, p);
  for (int v = 1; v <= n; ++v) {
    s.StopFlag[v] = 0;
    s.WeightCount[v] = 0;
    s.PrevWald[v] = 0.0;
    s.PrevRawP[v] = 0.0;
  }
  for (int dii = 1; dii <= NoScale; ++dii) s.countbig[dii] = 0;

  s.SimilarityScale = std::log(static_cast<double>(NoSubject)) *
                      static_cast<double>(ds.ChiSquareTable[NoParam][1]);
  s.StopLevel = static_cast<double>(ds.ChiSquareTable[NoParam][5]);
  s.Bandwidth = 0.0;

  const int block = max_time_count(ds.TimeCountCopy) * DimSPD;
  weighted_fit_work_alloc(s.fit, block);
  weighted_cov_work_alloc(s.cov, block);
  s.wald = wald_work_alloc(NoConstraint);
}

void step3_free(Step3State &s) {
  const int n = NopointSur, p = NoParam;
  wald_work_free(s.wald);
  weighted_cov_work_free(s.cov);
  weighted_fit_work_free(s.fit);
  free_matrix(s.InvWork, 1, p, 1);
  free_dmatrix(s.StopForm, 1, 1, 1);
  free_dmatrix(s.StopDiff, 1, p, 1);
  free_dmatrix(s.SimilarityDiff, 1, p, 1);
  free_ivector(s.countbig, 1, NoScale);
  free_dvector(s.PrevRawP, 1, n);
  free_dvector(s.PrevWald, 1, n);
  free_matrix(s.ScaleCorP, 1, NoScale, 1);
  free_matrix(s.ScaleRawP, 1, NoScale, 1);
  free_matrix(s.ScaleWald, 1, NoScale, 1);
  free_fmatrix3(s.InvCovariance, 1, n, 1, p, 1);
  free_dmatrix(s.Scale3Estimate, 1, n, 1);
  free_fmatrix3(s.PrevCovariance, 1, n, 1, p, 1);
  free_matrix(s.PrevEstimate, 1, n, 1);
  free_ivector(s.StopFlag, 1, n);
  free_ivector(s.WeightCount, 1, n);
  free_imatrix(s.WeightIndex, 1, n, 1);
  free_dmatrix(s.WeightList, 1, n, 1);
  s = Step3State();
}

void form_weights(const DataSet &ds, Step3State &s, int v) {
  const int p = NoParam;
  const float *centre = s.PrevEstimate[v];
  float **inv = s.InvCovariance[v];  // always the centre voxel's matrix
  double **e = s.SimilarityDiff;
  int m = 0;
  for (int n = 1; n <= ds.NeighbourCount[v]; ++n) {
    const double d2 = static_cast<double>(ds.NeighbourDist[v][n]);
    const int u = ds.NeighbourList[v][n];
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

bool stop_rule(const DataSet &ds, Step3State &s, int v, int dii) {
  const int p = NoParam;
  float **inv = s.InvCovariance[v];
  double **f = s.StopDiff;
  for (int j = 1; j <= p; ++j)
    f[j][1] = static_cast<double>(ds.Step1Estimate[v][j]) - s.Scale3Estimate[v][j];
  double Q = 0.0;
  for (int j = 1; j <= p; ++j)
    for (int k = 1; k <= p; ++k) Q += static_cast<double>(inv[j][k]) * f[j][1] * f[k][1];
  s.StopForm[1][1] = Q;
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

void estimate_scale(DataSet &ds, Step3State &s, int dii) {
  const int p = NoParam;
  for (int v = 1; v <= NopointSur; ++v) {
    float *estimate = ds.Step1Estimate[v];
    if (s.Bandwidth == 0.0) {
      s.WeightList[v][1] = 1.0;
      s.WeightIndex[v][1] = v;
      s.WeightCount[v] = 1;
      weighted_fit_in(s.fit, ds.ExpandedDesign, estimate, ds.TimeCountCopy, DimSPD,
                      ds.VoxelResponse, s.WeightList[v], s.WeightIndex[v], 1, ds.WorkingInverse);
      continue;
    }
    if (s.StopFlag[v]) {
      for (int j = 1; j <= p; ++j) estimate[j] = s.PrevEstimate[v][j];
      continue;
    }
    form_weights(ds, s, v);
    weighted_fit_in(s.fit, ds.ExpandedDesign, estimate, ds.TimeCountCopy, DimSPD,
                    ds.VoxelResponse, s.WeightList[v], s.WeightIndex[v], s.WeightCount[v],
                    ds.WorkingInverse);
    if (dii == 3)
      for (int j = 1; j <= p; ++j) s.Scale3Estimate[v][j] = static_cast<double>(estimate[j]);
    if (dii >= 4 && stop_rule(ds, s, v, dii)) {
      s.StopFlag[v] = 1;
      for (int j = 1; j <= p; ++j) estimate[j] = s.PrevEstimate[v][j];
    }
  }
}

void test_scale(DataSet &ds, Step3State &s, int dii) {
  const int p = NoParam;
  for (int v = 1; v <= NopointSur; ++v) {
    float **cov = ds.Step1Covariance[v];
    if (!s.StopFlag[v]) {
      robust_covariance_weighted_in(s.cov, ds.VoxelResponse, ds.ExpandedDesign, DimSPD,
                                    ds.TimeCountCopy, ds.Step1Estimate, ds.BetaCovariance,
                                    s.WeightList[v], s.WeightIndex[v], s.WeightCount[v],
                                    ds.WorkingInverse);
      for (int j = 1; j <= p; ++j)
        for (int k = 1; k <= p; ++k) cov[j][k] = static_cast<float>(ds.BetaCovariance[j][k]);
      const float W = wald_statistic(ds.Step1Estimate[v], ds.BetaCovariance, ds.ConstraintMatrix,
                                     ds.ConstraintRhs, NoConstraint, s.wald);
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
}

void finish_scale(DataSet &ds, Step3State &s, int dii) {
  const int p = NoParam;
  if (dii == 1)
    for (int v = 1; v <= NopointSur; ++v) {
      for (int j = 1; j <= p; ++j)
        for (int k = 1; k <= p; ++k) s.InvWork[j][k] = ds.Step1Covariance[v][j][k];
      svdpow(s.InvWork, s.InvCovariance[v], p, -1.0, s.fit.svd);  // the fit's storage, idle here
    }

  for (int v = 1; v <= NopointSur; ++v) {
    for (int j = 1; j <= p; ++j) {
      s.PrevEstimate[v][j] = ds.Step1Estimate[v][j];
      for (int k = 1; k <= p; ++k) s.PrevCovariance[v][j][k] = ds.Step1Covariance[v][j][k];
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

void run_step3(DataSet &ds, const char *OutputDir) {
  Step3State s;
  step3_alloc(s, ds);
  ResultFiles rf;
  result_files_open(rf, OutputDir);

  for (int dii = 1; dii <= NoScale; ++dii) {
    estimate_scale(ds, s, dii);
    // Written before this scale's covariances: the variance volumes show the previous
    // scale's (step 1's for scale 1).
    if (writes_scale(dii)) write_estimate_volumes(rf, ds, dii);
    test_scale(ds, s, dii);
    finish_scale(ds, s, dii);
  }

  for (int dii = 1; dii <= NoScale; ++dii) host_printf("\n countbig[dii]=%d", s.countbig[dii]);

  free_matrix(ds.ChiSquareTable, 1, 100, 1);
  ds.ChiSquareTable = nullptr;
  free_ivector(ds.TimeCountCopy, 0, NoSubject + 1);
  ds.TimeCountCopy = nullptr;
  free_matrix(ds.ConstraintMatrix, 0, NoParam - 1, 0);
  ds.ConstraintMatrix = nullptr;

  host_printf("\n\n END OF STEP 3: Adaptive and Weighted Testing and Estimation\n");
  run_log_line("END OF STEP 3: Adaptive and Weighted Testing and Estimation");

  for (int h = 1; h <= NoScale; ++h)
    if (writes_scale(h)) write_test_volumes(rf, ds, h, s.ScaleWald, s.ScaleRawP, s.ScaleCorP);
  result_files_close(rf);
  step3_free(s);
}

}  // namespace torva
