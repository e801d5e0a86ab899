#include "arrays/arrays.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "session/session.h"

namespace torva {

namespace {

// Arrays alive in the whole process, whichever run made them: process-wide by nature (a
// count of the process heap's blocks of this kind), for tests of the release discipline.
std::atomic<long> LiveArrayCount{0};

// Elements of nl..nh; negative when the range is not meaningful. Formed in 64 bits so that
// no pair of int bounds wraps.
long long range_count(int nl, int nh) { return static_cast<long long>(nh) - nl + 1; }

// One block of count elements of E; null when count < 0 or the heap refuses. An empty block
// is still a distinct allocation.
template <typename E>
E *one_block(long long count) {
  if (count < 0) return nullptr;
  const std::size_t n = static_cast<std::size_t>(count);
  if (n > static_cast<std::size_t>(-1) / sizeof(E)) return nullptr;
  return static_cast<E *>(std::malloc(n > 0 ? n * sizeof(E) : 1));
}

// The messages of each array kind: [0] for the top table, [1] for the lower levels.
template <typename T, int Rank>
struct Messages;
template <> struct Messages<int, 1> { static constexpr const char *m[2] = {"allocation failure in ivector()", ""}; };
template <> struct Messages<float, 1> { static constexpr const char *m[2] = {"allocation failure in vector()", ""}; };
template <> struct Messages<double, 1> { static constexpr const char *m[2] = {"allocation failure in vector()", ""}; };
template <> struct Messages<float, 2> {
  static constexpr const char *m[2] = {"allocation failure 1 in matrix()", "allocation failure 2 in matrix()"};
};
template <> struct Messages<double, 2> {
  static constexpr const char *m[2] = {"allocation failure 1 in dmatrix()", "allocation failure 2 in dmatrix()"};
};
template <> struct Messages<int, 2> {
  static constexpr const char *m[2] = {"allocation failure 1 in imatrix()", "allocation failure 2 in imatrix()"};
};
template <> struct Messages<float, 3> { static constexpr const char *m[2] = {"error in fmatrix3", "error in dmatrix3"}; };
template <> struct Messages<float, 4> { static constexpr const char *m[2] = {"error in fmatrix4", "error in fmatrix4"}; };

// Level builders: a level of rank R over bounds b[0..2R-1], offset by its low bound. Entries
// of a table are cleared before any is filled, so that a partly built level can be released.
template <typename T, int R>
struct Builder {
  using H = typename detail::Level<T, R>::type;
  using Sub = typename detail::Level<T, R - 1>::type;
  // On failure returns null with *failed = the depth of the level that failed (0 = top).
  static H build(const int *b, int depth, int *failed) {
    Sub *top = one_block<Sub>(range_count(b[0], b[1]));
    if (!top) {
      *failed = depth;
      return nullptr;
    }
    H t = top - b[0];
    for (int i = b[0]; i <= b[1]; ++i) t[i] = nullptr;
    for (int i = b[0]; i <= b[1]; ++i) {
      t[i] = Builder<T, R - 1>::build(b + 2, depth + 1, failed);
      if (!t[i]) {
        free_level(t, b);
        return nullptr;
      }
    }
    return t;
  }
  static void free_level(H t, const int *b) {
    for (int i = b[1]; i >= b[0]; --i)
      if (t[i]) Builder<T, R - 1>::free_level(t[i], b + 2);
    std::free(t + b[0]);
  }
};
template <typename T>
struct Builder<T, 1> {
  static T *build(const int *b, int depth, int *failed) {
    T *v = one_block<T>(range_count(b[0], b[1]));
    if (!v) *failed = depth;
    return v ? v - b[0] : nullptr;
  }
  static void free_level(T *v, const int *b) { std::free(v + b[0]); }
};

}  // namespace

[[noreturn]] void fatal_error(const char *message, StopKind kind) { stop_numeric(kind, message); }

long live_array_count() { return LiveArrayCount; }

double heap_block_bytes(double bytes) {
  if (bytes >= 128.0 * 1024.0) return std::ceil((bytes + 16.0) / 4096.0) * 4096.0;
  const double b = std::ceil((bytes + 8.0) / 16.0) * 16.0;
  return b < 32.0 ? 32.0 : b;
}

namespace detail {

template <typename T, int Rank>
typename Level<T, Rank>::type allocate(const int *b) {
  using H = typename Level<T, Rank>::type;
  int failed = 0;
  H h = Builder<T, Rank>::build(b, 0, &failed);
  if (!h) fatal_error(Messages<T, Rank>::m[failed == 0 ? 0 : 1], StopKind::Memory);
  ++LiveArrayCount;
  return h;
}

template <typename T, int Rank>
void release(typename Level<T, Rank>::type h, const int *b) {
  if (!h) return;
  Builder<T, Rank>::free_level(h, b);
  --LiveArrayCount;
}

#define TORVA_ARRAY(T, R)                                                   \
  template Level<T, R>::type allocate<T, R>(const int *);                   \
  template void release<T, R>(Level<T, R>::type, const int *);
TORVA_ARRAY(int, 1)
TORVA_ARRAY(float, 1)
TORVA_ARRAY(double, 1)
TORVA_ARRAY(int, 2)
TORVA_ARRAY(float, 2)
TORVA_ARRAY(double, 2)
TORVA_ARRAY(float, 3)
TORVA_ARRAY(float, 4)
#undef TORVA_ARRAY

}  // namespace detail

}  // namespace torva
