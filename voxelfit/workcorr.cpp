// Working correlation: the covariance across response components and one exponential
// temporal correlation parameter per component, from one voxel's residuals.
#include <cmath>

#include "voxelfit/voxelfit.h"

namespace torva {

namespace {

// P = integer part of 0.5 * sum_j T_j (T_j - 1), formed in double.
int pair_count(const int *TimeCount) {
  double s = 0.0;
  for (int j = 1; j <= NoSubject; ++j)
    s += static_cast<double>(TimeCount[j]) * (static_cast<double>(TimeCount[j]) - 1.0);
  return static_cast<int>(0.5 * s);
}

}  // namespace

CorrWork::CorrWork(const int *TimeCount, int dimspd)
    : pairs(pair_count(TimeCount)),
      whitened(1, TotalImg, 1, dimspd),
      inv_sqrt(1, dimspd, 1, dimspd),
      pair_table(1, pairs, 1, dimspd + 1),
      column(1, pairs, 1, 2),
      svd(dimspd) {}

void estimate_working_corr(double *Residual, int *TimeCount, int dimspd, float **CompCovariance,
                           float **CorrParam, float **TimePoint, int *ImageOffset, CorrWork &w) {
  const int P = w.pairs;
  for (int l = 1; l <= dimspd; ++l)
    for (int m = 1; m <= dimspd; ++m) {
      CompCovariance[l][m] = 0.0f;
      CorrParam[l][m] = 0.0f;
    }

  // Pooled cross products; the running sums are stored back in single precision after
  // every addition, which the low bits of Sigma (and everything after it) depend on.
  for (int j = 1; j <= NoSubject; ++j)
    for (int k = 1; k <= TimeCount[j]; ++k) {
      const int i = ImageOffset[j - 1] + k;
      const double *e = Residual + (i - 1) * dimspd;  // e[c], c = 1..DimSPD
      for (int l = 1; l <= dimspd; ++l)
        for (int m = 1; m <= dimspd; ++m)
          CompCovariance[l][m] =
              static_cast<float>(static_cast<double>(CompCovariance[l][m]) + e[l] * e[m]);
    }
  // The divisor counts every regression parameter of the voxel, NoCovariate per component.
  const double divisor = static_cast<double>(TotalImg - NoParam);
  for (int l = 1; l <= dimspd; ++l)
    for (int m = 1; m <= dimspd; ++m)
      CompCovariance[l][m] = static_cast<float>(static_cast<double>(CompCovariance[l][m]) / divisor);

  float **S = w.inv_sqrt;
  svdpow(CompCovariance, S, dimspd, -0.5, w.svd);

  double **u = w.whitened;
  for (int i = 1; i <= TotalImg; ++i) {
    const double *e = Residual + (i - 1) * dimspd;
    for (int l = 1; l <= dimspd; ++l) {
      double s = 0.0;
      for (int m = 1; m <= dimspd; ++m) s += static_cast<double>(S[l][m]) * e[m];
      u[i][l] = s;
    }
  }

  double **table = w.pair_table;
  int row = 0;
  for (int j = 1; j <= NoSubject; ++j) {
    const int a = ImageOffset[j - 1];
    for (int k = 1; k <= TimeCount[j] - 1; ++k)
      for (int l = k + 1; l <= TimeCount[j]; ++l) {
        ++row;
        table[row][1] = std::fabs(TimePoint[j][k] - TimePoint[j][l]);
        for (int c = 1; c <= dimspd; ++c) table[row][1 + c] = u[a + k][c] * u[a + l][c];
      }
  }

  if (P < 1) return;  // no subject has two images: every alpha_c stays 0
  for (int c = 1; c <= dimspd; ++c)
    CorrParam[c][c] = static_cast<float>(fit_corr_param(table, c, P, w.column));
}

void estimate_working_corr(double *Residual, int *TimeCount, int dimspd, float **CompCovariance,
                           float **CorrParam, float **TimePoint, int *ImageOffset) {
  CorrWork w(TimeCount, dimspd);
  estimate_working_corr(Residual, TimeCount, dimspd, CompCovariance, CorrParam, TimePoint,
                        ImageOffset, w);
}

double fit_corr_param(double **PairTable, int c, int P, double **column) {
  for (int p = 1; p <= P; ++p) {
    column[p][1] = PairTable[p][1];
    column[p][2] = PairTable[p][c + 1];
  }
  double alpha = 0.0;
  goldsect(0.0, 0.25, 0.99, corr_objective, 0.001, &alpha, column, P);
  return alpha;
}

double fit_corr_param(double **PairTable, int c, int P) {
  DMatrix column(1, P, 1, 2);
  return fit_corr_param(PairTable, c, P, column);
}

double corr_objective(double alpha, double **table, int P) {
  double q = 0.0;
  for (int p = 1; p <= P; ++p) {
    const double r = table[p][2];
    // Large products (|r| >= 3) are outliers of the correlation model and are left out;
    // a product that is not a number fails the comparison and is left out as well.
    if (std::fabs(r) < 3.0) {
      const double diff = r - std::pow(alpha, table[p][1]);
      q += diff * diff;
    }
  }
  return q;
}

}  // namespace torva
