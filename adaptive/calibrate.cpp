// Calibrated p-values against the resampled null of each neighbour-count class (see calibrate.h).
#include "adaptive/calibrate.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "adaptive/fdr.h"
#include "adaptive/results.h"

namespace torva {

namespace {

// The bandwidth of scale dii as step 3 forms it.
double scale_bandwidth(int dii) {
  // Starts at scale 1's value of 0 and takes one step per later scale: scale 5 gets 1.15^4, about
  // 1.749, which admits squared distance 1 but not 2; scale 6 gets 1.15^5, about 2.011, which
  // admits 2 as well.
  double bandwidth = 0.0;
  for (int s = 1; s < dii; ++s) bandwidth = next_bandwidth(bandwidth);
  return bandwidth;
}

// -log10 p of a Wald statistic as the observed maps hold it.
double log10p_of(float W, int n, int q) { return static_cast<double>(neg_log10(raw_p_value(W, n, q), 100.0f)); }

// Copies the bits instead of converting the number, so the bisection in calibration_edges can step
// through floats as integers.
float float_of_bits(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace

// Example: 50 voxels with count 7, 5 with 6, 3 with 5 and 2 with 4 make 60, so a band needs 6.
// Count 7 closes a band alone, 6 and 5 close the next with 8, and the 2 left over extend that one
// to 4..6.
void neighbour_count_bands(const std::vector<long> &per_count, std::vector<int> &low, std::vector<int> &high) {
  low.clear();
  high.clear();
  long total = 0;
  for (long n : per_count) total += n;
  if (total == 0) return;
  // Integer division after adding 9 rounds the tenth up: 60 voxels give 6, 61 give 7.
  const long least = std::max(1L, (total + 9) / 10);
  long held = 0;
  int top = -1, bottom = -1;  // the open band's largest and least count with voxels
  for (int c = static_cast<int>(per_count.size()) - 1; c >= 0; --c) {
    const long n = per_count[static_cast<std::size_t>(c)];
    // Counts without voxels are skipped before top and bottom are set, so both ends of a band are
    // counts that occur.
    if (n == 0) continue;
    if (top < 0) top = c;
    bottom = c;
    held += n;
    if (held >= least) {
      high.push_back(top);
      low.push_back(bottom);
      // Marks that no band is open; bottom needs no reset because the next count with voxels
      // overwrites it.
      top = -1;
      held = 0;
    }
  }
  if (top >= 0) {
    if (low.empty()) {
      high.push_back(top);
      low.push_back(bottom);
    } else {
      low.back() = bottom;  // the remainder joins the band above it
    }
  }
}

void calibration_edges(int n, int q, std::vector<float> &edge) {
  edge.assign(CalibrationBins, 0.0f);
  const std::uint32_t infinity = 0x7f800000u;
  // -log10 p rises with |W|: the least non-negative float reaching k / 100 by bisection over
  // the floats' bit patterns (ordered as the values for non-negative floats).
  std::uint32_t from = 0;
  // Targets rise with k, so each search can start from the last float known to miss the previous
  // target instead of from zero.
  for (int k = 1; k < CalibrationBins; ++k) {
    const double target = static_cast<double>(k) / 100.0;
    std::uint32_t lo = from, hi = infinity;
    if (log10p_of(float_of_bits(lo), n, q) >= target) {
      edge[static_cast<std::size_t>(k)] = float_of_bits(lo);
      continue;
    }
    // If even an infinite statistic misses this target, it misses the higher ones too, and all
    // remaining edges become infinity. The negated comparison also takes this path for NaN. Finite
    // statistics then stay below those edges.
    if (!(log10p_of(float_of_bits(hi), n, q) >= target)) {
      for (int r = k; r < CalibrationBins; ++r) edge[static_cast<std::size_t>(r)] = float_of_bits(infinity);
      return;
    }
    // Invariant: lo misses the target and hi reaches it. When they are adjacent bit patterns, hi
    // is the least float that reaches it; this takes at most 31 halvings.
    while (hi - lo > 1) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      if (log10p_of(float_of_bits(mid), n, q) >= target)
        hi = mid;
      else
        lo = mid;
    }
    edge[static_cast<std::size_t>(k)] = float_of_bits(hi);
    from = lo;  // the next edge lies above the values below this one
  }
}

int calibration_bin(const std::vector<float> &edge, float W) {
  // Without this test a NaN would compare below no edge, upper_bound would return the end, and the
  // voxel would land in the top bin.
  if (std::isnan(W)) return 0;
  const float a = std::fabs(W);
  // Counts the edges at or below |W|, so a value equal to edge k falls in bin k; the search skips
  // the unused entry 0.
  return static_cast<int>(std::upper_bound(edge.begin() + 1, edge.end(), a) - (edge.begin() + 1));
}

void calibration_prepare(const Run &run, const Neighbourhoods &nb, int nvoxel, double fdr, Calibration &cal) {
  cal.fdr = fdr;
  int first = 0;
  for (int i = 0; i < 3; ++i) {
    const double bandwidth = scale_bandwidth(WrittenScales[i]);
    // Kept per voxel because the bands are known only after all voxels are counted; the second
    // voxel loop turns each count into its class.
    std::vector<int> count(static_cast<std::size_t>(nvoxel) + 1, 0);
    std::vector<long> per_count(MaxNeighbourhood + 1, 0);
    for (int v = 1; v <= nvoxel; ++v) {
      int c = 0;
      for (int n = 1; n <= nb.NeighbourCount[v]; ++n)
        if (static_cast<double>(nb.NeighbourDist[v][n]) <= bandwidth) ++c;
      count[static_cast<std::size_t>(v)] = c;
      ++per_count[static_cast<std::size_t>(c)];
    }
    neighbour_count_bands(per_count, cal.low[i], cal.high[i]);
    std::vector<int> band_of(MaxNeighbourhood + 1, 0);
    // Inverts the bands into a lookup from neighbour count to class. Each count that occurs lies
    // in exactly one band.
    for (std::size_t b = 0; b < cal.low[i].size(); ++b)
      for (int c = cal.low[i][b]; c <= cal.high[i][b]; ++c) band_of[static_cast<std::size_t>(c)] = static_cast<int>(b);
    cal.classes[i] = static_cast<int>(cal.low[i].size());
    // Running offset of the scale's classes: with 1, 3 and 4 classes the scales start at 0, 1 and
    // 4.
    cal.first[i] = first;
    first += cal.classes[i];
    cal.of[i].assign(static_cast<std::size_t>(nvoxel) + 1, 0);
    cal.voxels[i].assign(static_cast<std::size_t>(cal.classes[i]), 0);
    for (int v = 1; v <= nvoxel; ++v) {
      const int b = band_of[static_cast<std::size_t>(count[static_cast<std::size_t>(v)])];
      cal.of[i][static_cast<std::size_t>(v)] = b;
      ++cal.voxels[i][static_cast<std::size_t>(b)];
    }
  }
  // The edges depend only on the numbers of subjects and constraint rows, so one set serves all
  // three scales.
  calibration_edges(run.NoSubject, run.NoConstraint, cal.edge);
}

// The increments are plain, so concurrent callers need separate arrays that are summed afterwards.
void calibration_accumulate(const Calibration &cal, int i, const float *wald, std::int64_t *histograms) {
  const std::vector<int> &of = cal.of[i];
  const int nvoxel = static_cast<int>(of.size()) - 1;
  for (int v = 1; v <= nvoxel; ++v) {
    // With scale 2 starting at class 4, its class 2 is histogram 6, whose bins begin at 6 * 2001 =
    // 12006.
    const long h = cal.first[i] + of[static_cast<std::size_t>(v)];
    ++histograms[h * CalibrationBins + calibration_bin(cal.edge, wald[v])];
  }
}

// The added ones keep the result above 0: 49 of 999 resampled values at or above the bin give 50 /
// 1000 = 0.05.
double calibrated_p(const std::int64_t *histogram, int bin) {
  std::int64_t total = 0, above = 0;
  for (int k = 0; k < CalibrationBins; ++k) {
    total += histogram[k];
    if (k >= bin) above += histogram[k];
  }
  return (1.0 + static_cast<double>(above)) / (1.0 + static_cast<double>(total));
}

void write_calibrated_maps(const Run &run, ResultSink &sink, const int *AnalysedFlag, const Calibration &cal,
                           const std::vector<std::int64_t> &histograms, const std::vector<float> observed[3],
                           CalibratedScale *out) {
  const int nvoxel = run.NopointSur;
  std::vector<float> log10p(static_cast<std::size_t>(nvoxel) + 1, 0.0f), p(static_cast<std::size_t>(nvoxel) + 1, 0.0f),
      adjusted;
  for (int i = 0; i < 3; ++i) {
    const int h = WrittenScales[i];
    // Each class's calibrated p of every bin (calibrated_p's formula, from the sums of the bins
    // at or above each one).
    std::vector<std::vector<double>> at_or_above(static_cast<std::size_t>(cal.classes[i]));
    for (int c = 0; c < cal.classes[i]; ++c) {
      const std::int64_t *H = histograms.data() + static_cast<long>(cal.first[i] + c) * CalibrationBins;
      std::vector<double> &tail = at_or_above[static_cast<std::size_t>(c)];
      // The extra last entry stays 0, so the top bin's sum needs no special case; entry 0 ends up
      // as the class total.
      std::vector<std::int64_t> above(CalibrationBins + 1, 0);
      for (int k = CalibrationBins - 1; k >= 0; --k)
        above[static_cast<std::size_t>(k)] = above[static_cast<std::size_t>(k) + 1] + H[k];
      tail.assign(CalibrationBins, 0.0);
      for (int k = 0; k < CalibrationBins; ++k)
        tail[static_cast<std::size_t>(k)] =
            (1.0 + static_cast<double>(above[static_cast<std::size_t>(k)])) / (1.0 + static_cast<double>(above[0]));
    }
    int at_05 = 0;
    // With the tails tabulated per class, each voxel costs one bin search and one lookup rather
    // than a pass over 2001 bins.
    for (int v = 1; v <= nvoxel; ++v) {
      const int bin = calibration_bin(cal.edge, observed[i][static_cast<std::size_t>(v)]);
      const double pv = at_or_above[static_cast<std::size_t>(cal.of[i][static_cast<std::size_t>(v)])]
                                   [static_cast<std::size_t>(bin)];
      if (pv <= 0.05) ++at_05;
      p[static_cast<std::size_t>(v)] = static_cast<float>(pv);
      // pv is never 0, so the logarithm is finite and needs no cap, unlike the adjusted values
      // below.
      log10p[static_cast<std::size_t>(v)] = static_cast<float>(-std::log10(pv));
    }
    sink.put(run, ResultMap{ResultKind::CalP, h, 0}, log10p.data(), AnalysedFlag, nullptr);
    int fdr_count = 0;
    if (cal.fdr > 0.0) {
      adjusted.assign(static_cast<std::size_t>(nvoxel) + 1, 0.0f);
      fdr_adjust(p.data(), nvoxel, adjusted.data());
      // Must run before the next loop, which overwrites the adjusted p-values with their -log10.
      fdr_count = fdr_count_below(adjusted.data(), nvoxel, cal.fdr);
      for (int v = 1; v <= nvoxel; ++v)
        adjusted[static_cast<std::size_t>(v)] = neg_log10(adjusted[static_cast<std::size_t>(v)], 60.0f);
      sink.put(run, ResultMap{ResultKind::CalFdrP, h, 0}, adjusted.data(), AnalysedFlag, nullptr);
    }

    // Classes are listed from the largest counts down, a single count as one number and a band as
    // a range, for example "7: 50, 4-6: 10".
    Text classes;
    for (int c = 0; c < cal.classes[i]; ++c) {
      const int lo = cal.low[i][static_cast<std::size_t>(c)], hi = cal.high[i][static_cast<std::size_t>(c)];
      if (lo == hi)
        text_appendf(classes, "%s%d: %ld", c == 0 ? "" : ", ", lo, cal.voxels[i][static_cast<std::size_t>(c)]);
      else
        text_appendf(classes, "%s%d-%d: %ld", c == 0 ? "" : ", ", lo, hi, cal.voxels[i][static_cast<std::size_t>(c)]);
    }
    run_log_line(run, "Calibrated scale %d: classes (neighbour counts: voxels) %s", h, classes.data());
    run_log_line(run, "Calibrated scale %d: %d voxels with calibrated p <= 0.05", h, at_05);
    host_diagnostic(run, DiagnosticLevel::Info, "torva: calibrated: %d voxels with calibrated p <= 0.05 at scale %d\n",
                    at_05, h);
    if (cal.fdr > 0.0) {
      run_log_line(run, "Calibrated scale %d: %d voxels with FDR-adjusted calibrated p < %g", h, fdr_count, cal.fdr);
      host_diagnostic(run, DiagnosticLevel::Info,
                      "torva: calibrated FDR: %d voxels with adjusted calibrated p < %g at scale %d\n", fdr_count,
                      cal.fdr, h);
    }
    // When given, out must have room for three entries, one per written scale.
    if (out) {
      CalibratedScale &o = out[i];
      o.log10p = log10p;
      // Cleared first so that a reused entry holds no earlier map when no FDR level is set.
      o.log10p_fdr.clear();
      if (cal.fdr > 0.0) o.log10p_fdr = adjusted;
      o.at_05 = at_05;
      o.fdr_count = fdr_count;
    }
  }
}

}  // namespace torva
