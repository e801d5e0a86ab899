// The storage layout follows the predicted peak and the memory the process may use.
#include <gtest/gtest.h>
#include <malloc.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "adaptive/adaptive.h"
#include "adaptive/scales.h"
#include "adaptive/weighted.h"
#include "driver/memory.h"
#include "tests/driver/e2e_support.h"
#include "voxelfit/voxelfit.h"

using namespace torva;

namespace {

// Images of the 20 subjects, 1-based: 3 to 5 each, 79 in all.
const int BenchCounts[21] = {0, 3, 4, 5, 3, 4, 5, 3, 4, 5, 3, 4, 5, 3, 4, 5, 3, 4, 5, 3, 4};

// The DimSPD 1 bench study: 20,000 analysed voxels of a 46 x 46 x 22 grid, 20 subjects of 3
// to 5 images, 3 covariates.
StudySizes bench_study() {
  StudySizes z;
  z.nvoxel = 20000;
  z.ngrid = 46 * 46 * 22;
  z.dim3 = 22;
  z.dim1 = z.dim2 = 46;
  z.nsubject = 20;
  z.time_count = BenchCounts;
  z.total_images = 79;
  z.dimspd = 1;
  z.ncovariate = z.nparam = 3;
  return z;
}

// Bytes of the heap's blocks in use: the main arena's and the mapped ones.
[[maybe_unused]] double heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}

}  // namespace

