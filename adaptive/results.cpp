// P-values of the Wald statistics, their -log10 transforms and every result file.
#include "adaptive/results.h"

#include <cstdarg>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

void result_file_failure(ResultFiles &rf, const char *path, int err) {
  rf.list.close();
  rf.nifti_list.close();
  char message[PATH_MAX + 256];
  if (err != 0)
    std::snprintf(message, sizeof message, "Cannot write the result file %s: %s", path, std::strerror(err));
  else
    std::snprintf(message, sizeof message, "Cannot write the result file %s", path);
  host_printf("%s\n", message);
  run_log_line("%s", message);
  stop_run(1, "TORVA:fatal", message);
}

void remove_earlier_list(const char *OutputDir) {
  if (!is_root_process()) return;  // in a group of processes the list is rank 0's
  Text path;
  text_printf(path, "%s/OutputFilenames.txt", OutputDir);
  if (unlink(path.data()) == 0 || errno == ENOENT || errno == ENOTDIR) return;
  char message[PATH_MAX + 256];
  std::snprintf(message, sizeof message, "Cannot remove the earlier list %s: %s", path.data(),
                std::strerror(errno));
  host_printf("%s\n", message);
  run_log_line("%s", message);
  stop_run(1, "TORVA:output", message);
}

// In a group of processes the result files are rank 0's alone (the values of the other
// processes' voxels are gathered to it).
void result_files_open(ResultFiles &rf, const char *OutputDir, const NiftiGeometry *nifti) {
  rf.dir = OutputDir;
  rf.nifti = nifti;
  if (!is_root_process()) return;
  text_printf(rf.list_name, "%s/OutputFilenames.txt", OutputDir);
  rf.list = File(rf.list_name.data(), "w");
  if (!rf.list) result_file_failure(rf, rf.list_name.data());
  if (nifti) {
    text_printf(rf.nifti_list_name, "%s/OutputNifti.txt", OutputDir);
    rf.nifti_list = File(rf.nifti_list_name.data(), "w");
    if (!rf.nifti_list) result_file_failure(rf, rf.nifti_list_name.data());
  }
}

void result_files_close(ResultFiles &rf) {
  if (!is_root_process()) return;
  if (rf.list.close() != 0) result_file_failure(rf, rf.list_name.data());
  if (rf.nifti_list.close() != 0) result_file_failure(rf, rf.nifti_list_name.data());
}

namespace {

// Removes the partial file when the writing of a result volume ends before it is renamed,
// on every path (a stop included).
struct PartialFile {
  const char *path;
  bool done = false;
  explicit PartialFile(const char *p) : path(p) { partial_file_set(p); }
  PartialFile(const PartialFile &) = delete;
  PartialFile &operator=(const PartialFile &) = delete;
  ~PartialFile() {
    if (!done) {
      const int saved = errno;
      unlink(path);
      errno = saved;
    }
    partial_file_clear();
  }
};

}  // namespace

