// Calibrated p-values of --fwe --calibrate: each analysed voxel's observed -log10 p set
// against the pooled null of its neighbour-count class, gathered from the resamples of --fwe.
//
// Classes. At each written scale (1, 5, 6) a voxel's neighbour count is the number of analysed
// voxels its weights can reach at that scale, itself included: the entries of its neighbour
// list whose squared grid distance is at most the scale's bandwidth (1 at scale 1, where every
// voxel stands alone; 1..7 at scale 5, the face neighbours; 1..19 at scale 6, the face and edge
// neighbours). Interior voxels have the full count, boundary voxels fewer, and a boundary voxel
// is smoothed less, so its null differs. The counts are merged into bands from the largest count
// down: a band takes count after count until it holds at least a tenth of the analysed voxels
// (rounded up); what is left below the last full band, if anything, joins that band. A scale
// thus has at most ten classes, each holding at least a tenth of the voxels (one class at scale
// 1), and a mask whose interior holds a tenth of its voxels keeps the interior a class of its own.
//
// Bins. The -log10 p of a Wald statistic W is that of the observed maps (raw_p_value with
// NoSubject and NoConstraint, then neg_log10 with 100 for p = 0). Its bin is the number of
// edges k / 100 (k = 1..CalibrationBins - 1) at or below it: bin 0 holds values below 0.01, bin
// k in 1..1999 the values in [k / 100, (k + 1) / 100), bin 2000 every value from 20 on. Since
// -log10 p rises with |W|, edge k is found once as the least float |W| whose -log10 p reaches
// k / 100, and a statistic is binned by comparing |W| with those edges: the same bin as its
// -log10 p, with no p-value formed per voxel and resample. A NaN statistic is in bin 0.
//
// Histograms. Integer counts (64 bits), one histogram of CalibrationBins bins per class and
// scale, held in one flat array: element-wise sums of the arrays of several workers or
// processes give the histogram of all their resamples, whatever the order.
//
// Calibrated p of a voxel with observed bin j in a class whose histogram is H:
// (1 + sum_{k >= j} H[k]) / (1 + sum_k H[k]); a resampled value in the observed value's own bin
// counts as at or above it (conservative by at most one bin, a factor 10^0.01 on p).
#ifndef TORVA_ADAPTIVE_CALIBRATE_H
#define TORVA_ADAPTIVE_CALIBRATE_H

#include <cstdint>
#include <vector>

#include "adaptive/adaptive.h"

namespace torva {

constexpr int CalibrationBins = 2001;
constexpr int CalibrationMaxClasses = 10;  // per scale

// Neighbour-count bands, from per_count[c] (c = 0..per_count.size() - 1) voxels with
// neighbour count c, by the rule above: band b (0-based, from the largest counts down) holds
// the counts low[b]..high[b], both counts that some voxel has. No voxel: no band.
void neighbour_count_bands(const std::vector<long> &per_count, std::vector<int> &low, std::vector<int> &high);

// The classes, edges and histogram layout of one run; the scales are 1, 5, 6 (i = 0, 1, 2).
struct Calibration {
  double fdr = 0.0;                // level of the BcalfdrPMA maps; 0: none
  int classes[3] = {};             // classes of scale i
  int first[3] = {};               // scale i's first class among all (the histograms' order)
  std::vector<int> of[3];          // class (0-based) of analysed voxel v = 1..NopointSur (entry 0 unused)
  std::vector<int> low[3], high[3];  // per class: its least and largest neighbour count
  std::vector<long> voxels[3];     // per class: its analysed voxels
  std::vector<float> edge;         // 1..CalibrationBins-1 (entry 0 unused): least |W| of bin k and above
  // Histogram h of all classes (h = first[i] + class) at bins h * CalibrationBins ...
  long histogram_size() const { return static_cast<long>(first[2] + classes[2]) * CalibrationBins; }
};

// The edges of the F reference with n subjects and q constraint rows (n > q).
void calibration_edges(int n, int q, std::vector<float> &edge);

// The bin of a Wald statistic W against edge (see above).
int calibration_bin(const std::vector<float> &edge, float W);

// Classes of the analysed voxels 1..nvoxel from the neighbour lists, edges from the run's
// NoSubject and NoConstraint, and fdr.
void calibration_prepare(const Run &run, const Neighbourhoods &nb, int nvoxel, double fdr, Calibration &cal);

// One resample's Wald map of scale i (wald[1..NopointSur], as the scale's ScaleWald row: sign
// included) added to histograms (histogram_size() counts): one count per analysed voxel in its
// class's histogram. Reads cal only; writes histograms only.
void calibration_accumulate(const Calibration &cal, int i, const float *wald, std::int64_t *histograms);

// The calibrated p of an observed value in bin `bin` against one class's histogram
// (CalibrationBins counts), in double: (1 + at or above) / (1 + total); 1 for an empty class.
double calibrated_p(const std::int64_t *histogram, int bin);

// What the run log, the diagnostics and the report page show of one scale (i = 0, 1, 2).
struct CalibratedScale {
  std::vector<float> log10p;     // -log10 calibrated p at 1..NopointSur (entry 0 unused)
  std::vector<float> log10p_fdr; // with fdr: -log10 BH-adjusted p (60 for 0); else empty
  int at_05 = 0;                 // voxels with calibrated p <= 0.05
  int fdr_count = 0;             // with fdr: voxels with adjusted p < fdr
};

// The calibrated maps from the observed Wald magnitudes observed[i][1..NopointSur] (the run's
// NopointSur) and the summed histograms, through sink: per scale 1, 5, 6 in turn BcalPMA_h<h> (ResultKind::CalP:
// -log10 of the calibrated p, formed in double and stored in single precision) and, with fdr,
// BcalfdrPMA_h<h> (ResultKind::CalFdrP: fdr_adjust of the calibrated p narrowed to single
// precision, written as -log10 with 60 for 0, as BfdrPMA). Run log: per scale its classes
// and the counts; standard error (host_diagnostic): the counts. With out, the scales' figures.
void write_calibrated_maps(const Run &run, ResultSink &sink, const int *AnalysedFlag, const Calibration &cal,
                           const std::vector<std::int64_t> &histograms, const std::vector<float> observed[3],
                           CalibratedScale *out = nullptr);

}  // namespace torva

#endif
