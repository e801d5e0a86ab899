/*
 * Defines the storage of the run-wide sizes and counts, with their common reset.
 */
#include "session/session.h"

namespace torva {

int DimSPD = 0, NoSubject = 0, NoCovariate = 0, MaxTimePoint = 0, TotalImg = 0;
int VolDim1 = 0, VolDim2 = 0, VolDim3 = 0, NoVoxel = 0, NopointSurNew = 0;
int NoParam = 0, NoConstraint = 0, NopointSur = 0;

// A value added above must be zeroed here too, or it carries over into the next run.
void reset_runwide() {
  DimSPD = NoSubject = NoCovariate = MaxTimePoint = TotalImg = 0;
  VolDim1 = VolDim2 = VolDim3 = NoVoxel = NopointSurNew = 0;
  NoParam = NoConstraint = NopointSur = 0;
}

}  // namespace torva
