// Step 3: six scales of adaptive weighted re-estimation and testing.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "adaptive/fdr.h"
#include "adaptive/results.h"
#include "adaptive/scales.h"

namespace torva {

namespace {

bool writes_scale(int dii) { return dii == 1 || dii == 5 || dii == 6; }

}  // namespace

Step3State::Step3State(const Run &run, const Step3Arrays &s3, const Neighbourhoods &nb, const TestOptions &options)
    : own(own_voxels(run)), held(held_voxels(run)), sandwich(options.sandwich), fdr(options.fdr) {
  AllocateArrays allocate;
  arrays(allocate, run_block_sizes(run, 0, sandwich), own, held, nb.MaxNeighbour, run.NopointSur,
         is_root_process(run));
  for (int v = own.first; v <= own.last; ++v) {
    StopFlag[v] = 0;
    WeightCount[v] = 0;
    PrevWald[v] = 0.0;
    PrevRawP[v] = 0.0;
  }
  for (int dii = 1; dii <= NoScale; ++dii) countbig[dii] = 0;

  SimilarityScale = std::log(static_cast<double>(run.NoSubject)) *
                    static_cast<double>(s3.ChiSquareTable[run.NoParam][1]);
  StopLevel = static_cast<double>(s3.ChiSquareTable[run.NoParam][5]);
  Bandwidth = 0.0;
}

template <class Each>
void Step3State::arrays(Each &each, const FitSizes &z, IndexRange own_rows, IndexRange held_rows, int max_neighbour,
                        int nvoxel, bool root) {
  const int p = z.nparam;
  each(WeightList, own_rows.first, own_rows.last, 1, max_neighbour + 1);
  each(WeightIndex, own_rows.first, own_rows.last, 1, max_neighbour + 1);
  each(WeightCount, own_rows.first, own_rows.last);
  each(StopFlag, own_rows.first, own_rows.last);
  each(PrevEstimate, held_rows.first, held_rows.last, 1, p);
  each(PrevCovariance, own_rows.first, own_rows.last, 1, p, 1, p);
  each(Scale3Estimate, own_rows.first, own_rows.last, 1, p);
  each(InvCovariance, own_rows.first, own_rows.last, 1, p, 1, p);
  each(ScaleWald, 1, NoScale, own_rows.first, own_rows.last);
  each(ScaleRawP, 1, NoScale, own_rows.first, own_rows.last);
  each(ScaleCorP, 1, NoScale, own_rows.first, own_rows.last);
  each(PrevWald, own_rows.first, own_rows.last);
  each(PrevRawP, own_rows.first, own_rows.last);
  each(countbig, 1, NoScale);
  if (sandwich != SandwichKind::none) each(CapFired, 1, NoScale, own_rows.first, own_rows.last);
  if (fdr > 0.0 && root) each(ScaleFdrP, 1, NoScale, 1, nvoxel);
}

Step3Scratch::Step3Scratch(const Run &run, const int *TimeCount, SandwichKind sandwich) {
  const FitSizes z = run_block_sizes(run, max_time_count(TimeCount, run.NoSubject) * run.DimSPD, sandwich);
  AllocateArrays allocate;
  arrays(allocate, z);
}

template <class Each>
void Step3Scratch::arrays(Each &each, const FitSizes &z) {
  const int p = z.nparam;
  sizes = z;
  each(SimilarityDiff, 1, p, 1, 1);
  each(StopDiff, 1, p, 1, 1);
  each(StopForm, 1, 1, 1, 1);
  each(InvWork, 1, p, 1, p);
  each(BetaCovariance, 1, p, 1, p);
  fit.arrays(each, z);
  cov.arrays(each, z);
  wald.arrays(each, z.nconstraint, p);
  if (z.sandwich != SandwichKind::none) each(PlainCovariance, 1, p, 1, p);
}

Step3Memory step3_memory(const FitSizes &z, long own, long held, long nvoxel, long ngrid, int max_neighbour,
                         double fdr, bool root, long slots, bool nifti) {
  Step3Memory m;
  Step3State state;
  state.sandwich = z.sandwich;
  state.fdr = fdr;
  CountArrays count;
  state.arrays(count, z, IndexRange{1, static_cast<int>(own)}, IndexRange{1, static_cast<int>(held)}, max_neighbour,
               static_cast<int>(nvoxel), root);
  m.state = count.bytes;
  m.products = slots > 0 ? neighbour_products_bytes(slots, z.nsubject, z.nparam,
                                                    static_cast<long>(z.total_images) * z.dimspd)
                         : 0.0;
  Step3Scratch scratch;
  CountArrays worker;
  scratch.arrays(worker, z);
  m.worker = worker.bytes;
  m.writing = result_writing_bytes(nvoxel, ngrid, nifti);
  m.map = FMatrix::heap_bytes(1, NoScale, 1, nvoxel);
  return m;
}

void form_weights(const Neighbourhoods &nb, Step3State &s, int v, Step3Scratch &scratch) {
  const int p = scratch.sizes.nparam;
  const float *centre = s.PrevEstimate[v];
  float **inv = s.InvCovariance[v];  // always the centre voxel's matrix
  double **e = scratch.SimilarityDiff;
  int m = 0;
  for (int n = 1; n <= nb.NeighbourCount[v]; ++n) {
    const double d2 = static_cast<double>(nb.NeighbourDist[v][n]);
    const int u = nb.NeighbourList[v][n];
    if (!(d2 <= s.Bandwidth)) continue;
    const double location = 1.0 - d2 / s.Bandwidth;
    const float *other = s.PrevEstimate[u];
    // The difference is taken in single precision, then widened.
    for (int j = 1; j <= p; ++j) e[j][1] = static_cast<double>(centre[j] - other[j]);
    double D = 0.0;
    for (int j = 1; j <= p; ++j)
      for (int k = 1; k <= p; ++k) D += static_cast<double>(inv[j][k]) * e[j][1] * e[k][1];
    const double similarity = std::exp(-std::fabs(D) / s.SimilarityScale);
    ++m;
    s.WeightList[v][m] = similarity * location;
    s.WeightIndex[v][m] = u;
  }
  s.WeightCount[v] = m;
}

bool stop_rule(const Run &run, const Step3Arrays &s3, Step3State &s, int v, int dii, Step3Scratch &scratch) {
  const int p = scratch.sizes.nparam;
  float **inv = s.InvCovariance[v];
  double **f = scratch.StopDiff;
  for (int j = 1; j <= p; ++j)
    f[j][1] = static_cast<double>(s3.ScaleEstimate[v][j]) - s.Scale3Estimate[v][j];
  double Q = 0.0;
  for (int j = 1; j <= p; ++j)
    for (int k = 1; k <= p; ++k) Q += static_cast<double>(inv[j][k]) * f[j][1] * f[k][1];
  scratch.StopForm[1][1] = Q;
  if (Q < 0.0) {
    // An inverse covariance that is not positive definite: shown, then tested by |Q|. Printed
    // piece by piece: no storage is taken inside a worker.
    for (int j = 1; j <= p; ++j) host_printf(run, "%lf %lf", static_cast<double>(inv[j][j]), f[j][1]);
    host_printf(run, "\n");
  }
  return std::fabs(Q) > s.StopLevel / std::sqrt(static_cast<double>(dii));
}

void products_voxel(const Step1Results &s1, const Step3Arrays &s3, Step3State &s, int v, Step3Scratch &scratch) {
  neighbour_products_voxel(scratch.sizes, s1.ExpandedDesign, s3.TimeCountCopy, s1.VoxelResponse,
                           s1.WorkingInverse, v, s.kept_products, scratch.fit);
}

void fill_products(const Run &run, const Step1Results &s1, const Step3Arrays &s3, Step3State &s,
                   Step3Scratch *scratch, int workers) {
  const std::size_t dbl = sizeof(double), per = static_cast<std::size_t>(run.NoSubject) * run.NoParam;
  NeighbourProducts &kept = s.kept_products;
  distributed_voxels(
      run, 1, run.NopointSur, workers, [&](int v, int w) { products_voxel(s1, s3, s, v, scratch[w]); },
      {voxel_piece([&](int v, int) { return products_xwx(kept, v, 1); }, 1, per * run.NoParam * dbl),
       voxel_piece([&](int v, int) { return products_xwy(kept, v, 1); }, 1, per * dbl)});
}

void residual_products_voxel(const Step1Results &s1, const Step3Arrays &s3, Step3State &s, int v,
                             Step3Scratch &scratch) {
  residual_products_voxel(scratch.sizes, s1.VoxelResponse, s1.ExpandedDesign, s3.TimeCountCopy,
                          s3.ScaleEstimate, s1.WorkingInverse, v, s.kept_products, scratch.cov);
}

void residual_products_scale(const Run &run, const Step1Results &s1, const Step3Arrays &s3, Step3State &s,
                             Step3Scratch *scratch, int workers) {
  if (!s.keeps_products) return;
  s.kept_products.residuals_ready = false;
  distributed_voxels(
      run, 1, run.NopointSur, workers, [&](int v, int w) { residual_products_voxel(s1, s3, s, v, scratch[w]); },
      {voxel_piece([&](int v, int) { return products_we(s.kept_products, v); }, 1,
                   static_cast<std::size_t>(run.TotalImg) * run.DimSPD * sizeof(double))});
  // Set only once every voxel's products are formed: the covariances read their neighbours'.
  s.kept_products.residuals_ready = true;
}

void estimate_voxel(const Run &run, const Step1Results &s1, Step3Arrays &s3, const Neighbourhoods &nb,
                    Step3State &s, int dii, int v, Step3Scratch &scratch) {
  const int p = scratch.sizes.nparam;
  scratch.fit.products = &s.kept_products;
  float *estimate = s3.ScaleEstimate[v];
  if (s.Bandwidth == 0.0) {
    s.WeightList[v][1] = 1.0;
    s.WeightIndex[v][1] = v;
    s.WeightCount[v] = 1;
    weighted_fit(scratch.sizes, s1.ExpandedDesign, estimate, s3.TimeCountCopy, s1.VoxelResponse,
                 s.WeightList[v], s.WeightIndex[v], 1, s1.WorkingInverse, scratch.fit);
    return;
  }
  if (s.StopFlag[v]) {
    for (int j = 1; j <= p; ++j) estimate[j] = s.PrevEstimate[v][j];
    return;
  }
  form_weights(nb, s, v, scratch);
  weighted_fit(scratch.sizes, s1.ExpandedDesign, estimate, s3.TimeCountCopy, s1.VoxelResponse,
               s.WeightList[v], s.WeightIndex[v], s.WeightCount[v], s1.WorkingInverse, scratch.fit);
  if (dii == 3)
    for (int j = 1; j <= p; ++j) s.Scale3Estimate[v][j] = static_cast<double>(estimate[j]);
  if (dii >= 4 && stop_rule(run, s3, s, v, dii, scratch)) {
    s.StopFlag[v] = 1;
    for (int j = 1; j <= p; ++j) estimate[j] = s.PrevEstimate[v][j];
  }
}

namespace {

// The voxels whose products the fits and covariances of voxel v read lie in lo..hi: v and
// its neighbour list.
void listed_span(const Neighbourhoods &nb, int v, int &lo, int &hi) {
  lo = hi = v;
  for (int n = 1; n <= nb.NeighbourCount[v]; ++n) {
    lo = std::min(lo, nb.NeighbourList[v][n]);
    hi = std::max(hi, nb.NeighbourList[v][n]);
  }
}

// True when every voxel's listed span (voxels 1..nvoxel) fits in the window of the products.
bool window_fits(const Neighbourhoods &nb, int nvoxel, const NeighbourProducts &products) {
  for (int v = 1; v <= nvoxel; ++v) {
    int lo, hi;
    listed_span(nb, v, lo, hi);
    if (hi - lo + 1 > products.nvoxel) return false;
  }
  return true;
}

// A voxel loop over the run's voxels 1..NopointSur with the products held in a window:
// block(a, b) is called for consecutive blocks a..b whose listed spans together fit in three
// quarters of the window (the rest lets the next block reach back), and before each block the
// products of the voxels of its span not yet held are formed (xwx and xwy; we too when
// `residuals`). While the blocks move forward every voxel's products are formed once; a block
// reaching behind what the window still holds forms its whole span again.
template <typename Block>
void windowed_loop(const Run &run, const Step1Results &s1, const Step3Arrays &s3, const Neighbourhoods &nb,
                   Step3State &s, Step3Scratch *scratch, int workers, bool residuals, const Block &block) {
  const int NopointSur = run.NopointSur;
  NeighbourProducts &products = s.kept_products;
  const long slots = products.nvoxel;
  const long reach = std::max(1L, slots - slots / 4);
  long held_lo = 1, held_hi = 0;  // the voxels whose products the slots hold
  int a = 1;
  while (a <= NopointSur) {
    int lo, hi;
    listed_span(nb, a, lo, hi);
    int b = a;
    while (b < NopointSur) {
      int next_lo, next_hi;
      listed_span(nb, b + 1, next_lo, next_hi);
      if (std::max(hi, next_hi) - std::min(lo, next_lo) + 1 > reach) break;
      lo = std::min(lo, next_lo);
      hi = std::max(hi, next_hi);
      ++b;
    }
    if (lo < held_lo || lo > held_hi) {
      held_lo = lo;
      held_hi = lo - 1;
    }
    products.residuals_ready = false;
    if (hi > held_hi)
      parallel_voxels(run, static_cast<int>(held_hi + 1), hi, workers, [&](int u, int w) {
        products_voxel(s1, s3, s, u, scratch[w]);
        if (residuals) residual_products_voxel(s1, s3, s, u, scratch[w]);
      });
    held_hi = std::max<long>(held_hi, hi);
    held_lo = std::max(held_lo, held_hi - slots + 1);
    products.residuals_ready = residuals;
    block(a, b);
    a = b + 1;
  }
  products.residuals_ready = false;
}

void estimate_range(const Run &run, const Step1Results &s1, Step3Arrays &s3, const Neighbourhoods &nb,
                    Step3State &s, int dii, int first, int last, Step3Scratch *scratch, int workers) {
  // In a group of processes each estimates its own voxels; the estimates of the halo then go
  // to the neighbours, whose weights and covariances read them.
  const int nest = run.NoParam + 2 * run.DimSPD;
  distributed_voxels(
      run, first, last, workers, [&](int v, int w) { estimate_voxel(run, s1, s3, nb, s, dii, v, scratch[w]); },
      {voxel_piece([&](int v, int) { return &s3.ScaleEstimate[v][1]; }, 1, nest * sizeof(float))});
}

}  // namespace

void estimate_scale(const Run &run, const Step1Results &s1, Step3Arrays &s3, const Neighbourhoods &nb,
                    Step3State &s, int dii, Step3Scratch *scratch, int workers) {
  estimate_range(run, s1, s3, nb, s, dii, 1, run.NopointSur, scratch, workers);
}

void test_voxel(const Study &study, const Step1Results &s1, Step3Arrays &s3, Step3State &s, int dii, int v,
                Step3Scratch &scratch) {
  const FitSizes &z = scratch.sizes;
  const int p = z.nparam;
  float **cov = s3.ScaleCovariance[v];
  scratch.cov.products = &s.kept_products;
  if (!s.StopFlag[v]) {
    // Under a correction the uncorrected scale-1 covariance is kept apart: only its inverse
    // feeds the similarity weights and the stopping rule, so the correction changes the tests
    // and the reported variances but not the estimates.
    double **plain = s.sandwich != SandwichKind::none && dii == 1 ? scratch.PlainCovariance.get() : nullptr;
    const bool capped = robust_covariance_weighted(
        z, s1.VoxelResponse, s1.ExpandedDesign, s3.TimeCountCopy, s3.ScaleEstimate,
        scratch.BetaCovariance, s.WeightList[v], s.WeightIndex[v], s.WeightCount[v],
        s1.WorkingInverse, scratch.cov, plain);
    if (s.CapFired) s.CapFired[dii][v] = capped ? 1 : 0;
    for (int j = 1; j <= p; ++j)
      for (int k = 1; k <= p; ++k) cov[j][k] = static_cast<float>(scratch.BetaCovariance[j][k]);
    if (plain)
      for (int j = 1; j <= p; ++j)
        for (int k = 1; k <= p; ++k) s.InvCovariance[v][j][k] = static_cast<float>(plain[j][k]);
    const float W = wald_statistic(s3.ScaleEstimate[v], scratch.BetaCovariance, s3.ConstraintMatrix,
                                   study.ConstraintRhs, z.nconstraint, p, scratch.wald);
    s.ScaleWald[dii][v] = W;
    s.ScaleRawP[dii][v] = raw_p_value(W, z.nsubject, z.nconstraint);
  } else {
    if (s.CapFired) s.CapFired[dii][v] = 0;
    s.ScaleWald[dii][v] = static_cast<float>(s.PrevWald[v]);
    s.ScaleRawP[dii][v] = static_cast<float>(s.PrevRawP[v]);
    for (int j = 1; j <= p; ++j)
      for (int k = 1; k <= p; ++k) cov[j][k] = s.PrevCovariance[v][j][k];
  }
  s.PrevWald[v] = static_cast<double>(s.ScaleWald[dii][v]);
  s.PrevRawP[v] = static_cast<double>(s.ScaleRawP[dii][v]);
}

namespace {

void test_range(const Run &run, const Study &study, const Step1Results &s1, Step3Arrays &s3, Step3State &s, int dii,
                int first, int last, Step3Scratch *scratch, int workers) {
  // Every row this loop writes is the voxel's own: nothing goes to another process.
  distributed_voxels(
      run, first, last, workers, [&](int v, int w) { test_voxel(study, s1, s3, s, dii, v, scratch[w]); }, {});
}

}  // namespace

void test_scale(const Run &run, const Study &study, const Step1Results &s1, Step3Arrays &s3, Step3State &s,
                int dii, Step3Scratch *scratch, int workers) {
  test_range(run, study, s1, s3, s, dii, 1, run.NopointSur, scratch, workers);
}

void finish_scale(const Run &run, const Step3Arrays &s3, Step3State &s, int dii, Step3Scratch *scratch,
                  int workers) {
  const int p = run.NoParam, NopointSur = run.NopointSur;
  if (dii == 1)
    distributed_voxels(
        run, 1, NopointSur, workers,
        [&](int v, int w) {
          Step3Scratch &own = scratch[w];
          // The uncorrected covariance: ScaleCovariance, or where test_voxel kept it apart.
          float **source = s.sandwich != SandwichKind::none ? s.InvCovariance[v] : s3.ScaleCovariance[v];
          for (int j = 1; j <= p; ++j)
            for (int k = 1; k <= p; ++k) own.InvWork[j][k] = source[j][k];
          svdpow(own.InvWork, s.InvCovariance[v], p, -1.0, own.fit.svd);  // idle here
        },
        {});

  // The snapshot: the estimates of every held voxel (the neighbours' weights read them), the
  // covariances and corrected p-values of the own voxels.
  for (int v = s.held.first; v <= s.held.last; ++v)
    for (int j = 1; j <= p; ++j) s.PrevEstimate[v][j] = s3.ScaleEstimate[v][j];
  for (int v = s.own.first; v <= s.own.last; ++v) {
    for (int j = 1; j <= p; ++j)
      for (int k = 1; k <= p; ++k) s.PrevCovariance[v][j][k] = s3.ScaleCovariance[v][j][k];
    s.ScaleCorP[dii][v] = corrected_p_value(s.ScaleRawP[dii][v], NopointSur);
  }

  // The adjusted p-values rank over every voxel: formed where all raw p-values are (rank 0 in
  // a group of processes).
  if (s.fdr > 0.0 && writes_scale(dii)) {
    std::vector<float> gathered;
    const float *raw = voxel_values_at_root(run, s.ScaleRawP[dii], NopointSur, gathered);
    if (s.ScaleFdrP) {
      fdr_adjust(raw, NopointSur, s.ScaleFdrP[dii]);
      s.summary.fdr_count[dii] = fdr_count_below(s.ScaleFdrP[dii], NopointSur, s.fdr);
      for (int v = 1; v <= NopointSur; ++v) s.ScaleFdrP[dii][v] = neg_log10(s.ScaleFdrP[dii][v], 60.0f);
    }
  }
  if (s.CapFired) {
    long long count = 0;
    for (int v = s.own.first; v <= s.own.last; ++v) count += s.CapFired[dii][v];
    s.summary.cap_count[dii] = static_cast<int>(process_sum(run, count));
  }

  // countbig of this process's voxels (summed over the processes at the end of step 3).
  for (int v = s.own.first; v <= s.own.last; ++v) {
    s.ScaleRawP[dii][v] = neg_log10(s.ScaleRawP[dii][v], 100.0f);
    s.ScaleCorP[dii][v] = neg_log10(s.ScaleCorP[dii][v], 60.0f);
    if (s.ScaleCorP[dii][v] > 2.0f) ++s.countbig[dii];
  }

  s.Bandwidth = next_bandwidth(s.Bandwidth);
}

namespace {

bool finite_row(const float *v, int n) {
  for (int i = 1; i <= n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// Stops the run when the scale left a non-finite value at an own voxel: its estimates, or
// with `tests` its covariance and Wald statistic. No result map of a completed run holds a
// NaN or an infinity; step 1 has already left out the voxels whose own fit overflows, so what
// remains comes from the whole study (a design whose products leave single precision).
void check_scale_finite(const Run &run, const Study &study, const Step3Arrays &s3, const Step3State &s, int dii,
                        bool tests) {
  const int p = run.NoParam;
  long long bad = 0;
  for (int v = s.own.first; v <= s.own.last; ++v) {
    bool finite = finite_row(s3.ScaleEstimate[v], p);
    if (tests) {
      finite = finite && std::isfinite(s.ScaleWald[dii][v]);
      for (int j = 1; finite && j <= p; ++j) finite = finite_row(s3.ScaleCovariance[v][j], p);
    }
    if (!finite) ++bad;
  }
  bad = process_sum(run, bad);
  if (bad == 0) return;
  const DesignEntry largest = largest_design_entry(run, study);
  refuse_input(run, "Scale %d of step 3 gives a non-finite value (NaN or infinity) at %lld of the %d analysed "
               "voxels: the study's values are too large or too small for single precision (the largest "
               "design value is %g, at row %d, column %d of the design matrix file); rescale the "
               "covariates or the images.",
               dii, bad, run.NopointSur, static_cast<double>(largest.value), largest.row, largest.col);
}

}  // namespace

namespace {

// Rows 1..6 of a map of the own voxels as the map of every voxel at rank 0 (empty
// elsewhere); the map itself for a single process.
FMatrix map_at_root(const Run &run, FMatrix &map) {
  if (process_count(run) == 1) return std::move(map);
  const int NopointSur = run.NopointSur;
  FMatrix all;
  if (is_root_process(run)) all = FMatrix(1, NoScale, 1, NopointSur);
  std::vector<float> buffer;
  for (int h = 1; h <= NoScale; ++h) {
    const float *row = voxel_values_at_root(run, map[h], NopointSur, buffer);
    if (all)
      for (int v = 1; v <= NopointSur; ++v) all[h][v] = row[v];
  }
  map.reset();
  return all;
}

}  // namespace

void hand_on_to_step3(Study &study, Step1Results &s1, Step3Arrays &s3) {
  s3.ScaleEstimate = std::move(s1.Step1Estimate);
  s3.ScaleCovariance = std::move(s1.Step1Covariance);
  s3.TimeCountCopy = std::move(study.TimeCountCopy);
  s3.ConstraintMatrix = std::move(study.ConstraintMatrix);
  s3.ChiSquareTable = std::move(study.ChiSquareTable);
}

Step3Summary run_step3(const Run &run, const Study &study, const Step1Results &s1, const Neighbourhoods &nb,
                       Step3Arrays &s3, const char *OutputDir, const TestOptions &options, const NiftiGeometry *nifti,
                       Step3Maps *maps, const Step3Layout &layout) {
  ResultFiles rf;
  result_files_open(run, rf, OutputDir, nifti);
  rf.covariate_names = &study.CovariateNames;
  return run_step3(run, study, s1, nb, s3, rf, options, maps, layout);
}

Step3Summary run_step3(const Run &run, const Study &study, const Step1Results &s1, const Neighbourhoods &nb,
                       Step3Arrays &s3, ResultSink &rf, const TestOptions &options, Step3Maps *maps,
                       const Step3Layout &layout) {
  Step3State s(run, s3, nb, options);
  const int workers = worker_count(run);
  std::vector<Step3Scratch> scratch;
  scratch.reserve(static_cast<std::size_t>(workers));
  for (int w = 0; w < workers; ++w) scratch.emplace_back(run, s3.TimeCountCopy, options.sandwich);
  // Without room for the products the fits form them at every use, with the same bits.
  // The products of every held voxel (the neighbours' fits read them), or of a window of
  // them that moves with the loops. In a group of processes kept only when every process has
  // room for its own (a process holding no voxel needs none), since the loops that fill them
  // are shared; a window serves one process's loops only, so a group forms them at every use
  // in the window layouts.
  const bool group = process_count(run) > 1;
  const bool keep = layout.products && !(group && layout.window > 0);
  const bool windowed = keep && layout.window > 0 && layout.window < s.held.count();
  const int slots = windowed ? static_cast<int>(layout.window) : s.held.count();
  bool products = keep && (neighbour_products_allocate(s.kept_products, slots, run.NoSubject, run.NoParam,
                                                      run.TotalImg * run.DimSPD) ||
                           (group && s.held.count() == 0));
  if (group && keep) products = process_sum(run, products ? 0 : 1) == 0;
  if (products && windowed && !window_fits(nb, run.NopointSur, s.kept_products)) products = false;
  if (!products) s.kept_products = NeighbourProducts();
  s.kept_products.first = s.held.first;
  s.keeps_products = products;
  s.summary.product_slots = products ? slots : 0;

  {
    // Progress counts every voxel visit: two loops per scale and the scale-1 inversions, and
    // the forming of the products: with every voxel's products their first filling and one
    // refresh per scale, in a window two fillings per scale.
    const long loops = 2 * NoScale + 1 + (!products ? 0 : windowed ? 2 * NoScale : NoScale + 1);
    const ProgressScope progress(run, "step 3", static_cast<long>(s.own.count()) * loops);
    if (products && !windowed) fill_products(run, s1, s3, s, scratch.data(), workers);
    for (int dii = 1; dii <= NoScale; ++dii) {
      if (products && windowed)
        windowed_loop(run, s1, s3, nb, s, scratch.data(), workers, false, [&](int a, int b) {
          estimate_range(run, s1, s3, nb, s, dii, a, b, scratch.data(), workers);
        });
      else
        estimate_scale(run, s1, s3, nb, s, dii, scratch.data(), workers);
      check_scale_finite(run, study, s3, s, dii, false);
      // Written before this scale's covariances: the variance volumes show the previous
      // scale's (step 1's for scale 1).
      if (writes_scale(dii)) write_estimate_volumes(run, rf, s1, s3, dii);
      if (products && windowed) {
        windowed_loop(run, s1, s3, nb, s, scratch.data(), workers, true, [&](int a, int b) {
          test_range(run, study, s1, s3, s, dii, a, b, scratch.data(), workers);
        });
      } else {
        residual_products_scale(run, s1, s3, s, scratch.data(), workers);
        test_scale(run, study, s1, s3, s, dii, scratch.data(), workers);
      }
      check_scale_finite(run, study, s3, s, dii, true);
      finish_scale(run, s3, s, dii, scratch.data(), workers);
    }
  }

  for (int dii = 1; dii <= NoScale; ++dii) s.countbig[dii] = static_cast<int>(process_sum(run, s.countbig[dii]));
  for (int dii = 1; dii <= NoScale; ++dii) host_printf(run, "\n countbig[dii]=%d", s.countbig[dii]);

  // The tables step 3 took over are read no more.
  s3.ChiSquareTable.reset();
  s3.TimeCountCopy.reset();
  s3.ConstraintMatrix.reset();

  host_printf(run, "\n\n END OF STEP 3: Adaptive and Weighted Testing and Estimation\n");
  run_log_line(run, "END OF STEP 3: Adaptive and Weighted Testing and Estimation");

  for (int h = 1; h <= NoScale; ++h)
    if (writes_scale(h))
      write_test_volumes(run, rf, s1, h, s.ScaleWald, s.ScaleRawP, s.ScaleCorP, s.ScaleFdrP);
  rf.finish(run);
  if (maps) {
    maps->ScaleRawP = map_at_root(run, s.ScaleRawP);
    maps->ScaleCorP = map_at_root(run, s.ScaleCorP);
    maps->countbig = std::move(s.countbig);
    maps->ScaleFdrP = std::move(s.ScaleFdrP);
  }
  return s.summary;
}

}  // namespace torva
