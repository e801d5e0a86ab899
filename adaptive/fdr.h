// False discovery rate: Benjamini-Hochberg adjusted p-values over the analysed voxels.
#ifndef TORVA_ADAPTIVE_FDR_H
#define TORVA_ADAPTIVE_FDR_H

namespace torva {

// adjusted[i] (i = 1..n) = min over the p-values ranked at or above p[i] of min(1, n p_(k) / k),
// k the rank in increasing order (ties ranked by index, which gives tied p-values the same
// adjusted value). Each n p_(k) / k is formed in double from the float p_(k), the running
// minimum is kept in double and the result narrowed to float. A NaN p-value counts as 1.
// Deterministic; adjusted may alias p. n = 0 does nothing.
void fdr_adjust(const float *p, int n, float *adjusted);

// Number of i = 1..n with adjusted[i] < q.
int fdr_count_below(const float *adjusted, int n, double q);

}  // namespace torva

#endif
