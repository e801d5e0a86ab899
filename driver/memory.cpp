#include "driver/memory.h"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "adaptive/adaptive.h"
#include "adaptive/resample.h"
#include "adaptive/weighted.h"
#include "base/processes.h"
#include "voxelfit/voxelfit.h"

namespace torva {

namespace {

using Bytes = double;  // sums of block sizes; doubles hold them exactly far beyond any machine

// A heap block as the C library lays it out: small blocks carry an 8-byte header and are
// rounded up to 16 bytes (32 at least); blocks from 128 KiB up are mapped pages of their own.
Bytes block(Bytes bytes) {
  if (bytes >= 128.0 * 1024.0) return std::ceil((bytes + 16.0) / 4096.0) * 4096.0;
  const Bytes b = std::ceil((bytes + 8.0) / 16.0) * 16.0;
  return b < 32.0 ? 32.0 : b;
}
Bytes vec(Bytes n, Bytes elem) { return block(n * elem); }
Bytes mat(Bytes rows, Bytes cols, Bytes elem) { return block(rows * 8.0) + rows * block(cols * elem); }
Bytes mat3(Bytes a, Bytes b, Bytes c, Bytes elem) {
  return block(a * 8.0) + a * (block(b * 8.0) + b * block(c * elem));
}

// The program, its libraries, stacks and stdio buffers as resident before the first array.
constexpr Bytes ProgramBytes = 3.0 * 1024.0 * 1024.0;

}  // namespace

namespace {

// Rows of the largest subject block (its images times DimSPD).
Bytes largest_block(const StudySizes &z) {
  int most = 0;
  for (int j = 1; j <= z.nsubject; ++j) most = std::max(most, z.time_count[j]);
  return static_cast<Bytes>(most) * z.dimspd;
}

// One worker's scratch of the per-voxel routines (its working-inverse slice and a few blocks
// of order m and NoParam; with a correction the subjects' bread terms); m: largest_block.
Bytes worker_scratch(const StudySizes &z, Bytes m) {
  const Bytes S = z.nsubject, p = z.nparam;
  const Bytes R = static_cast<Bytes>(z.total_images) * z.dimspd;
  return mat3(S, m, m, 4) + 40.0 * mat(std::max(m, p), std::max(m, p), 8) + mat(R, 4, 8) +
         (z.corrected ? 2.0 * mat3(S, p, p, 8) : 0.0);
}

}  // namespace

std::size_t fwe_stage_bytes(const StudySizes &z) {
  if (z.fwe == 0) return 0;
  const FweScheme scheme = z.fwe == 1 ? FweScheme::wild : FweScheme::perm;
  const bool fixed = scheme == FweScheme::wild && z.fwe_refit == 1;
  Bytes bytes = 0.0;
  for (const ArrayShape &a :
       fwe_stage_arrays(scheme, z.nvoxel, z.total_images * z.dimspd, z.nparam, z.total_images, z.ncovariate,
                        z.resamples, fixed ? FweRefit::fixed : FweRefit::full, z.nsubject, z.calibrate))
    bytes += a.count * (a.rows == 0.0 ? vec(a.cols, a.elem) : mat(a.rows, a.cols, a.elem));
  if (fixed) {
    // Per worker a few blocks of order m and NoParam and the subjects' estimating functions
    // (with a correction their bread terms).
    const Bytes m = std::max(largest_block(z), static_cast<Bytes>(z.nparam)), S = z.nsubject, p = z.nparam;
    const Bytes W = z.workers > 1 ? z.workers : 1;
    return static_cast<std::size_t>(bytes + W * (16.0 * mat(m, m, 8) + mat(S, p, 8) +
                                                  (z.corrected ? 2.0 * mat3(S, p, p, 8) : 0.0)));
  }
  long pairs2 = 0;
  for (int j = 1; j <= z.nsubject; ++j) pairs2 += static_cast<long>(z.time_count[j]) * (z.time_count[j] - 1);
  const Bytes W = z.workers > 1 ? z.workers : 1;
  bytes += W * worker_scratch(z, largest_block(z)) +
           static_cast<Bytes>(corr_powers_bytes(pairs2 / 2, CorrPowerBudget));
  return static_cast<std::size_t>(bytes);
}

const char *layout_name(Layout layout) {
  switch (layout) {
    case Layout::PackedWithProducts:
      return "packed working inverse, step-3 products kept";
    case Layout::Packed:
      return "packed working inverse, step-3 products formed at every use";
    case Layout::RebuiltWithProducts:
      return "working inverse rebuilt where read, step-3 products kept";
    case Layout::Rebuilt:
      return "working inverse rebuilt at every use, step-3 products formed at every use";
    case Layout::PackedWithWindow:
      return "packed working inverse, step-3 products kept for a window of slices";
    case Layout::RebuiltWithWindow:
      return "working inverse rebuilt where read, step-3 products kept for a window of slices";
  }
  return "";
}

namespace {

// One process's share of a run: analysed voxels it holds (own and halo) and owns, at most;
// every voxel of a single process.
struct Share {
  double held, own;
  bool group, root;
  double exchanged;  // halo rows it sends and receives after a loop
};

// The MPI library of a process of a group (its buffers and shared-memory segments), as
// measured on a 2-core machine with Open MPI.
constexpr Bytes MpiBytes = 9.0 * 1024.0 * 1024.0;
// The most a process sends to or receives from another at once.
constexpr Bytes TransferBytes = 64.0 * 1024.0 * 1024.0;

// resamples_alone: the resampling stage's figure alone (beside `small`), for a process of a
// group, which holds every analysed voxel for its resamples.
Bytes predicted_share(const StudySizes &z, Layout layout, const Share &share, bool resamples_alone = false) {
  const Bytes N = static_cast<Bytes>(z.nvoxel), V = static_cast<Bytes>(z.ngrid);
  const Bytes Nh = share.held, No = share.own;
  const Bytes S = z.nsubject, p = z.nparam, D = z.dimspd;
  const Bytes R = static_cast<Bytes>(z.total_images) * z.dimspd;
  int most = 0;
  long pairs2 = 0;
  for (int j = 1; j <= z.nsubject; ++j) {
    most = std::max(most, z.time_count[j]);
    pairs2 += static_cast<long>(z.time_count[j]) * (z.time_count[j] - 1);
  }
  const Bytes m = static_cast<Bytes>(most) * z.dimspd;
  const Bytes grid = mat3(z.dim3, z.dim1, z.dim2, 4);

  // Always present from the start: times, design, constraints, chi-square table, and for
  // every worker the scratch of the per-voxel routines (its working-inverse slice and a few
  // blocks of order m and NoParam; with a correction the subjects' bread terms).
  const Bytes W = z.workers > 1 ? z.workers : 1;
  const Bytes worker = worker_scratch(z, m);
  const Bytes small = mat(S + 1, std::max(most, 1), 4) + mat(z.total_images, z.ncovariate, 4) +
                      mat(p, p, 4) + mat(100, 9, 4) + W * worker + mat(pairs2 / 2 + 1, D + 1, 8);

  // Reading: the mask, the image being read and its bytes, the responses of the mask voxels
  // (single precision, held once: they become the analysed voxels' responses in step 1).
  const Bytes response = mat(Nh, R, 4);
  const Bytes reading = grid + grid + block(4.0 * V) + response;

  // Step 1 adds its results to the responses and the mask: the estimates and working
  // inverses of the held voxels (the neighbours read them), the rest of the own voxels.
  const Bytes wi =
      layout_rebuilds(layout)
          ? vec(Nh * (D * D + D), 4) + mat(S, most, 4) + 2.0 * mat3(1, m, m, 4) + 2.0 * vec(S, 4)
          : vec(Nh * static_cast<Bytes>(working_inverse_floats(z.time_count, z.nsubject, z.dimspd)), 4) +
                2.0 * vec(S, 4);
  const Bytes design = mat(R, p, 8);
  const Bytes kept = mat(Nh, p + 2 * D, 4) + mat3(No, p, p, 4) + vec(No, 8) + wi +
                     2.0 * vec(V, 4) + design;
  const Bytes powers = static_cast<Bytes>(corr_powers_bytes(pairs2 / 2, CorrPowerBudget));
  // In a group the halo rows of a loop are packed into one block to send and one received
  // (at most TransferBytes per neighbour each way), freed after the loop.
  auto exchange = [&](Bytes row) {
    return share.group ? 2.0 * block(std::min(share.exchanged * row / 2.0, 2.0 * TransferBytes)) : 0.0;
  };
  const Bytes wi_row = layout_rebuilds(layout)
                           ? (D * D + D) * 4.0
                           : static_cast<Bytes>(working_inverse_floats(z.time_count, z.nsubject, z.dimspd)) * 4.0;
  const Bytes step1 = grid + response + kept + mat(No, 3, 4) + powers +
                      (z.corrected ? vec(No, 4) : 0.0) + exchange(wi_row);

  // Step 2: the neighbour lists (the mask and the powers are gone).
  const Bytes lists = vec(No, 4) + 2.0 * mat(No, neighbour_list_columns(), 4);
  const Bytes step2 = response + kept + mat(No, 3, 4) + lists;

  // Step 3: the scale state (with a correction the cap flags, with FDR the adjusted maps), the
  // kept products (every held voxel's, or a window's: a group of processes keeps none in the
  // window layouts), a result column and file buffer; in a group every process's gathering
  // column and rank 0's maps of every voxel; the result maps an in-memory run keeps.
  const Bytes nb = std::min<Bytes>(MaxNeighbourhood, N) + 1;
  const Bytes state = mat(No, nb, 8) + mat(No, nb, 4) + 2.0 * vec(No, 4) + mat(Nh, p, 4) +
                      2.0 * mat3(No, p, p, 4) + mat(No, p, 8) + 3.0 * mat(6, No, 4) + 2.0 * vec(No, 8) +
                      (z.corrected ? mat(6, No, 4) : 0.0) + (z.fdr && share.root ? mat(6, N, 4) : 0.0);
  const bool windowed = layout_windows_products(layout);
  const bool keeps = layout_keeps_products(layout) && !(windowed && share.group);
  const Bytes held = windowed && z.window > 0 ? std::min(static_cast<Bytes>(z.window), Nh) : Nh;
  const Bytes products =
      keeps ? static_cast<Bytes>(neighbour_products_bytes(static_cast<long>(held), z.nsubject, z.nparam,
                                                          static_cast<long>(R)))
            : 0.0;
  const Bytes gathered = !share.group ? 0.0 : share.root ? 3.0 * vec(N + 1, 4) + 2.0 * mat(6, N, 4) : 0.0;
  const Bytes step3 = response + kept + lists + state + products + vec(N + 1, 4) + 256.0 * 1024.0 + gathered +
                      exchange(keeps ? S * p * p * 8.0 : (p + 2 * D) * 4.0) + z.kept_maps * vec(V, 4);

  // The resampling stage: step 3's arrays again (a window layout keeps no products there) and
  // its own. A process of a group runs whole resamples, holding step 3's arrays of every
  // analysed voxel as a single process does (its slab's released).
  Bytes resample =
      z.fwe == 0 ? 0.0
                 : step3 - (windowed || z.fwe_refit == 1 ? products : 0.0) - (z.fwe_refit == 1 ? state : 0.0) +
                       static_cast<Bytes>(fwe_stage_bytes(z));
  if (resamples_alone) return resample;
  if (z.fwe != 0 && share.group) resample = predicted_share(z, layout, Share{N, N, false, share.root, 0.0}, true);

  return ProgramBytes + (share.group ? MpiBytes : 0.0) + small + std::max({reading, step1, step2, step3, resample});
}

}  // namespace

std::size_t predicted_peak(const StudySizes &z, Layout layout) {
  const double N = static_cast<double>(z.nvoxel);
  if (z.ranks <= 1 || !z.slice_mask)
    return static_cast<std::size_t>(predicted_share(z, layout, Share{N, N, false, true, 0.0}));
  // Each process's slab, its voxels bounded by the mask voxels of its slices. Only the
  // processes that own slices (at most one per slice) differ; of the others (with more
  // processes than slices) rank 0, which gathers the maps, and one more stand for all.
  Bytes peak = 0.0;
  auto consider = [&](int r, IndexRange o) {
    double own = 0.0, held = 0.0;
    const IndexRange h = o.count() == 0 ? o
                                        : IndexRange{o.first > 0 ? o.first - 1 : 0,
                                                     o.last + 1 < z.dim3 ? o.last + 1 : z.dim3 - 1};
    for (int s = h.first; s <= h.last; ++s) {
      held += static_cast<double>(z.slice_mask[s]);
      if (o.contains(s)) own += static_cast<double>(z.slice_mask[s]);
    }
    // Received: the halo slices; sent: the end slices of its own, to the neighbours.
    double sent = 0.0;
    if (o.count() > 0 && o.first > 0) sent += static_cast<double>(z.slice_mask[o.first]);
    if (o.count() > 0 && o.last < z.dim3 - 1) sent += static_cast<double>(z.slice_mask[o.last]);
    const Share share{std::min(held, N), std::min(own, N), true, r == 0, held - own + sent};
    peak = std::max(peak, predicted_share(z, layout, share));
  };
  const std::vector<SliceShare> owners = slice_owners(z.ranks, z.slice_mask, z.dim3);
  for (const SliceShare &o : owners) consider(o.rank, o.own);
  const bool root_owns = !owners.empty() && owners.front().rank == 0;
  if (!root_owns) consider(0, IndexRange{0, -1});
  const long long idle = static_cast<long long>(z.ranks) - static_cast<long long>(owners.size()) - (root_owns ? 0 : 1);
  if (idle > 0) consider(1, IndexRange{0, -1});
  return static_cast<std::size_t>(peak);
}

std::size_t available_memory() {
  std::size_t least = 0;
  auto consider = [&least](double bytes) {
    if (bytes <= 0.0 || bytes >= 9.0e18) return;
    const std::size_t b = static_cast<std::size_t>(bytes);
    if (least == 0 || b < least) least = b;
  };
  auto read_number = [](const char *path, double *value) {
    std::FILE *f = std::fopen(path, "r");
    if (!f) return false;
    const bool ok = std::fscanf(f, "%lf", value) == 1;
    std::fclose(f);
    return ok;
  };
  if (std::FILE *f = std::fopen("/proc/meminfo", "r")) {
    char key[64];
    double kb = 0.0;
    while (std::fscanf(f, "%63s %lf kB", key, &kb) == 2)
      if (std::strcmp(key, "MemAvailable:") == 0) {
        consider(kb * 1024.0);
        break;
      }
    std::fclose(f);
  }
  double limit = 0.0, used = 0.0;
  if (read_number("/sys/fs/cgroup/memory.max", &limit) &&
      read_number("/sys/fs/cgroup/memory.current", &used))
    consider(limit - used);
  if (read_number("/sys/fs/cgroup/memory/memory.limit_in_bytes", &limit) &&
      read_number("/sys/fs/cgroup/memory/memory.usage_in_bytes", &used))
    consider(limit - used);
  rlimit rl{};
  if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    consider(static_cast<double>(rl.rlim_cur));
  return least;
}

Layout choose_layout(const StudySizes &sizes, std::size_t available) {
  const Layout order[NoLayout] = {Layout::PackedWithProducts, Layout::PackedWithWindow, Layout::Packed,
                                  Layout::RebuiltWithProducts, Layout::RebuiltWithWindow, Layout::Rebuilt};
  // A group of processes keeps no products in the window layouts: they are not offered there.
  const bool group = sizes.ranks > 1;
  if (available == 0) return order[0];
  for (Layout l : order)
    if (!(group && layout_windows_products(l)) &&
        static_cast<double>(predicted_peak(sizes, l)) <= 0.9 * static_cast<double>(available))
      return l;
  Layout best = order[0];
  for (Layout l : order)
    if (!(group && layout_windows_products(l)) && predicted_peak(sizes, l) < predicted_peak(sizes, best)) best = l;
  return best;
}

}  // namespace torva
