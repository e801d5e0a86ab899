// P-values of the Wald statistics, their -log10 transforms and every result file.
#include "adaptive/results.h"

#include <cstdarg>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "adaptive/adaptive.h"

namespace torva {

float raw_p_value(float W, int n, int q) {
  // The scaled statistic is formed in single precision before it is widened: its low bits
  // reach the p-value.
  const float scaled = std::fabs(W) * static_cast<float>(n - q);
  const double F = static_cast<double>(scaled) / static_cast<double>((n - 1) * q);
  const double x = static_cast<double>(n - q) / (static_cast<double>(n - q) + static_cast<double>(q) * F);
  const double p = betai(0.5 * static_cast<double>(n - q), 0.5 * static_cast<double>(q), x);
  const float stored = static_cast<float>(p);
  return stored <= 0.0f ? 0.0f : stored;
}

float corrected_p_value(float raw, int count) {
  const float c = static_cast<float>(count) * raw;
  return c >= 1.0f ? 1.0f : c;
}

float neg_log10(float p, float zero_value) {
  if (std::fabs(p) == 0.0f) return zero_value;
  return static_cast<float>(-std::log10(static_cast<double>(p)));
}

void result_file_failure(const Run &run, ResultFiles &rf, const char *path, int err) {
  rf.list.close();
  rf.nifti_list.close();
  if (err != 0) stop_output(run, "Cannot write the result file %s: %s", path, std::strerror(err));
  stop_output(run, "Cannot write the result file %s", path);
}

namespace {

// Removes OutputDir/name; false (errno set) when something stands there that cannot be
// removed. A missing file, or a folder that is not one, is nothing to remove.
bool remove_earlier(const char *OutputDir, const char *name, Text &path) {
  text_printf(path, "%s/%s", OutputDir, name);
  return unlink(path.data()) == 0 || errno == ENOENT || errno == ENOTDIR;
}

[[noreturn]] void stop_removal(const Run &run, const char *what, const char *path) {
  stop_output(run, "Cannot remove the earlier %s %s: %s", what, path, std::strerror(errno));
}

// Opens path afresh for writing (create_fresh_file: never through a link planted there).
File fresh_stream(const char *path, const char *mode) {
  const int fd = create_fresh_file(path);
  if (fd < 0) return File();
  std::FILE *f = fdopen(fd, mode);
  if (!f) {
    const int saved = errno;
    close(fd);
    errno = saved;
  }
  return File(f);
}

}  // namespace

void remove_earlier_list(const Run &run, const char *OutputDir) {
  if (!is_root_process(run)) return;  // in a group of processes the lists and the page are rank 0's
  Text path;
  for (const char *name : {"OutputFilenames.txt", "OutputNifti.txt"})
    if (!remove_earlier(OutputDir, name, path)) stop_removal(run, "list", path.data());
  // A directory in the page's way is left to the page's own writing, which reports it.
  if (!remove_earlier(OutputDir, "report.html", path) && errno != EISDIR) stop_removal(run, "report page", path.data());
}

// In a group of processes the result files are rank 0's alone (the values of the other
// processes' voxels are gathered to it).
void result_files_open(const Run &run, ResultFiles &rf, const char *OutputDir, const NiftiGeometry *nifti) {
  rf.dir = OutputDir;
  rf.nifti = nifti;
  if (!is_root_process(run)) return;
  text_printf(rf.list_name, "%s/OutputFilenames.txt", OutputDir);
  rf.list = fresh_stream(rf.list_name.data(), "w");
  if (!rf.list) result_file_failure(run, rf, rf.list_name.data());
  if (nifti) {
    text_printf(rf.nifti_list_name, "%s/OutputNifti.txt", OutputDir);
    rf.nifti_list = fresh_stream(rf.nifti_list_name.data(), "w");
    if (!rf.nifti_list) result_file_failure(run, rf, rf.nifti_list_name.data());
  }
}

void result_files_close(const Run &run, ResultFiles &rf) {
  if (!is_root_process(run)) return;
  if (rf.list.close() != 0) result_file_failure(run, rf, rf.list_name.data());
  if (rf.nifti_list.close() != 0) result_file_failure(run, rf, rf.nifti_list_name.data());
}

namespace {

// Values of a grid of total values that write_result_volume converts and writes at a time.
std::size_t chunk_values_of(std::size_t total) { return total < 65536 ? total : 65536; }

// A file written under a temporary name (created afresh, never through a link) and
// registered with the run's interrupt handler; removed when the writing ends before it is
// renamed, on every path (a stop included).
struct PartialFile {
  const Run &run;
  const char *path;
  int fd = -1;     // the new file's descriptor, -1 when it cannot be created
  int error = 0;   // then the system's reason
  int slot = -1;
  bool done = false;
  PartialFile(const Run &r, const char *p) : run(r), path(p) {
    slot = partial_file_set(run, p);
    fd = create_fresh_file(p);
    if (fd < 0) error = errno;
  }
  PartialFile(const PartialFile &) = delete;
  PartialFile &operator=(const PartialFile &) = delete;
  // Renames the complete file to its name (replacing whatever stands there, a link
  // included, never following it); false with errno set when it cannot.
  bool finish(const char *name) {
    if (std::rename(path, name) != 0) return false;
    done = true;
    return true;
  }
  ~PartialFile() {
    if (!done) {
      const int saved = errno;
      unlink(path);
      errno = saved;
    }
    partial_file_clear(run, slot);
  }
};

}  // namespace

void write_result_volume(const Run &run, ResultFiles &rf, const char *path, const float *values,
                         const int *AnalysedFlag, const float *report_wald, const NiftiIntent &intent) {
  if (!is_root_process(run)) return;
  text_printf(rf.partial_name, "%s.partial", path);
  PartialFile partial(run, rf.partial_name.data());
  File f;
  if (partial.fd >= 0) {
    f = File(fdopen(partial.fd, "wb"));
    if (!f) close(partial.fd);
  }
  if (!f) result_file_failure(run, rf, path, partial.fd < 0 ? partial.error : errno);

  // The NIfTI twin receives the same values chunk by chunk.
  std::optional<PartialFile> twin_partial;  // before the writer: its stream closes first
  NiftiWriter twin;
  if (rf.nifti) {
    const std::size_t n = std::strlen(path);
    const std::size_t stem = n >= 4 && std::strcmp(path + n - 4, ".dat") == 0 ? n - 4 : n;
    rf.nifti_name.assign(path, path + stem);
    rf.nifti_name.push_back('\0');
    text_appendf(rf.nifti_name, ".nii.gz");
    text_printf(rf.nifti_partial_name, "%s.partial", rf.nifti_name.data());
    twin_partial.emplace(run, rf.nifti_partial_name.data());
    // A map without a description of its own is described by its file name.
    NiftiIntent described = intent;
    Text fallback;
    if (!described.description || !described.description[0]) {
      const char *slash = std::strrchr(path, '/');
      const char *base = slash ? slash + 1 : path;
      text_printf(fallback, "torva %.*s", static_cast<int>(path + stem - base), base);
      described.description = fallback.data();
    }
    Text error;
    const int fd = twin_partial->fd;
    if (fd < 0 || !nifti_write_begin(twin, fd, rf.nifti_name.data(), *rf.nifti, described, error))
      result_file_failure(run, rf, rf.nifti_name.data(), fd < 0 ? twin_partial->error : 0);
  }

  const std::size_t total = static_cast<std::size_t>(run.NoVoxel);
  const std::size_t chunk_values = chunk_values_of(total);
  std::vector<unsigned char> chunk(4 * chunk_values);
  std::vector<float> chunk_floats(chunk_values);
  bool ok = true;
  int k = 1;
  for (std::size_t first = 1; first <= total && ok; first += chunk_values) {
    const std::size_t n = std::min(chunk_values, total - first + 1);
    const int from = k;
    k = scatter_to_grid(values, AnalysedFlag, first, first + n - 1, k, chunk_floats.data());
    if (report_wald)
      for (int a = from; a < k; ++a)
        if (values[a] <= 0.0f) host_printf(run, "[%f] %f", values[a], report_wald[a]);
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t bits;
      std::memcpy(&bits, &chunk_floats[i], 4);
      unsigned char *out = chunk.data() + 4 * i;
      out[0] = static_cast<unsigned char>(bits & 0xffu);
      out[1] = static_cast<unsigned char>((bits >> 8) & 0xffu);
      out[2] = static_cast<unsigned char>((bits >> 16) & 0xffu);
      out[3] = static_cast<unsigned char>((bits >> 24) & 0xffu);
    }
    ok = std::fwrite(chunk.data(), 1, 4 * n, f.f()) == 4 * n;
    if (rf.nifti) nifti_write_values(twin, chunk_floats.data(), n);
  }
  int err = ok ? 0 : errno;
  if (f.close() != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) result_file_failure(run, rf, path, err);
  // Both files complete before either takes its name; an incomplete twin is removed.
  if (rf.nifti) {
    Text error;
    if (!nifti_write_end(twin, rf.nifti_name.data(), error)) result_file_failure(run, rf, rf.nifti_name.data());
  }
  if (!partial.finish(path)) result_file_failure(run, rf, path);

