#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "study.h"

using namespace torva;
using namespace torva_test;

namespace {

struct Entry {
  int di, dj, dk;
  float d2;
};

// The order of an interior voxel's list: grid scan order of the window.
const Entry InteriorOrder[19] = {
    {-1, -1, 0, 2}, {-1, 0, -1, 2}, {-1, 0, 0, 1}, {-1, 0, 1, 2}, {-1, 1, 0, 2},
    {0, -1, -1, 2}, {0, -1, 0, 1},  {0, -1, 1, 2}, {0, 0, -1, 1}, {0, 0, 0, 0},
    {0, 0, 1, 1},   {0, 1, -1, 2},  {0, 1, 0, 1},  {0, 1, 1, 2},  {1, -1, 0, 2},
    {1, 0, -1, 2},  {1, 0, 0, 1},   {1, 0, 1, 2},  {1, 1, 0, 2}};

StudyShape grid(int d3, int d1, int d2, std::vector<int> mask) {
  StudyShape s;
  s.images = {2, 1};
  s.d3 = d3;
  s.d1 = d1;
  s.d2 = d2;
  s.mask = std::move(mask);
  return s;
}

// The offsets listed for voxel v, decoded through the test's own copy of the coordinates.
std::vector<Entry> listed(const Fixture &st, int v) {
  std::vector<Entry> out;
  for (int n = 1; n <= st.nb.NeighbourCount[v]; ++n) {
    const int u = st.nb.NeighbourList[v][n];
    out.push_back({st.coord[u][0] - st.coord[v][0], st.coord[u][1] - st.coord[v][1],
                   st.coord[u][2] - st.coord[v][2], st.nb.NeighbourDist[v][n]});
  }
  return out;
}

class Neighbours : public ::testing::Test {
 protected:
  void TearDown() override {  }
};

TEST_F(Neighbours, InteriorVoxelListsTheTableInScanOrderAndTheCornerSeven) {
  Fixture st = make_study(grid(3, 3, 3, std::vector<int>(27, 1)));
  build_neighbourhoods(*st.run, st.s1, st.nb);
  const int centre = 14;  // (2,2,2)
  ASSERT_EQ(st.nb.NeighbourCount[centre], 19);
  const std::vector<Entry> got = listed(st, centre);
  for (int n = 0; n < 19; ++n) {
    SCOPED_TRACE(n + 1);
    EXPECT_EQ(got[n].di, InteriorOrder[n].di);
    EXPECT_EQ(got[n].dj, InteriorOrder[n].dj);
    EXPECT_EQ(got[n].dk, InteriorOrder[n].dk);
    EXPECT_EQ(got[n].d2, InteriorOrder[n].d2);
  }
  // Corner (1,1,1): itself, 3 face and 3 edge neighbours, the window clipped at 1.
  const Entry corner[7] = {{0, 0, 0, 0}, {0, 0, 1, 1}, {0, 1, 0, 1}, {0, 1, 1, 2},
                           {1, 0, 0, 1}, {1, 0, 1, 2}, {1, 1, 0, 2}};
  ASSERT_EQ(st.nb.NeighbourCount[1], 7);
  const std::vector<Entry> c = listed(st, 1);
  for (int n = 0; n < 7; ++n) {
    SCOPED_TRACE(n + 1);
    EXPECT_EQ(c[n].di, corner[n].di);
    EXPECT_EQ(c[n].dj, corner[n].dj);
    EXPECT_EQ(c[n].dk, corner[n].dk);
    EXPECT_EQ(c[n].d2, corner[n].d2);
  }
  // The far corner (3,3,3) is clipped at the upper extent of every axis.
  EXPECT_EQ(st.nb.NeighbourCount[27], 7);
  EXPECT_EQ(st.nb.MaxNeighbour, 19);
  // The lists are exactly as wide as the fullest neighbourhood can be.
  EXPECT_EQ(st.nb.NeighbourList.high(1), 19);
  EXPECT_EQ(st.nb.NeighbourDist.high(1), 19);
}

// Expected count from the axis extents alone: offsets with squared length 0, 1 or 2 whose
// target lies inside 1..VolDim3 x 1..VolDim1 x 1..VolDim2.
int inside_count(int i, int j, int k, int d3, int d1, int d2) {
  int count = 0;
  for (int a = -1; a <= 1; ++a)
    for (int b = -1; b <= 1; ++b)
      for (int c = -1; c <= 1; ++c) {
        if (a * a + b * b + c * c > 2) continue;
        if (i + a < 1 || i + a > d3 || j + b < 1 || j + b > d1 || k + c < 1 || k + c > d2)
          continue;
        ++count;
      }
  return count;
}

TEST_F(Neighbours, NonCubicGridUsesEachAxisOwnExtentAndNeverListsCorners) {
  // 2 x 3 x 4: an exchange of two extents changes the counts along the borders.
  const int d3 = 2, d1 = 3, d2 = 4;
  Fixture st = make_study(grid(d3, d1, d2, std::vector<int>(d3 * d1 * d2, 1)));
  build_neighbourhoods(*st.run, st.s1, st.nb);
  for (int v = 1; v <= st.run->NopointSur; ++v) {
    SCOPED_TRACE(v);
    const std::vector<int> &c = st.coord[v];
    EXPECT_EQ(st.nb.NeighbourCount[v], inside_count(c[0], c[1], c[2], d3, d1, d2));
    int self = 0;
    for (const Entry &e : listed(st, v)) {
      EXPECT_LT(e.d2, 3.0f);
      EXPECT_EQ(e.d2, static_cast<float>(e.di * e.di + e.dj * e.dj + e.dk * e.dk));
      if (e.d2 == 0.0f) ++self;
    }
    EXPECT_EQ(self, 1);
  }
}

TEST_F(Neighbours, LoneVoxelListsOnlyItselfAndGapsKeepTheOrder) {
  // 1 x 3 x 5 grid; analysed: (1,1,1), (1,1,2), (1,2,2), (1,3,5) in scan order 1..4.
  std::vector<int> mask(15, 0);
  mask[0] = mask[1] = mask[6] = mask[14] = 1;
  Fixture st = make_study(grid(1, 3, 5, mask));
  build_neighbourhoods(*st.run, st.s1, st.nb);
  ASSERT_EQ(st.run->NopointSur, 4);
  EXPECT_EQ(st.nb.NeighbourCount[4], 1);
  EXPECT_EQ(st.nb.NeighbourList[4][1], 4);
  EXPECT_EQ(st.nb.NeighbourDist[4][1], 0.0f);
  // Voxel 2 at (1,1,2): (1,1,1) d1, itself, (1,2,2) d1; the missing points close the gaps.
  ASSERT_EQ(st.nb.NeighbourCount[2], 3);
  EXPECT_THAT((std::vector<int>{st.nb.NeighbourList[2][1], st.nb.NeighbourList[2][2],
                                st.nb.NeighbourList[2][3]}),
              ::testing::ElementsAre(1, 2, 3));
  // Voxel 1 reaches voxel 3 on the edge diagonal: squared distance 2, not its root.
  ASSERT_EQ(st.nb.NeighbourCount[1], 3);
  EXPECT_EQ(st.nb.NeighbourList[1][3], 3);
  EXPECT_EQ(st.nb.NeighbourDist[1][3], 2.0f);
  EXPECT_EQ(st.nb.MaxNeighbour, 3);
}

// Step 2 owns its lists alone: step 1's arrays stay for their owner (the driver releases
// VoxelIndex and VoxelCoord after step 2).
TEST_F(Neighbours, AllocatesItsListsAndLeavesStepOnesResults) {
  Fixture st = make_study(grid(1, 2, 2, {1, 1, 0, 1}));
  const long before = live_array_count();
  build_neighbourhoods(*st.run, st.s1, st.nb);
  EXPECT_NE(st.s1.VoxelIndex, nullptr);
  EXPECT_NE(st.s1.VoxelCoord, nullptr);
  EXPECT_NE(st.s1.AnalysedFlag, nullptr);
  EXPECT_NE(st.s1.VoxelResponse, nullptr);
  EXPECT_EQ(live_array_count(), before + 3);  // its three lists, nothing released
}

TEST_F(Neighbours, NoAnalysedVoxelGivesEmptyLists) {
  Fixture st = make_study(grid(2, 2, 2, std::vector<int>(8, 0)));
  build_neighbourhoods(*st.run, st.s1, st.nb);
  EXPECT_EQ(st.nb.MaxNeighbour, 0);
  EXPECT_NE(st.nb.NeighbourList, nullptr);
}

}  // namespace
