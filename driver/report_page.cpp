// The run's report page, from the run's own figures and maps.
#include "driver/report_page.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "driver/driver.h"
#include "report/report.h"

#ifndef TORVA_VERSION
// Fallback for a build that does not define TORVA_VERSION; the string is shown as is in the page's
// version row.
#define TORVA_VERSION "unknown"
#endif

namespace torva {

namespace {

// Widens every count to long long, so one format serves them all.
void fact(ReportPage &page, const char *key, const char *label, long long value) {
  Text t;
  text_printf(t, "%lld", value);
  report_add_fact(page, key, label, t.data());
}

// A page that cannot be written: console, run log, stop. The result files stay as they are.
[[noreturn]] void page_failure(const Run &run, const char *path, int err) {
  stop_output(run, "Cannot write the report page %s: %s", path, std::strerror(err));
}

// Writes the page as OutputDir/report.html.partial (a new file, never through a link, and
// removed by an interrupt) and renames it to report.html once complete.
void write_page_file(const Run &run, const char *OutputDir, const ReportPage &page) {
  Text html;
  report_html(page, html);
  // Text ends with a null character, which is left out of the count so that it does not reach the
  // file.
  const std::size_t n = html.empty() ? 0 : html.size() - 1;
  Text path, partial;
  text_printf(path, "%s/report.html", OutputDir);
  text_printf(partial, "%s.partial", path.data());
  // The name is registered before the file is created, so an interrupt at any later moment already
  // knows what to remove.
  const int slot = partial_file_set(run, partial.data());
  int err = 0;
  const int fd = create_fresh_file(partial.data());
  if (fd < 0) {
    err = errno;
  } else {
    // A write may take only part of the bytes: with n = 10000 and 4096 taken, the next call starts
    // at 4096 with 5904 left. An EINTR failure matches none of the three branches, so the same
    // bytes are tried again. A return of 0 sets no errno, so it becomes EIO instead of looping
    // forever.
    for (std::size_t at = 0; at < n && err == 0;) {
      const ssize_t w = ::write(fd, html.data() + at, n - at);
      if (w > 0) at += static_cast<std::size_t>(w);
      else if (w < 0 && errno != EINTR) err = errno;
      else if (w == 0) err = EIO;
    }
    // close can be the first call to report a failed write, so its result counts too, but an
    // earlier error is kept because it is nearer the cause.
    if (::close(fd) != 0 && err == 0) err = errno;
    // The rename comes after every byte is written and the descriptor is closed, so report.html is
    // replaced in one step and an older page survives any earlier failure.
    if (err == 0 && std::rename(partial.data(), path.data()) != 0) err = errno;
    if (err != 0) ::unlink(partial.data());
  }
  // Cleared only once the partial name is gone, by rename or unlink, and before page_failure,
  // which does not come back.
  partial_file_clear(run, slot);
  if (err != 0) page_failure(run, path.data(), err);
}

// A factor of the design: the columns named "F[level]" of one F.
struct Factor {
  Text name;                 // F
  // Runs parallel to levels: levels[l] is the level whose indicator is design column columns[l].
  std::vector<int> columns;  // 0-based design columns, in design order
  std::vector<Text> levels;  // their levels
};

// The design section: the columns by coefficient number, the subjects of every level of each
// factor (by their first image) and the picture of the visits.
void add_design(const Run &run, ReportPage &page, const Study &study, const std::vector<float> &visit_times) {
  // Indexed up to NoCovariate - 1 below; the caller enters only when the number of names equals
  // NoCovariate.
  const std::vector<Text> &names = study.CovariateNames;
  Text t;
  for (int k = 0; k < run.NoCovariate; ++k)
    text_appendf(t, "%sP%d %s", k ? ", " : "", k + 1, names[static_cast<std::size_t>(k)].data());
  // With 4 covariates, column 3 of component 2 is coefficient (2 - 1) x 4 + 3 = 7.
  if (run.DimSPD > 1) text_appendf(t, " (component c: coefficient (c - 1) x %d + k)", run.NoCovariate);
  report_add_design_row(page, "design_columns", "Design columns (estimate maps BetaMA_h*_P*)", t.data());

  std::vector<Factor> factors;
  for (int k = 0; k < run.NoCovariate; ++k) {
    const char *n = names[static_cast<std::size_t>(k)].data();
    const char *open = std::strchr(n, '[');
    const std::size_t len = std::strlen(n);
    // Keeps only names with a non-empty factor before the bracket, a closing bracket at the very
    // end and no colon. Reading n[len - 1] is in range because a found bracket means the name has
    // at least one character.
    if (!open || open == n || std::strchr(n, ':') || n[len - 1] != ']') continue;
    const std::size_t flen = static_cast<std::size_t>(open - n);
    // Lengths are compared as well as characters, so "site" does not match a factor "site2". The
    // pointer lasts for one pass only, since emplace_back may move the factors.
    Factor *f = nullptr;
    for (Factor &g : factors)
      if (std::strlen(g.name.data()) == flen && std::strncmp(g.name.data(), n, flen) == 0) f = &g;
    if (!f) {
      factors.emplace_back();
      f = &factors.back();
      text_printf(f->name, "%.*s", static_cast<int>(flen), n);
    }
    f->columns.push_back(k);
    f->levels.emplace_back();
    // The level is what remains without the factor name and the two brackets: "site[B2]" has len 8
    // and flen 4, so 8 - 4 - 2 = 2 characters, "B2".
    text_printf(f->levels.back(), "%.*s", static_cast<int>(len - flen - 2), open + 1);
  }
  // First image of each subject (0-based; the run has released ImageOffset by now).
  std::vector<int> first(static_cast<std::size_t>(run.NoSubject) + 1, 0);
  // Running sum of the 1-based TimeCount: with counts 3, 2, 4 the subjects start at images 0, 3
  // and 5.
  for (int j = 1; j < run.NoSubject; ++j) first[static_cast<std::size_t>(j)] = first[static_cast<std::size_t>(j - 1)] + study.TimeCount[j];
  // Level of subject j (1-based) in factor f: 1 + the column whose indicator is 1 in its
  // first image, 0 for the reference level.
  const auto level_of = [&](const Factor &f, int j) {
    // For a subject without images this index belongs to the next subject or lies past the last
    // image, so both callers test TimeCount before asking for a level.
    const int image = first[static_cast<std::size_t>(j - 1)];
    for (std::size_t l = 0; l < f.columns.size(); ++l)
      if (study.Design[image][f.columns[l]] == 1.0f) return static_cast<int>(l) + 1;
    return 0;
  };
  for (const Factor &f : factors) {
    // Slot 0 counts the reference level and slot l + 1 the level of columns[l], matching what
    // level_of returns.
    std::vector<int> count(f.levels.size() + 1, 0);
    for (int j = 1; j <= run.NoSubject; ++j)
      if (study.TimeCount[j] > 0) ++count[static_cast<std::size_t>(level_of(f, j))];
    text_printf(t, "reference level %d", count[0]);
    for (std::size_t l = 0; l < f.levels.size(); ++l) text_appendf(t, ", %s %d", f.levels[l].data(), count[l + 1]);
    Text key, label;
    text_printf(key, "subjects_by_%s", f.name.data());
    // The key keeps only letters, digits, '_' and '-': "dose (mg)" gives subjects_by_dose__mg_.
    // The terminating null is skipped, and the cast keeps negative char values out of isalnum. The
    // label keeps the name as written.
    for (char &c : key)
      if (c && !std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') c = '_';
    text_printf(label, "Subjects by %s (first image)", f.name.data());
    report_add_design_row(page, key.data(), label.data(), t.data());
  }

  // The picture needs one time per image; without that it is left out, while the rows added above
  // stay.
  if (static_cast<int>(visit_times.size()) != run.TotalImg) return;
  std::vector<int> counts;
  std::vector<double> shade;
  // Subjects without images still get a count of 0 and a shade of -1, so both lists stay aligned
  // by subject. Otherwise the shade is level / number of indicator columns: three columns give 0
  // for the reference level, then 1/3, 2/3 and 1, the dark-to-light order the caption lists.
  for (int j = 1; j <= run.NoSubject; ++j) {
    counts.push_back(study.TimeCount[j]);
    if (factors.empty() || study.TimeCount[j] == 0)
      shade.push_back(-1.0);
    else
      shade.push_back(static_cast<double>(level_of(factors[0], j)) / static_cast<double>(factors[0].levels.size()));
  }
  text_printf(t, "Visits over time: one row per subject, subject 1 at the top; a dot per image, time (as the analysis "
                 "rescales it, 0 to 4) running to the right");
  if (!factors.empty()) {
    text_appendf(t, "; colour by %s, from dark to light: reference level", factors[0].name.data());
    for (const Text &level : factors[0].levels) text_appendf(t, ", %s", level.data());
  }
  text_appendf(t, ".");
  report_set_visits(page, t.data(), counts, visit_times, shade);
}

}  // namespace

namespace {

// Workers that draw the page's maps: one per map at most.
int page_workers(int workers, int maps) { return std::max(1, std::min(workers, maps)); }

}  // namespace

// Mirrors the allocations of write_run_report, so a change to its buffers, its worker limit or the
// order in which it frees them must be repeated here.
ReportPageMemory report_page_memory(int dim3, int dim1, int dim2, int maps, int workers) {
  ReportGrid grid;
  grid.nx = dim2;
  grid.ny = dim1;
  grid.nz = dim3;
  const ReportMemory r = report_memory(grid);
  // The cast comes first so that the whole product is computed in double; 2000 x 2000 x 2000
  // voxels would overflow int.
  const double volume = heap_block_bytes(static_cast<double>(dim3) * dim1 * dim2 * sizeof(float));
  const int drawing = page_workers(workers, maps);
  ReportPageMemory m;
  // The underlay copy is freed before the grid volumes are made, so the larger of the two stages
  // counts, not their sum. With 8 workers and 6 maps, 6 volumes are counted.
  m.page = heap_block_bytes(r.page) + std::max(volume, drawing * volume + maps * heap_block_bytes(r.png));
  m.drawing = drawing * (heap_block_bytes(r.pixels) + r.compressor);
  return m;
}

// Builds the whole page in memory and writes the file last. The colour range comes first because
// report_begin takes the style, and the maps are encoded in parallel but added to the page by this
// thread alone.
void write_run_report(const Run &run, const char *OutputDir, const Study &study, const Step1Results &s1, const Step3Maps &maps,
                      const Step3Summary &summary, double fdr, bool nifti_results, double seconds,
                      const std::vector<float> &visit_times, const FweReport *fwe) {
  // Guards every read of ScaleFdrP, which may be null, and of the FDR counts.
  const bool with_fdr = fdr > 0.0 && maps.ScaleFdrP;
  // Two indexes run side by side: maps and summary are indexed by the scale h itself, the arrays
  // of fwe by the position i (scale 5 is i = 1).
  static const int Shown[] = {1, 5, 6};  // also the scales of fwe, in this order
  const bool with_fwe = fwe && fwe->B > 0;

  // One colour range for every map: up to the largest value below the sentinels of p = 0
  // (60 corrected, 100 raw), rounded up, at least 3 and at most 20.
  double top = 0.0;
  // The limit x < 60 drops both sentinels, and also genuine raw values of 60 or more, which lie
  // beyond the cap of 20 anyway. The 0 standing in for a missing FDR map cannot raise the maximum.
  for (int h : Shown)
    for (int v = 1; v <= run.NopointSur; ++v)
      for (float x : {maps.ScaleRawP[h][v], maps.ScaleCorP[h][v], with_fdr ? maps.ScaleFdrP[h][v] : 0.0f})
        if (std::isfinite(x) && x < 60.0f && x > top) top = x;
  // These vectors have an unused slot 0, hence the start at 1; an empty one adds nothing.
  if (with_fwe)
    for (int i = 0; i < 3; ++i)
      for (const std::vector<float> *m : {&fwe->log10p[i], &fwe->calibration[i].log10p, &fwe->calibration[i].log10p_fdr})
        for (std::size_t v = 1; v < m->size(); ++v)
          if (std::isfinite((*m)[v]) && (*m)[v] > top) top = (*m)[v];
  MapStyle style;
  style.threshold = 2.0;
  // A largest value of 7.3 gives 8, 1.2 gives 3 and 45 gives 20.
  style.display_max = std::fmin(20.0, std::fmax(3.0, std::ceil(top)));

  ReportGrid grid;
  grid.nx = run.VolDim2;
  grid.ny = run.VolDim1;
  grid.nz = run.VolDim3;
  std::vector<float> underlay = study.Underlay;
  // Without an underlay of the grid's size, the analysed voxels are drawn as 1 on 0. AnalysedFlag
  // counts from 1 and the underlay from 0, hence g - 1.
  if (underlay.size() != static_cast<std::size_t>(run.NoVoxel)) {
    underlay.assign(static_cast<std::size_t>(run.NoVoxel), 0.0f);
    for (int g = 1; g <= run.NoVoxel; ++g) underlay[static_cast<std::size_t>(g - 1)] = s1.AnalysedFlag[g] >= 1 ? 1.0f : 0.0f;
  }
  ReportPage page;
  report_begin(page, "torva analysis report", grid, underlay.data(),
               study.UnderlayIsMean ? "the mean of the first component's images" : "the mask", style);
  // Assigning an empty vector gives the memory back, which clear() would not; report_page_memory
  // relies on it.
  underlay = std::vector<float>();

  fact(page, "subjects", "Subjects", run.NoSubject);
  fact(page, "images", "Images", run.TotalImg);
  fact(page, "components", "Components per image (DimSPD)", run.DimSPD);
  fact(page, "covariates", "Covariates", run.NoCovariate);
  fact(page, "constraints", "Constraint rows tested", run.NoConstraint);
  fact(page, "mask_voxels", "Mask voxels", run.NopointSurNew);
  fact(page, "analysed_voxels", "Analysed voxels", run.NopointSur);
  fact(page, "skipped_nonfinite", "Skipped: non-finite values", s1.NonFiniteSkipped);
  fact(page, "skipped_overflow", "Skipped: values overflowing single precision in the fit", s1.OverflowSkipped);
  // Constant voxels are what is left over: 20310 in the mask, 20000 analysed, 12 non-finite and 3
  // overflowing leave 295.
  fact(page, "skipped_constant", "Skipped: constant values",
       run.NopointSurNew - run.NopointSur - s1.NonFiniteSkipped - s1.OverflowSkipped);
  Text t;
  text_printf(t, "%d x %d x %d (VolDim1 x VolDim2 x VolDim3)", run.VolDim1, run.VolDim2, run.VolDim3);
  report_add_fact(page, "grid", "Grid", t.data());
  if (study.MaskIsNifti || study.NiftiImages > 0)
    text_printf(t, "NIfTI: %s, %d of %d image volumes", study.MaskIsNifti ? "mask" : "not the mask", study.NiftiImages,
                run.TotalImg * run.DimSPD);
  else
    text_printf(t, "headerless raw volumes");
  report_add_fact(page, "input_format", "Input volumes", t.data());

  if (static_cast<int>(study.CovariateNames.size()) == run.NoCovariate) add_design(run, page, study, visit_times);

  page.fdr_level = with_fdr ? fdr : 0.0;
  // The maps are drawn and encoded on the run's workers, each map into a PNG block of its own
  // and each worker laying the map out on a grid volume of its own; the page takes them in
  // order afterwards.
  struct PageMap {
    int scale;
    // Borrowed from maps or fwe, which must stay in place until the drawing below is done.
    const float *values;  // 1..NopointSur
    Text caption;
  };
  // Filled scale by scale in the order of Shown; the loop that adds the maps to the page depends
  // on this grouping. There are two to six maps per scale.
  std::vector<PageMap> shown;
  for (int i = 0; i < 3; ++i) {
    const int h = Shown[i];
    text_printf(t, "Scale %d: Bonferroni-corrected -log10 p (BcorPMA_h%d)", h, h);
    shown.push_back(PageMap{h, maps.ScaleCorP[h], t});
    text_printf(t, "Scale %d: raw -log10 p (BrawPMA_h%d)", h, h);
    shown.push_back(PageMap{h, maps.ScaleRawP[h], t});
    if (with_fdr) {
      text_printf(t, "Scale %d: FDR-adjusted -log10 p (BfdrPMA_h%d)", h, h);
      shown.push_back(PageMap{h, maps.ScaleFdrP[h], t});
    }
    // A map is shown only when it has a value for each analysed voxel plus the unused slot 0.
    if (with_fwe && fwe->log10p[i].size() == static_cast<std::size_t>(run.NopointSur) + 1) {
      text_printf(t, "Scale %d: family-wise adjusted -log10 p, --fwe %s with %d resamples (BfwePMA_h%d)", h,
                  fwe_scheme_name(fwe->scheme), fwe->B, h);
      shown.push_back(PageMap{h, fwe->log10p[i].data(), t});
    }
    // With --calibrate, the calibrated maps beside the family-wise ones.
    const std::size_t analysed = static_cast<std::size_t>(run.NopointSur) + 1;
    if (with_fwe && fwe->calibrated && fwe->calibration[i].log10p.size() == analysed) {
      text_printf(t, "Scale %d: calibrated -log10 p against the resampled null of each neighbour-count class (BcalPMA_h%d)",
                  h, h);
      shown.push_back(PageMap{h, fwe->calibration[i].log10p.data(), t});
      if (fwe->calibration[i].log10p_fdr.size() == analysed) {
        text_printf(t, "Scale %d: FDR-adjusted calibrated -log10 p (BcalfdrPMA_h%d)", h, h);
        shown.push_back(PageMap{h, fwe->calibration[i].log10p_fdr.data(), t});
      }
    }
  }
  const int count = static_cast<int>(shown.size());
  const int workers = page_workers(worker_count(run), count);
  std::vector<std::vector<float>> volume(static_cast<std::size_t>(workers),
                                         std::vector<float>(static_cast<std::size_t>(run.NoVoxel)));
  std::vector<PngBlock> png(shown.size());
  // The range 0 to count - 1 is inclusive. Map m goes to png[m] and is laid out in volume[w], so
  // no two workers write to the same place and the order of finishing does not matter.
  parallel_voxels(run, 0, count - 1, workers, [&](int m, int w) {
    float *laid_out = volume[static_cast<std::size_t>(w)].data();
    scatter_to_grid(shown[static_cast<std::size_t>(m)].values, s1.AnalysedFlag, 1, static_cast<std::size_t>(run.NoVoxel), 1,
                    laid_out);
    report_encode_map(page, laid_out, png[static_cast<std::size_t>(m)]);
  });
  volume = std::vector<std::vector<float>>();
  // Runs on across the scales: with FDR and no family-wise maps, 0 to 2 belong to scale 1, 3 to 5
  // to scale 5 and 6 to 8 to scale 6.
  std::size_t m = 0;
  if (with_fwe) page.fwe_resamples = fwe->B;
  for (int i = 0; i < 3; ++i) {
    const int h = Shown[i];
    // A count of -1 tells the page that there is no FDR result, as distinct from 0 voxels found.
    report_add_scale(page, h, maps.countbig[h], with_fdr ? summary.fdr_count[h] : -1);
    for (; m < shown.size() && shown[m].scale == h; ++m) report_add_map_png(page, shown[m].caption.data(), png[m]);
    if (!with_fwe) continue;
    Text threshold;
    // A negative above[i] means there is no 5% threshold: the text stays empty, the page gets null
    // and the histogram gets NAN. Nine significant digits identify a float exactly.
    if (fwe->above[i] >= 0) text_printf(threshold, "%.9g", static_cast<double>(fwe->threshold[i]));
    report_set_fwe(page, fwe->above[i] >= 0 ? threshold.data() : nullptr, fwe->above[i]);
    PngBlock histogram;
    const std::vector<float> &most = fwe->maxima[i];  // in increasing order
    text_printf(t, "Scale %d: the %d resampled maxima of the Wald statistic, %.4g to %.4g from left to right", h,
                fwe->B, most.empty() ? 0.0 : static_cast<double>(most.front()),
                most.empty() ? 0.0 : static_cast<double>(most.back()));
    if (fwe->above[i] >= 0)
      text_appendf(t, "; the 5%% threshold %s in red", threshold.data());
    else
      text_appendf(t, " (too few for a 5%% threshold)");
    if (report_encode_histogram(fwe->maxima[i].data(), static_cast<int>(fwe->maxima[i].size()),
                                fwe->above[i] >= 0 ? static_cast<double>(fwe->threshold[i]) : NAN, 360, 120,
                                histogram))
      report_add_map_png(page, t.data(), histogram);
  }

  // The arguments as the run received them.
  Text args;
  for (int i = 0; i < NoHostArgument; ++i) {
    if (i) text_appendf(args, " ");
    if (host_argument_is_text(i)) {
      // The text belongs to the host and goes back through host_free_text after it is copied; a
      // null one adds nothing.
      char *text = host_text(run, i);
      text_appendf(args, "%s", text ? text : "");
      host_free_text(run, text);
    } else {
      // Seventeen digits restore the exact double, at the price of 0.1 showing as
      // 0.10000000000000001.
      text_appendf(args, "%.17g", host_scalar(run, i));
    }
  }
  report_add_run_fact(page, "arguments", "Arguments", args.data());
  text_printf(t, "result volumes (.dat, OutputFilenames.txt)%s, this page",
              nifti_results ? ", their NIfTI twins (.nii.gz, OutputNifti.txt)" : "");
  report_add_run_fact(page, "outputs", "Outputs", t.data());
  report_add_run_fact(page, "version", "torva version", TORVA_VERSION);
  // Measured by the caller before this call, so the time spent on the page is not included.
  text_printf(t, "%.1f s", seconds);
  report_add_run_fact(page, "run_time", "Run time", t.data());
  const std::time_t now = std::time(nullptr);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&now));
  report_add_run_fact(page, "finished", "Finished", stamp);
  text_printf(page.notes,
              "-log10 p maps: a raw p of 0 is stored as 100 and a corrected p of 0 as 60; the colours stop at %g. "
              "The Bonferroni correction runs over the %d analysed voxels.",
              style.display_max, run.NopointSur);

  write_page_file(run, OutputDir, page);
}

}  // namespace torva
