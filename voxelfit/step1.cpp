// Step 1 over the grid: expanded design, selection of the analysed voxels, and per analysed
// voxel the fit, the robust covariance and the Wald statistic.
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "voxelfit/voxelfit.h"

namespace torva {

void expand_design(const Run &run, float **Design, double **ExpandedDesign) {
  const int dimspd = run.DimSPD, ncov = run.NoCovariate, nrow = run.TotalImg * dimspd;
  for (int r = 1; r <= nrow; ++r)
    for (int p = 1; p <= run.NoParam; ++p) ExpandedDesign[r][p] = 0.0;
  for (int i = 1; i <= run.TotalImg; ++i)
    for (int c = 1; c <= dimspd; ++c)
      for (int k = 1; k <= ncov; ++k)
        ExpandedDesign[(i - 1) * dimspd + c][(c - 1) * ncov + k] = Design[i - 1][k - 1];
}

void xtx_inverse(const Run &run, double **ExpandedDesign, double **XtXInverse) {
  const int nrow = run.TotalImg * run.DimSPD, np = run.NoParam;
  FMatrix xtx(1, np, 1, np);
  FMatrix inv(1, np, 1, np);
  for (int p = 1; p <= np; ++p)
    for (int q = 1; q <= np; ++q) {
      double s = 0.0;
      for (int r = 1; r <= nrow; ++r) s += ExpandedDesign[r][p] * ExpandedDesign[r][q];
      xtx[p][q] = static_cast<float>(s);
    }
  svdpow(xtx, inv, np, -1.0);
  for (int p = 1; p <= np; ++p)
    for (int q = 1; q <= np; ++q) XtXInverse[p][q] = inv[p][q];
}

namespace {

// True when every response of the row is finite.
bool all_finite(const float *row, int n) {
  for (int r = 1; r <= n; ++r)
    if (!std::isfinite(row[r])) return false;
  return true;
}

// Population standard deviation of the responses scaled by 10 / ResponseMax (kept in scaled)
// is at most 1e-5. A negative or not-a-number quantity under the root fails the comparison.
bool is_constant(const float *row, int n, double ResponseMax, double *scaled) {
  double S = 0.0, Q = 0.0;
  for (int r = 1; r <= n; ++r) {
    const double s = static_cast<double>(row[r]) * 10.0 / ResponseMax;
    scaled[r] = s;
    S += s;
    Q += s * s;
  }
  const double N = static_cast<double>(n);
  const double sd = std::sqrt(Q / N - (S / N) * (S / N));
  return sd <= 1e-5;
}

}  // namespace

Step1Scratch::Step1Scratch(const FitSizes &z) : sizes(z) {
  AllocateArrays allocate;
  arrays(allocate, z);
}

template <class Each>
void Step1Scratch::arrays(Each &each, const FitSizes &z) {
  const int nrow = z.total_images * z.dimspd;
  fit.arrays(each, z);
  robust.arrays(each, z);
  wald.arrays(each, z.nconstraint, z.nparam);
  each(EstimateVector, 1, z.nparam + 2 * z.dimspd);
  each(Residual, 1, nrow);
  each(ScaledResponse, 1, nrow);
  each(Response, 1, nrow);
  each(BetaCovariance, 1, z.nparam, 1, z.nparam);
  each(WorkingSlice, 1, z.nsubject, 1, z.block, 1, z.block);
}
template void Step1Scratch::arrays(AllocateArrays &, const FitSizes &);
template void Step1Scratch::arrays(CountArrays &, const FitSizes &);

double Step1Scratch::bytes(const FitSizes &z) {
  Step1Scratch empty;
  CountArrays count;
  empty.arrays(count, z);
  return count.bytes;
}

namespace {

bool finite_values(const float *v, int n) {
  for (int i = 1; i <= n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

}  // namespace

FitOverflow fit_analysed_voxel(const Study &study, int K, Step1Scratch &scratch, Step1Results &out) {
  const FitSizes &z = scratch.sizes;
  const int dimspd = z.dimspd, nrow = z.total_images * dimspd, np = z.nparam;
  const float *row = voxel_response(out.VoxelResponse, K);
  double *y_row = scratch.Response;
  for (int r = 1; r <= nrow; ++r) y_row[r] = row[r];
  float ***slice = scratch.WorkingSlice;
  scratch.fit.corr.powers = &out.CorrPowers;

  fit_voxel(z, scratch.EstimateVector, scratch.Residual, out.ExpandedDesign, out.XtXInverse, y_row,
            study.TimeCount, slice, study.TimePoint, study.ImageOffset, scratch.fit);
  const bool capped = robust_covariance(z, out.ExpandedDesign, scratch.Residual, study.TimeCount, slice,
                                        scratch.BetaCovariance, scratch.robust);
  if (out.CapFired) out.CapFired[K] = capped ? 1 : 0;
  for (int p = 1; p <= np + 2 * dimspd; ++p)
    out.Step1Estimate[K][p] = static_cast<float>(scratch.EstimateVector[p]);
  for (int p = 1; p <= np; ++p)
    for (int q = 1; q <= np; ++q)
      out.Step1Covariance[K][p][q] = static_cast<float>(scratch.BetaCovariance[p][q]);
  const float W = wald_statistic(out.Step1Estimate[K], scratch.BetaCovariance,
                                 study.ConstraintMatrix, study.ConstraintRhs, z.nconstraint, np,
                                 scratch.wald);
  out.Step1Wald[K] = std::fabs(W);
  store_working_inverse(slice, scratch.fit.comp_covariance, scratch.fit.corr_param, K,
                        out.WorkingInverse);

  // What later stages read of the voxel, as stored: the estimates with Sigma and alpha, the
  // covariance, the statistic and the working inverses (whichever form the store keeps, it
  // holds these blocks' bits).
  bool finite = finite_values(out.Step1Estimate[K], np + 2 * dimspd);
  for (int p = 1; finite && p <= np; ++p) finite = finite_values(out.Step1Covariance[K][p], np);
  for (int j = 1; finite && j <= z.nsubject; ++j) {
    const int nj = study.TimeCount[j] * dimspd;
    for (int a = 1; finite && a <= nj; ++a) finite = finite_values(slice[j][a], nj);
  }
  if (!finite) return FitOverflow::fit;
  return std::isfinite(W) ? FitOverflow::none : FitOverflow::statistic;
}

template <class Each>
void Step1Results::voxel_arrays(Each &each, const FitSizes &z, IndexRange held, IndexRange own) {
  each(Step1Estimate, held.first, held.last, 1, z.nparam + 2 * z.dimspd);
  each(Step1Covariance, own.first, own.last, 1, z.nparam, 1, z.nparam);
  each(Step1Wald, own.first, own.last);
  if (z.sandwich != SandwichKind::none) each(CapFired, own.first, own.last);
}
template <class Each>
void Step1Results::coordinate_arrays(Each &each, IndexRange own) {
  each(VoxelCoord, own.first, own.last, 1, 3);
}
template <class Each>
void Step1Results::grid_arrays(Each &each, long ngrid) {
  each(AnalysedFlag, 1, ngrid);
  each(VoxelIndex, 1, ngrid);
}
template <class Each>
void Step1Results::design_arrays(Each &each, const FitSizes &z) {
  each(ExpandedDesign, 1, z.total_images * z.dimspd, 1, z.nparam);
  each(XtXInverse, 1, z.nparam, 1, z.nparam);
}

Step1Memory step1_memory(const FitSizes &z, const int *TimeCount, long held, long own, long ngrid, bool rebuilt) {
  Step1Results empty;
  Step1Memory m;
  CountArrays voxels, coordinates, grid, design;
  empty.voxel_arrays(voxels, z, IndexRange{1, static_cast<int>(held)}, IndexRange{1, static_cast<int>(own)});
  m.voxels = voxels.bytes + working_inverse_store_bytes(held, z.nsubject, TimeCount, z.dimspd, rebuilt);
  empty.coordinate_arrays(coordinates, IndexRange{1, static_cast<int>(own)});
  m.coordinates = coordinates.bytes;
  empty.grid_arrays(grid, ngrid);
  m.flags = m.index = grid.bytes / 2.0;  // two arrays of the same shape
  empty.design_arrays(design, z);
  m.design = design.bytes;
  m.powers = static_cast<double>(corr_powers_bytes(z.pairs, CorrPowerBudget));
  m.worker = Step1Scratch::bytes(z);
  return m;
}

namespace {

// Step 1's design: the expanded design and the inverse of its cross-product, printed and
// checked before anything else of step 1 is allocated.
void prepare_design(const Run &run, const Study &study, Step1Results &out, const FitSizes &sizes) {
  const int np = run.NoParam;
  AllocateArrays allocate;
  out.design_arrays(allocate, sizes);
  expand_design(run, study.Design, out.ExpandedDesign);
  xtx_inverse(run, out.ExpandedDesign, out.XtXInverse);
  dmatprint(run, out.XtXInverse, np, np);
  check_design_inverse(run, study, out.XtXInverse);
}

// The correlation powers the fits share and one scratch record per worker thread.
std::vector<Step1Scratch> prepare_fits(const Run &run, const Study &study, Step1Results &out, const FitSizes &sizes,
                                       int workers) {
  const int M = max_time_count(study.TimeCount, run.NoSubject);
  out.MaxImages = M;
  build_corr_powers(run, study.TimeCount, study.TimePoint, CorrPowerBudget, out.CorrPowers);
  std::vector<Step1Scratch> scratch;
  scratch.reserve(static_cast<std::size_t>(workers));
  for (int w = 0; w < workers; ++w) scratch.emplace_back(sizes);
  return scratch;
}

// The grid's flags, none analysed yet; returns the largest response of the whole study (in a
// group of processes each has read its own slices).
double start_selection(const Run &run, const Study &study, Step1Results &out) {
  AllocateArrays allocate;
  out.grid_arrays(allocate, run.NoVoxel);
  for (int g = 1; g <= run.NoVoxel; ++g) out.AnalysedFlag[g] = 0;
  const double ResponseMax = process_max(run, study.ResponseMax);
  host_printf(run, "max=%lf\n", ResponseMax);
  return ResponseMax;
}

// The mask voxels skipped by step 1, over the whole study.
struct Step1Skips {
  int nonfinite = 0;  // a response is non-finite
  int overflow = 0;   // the fit left a non-finite value
};

// The numbering of one pass: slice_start[z] analysed voxels lie in the slices before z
// (slice_start[VolDim3] in all), own and held are the voxels this process fits and keeps,
// nfit the analysed voxels of the study.
struct VoxelNumbering {
  std::vector<long long> slice_start;
  IndexRange own{1, 0}, held{1, 0};
  int nfit = 0;
};

// visit(z, y, x, n, L) for every grid point n = (z, y, x) of the held slices that has a row L
// (counted from first_row on the first pass; the voxel's number on the second), in scan order.
template <class Visit>
void walk_rows(const Run &run, const Study &study, const Step1Results &out, int pass, int first_row, IndexRange held_z,
               const Visit &visit) {
  int L = first_row;
  for (int z = held_z.first; z <= held_z.last; ++z)
    for (int y = 0; y < run.VolDim1; ++y)
      for (int x = 0; x < run.VolDim2; ++x) {
        if (!in_mask(study.MaskVolume[z][y][x])) continue;
        const std::size_t n = grid_index(run, z, y, x);
        if (pass == 1) visit(z, y, x, n, L++);
        else if (out.AnalysedFlag[n] == 1) visit(z, y, x, n, out.VoxelIndex[n]);
      }
}

// Flags the analysed voxels of the held slices and counts the skipped ones of the own slices;
// ResponseMax: the whole study's. Returns the analysed voxels of every slice z at index z + 1.
std::vector<long long> select_voxels(const Run &run, const Study &study, Step1Results &out, int pass,
                                     double ResponseMax, IndexRange own_z, IndexRange held_z, double *scaled,
                                     Step1Skips &skips) {
  const int nrow = run.TotalImg * run.DimSPD;
  const FMatrix &rows = out.VoxelResponse;
  float **response = rows;
  std::vector<long long> slice_start(static_cast<std::size_t>(run.VolDim3) + 1, 0);
  walk_rows(run, study, out, pass, rows.low(), held_z, [&](int z, int, int, std::size_t n, int L) {
    const bool own_slice = own_z.contains(z);
    long long &count = slice_start[static_cast<std::size_t>(z) + 1];
    const float *row = response[L];
    if (pass == 2) {
      if (std::isnan(out.Step1Estimate[L][1])) {
        out.AnalysedFlag[n] = 0;
        if (own_slice) ++skips.overflow;
      } else {
        ++count;
      }
    } else if (!all_finite(row, nrow)) {
      if (own_slice) ++skips.nonfinite;
    } else if (!is_constant(row, nrow, ResponseMax, scaled)) {
      out.AnalysedFlag[n] = 1;
      ++count;
    }
  });
  return slice_start;
}

// In a group of processes: every slice's count from its owner, the owners' flags for rank 0's
// result files, and the skipped voxels of this pass summed over the processes.
void gather_selection(const Run &run, Step1Results &out, int pass, IndexRange own_z,
                      std::vector<long long> &slice_start, Step1Skips &skips) {
  std::vector<long long> counts(slice_start.begin() + own_z.first + 1, slice_start.begin() + own_z.last + 2);
  gather_to_all(run, counts.data(), static_cast<long long>(counts.size() * sizeof(long long)), &slice_start[1]);
  const std::size_t g0 = grid_index(run, own_z.first, 0, 0);
  const long long flags = static_cast<long long>(grid_index(run, own_z.last + 1, 0, 0) - g0) * sizeof(int);
  gather_to_root(run, &out.AnalysedFlag[static_cast<std::ptrdiff_t>(g0)], own_z.count() > 0 ? flags : 0,
                 &out.AnalysedFlag[1]);
  if (pass == 1) skips.nonfinite = static_cast<int>(process_sum(run, skips.nonfinite));
  else skips.overflow = static_cast<int>(process_sum(run, skips.overflow));
}

// The numbering from the analysed voxels of every slice, shared with the other processes.
VoxelNumbering number_voxels(const Run &run, std::vector<long long> slice_start, IndexRange own_z, IndexRange held_z) {
  const int nslices = run.VolDim3;
  for (int z = 0; z < nslices; ++z) slice_start[static_cast<std::size_t>(z) + 1] += slice_start[static_cast<std::size_t>(z)];
  share_voxels(run, slice_start.data(), nslices);
  auto voxels_of = [&slice_start](IndexRange slices) {
    return IndexRange{static_cast<int>(slice_start[static_cast<std::size_t>(slices.first)] + 1),
                      static_cast<int>(slice_start[static_cast<std::size_t>(slices.last) + 1])};
  };
  VoxelNumbering num;
  num.own = voxels_of(own_z);
  num.held = voxels_of(held_z);
  num.nfit = static_cast<int>(slice_start[static_cast<std::size_t>(nslices)]);
  num.slice_start = std::move(slice_start);
  return num;
}

// Numbers, coordinates, and the responses of analysed voxel K moved from row L of
// out.VoxelResponse to row K + shift, shift = (first row) - (first held analysed voxel): never above L, so no row is
// overwritten before it is read. The rows are then renumbered from the first held voxel
// (shift 0 for a single process).
void renumber_voxels(const Run &run, const Study &study, Step1Results &out, int pass, IndexRange held_z,
                     const VoxelNumbering &num) {
  const int nrow = run.TotalImg * run.DimSPD;
  FMatrix &rows = out.VoxelResponse;
  float **response = rows;
  const int shift = rows.low() - num.held.first;
  AllocateArrays allocate;
  out.coordinate_arrays(allocate, num.own);
  {
    std::vector<int> next(num.slice_start.begin(), num.slice_start.end() - 1);
    walk_rows(run, study, out, pass, rows.low(), held_z, [&](int z, int y, int x, std::size_t n, int L) {
      if (out.AnalysedFlag[n] != 1) return;
      const int K = static_cast<int>(++next[static_cast<std::size_t>(z)]);
      out.VoxelIndex[n] = K;
      if (num.own.contains(K)) {
        out.VoxelCoord[K][1] = z + 1;
        out.VoxelCoord[K][2] = y + 1;
        out.VoxelCoord[K][3] = x + 1;
      }
      const int slot = K + shift;
      if (slot != L)
        for (int r = 1; r <= nrow; ++r) response[slot][r] = response[L][r];
    });
  }
  rows.renumber(num.held.first);
}

// The results of step 1: rows of the held voxels where a neighbour's computations read them
// (estimates, working inverses), else of the own voxels; the working inverses rebuilt where
// read with `rebuilt`.
void allocate_step1_results(const Study &study, Step1Results &out, const FitSizes &sizes,
                            const VoxelNumbering &num, bool rebuilt) {
  AllocateArrays allocate;
  out.Step1Estimate = FMatrix();
  out.Step1Covariance = FMatrix3();
  out.WorkingInverse = WorkingInverseStore();
  out.voxel_arrays(allocate, sizes, num.held, num.own);
  out.WorkingInverse = working_inverse_store(num.held.count(), sizes.nsubject, study.TimeCount, sizes.dimspd,
                                             rebuilt ? study.TimePoint.get() : nullptr);
  out.WorkingInverse.first = num.held.first;
}

// The fits, voxel by voxel on the workers. In a group of processes each fits its own voxels;
// the halo rows then go to the neighbours.
void fit_voxels(const Run &run, const Study &study, Step1Results &out, std::vector<Step1Scratch> &scratch,
                const VoxelNumbering &num, int workers) {
  const int np = run.NoParam;
  const ProgressScope progress(run, "step 1", num.own.count());
  const int nest = np + 2 * run.DimSPD;
  const std::size_t fsize = sizeof(float);
  distributed_voxels(
      run, 1, num.nfit, workers,
      [&](int K, int w) {
        // A voxel whose fit left a non-finite value is marked by a NaN first estimate, which
        // reaches the neighbours' halo with the estimates, and by what overflowed in its
        // statistic's place (1: the statistic alone, 2: the fit).
        const FitOverflow o = fit_analysed_voxel(study, K, scratch[static_cast<std::size_t>(w)], out);
        if (o != FitOverflow::none) {
          out.Step1Estimate[K][1] = std::numeric_limits<float>::quiet_NaN();
          out.Step1Wald[K] = o == FitOverflow::statistic ? 1.0 : 2.0;
        }
      },
      {voxel_piece([&](int K, int) { return &out.Step1Estimate[K][1]; }, 1, nest * fsize),
       voxel_piece([&](int K, int i) { return &out.Step1Covariance[K][i + 1][1]; }, np, np * fsize, false),
       voxel_piece([&](int K, int) { return &out.Step1Wald[K]; }, 1, sizeof(double), false),
       voxel_piece([&](int K, int) { return working_inverse_block(out.WorkingInverse, K, 1); }, 1,
                   out.WorkingInverse.per_voxel * fsize),
       voxel_piece([&](int K, int) { return out.CapFired ? &out.CapFired[K] : nullptr; },
                   out.CapFired ? 1 : 0, sizeof(int), false)});
}

// True when a fit of the study overflowed, recording how many overflowed in the statistic
// alone. A voxel's fit reads nothing of another voxel, so a second pass fits the others again
// to the same bits and none of them overflows.
bool fits_overflowed(const Run &run, Step1Results &out, IndexRange own) {
  long long overflowing = 0, statistic = 0;
  for (int K = own.first; K <= own.last; ++K)
    if (std::isnan(out.Step1Estimate[K][1])) {
      ++overflowing;
      if (out.Step1Wald[K] == 1.0) ++statistic;
    }
  if (process_sum(run, overflowing) == 0) return false;
  out.OverflowStatistic = static_cast<int>(process_sum(run, statistic));
  return true;
}

// What later stages do not read of step 1's own arrays.
void release_step1_work(Step1Results &out) {
  out.XtXInverse.reset();
  out.CorrPowers = CorrPowerTable();
}

// Step 1's counts, and the console and log lines of the skipped voxels.
void record_step1_counts(Run &run, Step1Results &out, const VoxelNumbering &num, const Step1Skips &skips) {
  const int nonfinite = skips.nonfinite, overflow = skips.overflow;
  run.NopointSur = num.nfit;
  out.pointINDX = run.NopointSurNew + 1;
  out.newindex = num.nfit + 1;
  out.NonFiniteSkipped = nonfinite;
  out.OverflowSkipped = overflow;
  out.CapCount = 0;
  if (out.CapFired) {
    long long count = 0;
    for (int K = num.own.first; K <= num.own.last; ++K) count += out.CapFired[K];
    out.CapCount = static_cast<int>(process_sum(run, count));
  }
  if (nonfinite != 0) {
    host_printf(run, "Skipped %d mask voxels with non-finite values.\n", nonfinite);
    run_log_line(run, "Skipped %d mask voxels with non-finite values.", nonfinite);
  }
  if (overflow != 0) {
    host_printf(run, "Skipped %d mask voxels whose fit overflows single precision (values too large).\n", overflow);
    run_log_line(run, "Skipped %d mask voxels whose fit overflows single precision (values too large).", overflow);
  }
}

}  // namespace

void hand_on_responses(Study &study, Step1Results &s1) { s1.VoxelResponse = std::move(study.Response); }

void run_step1(Run &run, const Study &study, Step1Results &out, const Step1Options &options) {
  const FitSizes sizes = run_fit_sizes(run, study.TimeCount, options.sandwich);
  prepare_design(run, study, out, sizes);
  const int workers = worker_count(run);
  std::vector<Step1Scratch> scratch = prepare_fits(run, study, out, sizes, workers);
  const double ResponseMax = start_selection(run, study, out);

  // Selection in scan order over the slices this process holds (every slice for a single
  // process): a mask voxel is analysed unless a response is non-finite or the responses are
  // constant, or (on the second pass, which only a voxel whose fit overflows brings about) its
  // fit left a non-finite value. The analysed voxels of every slice, counted by the slice's
  // owner, number them. The rows of out.VoxelResponse are a row per mask voxel on the first
  // pass and a row per analysed voxel on the second.
  const IndexRange own_z = own_slices(run), held_z = held_slices(run);
  Step1Skips skips;
  VoxelNumbering num;
  for (int pass = 1; pass <= 2; ++pass) {
    std::vector<long long> counts =
        select_voxels(run, study, out, pass, ResponseMax, own_z, held_z, scratch[0].ScaledResponse, skips);
    if (process_count(run) > 1) gather_selection(run, out, pass, own_z, counts, skips);
    num = number_voxels(run, std::move(counts), own_z, held_z);
    renumber_voxels(run, study, out, pass, held_z, num);
    allocate_step1_results(study, out, sizes, num, options.rebuild_working_inverse);
    fit_voxels(run, study, out, scratch, num, workers);
    if (!fits_overflowed(run, out, num.own)) break;
  }
  release_step1_work(out);
  record_step1_counts(run, out, num, skips);
}

int scatter_to_grid(const float *values, const int *AnalysedFlag, std::size_t first, std::size_t last, int next,
                    float *grid) {
  for (std::size_t g = first; g <= last; ++g) grid[g - first] = AnalysedFlag[g] >= 1 ? values[next++] : 0.0f;
  return next;
}

}  // namespace torva
