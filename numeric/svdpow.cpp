// Symmetric matrix power through the singular value decomposition, with a fixed guard
// against ill-conditioning and an absolute cut-off for vanishing singular values. Every
// inverse and inverse square root of the analysis is formed here.
#include "numeric/numeric.h"
#include "numeric/svdwork.h"

#include <cmath>

namespace torva {

namespace {
// Guard: singular values spanning more than this many decades are regularised.
constexpr float GuardDecades = 6.0f;
// Relative size of the regularising shift: every non-zero w[j] gains wmax * GuardShift.
constexpr double GuardShift = 1e-6;
// Singular values with |w| at or below this absolute level contribute 0 to the power.
constexpr double CutOff = 1e-9;
}  // namespace

void svdpow(float **A, float **R, int n, double p) {
  SvdPowWork work(n);
  svdpow(A, R, n, p, work);
}

void svdpow(float **A, float **R, int n, double p, SvdPowWork &work) {
  // B and V are n x n blocks, row after row: element (i, j) at (i-1)*n + j-1.
  double *B = work.b;
  double *V = work.v;
  double *w = work.w;
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) B[(i - 1) * n + (j - 1)] = static_cast<double>(A[i][j]);
  svdcmp_flat(B, n, n, n, w, V, n, work.e);

  // Extremes of the non-zero |w[j]|; both stay 0 when there is none.
  double wmax = 0.0;
  for (int j = 1; j <= n; ++j) {
    const double aw = std::fabs(w[j]);
    if (aw > 0.0 && aw > wmax) wmax = aw;
  }
  double wmin = wmax;
  for (int j = 1; j <= n; ++j) {
    const double aw = std::fabs(w[j]);
    if (aw > 0.0 && aw < wmin) wmin = aw;
  }

  // The decade span is formed in double and rounded to single precision before the
  // comparison: a span of 6.000000001 (wmin the float nearest 1e-6) counts as 6 and does
  // not fire. With no non-zero value the span is NaN and the guard stays off.
  const float decades = static_cast<float>(std::log10(wmax) - std::log10(wmin));
  if (decades > GuardDecades) {
    const double shift = wmax * GuardShift;
    for (int j = 1; j <= n; ++j)
      if (std::fabs(w[j]) > 0.0) w[j] += shift;
  }

  for (int j = 1; j <= n; ++j) {
    const double aw = std::fabs(w[j]);
    w[j] = aw > CutOff ? std::pow(aw, p) : 0.0;
  }

  // R[a][b] = sum_k V[a][k] w'[k] V[b][k] over increasing k, stored once for both
  // triangles so that R is exactly symmetric.
  for (int a = 1; a <= n; ++a) {
    const double *va = V + (a - 1) * n;  // va[k-1] = V[a][k]
    for (int b = 1; b <= a; ++b) {
      const double *vb = V + (b - 1) * n;
      double sum = 0.0;
      for (int k = 1; k <= n; ++k) sum += va[k - 1] * w[k] * vb[k - 1];
      const float r = static_cast<float>(sum);
      R[a][b] = r;
      R[b][a] = r;
    }
  }
}

void dinverse_single(double **A, double **Ainv, int n, float **af, float **ainvf,
                     SvdPowWork &work) {
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) af[i][j] = static_cast<float>(A[i][j]);
  svdpow(af, ainvf, n, -1.0, work);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) Ainv[i][j] = static_cast<double>(ainvf[i][j]);
}

}  // namespace torva
