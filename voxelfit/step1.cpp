// Step 1 over the grid: expanded design, selection of the analysed voxels, and per analysed
// voxel the fit, the robust covariance and the Wald statistic.
#include <cmath>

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
  float **xtx = matrix(1, np, 1, np);
  float **inv = matrix(1, np, 1, np);
  for (int p = 1; p <= np; ++p)
    for (int q = 1; q <= np; ++q) {
      double s = 0.0;
      for (int r = 1; r <= nrow; ++r) s += ExpandedDesign[r][p] * ExpandedDesign[r][q];
      xtx[p][q] = static_cast<float>(s);
    }
  svdpow(xtx, inv, np, -1.0);
  for (int p = 1; p <= np; ++p)
    for (int q = 1; q <= np; ++q) XtXInverse[p][q] = inv[p][q];
  free_matrix(inv, 1, np, 1);
  free_matrix(xtx, 1, np, 1);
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

void run_step1(DataSet &ds) {
  const int nrow = TotalImg * DimSPD, np = NoParam, nsur = NopointSurNew;

  ds.ExpandedDesign = dmatrix(1, nrow, 1, np);
  expand_design(ds.Design, ds.ExpandedDesign);
  ds.XtXInverse = dmatrix(1, np, 1, np);
  xtx_inverse(ds.ExpandedDesign, ds.XtXInverse);
  dmatprint(ds.XtXInverse, np, np);

  const int M = max_time_count(ds.TimeCount);
  const int side = M * DimSPD;
  ds.MaxImages = M;
  ds.ScaledResponse = dvector(1, nrow);
  ds.EstimateVector = dvector(1, np + 2 * DimSPD);
  ds.Residual = dvector(1, nrow);
  ds.BetaCovariance = dmatrix(1, np, 1, np);
  ds.VoxelResponse = dmatrix(1, nsur, 1, nrow);
  ds.Step1Estimate = matrix(1, nsur, 1, np + 2 * DimSPD);
  ds.Step1Covariance = fmatrix3(1, nsur, 1, np, 1, np);
  ds.Step1Wald = dvector(1, nsur);
  ds.WorkingInverse = working_inverse_alloc(nsur, NoSubject, side);
  ds.VoxelCoord = imatrix(1, nsur, 1, 3);
  ds.AnalysedFlag = ivector(1, NoVoxel);
  ds.VoxelIndex = ivector(1, NoVoxel);

  host_printf("max=%lf\n", ds.ResponseMax);

  // Working storage of the per-voxel routines, reused for every analysed voxel.
  FitWork fit_work = fit_work_alloc(ds.TimeCount, DimSPD);
  RobustWork robust_work = robust_work_alloc(ds.TimeCount, DimSPD);
  WaldWork wald_work = wald_work_alloc(NoConstraint);

  int pointINDX = 1, newindex = 1, L = 1;
  int nonfinite = 0;
  int n = 0;
  for (int z = 0; z < VolDim3; ++z)
    for (int y = 0; y < VolDim1; ++y)
      for (int x = 0; x < VolDim2; ++x) {
        ++n;  // (z*VolDim1 + y)*VolDim2 + x + 1
        ds.AnalysedFlag[n] = 0;
        if (!(static_cast<double>(ds.MaskVolume[z][y][x]) > 0.1)) continue;

        const float *row = ds.Response[L];
        ds.AnalysedFlag[n] = 1;
        if (!all_finite(row, nrow)) {
          ds.AnalysedFlag[n] = 0;
          ++nonfinite;
        } else if (is_constant(row, nrow, ds.ResponseMax, ds.ScaledResponse)) {
          ds.AnalysedFlag[n] = 0;
        }

        if (ds.AnalysedFlag[n] == 1) {
          const int K = newindex;
          ds.VoxelIndex[n] = K;
          double *y_row = ds.VoxelResponse[K];
          for (int r = 1; r <= nrow; ++r) y_row[r] = row[r];
          ds.VoxelCoord[K][1] = z + 1;
          ds.VoxelCoord[K][2] = y + 1;
          ds.VoxelCoord[K][3] = x + 1;
          float ***slice = working_inverse_slice(ds.WorkingInverse, K);

          fit_voxel(ds.EstimateVector, ds.Residual, ds.ExpandedDesign, ds.XtXInverse, y_row,
                    DimSPD, ds.TimeCount, np, slice, ds.TimePoint, ds.ImageOffset, fit_work);
          robust_covariance(ds.ExpandedDesign, ds.Residual, DimSPD, ds.TimeCount, slice,
                            ds.BetaCovariance, robust_work);
          for (int p = 1; p <= np + 2 * DimSPD; ++p)
            ds.Step1Estimate[K][p] = static_cast<float>(ds.EstimateVector[p]);
          for (int p = 1; p <= np; ++p)
            for (int q = 1; q <= np; ++q)
              ds.Step1Covariance[K][p][q] = static_cast<float>(ds.BetaCovariance[p][q]);
          const float W = wald_statistic(ds.Step1Estimate[K], ds.BetaCovariance,
                                         ds.ConstraintMatrix, ds.ConstraintRhs, NoConstraint,
                                         wald_work);
          ds.Step1Wald[K] = std::fabs(W);
          newindex = K + 1;
        }
        ++pointINDX;
        ++L;
      }

  wald_work_free(wald_work);
  robust_work_free(robust_work);
  fit_work_free(fit_work);

  free_fmatrix3(ds.MaskVolume, 0, VolDim3 - 1, 0, VolDim1 - 1, 0);
  ds.MaskVolume = nullptr;
  free_dmatrix(ds.XtXInverse, 1, np, 1);
  ds.XtXInverse = nullptr;
  free_matrix(ds.TimePoint, 1, NoSubject + 1, 1);
  ds.TimePoint = nullptr;
  free_ivector(ds.ImageOffset, 0, NoSubject);
  ds.ImageOffset = nullptr;
  free_ivector(ds.PairOffset, 0, NoSubject);
  ds.PairOffset = nullptr;

  NopointSur = newindex - 1;
  ds.pointINDX = pointINDX;
  ds.newindex = newindex;
  ds.NonFiniteSkipped = nonfinite;
  if (nonfinite != 0) {
    host_printf("Skipped %d mask voxels with non-finite values.\n", nonfinite);
    run_log_line("Skipped %d mask voxels with non-finite values.", nonfinite);
  }
}

}  // namespace torva
