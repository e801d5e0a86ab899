#include "driver/driver.h"

#include <climits>
#include <cmath>

#include "adaptive/adaptive.h"
#include "input/input.h"
#include "numeric/numeric.h"
#include "voxelfit/voxelfit.h"

namespace torva {

namespace {

struct ArgumentInfo {
  const char *name;
  bool text;
  const char *description;
};

const ArgumentInfo Arguments[NoHostArgument] = {
    {"DimSPD", false, "number of response components per voxel (1 for scalar images)"},
    {"NoSubject", false, "number of subjects"},
    {"NoCovariate", false, "number of columns of the design matrix"},
    {"MaxTimePoint", false, "largest number of images of one subject, minus at most one"},
    {"TIMEFILE", true, "text file: each subject's image count, then each subject's image times"},
    {"DESIGNFILE", true, "text file: NoCovariate covariates for every image, image by image"},
    {"MASK", true, "raw volume (8-bit, 16-bit or float32); voxels above 0.1 are analysed"},
    {"IMAGELIST", true, "text file: one image volume path per line, image by image, components within"},
    {"NCONSTRAINT", false, "number of constraint rows to test (at most NoCovariate*DimSPD - 1 are used)"},
    {"CONSTRAINTFILE", true, "text file: the constraint rows L, the right-hand side b, the listed columns"},
    {"OUTDIR", true, "existing directory for the result volumes and the run log (no trailing /)"},
    {"VolDim1", false, "volume size along the middle axis of every volume file"},
    {"VolDim2", false, "volume size along the fastest axis"},
    {"VolDim3", false, "volume size along the slowest axis"},
};

// A host text argument in host memory, released with release_text.
char *fetch_text(int index) { return host().get_text(index); }
void release_text(char *&text) {
  if (text) host().host_free(text);
  text = nullptr;
}

int fetch_scalar(int index) { return truncate_argument(host().get_scalar(index)); }

// Refuses a host argument the run cannot use: console line, log line, stop.
[[noreturn]] void refuse_argument(const char *name, int value, const char *why) {
  Text message;
  text_printf(message, "Invalid argument %s = %d: %s", name, value, why);
  host_printf("%s\n", message.data());
  run_log_line("%s", message.data());
  run_log_close();
  host_stop(1, "TORVA:input", message.data());
}

}  // namespace

void release_dataset(DataSet &ds) {
  const int nrow = TotalImg * DimSPD;
  const int side = ds.MaxImages * DimSPD;
  if (ds.TimeCount) free_ivector(ds.TimeCount, 1, NoSubject + 1);
  if (ds.TimeCountCopy) free_ivector(ds.TimeCountCopy, 0, NoSubject + 1);
  if (ds.TimePoint) free_matrix(ds.TimePoint, 1, NoSubject + 1, 1);
  if (ds.ImageOffset) free_ivector(ds.ImageOffset, 0, NoSubject);
  if (ds.PairOffset) free_ivector(ds.PairOffset, 0, NoSubject);
  if (ds.Design) free_matrix(ds.Design, 0, TotalImg - 1, 0);
  if (ds.MaskVolume) free_fmatrix3(ds.MaskVolume, 0, VolDim3 - 1, 0, VolDim1 - 1, 0);
  if (ds.Response) free_matrix(ds.Response, 1, NopointSurNew, 1);
  if (ds.ConstraintMatrix) free_matrix(ds.ConstraintMatrix, 0, NoParam - 1, 0);
  if (ds.ConstraintRhs) free_vector(ds.ConstraintRhs, 0, NoParam);
  if (ds.ConstraintColumn) free_ivector(ds.ConstraintColumn, 0, NoParam);
  if (ds.ChiSquareTable) free_matrix(ds.ChiSquareTable, 1, 100, 1);
  if (ds.ExpandedDesign) free_dmatrix(ds.ExpandedDesign, 1, nrow, 1);
  if (ds.XtXInverse) free_dmatrix(ds.XtXInverse, 1, NoParam, 1);
  if (ds.ScaledResponse) free_dvector(ds.ScaledResponse, 1, nrow);
  if (ds.EstimateVector) free_dvector(ds.EstimateVector, 1, NoParam + 2 * DimSPD);
  if (ds.Residual) free_dvector(ds.Residual, 1, nrow);
  if (ds.BetaCovariance) free_dmatrix(ds.BetaCovariance, 1, NoParam, 1);
  if (ds.VoxelResponse) free_dmatrix(ds.VoxelResponse, 1, NopointSurNew, 1);
  if (ds.Step1Estimate) free_matrix(ds.Step1Estimate, 1, NopointSurNew, 1);
  if (ds.Step1Covariance) free_fmatrix3(ds.Step1Covariance, 1, NopointSurNew, 1, NoParam, 1);
  if (ds.Step1Wald) free_dvector(ds.Step1Wald, 1, NopointSurNew);
  if (ds.WorkingInverse)
    working_inverse_free(ds.WorkingInverse, NopointSurNew, NoSubject, side);
  if (ds.VoxelCoord) free_imatrix(ds.VoxelCoord, 1, NopointSurNew, 1);
  if (ds.AnalysedFlag) free_ivector(ds.AnalysedFlag, 1, NoVoxel);
  if (ds.VoxelIndex) free_ivector(ds.VoxelIndex, 1, NoVoxel);
  if (ds.NeighbourCount) free_ivector(ds.NeighbourCount, 1, NopointSur);
  if (ds.NeighbourList) free_imatrix(ds.NeighbourList, 1, NopointSur, 1);
  if (ds.NeighbourDist) free_matrix(ds.NeighbourDist, 1, NopointSur, 1);
  ds = DataSet();
}

namespace {

// An input file that cannot be opened ends the run as a failure once its lines are written.
[[noreturn]] void stop_unopenable(DataSet &ds, char *&path, char *&OutputDir, const char *what) {
  Text message;
  text_printf(message, "Cannot open the %s: %s", what, path);
  release_text(path);
  release_text(OutputDir);
  release_dataset(ds);
  run_log_close();
  host_stop(1, "TORVA:input", message.data());
}

}  // namespace

bool host_argument_is_text(int index) { return Arguments[index].text; }
const char *host_argument_name(int index) { return Arguments[index].name; }
const char *host_argument_description(int index) { return Arguments[index].description; }

int truncate_argument(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return INT_MAX;
  if (value <= -2147483648.0) return INT_MIN;
  return static_cast<int>(value);
}

void allocate_startup_arrays(DataSet &ds) {
  ds.TimeCount = ivector(1, NoSubject + 1);
  ds.TimeCountCopy = ivector(0, NoSubject + 1);
  ds.TimePoint = matrix(1, NoSubject + 1, 1, MaxTimePoint + 1);
  ds.ImageOffset = ivector(0, NoSubject);
  ds.PairOffset = ivector(0, NoSubject);
  ds.ChiSquareTable = matrix(1, 100, 1, 9);
  fill_chisq_table(ds.ChiSquareTable);
  ds.ConstraintMatrix = matrix(0, NoParam - 1, 0, NoParam - 1);
  ds.ConstraintRhs = vector(0, NoParam);
  ds.ConstraintColumn = ivector(0, NoParam);
}

void run_analysis() {
  reset_runwide();
  DataSet ds;

  // The run log, in the output directory.
  char *OutputDir = fetch_text(10);
  {
    Text log_path;
    text_printf(log_path, "%s/TORVA_run_log.txt", OutputDir);
    if (!run_log_open(log_path.data())) {
      Text message;
      text_printf(message, "Cannot create the run log %s (does the output directory exist and is it writable?)",
                  log_path.data());
      host_printf("%s\n", message.data());
      release_text(OutputDir);
      host_stop(1, "TORVA:output", message.data());
    }
  }
  run_log_line("Output directory:%s", OutputDir);

  // The four leading scalars.
  DimSPD = fetch_scalar(0);
  run_log_raw("Dimension of response that mexfunction read:%d\n", DimSPD);
  NoSubject = fetch_scalar(1);
  run_log_line("number of subjects that mexfunction read:%d", NoSubject);
  NoCovariate = fetch_scalar(2);
  run_log_line("number of covairiates that mexfunction read:%d", NoCovariate);
  MaxTimePoint = fetch_scalar(3);
  run_log_line("maximum number of timepoint for each suject that mexfunction read:%d", MaxTimePoint);
  if (DimSPD < 1) refuse_argument("DimSPD", DimSPD, "there must be at least one response component");
  if (NoSubject < 1) refuse_argument("NoSubject", NoSubject, "there must be at least one subject");
  if (NoCovariate < 1) refuse_argument("NoCovariate", NoCovariate, "there must be at least one covariate");
  if (MaxTimePoint < 0) refuse_argument("MaxTimePoint", MaxTimePoint, "it cannot be negative");
  if (static_cast<long long>(NoCovariate) * DimSPD > INT_MAX || MaxTimePoint == INT_MAX ||
      NoSubject == INT_MAX)
    refuse_argument("NoCovariate", NoCovariate, "the model is too large");
  NoParam = NoCovariate * DimSPD;

  // Arrays sized by these four values alone, before any input file is opened.
  allocate_startup_arrays(ds);

  // Subjects, time points and design.
  char *path = fetch_text(4);
  run_log_line("file name containing Time points that mexfunction read:%s", path);
  if (!read_time_points(path, ds)) stop_unopenable(ds, path, OutputDir, "time-point file");
  release_text(path);
  path = fetch_text(5);
  run_log_line("design matrix file name:%s", path);
  if (!read_design(path, ds)) stop_unopenable(ds, path, OutputDir, "design matrix file");
  release_text(path);

  // Mask and images.
  path = fetch_text(6);
  run_log_line("mask image name:%s", path);
  VolDim1 = fetch_scalar(11);
  VolDim2 = fetch_scalar(12);
  VolDim3 = fetch_scalar(13);
  read_mask(path, ds);
  release_text(path);
  path = fetch_text(7);
  run_log_line("Input Image Matrix Filename:%s", path);
  read_images(path, ds);
  release_text(path);

  // Constraints.
  const double requested = host().get_scalar(8);
  run_log_line("number of rows of constraint matrix that mexfunction read:%d", truncate_argument(requested));
  path = fetch_text(9);
  run_log_line("constraint matrix name:%s", path);
  read_constraints(requested, path, ds);
  release_text(path);
  check_study(ds);

  // Step 1.
  run_step1(ds);
  host_printf("\n END OF STEP 1: Carry out voxel-wise Wald test.\n");
  run_log_line("END OF STEP 1: Carry out voxel-wise Wald test.");
  host_printf("\n pointINDX=%d, NopointSurNew=%d, NopointSur=%d, newindex=%d\n", ds.pointINDX,
              NopointSurNew, NopointSur, ds.newindex);
  run_log_line("pointINDX=%d, NopointSurNew=%d, NopointSur=%d, newindex=%d", ds.pointINDX,
               NopointSurNew, NopointSur, ds.newindex);

  // Step 2.
  build_neighbourhoods(ds);
  host_printf("\n END OF STEP 2: Define the neighborhoods at each voxel\n");
  run_log_line("END OF STEP 2: Define the neighborhoods at each voxel");

  // Step 3 and the result files.
  run_step3(ds, OutputDir);

  // Tear-down.
  release_dataset(ds);
  release_text(OutputDir);
  host_printf("\n END OF MEXFUNCTION TORVA.\n");
  run_log_line("END OF MEXFUNCTION TORVA.");
  run_log_close();
}

void abandon_run() {
  run_log_close();
  release_all_arrays();
}

}  // namespace torva
