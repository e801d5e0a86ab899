// Private to numeric/: the decomposition on contiguous storage with caller-supplied working
// storage. The public svdcmp copies its row-table matrices into blocks and delegates here;
// svdpow passes the blocks and the superdiagonal of its own work record.
#ifndef TORVA_NUMERIC_SVDWORK_H
#define TORVA_NUMERIC_SVDWORK_H

namespace torva {

// svdcmp on row-major blocks: element (i, j) of A (1-based, m x n) at a[(i-1)*lda + j-1],
// of V (n x n) at v[(i-1)*ldv + j-1]; w and the superdiagonal e are 1-based vectors of n
// doubles. Requires m >= n; lda >= n, ldv >= n.
void svdcmp_flat(double *a, int lda, int m, int n, double *w, double *v, int ldv, double *e);

}  // namespace torva

#endif
