// Step 1: voxel-wise estimating-equation fit, working correlation, robust covariance and
// Wald test.
//
// Conventions of every routine below: arrays are 1-based index-range arrays (numeric/arrays.h)
// unless stated otherwise. A response-shaped vector has TotalImg*DimSPD entries, component c
// of image i at (i-1)*DimSPD + c; images run subject by subject, subject j owning the
// TimeCount[j] images ImageOffset[j-1]+1..ImageOffset[j]. Coefficient (c-1)*NoCovariate + k
// belongs to component c and covariate k. NoSubject, TotalImg, NoParam and NoCovariate are
// the run-wide values. The DimSPD and NoParam arguments must equal the run-wide values.
//
// Every per-voxel routine comes in two forms with identical results: the plain form
// allocates its working storage on entry and releases it before return; the form taking a
// *Work record uses storage allocated once by the matching *_work_alloc (sized from the
// run-wide values) and is meant for loops over voxels. A Work record carries no values from
// one call to the next.
#ifndef TORVA_VOXELFIT_VOXELFIT_H
#define TORVA_VOXELFIT_VOXELFIT_H

#include "numeric/numeric.h"

namespace torva {

// ---- Step 1 over the grid ---------------------------------------------------------------

// The whole of step 1 over the grid: builds ExpandedDesign and XtXInverse (printed), prints
// "max=%lf\n", selects, fits and tests the analysed voxels, fills the step-1 arrays of ds,
// releases what no later stage reads, sets NopointSur, ds.pointINDX and ds.newindex.
// A mask voxel with a non-finite response (any image, any component) is not analysed; their
// number is ds.NonFiniteSkipped, reported on the console and in the run log when not 0.
// The caller prints the step-1 banner and the count line.
void run_step1(DataSet &ds);

// ExpandedDesign (rows 1..TotalImg*DimSPD, columns 1..NoParam, allocated by the caller) =
// the block design: row (i-1)*DimSPD + c holds Design[i-1][k-1] in column (c-1)*NoCovariate + k
// and 0 elsewhere. Design is 0-based.
void expand_design(float **Design, double **ExpandedDesign);

// XtXInverse (1..NoParam square, allocated by the caller) = (X^T X)^-1 with X = ExpandedDesign:
// the cross product is summed in double over the rows in increasing order, rounded to float,
// inverted by svdpow (exponent -1, a pseudo-inverse when singular) and widened to double.
void xtx_inverse(double **ExpandedDesign, double **XtXInverse);

// ---- WorkingInverse storage -----------------------------------------------------------------
// For every voxel K = 1..nvoxel and subject j = 1..nsubject a square float block with rows and
// columns 1..side (side = M*DimSPD, M the largest TimeCount). Every reader and writer reaches
// it through these operations and the slice handle, so that its element type and layout can
// change in one place. Contents are not initialised.
float ****working_inverse_alloc(int nvoxel, int nsubject, int side);
void working_inverse_free(float ****store, int nvoxel, int nsubject, int side);
// The blocks of voxel K: slice[j][a][b], j = 1..nsubject, a, b = 1..side.
inline float ***working_inverse_slice(float ****store, int K) { return store[K]; }

// One subject's share of the stacked model, as the per-subject products take it: rows
// s+1..s+n of ExpandedDesign (NoParam columns) into xj (1..n x 1..NoParam), and the leading
// n x n block of a working-inverse matrix, widened to double, into wj.
void subject_rows(double **ExpandedDesign, int s, int n, double **xj);
void widen_block(float **W, int n, double **wj);

// M, the largest of TimeCount[1..NoSubject] (0 when every subject has no image).
int max_time_count(const int *TimeCount);

// ---- Working storage of the per-voxel routines ------------------------------------------------

// estimate_working_corr; P = the number of within-subject image pairs. After a call that used
// the record, whitened and pair_table hold that call's whitened residuals and PairTable.
struct CorrWork {
  int pairs = 0;                  // P
  int nimg = 0, dim = 0;          // TotalImg and DimSPD at allocation
  double **whitened = nullptr;    // 1..TotalImg x 1..DimSPD
  float **inv_sqrt = nullptr;     // 1..DimSPD square
  double **pair_table = nullptr;  // 1..P x 1..DimSPD+1
  double **column = nullptr;      // 1..P x 1..2, the table handed to goldsect
  SvdPowWork svd;                 // order DimSPD: the inverse square root
};
CorrWork corr_work_alloc(const int *TimeCount, int DimSPD);
void corr_work_free(CorrWork &w);

// gee_update; m = M*DimSPD, the largest block.
struct GeeWork {
  int m = 0, np = 0, nrow = 0;  // M*DimSPD, NoParam, TotalImg*DimSPD at allocation
  double **xj = nullptr;     // m x NoParam
  double **xjt = nullptr;    // NoParam x m
  double **wj = nullptr;     // m x m
  double **hj = nullptr;     // NoParam x m: X_j^T W_j
  double **rj = nullptr;     // m x 1
  double **hx = nullptr;     // NoParam x NoParam: H_j X_j
  double **hr = nullptr;     // NoParam x 1: H_j r_j
  double **a = nullptr;      // NoParam x NoParam, accumulated; later its inverse
  double *b = nullptr;       // NoParam, accumulated
  float **af = nullptr;      // NoParam square, float copy of A
  float **ainvf = nullptr;   // NoParam square, float inverse of A
  SvdPowWork svd;            // order NoParam: the inversion of A
};
GeeWork gee_work_alloc(const int *TimeCount, int DimSPD);
void gee_work_free(GeeWork &w);

// fit_voxel and the routines it calls.
struct FitWork {
  int side = 0;                       // M*DimSPD
  int dim = 0, np = 0;                // DimSPD and NoParam at allocation
  double *xty = nullptr;              // 1..NoParam (ols_start)
  float **comp_covariance = nullptr;  // 1..DimSPD square
  float **corr_param = nullptr;       // 1..DimSPD square
  float **block = nullptr;            // 1..side square (build_working_inverse)
  SvdPowWork svd;                     // order side: the working-inverse blocks
  CorrWork corr;
  GeeWork gee;
};
FitWork fit_work_alloc(const int *TimeCount, int DimSPD);
void fit_work_free(FitWork &w);

// robust_covariance; m = M*DimSPD.
struct RobustWork {
  int m = 0, np = 0, nrow = 0;  // M*DimSPD, NoParam, TotalImg*DimSPD at allocation
  double **xj = nullptr;     // m x NoParam
  double **xjt = nullptr;    // NoParam x m
  double **wj = nullptr;     // m x m
  double **pj = nullptr;     // NoParam x m: X_j^T W_j
  double **pjt = nullptr;    // m x NoParam
  double **rall = nullptr;   // TotalImg*DimSPD x 1
  double **rcol = nullptr;   // m x 1
  double **rrow = nullptr;   // 1 x m
  double **ej = nullptr;     // m x m: r_j r_j^T
  double **pe = nullptr;     // NoParam x m: P_j E_j
  double **bsum = nullptr;   // NoParam square: B, later B^-1
  double **dsum = nullptr;   // NoParam square: D
  double **gj = nullptr;     // NoParam square
  double **hj = nullptr;     // NoParam square
  double **binvt = nullptr;  // NoParam square
  double **prod = nullptr;   // NoParam square: B^-1 D
  float **bf = nullptr;      // NoParam square
  float **binvf = nullptr;   // NoParam square
  SvdPowWork svd;            // order NoParam: the inversion of B
};
RobustWork robust_work_alloc(const int *TimeCount, int DimSPD);
void robust_work_free(RobustWork &w);

// wald_statistic for up to q constraints (q <= NoParam).
struct WaldWork {
  int q = 0, np = 0;  // constraints and NoParam at allocation
  float *d = nullptr;   // 1..q
  float **qm = nullptr; // 1..q x 1..NoParam: L K^T, later S^-1 in its leading q x q block
  float **s = nullptr;  // 1..q square: L K L^T
  SvdPowWork svd;       // order q: the inversion of S
};
WaldWork wald_work_alloc(int q);
void wald_work_free(WaldWork &w);

// ---- Per-voxel fit ------------------------------------------------------------------------------

// GEE fit of one voxel: least-squares start, then exactly three passes of working-correlation
// estimation, working-inverse build and update. On return EstimateVector[1..NoParam] = beta
// (third update), [NoParam+c] = Sigma[c][c] and [NoParam+DimSPD+c] = alpha_c (third
// estimation, from the residuals of the second update); Residual = y - X beta; slice[j] holds
// W_j = V_j^-1 in its leading n_j x n_j block (n_j = TimeCount[j]*DimSPD) and 0 elsewhere in
// rows and columns 1..M*DimSPD. y is read only.
void fit_voxel(double *EstimateVector, double *Residual, double **ExpandedDesign,
               double **XtXInverse, double *y, int DimSPD, int *TimeCount, int NoParam,
               float ***WorkingInverseSlice, float **TimePoint, int *ImageOffset);
void fit_voxel(double *EstimateVector, double *Residual, double **ExpandedDesign,
               double **XtXInverse, double *y, int DimSPD, int *TimeCount, int NoParam,
               float ***WorkingInverseSlice, float **TimePoint, int *ImageOffset, FitWork &w);

// Ordinary least squares in double: beta = XtXInverse (X^T y) into EstimateVector[1..NoParam],
// Residual = y - X beta.
void ols_start(double *EstimateVector, double *Residual, double **ExpandedDesign,
               double **XtXInverse, double *y);
void ols_start(double *EstimateVector, double *Residual, double **ExpandedDesign,
               double **XtXInverse, double *y, double *xty);

// For every subject j with n_j > 0: V_j between component o of image k and component m of
// image l is Sigma[o][m] for k = l and Sigma[o][m] * |alpha_e|^|t_k - t_l| otherwise, e being
// the component of the image listed first (e = o for k < l, e = m for k > l); the power is
// taken in double from the floats |alpha_e| and |t_k - t_l| (difference in float), the product
// rounded to float. The leading n_j x n_j block of slice[j] becomes svdpow(V_j, -1); the rest
// of slice[j] is not touched. alpha_c is CorrParam[c][c]; t_k = TimePoint[j][k].
// side = M*DimSPD, the order of the float work matrix.
void build_working_inverse(float **CompCovariance, float **CorrParam,
                           float ***WorkingInverseSlice, int *TimeCount, int DimSPD, int side,
                           float **TimePoint);
void build_working_inverse(float **CompCovariance, float **CorrParam,
                           float ***WorkingInverseSlice, int *TimeCount, int DimSPD, int side,
                           float **TimePoint, float **block, SvdPowWork &svd);

// One update: A = sum_j X_j^T W_j X_j, b = sum_j X_j^T W_j r_j (each subject's product
// formed by dmatmul and then added), A^-1 through float svdpow, beta += A^-1 b, and
// Residual = y - X beta for the new beta. beta has entries 1..NoParam.
void gee_update(double **ExpandedDesign, float ***WorkingInverseSlice, double *Residual,
                double *beta, int *TimeCount, int DimSPD, double *y);
void gee_update(double **ExpandedDesign, float ***WorkingInverseSlice, double *Residual,
                double *beta, int *TimeCount, int DimSPD, double *y, GeeWork &w);

// ---- Working correlation --------------------------------------------------------------------------

// CompCovariance = sum over images of e_i e_i^T (each product in double, each running sum
// stored back in float), divided by TotalImg - NoParam in double, stored as float.
// CorrParam = diag(alpha_c): 0 when no subject has two images, else fit_corr_param on the
// pairs of whitened residuals u_i = CompCovariance^-1/2 e_i (svdpow, exponent -0.5; sums in
// double). Both outputs are 1..DimSPD square and overwritten completely.
void estimate_working_corr(double *Residual, int *TimeCount, int DimSPD, float **CompCovariance,
                           float **CorrParam, float **TimePoint, int *ImageOffset);
void estimate_working_corr(double *Residual, int *TimeCount, int DimSPD, float **CompCovariance,
                           float **CorrParam, float **TimePoint, int *ImageOffset, CorrWork &w);

// The abscissa goldsect finds on (0, 0.99) from 0.25 with tolerance 0.001 for corr_objective
// over column 1 (distances) and column c+1 (products) of PairTable, rows 1..P.
double fit_corr_param(double **PairTable, int c, int P);
double fit_corr_param(double **PairTable, int c, int P, double **column);

// Q(alpha) = sum over rows p = 1..P in order with |r_p| < 3 of (r_p - alpha^d_p)^2, table rows
// (d_p, r_p) in columns 1 and 2. Rows with |r_p| >= 3 or r_p not a number are left out.
double corr_objective(double alpha, double **table, int P);

// ---- Robust covariance --------------------------------------------------------------------------

// BetaCovariance = (B^-1 D) B^-T with B = sum_j X_j^T W_j X_j, D = sum_j P_j (r_j r_j^T) P_j^T,
// P_j = X_j^T W_j, W_j the leading n_j x n_j block of slice[j]; every product a dmatmul in
// double, B^-1 through float svdpow. Entries of slice[j] outside the leading block are not
// read. BetaCovariance (1..NoParam square) is overwritten completely.
void robust_covariance(double **ExpandedDesign, double *Residual, int DimSPD, int *TimeCount,
                       float ***WorkingInverseSlice, double **BetaCovariance);
void robust_covariance(double **ExpandedDesign, double *Residual, int DimSPD, int *TimeCount,
                       float ***WorkingInverseSlice, double **BetaCovariance, RobustWork &w);

// ---- Wald statistic -----------------------------------------------------------------------------

// W = (L beta - b)^T (L K L^T)^-1 (L beta - b) in single precision; beta entries 1..NoParam
// (later entries not read), K 1..NoParam square, L = ConstraintMatrix rows 0..q-1 and columns
// 0..NoParam-1, b = ConstraintRhs entries 0..q-1. d and L K L^T are float sums; L K^T is summed
// in double and stored back in float after every addition; the inverse comes from svdpow.
// q = 0 gives 0.
float wald_statistic(float *beta, double **K, float **L, float *b, int q);
float wald_statistic(float *beta, double **K, float **L, float *b, int q, WaldWork &w);

}  // namespace torva

#endif
