// The run's report page (private to driver/).
#ifndef TORVA_DRIVER_REPORT_PAGE_H
#define TORVA_DRIVER_REPORT_PAGE_H

#include "adaptive/adaptive.h"
#include "adaptive/resample.h"
#include "input/input.h"

namespace torva {

// Writes OutputDir/report.html after a complete run of `run` (its sizes, workers, arguments): for scales 1, 5 and 6 the axial
// montages of the Bonferroni-corrected and the raw (and, with fdr, the FDR-adjusted) -log10 p
// maps over study.Underlay, the
// counts of maps.countbig, the study's figures (the same numbers as the run log and the
// console), the fourteen arguments, the outputs, the version and the run time in seconds.
// With fdr > 0 the counts of summary.fdr_count are shown too. With fwe (a run with --fwe),
// each scale also shows its family-wise adjusted map, its 5% threshold and the voxels above
// it (as the run log gives them) and a histogram of the resampled maxima with the threshold
// marked. When study.CovariateNames
// names the design's columns, a design section lists them, counts the subjects of every
// level of each factor (the columns named "F[level]": a subject's level is that of its first
// image, "reference level" when no indicator of F is 1) and pictures each subject's visits
// (visit_times: the rescaled times, subject by subject; coloured by the first factor's level).
// The page is written as report.html.partial (a new file, never through a link planted
// there, removed by an interrupt) and renamed to report.html once complete. A page that
// cannot be written (a directory in its way, a full disk) leaves no partial page behind:
// "Cannot write the report page <path>: <reason>" goes to the console and the run log and the
// run stops (StopKind::Output); the result files and their lists, complete
// before, stay as they are.
void write_run_report(const Run &run, const char *OutputDir, const Study &study, const Step1Results &s1,
                      const Step3Maps &maps, const Step3Summary &summary, double fdr,
                      bool nifti_results, double seconds, const std::vector<float> &visit_times,
                      const FweReport *fwe = nullptr);

// Heap bytes write_run_report takes beside what the run holds (the C library's block layout),
// for a grid of dim1 x dim2 x dim3 voxels and `maps` maps drawn on up to `workers` workers:
// page, the page itself and a copy of the underlay while the page's grey one is made, then
// each drawing worker's grid volume and the PNG of every map; drawing, the pixels and
// compressor of the maps the workers draw and encode at once. These are allocated on the
// drawing threads, in heaps of their own that do not take up what the run released before,
// so they add to the run's peak.
struct ReportPageMemory {
  double page = 0.0;
  double drawing = 0.0;
};
ReportPageMemory report_page_memory(int dim3, int dim1, int dim2, int maps, int workers);

}  // namespace torva

#endif
