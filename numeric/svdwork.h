// Private to numeric/: the decomposition and the matrix power with caller-supplied
// working storage. The public svdcmp and svdpow allocate their working arrays per call
// and delegate here; a caller that keeps the storage across calls gets bit-identical
// results, since nothing below reads working storage before writing it.
#ifndef TORVA_NUMERIC_SVDWORK_H
#define TORVA_NUMERIC_SVDWORK_H

namespace torva {

// svdcmp with its superdiagonal vector e (1..n, double) supplied. Requires m >= n.
void svdcmp_work(double **a, int m, int n, double *w, double **v, double *e);

// Working storage of svdpow for matrices of order up to its allocation size:
// b and v are dmatrix 1..n x 1..n, w and e dvector 1..n.
struct SvdPowWork {
  double **b;
  double **v;
  double *w;
  double *e;
};

// svdpow with its working arrays supplied (each sized at least n).
void svdpow_work(float **A, float **R, int n, double p, const SvdPowWork &work);

}  // namespace torva

#endif
