#include "driver/driver.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "adaptive/adaptive.h"
#include "adaptive/resample.h"
#include "driver/report_page.h"
#include "driver/memory.h"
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
    {"MASK", true, "raw volume (8-bit, 16-bit or float32) or NIfTI; voxels above 0.1 are analysed"},
    {"IMAGELIST", true,
     "text file: one image volume path per line (raw or NIfTI; path[k]: volume k of a 4-D NIfTI), image by "
     "image, components within"},
    {"NCONSTRAINT", false, "number of constraint rows to test (at most NoCovariate*DimSPD - 1 are used)"},
    {"CONSTRAINTFILE", true, "text file: the constraint rows L, the right-hand side b, the listed columns"},
    {"OUTDIR", true, "existing directory for the result volumes and the run log (no trailing /)"},
    {"VolDim1", false, "volume size along the middle axis of every volume file"},
    {"VolDim2", false, "volume size along the fastest axis"},
    {"VolDim3", false, "volume size along the slowest axis"},
};

// A host text argument in host memory, released through the host when its owner goes.
class HostText {
 public:
  HostText(const Run &run, int index) : run_(run), text_(host_text(run, index)) {}
  HostText(const HostText &) = delete;
  HostText &operator=(const HostText &) = delete;
  ~HostText() { reset(); }
  void reset() {
    host_free_text(run_, text_);
    text_ = nullptr;
  }
  const char *get() const { return text_; }

 private:
  const Run &run_;
  char *text_;
};

int fetch_scalar(const Run &run, int index) { return truncate_argument(host_scalar(run, index)); }

// Refuses a host argument the run cannot use: console line, log line, stop. The value is
// shown as the host passed it (before truncation).
[[noreturn]] void refuse_argument(const Run &run, const char *name, double value, const char *why) {
  Text message;
  text_printf(message, "Invalid argument %s = %g: %s", name, value, why);
  host_printf(run, "%s\n", message.data());
  run_log_line(run, "%s", message.data());
  stop_run(StopKind::Input, message.data());
}

