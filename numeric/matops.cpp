// Small dense products, transposes and console prints of double matrices (1-based).
#include "numeric/numeric.h"

namespace torva {

// Each D[i][j] starts from +0.0 and accumulates P[i][l] * Q[l][j] for l = 1..c in
// increasing order; the whole of D is cleared before the first product is added.
void dmatmul(double **P, int r, int c, double **Q, int k, double **D) {
  for (int i = 1; i <= r; ++i)
    for (int j = 1; j <= k; ++j) D[i][j] = 0.0;
  for (int i = 1; i <= r; ++i)
    for (int j = 1; j <= k; ++j)
      for (int l = 1; l <= c; ++l) D[i][j] += P[i][l] * Q[l][j];
}

void dtranspose(double **M, int r, int c, double **T) {
  for (int i = 1; i <= r; ++i)
    for (int j = 1; j <= c; ++j) T[j][i] = M[i][j];
}

void dmatprint(double **M, int r, int c) {
  host_printf("\n");
  for (int i = 1; i <= r; ++i) {
    for (int j = 1; j <= c; ++j) host_printf("%f,", M[i][j]);
    host_printf("\n");
  }
}

}  // namespace torva
