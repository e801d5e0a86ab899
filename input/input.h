// Readers that turn the study's files into the in-memory data set. Each reader refuses
// input it cannot use with one clear message naming the file or argument, then stops the
// run (host_stop, status 1, id "TORVA:input"); the stops the formats themselves define
// (unopenable volume, image list or constraint file, unsupported element width) keep their
// own messages and stop with id "TORVA:fatal".
#ifndef TORVA_INPUT_INPUT_H
#define TORVA_INPUT_INPUT_H

#include "numeric/numeric.h"

namespace torva {

// Reads the time-point file: the NoSubject image counts, then each subject's times.
// Fills ds.TimeCount, ds.TimeCountCopy, ds.TimePoint (rescaled to 0..4), ds.ImageOffset,
// ds.PairOffset (all allocated by the caller) and sets TotalImg; echoes counts, times and
// offsets on the console. Returns false, after "Cannot open the file name containing Time
// points.\n" on the console and the matching log line, when the file cannot be opened.
bool read_time_points(const char *path, DataSet &ds);

// Allocates ds.Design (0..TotalImg-1 x 0..NoCovariate-1) and reads it row by row.
// Returns false, after "Cannot open the design matrix file name.\n" and its log line, when
// the file cannot be opened.
bool read_design(const char *path, DataSet &ds);

// Fills volume (fmatrix3 over the grid) from a headerless volume file whose element width
// (1: uint8, 2: uint16, 4: float32, little-endian) follows from its size.
void read_volume(const char *path, int VolDim3, int VolDim1, int VolDim2, float ***volume);

// Uses VolDim1..3 (already set), forms NoVoxel, allocates and reads ds.MaskVolume and counts
// NopointSurNew (mask value widened to double > 0.1).
void read_mask(const char *path, DataSet &ds);

// Allocates ds.Response, opens the image list, prints/logs the TotalImg line and reads every
// listed volume's in-mask values into ds.Response; sets ds.ResponseMax.
void read_images(const char *list_path, DataSet &ds);

// Reads the constraint file for the requested row count (host argument 8, as a double),
// echoes and checks it, sets NoConstraint and NoParam. ds.ConstraintMatrix, ds.ConstraintRhs
// and ds.ConstraintColumn are allocated by the caller with NoParam = NoCovariate*DimSPD.
// The requested-count and path log lines are written by the caller before the call.
void read_constraints(double requested, const char *path, DataSet &ds);

// Refuses a study the analysis cannot handle (checked once the constraints are read).
void check_study(const DataSet &ds);

}  // namespace torva

#endif
