// The stored chi-square quantile table.
#include "numeric/numeric.h"

namespace torva {

namespace {
// Row d - 1, column k - 1: the quantile of d degrees of freedom at lower-tail probability
// k/10, rounded to 4 decimals; each literal compiles to the float nearest that decimal.
// The values are generated data (tools/chisq_table.cpp), not computed at run time.
constexpr float ChiSquareQuantiles[100][9] = {
#include "numeric/chisq_table.inc"
};
}  // namespace

void fill_chisq_table(float **table) {
  for (int d = 1; d <= 100; ++d)
    for (int k = 1; k <= 9; ++k) table[d][k] = ChiSquareQuantiles[d - 1][k - 1];
}

}  // namespace torva
