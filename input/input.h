// Readers that turn the study's files into the in-memory data set. Each reader refuses
// input it cannot use with one clear message naming the file or argument (console and run
// log), then stops the run (host_stop, status 1, id "TORVA:input"); the stops the formats
// themselves define (unopenable volume, image list or constraint file, unsupported element
// width) keep their own messages and stop with id "TORVA:fatal".
//
// Number conversions: "%d" for counts and column numbers, "%f" into single precision (the
// float nearest the decimal text) for every real value. Every number must be present and
// must end at white space or at the end of the file; anything after the last number needed
// is not read.
#ifndef TORVA_INPUT_INPUT_H
#define TORVA_INPUT_INPUT_H

#include "numeric/numeric.h"

namespace torva {

// Reads the time-point file: the NoSubject image counts, then each subject's times.
// Fills ds.TimeCount, ds.TimeCountCopy, ds.TimePoint (rescaled to 0..4), ds.ImageOffset,
// ds.PairOffset (all allocated by the caller) and sets TotalImg; echoes counts, times and
// offsets on the console. Returns false, after "Cannot open the file name containing Time
// points.\n" on the console and the matching log line, when the file cannot be opened.
// Rescaling: t' = (t - tmin) * 4 / (tmax - tmin) in double, stored as float, where tmin and
// tmax are the extremes of 0 and every time read (all times 0 when tmax = tmin).
// Refuses a missing or non-numeric count or time, a count below 0 or above
// MaxTimePoint + 1, and a study of more than INT_MAX volumes (TotalImg x DimSPD).
bool read_time_points(const char *path, DataSet &ds);

// Allocates ds.Design (0..TotalImg-1 x 0..NoCovariate-1) and reads it row by row.
// Returns false, after "Cannot open the design matrix file name.\n" and its log line, when
// the file cannot be opened (ds.Design is allocated then too). Refuses a missing or
// non-numeric value.
bool read_design(const char *path, DataSet &ds);

// Fills volume (fmatrix3 [0..dim3-1][0..dim1-1][0..dim2-1]) from a headerless volume file
// in scan order (third index fastest). The element width is n / dim3 / dim1 / dim2 (integer
// divisions) for the n <= 4 * dim1*dim2*dim3 leading bytes of the file: 1 uint8, 2 uint16
// (unsigned), 4 float32, little-endian; bytes beyond 4 * NoVoxel are ignored. Any other
// width prints "unsupported data size with  %d bytes long.\n", pauses and stops; a file
// that cannot be opened prints "Cannot open the save file\n", pauses and stops.
// Every dimension must be at least 1.
void read_volume(const char *path, int VolDim3, int VolDim1, int VolDim2, float ***volume);

// Uses VolDim1..3 (already set), forms NoVoxel, allocates and reads ds.MaskVolume and counts
// NopointSurNew (mask value widened to double > 0.1). Refuses, before anything is
// allocated or opened, a dimension below 1 or a grid of more than INT_MAX voxels.
void read_mask(const char *path, DataSet &ds);

// Allocates ds.Response, opens the image list, prints/logs the TotalImg line and reads every
// listed volume's in-mask values into ds.Response; sets ds.ResponseMax, the largest of 0 and
// every finite stored value (NaN and infinities are stored but never raise it). One path per
// line, any length, without its line break and a trailing carriage return. Refuses a list of
// fewer than TotalImg x DimSPD lines before any volume is read.
void read_images(const char *list_path, DataSet &ds);

// Reads the constraint file for the requested row count (host argument 8, as a double),
// echoes and checks it, sets NoConstraint = min(trunc(requested), NoParam - 1) and NoParam.
// ds.ConstraintMatrix, ds.ConstraintRhs and ds.ConstraintColumn are allocated by the caller
// with NoParam = NoCovariate*DimSPD; ds.ConstraintColumn is released here (handle set to
// null) once the listed block has been checked. The requested-count and path log lines are
// written by the caller before the call. Refuses a count below 0 (or NaN) before the file is
// opened, a missing or non-numeric value, and a column number outside 1..NoParam.
void read_constraints(double requested, const char *path, DataSet &ds);

// Refuses a study the analysis cannot handle (checked once the constraints are read):
// NoParam > 100, NoSubject = 1, TotalImg <= NoParam, NoConstraint = 0 (no hypothesis: every
// F-type p-value would be 0/0), NoSubject <= NoConstraint (the first that applies is reported).
void check_study(const DataSet &ds);

}  // namespace torva

#endif
