// Step 1: voxel-wise estimating-equation fit, working correlation, robust covariance and
// Wald test.
#ifndef TORVA_VOXELFIT_VOXELFIT_H
#define TORVA_VOXELFIT_VOXELFIT_H

#include "numeric/numeric.h"

namespace torva {

// The whole of step 1 over the grid: builds ExpandedDesign and XtXInverse (printed), prints
// "max=%lf\n", selects, fits and tests the analysed voxels, fills the step-1 arrays of ds,
// releases what no later stage reads, sets NopointSur, ds.pointINDX and ds.newindex.
// The caller prints the step-1 banner and the count line.
void run_step1(DataSet &ds);

void fit_voxel(double *EstimateVector, double *Residual, double **ExpandedDesign,
               double **XtXInverse, double *y, int DimSPD, int *TimeCount, int NoParam,
               float ***WorkingInverseSlice, float **TimePoint, int *ImageOffset);
void ols_start(double *EstimateVector, double *Residual, double **ExpandedDesign,
               double **XtXInverse, double *y);
void build_working_inverse(float **CompCovariance, float **CorrParam,
                           float ***WorkingInverseSlice, int *TimeCount, int DimSPD, int side,
                           float **TimePoint);
void gee_update(double **ExpandedDesign, float ***WorkingInverseSlice, double *Residual,
                double *beta, int *TimeCount, int DimSPD, double *y);
void estimate_working_corr(double *Residual, int *TimeCount, int DimSPD, float **CompCovariance,
                           float **CorrParam, float **TimePoint, int *ImageOffset);
double fit_corr_param(double **PairTable, int c, int P);
double corr_objective(double alpha, double **table, int P);

// BetaCovariance = B^-1 D B^-T, the sandwich covariance of one voxel's coefficients.
void robust_covariance(double **ExpandedDesign, double *Residual, int DimSPD, int *TimeCount,
                       float ***WorkingInverseSlice, double **BetaCovariance);

// W = (L beta - b)^T (L K L^T)^-1 (L beta - b) in single precision; beta entries 1..NoParam,
// L = ConstraintMatrix (0-based), b = ConstraintRhs (0-based), q constraint rows.
float wald_statistic(float *beta, double **K, float **L, float *b, int q);

}  // namespace torva

#endif
