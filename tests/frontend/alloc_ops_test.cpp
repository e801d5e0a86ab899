// The global allocation operators of a host build: host memory, and std::bad_alloc reporting
// "bad allocation" when the host has none. This executable installs them with a host whose
// memory runs out above a fixed size.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "frontend/frontend.h"

namespace {

constexpr std::size_t HostLimit = std::size_t(1) << 32;
std::size_t HostBlocks = 0;

}  // namespace

void *torva::frontend::host_block(std::size_t bytes) {
  if (bytes > HostLimit) return nullptr;
  ++HostBlocks;
  return std::malloc(bytes);
}
void torva::frontend::host_release(void *block) {
  --HostBlocks;
  std::free(block);
}

TEST(HostAllocation, ExhaustedHostMemoryThrowsBadAllocation) {
  try {
    std::vector<char> huge(HostLimit + 1);
    FAIL() << "allocation beyond the host's memory succeeded";
  } catch (const std::bad_alloc &e) {
    EXPECT_STREQ(e.what(), "bad allocation");
  }
  EXPECT_EQ(::operator new(HostLimit + 1, std::nothrow), nullptr);
}

// The blocks escape through these, so that no compiler may elide the allocations (clang
// removes a new/delete pair whose block is never seen).
int *volatile SeenInt = nullptr;
double *volatile SeenDoubles = nullptr;

TEST(HostAllocation, BlocksComeFromTheHostAndGoBack) {
  const std::size_t before = HostBlocks;
  int *one = new int(7);
  double *many = new double[1000];
  SeenInt = one;
  SeenDoubles = many;
  EXPECT_EQ(HostBlocks, before + 2);
  delete one;
  delete[] many;
  ::operator delete(nullptr);  // ignored
  EXPECT_EQ(HostBlocks, before);
}
