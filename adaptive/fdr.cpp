// Benjamini-Hochberg adjusted p-values (see fdr.h).
#include "adaptive/fdr.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace torva {

// Sorts indices rather than values, so each adjusted p-value can be put back at its voxel, and
// walks the ranks downward so that no adjusted value exceeds that of a larger p. For p = 0.01,
// 0.04, 0.03 the candidates from the top are 0.04, 0.045 and 0.03, giving 0.03, 0.04, 0.04.
void fdr_adjust(const float *p, int n, float *adjusted) {
  if (n <= 0) return;
  const std::size_t m = static_cast<std::size_t>(n);
  std::vector<double> value(m);
  std::vector<int> order(m);
  for (std::size_t i = 0; i < m; ++i) {
    const float v = p[i + 1];
    // Replacing NaN also protects the sort, whose comparison would not be a valid ordering with
    // NaN present.
    value[i] = std::isnan(v) ? 1.0 : static_cast<double>(v);
    order[i] = static_cast<int>(i);
  }
  std::sort(order.begin(), order.end(), [&value](int a, int b) {
    return value[static_cast<std::size_t>(a)] < value[static_cast<std::size_t>(b)] ||
           (value[static_cast<std::size_t>(a)] == value[static_cast<std::size_t>(b)] && a < b);
  });
  // From the largest p-value down: the running minimum of n p_(k) / k, capped at 1.
  std::vector<float> result(m);
  double running = 1.0;
  for (std::size_t k = m; k >= 1; --k) {
    const std::size_t i = static_cast<std::size_t>(order[k - 1]);
    const double candidate = static_cast<double>(n) * value[i] / static_cast<double>(k);
    if (candidate < running) running = candidate;
    result[i] = static_cast<float>(running);
  }
  for (std::size_t i = 0; i < m; ++i) adjusted[i + 1] = result[i];
}

// The comparison is strict, so a value equal to q is not counted.
int fdr_count_below(const float *adjusted, int n, double q) {
  int count = 0;
  for (int i = 1; i <= n; ++i)
    if (static_cast<double>(adjusted[i]) < q) ++count;
  return count;
}

}  // namespace torva
