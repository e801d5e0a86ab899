// Readers that turn the study's files (or, through StudyArrays, a caller's arrays) into the
// in-memory data set. Each takes the run it reads for: the sizes it reads and the sizes it
// sets (TotalImg, NoVoxel, NopointSurNew, NoParam, NoConstraint) are the run's, and its
// console text, run-log lines and refusals go to the run's host and log. Each reader refuses input it cannot use with one clear message naming
// the file or argument (console and run log), then stops the run (stop_run,
// StopKind::Input); the stops the formats themselves define (unopenable volume, image list or
// constraint file, unsupported element width) keep their own messages and stop with
// StopKind::Fatal.
//
// Number conversions: decimal integers ("%d" syntax) for counts and column numbers, decimal
// reals ("%f" syntax) into single precision (the float nearest the decimal text) for every
// real value. Every number must be present, finite and no longer than 65536 characters, and
// must end at white space or at the end of the file; anything after the last number needed
// is not read. Text inputs must be regular files.
#ifndef TORVA_INPUT_INPUT_H
#define TORVA_INPUT_INPUT_H

#include "numeric/numeric.h"
#include "parallel/parallel.h"
#include "volumeio/volumeio.h"

namespace torva {

// The 1-based grid index of the 0-based grid point (z, y, x) of the run's grid: z along
// VolDim3 (slowest), y along VolDim1, x along VolDim2 (fastest), as the volume files and
// result files lay out their elements. Formed in size_t.
inline std::size_t grid_index(const Run &run, int z, int y, int x) {
  return (static_cast<std::size_t>(z) * static_cast<std::size_t>(run.VolDim1) + static_cast<std::size_t>(y)) *
             static_cast<std::size_t>(run.VolDim2) +
         static_cast<std::size_t>(x) + 1;
}

// A grid point by its 1-based coordinates, in the order of grid_index.
struct GridPoint {
  int z, y, x;
  std::size_t index(const Run &run) const { return grid_index(run, z - 1, y - 1, x - 1); }
};

// A mask voxel is analysed when its value, widened to double, is above 0.1 (so a float 0.1,
// which is slightly above the double 0.1, is inside).
inline bool in_mask(float value) { return static_cast<double>(value) > 0.1; }

// The study's inputs as the readers leave them. Index ranges are 1-based unless stated.
// The driver releases an array no later stage reads, or hands it on to the stage that takes it
// over.
struct Study {
  // Subjects, time points, design
  IVector TimeCount;      // 1..NoSubject+1: images of subject s (last entry spare)
  IVector TimeCountCopy;  // 0..NoSubject+1: the same counts at the same indices
  FMatrix TimePoint;      // 1..NoSubject+1 x 1..max(1, largest count): rescaled times
  IVector ImageOffset;    // 0..NoSubject: images of subjects 1..s
  IVector PairOffset;     // 0..NoSubject: within-subject image pairs of subjects 1..s
  FMatrix Design;         // 0..TotalImg-1 x 0..NoCovariate-1 (0-based)

  // Mask and images
  FMatrix3 MaskVolume;      // 0..VolDim3-1 x 0..VolDim1-1 x 0..VolDim2-1
  FMatrix Response;         // 1..NopointSurNew (the held mask voxels in a group of processes)
                            // x 1..TotalImg*DimSPD
  double ResponseMax = 0.0; // largest of 0 and every finite stored response

  // NIfTI inputs. The grid every NIfTI input must share: the mask's header when the mask
  // is NIfTI, else the first NIfTI image's (none in a raw study).
  bool MaskIsNifti = false;
  bool HasNiftiGrid = false;
  NiftiHeader NiftiGrid;
  Text NiftiGridPath;        // the file it came from
  int NiftiImages = 0;       // image-list volumes read from NIfTI files

  // Names of the design's columns (NoCovariate of them, 0-based), from the file
  // design_columns.txt beside the design file when it holds exactly one name per column
  // (`torva table` writes it); empty otherwise. They only label the NIfTI twins and the report.
  std::vector<Text> CovariateNames;

  // Grey underlay of the report, kept when KeepUnderlay is set before read_mask: NoVoxel
  // values in scan order, the mean of the first component's images when every one of them
  // is NIfTI, else the mask (in a group of processes rank 0's alone).
  bool KeepUnderlay = false;
  std::vector<float> Underlay;
  bool UnderlayIsMean = false;

