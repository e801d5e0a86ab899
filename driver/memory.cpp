#include "driver/memory.h"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "adaptive/adaptive.h"
#include "adaptive/resample.h"
#include "parallel/parallel.h"
#include "driver/report_page.h"
#include "input/input.h"
#include "voxelfit/voxelfit.h"

namespace torva {

namespace {

using Bytes = double;  // sums of block sizes; doubles hold them exactly far beyond any machine

// The program, its libraries, stacks and stdio buffers as resident before the first array
// (a dry run of a study of 2,048 voxels peaks at 4.2 to 4.3 MiB on x86-64 Debian 12).
constexpr Bytes ProgramBytes = 4.25 * 1024.0 * 1024.0;

// The sizes the per-voxel records are built for.
FitSizes fit_sizes_of(const StudySizes &z) {
  return fit_sizes(z.time_count, z.nsubject, z.total_images, z.dimspd, z.nparam, z.nconstraint,
                   z.corrected ? SandwichKind::kc : SandwichKind::none);
}

}  // namespace

std::size_t fwe_stage_bytes(const StudySizes &z) {
  if (z.fwe == 0) return 0;
  const FweScheme scheme = z.fwe == 1 ? FweScheme::wild : FweScheme::perm;
  const bool fixed = scheme == FweScheme::wild && z.fwe_refit == 1;
  Bytes bytes = 0.0;
  for (const ArrayShape &a :
       fwe_stage_arrays(scheme, z.nvoxel, z.total_images * z.dimspd, z.nparam, z.total_images, z.ncovariate,
                        z.resamples, fixed ? FweRefit::fixed : FweRefit::full, z.nsubject, z.calibrate)) {
    // Laid out as the index-range arrays are: a vector, or a block of row pointers and a
    // block per row.
    const Bytes one = a.rows == 0.0 ? heap_block_bytes(a.cols * a.elem)
                                    : heap_block_bytes(a.rows * 8.0) + a.rows * heap_block_bytes(a.cols * a.elem);
    bytes += a.count * one;
  }
  if (fixed) {
    // Per worker a few blocks of order m and NoParam and the subjects' estimating functions
    // (with a correction their bread terms).
    int most = 0;
    for (int j = 1; j <= z.nsubject; ++j) most = std::max(most, z.time_count[j]);
    const Bytes m = std::max(static_cast<Bytes>(most) * z.dimspd, static_cast<Bytes>(z.nparam));
    const Bytes S = z.nsubject, p = z.nparam;
    const Bytes W = z.workers > 1 ? z.workers : 1;
    return static_cast<std::size_t>(bytes + W * (16.0 * heap_block_bytes(m * m * 8.0) + heap_block_bytes(S * p * 8.0) +
                                                  (z.corrected ? 2.0 * heap_block_bytes(S * p * p * 8.0) : 0.0)));
  }
  // Its second set of per-worker scratch (step 1's beside step 3's) and the correlation
  // search's powers: step 1's figures.
  const Step1Memory s1 = step1_memory(fit_sizes_of(z), z.time_count, z.nvoxel, z.nvoxel, z.ngrid, false);
  const Bytes W = z.workers > 1 ? z.workers : 1;
  bytes += W * s1.worker + s1.powers;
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

// resamples_alone: the resampling stage's figure alone (beside `always`), for a process of a
// group, which holds every analysed voxel for its resamples.
Bytes predicted_share(const StudySizes &z, Layout layout, const Share &share, bool resamples_alone = false) {
  const Bytes N = static_cast<Bytes>(z.nvoxel);
  const long Nh = static_cast<long>(share.held), No = static_cast<long>(share.own);
  const Bytes S = z.nsubject, p = z.nparam, D = z.dimspd;
  const FitSizes f = fit_sizes_of(z);
  const Bytes W = z.workers > 1 ? z.workers : 1;

  // What each stage holds for these sizes.
  const StudyMemory in = study_memory(z.time_count, z.nsubject, z.total_images, z.dimspd, z.ncovariate, z.nparam,
                                      Nh, z.dim3, z.dim1, z.dim2, z.report && share.root);
  const Step1Memory s1 = step1_memory(f, z.time_count, Nh, No, z.ngrid, layout_rebuilds(layout));
  const Bytes lists = neighbourhoods_bytes(No);
  // The products of every held voxel, or of a window's (a group of processes keeps none in the
  // window layouts).
  const bool windowed = layout_windows_products(layout);
  const bool keeps = layout_keeps_products(layout) && !(windowed && share.group);
  const long slots = !keeps ? 0 : windowed && z.window > 0 ? std::min(z.window, Nh) : Nh;
  const int max_neighbour = static_cast<int>(std::min<long>(MaxNeighbourhood, z.nvoxel));
  const Step3Memory s3 = step3_memory(f, No, Nh, z.nvoxel, z.ngrid, max_neighbour, z.fdr ? 1.0 : 0.0, share.root,
                                      slots, z.nifti);

  // In a group the halo rows of a loop are packed into one block to send and one received
  // (at most TransferBytes per neighbour each way), freed after the loop.
  auto exchange = [&](Bytes row) {
    return share.group ? 2.0 * heap_block_bytes(std::min(share.exchanged * row / 2.0, 2.0 * TransferBytes)) : 0.0;
  };
  const Bytes wi_row =
      layout_rebuilds(layout)
          ? (D * D + D) * 4.0
          : static_cast<Bytes>(working_inverse_floats(z.time_count, z.nsubject, z.dimspd)) * 4.0;
  // The -log10 p maps step 3 hands to the report page: a single process's are the scale
  // state's, moved; in a group rank 0 gathers every voxel's, beside three columns of a result
  // map gathered from the processes.
  const Bytes maps = z.report && share.root ? (2.0 + (z.fdr ? 1.0 : 0.0)) * s3.map : 0.0;
  const Bytes gathered = share.group && share.root ? 3.0 * heap_block_bytes((N + 1.0) * sizeof(float)) + 2.0 * s3.map
                                                   : 0.0;

  // Held from the start to the end: the program, the study's tables and the report's underlay.
  const Bytes always = ProgramBytes + (share.group ? MpiBytes : 0.0) + in.tables + in.underlay;
  // The responses (the mask voxels', then the analysed voxels' as step 1's VoxelResponse) and
  // step 1's results that the later stages read.
  const Bytes kept = in.responses + s1.voxels + s1.flags + s1.design;

  const Bytes reading = in.mask + in.responses + in.reading;
  const Bytes step1 = in.mask + kept + s1.index + s1.coordinates + s1.powers + W * s1.worker + exchange(wi_row);
  const Bytes step2 = kept + s1.index + s1.coordinates + lists;
  const Bytes step3 = kept + lists + s3.state + s3.products + W * s3.worker + s3.writing + gathered +
                      exchange(keeps ? S * p * p * 8.0 : (p + 2 * D) * 4.0) +
                      kept_maps_bytes(z.kept_maps, z.ngrid);
  // The resampling stage: step 3's arrays again (a window layout keeps no products there; the
  // fixed refit neither products nor a scale state) and its own. A process of a group runs
  // whole resamples, holding step 3's arrays of every analysed voxel as a single process does
  // (its slab's released).
  Bytes resample = z.fwe == 0 ? 0.0
                              : step3 - (windowed || z.fwe_refit == 1 ? s3.products : 0.0) -
                                    (z.fwe_refit == 1 ? s3.state : 0.0) + static_cast<Bytes>(fwe_stage_bytes(z));
  if (resamples_alone) return resample;
  if (z.fwe != 0 && share.group) resample = predicted_share(z, layout, Share{N, N, false, share.root, 0.0}, true);
  // The report page (rank 0): step 3's state, lists and products are gone, its maps stay.
  const int fdr = z.fdr ? 1 : 0;
  const int page_maps = 3 * (2 + fdr + (z.fwe != 0 ? 1 : 0) + (z.fwe != 0 && z.calibrate ? 1 + fdr : 0));
  const bool paged = z.report && share.root;
  const ReportPageMemory pm =
      paged ? report_page_memory(z.dim3, z.dim1, z.dim2, page_maps, z.workers) : ReportPageMemory();
  const Bytes page = paged ? kept + maps + pm.page : 0.0;
  return always + std::max({reading, step1, step2, step3, resample, page}) + pm.drawing;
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
