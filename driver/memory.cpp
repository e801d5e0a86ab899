#include "driver/memory.h"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "adaptive/adaptive.h"
#include "adaptive/weighted.h"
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

std::size_t predicted_peak(const StudySizes &z, Layout layout) {
  const Bytes N = static_cast<Bytes>(z.nvoxel), V = static_cast<Bytes>(z.ngrid);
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
  const Bytes worker = mat3(S, m, m, 4) + 40.0 * mat(std::max(m, p), std::max(m, p), 8) +
                       mat(R, 4, 8) + (z.corrected ? 2.0 * mat3(S, p, p, 8) : 0.0);
  const Bytes small = mat(S + 1, std::max(most, 1), 4) + mat(z.total_images, z.ncovariate, 4) +
                      mat(p, p, 4) + mat(100, 9, 4) + W * worker + mat(pairs2 / 2 + 1, D + 1, 8);

  // Reading: the mask, the image being read and its bytes, the responses of the mask voxels
  // (single precision, held once: they become the analysed voxels' responses in step 1).
  const Bytes response = mat(N, R, 4);
  const Bytes reading = grid + grid + block(4.0 * V) + response;

  // Step 1 adds its results to the responses and the mask.
  const Bytes wi =
      layout_rebuilds(layout)
          ? vec(N * (D * D + D), 4) + mat(S, most, 4) + 2.0 * mat3(1, m, m, 4) + 2.0 * vec(S, 4)
          : vec(N * static_cast<Bytes>(working_inverse_floats(z.time_count, z.nsubject, z.dimspd)), 4) +
                2.0 * vec(S, 4);
  const Bytes design = mat(R, p, 8);
  const Bytes kept = mat(N, p + 2 * D, 4) + mat3(N, p, p, 4) + vec(N, 8) + wi +
                     2.0 * vec(V, 4) + design;
  const Bytes powers = static_cast<Bytes>(corr_powers_bytes(pairs2 / 2, CorrPowerBudget));
  const Bytes step1 = grid + response + kept + mat(N, 3, 4) + powers +
                      (z.corrected ? vec(N, 4) : 0.0);

  // Step 2: the neighbour lists (the mask and the powers are gone).
  const Bytes lists = vec(N, 4) + 2.0 * mat(N, neighbour_list_columns(), 4);
  const Bytes step2 = response + kept + mat(N, 3, 4) + lists;

  // Step 3: the scale state (with a correction the cap flags, with FDR the adjusted maps), the
  // kept products, a result column and file buffer, and the result maps an in-memory run keeps.
  const Bytes nb = std::min<Bytes>(MaxNeighbourhood, N) + 1;
  const Bytes state = mat(N, nb, 8) + mat(N, nb, 4) + 2.0 * vec(N, 4) + mat(N, p, 4) +
                      2.0 * mat3(N, p, p, 4) + mat(N, p, 8) + 3.0 * mat(6, N, 4) + 2.0 * vec(N, 8) +
                      (z.corrected ? mat(6, N, 4) : 0.0) + (z.fdr ? mat(6, N, 4) : 0.0);
  const long held = layout_windows_products(layout) && z.window > 0 ? std::min(z.window, z.nvoxel) : z.nvoxel;
  const Bytes products =
      layout_keeps_products(layout)
          ? static_cast<Bytes>(neighbour_products_bytes(held, z.nsubject, z.nparam, static_cast<long>(R)))
          : 0.0;
  const Bytes step3 = response + kept + lists + state + products + vec(N + 1, 4) + 256.0 * 1024.0 +
                      z.kept_maps * vec(V, 4);

  const Bytes peak = ProgramBytes + small + std::max({reading, step1, step2, step3});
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
  if (available == 0) return order[0];
  for (Layout l : order)
    if (static_cast<double>(predicted_peak(sizes, l)) <= 0.9 * static_cast<double>(available)) return l;
  Layout best = order[0];
  for (Layout l : order)
    if (predicted_peak(sizes, l) < predicted_peak(sizes, best)) best = l;
  return best;
}

}  // namespace torva
