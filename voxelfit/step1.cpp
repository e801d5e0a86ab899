// Step 1 over the grid: expanded design, selection of the analysed voxels, and per analysed
// voxel the fit, the robust covariance and the Wald statistic.
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "voxelfit/voxelfit.h"

namespace torva {

void expand_design(float **Design, double **ExpandedDesign) {
  const int nrow = TotalImg * DimSPD;
  for (int r = 1; r <= nrow; ++r)
    for (int p = 1; p <= NoParam; ++p) ExpandedDesign[r][p] = 0.0;
  for (int i = 1; i <= TotalImg; ++i)
    for (int c = 1; c <= DimSPD; ++c)
      for (int k = 1; k <= NoCovariate; ++k)
        ExpandedDesign[(i - 1) * DimSPD + c][(c - 1) * NoCovariate + k] = Design[i - 1][k - 1];
}

void xtx_inverse(double **ExpandedDesign, double **XtXInverse) {
  const int nrow = TotalImg * DimSPD, np = NoParam;
  FMatrix xtx(1, np, 1, np);
  FMatrix inv(1, np, 1, np);
  for (int p = 1; p <= np; ++p)
    for (int q = 1; q <= np; ++q) {
      double s = 0.0;
      for (int r = 1; r <= nrow; ++r) s += ExpandedDesign[r][p] * ExpandedDesign[r][q];
      xtx[p][q] = static_cast<float>(s);
    }
  svdpow(xtx, inv, np, -1.0);
  for (int p = 1; p <= np; ++p)
    for (int q = 1; q <= np; ++q) XtXInverse[p][q] = inv[p][q];
}

namespace {

// True when every response of the row is finite.
bool all_finite(const float *row, int n) {
  for (int r = 1; r <= n; ++r)
    if (!std::isfinite(row[r])) return false;
  return true;
}

// Population standard deviation of the responses scaled by 10 / ResponseMax (kept in scaled)
// is at most 1e-5. A negative or not-a-number quantity under the root fails the comparison.
bool is_constant(const float *row, int n, double ResponseMax, double *scaled) {
  double S = 0.0, Q = 0.0;
  for (int r = 1; r <= n; ++r) {
    const double s = static_cast<double>(row[r]) * 10.0 / ResponseMax;
    scaled[r] = s;
    S += s;
    Q += s * s;
  }
  const double N = static_cast<double>(n);
  const double sd = std::sqrt(Q / N - (S / N) * (S / N));
  return sd <= 1e-5;
}

}  // namespace

Step1Scratch::Step1Scratch(const int *TimeCount, int dimspd, int q, SandwichKind sandwich)
    : fit(TimeCount, dimspd),
      robust(TimeCount, dimspd, sandwich),
      wald(q),
      EstimateVector(1, NoParam + 2 * dimspd),
      Residual(1, TotalImg * dimspd),
      ScaledResponse(1, TotalImg * dimspd),
      Response(1, TotalImg * dimspd),
      BetaCovariance(1, NoParam, 1, NoParam),
      WorkingSlice(1, NoSubject, 1, max_time_count(TimeCount) * dimspd, 1,
                   max_time_count(TimeCount) * dimspd) {}

void fit_analysed_voxel(const Study &study, int K, Step1Scratch &scratch, Step1Results &out) {
  const int nrow = TotalImg * DimSPD, np = NoParam;
  const float *row = voxel_response(out.VoxelResponse, K);
  double *y_row = scratch.Response;
  for (int r = 1; r <= nrow; ++r) y_row[r] = row[r];
  float ***slice = scratch.WorkingSlice;
  scratch.fit.corr.powers = &out.CorrPowers;

  fit_voxel(scratch.EstimateVector, scratch.Residual, out.ExpandedDesign, out.XtXInverse, y_row,
            DimSPD, study.TimeCount, np, slice, study.TimePoint, study.ImageOffset, scratch.fit);
  const bool capped = robust_covariance(out.ExpandedDesign, scratch.Residual, DimSPD,
                                       study.TimeCount, slice, scratch.BetaCovariance, scratch.robust);
  if (out.CapFired) out.CapFired[K] = capped ? 1 : 0;
  for (int p = 1; p <= np + 2 * DimSPD; ++p)
    out.Step1Estimate[K][p] = static_cast<float>(scratch.EstimateVector[p]);
  for (int p = 1; p <= np; ++p)
    for (int q = 1; q <= np; ++q)
      out.Step1Covariance[K][p][q] = static_cast<float>(scratch.BetaCovariance[p][q]);
  const float W = wald_statistic(out.Step1Estimate[K], scratch.BetaCovariance,
                                 study.ConstraintMatrix, study.ConstraintRhs, NoConstraint,
                                 scratch.wald);
  out.Step1Wald[K] = std::fabs(W);
  store_working_inverse(slice, scratch.fit.comp_covariance, scratch.fit.corr_param, K,
                        out.WorkingInverse);
}

void run_step1(Study &study, Step1Results &out, SandwichKind sandwich) {
  const int nrow = TotalImg * DimSPD, np = NoParam, nsur = NopointSurNew;

  out.ExpandedDesign = DMatrix(1, nrow, 1, np);
  expand_design(study.Design, out.ExpandedDesign);
  out.XtXInverse = DMatrix(1, np, 1, np);
  xtx_inverse(out.ExpandedDesign, out.XtXInverse);
  dmatprint(out.XtXInverse, np, np);
  check_design_inverse(study, out.XtXInverse);

  const int M = max_time_count(study.TimeCount);
  out.MaxImages = M;
  build_corr_powers(study.TimeCount, study.TimePoint, CorrPowerBudget, out.CorrPowers);
  const int workers = worker_count();
  std::vector<Step1Scratch> scratch;
  scratch.reserve(static_cast<std::size_t>(workers));
  for (int w = 0; w < workers; ++w) scratch.emplace_back(study.TimeCount, DimSPD, NoConstraint, sandwich);
  out.Step1Estimate = FMatrix(1, nsur, 1, np + 2 * DimSPD);
  out.Step1Covariance = FMatrix3(1, nsur, 1, np, 1, np);
  out.Step1Wald = DVector(1, nsur);
  out.WorkingInverse = working_inverse_store(nsur, NoSubject, study.TimeCount, DimSPD,
                                             out.RebuildWorkingInverse ? study.TimePoint.get() : nullptr);
  out.VoxelCoord = IMatrix(1, nsur, 1, 3);
  out.AnalysedFlag = IVector(1, NoVoxel);
  out.VoxelIndex = IVector(1, NoVoxel);
  if (sandwich != SandwichKind::none) out.CapFired = IVector(1, nsur);

  host_printf("max=%lf\n", study.ResponseMax);

  // Selection in scan order: analysed voxel K gets the next number, its coordinates, and its
  // responses moved from mask row L to row K (K <= L, so no row is overwritten before it is
  // read). The rows become VoxelResponse.
  float **response = study.Response;
  int pointINDX = 1, newindex = 1, L = 1;
  int nonfinite = 0;
  for (int z = 0; z < VolDim3; ++z)
    for (int y = 0; y < VolDim1; ++y)
      for (int x = 0; x < VolDim2; ++x) {
        const std::size_t n = grid_index(z, y, x);
        out.AnalysedFlag[n] = 0;
        if (!in_mask(study.MaskVolume[z][y][x])) continue;

        const float *row = response[L];
        out.AnalysedFlag[n] = 1;
        if (!all_finite(row, nrow)) {
          out.AnalysedFlag[n] = 0;
          ++nonfinite;
        } else if (is_constant(row, nrow, study.ResponseMax, scratch[0].ScaledResponse)) {
          out.AnalysedFlag[n] = 0;
        }

        if (out.AnalysedFlag[n] == 1) {
          const int K = newindex;
          out.VoxelIndex[n] = K;
          out.VoxelCoord[K][1] = z + 1;
          out.VoxelCoord[K][2] = y + 1;
          out.VoxelCoord[K][3] = x + 1;
          if (K != L)
            for (int r = 1; r <= nrow; ++r) response[K][r] = response[L][r];
          newindex = K + 1;
        }
        ++pointINDX;
        ++L;
      }
  out.VoxelResponse = std::move(study.Response);

  // The fits, voxel by voxel on the workers.
  const int nfit = newindex - 1;
  {
    const ProgressScope progress("step 1", nfit);
    // In a group of processes each fits its share; the rows are then copied everywhere.
    const int nest = np + 2 * DimSPD;
    const std::size_t fsize = sizeof(float);
    distributed_voxels(
        1, nfit, workers,
        [&](int K, int w) { fit_analysed_voxel(study, K, scratch[static_cast<std::size_t>(w)], out); },
        {voxel_piece([&](int K, int) { return &out.Step1Estimate[K][1]; }, 1, nest * fsize),
         voxel_piece([&](int K, int i) { return &out.Step1Covariance[K][i + 1][1]; }, np, np * fsize),
         voxel_piece([&](int K, int) { return &out.Step1Wald[K]; }, 1, sizeof(double)),
         voxel_piece([&](int K, int) { return working_inverse_block(out.WorkingInverse, K, 1); }, 1,
                     out.WorkingInverse.per_voxel * fsize),
         voxel_piece([&](int K, int) { return out.CapFired ? &out.CapFired[K] : nullptr; },
                     out.CapFired ? 1 : 0, sizeof(int))});
  }

  study.MaskVolume.reset();
  out.XtXInverse.reset();
  study.TimePoint.reset();
  study.ImageOffset.reset();
  study.PairOffset.reset();
  out.CorrPowers = CorrPowerTable();

  NopointSur = newindex - 1;
  out.pointINDX = pointINDX;
  out.newindex = newindex;
  out.NonFiniteSkipped = nonfinite;
  out.CapCount = 0;
  if (out.CapFired)
    for (int K = 1; K <= NopointSur; ++K) out.CapCount += out.CapFired[K];
  if (nonfinite != 0) {
    host_printf("Skipped %d mask voxels with non-finite values.\n", nonfinite);
    run_log_line("Skipped %d mask voxels with non-finite values.", nonfinite);
  }
}

}  // namespace torva
