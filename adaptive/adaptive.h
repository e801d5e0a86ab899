// Steps 2 and 3: neighbourhoods, the six-scale adaptive loop, p-values and result files.
#ifndef TORVA_ADAPTIVE_ADAPTIVE_H
#define TORVA_ADAPTIVE_ADAPTIVE_H

#include "voxelfit/voxelfit.h"

namespace torva {

// Step 2: neighbour lists of every analysed voxel (ds.NeighbourCount, ds.NeighbourList,
// ds.NeighbourDist, ds.MaxNeighbour); releases ScaledResponse, VoxelIndex, VoxelCoord and
// Response. The caller prints the step-2 banner.
void build_neighbourhoods(DataSet &ds);

// Step 3 and the result files: the six scales, the estimate and variance volumes of scales
// 1, 5 and 6, the countbig lines, the release of ChiSquareTable, TimeCountCopy and
// ConstraintMatrix, the step-3 banner and its log line, the test volumes and
// OutputFilenames.txt. Releases every array it allocates. A result file that cannot be
// created or completely written stops the run with a message naming the file.
void run_step3(DataSet &ds, const char *OutputDir);

void weighted_fit(double **ExpandedDesign, float *estimate, int *TimeCount, int DimSPD,
                  double **VoxelResponse, double *weights, int *list, int N,
                  float ****WorkingInverse);
void robust_covariance_weighted(double **VoxelResponse, double **ExpandedDesign, int DimSPD,
                                int *TimeCount, float **EstimateTable, double **BetaCovariance,
                                double *weights, int *list, int N, float ****WorkingInverse);

}  // namespace torva

#endif
