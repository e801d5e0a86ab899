// The resamples of --fwe shared by the processes of a group: which ones each runs, what each
// holds for them, and how their results come together.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "adaptive/resample.h"
#include "parallel/parallel.h"

namespace torva {

std::vector<int> resamples_of_process(int rank, int ranks, int B) {
  std::vector<int> which;
  for (long b = static_cast<long>(rank) + 1; b <= B; b += ranks) which.push_back(static_cast<int>(b));
  return which;
}

void hold_every_voxel(const Run &run, const Study &study, FweInputs &in, bool working_inverse) {
  if (process_count(run) == 1) return;
  Step1Results &s1 = in.s1;
  Neighbourhoods &nb = in.nb;
  const IndexRange own = own_voxels(run);
  const int N = run.NopointSur, np = run.NoParam, DimSPD = run.DimSPD;
  const std::size_t mine_rows = static_cast<std::size_t>(own.count());
  const std::size_t nrow = static_cast<std::size_t>(run.TotalImg) * static_cast<std::size_t>(DimSPD);

  // Step 1's per-voxel results are the resamples' working storage: released before anything
  // grows. A rebuilt working inverse keeps the times it was built with.
  const bool rebuilt = s1.WorkingInverse.rebuilt;
  FMatrix times = std::move(s1.WorkingInverse.time_point);
  const bool capped = s1.CapFired.get() != nullptr;
  // With working_inverse, the slab's records of the observed working inverse, gathered below.
  const std::size_t per_inverse = s1.WorkingInverse.per_voxel;
  std::vector<float> mine_inverse;
  if (working_inverse) {
    mine_inverse.resize(mine_rows * per_inverse);
    for (int v = own.first; v <= own.last; ++v)
      std::memcpy(&mine_inverse[static_cast<std::size_t>(v - own.first) * per_inverse],
                  s1.WorkingInverse.data.get() + static_cast<std::size_t>(v - s1.WorkingInverse.first) * per_inverse,
                  per_inverse * sizeof(float));
  }
  s1.Step1Estimate.reset();
  s1.Step1Covariance.reset();
  s1.Step1Wald.reset();
  s1.CapFired.reset();
  s1.WorkingInverse = WorkingInverseStore();

  // The responses of every analysed voxel (rows 1..N), each row from its owner.
  {
    std::vector<float> all(static_cast<std::size_t>(N) * nrow);
    {
      std::vector<float> mine(mine_rows * nrow);
      for (int v = own.first; v <= own.last; ++v)
        std::memcpy(&mine[static_cast<std::size_t>(v - own.first) * nrow], &s1.VoxelResponse[v][1], nrow * sizeof(float));
      s1.VoxelResponse.reset();
      gather_to_all(run, mine.data(), static_cast<long long>(mine.size() * sizeof(float)), all.data());
    }
    s1.VoxelResponse = FMatrix(1, N, 1, static_cast<int>(nrow));
    for (int v = 1; v <= N; ++v)
      std::memcpy(&s1.VoxelResponse[v][1], &all[static_cast<std::size_t>(v - 1) * nrow], nrow * sizeof(float));
  }

  // The neighbour lists of every analysed voxel: per voxel its count, then its list and the
  // bits of its distances (entries past the count sent as 0).
  {
    const int columns = neighbour_list_columns();
    const std::size_t per = 1 + 2 * static_cast<std::size_t>(columns);
    std::vector<int> all(static_cast<std::size_t>(N) * per);
    {
      std::vector<int> mine(mine_rows * per, 0);
      for (int v = own.first; v <= own.last; ++v) {
        int *row = &mine[static_cast<std::size_t>(v - own.first) * per];
        const int count = nb.NeighbourCount[v];
        row[0] = count;
        for (int c = 1; c <= count; ++c) {
          row[c] = nb.NeighbourList[v][c];
          std::memcpy(&row[columns + c], &nb.NeighbourDist[v][c], sizeof(float));
        }
      }
      nb = Neighbourhoods();
      gather_to_all(run, mine.data(), static_cast<long long>(mine.size() * sizeof(int)), all.data());
    }
    nb.NeighbourCount = IVector(1, N);
    nb.NeighbourList = IMatrix(1, N, 1, columns);
    nb.NeighbourDist = FMatrix(1, N, 1, columns);
    nb.MaxNeighbour = 0;
    for (int v = 1; v <= N; ++v) {
      const int *row = &all[static_cast<std::size_t>(v - 1) * per];
      const int count = row[0];
      nb.NeighbourCount[v] = count;
      for (int c = 1; c <= count; ++c) {
        nb.NeighbourList[v][c] = row[c];
        std::memcpy(&nb.NeighbourDist[v][c], &row[columns + c], sizeof(float));
      }
      nb.MaxNeighbour = std::max(nb.MaxNeighbour, count);
    }
  }

  // Step 1's per-voxel storage for every analysed voxel, as run_step1 allocates it for one
  // process.
  s1.Step1Estimate = FMatrix(1, N, 1, np + 2 * DimSPD);
  s1.Step1Covariance = FMatrix3(1, N, 1, np, 1, np);
  s1.Step1Wald = DVector(1, N);
  s1.WorkingInverse =
      working_inverse_store(N, run.NoSubject, study.TimeCount, DimSPD, rebuilt ? times.get() : nullptr);
  s1.WorkingInverse.first = 1;
  if (working_inverse)
    gather_to_all(run, mine_inverse.data(), static_cast<long long>(mine_inverse.size() * sizeof(float)),
                  s1.WorkingInverse.data.get());
  if (capped) s1.CapFired = IVector(1, N);
}

void gather_resample_results(const Run &run, FweMaxima &mx, const std::vector<int> &which) {
  const int k = process_count(run);
  if (k == 1) return;
  // The numbers of every process's resamples, then their rows, in rank order.
  const long long mine = static_cast<long long>(which.size());
  const long long total = process_sum(run, mine);
  std::vector<int> numbers(static_cast<std::size_t>(total));
  gather_to_all(run, which.data(), mine * static_cast<long long>(sizeof(int)), numbers.data());
  std::vector<float> rows(static_cast<std::size_t>(total) * 3);
  gather_to_all(run, mx.max.data(), mine * 3 * static_cast<long long>(sizeof(float)), rows.data());
  mx.max.assign(static_cast<std::size_t>(mx.B) * 3, 0.0f);
  for (std::size_t r = 0; r < numbers.size(); ++r)
    for (std::size_t i = 0; i < 3; ++i)
      mx.max[static_cast<std::size_t>(numbers[r] - 1) * 3 + i] = rows[r * 3 + i];
}

}  // namespace torva
