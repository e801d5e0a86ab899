/*
 * Exercises the array allocators over inclusive lo..hi index ranges, from plain vectors to
 * four-index tables: writes at the range ends, empty ranges, bulk release and failure. The first
 * three tests share one live-array count, so each must bring it back to 0 or a leftover would
 * upset the next. Failures end the process, so a case table feeds them to death tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "numeric/numeric.h"

using namespace torva;

TEST(Arrays, RangesAddressExactlyTheirElements) {
  float *v = vector(1, 3);
  v[1] = 0.5f; v[3] = 2.5f;
  EXPECT_EQ(v[1] + v[3], 3.0f);
  int *iv = ivector(0, 4);
  for (int i = 0; i <= 4; ++i) iv[i] = i;
  double **m = dmatrix(0, 2, 1, 3);
  m[0][1] = 1.0; m[2][3] = 9.0;
  float ***t = fmatrix3(0, 1, 0, 2, 0, 3);
  t[1][2][3] = 7.0f;
  float ****q = fmatrix4(1, 2, 1, 2, 1, 3, 1, 3);
  q[2][2][3][3] = 4.0f;
  // Five allocator calls give 5: a table counts once, however many row pointers it needs.
  EXPECT_EQ(live_array_count(), 5);
  free_fmatrix4(q, 1, 2, 1, 2, 1, 3, 1);
  free_fmatrix3(t, 0, 1, 0, 2, 0);
  free_dmatrix(m, 0, 2, 1);
  free_ivector(iv, 0, 4);
  free_vector(v, 1, 3);
  EXPECT_EQ(live_array_count(), 0);
}

TEST(Arrays, EmptyRangesAllocateAndRelease) {
  int *v = ivector(1, 0);
  float **m = matrix(1, 0, 1, 5);
  // Three rows of 1 - 1 = 0 elements, whereas the matrix above has no rows at all.
  double **r = dmatrix(1, 3, 1, 0);
  free_dmatrix(r, 1, 3, 1);
  free_matrix(m, 1, 0, 1);
  free_ivector(v, 1, 0);
  EXPECT_EQ(live_array_count(), 0);
}

TEST(Arrays, ReleaseAllFreesWhatIsLeft) {
  (void)fmatrix4(1, 3, 1, 2, 1, 2, 1, 2);
  (void)matrix(1, 4, 1, 4);
  (void)dvector(0, 9);
  // The pointers were discarded, so the release has to work from the allocators' own record.
  release_all_arrays();
  EXPECT_EQ(live_array_count(), 0);
}

struct FailCase { const char *name; void (*alloc)(); const char *message; };
// Range 1..-5 has -5 - 1 + 1 = -5 elements, unlike the accepted empty 1..0. The message may name a
// different routine from the one called.
const FailCase FailCases[] = {
    {"ivector", [] { (void)ivector(1, -5); }, "allocation failure in ivector()"},
    {"dvector reports vector", [] { (void)dvector(1, -5); }, "allocation failure in vector()"},
    {"matrix table", [] { (void)matrix(1, -5, 1, 2); }, "allocation failure 1 in matrix()"},
    {"dmatrix row", [] { (void)dmatrix(1, 2, 1, -5); }, "allocation failure 2 in dmatrix()"},
    {"imatrix row", [] { (void)imatrix(1, 2, 1, -5); }, "allocation failure 2 in imatrix()"},
    {"fmatrix3 top", [] { (void)fmatrix3(1, -5, 1, 2, 1, 2); }, "error in fmatrix3"},
    {"fmatrix3 rows report dmatrix3", [] { (void)fmatrix3(1, 2, 1, 2, 1, -5); }, "error in dmatrix3"},
    {"fmatrix4 any level", [] { (void)fmatrix4(1, 2, 1, 2, 1, -5, 1, 2); }, "error in fmatrix4"},
};

TEST(ArraysDeathTest, FailuresEndTheRunWithTheAllocatorsMessage) {
  for (const FailCase &c : FailCases) {
    SCOPED_TRACE(c.name);
    const std::string want = std::string("Numerical Recipes run-time error...\n") + c.message +
                             "\n...now exiting to system...\n";
    // The allocation runs in a child process, whose exit code and stderr are matched here.
    EXPECT_EXIT(c.alloc(), testing::ExitedWithCode(1), testing::HasSubstr(want));
  }
}