void write_result_volume(ResultFiles &rf, const char *path, const float *values,
                         const int *AnalysedFlag, const float *report_wald, const NiftiIntent &intent) {
  if (!is_root_process()) return;
  text_printf(rf.partial_name, "%s.partial", path);
  PartialFile partial(rf.partial_name.data());
  File f(partial.path, "wb");
  if (!f) result_file_failure(rf, path);

  // The NIfTI twin receives the same values chunk by chunk.
  NiftiWriter twin;
  if (rf.nifti) {
    const std::size_t n = std::strlen(path);
    const std::size_t stem = n >= 4 && std::strcmp(path + n - 4, ".dat") == 0 ? n - 4 : n;
    rf.nifti_name.assign(path, path + stem);
    rf.nifti_name.push_back('\0');
    text_appendf(rf.nifti_name, ".nii.gz");
    // A map without a description of its own is described by its file name.
    NiftiIntent described = intent;
    Text fallback;
    if (!described.description || !described.description[0]) {
      const char *slash = std::strrchr(path, '/');
      const char *base = slash ? slash + 1 : path;
      text_printf(fallback, "torva %.*s", static_cast<int>(path + stem - base), base);
      described.description = fallback.data();
    }
    VolumeText error;
    if (!nifti_write_begin(twin, rf.nifti_name.data(), *rf.nifti, described, error))
      result_file_failure(rf, rf.nifti_name.data());
  }

  const std::size_t total = static_cast<std::size_t>(NoVoxel);
  const std::size_t chunk_values = total < 65536 ? total : 65536;
  std::vector<unsigned char> chunk(4 * chunk_values);
  std::vector<float> chunk_floats(rf.nifti ? chunk_values : 0);
  std::size_t filled = 0;
  bool ok = true;
  int k = 1;
  for (std::size_t g = 1; g <= total && ok; ++g) {
    float value = 0.0f;
    if (AnalysedFlag[g] >= 1) {
      value = values[k];
      if (report_wald && value <= 0.0f) host_printf("[%f] %f", value, report_wald[k]);
      ++k;
    }
    if (rf.nifti) chunk_floats[filled / 4] = value;
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    unsigned char *out = chunk.data() + filled;
    out[0] = static_cast<unsigned char>(bits & 0xffu);
    out[1] = static_cast<unsigned char>((bits >> 8) & 0xffu);
    out[2] = static_cast<unsigned char>((bits >> 16) & 0xffu);
    out[3] = static_cast<unsigned char>((bits >> 24) & 0xffu);
    filled += 4;
    if (filled == chunk.size()) {
      ok = std::fwrite(chunk.data(), 1, filled, f.f()) == filled;
      if (rf.nifti) nifti_write_values(twin, chunk_floats.data(), filled / 4);
      filled = 0;
    }
  }
  if (ok && filled > 0) {
    ok = std::fwrite(chunk.data(), 1, filled, f.f()) == filled;
    if (rf.nifti) nifti_write_values(twin, chunk_floats.data(), filled / 4);
  }
  int err = ok ? 0 : errno;
  if (f.close() != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) result_file_failure(rf, path, err);
  if (std::rename(partial.path, path) != 0) result_file_failure(rf, path);
  partial.done = true;

  // Listed once complete under its own name; the list reaches the file line by line.
  if (std::fprintf(rf.list.f(), "%s\n", path) < 0 || std::fflush(rf.list.f()) != 0)
    result_file_failure(rf, rf.list_name.data());

  // The twin, likewise listed only once it is complete; an incomplete twin is removed.
  if (rf.nifti) {
    VolumeText error;
    if (!nifti_write_end(twin, rf.nifti_name.data(), error)) {
      const int saved = errno;
      unlink(rf.nifti_name.data());
      result_file_failure(rf, rf.nifti_name.data(), saved);
    }
    if (std::fprintf(rf.nifti_list.f(), "%s\n", rf.nifti_name.data()) < 0 ||
        std::fflush(rf.nifti_list.f()) != 0)
      result_file_failure(rf, rf.nifti_list_name.data());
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

void ResultFiles::put(const ResultMap &map, const float *values, const int *AnalysedFlag,
                      const float *report_wald) {
  Text description;
  NiftiIntent intent;
  const int h = map.scale, p = map.param;
  switch (map.kind) {
    case ResultKind::Estimate:
      text_printf(name, "%s/BetaMA_h%d_P%d.dat", dir, h, p);
      intent = intent_of(IntentEstimate, 0.0, description, "torva coefficient %d, scale %d", p, h);
      break;
    case ResultKind::Variance:
      text_printf(name, "%s/BetaSTD_h%d_P%d.dat", dir, h, p);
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
  }
  write_result_volume(*this, name.data(), values, AnalysedFlag, report_wald, intent);
}

void ResultFiles::finish() { result_files_close(*this); }

void ResultMemory::put(const ResultMap &map, const float *values, const int *AnalysedFlag,
                       const float *report_wald) {
  KeptMap kept;
  kept.map = map;
  kept.values.assign(static_cast<std::size_t>(NoVoxel), 0.0f);
  int k = 1;
  for (std::size_t g = 1; g <= kept.values.size(); ++g)
    if (AnalysedFlag[g] >= 1) {
      const float value = values[k];
      if (report_wald && value <= 0.0f) host_printf("[%f] %f", value, report_wald[k]);
      kept.values[g - 1] = value;
      ++k;
    }
  maps.push_back(std::move(kept));
}

// In a group of processes the values of each process's own voxels are gathered to rank 0,
// which writes them.
void write_estimate_volumes(ResultSink &sink, const Step1Results &s1, int h) {
  const IndexRange own = own_voxels();
  std::vector<float> column(static_cast<std::size_t>(NopointSur) + 1), gathered;
  for (int p = 1; p <= NoParam; ++p) {
    for (int v = own.first; v <= own.last; ++v) column[v] = s1.Step1Estimate[v][p];
    sink.put(ResultMap{ResultKind::Estimate, h, p}, voxel_values_at_root(column.data(), NopointSur, gathered),
             s1.AnalysedFlag, nullptr);
    for (int v = own.first; v <= own.last; ++v) column[v] = s1.Step1Covariance[v][p][p];
    sink.put(ResultMap{ResultKind::Variance, h, p}, voxel_values_at_root(column.data(), NopointSur, gathered),
             s1.AnalysedFlag, nullptr);
  }
}

void write_test_volumes(ResultSink &sink, const Step1Results &s1, int h, float **ScaleWald,
                        float **ScaleRawP, float **ScaleCorP, float **ScaleFdrP) {
  // The FDR map is formed on rank 0 alone (it needs every voxel's p); the others are
  // gathered there from each process's own voxels.
  std::vector<float> wald_values, raw_values, cor_values;
  const float *wald = voxel_values_at_root(ScaleWald[h], NopointSur, wald_values);
  sink.put(ResultMap{ResultKind::Wald, h, 0}, wald, s1.AnalysedFlag, nullptr);
  sink.put(ResultMap{ResultKind::RawP, h, 0}, voxel_values_at_root(ScaleRawP[h], NopointSur, raw_values),
           s1.AnalysedFlag, wald);
  sink.put(ResultMap{ResultKind::CorrectedP, h, 0}, voxel_values_at_root(ScaleCorP[h], NopointSur, cor_values),
           s1.AnalysedFlag, nullptr);
  if (ScaleFdrP) sink.put(ResultMap{ResultKind::FdrP, h, 0}, ScaleFdrP[h], s1.AnalysedFlag, nullptr);
}

}  // namespace torva
