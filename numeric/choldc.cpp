// Single-precision Cholesky factorisation of a symmetric matrix given by its upper triangle.
#include "numeric/numeric.h"

#include <cmath>

namespace torva {

// Every product, difference, square root and quotient is a float operation: the factor is
// defined by single-precision arithmetic. The inner subtraction runs over decreasing k; in
// single precision that order fixes the last bits of each entry.
//
// Only entries [i][j] with j >= i are read and only entries [j][i] with j > i are written,
// so the given upper triangle survives and whatever was below the diagonal is ignored.
// A pivot that is zero, negative or minus infinity prints " choldc failed" (no line break)
// and the factorisation goes on with p[i] = sqrt(pivot), i.e. 0 or NaN; a NaN pivot
// prints nothing.
void choldc(const Run &run, float **a, int n, float *p) {
  for (int i = 1; i <= n; ++i) {
    for (int j = i; j <= n; ++j) {
      float s = a[i][j];
      for (int k = i - 1; k >= 1; --k) s = s - a[i][k] * a[j][k];
      if (j == i) {
        if (s <= 0.0f) host_printf(run, " choldc failed");
        p[i] = std::sqrt(s);
      } else {
        a[j][i] = s / p[i];
      }
    }
  }
}

}  // namespace torva
