// The slabs of a group of processes: every slice owned by exactly one process, the shares
// contiguous in rank order and balanced by mask voxels, the halo one slice on either side.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "parallel/parallel.h"
#include "session/session.h"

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
  torva::Run run;
  run.VolDim3 = 5;
  run.NopointSur = 40;
  const long long mask[5] = {9, 9, 9, 9, 9};
  share_slices(run, mask, 5);
  EXPECT_EQ(process_count(run), 1);
  const IndexRange own = own_slices(run), held = held_slices(run);
  EXPECT_EQ(own.first, 0);
  EXPECT_EQ(own.last, run.VolDim3 - 1);
  EXPECT_EQ(held.first, 0);
  EXPECT_EQ(held.last, run.VolDim3 - 1);
  EXPECT_EQ(own_voxels(run).first, 1);
  EXPECT_EQ(own_voxels(run).last, run.NopointSur);
  EXPECT_EQ(process_sum(run, 7), 7);
}

namespace {

// A group of three processes seen from rank 1, whose partners are copies of it: every gathering
// returns three copies of what this process gives.
constexpr int CopyRanks = 3;
void copies_of_count(long long mine, long long *all) {
  for (int r = 0; r < CopyRanks; ++r) all[r] = mine;
}
void copies_of_bytes(const void *mine, void *all, const long long *counts) {
  char *out = static_cast<char *>(all);
  for (int r = 0; r < CopyRanks; ++r) {
    if (counts[r] > 0) std::memcpy(out, mine, static_cast<std::size_t>(counts[r]));
    out += counts[r];
  }
}
void no_broadcast(void *, long long, int) {}
void no_exchange(const void *, const long long *, void *, const long long *) {}

struct CopiesGroup {
  const Run &run;
  ProcessOps ops{1, CopyRanks, copies_of_count, copies_of_bytes, no_broadcast, no_exchange};
  explicit CopiesGroup(const Run &r) : run(r) { set_processes(run, &ops); }
  ~CopiesGroup() { set_processes(run, nullptr); }
};

}  // namespace

// Counts accumulated on every process add up element by element on every process; while a
// process runs alone (its own resamples) it owns every voxel and sums only its own, keeps its
// rank, and is back in its group with its slab when the scope ends.
TEST(Slabs, CountsAddUpOverTheGroupAndAProcessMayRunAlone) {
  torva::Run run;
  run.VolDim3 = 6;
  run.NopointSur = 60;
  const long long mask[6] = {10, 10, 10, 10, 10, 10};
  const long long slice_start[7] = {0, 10, 20, 30, 40, 50, 60};
  {
    const CopiesGroup group(run);
    share_slices(run, mask, 6);
    share_voxels(run, slice_start, 6);
    const IndexRange slab = own_voxels(run);
    ASSERT_EQ(slab.first, 21);
    ASSERT_EQ(slab.last, 40);
    std::vector<std::int64_t> counts = {0, 1, 5000000000LL, -2};
    process_sum(run, counts.data(), counts.size());
    EXPECT_EQ(counts, (std::vector<std::int64_t>{0, 3, 15000000000LL, -6}));
    EXPECT_EQ(process_sum(run, 7), 21);
    {
      const torva::Run other;  // another run of the same process is a single process throughout
      EXPECT_EQ(process_count(other), 1);
      EXPECT_EQ(own_voxels(other).last, 0);
    }
    {
      const RunAlone alone(run);
      EXPECT_EQ(process_count(run), 1);
      EXPECT_EQ(process_rank(run), 1);
      EXPECT_FALSE(is_root_process(run));
      EXPECT_EQ(own_voxels(run).first, 1);
      EXPECT_EQ(held_voxels(run).last, run.NopointSur);
      EXPECT_EQ(process_sum(run, 7), 7);
      process_sum(run, counts.data(), counts.size());
      EXPECT_EQ(counts[1], 3);
    }
    EXPECT_EQ(process_count(run), CopyRanks);
    EXPECT_EQ(process_rank(run), 1);
    EXPECT_EQ(own_voxels(run).first, slab.first);
    EXPECT_EQ(own_voxels(run).last, slab.last);
  }
  EXPECT_EQ(process_count(run), 1);
  EXPECT_EQ(process_rank(run), 0);
}
