// Index-range arrays: vectors and matrices addressed with the index range the caller
// chooses at allocation (1..n, 0..n-1, ...). Storage comes from the process heap; contents
// are not initialised. Every allocator ends the run through fatal_error on failure and
// never returns null. Release with the matching operation and the same lower bounds.
//
// Layout: a 1-D array of nl..nh owns exactly nh-nl+1 elements. A matrix is a table of row
// handles plus one separate block per row (rows are not contiguous with each other); a
// single row may be handed on as a 1-D array. fmatrix3/fmatrix4 add table levels; the
// last index is the fastest. An empty range (nh = nl-1) is valid and has no elements;
// a range with nh < nl-1 is reported as an allocation failure.
//
// Every live array is also recorded in a run-wide list so that a run stopped part-way
// (inside a host that must survive the stop) can release everything it still holds.
#ifndef TORVA_NUMERIC_ARRAYS_H
#define TORVA_NUMERIC_ARRAYS_H

namespace torva {

int *ivector(int nl, int nh);
float *vector(int nl, int nh);
double *dvector(int nl, int nh);
float **matrix(int nrl, int nrh, int ncl, int nch);
double **dmatrix(int nrl, int nrh, int ncl, int nch);
int **imatrix(int nrl, int nrh, int ncl, int nch);
float ***fmatrix3(int n1l, int n1h, int n2l, int n2h, int n3l, int n3h);
float ****fmatrix4(int n1l, int n1h, int n2l, int n2h, int n3l, int n3h, int n4l, int n4h);

void free_ivector(int *v, int nl, int nh);
void free_vector(float *v, int nl, int nh);
void free_dvector(double *v, int nl, int nh);
void free_matrix(float **m, int nrl, int nrh, int ncl);
void free_dmatrix(double **m, int nrl, int nrh, int ncl);
void free_imatrix(int **m, int nrl, int nrh, int ncl);
void free_fmatrix3(float ***t, int n1l, int n1h, int n2l, int n2h, int n3l);
void free_fmatrix4(float ****t, int n1l, int n1h, int n2l, int n2h, int n3l, int n3h, int n4l);

// Writes "Numerical Recipes run-time error...", the message and "...now exiting to
// system..." as three lines to standard error, prints the message (no newline added) on
// the host console, then stops the run with status 1 (host_stop, id "TORVA:fatal").
[[noreturn]] void fatal_error(const char *message);

// Releases every array still alive, deepest blocks first. Used only when a run is
// abandoned inside a host process; a completed run has released everything itself.
void release_all_arrays();

// Number of arrays currently alive (for tests of the release discipline).
long live_array_count();

}  // namespace torva

#endif
