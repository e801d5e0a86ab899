// Private to numeric/: the decomposition with caller-supplied working storage. The public
// svdcmp allocates its working vector per call and delegates here; svdpow passes the
// superdiagonal of its own work record.
#ifndef TORVA_NUMERIC_SVDWORK_H
#define TORVA_NUMERIC_SVDWORK_H

namespace torva {

// svdcmp with its superdiagonal vector e (1..n, double) supplied. Requires m >= n.
void svdcmp_work(double **a, int m, int n, double *w, double **v, double *e);

}  // namespace torva

#endif
