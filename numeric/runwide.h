// Run-wide values: set once per run by the stage that owns each, read by every later stage.
// They are process-wide, so two runs must never overlap in one process.
#ifndef TORVA_NUMERIC_RUNWIDE_H
#define TORVA_NUMERIC_RUNWIDE_H

namespace torva {

extern int DimSPD;         // response components per voxel (host argument 0)
extern int NoSubject;      // subjects (host argument 1)
extern int NoCovariate;    // design columns (host argument 2)
extern int MaxTimePoint;   // width of TimePoint is MaxTimePoint+1 (host argument 3)
extern int TotalImg;       // images of the study, sum of TimeCount
extern int VolDim1;        // middle axis of every volume (host argument 11)
extern int VolDim2;        // fastest axis (host argument 12)
extern int VolDim3;        // slowest axis (host argument 13)
extern int NoVoxel;        // VolDim1 * VolDim2 * VolDim3
extern int NopointSurNew;  // voxels inside the mask
extern int NoParam;        // NoCovariate * DimSPD
extern int NoConstraint;   // constraint rows in use
extern int NopointSur;     // voxels analysed in step 1

// Sets every value above to 0 (start of a run).
void reset_runwide();

// The data-set arrays of one run. The run owns every array from its allocation to the
// tear-down; a stage that releases an array no later stage reads sets its handle to null.
// Index ranges are those of the allocators named; 1-based unless stated otherwise.
struct DataSet {
  // Subjects, time points, design
  int *TimeCount = nullptr;      // ivector 1..NoSubject+1: images of subject s (last entry spare)
  int *TimeCountCopy = nullptr;  // ivector 0..NoSubject+1: the same counts at the same indices
  float **TimePoint = nullptr;   // matrix 1..NoSubject+1 x 1..MaxTimePoint+1: rescaled times
  int *ImageOffset = nullptr;    // ivector 0..NoSubject: images of subjects 1..s
  int *PairOffset = nullptr;     // ivector 0..NoSubject: within-subject image pairs of subjects 1..s
  float **Design = nullptr;      // matrix 0..TotalImg-1 x 0..NoCovariate-1 (0-based)

  // Mask and images
  float ***MaskVolume = nullptr;  // fmatrix3 0..VolDim3-1 x 0..VolDim1-1 x 0..VolDim2-1
  float **Response = nullptr;     // matrix 1..NopointSurNew x 1..TotalImg*DimSPD
  double ResponseMax = 0.0;       // largest of 0 and every finite stored response

  // Constraints (0-based)
  float **ConstraintMatrix = nullptr;  // matrix 0..NoParam-1 x 0..NoParam-1: rows of L
  float *ConstraintRhs = nullptr;      // vector 0..NoParam: b
  int *ConstraintColumn = nullptr;     // ivector 0..NoParam: listed columns, 0-based

  // Chi-square quantiles
  float **ChiSquareTable = nullptr;  // matrix 1..100 x 1..9

  // Step 1
  double **ExpandedDesign = nullptr;  // dmatrix 1..TotalImg*DimSPD x 1..NoParam
  double **XtXInverse = nullptr;      // dmatrix 1..NoParam x 1..NoParam
  double *ScaledResponse = nullptr;   // dvector 1..TotalImg*DimSPD (constancy test)
  double *EstimateVector = nullptr;   // dvector 1..NoParam+2*DimSPD
  double *Residual = nullptr;         // dvector 1..TotalImg*DimSPD
  double **BetaCovariance = nullptr;  // dmatrix 1..NoParam x 1..NoParam (work matrix)
  double **VoxelResponse = nullptr;   // dmatrix 1..NopointSurNew x 1..TotalImg*DimSPD
  float **Step1Estimate = nullptr;    // matrix 1..NopointSurNew x 1..NoParam+2*DimSPD
  float ***Step1Covariance = nullptr; // fmatrix3 1..NopointSurNew x 1..NoParam x 1..NoParam
  double *Step1Wald = nullptr;        // dvector 1..NopointSurNew
  float ****WorkingInverse = nullptr; // fmatrix4 1..NopointSurNew x 1..NoSubject x 1..M*DimSPD x 1..M*DimSPD
  int **VoxelCoord = nullptr;         // imatrix 1..NopointSurNew x 1..3
  int *AnalysedFlag = nullptr;        // ivector 1..NoVoxel
  int *VoxelIndex = nullptr;          // ivector 1..NoVoxel
  int MaxImages = 0;                  // M, the largest entry of TimeCount
  int pointINDX = 1;                  // final step-1 counter of mask voxels
  int newindex = 1;                   // final step-1 counter of analysed voxels
  int NonFiniteSkipped = 0;           // mask voxels left out for a non-finite response

  // Step 2
  int *NeighbourCount = nullptr;   // ivector 1..NopointSur
  int **NeighbourList = nullptr;   // imatrix 1..NopointSur x 1..300
  float **NeighbourDist = nullptr; // matrix 1..NopointSur x 1..300: squared grid distances
  int MaxNeighbour = 0;
};

}  // namespace torva

#endif
