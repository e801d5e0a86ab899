// Step 2: the neighbour list of every analysed voxel, built once for all of step 3.
#include <cmath>
#include <cstddef>

#include "adaptive/adaptive.h"

namespace torva {

namespace {

constexpr int WindowReach = 10;  // half-width of the search window along each axis

// Squared grid distances up to 1.15^6 (about 2.3131) are listed: with integer offsets the
// voxel itself, its face and its edge neighbours, never a corner neighbour.
double list_limit() { return std::pow(BandwidthStep, 6.0); }

// Points further than sqrt(limit) steps along one axis cannot pass the test, so the window is
// narrowed to that reach; the lists and their order are those of the full one.
int list_reach() {
  int reach = static_cast<int>(std::floor(std::sqrt(list_limit())));
  if (reach > WindowReach) reach = WindowReach;
  return reach;
}

}  // namespace

// A list holds at most the offsets of the window that pass the test (19).
int neighbour_list_columns() {
  const double limit = list_limit();
  const int reach = list_reach();
  int capacity = 0;
  for (int i = -reach; i <= reach; ++i)
    for (int j = -reach; j <= reach; ++j)
      for (int k = -reach; k <= reach; ++k)
        if (static_cast<double>(i * i + j * j + k * k) <= limit) ++capacity;
  return capacity;
}

template <class Each>
void Neighbourhoods::arrays(Each &each, IndexRange own) {
  const int capacity = neighbour_list_columns();
  each(NeighbourCount, own.first, own.last);
  each(NeighbourList, own.first, own.last, 1, capacity);
  each(NeighbourDist, own.first, own.last, 1, capacity);
}

double neighbourhoods_bytes(long own) {
  Neighbourhoods empty;
  CountArrays count;
  empty.arrays(count, IndexRange{1, static_cast<int>(own)});
  return count.bytes;
}

void build_neighbourhoods(const Run &run, const Step1Results &s1, Neighbourhoods &nb) {
  // The lists of this process's own voxels (every voxel for a single process); their
  // neighbours lie in the slices it holds.
  const IndexRange own = own_voxels(run);
  const int VolDim3 = run.VolDim3, VolDim1 = run.VolDim1, VolDim2 = run.VolDim2;
  const double limit = list_limit();
  const int reach = list_reach();

  AllocateArrays allocate;
  nb.arrays(allocate, own);
  nb.MaxNeighbour = 0;

  for (int v = own.first; v <= own.last; ++v) {
    const int c1 = s1.VoxelCoord[v][1], c2 = s1.VoxelCoord[v][2], c3 = s1.VoxelCoord[v][3];
    const int ilo = c1 - reach > 1 ? c1 - reach : 1;
    const int ihi = c1 + reach < VolDim3 ? c1 + reach : VolDim3;
    const int jlo = c2 - reach > 1 ? c2 - reach : 1;
    const int jhi = c2 + reach < VolDim1 ? c2 + reach : VolDim1;
    const int klo = c3 - reach > 1 ? c3 - reach : 1;
    const int khi = c3 + reach < VolDim2 ? c3 + reach : VolDim2;
    int count = 0;
    for (int i = ilo; i <= ihi; ++i)
      for (int j = jlo; j <= jhi; ++j)
        for (int k = klo; k <= khi; ++k) {
          const std::size_t g = GridPoint{i, j, k}.index(run);
          if (s1.AnalysedFlag[g] < 1) continue;
          const double di = c1 - i, dj = c2 - j, dk = c3 - k;
          const double d2 = di * di + dj * dj + dk * dk;
          if (d2 <= limit) {
            ++count;
            nb.NeighbourDist[v][count] = static_cast<float>(d2);
            nb.NeighbourList[v][count] = s1.VoxelIndex[g];
          }
        }
    nb.NeighbourCount[v] = count;
    if (count > nb.MaxNeighbour) nb.MaxNeighbour = count;
  }
}

}  // namespace torva
