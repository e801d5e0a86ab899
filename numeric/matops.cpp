// Small dense products, transposes and console prints of double matrices (1-based).
#include "numeric/numeric.h"

namespace torva {

// Each D[i][j] starts from +0.0 and accumulates P[i][l] * Q[l][j] for l = 1..c in
// increasing order. The running sum is kept in a local double and stored once: the same
// additions in the same order as summing in place, without a store and reload per term.
// D is written only after its row of P and column of Q have been read, so D must not alias
// P or Q.
void dmatmul(double **P, int r, int c, double **Q, int k, double **D) {
  for (int i = 1; i <= r; ++i) {
    const double *p = P[i];
    double *d = D[i];
    for (int j = 1; j <= k; ++j) {
      double sum = 0.0;
      for (int l = 1; l <= c; ++l) sum += p[l] * Q[l][j];
      d[j] = sum;
    }
  }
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
