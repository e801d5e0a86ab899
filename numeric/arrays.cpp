/*
 * Allocates and releases arrays of one to four index levels whose index ranges start wherever the
 * caller says. Each allocator gets a top block that carries a hidden record, adds separate blocks
 * for lower levels, and returns pointers shifted back by the lower bound so that the caller's own
 * indices work directly. The records form a doubly linked list shared by the file. A release frees
 * the lower blocks first and the top block last, which also unlinks the record. If a run stops
 * early, the list and the stored bounds let release_all_arrays rebuild each release call.
 */
#include "numeric/arrays.h"

#include <cstdio>
#include <cstdlib>

#include "numeric/hostio.h"

namespace torva {

namespace {

// Stored in the record so that release_all_arrays can pick the matching release. kFmatrix4 is
// handled there by the default branch, so a new kind needs its own case or it would be released as
// a four-level array.
enum ArrayKind { kIvector, kVector, kDvector, kMatrix, kDmatrix, kImatrix, kFmatrix3, kFmatrix4 };

// Record at the front of an array's top block: links every live array into one list and
// keeps the bounds its release needs. 64 bytes, so the payload stays 16-byte aligned.
struct ArrayRecord {
  ArrayRecord *prev;
  ArrayRecord *next;
  int kind;
  int bounds[8];
  int pad[3];
};
static_assert(sizeof(ArrayRecord) % 16 == 0, "payload alignment");

// Head of the list, newest array first.
ArrayRecord *LiveArrays = nullptr;
// Counts top blocks only: a matrix with 50 rows adds one, not 51.
long LiveArrayCount = 0;

// Element count of nl..nh as a 32-bit integer; negative when the range is not meaningful.
int range_count(int nl, int nh) { return nh - nl + 1; }

// Top block with its record; null on failure. Bytes are computed in size_t.
void *take_top(int kind, int count, std::size_t elem_size, const int *bounds, int nbounds) {
  // A range 1..0 gives count 0 and passes, leaving a block that holds just the record; 1..-1 gives
  // count -1 and is refused.
  if (count < 0) return nullptr;
  auto *rec = static_cast<ArrayRecord *>(std::malloc(sizeof(ArrayRecord) + static_cast<std::size_t>(count) * elem_size));
  if (!rec) return nullptr;
  rec->kind = kind;
  for (int i = 0; i < 8; ++i) rec->bounds[i] = i < nbounds ? bounds[i] : 0;
  rec->prev = nullptr;
  rec->next = LiveArrays;
  if (LiveArrays) LiveArrays->prev = rec;
  LiveArrays = rec;
  ++LiveArrayCount;
  // Steps over the record, so callers see only the payload; give_top steps back by the same
  // amount.
  return rec + 1;
}

// Takes the unshifted payload pointer, so callers must add the lower bound back first. The record
// and the table die together here, so nothing may read the table afterwards.
void give_top(void *payload) {
  ArrayRecord *rec = static_cast<ArrayRecord *>(payload) - 1;
  if (rec->prev) rec->prev->next = rec->next; else LiveArrays = rec->next;
  if (rec->next) rec->next->prev = rec->prev;
  --LiveArrayCount;
  std::free(rec);
}

// Lower-level blocks carry no record and can be reached only through the table above them, which
// is why that table must outlive them.
template <typename T>
T *one_block(int count) {
  if (count < 0) return nullptr;
  // malloc(0) may return null; an empty row still gets a distinct block.
  return static_cast<T *>(std::malloc(count > 0 ? static_cast<std::size_t>(count) * sizeof(T) : 1));
}

template <typename T>
T *vector_of(int kind, int nl, int nh, const char *message) {
  const int b[2] = {nl, nh};
  T *v = static_cast<T *>(take_top(kind, range_count(nl, nh), sizeof(T), b, 2));
  if (!v) fatal_error(message);
  // For nl = 1, nh = 3 the block holds three elements and v[1] is the first of them.
  return v - nl;
}

template <typename T>
T **matrix_of(int kind, int nrl, int nrh, int ncl, int nch, const char *msg1, const char *msg2) {
  const int b[4] = {nrl, nrh, ncl, nch};
  const int nrow = range_count(nrl, nrh), ncol = range_count(ncl, nch);
  T **m = static_cast<T **>(take_top(kind, nrow, sizeof(T *), b, 4));
  if (!m) fatal_error(msg1);
  m -= nrl;
  // The record is already in the list, so every handle must be null before the first row
  // allocation can fail.
  for (int i = nrl; i <= nrh; ++i) m[i] = nullptr;  // a partly built array can still be released
  for (int i = nrl; i <= nrh; ++i) {
    T *row = one_block<T>(ncol);
    if (!row) fatal_error(msg2);
    // The column shift is stored in the handle itself: with ncl = 0 the handle equals the block
    // address, with ncl = 1 it lies one element before it.
    m[i] = row - ncl;
  }
  return m;
}

template <typename T>
void free_matrix_of(T **m, int nrl, int nrh, int ncl) {
  // The null test comes before the shift is undone, since a null handle plus ncl would no longer
  // look null.
  for (int i = nrh; i >= nrl; --i)
    if (m[i]) std::free(m[i] + ncl);
  give_top(m + nrl);
}

}  // namespace

[[noreturn]] void fatal_error(const char *message) {
  std::fprintf(stderr, "Numerical Recipes run-time error...\n");
  std::fprintf(stderr, "%s\n", message);
  std::fprintf(stderr, "...now exiting to system...\n");
  // The message goes through "%s" so that a percent sign in it is printed, not read as a format.
  host_printf("%s", message);
  host_stop(1, "TORVA:fatal", message);
}

int *ivector(int nl, int nh) { return vector_of<int>(kIvector, nl, nh, "allocation failure in ivector()"); }
float *vector(int nl, int nh) { return vector_of<float>(kVector, nl, nh, "allocation failure in vector()"); }
double *dvector(int nl, int nh) { return vector_of<double>(kDvector, nl, nh, "allocation failure in vector()"); }

// The upper bound is ignored: undoing the shift takes only nl, and the heap knows the block size.
void free_ivector(int *v, int nl, int) { give_top(v + nl); }
void free_vector(float *v, int nl, int) { give_top(v + nl); }
void free_dvector(double *v, int nl, int) { give_top(v + nl); }

float **matrix(int nrl, int nrh, int ncl, int nch) {
  return matrix_of<float>(kMatrix, nrl, nrh, ncl, nch, "allocation failure 1 in matrix()", "allocation failure 2 in matrix()");
}
double **dmatrix(int nrl, int nrh, int ncl, int nch) {
  return matrix_of<double>(kDmatrix, nrl, nrh, ncl, nch, "allocation failure 1 in dmatrix()", "allocation failure 2 in dmatrix()");
}
int **imatrix(int nrl, int nrh, int ncl, int nch) {
  return matrix_of<int>(kImatrix, nrl, nrh, ncl, nch, "allocation failure 1 in imatrix()", "allocation failure 2 in imatrix()");
}

void free_matrix(float **m, int nrl, int nrh, int ncl) { free_matrix_of(m, nrl, nrh, ncl); }
void free_dmatrix(double **m, int nrl, int nrh, int ncl) { free_matrix_of(m, nrl, nrh, ncl); }
void free_imatrix(int **m, int nrl, int nrh, int ncl) { free_matrix_of(m, nrl, nrh, ncl); }

float ***fmatrix3(int n1l, int n1h, int n2l, int n2h, int n3l, int n3h) {
  const int b[6] = {n1l, n1h, n2l, n2h, n3l, n3h};
  const int c1 = range_count(n1l, n1h), c2 = range_count(n2l, n2h), c3 = range_count(n3l, n3h);
  float ***t = static_cast<float ***>(take_top(kFmatrix3, c1, sizeof(float **), b, 6));
  if (!t) fatal_error("error in fmatrix3");
  t -= n1l;
  for (int i = n1l; i <= n1h; ++i) t[i] = nullptr;  // a partly built array can still be released
  for (int i = n1l; i <= n1h; ++i) {
    float **level = one_block<float *>(c2);
    if (!level) fatal_error("error in dmatrix3");
    t[i] = level - n2l;
    // Cleared before any row is requested, so a failure at row j leaves rows j..n2h null and the
    // release skips them.
    for (int j = n2l; j <= n2h; ++j) t[i][j] = nullptr;
    for (int j = n2l; j <= n2h; ++j) {
      float *row = one_block<float>(c3);
      if (!row) fatal_error("error in dmatrix3");
      t[i][j] = row - n3l;
    }
  }
  return t;
}

// Works in two passes, rows and then the tables holding their handles, because a handle cannot be
// read once its table is freed.
void free_fmatrix3(float ***t, int n1l, int n1h, int n2l, int n2h, int n3l) {
  for (int i = n1h; i >= n1l; --i)
    if (t[i])
      for (int j = n2h; j >= n2l; --j)
        if (t[i][j]) std::free(t[i][j] + n3l);
  for (int i = n1h; i >= n1l; --i)
    if (t[i]) std::free(t[i] + n2l);
  give_top(t + n1l);
}

float ****fmatrix4(int n1l, int n1h, int n2l, int n2h, int n3l, int n3h, int n4l, int n4h) {
  const int b[8] = {n1l, n1h, n2l, n2h, n3l, n3h, n4l, n4h};
  const int c1 = range_count(n1l, n1h), c2 = range_count(n2l, n2h);
  const int c3 = range_count(n3l, n3h), c4 = range_count(n4l, n4h);
  float ****t = static_cast<float ****>(take_top(kFmatrix4, c1, sizeof(float ***), b, 8));
  if (!t) fatal_error("error in fmatrix4");
  t -= n1l;
  for (int i = n1l; i <= n1h; ++i) t[i] = nullptr;  // a partly built array can still be released
  for (int i = n1l; i <= n1h; ++i) {
    float ***l2 = one_block<float **>(c2);
    if (!l2) fatal_error("error in fmatrix4");
    t[i] = l2 - n2l;
    for (int j = n2l; j <= n2h; ++j) t[i][j] = nullptr;
    for (int j = n2l; j <= n2h; ++j) {
      float **l3 = one_block<float *>(c3);
      if (!l3) fatal_error("error in fmatrix4");
      t[i][j] = l3 - n3l;
      for (int k = n3l; k <= n3h; ++k) t[i][j][k] = nullptr;
      for (int k = n3l; k <= n3h; ++k) {
        float *row = one_block<float>(c4);
        if (!row) fatal_error("error in fmatrix4");
        t[i][j][k] = row - n4l;
      }
    }
  }
  return t;
}

// Three passes, from the rows up to the second-level tables. Testing t[i] and t[i][j] in the loop
// conditions keeps a missing table from being indexed.
void free_fmatrix4(float ****t, int n1l, int n1h, int n2l, int n2h, int n3l, int n3h, int n4l) {
  for (int i = n1h; i >= n1l; --i)
    for (int j = n2h; t[i] && j >= n2l; --j)
      for (int k = n3h; t[i][j] && k >= n3l; --k)
        if (t[i][j][k]) std::free(t[i][j][k] + n4l);
  for (int i = n1h; i >= n1l; --i)
    for (int j = n2h; t[i] && j >= n2l; --j)
      if (t[i][j]) std::free(t[i][j] + n3l);
  for (int i = n1h; i >= n1l; --i)
    if (t[i]) std::free(t[i] + n2l);
  give_top(t + n1l);
}

// Each release unlinks the head record, so the loop moves on by itself and ends on an empty list.
void release_all_arrays() {
  while (LiveArrays) {
    ArrayRecord *rec = LiveArrays;
    // Points into the record about to be freed; this works because the bounds are passed by value
    // before the release starts.
    const int *b = rec->bounds;
    void *payload = rec + 1;
    switch (rec->kind) {
      case kIvector: free_ivector(static_cast<int *>(payload) - b[0], b[0], b[1]); break;
      case kVector: free_vector(static_cast<float *>(payload) - b[0], b[0], b[1]); break;
      case kDvector: free_dvector(static_cast<double *>(payload) - b[0], b[0], b[1]); break;
      case kMatrix: free_matrix(static_cast<float **>(payload) - b[0], b[0], b[1], b[2]); break;
      case kDmatrix: free_dmatrix(static_cast<double **>(payload) - b[0], b[0], b[1], b[2]); break;
      case kImatrix: free_imatrix(static_cast<int **>(payload) - b[0], b[0], b[1], b[2]); break;
      case kFmatrix3:
        free_fmatrix3(static_cast<float ***>(payload) - b[0], b[0], b[1], b[2], b[3], b[4]);
        break;
      default:
        // Bounds are stored as low, high pairs per level, so b[6] is n4l; the upper bound b[7] is
        // not needed.
        free_fmatrix4(static_cast<float ****>(payload) - b[0], b[0], b[1], b[2], b[3], b[4], b[5], b[6]);
        break;
    }
  }
}

long live_array_count() { return LiveArrayCount; }

}  // namespace torva