  // Constraints (0-based)
  FMatrix ConstraintMatrix;  // 0..NoParam-1 x 0..NoParam-1: rows of L
  FVector ConstraintRhs;     // 0..NoParam: b
  IVector ConstraintColumn;  // 0..NoParam: listed columns, 0-based

  // Chi-square quantiles
  FMatrix ChiSquareTable;  // 1..100 x 1..9

  // The arrays of the study by the reader that allocates them (arrays/arrays.h: one list to
  // allocate and to count): the time table (read_time_points; largest: the largest count),
  // the design (read_design), the constraint arrays and chi-square table
  // (allocate_startup_arrays), the responses of `rows` mask voxels from row first_row
  // (read_images).
  template <class Each>
  void time_arrays(Each &each, int nsubject, int largest);
  template <class Each>
  void design_arrays(Each &each, int total_images, int ncovariate);
  template <class Each>
  void startup_arrays(Each &each, int nparam);
  template <class Each>
  void response_arrays(Each &each, int first_row, int rows, int ncol);
};

// A volume of the grid (the mask, an image being read): 0..dim3-1 x 0..dim1-1 x 0..dim2-1.
template <class Each>
void grid_volume(Each &each, FMatrix3 &volume, int dim3, int dim1, int dim2) {
  each(volume, 0, dim3 - 1, 0, dim1 - 1, 0, dim2 - 1);
}

// The heap bytes the input stage holds (as the C library lays out the blocks), by what holds
// them and how long.
struct StudyMemory {
  double tables = 0.0;     // counts, times, offsets, design, constraint arrays and chi-square
                           // table: from the start (the times and offsets to the end of step 1,
                           // the rest to the end of step 3)
  double mask = 0.0;       // MaskVolume: to the end of step 1
  double responses = 0.0;  // the mask voxels' responses: step 1 keeps them as its VoxelResponse
  double reading = 0.0;    // while the images are read: an image volume, a file's bytes and,
                           // with the underlay, its running sum
  double underlay = 0.0;   // the report's underlay (KeepUnderlay): to the end of the run
};
// TimeCount[1..nsubject]; rows: the mask voxels whose responses a process holds.
StudyMemory study_memory(const int *TimeCount, int nsubject, int total_images, int dimspd, int ncovariate,
                         int nparam, long rows, int dim3, int dim1, int dim2, bool underlay);

// Refuses input the run cannot use: prints "\n", the message and "\n" on the console,
// writes the message as one run-log line and stops the run (StopKind::Input).
[[noreturn]] void refuse_input(const Run &run, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Refuses a model of more than 100 coefficients (NoCovariate x DimSPD, formed in 64 bits),
// naming host arguments 2 and 0. The run checks it before anything is sized by NoParam.
void check_model_size(const Run &run);

// Allocates the arrays whose sizes follow from NoParam alone (constraint arrays; NoParam is
// at most 100, see check_model_size) and fills the chi-square table. The time table is
// sized by the time-point file (read_time_points).
void allocate_startup_arrays(const Run &run, Study &study);

// Reads the time-point file: the NoSubject image counts, then each subject's times.
// Allocates and fills study.TimeCount, study.TimeCountCopy, study.TimePoint (rows
// 1..NoSubject+1, columns 1..max(1, largest count), rescaled to 0..4), study.ImageOffset and
// study.PairOffset once the file has shown every count and time (nothing is sized by
// NoSubject or MaxTimePoint before that), and sets TotalImg; echoes counts, times and
// offsets on the console. Returns false, after "Cannot open the file name containing Time
// points.\n" on the console and the matching log line, when the file cannot be opened.
// Rescaling: t' = (t - tmin) * 4 / (tmax - tmin) in double, stored as float, where tmin and
// tmax are the extremes of 0 and every time read (all times 0 when tmax = tmin).
// Refuses a directory or a file that is not a regular file, a missing, non-numeric or
// non-finite count or time (a time beyond the float range is not finite), a count below 0
// or above MaxTimePoint + 1, a study of more than INT_MAX volumes (TotalImg x DimSPD) and one
// of more than INT_MAX within-subject image pairs.
bool read_time_points(Run &run, const char *path, Study &study);

// Reads the TotalImg x NoCovariate values of the design file row by row, then allocates
// study.Design (0..TotalImg-1 x 0..NoCovariate-1) and fills it. Returns false, after "Cannot
// open the design matrix file name.\n" and its log line, when the file cannot be opened
// (nothing is allocated then). Refuses a directory or non-regular file and a missing,
// non-numeric or non-finite value, naming its row and column.
bool read_design(const Run &run, const char *path, Study &study);

// Fills volume (fmatrix3 [0..dim3-1][0..dim1-1][0..dim2-1]) from a headerless volume file
// in scan order (third index fastest). The element width is n / dim3 / dim1 / dim2 (integer
// divisions) for the n <= 4 * dim1*dim2*dim3 leading bytes of the file: 1 uint8, 2 uint16
// (unsigned), 4 float32, little-endian; bytes beyond 4 * NoVoxel are ignored. Any other
// width prints "unsupported data size with  %d bytes long.\n", pauses and stops; a file
// that cannot be opened prints "Cannot open the save file\n", pauses and stops.
// Every dimension must be at least 1. A directory or any file that is not a regular file
// is treated as unopenable (never opened, so a FIFO cannot block); the path of an
// unopenable volume also goes to standard error and into the stop's message. The buffer of
// leading bytes is no larger than the file.
void read_volume(const Run &run, const char *path, int VolDim3, int VolDim1, int VolDim2, float ***volume);
// read_volume for slices first..last (0-based, along VolDim3) of volume alone: the width is
// decided as read_volume decides it, then only those slices' bytes are read. A read that
// fails stops as an unopenable volume. The whole volume: read_volume itself.
void read_volume_slices(const Run &run, const char *path, int VolDim3, int VolDim1, int VolDim2,
                        float ***volume, int first, int last);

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
// when the entry was NIfTI. With last >= 0 only slices first..last are read and filled
// (read_volume_slices; a gzipped NIfTI file is decoded through the slices before them).
bool read_volume_entry(const Run &run, const char *entry, const char *what, Study &study, float ***volume,
                       int first = 0, int last = -1);

// Uses VolDim1..3 (already set), forms NoVoxel, allocates and reads study.MaskVolume and counts
// NopointSurNew (mask value widened to double > 0.1). Refuses, before anything is
// allocated or opened, a dimension below 1 or a grid of more than INT_MAX voxels; decides
// the width from the file's size (stopping as read_volume does for a file too short for
// the grid) before MaskVolume is allocated; refuses a mask with no voxel inside.
// The mask may be NIfTI (read_volume_entry); it then sets study.NiftiGrid.
void read_mask(Run &run, const char *path, Study &study);

// Opens the image list, prints/logs the TotalImg line, reads its first TotalImg x DimSPD
// lines, allocates study.Response and reads every listed volume's in-mask values into it
// (in a group of processes, the rows of the mask voxels of the slices this process holds,
// numbered as in the whole grid: parallel/parallel.h);
// sets study.ResponseMax, the largest of 0 and every finite stored value (NaN and infinities
// are stored but never raise it). One path per line, without its line break and a trailing
// carriage return; nothing after the lines needed is read. Refuses a directory or a file that
// is not a regular file (before opening it), a line longer than 65536 bytes and a list of
// fewer than TotalImg x DimSPD lines, before any volume is read.
void read_images(Run &run, const char *list_path, Study &study);

// The first `count` white-space separated numbers of the text input at path (a time-point,
// design or constraint file), each read as the readers above read a real value: "%f" syntax
// into the float nearest the decimal text; fewer when the file ends first, and nothing after
// the count is read. what names the input in a refusal ("Time-point file"). Refuses, as the
// readers do, a directory or a file that is not a regular file, and a value that is not a
// finite single-precision number or is longer than 65536 characters ("<what> <path>: value 7
// is not a number."); refuses a file that cannot be opened ("Cannot open <what> <path>.").
// For a host that reads a study's files into its own arrays (the Python module).
std::vector<float> read_text_numbers(const Run &run, const char *path, const char *what, std::size_t count);

// Reads the constraint file for the requested row count (host argument 8, as a double),
// echoes and checks it, sets NoConstraint = min(trunc(requested), NoParam - 1) and NoParam.
// study.ConstraintMatrix, study.ConstraintRhs and study.ConstraintColumn are allocated by the caller
// with NoParam = NoCovariate*DimSPD; study.ConstraintColumn is released here (reset) once the listed block has been checked. The requested-count and path log lines are
// written by the caller before the call. Refuses a count below 0 (or NaN) before the file is
// opened, a directory or non-regular file, a missing, non-numeric or non-finite value, and a
// column number outside 1..NoParam.
void read_constraints(Run &run, double requested, const char *path, Study &study);

// Where a run's study comes from. Each operation fills study and the run's sizes exactly
// as the file reader of its role does (read_time_points, read_design, read_mask,
// read_images, read_constraints), with the same console text, run-log lines, checks and
// refusals; name stands for the input in refusals (a file's path, or an array's argument
// name). time_points and design return false when the input cannot be opened.
class StudyInput {
 public:
  virtual bool time_points(Run &run, const char *name, Study &study) = 0;
  virtual bool design(Run &run, const char *name, Study &study) = 0;
  virtual void mask(Run &run, const char *name, Study &study) = 0;
  virtual void images(Run &run, const char *name, Study &study) = 0;
  virtual void constraints(Run &run, double requested, const char *name, Study &study) = 0;

 protected:
  ~StudyInput() = default;
};

// The study's files, named by their paths: the readers above.
class StudyFiles final : public StudyInput {
 public:
  bool time_points(Run &run, const char *path, Study &study) override { return read_time_points(run, path, study); }
  bool design(Run &run, const char *path, Study &study) override { return read_design(run, path, study); }
  void mask(Run &run, const char *path, Study &study) override { read_mask(run, path, study); }
  void images(Run &run, const char *path, Study &study) override { read_images(run, path, study); }
  void constraints(Run &run, double requested, const char *path, Study &study) override {
    read_constraints(run, requested, path, study);
  }
};

// A study held in the caller's arrays (borrowed; nothing is read from files): the values the
// files' readers would have stored, in the same order. Reals are single precision; counts and
// column numbers 64-bit (a count or column beyond the int range is refused as out of range).
// A refusal names the input by its argument name ("times: time 2 of subject 3 is not a
// finite single-precision number."); an array shorter than the study needs is refused
// naming it. The sizes (DimSPD, NoSubject, NoCovariate, MaxTimePoint, VolDim1..3) come from
// the host arguments as in every run.
class StudyArrays final : public StudyInput {
 public:
  const long long *counts = nullptr;  // NoSubject image counts
  std::size_t ncounts = 0;
  const float *times = nullptr;       // the times of subject 1's images, then subject 2's, ...
  std::size_t ntimes = 0;
  const float *design_values = nullptr;  // TotalImg x NoCovariate, image by image
  std::size_t ndesign = 0;
  const float *mask_values = nullptr;    // NoVoxel values in grid order (VolDim2 fastest)
  std::size_t nmask = 0;
  const float *responses = nullptr;   // TotalImg x DimSPD volumes of NoVoxel values in grid
  std::size_t nresponses = 0;         // order: image by image, components within
  const float *L = nullptr;           // constraint rows of NoParam values, row by row
  std::size_t nL = 0;
  const float *b = nullptr;           // right-hand sides, one per row
  std::size_t nb = 0;
  const long long *columns = nullptr; // 1-based column numbers, one per row
  std::size_t ncolumns = 0;

  bool time_points(Run &run, const char *name, Study &study) override;
  bool design(Run &run, const char *name, Study &study) override;
  void mask(Run &run, const char *name, Study &study) override;
  void images(Run &run, const char *name, Study &study) override;
  void constraints(Run &run, double requested, const char *name, Study &study) override;
};

// Refuses a study the analysis cannot handle (checked once the constraints are read):
// NoParam > 100, NoSubject = 1, TotalImg <= NoParam, NoConstraint = 0 (no hypothesis: every
// F-type p-value would be 0/0), NoSubject <= NoConstraint (the first that applies is reported).
void check_study(const Run &run, const Study &study);

// Refuses a design whose single-precision cross product overflows, so that (X^T X)^-1
// (XtXInverse, 1..NoParam square, as step 1 forms it) is not finite: names the covariate
// whose sum of squares over the design rows exceeds the float range. Called by step 1 once
// the inverse is formed, before any voxel is fitted.
void check_design_inverse(const Run &run, const Study &study, double **XtXInverse);

// The design value of largest magnitude, with its 1-based row (image) and column (covariate)
// in the design matrix file; the first such value in file order on ties. Used to name the
// input behind a fit that leaves single precision.
struct DesignEntry {
  float value;
  int row, col;
};
DesignEntry largest_design_entry(const Run &run, const Study &study);

}  // namespace torva

#endif