  // Listed once complete under its own name; the list reaches the file line by line.
  if (std::fprintf(rf.list.f(), "%s\n", path) < 0 || std::fflush(rf.list.f()) != 0)
    result_file_failure(run, rf, rf.list_name.data());

  // The twin, likewise renamed, then listed.
  if (rf.nifti) {
    if (!twin_partial->finish(rf.nifti_name.data())) result_file_failure(run, rf, rf.nifti_name.data());
    if (std::fprintf(rf.nifti_list.f(), "%s\n", rf.nifti_name.data()) < 0 ||
        std::fflush(rf.nifti_list.f()) != 0)
      result_file_failure(run, rf, rf.nifti_list_name.data());
  }
}

namespace {

// Descriptions stored in the twins' headers (at most 79 characters).
NiftiIntent intent_of(int code, double p1, Text &description, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
NiftiIntent intent_of(int code, double p1, Text &description, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  text_vprintf(description, fmt, ap);
  va_end(ap);
  NiftiIntent intent;
  intent.code = code;
  intent.p1 = p1;
  intent.description = description.data();
  return intent;
}

}  // namespace

void ResultFiles::put(const Run &run, const ResultMap &map, const float *values, const int *AnalysedFlag,
                      const float *report_wald) {
  const int NoCovariate = run.NoCovariate, DimSPD = run.DimSPD, NoConstraint = run.NoConstraint;
  Text description;
  NiftiIntent intent;
  const int h = map.scale, p = map.param;
  // Coefficient p = (c - 1) * NoCovariate + k names design column k (of component c).
  const bool named = covariate_names && static_cast<int>(covariate_names->size()) == NoCovariate && p >= 1 &&
                     p <= NoCovariate * DimSPD;
  const char *column = named ? (*covariate_names)[static_cast<std::size_t>((p - 1) % NoCovariate)].data() : "";
  Text component;
  text_printf(component, "%s", "");
  if (named && DimSPD > 1) text_printf(component, ", component %d", (p - 1) / NoCovariate + 1);
  switch (map.kind) {
    case ResultKind::Estimate:
      text_printf(name, "%s/BetaMA_h%d_P%d.dat", dir, h, p);
      if (named)
        intent = intent_of(IntentEstimate, 0.0, description, "BetaMA_h%d_P%d: %s%s", h, p, column, component.data());
      else
        intent = intent_of(IntentEstimate, 0.0, description, "torva coefficient %d, scale %d", p, h);
      break;
    case ResultKind::Variance:
      text_printf(name, "%s/BetaSTD_h%d_P%d.dat", dir, h, p);
      if (named)
        intent = intent_of(IntentNone, 0.0, description, "BetaSTD_h%d_P%d: variance of %s%s", h, p, column,
                           component.data());
      else
        intent = intent_of(IntentNone, 0.0, description, "torva variance of coefficient %d (scale %d file)", p, h);
      break;
    case ResultKind::Wald:
      text_printf(name, "%s/BwaldMA_h%d.dat", dir, h);
      intent = intent_of(IntentChiSquare, NoConstraint, description,
                         "torva Wald statistic, scale %d, %d constraint rows", h, NoConstraint);
      break;
    case ResultKind::RawP:
      text_printf(name, "%s/BrawPMA_h%d.dat", dir, h);
      intent = intent_of(IntentLog10P, 0.0, description, "torva -log10 raw p, scale %d", h);
      break;
    case ResultKind::CorrectedP:
      text_printf(name, "%s/BcorPMA_h%d.dat", dir, h);
      intent = intent_of(IntentLog10P, 0.0, description, "torva -log10 Bonferroni-corrected p, scale %d", h);
      break;
    case ResultKind::FdrP:
      text_printf(name, "%s/BfdrPMA_h%d.dat", dir, h);
      intent = intent_of(IntentLog10P, 0.0, description, "torva -log10 FDR-adjusted p, scale %d", h);
      break;
    case ResultKind::FweP:
      text_printf(name, "%s/BfwePMA_h%d.dat", dir, h);
      intent = intent_of(IntentLog10P, 0.0, description, "torva -log10 resampled FWE-adjusted p, scale %d", h);
      break;
    case ResultKind::CalP:
      text_printf(name, "%s/BcalPMA_h%d.dat", dir, h);
      intent = intent_of(IntentLog10P, 0.0, description, "torva -log10 class-calibrated p, scale %d", h);
      break;
    case ResultKind::CalFdrP:
      text_printf(name, "%s/BcalfdrPMA_h%d.dat", dir, h);
      intent = intent_of(IntentLog10P, 0.0, description, "torva -log10 FDR-adjusted calibrated p, scale %d", h);
      break;
  }
  write_result_volume(run, *this, name.data(), values, AnalysedFlag, report_wald, intent);
}

void ResultFiles::finish(const Run &run) { result_files_close(run, *this); }

double result_writing_bytes(long nvoxel, long ngrid, bool nifti) {
  const double chunk = static_cast<double>(chunk_values_of(static_cast<std::size_t>(ngrid > 0 ? ngrid : 0)));
  // The column of write_estimate_volumes (nvoxel + 1 values), the file chunks of
  // write_result_volume, and zlib's writer of a NIfTI twin at its default level and window:
  // about 256 KiB of deflate state and 24 KiB of buffers.
  constexpr double CompressorBytes = 280.0 * 1024.0;
  return heap_block_bytes((static_cast<double>(nvoxel) + 1.0) * sizeof(float)) + heap_block_bytes(4.0 * chunk) +
         heap_block_bytes(chunk * sizeof(float)) + (nifti ? CompressorBytes : 0.0);
}

double kept_maps_bytes(int maps, long ngrid) {
  return maps * heap_block_bytes(static_cast<double>(ngrid) * sizeof(float)) +
         heap_block_bytes(static_cast<double>(maps) * sizeof(KeptMap));
}

void ResultMemory::put(const Run &run, const ResultMap &map, const float *values, const int *AnalysedFlag,
                       const float *report_wald) {
  KeptMap kept;
  kept.map = map;
  kept.values.resize(static_cast<std::size_t>(run.NoVoxel));
  const int next = scatter_to_grid(values, AnalysedFlag, 1, kept.values.size(), 1, kept.values.data());
  if (report_wald)
    for (int k = 1; k < next; ++k)
      if (values[k] <= 0.0f) host_printf(run, "[%f] %f", values[k], report_wald[k]);
  maps.push_back(std::move(kept));
}

// In a group of processes the values of each process's own voxels are gathered to rank 0,
// which writes them.
void write_estimate_volumes(const Run &run, ResultSink &sink, const Step1Results &s1, const Step3Arrays &s3, int h) {
  const IndexRange own = own_voxels(run);
  const int NopointSur = run.NopointSur;
  std::vector<float> column(static_cast<std::size_t>(NopointSur) + 1), gathered;
  for (int p = 1; p <= run.NoParam; ++p) {
    for (int v = own.first; v <= own.last; ++v) column[v] = s3.ScaleEstimate[v][p];
    sink.put(run, ResultMap{ResultKind::Estimate, h, p},
             voxel_values_at_root(run, column.data(), NopointSur, gathered), s1.AnalysedFlag, nullptr);
    for (int v = own.first; v <= own.last; ++v) column[v] = s3.ScaleCovariance[v][p][p];
    sink.put(run, ResultMap{ResultKind::Variance, h, p},
             voxel_values_at_root(run, column.data(), NopointSur, gathered), s1.AnalysedFlag, nullptr);
  }
}

void write_test_volumes(const Run &run, ResultSink &sink, const Step1Results &s1, int h, float **ScaleWald,
                        float **ScaleRawP, float **ScaleCorP, float **ScaleFdrP) {
  // The FDR map is formed on rank 0 alone (it needs every voxel's p); the others are
  // gathered there from each process's own voxels.
  const int NopointSur = run.NopointSur;
  std::vector<float> wald_values, raw_values, cor_values;
  const float *wald = voxel_values_at_root(run, ScaleWald[h], NopointSur, wald_values);
  sink.put(run, ResultMap{ResultKind::Wald, h, 0}, wald, s1.AnalysedFlag, nullptr);
  sink.put(run, ResultMap{ResultKind::RawP, h, 0}, voxel_values_at_root(run, ScaleRawP[h], NopointSur, raw_values),
           s1.AnalysedFlag, wald);
  sink.put(run, ResultMap{ResultKind::CorrectedP, h, 0},
           voxel_values_at_root(run, ScaleCorP[h], NopointSur, cor_values), s1.AnalysedFlag, nullptr);
  if (ScaleFdrP) sink.put(run, ResultMap{ResultKind::FdrP, h, 0}, ScaleFdrP[h], s1.AnalysedFlag, nullptr);
}

}  // namespace torva
