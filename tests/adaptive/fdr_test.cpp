// Benjamini-Hochberg adjusted p-values on hand-computed examples.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "adaptive/fdr.h"

using namespace torva;

// Each case lists p-values and their adjusted values worked out by hand:
// adjusted_(k) = min over ranks j >= k of min(1, n p_(j) / j).
TEST(Fdr, HandComputedExamples) {
  struct Case {
    const char *name;
    std::vector<float> p, want;
    double q;
    int below;
  };
  const Case cases[] = {
      // Ranks: 0.002 (1), 0.012 (2, 3), 0.03 (4, 5), 0.9 (6); n p / k = 0.012, 0.036, 0.024,
      // 0.045, 0.036, 0.9. Tied p-values share the adjusted value of the higher rank.
      {"ties", {0.002f, 0.03f, 0.012f, 0.03f, 0.9f, 0.012f}, {0.012f, 0.036f, 0.024f, 0.036f, 0.9f, 0.024f}, 0.03, 3},
      // n p / k = 1.2, 1.1, 1.0667, 1.0: everything adjusts to 1.
      {"all null", {0.3f, 0.8f, 1.0f, 0.55f}, {1.0f, 1.0f, 1.0f, 1.0f}, 0.05, 0},
      // One tiny p-value: 5e-8; the rest take the largest p-value's 0.95 by the running minimum.
      {"one tiny p", {0.6f, 1e-8f, 0.9f, 0.7f, 0.95f}, {0.95f, 5e-8f, 0.95f, 0.95f, 0.95f}, 0.05, 1},
      // A p-value of 0 stays 0; a NaN counts as 1.
      {"zero and NaN", {0.0f, 0.5f, std::nanf("")}, {0.0f, 0.75f, 1.0f}, 0.05, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.p.size());
    std::vector<float> p(1, -1.0f), adjusted(c.p.size() + 1, -1.0f);
    p.insert(p.end(), c.p.begin(), c.p.end());
    fdr_adjust(p.data(), n, adjusted.data());
    for (int i = 1; i <= n; ++i) EXPECT_FLOAT_EQ(adjusted[static_cast<std::size_t>(i)], c.want[static_cast<std::size_t>(i - 1)]) << i;
    EXPECT_EQ(fdr_count_below(adjusted.data(), n, c.q), c.below);
    // In place gives the same values.
    fdr_adjust(p.data(), n, p.data());
    for (int i = 1; i <= n; ++i) EXPECT_EQ(p[static_cast<std::size_t>(i)], adjusted[static_cast<std::size_t>(i)]) << i;
  }
}
