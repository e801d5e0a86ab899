// Readers that turn the study's files into the in-memory data set. Each reader refuses
// input it cannot use with one clear message naming the file or argument (console and run
// log), then stops the run (stop_run, status 1, id "TORVA:input"); the stops the formats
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
#include "volumeio/volumeio.h"

namespace torva {

// The study's inputs as the readers leave them. Index ranges are 1-based unless stated.
// A stage that releases an array no later stage reads calls its reset().
struct Study {
  // Subjects, time points, design
  IVector TimeCount;      // 1..NoSubject+1: images of subject s (last entry spare)
  IVector TimeCountCopy;  // 0..NoSubject+1: the same counts at the same indices
  FMatrix TimePoint;      // 1..NoSubject+1 x 1..MaxTimePoint+1: rescaled times
  IVector ImageOffset;    // 0..NoSubject: images of subjects 1..s
  IVector PairOffset;     // 0..NoSubject: within-subject image pairs of subjects 1..s
  FMatrix Design;         // 0..TotalImg-1 x 0..NoCovariate-1 (0-based)

  // Mask and images
  FMatrix3 MaskVolume;      // 0..VolDim3-1 x 0..VolDim1-1 x 0..VolDim2-1
  FMatrix Response;         // 1..NopointSurNew x 1..TotalImg*DimSPD
  double ResponseMax = 0.0; // largest of 0 and every finite stored response

  // NIfTI inputs. The grid every NIfTI input must share: the mask's header when the mask
  // is NIfTI, else the first NIfTI image's (none in a raw study).
  bool MaskIsNifti = false;
  bool HasNiftiGrid = false;
  NiftiHeader NiftiGrid;
  Text NiftiGridPath;        // the file it came from
  int NiftiImages = 0;       // image-list volumes read from NIfTI files

  // Grey underlay of the report, kept when KeepUnderlay is set before read_mask: NoVoxel
  // values in scan order, the mean of the first component's images when every one of them
  // is NIfTI, else the mask.
  bool KeepUnderlay = false;
  std::vector<float> Underlay;
  bool UnderlayIsMean = false;

  // Constraints (0-based)
  FMatrix ConstraintMatrix;  // 0..NoParam-1 x 0..NoParam-1: rows of L
  FVector ConstraintRhs;     // 0..NoParam: b
  IVector ConstraintColumn;  // 0..NoParam: listed columns, 0-based

  // Chi-square quantiles
  FMatrix ChiSquareTable;  // 1..100 x 1..9
};

// Allocates the arrays whose sizes follow from DimSPD, NoSubject, NoCovariate, MaxTimePoint
// and NoParam alone (time table, offsets, constraint arrays) and fills the chi-square table.
void allocate_startup_arrays(Study &study);

// Reads the time-point file: the NoSubject image counts, then each subject's times.
// Fills study.TimeCount, study.TimeCountCopy, study.TimePoint (rescaled to 0..4), study.ImageOffset,
// study.PairOffset (all allocated by the caller) and sets TotalImg; echoes counts, times and
// offsets on the console. Returns false, after "Cannot open the file name containing Time
// points.\n" on the console and the matching log line, when the file cannot be opened.
// Rescaling: t' = (t - tmin) * 4 / (tmax - tmin) in double, stored as float, where tmin and
// tmax are the extremes of 0 and every time read (all times 0 when tmax = tmin).
// Refuses a missing or non-numeric count or time, a count below 0 or above
// MaxTimePoint + 1, and a study of more than INT_MAX volumes (TotalImg x DimSPD).
bool read_time_points(const char *path, Study &study);

// Allocates study.Design (0..TotalImg-1 x 0..NoCovariate-1) and reads it row by row.
// Returns false, after "Cannot open the design matrix file name.\n" and its log line, when
// the file cannot be opened (study.Design is allocated then too). Refuses a missing or
// non-numeric value.
bool read_design(const char *path, Study &study);

// Fills volume (fmatrix3 [0..dim3-1][0..dim1-1][0..dim2-1]) from a headerless volume file
// in scan order (third index fastest). The element width is n / dim3 / dim1 / dim2 (integer
// divisions) for the n <= 4 * dim1*dim2*dim3 leading bytes of the file: 1 uint8, 2 uint16
// (unsigned), 4 float32, little-endian; bytes beyond 4 * NoVoxel are ignored. Any other
// width prints "unsupported data size with  %d bytes long.\n", pauses and stops; a file
// that cannot be opened prints "Cannot open the save file\n", pauses and stops.
// Every dimension must be at least 1.
void read_volume(const char *path, int VolDim3, int VolDim1, int VolDim2, float ***volume);

// Fills volume like read_volume from a mask or image-list entry, recognising NIfTI-1 and
// NIfTI-2 files (single, gzipped, or the .hdr of a pair) by their content. A file that is
// not NIfTI, or cannot be opened, goes to read_volume unchanged (same messages and stops).
// A NIfTI entry may end in a 0-based volume selector "[k]" when the entry itself is not a
// file but the part before the bracket is. NIfTI values are converted to float as read,
// scaled by scl_slope/scl_inter when the slope is non-zero and finite. Refuses (naming
// `what` and the file) an unreadable or invalid header, a data type other than uint8,
// int8, int16, uint16, int32, uint32, float32 or float64, dims other than the arguments'
// (VolDim2 x VolDim1 x VolDim3 in NIfTI order), a file of several volumes without a
// selector or a selector beyond them, a selector on a file that is not NIfTI, data that end
// early, and a grid whose voxel-to-world transform differs from study.NiftiGrid's by more
// than 1e-3 mm in any element (the first NIfTI input sets study.NiftiGrid). Returns true
// when the entry was NIfTI.
bool read_volume_entry(const char *entry, const char *what, Study &study, float ***volume);

// Uses VolDim1..3 (already set), forms NoVoxel, allocates and reads study.MaskVolume and counts
// NopointSurNew (mask value widened to double > 0.1). Refuses, before anything is
// allocated or opened, a dimension below 1 or a grid of more than INT_MAX voxels.
// The mask may be NIfTI (read_volume_entry); it then sets study.NiftiGrid.
void read_mask(const char *path, Study &study);

// Allocates study.Response, opens the image list, prints/logs the TotalImg line and reads every
// listed volume's in-mask values into study.Response; sets study.ResponseMax, the largest of 0 and
// every finite stored value (NaN and infinities are stored but never raise it). One path per
// line, any length, without its line break and a trailing carriage return. Refuses a list of
// fewer than TotalImg x DimSPD lines before any volume is read.
void read_images(const char *list_path, Study &study);

// Reads the constraint file for the requested row count (host argument 8, as a double),
// echoes and checks it, sets NoConstraint = min(trunc(requested), NoParam - 1) and NoParam.
// study.ConstraintMatrix, study.ConstraintRhs and study.ConstraintColumn are allocated by the caller
// with NoParam = NoCovariate*DimSPD; study.ConstraintColumn is released here (reset) once the listed block has been checked. The requested-count and path log lines are
// written by the caller before the call. Refuses a count below 0 (or NaN) before the file is
// opened, a missing or non-numeric value, and a column number outside 1..NoParam.
void read_constraints(double requested, const char *path, Study &study);

// Refuses a study the analysis cannot handle (checked once the constraints are read):
// NoParam > 100, NoSubject = 1, TotalImg <= NoParam, NoConstraint = 0 (no hypothesis: every
// F-type p-value would be 0/0), NoSubject <= NoConstraint (the first that applies is reported).
void check_study(const Study &study);

}  // namespace torva

#endif
