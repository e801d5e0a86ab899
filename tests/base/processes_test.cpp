// The slabs of a group of processes: every slice owned by exactly one process, the shares
// contiguous in rank order and balanced by mask voxels, the halo one slice on either side.
#include <gtest/gtest.h>

#include <vector>

#include "base/processes.h"
#include "base/runwide.h"

using namespace torva;

TEST(Slabs, EverySliceHasOneOwnerInRankOrderWithAOneSliceHalo) {
  struct Case {
    const char *name;
    std::vector<long long> mask;  // mask voxels per slice
    int ranks;
    std::vector<int> firsts;  // the first own slice of every rank (empty share: where it would start)
    std::vector<int> lasts;
  };
  const Case cases[] = {
      {"even slices", {10, 10, 10, 10}, 2, {0, 2}, {1, 3}},
      {"balanced by voxels, not slices", {1, 1, 1, 30, 1, 1}, 2, {0, 3}, {2, 5}},
      {"more ranks than slices", {5, 5}, 4, {0, 0, 1, 1}, {-1, 0, 0, 1}},
      {"empty end slices", {0, 0, 8, 8, 0}, 2, {0, 3}, {2, 4}},
      {"one rank", {3, 0, 4}, 1, {0}, {2}},
      {"no mask voxel", {0, 0, 0}, 2, {0, 3}, {2, 2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.mask.size());
    int next = 0;
    for (int r = 0; r < c.ranks; ++r) {
      SCOPED_TRACE(r);
      const IndexRange own = own_slices_of(r, c.ranks, c.mask.data(), n);
      EXPECT_EQ(own.first, c.firsts[static_cast<std::size_t>(r)]);
      EXPECT_EQ(own.last, c.lasts[static_cast<std::size_t>(r)]);
      EXPECT_EQ(own.first, next);  // contiguous, in rank order
      next = own.last + 1;
      const IndexRange held = held_slices_of(r, c.ranks, c.mask.data(), n);
      if (own.count() == 0) {
        EXPECT_EQ(held.count(), 0);
        continue;
      }
      EXPECT_EQ(held.first, own.first > 0 ? own.first - 1 : 0);
      EXPECT_EQ(held.last, own.last < n - 1 ? own.last + 1 : n - 1);
    }
    EXPECT_EQ(next, n);  // every slice owned

    // The owners found in one pass are the ranks with a share, with that share.
    const std::vector<SliceShare> owners = slice_owners(c.ranks, c.mask.data(), n);
    std::size_t at = 0;
    for (int r = 0; r < c.ranks; ++r) {
      const IndexRange own = own_slices_of(r, c.ranks, c.mask.data(), n);
      if (own.count() == 0) continue;
      ASSERT_LT(at, owners.size());
      EXPECT_EQ(owners[at].rank, r);
      EXPECT_EQ(owners[at].own.first, own.first);
      EXPECT_EQ(owners[at].own.last, own.last);
      ++at;
    }
    EXPECT_EQ(at, owners.size());
  }
  // Any number of ranks an int holds: the owner of a slice is (2 x voxels before it + its own)
  // x ranks / (2 x all), formed without overflow; the empty slice 1 has an owner of its own.
  const long long mask[4] = {5, 0, 7, 3};
  const std::vector<SliceShare> owners = slice_owners(2147483647, mask, 4);
  const int want[4] = {357913941, 715827882, 1216907399, 1932735282};
  ASSERT_EQ(owners.size(), 4u);
  for (int z = 0; z < 4; ++z) {
    EXPECT_EQ(owners[static_cast<std::size_t>(z)].rank, want[z]);
    EXPECT_EQ(owners[static_cast<std::size_t>(z)].own.first, z);
    EXPECT_EQ(owners[static_cast<std::size_t>(z)].own.last, z);
  }
}

// A single process owns and holds every slice and every analysed voxel.
TEST(Slabs, ASingleProcessHoldsEverything) {
  reset_runwide();
  VolDim3 = 5;
  NopointSur = 40;
  const long long mask[5] = {9, 9, 9, 9, 9};
  share_slices(mask, 5);
  EXPECT_EQ(process_count(), 1);
  const IndexRange own = own_slices(), held = held_slices();
  EXPECT_EQ(own.first, 0);
  EXPECT_EQ(own.last, VolDim3 - 1);
  EXPECT_EQ(held.first, 0);
  EXPECT_EQ(held.last, VolDim3 - 1);
  EXPECT_EQ(own_voxels().first, 1);
  EXPECT_EQ(own_voxels().last, NopointSur);
  EXPECT_EQ(process_sum(7), 7);
  reset_runwide();
}
