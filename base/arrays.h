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
#ifndef TORVA_BASE_ARRAYS_H
#define TORVA_BASE_ARRAYS_H

#include <cstddef>

#include "base/host.h"

namespace torva {

// Writes "Numerical Recipes run-time error...", the message and "...now exiting to
// system..." as three lines through the host's diagnostics (standard error stand-alone),
// prints the message (no newline added) on the host console, then stops the run (stop_run
// with kind: StopKind::Fatal for a numeric step, StopKind::Memory for an allocation).
[[noreturn]] void fatal_error(const char *message, StopKind kind = StopKind::Fatal);

// Number of arrays currently alive (for tests of the release discipline).
long live_array_count();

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

}  // namespace torva

#endif
