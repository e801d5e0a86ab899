// Per-voxel estimating-equation fit: least-squares start, working-inverse blocks, update.
#include <cmath>

#include "voxelfit/voxelfit.h"

namespace torva {

int max_time_count(const int *TimeCount) {
  int m = 0;
  for (int j = 1; j <= NoSubject; ++j)
    if (TimeCount[j] > m) m = TimeCount[j];
  return m;
}

void subject_rows(double **ExpandedDesign, int s, int n, double **xj) {
  for (int a = 1; a <= n; ++a)
    for (int p = 1; p <= NoParam; ++p) xj[a][p] = ExpandedDesign[s + a][p];
}

void widen_block(float **W, int n, double **wj) {
  for (int a = 1; a <= n; ++a)
    for (int b = 1; b <= n; ++b) wj[a][b] = static_cast<double>(W[a][b]);
}

float ****working_inverse_alloc(int nvoxel, int nsubject, int side) {
  return fmatrix4(1, nvoxel, 1, nsubject, 1, side, 1, side);
}

void working_inverse_free(float ****store, int nvoxel, int nsubject, int side) {
  free_fmatrix4(store, 1, nvoxel, 1, nsubject, 1, side, 1);
}

// ---- Working storage ----------------------------------------------------------------------

GeeWork gee_work_alloc(const int *TimeCount, int dimspd) {
  GeeWork w;
  w.m = max_time_count(TimeCount) * dimspd;
  w.np = NoParam;
  w.nrow = TotalImg * dimspd;
  const int m = w.m, np = w.np;
  w.xj = dmatrix(1, m, 1, np);
  w.xjt = dmatrix(1, np, 1, m);
  w.wj = dmatrix(1, m, 1, m);
  w.hj = dmatrix(1, np, 1, m);
  w.rj = dmatrix(1, m, 1, 1);
  w.hx = dmatrix(1, np, 1, np);
  w.hr = dmatrix(1, np, 1, 1);
  w.a = dmatrix(1, np, 1, np);
  w.b = dvector(1, np);
  w.af = matrix(1, np, 1, np);
  w.ainvf = matrix(1, np, 1, np);
  w.svd = svdpow_work_alloc(np);
  return w;
}

void gee_work_free(GeeWork &w) {
  const int m = w.m, np = w.np;
  svdpow_work_free(w.svd);
  free_matrix(w.ainvf, 1, np, 1);
  free_matrix(w.af, 1, np, 1);
  free_dvector(w.b, 1, np);
  free_dmatrix(w.a, 1, np, 1);
  free_dmatrix(w.hr, 1, np, 1);
  free_dmatrix(w.hx, 1, np, 1);
  free_dmatrix(w.rj, 1, m, 1);
  free_dmatrix(w.hj, 1, np, 1);
  free_dmatrix(w.wj, 1, m, 1);
  free_dmatrix(w.xjt, 1, np, 1);
  free_dmatrix(w.xj, 1, m, 1);
  w = GeeWork();
}

FitWork fit_work_alloc(const int *TimeCount, int dimspd) {
  FitWork w;
  w.side = max_time_count(TimeCount) * dimspd;
  w.dim = dimspd;
  w.np = NoParam;
  w.xty = dvector(1, w.np);
  w.comp_covariance = matrix(1, dimspd, 1, dimspd);
  w.corr_param = matrix(1, dimspd, 1, dimspd);
  w.block = matrix(1, w.side, 1, w.side);
  w.svd = svdpow_work_alloc(w.side);
  w.corr = corr_work_alloc(TimeCount, dimspd);
  w.gee = gee_work_alloc(TimeCount, dimspd);
  return w;
}

void fit_work_free(FitWork &w) {
  gee_work_free(w.gee);
  corr_work_free(w.corr);
  svdpow_work_free(w.svd);
  free_matrix(w.block, 1, w.side, 1);
  free_matrix(w.corr_param, 1, w.dim, 1);
  free_matrix(w.comp_covariance, 1, w.dim, 1);
  free_dvector(w.xty, 1, w.np);
  w = FitWork();
}

// ---- Least-squares start ------------------------------------------------------------------

void ols_start(double *EstimateVector, double *Residual, double **ExpandedDesign,
               double **XtXInverse, double *y, double *xty) {
  const int nrow = TotalImg * DimSPD, np = NoParam;
  for (int p = 1; p <= np; ++p) {
    double s = 0.0;
    for (int r = 1; r <= nrow; ++r) s += ExpandedDesign[r][p] * y[r];
    xty[p] = s;
  }
  for (int p = 1; p <= np; ++p) {
    double s = 0.0;
    for (int q = 1; q <= np; ++q) s += XtXInverse[p][q] * xty[q];
    EstimateVector[p] = s;
  }
  for (int r = 1; r <= nrow; ++r) {
    double fit = 0.0;
    for (int p = 1; p <= np; ++p) fit += ExpandedDesign[r][p] * EstimateVector[p];
    Residual[r] = y[r] - fit;
  }
}

void ols_start(double *EstimateVector, double *Residual, double **ExpandedDesign,
               double **XtXInverse, double *y) {
  double *xty = dvector(1, NoParam);
  ols_start(EstimateVector, Residual, ExpandedDesign, XtXInverse, y, xty);
  free_dvector(xty, 1, NoParam);
}

// ---- Working-inverse blocks -----------------------------------------------------------------

void build_working_inverse(float **CompCovariance, float **CorrParam,
                           float ***WorkingInverseSlice, int *TimeCount, int dimspd, int side,
                           float **TimePoint, float **block, SvdPowWork &svd) {
  (void)side;
  for (int j = 1; j <= NoSubject; ++j) {
    const int T = TimeCount[j], n = T * dimspd;
    if (n == 0) continue;
    float **V = WorkingInverseSlice[j];
    for (int k = 1; k <= T; ++k)
      for (int l = k; l <= T; ++l)
        for (int o = 1; o <= dimspd; ++o)
          for (int m = 1; m <= dimspd; ++m) {
            float value;
            if (k == l) {
              value = CompCovariance[o][m];
            } else {
              // The temporal factor belongs to the component of the image listed first
              // (image k here, as k < l): the block scales Sigma row by row.
              const float dist = std::fabs(TimePoint[j][k] - TimePoint[j][l]);
              const double factor = std::pow(static_cast<double>(std::fabs(CorrParam[o][o])),
                                             static_cast<double>(dist));
              value = static_cast<float>(static_cast<double>(CompCovariance[o][m]) * factor);
            }
            V[(k - 1) * dimspd + o][(l - 1) * dimspd + m] = value;
            V[(l - 1) * dimspd + m][(k - 1) * dimspd + o] = value;
          }
    for (int a = 1; a <= n; ++a)
      for (int b = 1; b <= n; ++b) block[a][b] = V[a][b];
    svdpow(block, V, n, -1.0, svd);
  }
}

void build_working_inverse(float **CompCovariance, float **CorrParam,
                           float ***WorkingInverseSlice, int *TimeCount, int dimspd, int side,
                           float **TimePoint) {
  float **block = matrix(1, side, 1, side);
  SvdPowWork svd = svdpow_work_alloc(side);
  build_working_inverse(CompCovariance, CorrParam, WorkingInverseSlice, TimeCount, dimspd, side,
                        TimePoint, block, svd);
  svdpow_work_free(svd);
  free_matrix(block, 1, side, 1);
}

// ---- Estimating-equation update ---------------------------------------------------------------

void gee_update(double **ExpandedDesign, float ***WorkingInverseSlice, double *Residual,
                double *beta, int *TimeCount, int dimspd, double *y, GeeWork &w) {
  const int np = NoParam, nrow = TotalImg * dimspd;
  for (int p = 1; p <= np; ++p) {
    w.b[p] = 0.0;
    for (int q = 1; q <= np; ++q) w.a[p][q] = 0.0;
  }
  int s = 0;  // rows of the subjects before j
  for (int j = 1; j <= NoSubject; ++j) {
    const int n = TimeCount[j] * dimspd;
    if (n == 0) continue;
    subject_rows(ExpandedDesign, s, n, w.xj);
    widen_block(WorkingInverseSlice[j], n, w.wj);
    for (int a = 1; a <= n; ++a) w.rj[a][1] = Residual[s + a];
    dtranspose(w.xj, n, np, w.xjt);
    dmatmul(w.xjt, np, n, w.wj, n, w.hj);
    dmatmul(w.hj, np, n, w.xj, np, w.hx);
    dmatmul(w.hj, np, n, w.rj, 1, w.hr);
    for (int p = 1; p <= np; ++p) {
      for (int q = 1; q <= np; ++q) w.a[p][q] += w.hx[p][q];
      w.b[p] += w.hr[p][1];
    }
    s += n;
  }
  dinverse_single(w.a, w.a, np, w.af, w.ainvf, w.svd);
  for (int p = 1; p <= np; ++p) {
    double delta = 0.0;
    for (int q = 1; q <= np; ++q) delta += w.a[p][q] * w.b[q];
    beta[p] += delta;
  }
  for (int r = 1; r <= nrow; ++r) {
    double fit = 0.0;
    for (int p = 1; p <= np; ++p) fit += ExpandedDesign[r][p] * beta[p];
    Residual[r] = y[r] - fit;
  }
}

void gee_update(double **ExpandedDesign, float ***WorkingInverseSlice, double *Residual,
                double *beta, int *TimeCount, int dimspd, double *y) {
  GeeWork w = gee_work_alloc(TimeCount, dimspd);
  gee_update(ExpandedDesign, WorkingInverseSlice, Residual, beta, TimeCount, dimspd, y, w);
  gee_work_free(w);
}

// ---- The fit ---------------------------------------------------------------------------------

void fit_voxel(double *EstimateVector, double *Residual, double **ExpandedDesign,
               double **XtXInverse, double *y, int dimspd, int *TimeCount, int noparam,
               float ***WorkingInverseSlice, float **TimePoint, int *ImageOffset, FitWork &w) {
  ols_start(EstimateVector, Residual, ExpandedDesign, XtXInverse, y, w.xty);
  const int side = w.side;
  for (int j = 1; j <= NoSubject; ++j)
    for (int a = 1; a <= side; ++a)
      for (int b = 1; b <= side; ++b) WorkingInverseSlice[j][a][b] = 0.0f;
  // Three passes, no convergence test: Sigma and alpha, and with them W_j, are re-estimated
  // from the residuals of the latest update before each update.
  for (int pass = 1; pass <= 3; ++pass) {
    estimate_working_corr(Residual, TimeCount, dimspd, w.comp_covariance, w.corr_param,
                          TimePoint, ImageOffset, w.corr);
    build_working_inverse(w.comp_covariance, w.corr_param, WorkingInverseSlice, TimeCount,
                          dimspd, side, TimePoint, w.block, w.svd);
    gee_update(ExpandedDesign, WorkingInverseSlice, Residual, EstimateVector, TimeCount, dimspd,
               y, w.gee);
  }
  for (int c = 1; c <= dimspd; ++c) {
    EstimateVector[noparam + c] = w.comp_covariance[c][c];
    EstimateVector[noparam + dimspd + c] = w.corr_param[c][c];
  }
}

void fit_voxel(double *EstimateVector, double *Residual, double **ExpandedDesign,
               double **XtXInverse, double *y, int dimspd, int *TimeCount, int noparam,
               float ***WorkingInverseSlice, float **TimePoint, int *ImageOffset) {
  FitWork w = fit_work_alloc(TimeCount, dimspd);
  fit_voxel(EstimateVector, Residual, ExpandedDesign, XtXInverse, y, dimspd, TimeCount, noparam,
            WorkingInverseSlice, TimePoint, ImageOffset, w);
  fit_work_free(w);
}

}  // namespace torva