// What a stage states for its arrays is what the heap gives it: each record built as a run
// builds it, against its figure, with the heap's own count of the blocks in use (the C
// library's block layout included). A block a constructor takes outside its list of arrays,
// or a figure that lays blocks out otherwise than the heap, shows here. The heap's per-thread
// cache of freed blocks counts as in use and moves blocks into itself as it serves others, so
// the measuring runs in a child process of this program with the cache off.
TEST(Memory, EachStageStatesTheHeapItsArraysTake) {
#ifdef TORVA_TEST_ASAN
  GTEST_SKIP() << "AddressSanitizer's allocator keeps its own count of the heap";
#else
  const char *Tunable = "glibc.malloc.tcache_count=0";
  const char *tunables = std::getenv("GLIBC_TUNABLES");
  if (!tunables || !std::strstr(tunables, Tunable)) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    const e2e::Outcome child = e2e::run(std::string("GLIBC_TUNABLES=") + Tunable + " " + self +
                                        " --gtest_filter=Memory.EachStageStatesTheHeapItsArraysTake");
    EXPECT_EQ(child.status, 0) << child.out << child.err;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
    return;
  }
  // 7 subjects of 1 to 6 images (27 in all), 2 components, 3 covariates, 2 constraints.
  const int counts[9] = {0, 1, 6, 3, 4, 2, 5, 6, 0};
  torva::Run run;
  run.DimSPD = 2;
  run.NoSubject = 7;
  run.TotalImg = 27;
  run.NoCovariate = 3;
  run.NoParam = 6;
  run.NoConstraint = 2;
  FMatrix times(1, 8, 1, 6);
  for (int j = 1; j <= 7; ++j)
    for (int k = 1; k <= 6; ++k) times[j][k] = 0.5f * static_cast<float>(k);
  Study study;
  study.TimeCountCopy = IVector(0, 8);
  for (int j = 0; j <= 8; ++j) study.TimeCountCopy[j] = counts[j];
  const FitSizes plain = run_fit_sizes(run, counts), corrected = run_fit_sizes(run, counts, SandwichKind::kc);

  struct Case {
    const char *name;
    int large;  // blocks of 128 KiB and more: mapped pages of their own, or, once the heap has
                // raised its threshold for them, heap blocks less than a page smaller
    double figure;
    std::function<void(const std::function<void()> &)> hold;  // builds the record, calls back, releases it
  };
  const Case cases[] = {
      {"step 1's worker", 0, Step1Scratch::bytes(plain),
       [&](const std::function<void()> &at) { Step1Scratch w(plain); at(); }},
      {"step 1's worker, corrected", 0, Step1Scratch::bytes(corrected),
       [&](const std::function<void()> &at) {
         Step1Scratch w(corrected);
         at();
       }},
      {"step 3's worker, corrected", 0, step3_memory(corrected, 1, 1, 1, 1, 1, 0.0, true, 0, false).worker,
       [&](const std::function<void()> &at) { Step3Scratch w(run, study.TimeCountCopy, SandwichKind::md); at(); }},
      {"packed working inverses", 1, working_inverse_store_bytes(900, 7, counts, run.DimSPD, false),
       [&](const std::function<void()> &at) { WorkingInverseStore s = working_inverse_store(900, 7, counts, run.DimSPD); at(); }},
      {"rebuilt working inverses", 0, working_inverse_store_bytes(900, 7, counts, run.DimSPD, true),
       [&](const std::function<void()> &at) {
         WorkingInverseStore s = working_inverse_store(900, 7, counts, run.DimSPD, times);
         at();
       }},
      {"kept products", 3, neighbour_products_bytes(2000, 7, run.NoParam, 54),
       [&](const std::function<void()> &at) {
         NeighbourProducts p;
         ASSERT_TRUE(neighbour_products_allocate(p, 2000, 7, run.NoParam, 54));
         at();
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const double before = heap_in_use();
    double held = 0.0;
    c.hold([&] { held = heap_in_use() - before; });
    EXPECT_GT(c.figure, 0.0);
    // A block more or less, or a row grown, shows.
    EXPECT_NEAR(held, c.figure, 64.0 + 4096.0 * c.large);
  }
#endif
}

TEST(Memory, LayoutIsTheFastestThatFitsElseTheSmallest) {
  StudySizes z = bench_study();
  const double kept = static_cast<double>(predicted_peak(z, Layout::PackedWithProducts));
  const double formed = static_cast<double>(predicted_peak(z, Layout::Packed));
  // The products are 20 subjects x (9 + 3) doubles plus 79 doubles per voxel: 51.04 MB.
  EXPECT_NEAR(kept - formed, 20000.0 * (20 * 12 + 79) * 8, 1e5);
  // Rebuilt, the working inverse shrinks from 7 x 6 + 7 x 10 + 6 x 15 floats (the lower
  // triangles of blocks of order 3, 4 and 5) to Sigma and alpha, 2 floats, per voxel.
  const double rebuilt = static_cast<double>(predicted_peak(z, Layout::Rebuilt));
  EXPECT_NEAR(formed - rebuilt, 20000.0 * (202 - 2) * 4, 1e5);

  // A window of 3,000 voxels holds their products only.
  z.window = 3000;
  const double windowed = static_cast<double>(predicted_peak(z, Layout::PackedWithWindow));
  EXPECT_NEAR(windowed - formed, 3000.0 * (20 * 12 + 79) * 8, 1e5);
  EXPECT_NEAR(static_cast<double>(predicted_peak(z, Layout::RebuiltWithWindow)) - rebuilt,
              3000.0 * (20 * 12 + 79) * 8, 1e5);

  struct Case { const char *name; double available; Layout want; };
  const Case cases[] = {
      {"limit unknown", 0.0, Layout::PackedWithProducts},
      {"room for the products", kept / 0.9 + 1.0, Layout::PackedWithProducts},
      {"just too little for them", kept / 0.9 - 4096.0, Layout::PackedWithWindow},
      {"too little for a window", windowed / 0.9 - 4096.0, Layout::Packed},
      {"too little for any", formed / 100, Layout::Rebuilt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_layout(z, static_cast<std::size_t>(c.available)), c.want);
  }
  // A group of processes keeps no window: where one process would take it, a group takes the
  // packed working inverse without products.
  z.ranks = 2;
  EXPECT_EQ(choose_layout(z, static_cast<std::size_t>(kept / 0.9 - 4096.0)), Layout::Packed);
}

namespace {

// A study of 200,000 voxels in 40 slices of 5,000 (slices), shared by processes in slabs.
StudySizes slab_study(std::vector<long long> &slices) {
  StudySizes z;
  z.nvoxel = 200000;
  z.ngrid = 100 * 100 * 40;
  z.dim3 = 40;
  z.dim1 = z.dim2 = 100;
  z.nsubject = 20;
  z.time_count = BenchCounts;
  z.total_images = 79;
  z.dimspd = 2;
  z.ncovariate = 3;
  z.nparam = 6;
  z.slice_mask = slices.data();
  return z;
}

}  // namespace

// Shared by K processes, each holds a slab of the slices and the slice on either side: the
// busiest one's prediction falls with its share of the voxels (21 of 40 slices for 2, 12 for
// the middle ones of 4) plus what every process keeps whole; one process is the plain
// prediction.
TEST(Memory, PerProcessPeakFallsWithTheProcesses) {
  std::vector<long long> slices(40, 5000);
  StudySizes z = slab_study(slices);
  for (Layout layout : {Layout::PackedWithProducts, Layout::Rebuilt}) {
    SCOPED_TRACE(layout_name(layout));
    const double plain = static_cast<double>(predicted_peak(z, layout));
    double peak[5] = {};
    for (int k : {1, 2, 4}) {
      z.ranks = k;
      peak[k] = static_cast<double>(predicted_peak(z, layout));
    }
    z.ranks = 1;
    EXPECT_EQ(peak[1], plain);
    EXPECT_LT(peak[2], 0.6 * peak[1]);
    EXPECT_LT(peak[4], 0.65 * peak[2]);
  }
}

// From 80 processes on, each of the 40 slices has a process of its own and rank 0 owns none
// (it gathers the maps): more processes only add idle ones, so the prediction stays the same
// up to the largest count and is found without visiting every process.
TEST(Memory, ProcessesBeyondTheSlicesChangeNothing) {
  const int counts[4] = {0, 3, 4, 5};
  std::vector<long long> slices(40, 5000);
  slices[7] = 0;
  StudySizes z;
  z.nvoxel = 195000;
  z.ngrid = 100 * 100 * 40;
  z.dim3 = 40;
  z.dim1 = z.dim2 = 100;
  z.nsubject = 3;
  z.time_count = counts;
  z.total_images = 12;
  z.dimspd = 1;
  z.ncovariate = z.nparam = 2;
  z.fdr = true;
  z.slice_mask = slices.data();
  for (Layout layout : {Layout::PackedWithProducts, Layout::Rebuilt}) {
    SCOPED_TRACE(layout_name(layout));
    z.ranks = 80;
    const std::size_t at80 = predicted_peak(z, layout);
    for (int k : {81, 1000, 1048576, 2147483647}) {
      SCOPED_TRACE(k);
      z.ranks = k;
      EXPECT_EQ(predicted_peak(z, layout), at80);
    }
  }
}

// The resampling stage of --fwe holds step 3's arrays and its own: the prediction rises by
// the stage's figure in the layouts that keep the same products there, by less in a window
// layout (the stage keeps no window), and wild's figure holds the adjusted residuals of every
// voxel (voxels x rows doubles) where perm holds only a design.
TEST(Memory, ResamplingStageAddsItsOwnArraysToStepThree) {
  StudySizes z = bench_study();
  z.window = 3000;
  z.workers = 2;
  z.resamples = 999;
  EXPECT_EQ(fwe_stage_bytes(z), 0u);
  std::size_t without[NoLayout];
  for (int l = 0; l < NoLayout; ++l) without[l] = predicted_peak(z, static_cast<Layout>(l));
  for (int scheme : {1, 2}) {
    SCOPED_TRACE(scheme == 1 ? "wild" : "perm");
    z.fwe = scheme;
    const double stage = static_cast<double>(fwe_stage_bytes(z));
    if (scheme == 1) EXPECT_GT(stage, 20000.0 * 79 * 8);
    else EXPECT_LT(stage, 20000.0 * 79 * 8);
    for (int l = 0; l < NoLayout; ++l) {
      const Layout layout = static_cast<Layout>(l);
      SCOPED_TRACE(layout_name(layout));
      const double rise = static_cast<double>(predicted_peak(z, layout)) - static_cast<double>(without[l]);
      if (layout_windows_products(layout)) {
        EXPECT_LT(rise, stage);
        EXPECT_GT(rise, stage - 3000.0 * (20 * 12 + 79) * 8 - 1e5);
      } else {
        EXPECT_NEAR(rise, stage, 1.0);
      }
    }
  }
}

// Under torva-mpi every process runs whole resamples, holding every analysed voxel's step-3
// arrays for them: with --fwe the busiest process's peak is one process's whole run with the
// stage, beside the MPI library (9 MiB), however many processes share the slabs.
TEST(Memory, EveryProcessHoldsTheWholeResamplingStage) {
  std::vector<long long> slices(40, 5000);
  StudySizes z = slab_study(slices);
  z.fwe = 1;
  z.resamples = 999;
  for (Layout layout : {Layout::PackedWithProducts, Layout::Rebuilt}) {
    SCOPED_TRACE(layout_name(layout));
    z.ranks = 1;
    const double one = static_cast<double>(predicted_peak(z, layout));
    for (int k : {2, 4, 100}) {
      SCOPED_TRACE(k);
      z.ranks = k;
      EXPECT_NEAR(static_cast<double>(predicted_peak(z, layout)) - one, 9.0 * 1024 * 1024, 1.0);
    }
  }
}