// The names of the design's columns from design_columns.txt in the design file's folder: one
// name per line (a trailing carriage return dropped), taken only when the file holds exactly
// NoCovariate non-empty names. Anything else leaves study.CovariateNames empty; the file
// never stops a run and is never mentioned on the console or in the run log.
void read_covariate_names(const Run &run, const char *design_path, Study &study) {
  study.CovariateNames.clear();
  const char *slash = std::strrchr(design_path, '/');
  Text path;
  if (slash)
    text_printf(path, "%.*s/design_columns.txt", static_cast<int>(slash - design_path), design_path);
  else
    text_printf(path, "design_columns.txt");
  struct stat st;
  if (::stat(path.data(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 1 << 20) return;
  File f(path.data(), "rb");
  if (!f) return;
  std::vector<Text> names;
  Text line;
  for (int c = std::fgetc(f.f());; c = std::fgetc(f.f())) {
    if (c == EOF || c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) {
        line.push_back('\0');
        names.push_back(line);
      } else if (c != EOF) {
        return;  // an empty line: not a list of names
      }
      line.clear();
      if (c == EOF) break;
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  if (static_cast<int>(names.size()) == run.NoCovariate) study.CovariateNames = names;
}

// Refuses a study in which step 1 found no voxel to analyse, saying why. When every voxel it
// fitted overflowed, the input behind the overflowing step is named by its largest value: the
// constraints when only the Wald statistics overflowed, else the design.
[[noreturn]] void refuse_no_analysed_voxel(const Run &run, const Study &study, const Step1Results &s1) {
  const int nonfinite = s1.NonFiniteSkipped, overflow = s1.OverflowSkipped;
  const int constant = run.NopointSurNew - nonfinite - overflow;
  if (overflow != 0 && s1.OverflowStatistic == overflow) {
    // The largest |value| of L (rows 1..NoConstraint) and b, 1-based; column NoParam + 1 is b.
    int row = 1, col = 1;
    float largest = -1.0f;
    for (int r = 0; r < run.NoConstraint; ++r)
      for (int c = 0; c <= run.NoParam; ++c) {
        const float v = c < run.NoParam ? study.ConstraintMatrix[r][c] : study.ConstraintRhs[r];
        if (std::fabs(v) > largest) {
          largest = std::fabs(v);
          row = r + 1;
          col = c + 1;
        }
      }
    const float value = col <= run.NoParam ? study.ConstraintMatrix[row - 1][col - 1] : study.ConstraintRhs[row - 1];
    Text where;
    if (col <= run.NoParam) text_printf(where, "L at row %d, column %d", row, col);
    else text_printf(where, "b of row %d", row);
    refuse_input(run, "None of the %d mask voxels can be analysed: the Wald statistic overflows single precision at "
                 "all %d that are neither constant nor non-finite. Constraint file: its largest value is %g (%s); "
                 "rescale the constraints.",
                 run.NopointSurNew, overflow, static_cast<double>(value), where.data());
  }
  if (overflow != 0 && s1.OverflowStatistic == 0) {
    const DesignEntry largest = largest_design_entry(run, study);
    refuse_input(run, "None of the %d mask voxels can be analysed: the fit overflows single precision at all %d that "
                 "are neither constant nor non-finite: their values or the design's (its largest is %g, at row %d, "
                 "column %d of the design matrix file) are too large for it; rescale the images or the covariates.",
                 run.NopointSurNew, overflow, static_cast<double>(largest.value), largest.row, largest.col);
  }
  if (overflow != 0) {
    Text why;
    text_printf(why, "%d overflow single precision in the fit (values too large)", overflow);
    if (nonfinite != 0)
      text_appendf(why, ", %d have a non-finite value (NaN or infinity) in some image", nonfinite);
    if (constant != 0) text_appendf(why, ", %d are constant over all images", constant);
    refuse_input(run, "None of the %d mask voxels can be analysed: %s.", run.NopointSurNew, why.data());
  }
  if (constant == 0)
    refuse_input(run, "None of the %d mask voxels can be analysed: every one has a non-finite value (NaN or "
                 "infinity) in some image.", run.NopointSurNew);
  if (nonfinite == 0)
    refuse_input(run, "None of the %d mask voxels can be analysed: every one is constant over all images.",
                 run.NopointSurNew);
  refuse_input(run, "None of the %d mask voxels can be analysed: %d have a non-finite value (NaN or infinity) "
               "in some image and the other %d are constant over all images.",
               run.NopointSurNew, nonfinite, constant);
}

// An input file that cannot be opened ends the run as a failure once its lines are written.
[[noreturn]] void stop_unopenable(const char *path, const char *what) {
  Text message;
  text_printf(message, "Cannot open the %s: %s", what, path);
  stop_run(StopKind::Input, message.data());
}

const char *const SandwichName[] = {"none", "kc", "md"};

// One run per output folder: an exclusive lock (flock) on OutputDir/TORVA_run.lock held for
// the life of the object, released by the system when the process ends in any way (an
// interrupt, a kill). The lock file stays in the folder: removing it would let a run that has
// just opened it and a later run lock two different files.
class OutputLock {
 public:
  OutputLock() = default;
  OutputLock(const OutputLock &) = delete;
  OutputLock &operator=(const OutputLock &) = delete;
  ~OutputLock() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Takes the lock, or stops the run with "<OutputDir> is in use by another torva run" when
  // another run holds it. A folder in which nothing can be created (missing, not a folder,
  // not writable) is left to the run log's creation, which says so.
  void take(const Run &run, const char *OutputDir) {
    Text path;
    text_printf(path, "%s/TORVA_run.lock", OutputDir);
    int fd = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
      fd = ::open(path.data(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0 || errno != ELOOP) break;
      // A symbolic link planted at the lock's name is removed, never followed.
      if (::unlink(path.data()) != 0) break;
    }
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == EROFS) return;
      stop_output(run, "Cannot lock the output directory %s: %s", OutputDir, std::strerror(errno));
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) stop_output(run, "%s is in use by another torva run", OutputDir);
      stop_output(run, "Cannot lock the output directory %s: %s", OutputDir, std::strerror(err));
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The mask voxels of every slice (along VolDim3).
std::vector<long long> mask_voxels_by_slice(const Run &run, const Study &study) {
  std::vector<long long> count(static_cast<std::size_t>(run.VolDim3), 0);
  for (int z = 0; z < run.VolDim3; ++z)
    for (int y = 0; y < run.VolDim1; ++y)
      for (int x = 0; x < run.VolDim2; ++x)
        if (in_mask(study.MaskVolume[z][y][x])) ++count[static_cast<std::size_t>(z)];
  return count;
}

// Diagnostics of the optional corrections (the console text stays that of the plain analysis).
void report_step1(const Run &run, const RunOptions &options, const Step1Results &s1) {
  if (options.sandwich == 0) return;
  host_diagnostic(run, DiagnosticLevel::Info, "torva: sandwich %s: eigenvalue cap applied at %d of %d voxels in step 1\n",
                  SandwichName[options.sandwich], s1.CapCount, run.NopointSur);
}

void report_step3(const Run &run, const RunOptions &options, const Step3Summary &summary) {
  if (options.sandwich != 0) {
    Text line;
    text_printf(line, "torva: sandwich %s: eigenvalue cap applied at scales 1 to 6 at", SandwichName[options.sandwich]);
    for (int h = 1; h <= 6; ++h) text_appendf(line, " %d", summary.cap_count[h]);
    host_diagnostic(run, DiagnosticLevel::Info, "%s voxels\n", line.data());
  }
  if (options.fdr > 0.0)
    for (int h : {1, 5, 6})
      host_diagnostic(run, DiagnosticLevel::Info, "torva: FDR: %d voxels with adjusted p < %g at scale %d\n",
                      summary.fdr_count[h], options.fdr, h);
}

// While on, console text is held back instead of shown; a stop or a bad allocation that
// leaves the scope while text is held shows it first, so a refusal still explains itself.
// The run's other host operations are passed through unchanged.
class QuietConsole {
 public:
  QuietConsole(const Run &run, bool on) : run_(run), on_(on) {
    if (!on_) return;
    saved_ = &host(run);
    ops_ = *saved_;
    ops_.context = this;
    ops_.print = withhold;
    ops_.pause = pass_pause;
    ops_.get_scalar = pass_scalar;
    ops_.get_text = pass_text;
    ops_.progress = saved_->progress ? pass_progress : nullptr;
    ops_.diagnostic = saved_->diagnostic ? pass_diagnostic : nullptr;
    swap_.emplace(run, &ops_);
  }
  QuietConsole(const QuietConsole &) = delete;
  QuietConsole &operator=(const QuietConsole &) = delete;
  // Console text shows again; what was withheld is dropped.
  void release() {
    if (!on_) return;
    on_ = false;
    swap_.reset();
    withheld_.clear();
  }
  ~QuietConsole() {
    if (!on_) return;
    swap_.reset();
    if (!withheld_.empty()) host(run_).print(host(run_).context, withheld_.data());
  }

 private:
  static QuietConsole &of(void *context) { return *static_cast<QuietConsole *>(context); }
  static void withhold(void *context, const char *text) {
    Text &t = of(context).withheld_;
    if (!t.empty()) t.pop_back();  // the terminating zero
    t.insert(t.end(), text, text + std::strlen(text));
    t.push_back('\0');
  }
  static void pass_pause(void *context) { of(context).saved_->pause(of(context).saved_->context); }
  static double pass_scalar(void *context, int index) {
    return of(context).saved_->get_scalar(of(context).saved_->context, index);
  }
  static char *pass_text(void *context, int index) {
    return of(context).saved_->get_text(of(context).saved_->context, index);
  }
  static void pass_progress(void *context, const char *what, long done, long total) {
    of(context).saved_->progress(of(context).saved_->context, what, done, total);
  }
  static void pass_diagnostic(void *context, DiagnosticLevel level, const char *text) {
    of(context).saved_->diagnostic(of(context).saved_->context, level, text);
  }

  const Run &run_;
  bool on_;
  const HostOps *saved_ = nullptr;
  HostOps ops_{};
  Text withheld_;
  std::optional<HostSwap> swap_;
};

// The most mask voxels in any `slices` consecutive slices of the slowest axis (all of them
// when the grid has fewer), from the mask voxels of every slice: no window of that many
// slices holds more analysed voxels.
long most_in_consecutive_slices(const std::vector<long long> &per_slice, int slices) {
  long long most = 0, run = 0;
  for (std::size_t z = 0; z < per_slice.size(); ++z) {
    run += per_slice[z];
    if (z >= static_cast<std::size_t>(slices)) run -= per_slice[z - static_cast<std::size_t>(slices)];
    most = std::max(most, run);
  }
  return static_cast<long>(most);
}


// The refusals of options that need each other; the run's cancellation cleared and its
// workers set for the start.
// Returns the worker threads asked for: as asked (or the cores this process may use), at
// most MaxWorkerThreads; once the mask is read, at most one per mask voxel is started.
int start_run(const Run &run, const RunOptions &options) {
  // Options that need each other are refused as the option table refuses a bad value, before
  // anything is read or written (the stand-alone shows the stop on standard error, status 2).
  if (options.calibrate && options.fwe == 0) {
    const char *refusal = "--calibrate: the calibrated maps pool the resamples of --fwe, so it needs --fwe wild|perm";
    if (is_root_process(run)) host_diagnostic(run, DiagnosticLevel::Info, "torva: %s\n", refusal);
    stop_run(StopKind::Usage, refusal);
  }
  clear_cancel(run);
  // Nothing runs on the worker threads before the mask is read.
  const int asked_workers = std::min(options.threads > 0 ? options.threads : available_cores(), MaxWorkerThreads);
  set_worker_count(run, 1);
  // A permutation changes the design, and with it every voxel's working covariance: only the
  // wild bootstrap's resamples can keep the observed one.
  if (options.fwe == 2 && options.fwe_refit == 1) {
    const char *message = "--fwe-refit fixed applies to --fwe wild only: --fwe perm permutes the design, so each of "
                          "its resamples refits in full.";
    host_printf(run, "%s\n", message);
    stop_run(StopKind::Usage, message);
  }
  return asked_workers;
}

// Opens the run log in the output directory (an in-memory run keeps its text instead) and
// records the folder in it. The
// folder is locked for this run first, before anything in it is touched. The lists of result
// files and the report page left there by an earlier run go next: a list only ever names
// files of the run that wrote it. A dry run opens nothing. In a group of processes the folder
// is rank 0's.
void open_run_log(const Run &run, const char *OutputDir, bool dry, const InMemoryRun *memory, OutputLock &lock) {
  if (!dry && memory) {
    run_log_open_text(run, *memory->log);
  } else if (!dry) {
    if (is_root_process(run)) lock.take(run, OutputDir);
    remove_earlier_list(run, OutputDir);
    Text log_path;
    text_printf(log_path, "%s/TORVA_run_log.txt", OutputDir);
    if (!run_log_open(run, log_path.data())) {
      Text message;
      text_printf(message, "Cannot create the run log %s (does the output directory exist and is it writable?)",
                  log_path.data());
      host_printf(run, "%s\n", message.data());
      stop_run(StopKind::Output, message.data());
    }
  }
  run_log_line(run, "Output directory:%s", OutputDir);
}

// The resampling options of the run; the options that change results are recorded in the run
// log (the plain run's log is unchanged).
FweOptions log_result_options(const Run &run, const RunOptions &options) {
  if (options.sandwich != 0) run_log_line(run, "Sandwich covariance correction: %s", SandwichName[options.sandwich]);
  if (options.fdr > 0.0) run_log_line(run, "FDR-adjusted maps at q = %g", options.fdr);
  FweOptions fwe;
  fwe.scheme = options.fwe == 1 ? FweScheme::wild : options.fwe == 2 ? FweScheme::perm : FweScheme::none;
  fwe.resamples = options.resamples;
  fwe.seed = options.fwe_seed;
  fwe.refit = options.fwe_refit == 1 ? FweRefit::fixed : FweRefit::full;
  if (fwe.scheme != FweScheme::none)
    run_log_line(run, "Family-wise error by resampling: %s, %d resamples, seed %d", fwe_scheme_name(fwe.scheme),
                 fwe.resamples, fwe.seed);
  if (fwe.scheme == FweScheme::wild && fwe.refit == FweRefit::fixed)
    run_log_line(run, "Resamples refitted with each voxel's working covariance fixed at its observed estimate "
                 "(--fwe-refit fixed)");
  fwe.calibrate = options.calibrate;
  if (fwe.calibrate)
    run_log_line(run, "Calibrated p-values: each voxel against the resampled null of its neighbour-count class");
  return fwe;
}

// The four leading scalars, recorded and checked; NoParam follows from them. Nothing is sized
// by them until the input files confirm it: the time table by the time-point file, the design
// by the design file; only the constraint arrays follow from NoParam, known here to be at
// most 100.
void read_model_scalars(Run &run) {
  const double dimspd = host_scalar(run, 0);
  run.DimSPD = truncate_argument(dimspd);
  run_log_raw(run, "Dimension of response that mexfunction read:%d\n", run.DimSPD);
  const double subjects = host_scalar(run, 1);
  run.NoSubject = truncate_argument(subjects);
  run_log_line(run, "number of subjects that mexfunction read:%d", run.NoSubject);
  const double covariates = host_scalar(run, 2);
  run.NoCovariate = truncate_argument(covariates);
  run_log_line(run, "number of covairiates that mexfunction read:%d", run.NoCovariate);
  const double max_time_point = host_scalar(run, 3);
  run.MaxTimePoint = truncate_argument(max_time_point);
  run_log_line(run, "maximum number of timepoint for each suject that mexfunction read:%d", run.MaxTimePoint);
  if (run.DimSPD < 1) refuse_argument(run, "DimSPD", dimspd, "there must be at least one response component");
  if (run.NoSubject < 1) refuse_argument(run, "NoSubject", subjects, "there must be at least one subject");
  if (run.NoSubject == INT_MAX)
    refuse_argument(run, "NoSubject", subjects, "at most 2147483646 subjects are supported");
  if (run.NoCovariate < 1) refuse_argument(run, "NoCovariate", covariates, "there must be at least one covariate");
  if (run.MaxTimePoint < 0) refuse_argument(run, "MaxTimePoint", max_time_point, "it cannot be negative");
  check_model_size(run);
  run.NoParam = run.NoCovariate * run.DimSPD;
}

// Reads the study's files in the order of the host arguments (a dry run reads no image) and
// checks the study. Starts the worker threads once the mask is known and, in a group of
// processes, shares out the slices. Returns the mask voxels of every slice.
std::vector<long long> read_study_files(Run &run, StudyInput &input, Study &study, bool in_memory, bool dry, bool report,
                                        int asked_workers) {
  // Arrays sized by NoParam alone, before any input file is opened.
  allocate_startup_arrays(run, study);
  study.KeepUnderlay = report;

  // Subjects, time points and design.
  {
    HostText path(run, 4);
    run_log_line(run, "file name containing Time points that mexfunction read:%s", path.get());
    if (!input.time_points(run, path.get(), study)) stop_unopenable(path.get(), "time-point file");
  }
  {
    HostText path(run, 5);
    run_log_line(run, "design matrix file name:%s", path.get());
    if (!input.design(run, path.get(), study)) stop_unopenable(path.get(), "design matrix file");
    if (!in_memory) read_covariate_names(run, path.get(), study);
  }

  // Mask and images.
  {
    HostText path(run, 6);
    run_log_line(run, "mask image name:%s", path.get());
    run.VolDim1 = fetch_scalar(run, 11);
    run.VolDim2 = fetch_scalar(run, 12);
    run.VolDim3 = fetch_scalar(run, 13);
    input.mask(run, path.get(), study);
  }
  set_worker_count(run, std::max(1, std::min(asked_workers, run.NopointSurNew)));
  // In a group of processes each reads and analyses a slab of the grid's slices.
  std::vector<long long> slice_mask = mask_voxels_by_slice(run, study);
  share_slices(run, slice_mask.data(), run.VolDim3);
  if (!dry) {
    HostText path(run, 7);
    run_log_line(run, "Input Image Matrix Filename:%s", path.get());
    input.images(run, path.get(), study);
  }

  // Constraints.
  {
    const double requested = host_scalar(run, 8);
    run_log_line(run, "number of rows of constraint matrix that mexfunction read:%d", truncate_argument(requested));
    HostText path(run, 9);
    run_log_line(run, "constraint matrix name:%s", path.get());
    input.constraints(run, requested, path.get(), study);
  }
  check_study(run, study);
  return slice_mask;
}

// The storage layout of a run: the sizes its peak is predicted from, the memory this process
// may use (0 when not known) and the layout chosen.
struct StoragePlan {
  StudySizes sizes;
  std::size_t available = 0;
  Layout layout{};
};

// The storage layout from the predicted peak and the memory this process may use. The sizes
// keep a pointer to slice_mask, which must outlive the plan's use.
StoragePlan plan_storage(const Run &run, const RunOptions &options, const Study &study, const FweOptions &fwe,
                         const FweInputs &fwe_inputs, const std::vector<long long> &slice_mask, bool in_memory,
                         bool report, bool dry) {
  StoragePlan plan;
  StudySizes &sizes = plan.sizes;
  sizes.nvoxel = run.NopointSurNew;
  sizes.ngrid = run.NoVoxel;
  sizes.dim3 = run.VolDim3;
  sizes.dim1 = run.VolDim1;
  sizes.dim2 = run.VolDim2;
  sizes.nsubject = run.NoSubject;
  sizes.time_count = study.TimeCount;
  sizes.total_images = run.TotalImg;
  sizes.dimspd = run.DimSPD;
  sizes.ncovariate = run.NoCovariate;
  sizes.nparam = run.NoParam;
  sizes.nconstraint = run.NoConstraint;
  sizes.workers = worker_count(run);
  sizes.corrected = options.sandwich != 0;
  sizes.fdr = options.fdr > 0.0;
  sizes.window = most_in_consecutive_slices(slice_mask, WindowSlices);
  // An in-memory run keeps every result map: per scale 1, 5 and 6 the estimates and variances
  // and the Wald, raw p, corrected p (and FDR) maps.
  if (in_memory) sizes.kept_maps = 3 * (2 * run.NoParam + 3 + (sizes.fdr ? 1 : 0));
  sizes.report = report;
  sizes.nifti = !in_memory && (study.MaskIsNifti || options.nifti);
  sizes.ranks = dry && options.ranks > 0 ? options.ranks : process_count(run);
  sizes.slice_mask = slice_mask.data();
  if (fwe.scheme != FweScheme::none) {
    sizes.fwe = options.fwe;
    sizes.resamples = fwe_inputs.B > 0 ? fwe_inputs.B : fwe.resamples;
    sizes.fwe_refit = fwe.scheme == FweScheme::wild && fwe.refit == FweRefit::fixed ? 1 : 0;
    sizes.calibrate = fwe.calibrate;
  }
  // In a group of processes the layout is the same on every one (the halo rows they send
  // each other have its form): the busiest process's prediction against the least memory.
  std::size_t available = available_memory();
  if (process_count(run) > 1) {
    const double least = -process_max(run, available > 0 ? -static_cast<double>(available) : -HUGE_VAL);
    available = std::isinf(least) ? 0 : static_cast<std::size_t>(least);
    // Processes on machines of different sizes may start different numbers of workers (the
    // default follows the cores); the prediction counts the most any of them starts.
    sizes.workers = static_cast<int>(process_max(run, static_cast<double>(sizes.workers)));
  }
  plan.available = available;
  plan.layout = options.storage > 0 ? static_cast<Layout>(options.storage - 1) : choose_layout(sizes, available);
  return plan;
}

constexpr double MiB = 1024.0 * 1024.0;

// The console text of a dry run: what the run would analyse, start and take.
void show_dry_run(const Run &run, const StoragePlan &plan, const FweOptions &fwe, int asked_workers) {
  const StudySizes &sizes = plan.sizes;
  host_printf(run, "Analysed voxels: at most %d (mask voxels)\n", run.NopointSurNew);
  if (worker_count(run) < asked_workers)
    host_printf(run, "Worker threads: %d (at most one per mask voxel; %d asked for)\n", worker_count(run), asked_workers);
  else
    host_printf(run, "Worker threads: %d\n", worker_count(run));
  if (sizes.ranks > 1)
    host_printf(run, "Processes: %d, each holding a slab of the grid's slices; the figures are the busiest one's\n",
                sizes.ranks);
  for (int l = 0; l < NoLayout; ++l) {
    const Layout each = static_cast<Layout>(l);
    host_printf(run, "Predicted peak memory: %.1f MiB with %s%s\n",
                static_cast<double>(predicted_peak(sizes, each)) / MiB, layout_name(each),
                each == plan.layout ? " (chosen)" : "");
  }
  if (fwe.scheme != FweScheme::none)
    host_printf(run, "Resampling stage (--fwe %s): %.1f MiB beside step 3's arrays%s, in the predictions above\n",
                fwe_scheme_name(fwe.scheme), static_cast<double>(fwe_stage_bytes(sizes)) / MiB,
                sizes.ranks > 1 ? " of every analysed voxel, which each process holds for its resamples" : "");
  if (plan.available > 0)
    host_printf(run, "Memory this process may use: %.1f MiB\n", static_cast<double>(plan.available) / MiB);
  else
    host_printf(run, "Memory this process may use: not known\n");
}

// Refuses a run whose resampling stage would not fit, states the layout chosen on the
// diagnostics channel and returns what step 3 keeps under it.
Step3Layout take_storage(const Run &run, const StoragePlan &plan, const FweOptions &fwe) {
  const StudySizes &sizes = plan.sizes;
  const Layout layout = plan.layout;
  const std::size_t available = plan.available;
  // The resamples come after the whole analysis: a run whose resampling stage would not fit
  // is refused before step 1 rather than after it.
  if (fwe.scheme != FweScheme::none && available > 0 && predicted_peak(sizes, layout) > available)
    refuse_input(run, "--fwe %s needs a predicted peak of %.1f MiB (%.1f MiB of it for the resampling stage), but this "
                 "process may use %.1f MiB; see --dry-run.",
                 fwe_scheme_name(fwe.scheme), static_cast<double>(predicted_peak(sizes, layout)) / MiB,
                 static_cast<double>(fwe_stage_bytes(sizes)) / MiB, static_cast<double>(available) / MiB);
  Text line;
  text_printf(line, "torva: storage: %s (", layout_name(layout));
  if (layout_windows_products(layout))
    text_appendf(line, "a window of at most %ld of %d voxels, ", sizes.window, run.NopointSurNew);
  text_appendf(line, "predicted peak %.0f MiB", static_cast<double>(predicted_peak(sizes, layout)) / MiB);
  if (available > 0) text_appendf(line, ", %.0f MiB available", static_cast<double>(available) / MiB);
  host_diagnostic(run, DiagnosticLevel::Info, "%s)\n", line.data());
  Step3Layout step3;
  step3.products = layout_keeps_products(layout);
  if (layout_windows_products(layout)) step3.window = sizes.window;
  return step3;
}

SandwichKind sandwich_kind(const RunOptions &options) {
  return options.sandwich == 1 ? SandwichKind::kc : options.sandwich == 2 ? SandwichKind::md : SandwichKind::none;
}

// How step 1 runs: the run's correction and the working inverses' form of the layout.
Step1Options step1_options(SandwichKind sandwich, Layout layout) {
  Step1Options step1;
  step1.sandwich = sandwich;
  step1.rebuild_working_inverse = layout_rebuilds(layout);
  return step1;
}

// The report's picture of the visits needs the times, which go after step 1 (rescaled,
// subject by subject); only a study whose design columns are named shows it.
std::vector<float> visit_times_for_report(const Run &run, const Study &study, bool report) {
  std::vector<float> visit_times;
  if (report && !study.CovariateNames.empty())
    for (int j = 1; j <= run.NoSubject; ++j)
      for (int k = 1; k <= study.TimeCount[j]; ++k) visit_times.push_back(study.TimePoint[j][k]);
  return visit_times;
}

// The study's arrays that only step 1 reads, released as soon as it returns, before anything
// more is allocated.
void release_step1_inputs(Study &study) {
  study.MaskVolume.reset();
  study.TimePoint.reset();
  study.ImageOffset.reset();
  study.PairOffset.reset();
}

// Step 1, the release of what only it reads of the study, and its console and log lines;
// refuses a study with no voxel to analyse.
void step1_phase(Run &run, const RunOptions &options, const RunObserver *observer, const Step1Options &step1,
                 Study &study, Step1Results &s1) {
  run_step1(run, study, s1, step1);
  release_step1_inputs(study);
  if (run.NopointSur == 0) refuse_no_analysed_voxel(run, study, s1);
  host_printf(run, "\n END OF STEP 1: Carry out voxel-wise Wald test.\n");
  run_log_line(run, "END OF STEP 1: Carry out voxel-wise Wald test.");
  host_printf(run, "\n pointINDX=%d, NopointSurNew=%d, NopointSur=%d, newindex=%d\n", s1.pointINDX,
              run.NopointSurNew, run.NopointSur, s1.newindex);
  run_log_line(run, "pointINDX=%d, NopointSurNew=%d, NopointSur=%d, newindex=%d", s1.pointINDX,
               run.NopointSurNew, run.NopointSur, s1.newindex);
  report_step1(run, options, s1);
  if (observer && observer->step1)
    observer->step1(observer->context, s1.AnalysedFlag, static_cast<long>(run.NoVoxel), s1.NonFiniteSkipped);
}

// After step 2: step 1's voxel numbers and coordinates, which only step 2 reads. AnalysedFlag
// stays: the result volumes are written through it.
void release_voxel_positions(Step1Results &s1) {
  s1.VoxelIndex.reset();
  s1.VoxelCoord.reset();
}

// Step 2, the release of what only it reads of step 1's results, and its console and log
// lines.
void step2_phase(const Run &run, Step1Results &s1, Neighbourhoods &nb) {
  build_neighbourhoods(run, s1, nb);
  release_voxel_positions(s1);
  host_printf(run, "\n END OF STEP 2: Define the neighborhoods at each voxel\n");
  run_log_line(run, "END OF STEP 2: Define the neighborhoods at each voxel");
}

// The grid of the NIfTI twins of the result files, or null when none are written: the mask's
// grid when the mask is NIfTI, or on request the grid of the NIfTI inputs (a plain grid of
// 1 mm voxels, built in plain, when every input is raw).
const NiftiGeometry *result_grid(const Run &run, const RunOptions &options, const Study &study, bool in_memory,
                                 NiftiGeometry &plain) {
  if (in_memory || !(study.MaskIsNifti || options.nifti)) return nullptr;
  if (study.HasNiftiGrid) return &study.NiftiGrid.geometry;
  plain.dim[0] = 3;
  plain.dim[1] = run.VolDim2;
  plain.dim[2] = run.VolDim1;
  plain.dim[3] = run.VolDim3;
  for (int r = 0; r < 4; ++r) plain.qto_xyz[r][r] = plain.sto_xyz[r][r] = 1.0;
  return &plain;
}

// Where step 3 puts what it produces beside the result files.
struct Step3Outputs {
  const InMemoryRun *memory;
  const char *OutputDir;
  const NiftiGeometry *nifti;
  Step3Maps *maps;        // the report's maps, or null
  FweReport *fwe_report;  // the report's resampling figures, or null
};

// Step 3 and the result files, then its diagnostics. With --fwe the resampling stage follows
// step 3 (run_step3_with_fwe), taking over from s1, s3 and nb what its refits rewrite
// (hand_on_to_resamples).
Step3Summary step3_phase(const Run &run, const RunOptions &options, const FweOptions &fwe, SandwichKind sandwich, Study &study,
                         FweInputs &fwe_inputs, Step1Results &s1, Neighbourhoods &nb, Step3Arrays &s3,
                         const Step3Layout &step3, const Step3Outputs &to) {
  TestOptions tests;
  tests.sandwich = sandwich;
  tests.fdr = options.fdr;
  const InMemoryRun *memory = to.memory;
  const Step3Summary summary =
      fwe.scheme != FweScheme::none
          ? run_step3_with_fwe(run, study, fwe_inputs, s1, nb, s3, memory ? memory->results : nullptr, to.OutputDir,
                               tests, to.nifti, to.maps, step3, to.fwe_report)
      : memory ? run_step3(run, study, s1, nb, s3, *memory->results, tests, nullptr, step3)
               : run_step3(run, study, s1, nb, s3, to.OutputDir, tests, to.nifti, to.maps, step3);
  report_step3(run, options, summary);
  return summary;
}


// What the report page reads beside the study and step 1's results: the visit times, the grid
// of the NIfTI twins (nifti, null when none are written; plain when built here), step 3's
// maps, resampling figures and summary.
struct PageInputs {
  std::vector<float> visit_times;
  NiftiGeometry plain;
  const NiftiGeometry *nifti = nullptr;
  Step3Maps maps;
  FweReport fwe_report;
  Step3Summary summary;
};

// The report page of the complete run, with the time it took since started. The
// neighbourhoods are released first: the page needs none of them.
void write_report_page(const Run &run, const char *OutputDir, std::chrono::steady_clock::time_point started, double fdr,
                       Study &study, Step1Results &s1, Neighbourhoods &nb, const PageInputs &page) {
  nb = Neighbourhoods();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  write_run_report(run, OutputDir, study, s1, page.maps, page.summary, fdr, page.nifti != nullptr, seconds,
                   page.visit_times, &page.fwe_report);
}

// Releases the stages' records in reverse order, then the last console and log lines; the
// run log is closed.
void finish_run(const Run &run, Study &study, Step1Results &s1, Neighbourhoods &nb, Step3Arrays &s3,
                FweInputs &fwe_inputs, HostText &OutputDir) {
  fwe_inputs = FweInputs();
  s3 = Step3Arrays();
  nb = Neighbourhoods();
  s1 = Step1Results();
  study = Study();
  OutputDir.reset();
  host_printf(run, "\n END OF MEXFUNCTION TORVA.\n");
  run_log_line(run, "END OF MEXFUNCTION TORVA.");
  run_log_close(run);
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

void run_analysis(Run &run, const RunOptions &options) { run_analysis(run, options, nullptr, nullptr); }

void run_analysis(Run &run, const RunOptions &options, const RunObserver *observer) {
  run_analysis(run, options, observer, nullptr);
}

void run_analysis(Run &run, const RunOptions &options, const RunObserver *observer, const InMemoryRun *memory) {
  const auto started = std::chrono::steady_clock::now();
  const int asked_workers = start_run(run, options);
  const bool dry = options.dry_run;
  // An in-memory run writes no report page and no NIfTI copies.
  const bool report = options.report && !memory;
  StudyFiles files;
  StudyInput &input = memory ? *memory->study : files;

  // The run log, closed when the run ends or unwinds; the output folder's lock is released
  // after it. A dry run keeps the readers' echo off the console unless it stops.
  OutputLock lock;
  RunLogScope log_scope(run);
  HostText OutputDir(run, 10);
  QuietConsole quiet(run, dry);
  try {
    open_run_log(run, OutputDir.get(), dry, memory, lock);
    const FweOptions fwe = log_result_options(run, options);
    read_model_scalars(run);

    // The stages' records, declared in the order of the stages so that they are released in
    // the reverse order (on a stop too).
    Study study;
    Step1Results s1;
    Neighbourhoods nb;
    Step3Arrays s3;
    const std::vector<long long> slice_mask =
        read_study_files(run, input, study, memory != nullptr, dry, report, asked_workers);
    // The resampling stage's record: it keeps what steps 1 and 3 release; perm refuses here,
    // before any result.
    FweInputs fwe_inputs;
    if (fwe.scheme != FweScheme::none && !dry) fwe_prepare(run, study, fwe, fwe_inputs);
    const StoragePlan plan =
        plan_storage(run, options, study, fwe, fwe_inputs, slice_mask, memory != nullptr, report, dry);
    if (dry) {
      quiet.release();
      show_dry_run(run, plan, fwe, asked_workers);
      return;
    }
    const Step3Layout step3 = take_storage(run, plan, fwe);

    const SandwichKind sandwich = sandwich_kind(options);
    PageInputs page;
    page.visit_times = visit_times_for_report(run, study, report);
    // Each stage writes its own record alone: what passes on to a later stage's record is
    // moved by a named hand-on, and what no later stage reads goes by a named release in the
    // phase that last reads it.
    hand_on_responses(study, s1);
    step1_phase(run, options, observer, step1_options(sandwich, plan.layout), study, s1);
    step2_phase(run, s1, nb);
    page.nifti = result_grid(run, options, study, memory != nullptr, page.plain);
    hand_on_to_step3(study, s1, s3);
    page.summary = step3_phase(run, options, fwe, sandwich, study, fwe_inputs, s1, nb, s3, step3,
                               Step3Outputs{memory, OutputDir.get(), page.nifti, report ? &page.maps : nullptr,
                                            report ? &page.fwe_report : nullptr});
    // The report page of the complete run (in a group of processes, rank 0's).
    if (report && is_root_process(run))
      write_report_page(run, OutputDir.get(), started, options.fdr, study, s1, nb, page);
    finish_run(run, study, s1, nb, s3, fwe_inputs, OutputDir);
  } catch (RunStop &stop) {
    // A fatal numeric error's lines go to the console the stop found (a dry run's withheld
    // text, shown as the quiet console goes, then ends with its message).
    show_numeric_stop(run, stop);
    throw;
  }
}

}  // namespace torva
