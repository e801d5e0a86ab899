// Wald statistic of the linear constraints L beta = b.
#include "voxelfit/voxelfit.h"

namespace torva {

WaldWork::WaldWork(int nq, int nparam) {
  AllocateArrays allocate;
  arrays(allocate, nq, nparam);
}

template <class Each>
void WaldWork::arrays(Each &each, int nq, int nparam) {
  q = nq;
  each(d, 1, nq);
  each(qm, 1, nq, 1, nparam);
  each(s, 1, nq, 1, nq);
  svd.arrays(each, nq);
}
template void WaldWork::arrays(AllocateArrays &, int, int);
template void WaldWork::arrays(CountArrays &, int, int);

float wald_statistic(float *beta, double **K, float **L, float *b, int q, int nparam, WaldWork &w) {
  if (q < 1) return 0.0f;
  const int np = nparam;
  float *d = w.d;
  float **Q = w.qm;
  float **S = w.s;

  for (int j = 1; j <= q; ++j) {
    float t = 0.0f;
    for (int k = 1; k <= np; ++k) t = L[j - 1][k - 1] * beta[k] + t;
    d[j] = t - b[j - 1];
  }
  // Q = L K^T: double products and additions, the sum stored back in single precision after
  // every addition; the low bits of the statistic depend on it.
  for (int j = 1; j <= q; ++j)
    for (int k = 1; k <= np; ++k) {
      float sum = 0.0f;
      for (int l = 1; l <= np; ++l)
        sum = static_cast<float>(static_cast<double>(L[j - 1][l - 1]) * K[k][l] +
                                 static_cast<double>(sum));
      Q[j][k] = sum;
    }
  // S = L K L^T in single precision.
  for (int j = 1; j <= q; ++j)
    for (int k = 1; k <= q; ++k) {
      float sum = 0.0f;
      for (int l = 1; l <= np; ++l) sum = L[k - 1][l - 1] * Q[j][l] + sum;
      S[j][k] = sum;
    }
  svdpow(S, Q, q, -1.0, w.svd);  // S^-1 into Q's leading q x q block
  float W = 0.0f;
  for (int j = 1; j <= q; ++j)
    for (int k = 1; k <= q; ++k) W = (Q[k][j] * d[k]) * d[j] + W;
  return W;
}

float wald_statistic(float *beta, double **K, float **L, float *b, int q, int nparam) {
  if (q < 1) return 0.0f;
  WaldWork w(q, nparam);
  return wald_statistic(beta, K, L, b, q, nparam, w);
}

}  // namespace torva
