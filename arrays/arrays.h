// Index-range arrays: vectors and matrices addressed with the index range the caller
// chooses at construction (1..n, 0..n-1, ...), each owned by one object that remembers its
// bounds and releases its storage when it goes (move-only; never copied).
//
//   DMatrix xtx(1, p, 1, p);       // xtx[i][j], i, j = 1..p; released at the end of scope
//   dmatmul(xtx, p, p, b, 1, beta);           // converts to double ** where one is taken
//
// Storage comes from the process heap; contents are not initialised. A default-constructed
// owner is empty (null handle); reset() releases early. Sizes are computed in size_t.
//
// Layout: a 1-D array of nl..nh owns exactly nh-nl+1 elements. A matrix is a table of row
// handles plus one separate block per row (rows are not contiguous with each other); a
// single row may be handed on as a 1-D array. FMatrix3/FMatrix4 add table levels; the last
// index is the fastest. An empty range (nh = nl-1) is valid and has no elements; a range
// with nh < nl-1 is reported as an allocation failure.
//
// Allocation failure ends the run through fatal_error with the message of the array kind
// ("allocation failure in ivector()", "allocation failure in vector()" for float and
// double vectors, "allocation failure 1 in matrix()" for a row table, "... 2 in matrix()"
// for a row, likewise dmatrix() and imatrix(); "error in fmatrix3" / "error in dmatrix3"
// for the top / lower levels of an FMatrix3; "error in fmatrix4" for any level of an
// FMatrix4), stopping with StopKind::Memory. A partly built array is released before the
// stop propagates.
#ifndef TORVA_ARRAYS_ARRAYS_H
#define TORVA_ARRAYS_ARRAYS_H

#include <cstddef>
#include <vector>

#include "session/session.h"

namespace torva {

// Stops the run with a fatal numeric error (kind StopKind::Fatal for a numeric step,
// StopKind::Memory for an allocation) through stop_numeric: "Numerical Recipes run-time
// error...", the message and "...now exiting to system..." as three lines through the
// host's diagnostics (standard error stand-alone), and the message (no newline added) on the
// host console, shown in that place of the run's text.
[[noreturn]] void fatal_error(const char *message, StopKind kind = StopKind::Fatal);

// Number of arrays currently alive (for tests of the release discipline).
long live_array_count();

// Bytes a heap block of `bytes` takes as the C library lays it out: small blocks carry an
// 8-byte header and are rounded up to 16 bytes (32 at least); blocks from 128 KiB up are mapped
// pages of their own (a 16-byte header, whole 4 KiB pages; once the heap has released a mapped
// block it may serve blocks up to that size itself, less than a page smaller). The unit of
// every memory figure.
double heap_block_bytes(double bytes);

namespace detail {

template <typename T, int Rank>
struct Level {
  using type = typename Level<T, Rank - 1>::type *;
};
template <typename T>
struct Level<T, 1> {
  using type = T *;
};

// Builds an array of the given bounds (2 per rank); on failure releases the part built and
// calls fatal_error. release undoes allocate for the same bounds (null is ignored).
template <typename T, int Rank>
typename Level<T, Rank>::type allocate(const int *bounds);
template <typename T, int Rank>
void release(typename Level<T, Rank>::type handle, const int *bounds);

// Heap bytes of the blocks allocate makes for these bounds: a table of count handles per
// level (one byte for an empty range), then the levels below it, one per handle.
template <typename T, int Rank>
double heap_bytes(const int *b) {
  const double count = static_cast<double>(b[1]) - b[0] + 1.0;
  const double n = count > 0.0 ? count : 0.0;
  if constexpr (Rank == 1) {
    return heap_block_bytes(n > 0.0 ? n * sizeof(T) : 1.0);
  } else {
    return heap_block_bytes(n > 0.0 ? n * sizeof(typename Level<T, Rank - 1>::type) : 1.0) +
           n * heap_bytes<T, Rank - 1>(b + 2);
  }
}

}  // namespace detail

template <typename T, int Rank>
class Array {
 public:
  using Handle = typename detail::Level<T, Rank>::type;

