// The pieces of --calibrate that stand alone: the neighbour-count bands, the bins of -log10 p
// found through Wald edges, and the calibrated p of one observed value against a histogram.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "adaptive/calibrate.h"
#include "adaptive/results.h"

using namespace torva;

namespace {

// The bin of a -log10 p value x, counted directly: the edges k / 100 (k = 1..2000) at or
// below x.
int direct_bin(double x) {
  int bin = 0;
  for (int k = 1; k < CalibrationBins; ++k)
    if (x >= static_cast<double>(k) / 100.0) bin = k;
  return bin;
}

double direct_log10p(float W, int n, int q) {
  return static_cast<double>(neg_log10(raw_p_value(W, n, q), 100.0f));
}

}  // namespace

TEST(Calibrate, PFromHistogramCountsTheObservedBinAsAtOrAbove) {
  struct Case {
    const char *name;
    std::vector<std::pair<int, std::int64_t>> counts;  // (bin, resampled values in it)
    int observed_bin;
    double want;
  };
  const Case cases[] = {
      {"values in the observed bin count, those below do not", {{129, 5}, {130, 3}, {131, 2}}, 130, (1.0 + 5) / 11},
      {"an empty class gives 1", {}, 700, 1.0},
      {"beyond the last bin: every value from 20 on shares it", {{10, 6}, {2000, 4}}, 2000, (1.0 + 4) / 11},
      {"below every resampled value", {{3, 7}, {250, 2}}, 0, 1.0},
      {"above every resampled value", {{3, 7}, {250, 2}}, 251, 1.0 / 10},
      {"first bin holds p near 1", {{0, 12}, {1, 1}}, 1, (1.0 + 1) / 14},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int64_t> h(CalibrationBins, 0);
    for (const auto &bc : c.counts) h[static_cast<std::size_t>(bc.first)] = bc.second;
    EXPECT_DOUBLE_EQ(calibrated_p(h.data(), c.observed_bin), c.want);
  }
}

// A Wald statistic's bin through the edges is the bin of its -log10 p as the observed maps
// form it, on both sides of every edge, for references of one and three constraint rows.
TEST(Calibrate, WaldEdgesGiveTheBinOfTheMapsLog10P) {
  struct Ref {
    int n, q;
  };
  for (const Ref r : {Ref{8, 1}, Ref{20, 1}, Ref{20, 3}}) {
    SCOPED_TRACE(testing::Message() << "n " << r.n << " q " << r.q);
    std::vector<float> edge;
    calibration_edges(r.n, r.q, edge);
    ASSERT_EQ(edge.size(), static_cast<std::size_t>(CalibrationBins));
    int checked = 0;
    for (int k = 1; k < CalibrationBins; k += 7) {
      const float e = edge[static_cast<std::size_t>(k)];
      if (std::isinf(e)) continue;
      for (const float W : {e, std::nextafter(e, 0.0f), std::nextafter(e, INFINITY), -e}) {
        ASSERT_EQ(calibration_bin(edge, W), direct_bin(direct_log10p(W, r.n, r.q))) << "edge " << k << " W " << W;
        ++checked;
      }
    }
    EXPECT_GT(checked, 400);
    // Values spread over the whole range, the statistic of p = 1 and beyond every edge.
    for (double W = 1e-3; W < 1e4; W *= 1.0137) {
      const float w = static_cast<float>(W);
      ASSERT_EQ(calibration_bin(edge, w), direct_bin(direct_log10p(w, r.n, r.q))) << w;
    }
    EXPECT_EQ(calibration_bin(edge, 0.0f), 0);
    EXPECT_EQ(calibration_bin(edge, NAN), 0);
    EXPECT_EQ(calibration_bin(edge, INFINITY), CalibrationBins - 1);
  }
}

TEST(Calibrate, NeighbourCountBandsHoldATenthOfTheVoxelsFromTheFullCountDown) {
  struct Case {
    const char *name;
    std::vector<std::pair<int, long>> counts;  // (neighbour count, voxels)
    std::vector<int> low, high;
  };
  const Case cases[] = {
      {"interior its own class, the last small count joins the band above",
       {{19, 50}, {18, 20}, {17, 15}, {12, 10}, {5, 5}}, {19, 18, 17, 5}, {19, 18, 17, 12}},
      {"every voxel alone (scale 1)", {{1, 46}}, {1}, {1}},
      {"small counts merged into bands of at least 5 of 46",
       {{7, 22}, {6, 3}, {5, 1}, {4, 4}, {3, 9}, {2, 4}, {1, 3}}, {7, 4, 3, 1}, {7, 6, 3, 2}},
      {"three voxels: each count a class", {{3, 1}, {2, 1}, {1, 1}}, {3, 2, 1}, {3, 2, 1}},
      {"no voxel: no class", {}, {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<long> per_count(MaxNeighbourhood + 1, 0);
    for (const auto &cv : c.counts) per_count[static_cast<std::size_t>(cv.first)] = cv.second;
    std::vector<int> low, high;
    neighbour_count_bands(per_count, low, high);
    EXPECT_EQ(low, c.low);
    EXPECT_EQ(high, c.high);
  }
}
