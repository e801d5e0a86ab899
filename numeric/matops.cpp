// Small dense products, transposes and console prints of double matrices (1-based).
#include "numeric/numeric.h"

namespace torva {

void dtranspose(double **M, int r, int c, double **T) {
  for (int i = 1; i <= r; ++i)
    for (int j = 1; j <= c; ++j) T[j][i] = M[i][j];
}

void dmatprint(const Run &run, double **M, int r, int c) {
  host_printf(run, "\n");
  for (int i = 1; i <= r; ++i) {
    for (int j = 1; j <= c; ++j) host_printf(run, "%f,", M[i][j]);
    host_printf(run, "\n");
  }
}

}  // namespace torva
