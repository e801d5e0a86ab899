// Family-wise error by resampling the whole analysis.
#include "adaptive/resample.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "adaptive/results.h"
#include "adaptive/scales.h"
#include "parallel/parallel.h"

namespace torva {

namespace {


// Adding the constant first keeps a zero input from mixing to zero. Each later step (a shifted xor
// or an odd multiplier, modulo 2^64) can be inverted, so distinct inputs give distinct outputs.
std::uint64_t splitmix(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// A copy of an index-range array with the same bounds.
template <typename T>
Array<T, 1> copy_of(const Array<T, 1> &a) {
  Array<T, 1> c(a.low(), a.high());
  for (int i = a.low(); i <= a.high(); ++i) c[i] = a[i];
  return c;
}
template <typename T>
Array<T, 2> copy_of(const Array<T, 2> &a) {
  Array<T, 2> c(a.low(0), a.high(0), a.low(1), a.high(1));
  for (int i = a.low(0); i <= a.high(0); ++i)
    for (int j = a.low(1); j <= a.high(1); ++j) c[i][j] = a[i][j];
  return c;
}

// The symmetric S (n x n) = V diag(f(lambda)) V^T from the eigen decomposition of A (only read).
template <typename F>
void symmetric_function(double **A, int n, double **S, const F &f) {
  DMatrix a(1, n, 1, n), v(1, n, 1, n);
  DVector lambda(1, n);
  // A is left as it was because the solver works in a; the eigenvectors come back as the columns
  // of v.
  symeig(A, n, lambda, v, a);
  for (int r = 1; r <= n; ++r)
    for (int c = 1; c <= n; ++c) {
      double s = 0.0;
      // f is called again for each entry of S, n * n times per eigenvalue, so a side effect in it
      // must be harmless to repeat, as the flag set in restricted_model is.
      for (int k = 1; k <= n; ++k) s += v[r][k] * f(lambda[k]) * v[c][k];
      S[r][c] = s;
    }
}

// The console of the resamples: dropped (their text is not part of the run's console).
void drop_text(void *, const char *) {}
HostOps dropping_print(const HostOps &ops) {
  HostOps silent = ops;
  silent.print = drop_text;
  return silent;
}
// While it lives, the run's host table is its own with the print dropped (every other
// operation, the context included, is the run's).
class SilentConsole {
 public:
  // The table is copied from the one in force at construction and only then swapped in, so the
  // copy still has the run's own operations and context.
  explicit SilentConsole(const Run &run) : ops_(dropping_print(host(run))), swap_(run, &ops_) {}
  // swap_ is given the address of this object's ops_, so a copied object would refer to a table it
  // does not own.
  SilentConsole(const SilentConsole &) = delete;
  SilentConsole &operator=(const SilentConsole &) = delete;

 private:
  HostOps ops_;    // before swap_: the table exists before the run uses it
  HostSwap swap_;
};

// Runs body() with the console silent. A fatal numeric stop that leaves it shows its lines
// while the console is still silent (its diagnostics, not its console text), as every other
// line of the resamples.
template <typename Body>
void silently(const Run &run, const Body &body) {
  // Declared outside the try block so that it is still alive in the handler; inside it, unwinding
  // would restore the print before the handler ran.
  const SilentConsole silent(run);
  try {
    body();
  } catch (RunStop &stop) {
    show_numeric_stop(run, stop);
    throw;
  }
}

}  // namespace

// Any scheme other than wild and perm is named "off". The name also goes into the header of
// ResampleMaxima.txt.
const char *fwe_scheme_name(FweScheme scheme) {
  return scheme == FweScheme::wild ? "wild" : scheme == FweScheme::perm ? "perm" : "off";
}

// A pure function of its three arguments with no generator state, so a draw is the same whichever
// thread or process asks and in whatever order. The nested mixing keeps the roles apart: resample
// 1, index 2 is not resample 2, index 1.
std::uint64_t resample_bits(std::uint64_t seed, std::uint64_t resample, std::uint64_t index) {
  return splitmix(splitmix(splitmix(seed) ^ resample) ^ index);
}

// The sign of subject j in resample b, both counted from 1. When enumerated, the bits of b - 1 are
// the signs of subjects 2 onwards, and subject 1 stays at +1. With 3 subjects, b = 1..4 gives + +
// +, + - +, + + - and + - -, so b = 1 leaves every residual unflipped.
int wild_sign(int seed, int b, int j, bool enumerated) {
  if (enumerated) {
    if (j == 1) return 1;
    return ((static_cast<std::uint64_t>(b - 1) >> (j - 2)) & 1u) ? -1 : 1;
  }
  const std::uint64_t bits = resample_bits(static_cast<std::uint64_t>(seed), static_cast<std::uint64_t>(b),
                                           static_cast<std::uint64_t>(j));
  // The top bit of the draw decides, so the two signs are equally likely over the 64-bit values.
  return (bits >> 63) ? -1 : 1;
}

// A Fisher-Yates shuffle in place, from the last position down. The result depends on what order
// holds on entry, so the caller must start from the same arrangement for draw b to be
// reproducible. With n of 0 or 1 nothing moves.
void permute_subjects(int seed, int b, int *order, int n) {
  for (int i = n - 1; i >= 1; --i) {
    const std::uint64_t r = resample_bits(static_cast<std::uint64_t>(seed), static_cast<std::uint64_t>(b),
                                          static_cast<std::uint64_t>(i + 1));
    // The high half of a 128-bit product scales r to 0..i without a division. With i = 3 and r =
    // 2^63 the product is 2^65, so k = 2; k can never reach i + 1.
    const int k = static_cast<int>((static_cast<unsigned __int128>(r) * static_cast<unsigned>(i + 1)) >> 64);
    std::swap(order[i], order[k]);
  }
}

// ---- Restricted model -------------------------------------------------------------------------

void restricted_model(double **X, int nrow, int np, float **L, const float *b, int q,
                      const int *TimeCount, int nsubject, int dimspd, RestrictedModel &m) {
  // Every beta that meets L beta = b is written as c0 + N gamma: c0 is one particular solution,
  // and the columns of N span the directions the constraint leaves free. With np = 3, the single
  // row L = (0, 1, 0) and b = 2, c0 is (0, 2, 0), N has two columns and d = 2.
  m.nrow = nrow;
  m.np = np;
  // L^T L and its eigen decomposition: the row space (eigenvalues above the cut) gives the
  // pseudo-inverse, the rest the null space.
  DMatrix ltl(1, np, 1, np), a(1, np, 1, np), v(1, np, 1, np);
  DVector lambda(1, np), ltb(1, np);
  // L and b count from 0, while the matrices here count from 1, hence the i - 1 and j - 1.
  for (int i = 1; i <= np; ++i) {
    double t = 0.0;
    for (int r = 0; r < q; ++r) t += static_cast<double>(L[r][i - 1]) * static_cast<double>(b[r]);
    ltb[i] = t;
    for (int j = 1; j <= np; ++j) {
      double s = 0.0;
      for (int r = 0; r < q; ++r) s += static_cast<double>(L[r][i - 1]) * static_cast<double>(L[r][j - 1]);
      ltl[i][j] = s;
    }
  }
  symeig(ltl, np, lambda, v, a);
  double largest = 0.0;
  for (int k = 1; k <= np; ++k) largest = std::max(largest, lambda[k]);
  // The cut is relative to the largest eigenvalue, so linearly dependent rows of L add no false
  // constraint. If L is all zero the cut is 0, no eigenvalue passes it, and every parameter is
  // free.
  const double cut = 1e-10 * largest;
  m.d = 0;
  // This is the exact negation of the test in the loop below, so d equals the number of columns
  // that loop writes to N, even for an eigenvalue that is not a number.
  for (int k = 1; k <= np; ++k)
    if (!(lambda[k] > cut)) ++m.d;
  m.c0 = DVector(1, np);
  // At least one column is allocated even when the constraint fixes every parameter. With d = 0
  // the loops over 1..d never touch it.
  m.N = DMatrix(1, np, 1, std::max(m.d, 1));
  for (int i = 1; i <= np; ++i) m.c0[i] = 0.0;
  int col = 0;
  for (int k = 1; k <= np; ++k) {
    if (lambda[k] > cut) {
      // c0 += v_k (v_k^T L^T b) / lambda_k
      double proj = 0.0;
      for (int i = 1; i <= np; ++i) proj += v[i][k] * ltb[i];
      // Only row-space directions are summed, so c0 has no null-space part and is the shortest
      // solution.
      for (int i = 1; i <= np; ++i) m.c0[i] += v[i][k] * proj / lambda[k];
    } else {
      ++col;
      for (int i = 1; i <= np; ++i) m.N[i][col] = v[i][k];
    }
  }

  // Z = X N, (Z^T Z)^+ and Q = (Z^T Z)^+ Z^T.
  const int d = m.d;
  m.Q = DMatrix(1, std::max(d, 1), 1, nrow);
  DMatrix Z(1, nrow, 1, std::max(d, 1));
  for (int r = 1; r <= nrow; ++r)
    for (int l = 1; l <= d; ++l) {
      double s = 0.0;
      for (int i = 1; i <= np; ++i) s += X[r][i] * m.N[i][l];
      Z[r][l] = s;
    }
  // With d = 0 there is nothing to fit: Q stays unused and the restricted estimate is c0 itself.
  if (d > 0) {
    DMatrix G(1, d, 1, d), Ginv(1, d, 1, d);
    for (int i = 1; i <= d; ++i)
      for (int j = 1; j <= d; ++j) {
        double s = 0.0;
        for (int r = 1; r <= nrow; ++r) s += Z[r][i] * Z[r][j];
        G[i][j] = s;
      }
    double gmax = 0.0;
    for (int i = 1; i <= d; ++i) gmax = std::max(gmax, G[i][i]);
    const double gcut = 1e-12 * gmax;
    // Directions of Z that are collinear to within the cut get 0 instead of a huge reciprocal,
    // which makes Ginv a pseudo-inverse and keeps a rank-deficient design usable.
    symmetric_function(G, d, Ginv, [gcut](double e) { return e > gcut ? 1.0 / e : 0.0; });
    for (int l = 1; l <= d; ++l)
      for (int r = 1; r <= nrow; ++r) {
        double s = 0.0;
        for (int k = 1; k <= d; ++k) s += Ginv[l][k] * Z[r][k];
        m.Q[l][r] = s;
      }
  }

  // Per subject: (I - H0_jj)^(-1/2), H0_jj = Z_j Q_j, eigenvalues capped.
  m.first = IVector(1, nsubject);
  m.order = IVector(1, nsubject);
  // Cleared first so that a model filled a second time keeps no matrix of the earlier fit. Entry 0
  // is unused because subjects count from 1.
  m.adjust.clear();
  m.adjust.resize(static_cast<std::size_t>(nsubject) + 1);
  m.capped = 0;
  int start = 0;
  for (int j = 1; j <= nsubject; ++j) {
    // A subject's rows are contiguous and follow subject order. first is the offset before its
    // rows: with dimspd = 1 and 2 and 3 images, first is 0 and 2, and the second subject owns rows
    // 3 to 5.
    const int n = TimeCount[j] * dimspd;
    m.first[j] = start;
    m.order[j] = n;
    // A subject without images keeps an empty matrix and order 0, so restricted_residuals passes
    // over it.
    if (n > 0) {
      DMatrix H(1, n, 1, n);
      for (int x = 1; x <= n; ++x)
        for (int y = 1; y <= n; ++y) {
          double s = 0.0, t = 0.0;
          for (int l = 1; l <= d; ++l) {
            s += Z[start + x][l] * m.Q[l][start + y];
            t += Z[start + y][l] * m.Q[l][start + x];
          }
          // Z_j Q_j is symmetric in exact arithmetic only; averaging it with its transpose removes
          // the rounding difference before the symmetric eigen solver sees it.
          H[x][y] = 0.5 * (s + t);
        }
      bool capped = false;
      m.adjust[static_cast<std::size_t>(j)] = DMatrix(1, n, 1, n);
      symmetric_function(H, n, m.adjust[static_cast<std::size_t>(j)], [&capped](double e) {
        // As an eigenvalue nears 1 the factor 1 / sqrt(1 - e) grows without bound, so it is held
        // at the cap. Below the cap, an e of 0.75 would give a factor of 2.
        if (e > SandwichEigenCap) {
          capped = true;
          e = SandwichEigenCap;
        }
        // Slightly negative eigenvalues from rounding, and values that are not numbers, become 0,
        // which leaves that direction unscaled.
        if (!(e > 0.0)) e = 0.0;
        return 1.0 / std::sqrt(1.0 - e);
      });
      // The flag may have been set many times for one subject; the count goes up once per subject.
      if (capped) ++m.capped;
    }
    start += n;
  }
}

// The buffers are sized from the model, so it must be filled first. They are overwritten by each
// call of restricted_residuals, so parallel workers need one each.
RestrictedWork::RestrictedWork(const RestrictedModel &m) : u(1, m.nrow), gamma(1, std::max(m.d, 1)) {}

// Fits one voxel under the constraint: gamma = Q (y - X c0), then beta0 = c0 + N gamma, then the
// residuals, each subject's block multiplied by its own adjustment matrix. The model is only read,
// so workers can share it.
void restricted_residuals(const RestrictedModel &m, double **X, const double *y, double *beta0,
                          double *adjusted, RestrictedWork &work) {
  const int nrow = m.nrow, np = m.np, d = m.d;
  double *u = work.u, *gamma = work.gamma;
  for (int r = 1; r <= nrow; ++r) {
    double s = 0.0;
    for (int i = 1; i <= np; ++i) s += X[r][i] * m.c0[i];
    // The fixed part X c0 is taken off first, so that gamma explains only what the constraint
    // leaves open. u is reused below for the final residuals.
    u[r] = y[r] - s;
  }
  for (int l = 1; l <= d; ++l) {
    double s = 0.0;
    for (int r = 1; r <= nrow; ++r) s += m.Q[l][r] * u[r];
    gamma[l] = s;
  }
  for (int i = 1; i <= np; ++i) {
    double s = 0.0;
    for (int l = 1; l <= d; ++l) s += m.N[i][l] * gamma[l];
    beta0[i] = m.c0[i] + s;
  }
  for (int r = 1; r <= nrow; ++r) {
    double s = 0.0;
    for (int i = 1; i <= np; ++i) s += X[r][i] * beta0[i];
    u[r] = y[r] - s;  // the residual
  }
  // adjust has one entry more than there are subjects, so the loop starts at 1 and stops before
  // its size.
  for (std::size_t j = 1; j < m.adjust.size(); ++j) {
    const int n = m.order[static_cast<int>(j)], s0 = m.first[static_cast<int>(j)];
    double **A = m.adjust[j];
    for (int x = 1; x <= n; ++x) {
      double s = 0.0;
      for (int k = 1; k <= n; ++k) s += A[x][k] * u[s0 + k];
      adjusted[s0 + x] = s;
    }
  }
}

// ---- Preparation ----------------------------------------------------------------------------

void fwe_prepare(const Run &run, const Study &study, const FweOptions &options, FweInputs &in) {
  const int NoCovariate = run.NoCovariate, NoSubject = run.NoSubject;
  in.options = options;
  in.B = options.resamples;
  in.enumerated = false;
  in.tested.assign(static_cast<std::size_t>(NoCovariate), 0);
  // The columns of the constraint matrix are DimSPD blocks of NoCovariate. A covariate counts as
  // tested if any row gives it a nonzero weight in any block; with 3 covariates, covariate index 2
  // of block 1 is column 5.
  for (int r = 0; r < run.NoConstraint; ++r)
    for (int c = 0; c < run.DimSPD; ++c)
      for (int k = 0; k < NoCovariate; ++k)
        if (study.ConstraintMatrix[r][c * NoCovariate + k] != 0.0f) in.tested[static_cast<std::size_t>(k)] = 1;

  if (options.scheme == FweScheme::perm) {
    // A tested covariate that varies within a subject is named first, then an untested one
    // that differs between subjects.
    for (int pass = 0; pass < 2; ++pass)
      for (int k = 0; k < NoCovariate; ++k) {
        const bool tested = in.tested[static_cast<std::size_t>(k)] != 0;
        // Pass 0 takes the tested covariates and pass 1 the untested ones.
        if (tested != (pass == 0)) continue;
        int varies_in = 0;  // the first subject in which it varies
        bool first_seen = false, between_differs = false;
        float first_value = 0.0f;
        for (int j = 1; j <= NoSubject; ++j) {
          const int i0 = study.ImageOffset[j - 1], n = study.TimeCount[j];
          // A subject without images has no first row to compare with.
          if (n == 0) continue;
          const float v0 = study.Design[i0][k];
          for (int i = 1; i < n && varies_in == 0; ++i)
            if (study.Design[i0 + i][k] != v0) varies_in = j;
          // Subjects are compared through their first image alone, which is enough because the
          // between-subject result is used only for a covariate that never varies within a
          // subject.
          if (!first_seen) {
            first_seen = true;
            first_value = v0;
          } else if (v0 != first_value) {
            between_differs = true;
          }
        }
        if (tested && varies_in != 0)
          refuse_input(run, "--fwe perm permutes the subjects' values of the tested covariates, so each must be constant "
                       "within every subject, but covariate %d varies within subject %d; use --fwe wild.",
                       k + 1, varies_in);
        // Untested covariates that are the same everywhere, such as an intercept, pass, and so do
        // those that vary within a subject: both stay on their rows when the tested values move.
        if (!tested && varies_in == 0 && between_differs)
          refuse_input(run, "--fwe perm cannot keep the untested covariate %d, which differs between subjects, with its "
                       "subjects while the tested ones are permuted; use --fwe wild.",
                       k + 1);
      }
  }
  // The bound of 31 is tested first, so that the shifts here and below stay within an int. With
  // 999 resamples asked for, 10 subjects give 512 vectors and all are used; 11 give 1024, so 999
  // random draws are made instead.
  if (options.scheme == FweScheme::wild && NoSubject - 1 < 31 &&
      (1L << (NoSubject - 1)) <= static_cast<long>(options.resamples)) {
    in.enumerated = true;
    // wild_sign reads the signs from the bits of b - 1, so B must be exactly this power of two for
    // each vector to occur once.
    in.B = 1 << (NoSubject - 1);
    host_diagnostic(run, DiagnosticLevel::Info,
                 "torva: FWE: %d subjects give %d sign vectors with the first sign fixed, no more than the %d "
                 "resamples asked for: every one is used, B = %d\n",
                 NoSubject, in.B, options.resamples, in.B);
    run_log_line(run, "FWE: %d subjects give %d sign vectors with the first sign fixed, no more than the %d resamples "
                 "asked for: every one is used, B = %d",
                 NoSubject, in.B, options.resamples, in.B);
  }
  // These copies are taken while the study still has the arrays; run_resamples lends them back for
  // the refits.
  in.TimeCountCopy = copy_of(study.TimeCountCopy);
  in.TimePoint = copy_of(study.TimePoint);
  in.ImageOffset = copy_of(study.ImageOffset);
  in.PairOffset = copy_of(study.PairOffset);
  in.ConstraintMatrix = copy_of(study.ConstraintMatrix);
  in.ChiSquareTable = copy_of(study.ChiSquareTable);
}

// ---- Memory ----------------------------------------------------------------------------------

std::vector<ArrayShape> fwe_stage_arrays(FweScheme scheme, long nvoxel, int nrow, int nparam, int total_images,
                                         int ncovariate, int resamples, FweRefit refit, int nsubject, bool calibrate) {
  // Sizes are held as doubles so that voxels times rows cannot overflow an integer. The entries
  // give count, rows, columns and bytes per element, with 0 rows for a single vector.
  const double nv = static_cast<double>(nvoxel), R = nrow, p = nparam;
  std::vector<ArrayShape> a;
  if (scheme == FweScheme::wild && refit == FweRefit::fixed) {
    // The adjusted residuals and the model are counted together (the residuals go once the
    // model is formed), then the state of one pass; each a single block.
    const int K = fixed_refit_batch(nvoxel, nparam, nsubject, resamples);
    a.push_back({1, nv, R, 8});  // adjusted
    a.push_back({1, 0, R, 8});   // centre
    a.push_back({1, 0, R, 4});   // subject_of
    a.push_back({1, 0, fixed_refit_bytes(nvoxel, nparam, nsubject), 1});                      // the model
    a.push_back({1, 0, static_cast<double>(K) * fixed_refit_resample_bytes(nvoxel, nparam, nsubject), 1});  // a pass
    a.push_back({3, 0, nv + 1, 4});                                 // FweSink::wald
    a.push_back({1, 0, 3.0 * static_cast<double>(resamples), 4});  // FweMaxima::max
  } else if (scheme == FweScheme::wild) {
    a.push_back({1, nv, R, 8});  // adjusted
    a.push_back({1, 0, R, 8});   // centre
    a.push_back({1, 0, R, 4});   // subject_of
  } else if (scheme == FweScheme::perm) {
    a.push_back({1, static_cast<double>(total_images), static_cast<double>(ncovariate), 4});  // design
  }
  // The fixed refit has already listed its own wald and maxima entries above, and it builds no
  // XtXInverse.
  if (scheme != FweScheme::none && !(scheme == FweScheme::wild && refit == FweRefit::fixed)) {
    a.push_back({1, p, p, 8});                                  // the refits' XtXInverse
    a.push_back({3, 0, nv + 1, 4});                             // FweSink::wald
    a.push_back({1, 0, 3.0 * static_cast<double>(resamples), 4});  // FweMaxima::max
  }
  if (scheme != FweScheme::none && calibrate) {
    a.push_back({1, 0, 3.0 * CalibrationMaxClasses * CalibrationBins, 8});  // FweMaxima::histograms
    a.push_back({3, 0, nv + 1, 4});                                         // Calibration::of
    a.push_back({1, 0, CalibrationBins, 4});                                // Calibration::edge
    a.push_back({3, 0, nv + 1, 4});  // write_calibrated_maps: -log10 p, p, adjusted
    a.push_back({1, 0, nv, 16});     // fdr_adjust's values and order
  }
  return a;
}

// ---- Resamples ------------------------------------------------------------------------------

void hand_on_to_resamples(Step1Results &s1, Step3Arrays &s3, Neighbourhoods &nb, FweInputs &in) {
  in.s1.ExpandedDesign = std::move(s1.ExpandedDesign);
  in.s1.VoxelResponse = std::move(s1.VoxelResponse);
  in.s1.Step1Wald = std::move(s1.Step1Wald);
  in.s1.CapFired = std::move(s1.CapFired);
  in.s1.WorkingInverse = std::move(s1.WorkingInverse);
  // The estimates and covariances are taken from step 3's record, which held them after
  // hand_on_to_step3. AnalysedFlag is not moved, because write_fwe_maps still reads it from s1.
  in.s1.Step1Estimate = std::move(s3.ScaleEstimate);
  in.s1.Step1Covariance = std::move(s3.ScaleCovariance);
  in.nb = std::move(nb);
}

namespace {

// The study's arrays that steps 1 and 3 released, lent back to it from the stage's copies
// while the refits read them, and returned to the copies afterwards.
void lend_released_arrays(FweInputs &in, Study &study) {
  study.TimeCountCopy = std::move(in.TimeCountCopy);
  study.TimePoint = std::move(in.TimePoint);
  study.ImageOffset = std::move(in.ImageOffset);
  study.PairOffset = std::move(in.PairOffset);
  study.ConstraintMatrix = std::move(in.ConstraintMatrix);
  study.ChiSquareTable = std::move(in.ChiSquareTable);
}
// Mirrors lend_released_arrays member for member; an array added to one has to be added to the
// other.
void return_released_arrays(Study &study, FweInputs &in) {
  in.TimeCountCopy = std::move(study.TimeCountCopy);
  in.TimePoint = std::move(study.TimePoint);
  in.ImageOffset = std::move(study.ImageOffset);
  in.PairOffset = std::move(study.PairOffset);
  in.ConstraintMatrix = std::move(study.ConstraintMatrix);
  in.ChiSquareTable = std::move(study.ChiSquareTable);
}

// hand_on_to_step3 reversed, for the next refit's step 1.
void hand_back_to_step1(Step3Arrays &s3, Study &study, Step1Results &s1) {
  s1.Step1Estimate = std::move(s3.ScaleEstimate);
  s1.Step1Covariance = std::move(s3.ScaleCovariance);
  study.TimeCountCopy = std::move(s3.TimeCountCopy);
  study.ConstraintMatrix = std::move(s3.ConstraintMatrix);
  study.ChiSquareTable = std::move(s3.ChiSquareTable);
}

}  // namespace

void run_resamples(const Run &run, Study &study, FweInputs &in, const TestOptions &tests, const Step3Layout &layout,
                   const std::vector<int> &which, FweMaxima &out) {
  const int nrow = run.TotalImg * run.DimSPD, np = run.NoParam, nv = run.NopointSur, B = in.B;
  const int NoSubject = run.NoSubject, NoCovariate = run.NoCovariate, TotalImg = run.TotalImg;
  const int workers = worker_count(run);
  const bool wild = in.options.scheme == FweScheme::wild;
  out.B = B;
  // Three maxima per resample of this process, at nth * 3 + slot, with the slots in the order of
  // WrittenScales.
  out.max.assign(which.size() * 3, 0.0f);
  // The stage's own records: the refits write these alone.
  Step1Results &s1 = in.s1;
  Step3Arrays &s3 = in.s3;
  const Neighbourhoods &nb = in.nb;

  // Done before the restricted model, which reads the constraint matrix. Both normal ways out of
  // this function give the arrays back.
  lend_released_arrays(in, study);

  // wild: the restricted fit of every voxel, its adjusted residuals and the common mean.
  RestrictedModel model;
  DMatrix adjusted;  // 1..nv x 1..nrow
  DVector centre;    // 1..nrow: X m
  IVector subject_of; // 1..nrow: the subject a row belongs to
  DVector mean;       // 1..np: m
  if (wild) {
    restricted_model(s1.ExpandedDesign, nrow, np, study.ConstraintMatrix, study.ConstraintRhs, run.NoConstraint,
                     study.TimeCount, NoSubject, run.DimSPD, model);
    if (model.capped > 0)
      host_diagnostic(run, DiagnosticLevel::Info, "torva: FWE: eigenvalue cap applied to the restricted leverage of %d subjects\n",
                   model.capped);
    adjusted = DMatrix(1, nv, 1, nrow);
    DMatrix beta0(1, nv, 1, np);
    std::vector<RestrictedWork> work;
    std::vector<DVector> y;
    // Each worker gets its own buffers, picked by the worker number passed to the loop body.
    for (int w = 0; w < workers; ++w) {
      work.emplace_back(model);
      y.emplace_back(1, nrow);
    }
    parallel_voxels(run, 1, nv, workers, [&](int v, int w) {
      double *yv = y[static_cast<std::size_t>(w)];
      const float *row = voxel_response(s1.VoxelResponse, v);
      for (int r = 1; r <= nrow; ++r) yv[r] = row[r];
      restricted_residuals(model, s1.ExpandedDesign, yv, beta0[v], adjusted[v], work[static_cast<std::size_t>(w)]);
    });
    // Each beta0 is c0 plus a combination of the null-space columns, and so is their average. The
    // common centre therefore meets the same constraint as the voxel fits.
    mean = DVector(1, np);
    for (int i = 1; i <= np; ++i) {
      double s = 0.0;
      for (int v = 1; v <= nv; ++v) s += beta0[v][i];
      mean[i] = s / static_cast<double>(nv);
    }
    centre = DVector(1, nrow);
    for (int r = 1; r <= nrow; ++r) {
      double s = 0.0;
      for (int i = 1; i <= np; ++i) s += s1.ExpandedDesign[r][i] * mean[i];
      centre[r] = s;
    }
    subject_of = IVector(1, std::max(nrow, 1));
    // Expands the subject offsets into a lookup by row, so the resampling loop can find a row's
    // sign directly.
    for (int j = 1; j <= NoSubject; ++j)
      for (int x = 1; x <= model.order[j]; ++x) subject_of[model.first[j] + x] = j;
  }

  // The fixed-covariance refit needs none of the arrays of steps 1 and 3 below.
  if (wild && in.options.refit == FweRefit::fixed) {
    silently(run, [&] { run_fixed_resamples(run, study, in, s1, nb, tests, adjusted, mean, which, out); });
    return_released_arrays(study, in);
    return;
  }

  // Step 1's shared arrays.
  s1.XtXInverse = DMatrix(1, np, 1, np);
  // For wild the design never changes, so this one inverse serves every resample; perm forms it
  // again for each permuted design.
  xtx_inverse(run, s1.ExpandedDesign, s1.XtXInverse);
  build_corr_powers(run, study.TimeCount, study.TimePoint, CorrPowerBudget, s1.CorrPowers);
  std::vector<Step1Scratch> scratch1;
  scratch1.reserve(static_cast<std::size_t>(workers));
  for (int w = 0; w < workers; ++w) scratch1.emplace_back(run_fit_sizes(run, study.TimeCount, tests.sandwich));
  std::vector<Step3Scratch> scratch3;
  scratch3.reserve(static_cast<std::size_t>(workers));
  for (int w = 0; w < workers; ++w) scratch3.emplace_back(run, study.TimeCountCopy, tests.sandwich);
  TestOptions resample_tests = tests;
  // Only the copy is changed: the calibration takes its rate from the caller's own options.
  resample_tests.fdr = 0.0;
  // The step-3 products of every voxel when the layout keeps them for every voxel (a window
  // layout forms them at every use here: the same results).
  NeighbourProducts kept;
  const bool products = layout.products && layout.window == 0 &&
                        neighbour_products_allocate(kept, nv, NoSubject, np, nrow);
  // Drops whatever a failed allocation may have left; the resamples then run without stored
  // products.
  if (!products) kept = NeighbourProducts();

  // perm: the subjects with images, permuted; the design rebuilt from the permuted values.
  std::vector<int> order, identity;
  // Subjects without images are left out, as they have no row to give values from or to receive
  // them.
  for (int j = 1; j <= NoSubject; ++j)
    if (study.TimeCount[j] > 0) identity.push_back(j);
  FMatrix design;
  if (!wild) design = FMatrix(0, TotalImg - 1, 0, NoCovariate - 1);
  std::vector<int> sign(static_cast<std::size_t>(NoSubject) + 1, 1);

  // nv is widened to long before the product, so that voxels times passes does not overflow an
  // int. The extra pass for wild is the loop that writes the new responses.
  const long per_resample =
      static_cast<long>(nv) * ((wild ? 1 : 0) + 1 + 2 * NoScale + 1 + (products ? NoScale + 1 : 0));
  char label[64];
  std::snprintf(label, sizeof label, "resample 0/%d", B);
  silently(run, [&] {
    const ProgressScope progress(run, label, per_resample * static_cast<long>(which.size()));
    for (std::size_t nth = 0; nth < which.size(); ++nth) {
      // b is the resample's number in the whole set and fixes its random draws; nth is only its
      // place in this process's results. Sharing the resamples out differently therefore does not
      // change them.
      const int b = which[nth];
      std::snprintf(label, sizeof label, "resample %d/%d", b, B);
      if (wild) {
        for (int j = 1; j <= NoSubject; ++j)
          sign[static_cast<std::size_t>(j)] = wild_sign(in.options.seed, b, j, in.enumerated);
        // The responses are overwritten in place. That is possible because the adjusted residuals
        // and the centre were already formed from the observed data. A centre of 2 with an
        // adjusted residual of 0.5 becomes 2.5 or 1.5, and one subject's rows all share the sign.
        parallel_voxels(run, 1, nv, workers, [&](int v, int) {
          float *row = s1.VoxelResponse[v];
          const double *a = adjusted[v];
          for (int r = 1; r <= nrow; ++r)
            row[r] = static_cast<float>(centre[r] + static_cast<double>(sign[static_cast<std::size_t>(subject_of[r])]) * a[r]);
        });
      } else {
        // Restarting from the identity makes permutation b depend on the seed and b alone, not on
        // the resamples run before it.
        order = identity;
        permute_subjects(in.options.seed, b, order.data(), static_cast<int>(order.size()));
        // The observed design is copied afresh, so the untested columns keep their values and
        // nothing of the last permutation remains.
        for (int i = 0; i < TotalImg; ++i)
          for (int k = 0; k < NoCovariate; ++k) design[i][k] = study.Design[i][k];
        // Subject j receives the tested values of subject order[t]. The donor's first row is
        // enough because fwe_prepare demands that tested covariates be constant within a subject,
        // so the two may have different numbers of images.
        for (std::size_t t = 0; t < identity.size(); ++t) {
          const int j = identity[t], from = order[t];
          const int i0 = study.ImageOffset[j - 1], f0 = study.ImageOffset[from - 1];
          for (int k = 0; k < NoCovariate; ++k)
            if (in.tested[static_cast<std::size_t>(k)])
              for (int i = 0; i < study.TimeCount[j]; ++i) design[i0 + i][k] = study.Design[f0][k];
        }
        expand_design(run, design, s1.ExpandedDesign);
        // The expanded design has just been replaced, so its inverse must be formed again before
        // any voxel is fitted.
        xtx_inverse(run, s1.ExpandedDesign, s1.XtXInverse);
      }

      // Step 1 at every analysed voxel.
      parallel_voxels(run, 1, nv, workers, [&](int K, int w) {
        fit_analysed_voxel(study, K, scratch1[static_cast<std::size_t>(w)], s1);
      });

      // Step 3 with the observed neighbourhoods, on step 1's estimates and the tables handed on
      // as the observed analysis hands them on.
      hand_on_to_step3(study, s1, s3);
      Step3State s(run, s3, nb, resample_tests);
      s.kept_products = std::move(kept);
      // Set after the move, which would otherwise overwrite it with the value from the previous
      // resample.
      s.kept_products.first = s.held.first;
      s.keeps_products = products;
      if (products) fill_products(run, s1, s3, s, scratch3.data(), workers);
      int slot = 0;
      for (int dii = 1; dii <= NoScale; ++dii) {
        // The order matters: the residual products follow this scale's estimates, and the test
        // follows both.
        estimate_scale(run, s1, s3, nb, s, dii, scratch3.data(), workers);
        residual_products_scale(run, s1, s3, s, scratch3.data(), workers);
        test_scale(run, study, s1, s3, s, dii, scratch3.data(), workers);
        // One slot is advanced as dii rises, which relies on WrittenScales being in ascending
        // order; the bound keeps the slot inside the three.
        if (slot < 3 && WrittenScales[slot] == dii) {
          float most = 0.0f;
          for (int v = 1; v <= nv; ++v) {
            // The largest absolute Wald over the voxels is this resample's value. A Wald that is
            // not a number fails the comparison and is passed over, so the maximum starts and can
            // stay at 0.
            const float W = std::fabs(s.ScaleWald[dii][v]);
            if (W > most) most = W;
          }
          out.max[nth * 3 + static_cast<std::size_t>(slot)] = most;
          if (out.calibration) calibration_accumulate(*out.calibration, slot, s.ScaleWald[dii], out.histograms.data());
          ++slot;
        }
        finish_scale(run, s3, s, dii, scratch3.data(), workers);
      }
      // The product storage is taken back from the state before it goes out of scope, so the next
      // resample reuses it.
      kept = std::move(s.kept_products);
      // The next resample's step 1 needs the estimates' storage and the study's tables back in
      // their places.
      hand_back_to_step1(s3, study, s1);
    }
  });
  return_released_arrays(study, in);
}

// ---- Maps -----------------------------------------------------------------------------------

void FweSink::put(const Run &run, const ResultMap &map, const float *values, const int *AnalysedFlag,
                  const float *report_wald) {
  // Keeps the absolute Wald values of the written scales for write_fwe_maps, then passes every map
  // on unchanged, whatever its kind.
  if (map.kind == ResultKind::Wald)
    for (int i = 0; i < 3; ++i)
      if (WrittenScales[i] == map.scale) {
        std::vector<float> &w = wald[i];
        w.assign(static_cast<std::size_t>(run.NopointSur) + 1, 0.0f);
        for (int v = 1; v <= run.NopointSur; ++v) w[static_cast<std::size_t>(v)] = std::fabs(values[v]);
      }
  inner->put(run, map, values, AnalysedFlag, report_wald);
}

// Returns -log10 of p = (1 + maxima at or above T) / (B + 1), with sorted_max ascending. The added
// one keeps p above zero: with B = 999 and 4 such maxima, p = 0.005 and the result is about 2.30.
// A T that is not a number counts all B maxima, so p = 1.
float fwe_log10p(float T, const float *sorted_max, int B) {
  // Maxima at or above T: the sorted maxima from the first one not below T.
  long at_least = B;
  if (!std::isnan(T)) at_least = static_cast<long>(sorted_max + B - std::lower_bound(sorted_max, sorted_max + B, T));
  const double p = (1.0 + static_cast<double>(at_least)) / (static_cast<double>(B) + 1.0);
  return static_cast<float>(-std::log10(p));
}

void write_fwe_maps(const Run &run, FweSink &sink, const Step1Results &s1, const FweInputs &in,
                    const FweMaxima &mx, const char *OutputDir, FweReport *report) {
  const int NopointSur = run.NopointSur;
  if (report) {
    report->scheme = in.options.scheme;
    report->B = mx.B;
  }
  const int B = mx.B;
  std::vector<float> sorted(static_cast<std::size_t>(B)), values(static_cast<std::size_t>(NopointSur) + 1);
  // With B = 999 reach is 50, and the threshold below is sorted[949], the 50th largest. A voxel
  // above it has at most 49 maxima at or above it, so p is at most 50 / 1000.
  const int reach = (B + 1) / 20;  // p <= 0.05 needs at most reach - 1 maxima at or above T
  for (int i = 0; i < 3; ++i) {
    const int h = WrittenScales[i];
    // Picks one scale out of the interleaved maxima. All B resamples must be present, so the
    // results of the processes are gathered before this call.
    for (int b = 0; b < B; ++b) sorted[static_cast<std::size_t>(b)] = mx.max[static_cast<std::size_t>(b) * 3 + static_cast<std::size_t>(i)];
    std::sort(sorted.begin(), sorted.end());
    const std::vector<float> &T = sink.wald[i];
    for (int v = 1; v <= NopointSur; ++v)
      values[static_cast<std::size_t>(v)] = fwe_log10p(T[static_cast<std::size_t>(v)], sorted.data(), B);
    sink.inner->put(run, ResultMap{ResultKind::FweP, h, 0}, values.data(), s1.AnalysedFlag, nullptr);
    if (report) {
      report->log10p[i] = values;
      report->maxima[i] = sorted;
      // Not a number and -1 mean that no threshold exists; they remain if the scale is passed over
      // below.
      report->threshold[i] = std::nanf("");
      report->above[i] = -1;
    }
    // Happens for B below 19, where even the smallest possible p, 1 / (B + 1), is over 0.05.
    if (reach == 0) {
      run_log_line(run, "FWE scale %d: no voxel can reach p <= 0.05 with %d resamples", h, B);
      host_diagnostic(run, DiagnosticLevel::Info, "torva: FWE: no voxel can reach p <= 0.05 with %d resamples at scale %d\n", B, h);
      continue;
    }
    const float threshold = sorted[static_cast<std::size_t>(B - reach)];
    int above = 0;
    // Strictly above, because a voxel equal to the threshold has at least reach maxima at or above
    // it: for B = 999 that is p of at least 51 / 1000.
    for (int v = 1; v <= NopointSur; ++v)
      if (T[static_cast<std::size_t>(v)] > threshold) ++above;
    run_log_line(run, "FWE scale %d: 5%% threshold Wald %.9g, %d voxels above it", h, static_cast<double>(threshold),
                 above);
    if (report) {
      report->threshold[i] = threshold;
      report->above[i] = above;
    }
    host_diagnostic(run, DiagnosticLevel::Info, "torva: FWE: %d voxels with adjusted p <= 0.05 at scale %d (Wald above %.9g)\n", above, h,
                 static_cast<double>(threshold));
  }
  // The calibrated maps go to the same sink, so they have to be written before it is finished.
  if (mx.calibration) {
    if (report) report->calibrated = true;
    write_calibrated_maps(run, *sink.inner, s1.AnalysedFlag, *mx.calibration, mx.histograms, sink.wald,
                          report ? report->calibration : nullptr);
  }
  sink.inner->finish(run);

  // Without a folder the maps have still gone to the sink; only the text file of maxima is left
  // out.
  if (!OutputDir) return;
  Text path, partial;
  text_printf(path, "%s/ResampleMaxima.txt", OutputDir);
  text_printf(partial, "%s.partial", path.data());
  // A new file under a temporary name (never written through a link planted in the folder,
  // removed by an interrupt), renamed when complete.
  const int slot = partial_file_set(run, partial.data());
  bool ok = false;
  int err = 0;
  const int fd = create_fresh_file(partial.data());
  if (fd < 0) {
    err = errno;
  } else {
    std::FILE *f = fdopen(fd, "w");
    if (!f) {
      err = errno;
      ::close(fd);
    } else {
      ok = std::fprintf(f, "scheme %s\nseed %d\nresamples %d\n", fwe_scheme_name(in.options.scheme),
                        in.options.seed, B) > 0;
      // One line per resample with its three scales; nine significant digits are enough to recover
      // each float exactly. The loop stops at the first failed write.
      for (int b = 0; b < B && ok; ++b)
        ok = std::fprintf(f, "%.9g %.9g %.9g\n", static_cast<double>(mx.max[static_cast<std::size_t>(b) * 3]),
                          static_cast<double>(mx.max[static_cast<std::size_t>(b) * 3 + 1]),
                          static_cast<double>(mx.max[static_cast<std::size_t>(b) * 3 + 2])) > 0;
      if (!ok) err = errno;
      // Buffered text may reach the disk only at the close, so a failed close also counts as a
      // failed write. An earlier error keeps its own errno.
      if (std::fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
      }
    }
  }
  if (ok) {
    if (std::rename(partial.data(), path.data()) == 0) {
      partial_file_clear(run, slot);
      return;
    }
    err = errno;
  }
  // Reached after any failure: the partial file is removed before its slot is cleared, so an
  // interrupt in between can still find it.
  unlink(partial.data());
  partial_file_clear(run, slot);
  // errno may be 0 after a failed write, and a general input/output error is then reported.
  stop_output(run, "Cannot write the result file %s: %s", path.data(), std::strerror(err != 0 ? err : EIO));
}

// Runs the observed step 3, then resamples from its by-products and writes the adjusted maps. in
// must already be filled by fwe_prepare. Afterwards s1, s3 and nb have given most of their arrays
// to in, so the caller can't use them as full results.
Step3Summary run_step3_with_fwe(const Run &run, Study &study, FweInputs &in, Step1Results &s1, Neighbourhoods &nb,
                                Step3Arrays &s3, ResultSink *sink, const char *OutputDir, const TestOptions &tests,
                                const NiftiGeometry *nifti, Step3Maps *maps, const Step3Layout &layout,
                                FweReport *report) {
  ResultFiles rf;
  if (!sink) result_files_open(run, rf, OutputDir, nifti);
  // The observed maps pass through this sink, which keeps the absolute Wald values that are later
  // compared with the maxima.
  FweSink tee(sink ? *sink : static_cast<ResultSink &>(rf));
  const Step3Summary summary = run_step3(run, study, s1, nb, s3, tee, tests, maps, layout);
  // Only after the observed step 3, which still reads these records; from here on the
  // neighbourhoods are in in.nb.
  hand_on_to_resamples(s1, s3, nb, in);
  // In a group of processes each runs whole resamples of its own; rank 0 writes the maps.
  const std::vector<int> which = resamples_of_process(process_rank(run), process_count(run), in.B);
  FweMaxima maxima;
  hold_every_voxel(run, study, in, in.options.scheme == FweScheme::wild && in.options.refit == FweRefit::fixed);
  Calibration calibration;
  if (in.options.calibrate) {
    calibration_prepare(run, in.nb, run.NopointSur, tests.fdr, calibration);
    // maxima keeps a pointer to this local object, which is therefore declared in the same scope
    // and outlives the resampling and the writing.
    maxima.calibration = &calibration;
    maxima.histograms.assign(static_cast<std::size_t>(calibration.histogram_size()), 0);
  }
  {
    // The scope ends before the gathering below, which needs the processes to work together again.
    const RunAlone alone(run);
    run_resamples(run, study, in, tests, layout, which, maxima);
  }
  in.nb = Neighbourhoods();  // the stage's lists: the resamples and the calibration are done with them
  gather_resample_results(run, maxima, which);
  // Every process's histograms hold its own resamples: their sum is that of all of them.
  if (in.options.calibrate) process_sum(run, maxima.histograms.data(), maxima.histograms.size());
  // The folder is passed on only when the maps go to files and this is the root process, so one
  // process alone writes ResampleMaxima.txt.
  write_fwe_maps(run, tee, s1, in, maxima, sink || !is_root_process(run) ? nullptr : OutputDir, report);
  return summary;
}

}  // namespace torva
