/*
 * Tests the owning arrays with arbitrary index ranges: element access, moves, empty ranges and
 * failed allocations. live_array_count is the common yardstick; each test reads it first and
 * compares against that value, so arrays alive elsewhere do not matter. The failure test also
 * follows the stop from the throw to the handler's output on stderr and the console.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "arrays/arrays.h"
#include "parallel/parallel.h"

using namespace torva;

TEST(Arrays, RangesAddressExactlyTheirElementsAndReleaseThemselves) {
  const long before = live_array_count();
  {
    FVector v(1, 3);
    v[1] = 0.5f;
    v[3] = 2.5f;
    EXPECT_EQ(v[1] + v[3], 3.0f);
    IVector iv(0, 4);
    for (int i = 0; i <= 4; ++i) iv[i] = i;
    DMatrix m(0, 2, 1, 3);
    m[0][1] = 1.0;
    m[2][3] = 9.0;
    double **raw = m;  // the handle routines take, indexed from the low bounds
    EXPECT_EQ(raw[2][3], 9.0);
    FMatrix3 t(0, 1, 0, 2, 0, 3);
    t[1][2][3] = 7.0f;
    FMatrix4 q(1, 2, 1, 2, 1, 3, 1, 3);
    q[2][2][3][3] = 4.0f;
    EXPECT_EQ(q.low(2), 1);
    EXPECT_EQ(q.high(3), 3);
    // One per array object, whatever its dimensions: v, iv, m, t and q.
    EXPECT_EQ(live_array_count(), before + 5);
  }
  EXPECT_EQ(live_array_count(), before);
}

TEST(Arrays, MovesTransferOwnershipAndResetReleasesEarly) {
  const long before = live_array_count();
  DMatrix a(1, 2, 1, 2);
  a[2][2] = 3.5;
  double **handle = a;
  DMatrix b(std::move(a));
  EXPECT_EQ(a.get(), nullptr);
  EXPECT_EQ(b.get(), handle);
  EXPECT_EQ(b[2][2], 3.5);
  DMatrix c(1, 1, 1, 1);
  c = std::move(b);  // c's own block is released, b's is taken over
  // Of the two blocks allocated, c's first one is gone and the other has changed hands twice.
  EXPECT_EQ(live_array_count(), before + 1);
  EXPECT_EQ(c.get(), handle);
  c.reset();
  EXPECT_EQ(c.get(), nullptr);
  EXPECT_EQ(live_array_count(), before);
  IVector empty;
  EXPECT_FALSE(empty);
}

TEST(Arrays, EmptyRangesAllocateAndRelease) {
  const long before = live_array_count();
  {
    IVector v(1, 0);
    FMatrix m(1, 0, 1, 5);
    DMatrix r(1, 3, 1, 0);
    // Three rows without columns still need a row table, so the handle is not null.
    EXPECT_NE(r.get(), nullptr);
  }
  EXPECT_EQ(live_array_count(), before);
}

// The lambdas capture nothing and so convert to a plain function pointer. The range 1 to -5 has
// length -5 and must fail, whereas 1 to 0 has length 0 and is allowed.
struct FailCase { const char *name; void (*alloc)(); const char *message; };
const FailCase FailCases[] = {
    {"ivector", [] { IVector(1, -5); }, "allocation failure in ivector()"},
    {"dvector reports vector", [] { DVector(1, -5); }, "allocation failure in vector()"},
    {"matrix table", [] { FMatrix(1, -5, 1, 2); }, "allocation failure 1 in matrix()"},
    {"dmatrix row", [] { DMatrix(1, 2, 1, -5); }, "allocation failure 2 in dmatrix()"},
    {"imatrix row", [] { IMatrix(1, 2, 1, -5); }, "allocation failure 2 in imatrix()"},
    {"fmatrix3 top", [] { FMatrix3(1, -5, 1, 2, 1, 2); }, "error in fmatrix3"},
    {"fmatrix3 rows report dmatrix3", [] { FMatrix3(1, 2, 1, 2, 1, -5); }, "error in dmatrix3"},
    {"fmatrix4 any level", [] { FMatrix4(1, 2, 1, 2, 1, -5, 1, 2); }, "error in fmatrix4"},
};

TEST(Arrays, FailuresStopTheRunWithTheAllocatorsMessageAndLeaveNothingBehind) {
  std::string console;
  HostOps ops = standalone_host();
  // The print hook gets this pointer back as its context, so console is declared before the run
  // and outlives it.
  ops.context = &console;
  ops.print = [](void *context, const char *text) { *static_cast<std::string *>(context) += text; };
  torva::Run run(&ops);
  const long before = live_array_count();
  for (const FailCase &c : FailCases) {
    SCOPED_TRACE(c.name);
    console.clear();
    // Capture starts before the allocation and is ended after the try block on both paths, since
    // ADD_FAILURE does not leave the loop; a second capture cannot start while one is open.
    testing::internal::CaptureStderr();
    try {
      c.alloc();
      ADD_FAILURE() << "no stop";
    } catch (RunStop &stop) {
      EXPECT_EQ(stop.kind, StopKind::Memory);
      EXPECT_STREQ(stop.message.data(), c.message);
      EXPECT_TRUE(stop.numeric);
      show_numeric_stop(run, stop);  // as the handler that holds the run does
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("Numerical Recipes run-time error...\n") + c.message + "\n...now exiting to system...\n");
    EXPECT_EQ(console, c.message);
    EXPECT_EQ(live_array_count(), before);  // a partly built array is released
  }
}