  Array() = default;
  // Bounds low/high per index, outermost first: Array(nl, nh) for a vector,
  // Array(nrl, nrh, ncl, nch) for a matrix, and so on.
  template <typename... Bounds>
  explicit Array(Bounds... bounds) : bounds_{static_cast<int>(bounds)...} {
    static_assert(sizeof...(Bounds) == 2 * Rank, "two bounds per index");
    handle_ = detail::allocate<T, Rank>(bounds_);
  }
  // Heap bytes an array of these bounds takes (its blocks as the constructor allocates them,
  // laid out as heap_block_bytes says), without allocating it.
  template <typename... Bounds>
  static double heap_bytes(Bounds... bounds) {
    static_assert(sizeof...(Bounds) == 2 * Rank, "two bounds per index");
    const int b[2 * Rank] = {static_cast<int>(bounds)...};
    return detail::heap_bytes<T, Rank>(b);
  }
  Array(Array &&o) noexcept : handle_(o.handle_) {
    for (int i = 0; i < 2 * Rank; ++i) bounds_[i] = o.bounds_[i];
    o.handle_ = nullptr;
  }
  Array &operator=(Array &&o) noexcept {
    if (this != &o) {
      reset();
      handle_ = o.handle_;
      for (int i = 0; i < 2 * Rank; ++i) bounds_[i] = o.bounds_[i];
      o.handle_ = nullptr;
    }
    return *this;
  }
  Array(const Array &) = delete;
  Array &operator=(const Array &) = delete;
  ~Array() { reset(); }

  // Releases the storage now; the owner is empty afterwards.
  void reset() {
    if (handle_) detail::release<T, Rank>(handle_, bounds_);
    handle_ = nullptr;
  }

  // The raw handle, indexed from the low bounds. Not available on a temporary owner,
  // whose storage would be gone before the handle is used.
  Handle get() const & { return handle_; }
  Handle get() const && = delete;
  Handle rows() const & { return handle_; }
  Handle rows() const && = delete;
  operator Handle() const & { return handle_; }
  operator Handle() const && = delete;
  decltype(auto) operator[](std::ptrdiff_t i) const & { return handle_[i]; }

  // Renumbers the outermost index so that it starts at first: the element that was at index
  // i is at i + (first - low()) afterwards. Nothing is moved or released.
  void renumber(int first) {
    const int shift = first - bounds_[0];
    if (handle_) handle_ -= shift;
    bounds_[0] += shift;
    bounds_[1] += shift;
  }

  int low(int index = 0) const { return bounds_[2 * index]; }
  int high(int index = 0) const { return bounds_[2 * index + 1]; }

 private:
  Handle handle_ = nullptr;
  int bounds_[2 * Rank] = {};
};

using IVector = Array<int, 1>;
using FVector = Array<float, 1>;
using DVector = Array<double, 1>;
using IMatrix = Array<int, 2>;
using FMatrix = Array<float, 2>;
using DMatrix = Array<double, 2>;
using FMatrix3 = Array<float, 3>;
using FMatrix4 = Array<float, 4>;

// ---- Records that state their own memory figure ----------------------------------------------
// A record whose arrays are sized from the study lists them once, in a member
//   template <class Each> void arrays(Each &each, const Sizes &...);
// that calls each(member, bounds...) for every array (each(member, first, last, bounds...)
// for a std::vector of arrays, entries first..last built, the ones before left empty) and
// member.arrays(each, ...) for a record inside it. Its constructor passes AllocateArrays,
// which builds them; its memory figure passes CountArrays on an empty record, which adds up
// the bytes they would take. One list serves both, so a change to an allocation is a change
// to the figure.
struct AllocateArrays {
  template <typename T, int Rank, typename... Bounds>
  void operator()(Array<T, Rank> &a, Bounds... bounds) const {
    a = Array<T, Rank>(bounds...);
  }
  template <typename T, int Rank, typename... Bounds>
  void operator()(std::vector<Array<T, Rank>> &v, int first, int last, Bounds... bounds) const {
    v.clear();
    v.resize(static_cast<std::size_t>(last >= first ? last + 1 : 0));
    for (int i = first; i <= last; ++i) v[static_cast<std::size_t>(i)] = Array<T, Rank>(bounds...);
  }
};
struct CountArrays {
  double bytes = 0.0;
  template <typename T, int Rank, typename... Bounds>
  void operator()(Array<T, Rank> &, Bounds... bounds) {
    bytes += Array<T, Rank>::heap_bytes(bounds...);
  }
  template <typename T, int Rank, typename... Bounds>
  void operator()(std::vector<Array<T, Rank>> &, int first, int last, Bounds... bounds) {
    if (last < first) return;
    bytes += heap_block_bytes(static_cast<double>(last + 1) * sizeof(Array<T, Rank>)) +
             static_cast<double>(last - first + 1) * Array<T, Rank>::heap_bytes(bounds...);
  }
  // A block the record takes outside its arrays (a std::vector's, a plain allocation's).
  void block(double n) { bytes += heap_block_bytes(n); }
};

}  // namespace torva

#endif
