// The wild resamples with every voxel's working covariance held at its observed estimate: the
// estimates are linear in the subjects' signs, so a resample is a few small products per
// voxel and scale instead of a refit.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <utility>
#include <vector>

#include "adaptive/resample.h"
#include "adaptive/weighted.h"

namespace torva {

namespace {

// Bytes of per-resample state one pass may hold, and the most resamples it takes however small
// that state is; fixed_refit_batch applies both.
constexpr double FixedBatchBudget = 192.0 * 1024.0 * 1024.0;
constexpr int FixedBatchMost = 8;

using Size = std::size_t;

// Ainv (p x p, row-major) = A^-1 for the symmetric positive definite A through its Cholesky
// factor, in double; false (Ainv unset) when a pivot is not positive. l: p x p scratch.
bool cholesky_inverse(const double *A, double *Ainv, int p, double *l) {
  for (int i = 0; i < p; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = A[i * p + j];
      for (int k = 0; k < j; ++k) s -= l[i * p + k] * l[j * p + k];
      if (i == j) {
        // Written as a negation so that a pivot that is not a number fails here too, instead of
        // passing through the square root into the result.
        if (!(s > 0.0)) return false;
        l[i * p + i] = std::sqrt(s);
      } else {
        l[i * p + j] = s / l[j * p + j];
      }
    }
  // L^-1 into the upper triangle of Ainv's rows (column-wise forward substitution), then
  // A^-1 = L^-T L^-1.
  for (int c = 0; c < p; ++c) {
    for (int i = 0; i < p; ++i) {
      if (i < c) {
        Ainv[i * p + c] = 0.0;
        continue;
      }
      double s = i == c ? 1.0 : 0.0;
      for (int k = c; k < i; ++k) s -= l[i * p + k] * Ainv[k * p + c];
      Ainv[i * p + c] = s / l[i * p + i];
    }
  }
  // Ainv holds M = L^-1 (lower); form M^T M into l, then copy.
  for (int i = 0; i < p; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = 0.0;
      // The sum can start at k = i because M is zero above its diagonal. The product goes to l,
      // whose factor is finished with, since Ainv is still being read until the last entry is
      // formed.
      for (int k = i; k < p; ++k) s += Ainv[k * p + i] * Ainv[k * p + j];
      l[i * p + j] = s;
      l[j * p + i] = s;
    }
  for (int i = 0; i < p * p; ++i) Ainv[i] = l[i];
  return true;
}

// One worker's storage: nothing is allocated inside the voxel loops.
struct FixedScratch {
  int p = 0;
  std::vector<double> a, l, t, meat, prod, cov, plain, b;
  DMatrix am, ainvm, cov2;  // p x p for the single-precision inversions and the Wald statistic
  FMatrix af, ainvf;
  SvdPowWork svd;
  WaldWork wald;
  FVector beta;              // 1..p
  SmallSampleWork small;     // with a correction
  DMatrix bsum, dcor;        // with a correction
  FixedScratch(int np, int nsubject, int q, SandwichKind sandwich)
      : p(np),
        a(static_cast<Size>(np * np)),
        l(static_cast<Size>(np * np)),
        t(static_cast<Size>(nsubject) * np),
        meat(static_cast<Size>(np * np)),
        prod(static_cast<Size>(np * np)),
        cov(static_cast<Size>(np * np)),
        plain(static_cast<Size>(np * np)),
        b(static_cast<Size>(np)),
        am(1, np, 1, np),
        ainvm(1, np, 1, np),
        cov2(1, np, 1, np),
        af(1, np, 1, np),
        ainvf(1, np, 1, np),
        svd(np),
        wald(q, np),
        beta(1, np) {
    // The correction's storage grows with the number of subjects, so it is allocated only when a
    // correction is asked for; code that touches small, bsum or dcor must be guarded by the same
    // condition.
    if (sandwich != SandwichKind::none) {
      small = SmallSampleWork(nsubject, np);
      bsum = DMatrix(1, np, 1, np);
      dcor = DMatrix(1, np, 1, np);
    }
  }
};

// Ainv = A^-1 (row-major): Cholesky in double, or, where A is not positive definite, the
// single-precision pseudo-inverse every inversion of the analysis uses.
void bread_inverse(const double *A, double *Ainv, FixedScratch &w) {
  const int p = w.p;
  if (cholesky_inverse(A, Ainv, p, w.l.data())) return;
  for (int r = 0; r < p; ++r)
    for (int c = 0; c < p; ++c) w.am[r + 1][c + 1] = A[r * p + c];
  dinverse_single(w.am, w.ainvm, p, w.af, w.ainvf, w.svd);
  for (int r = 0; r < p; ++r)
    for (int c = 0; c < p; ++c) Ainv[r * p + c] = w.ainvm[r + 1][c + 1];
}

// C = A M A (row-major p x p, A symmetric).
void sandwich_product(const double *A, const double *M, double *C, double *prod, int p) {
  for (int r = 0; r < p; ++r)
    for (int c = 0; c < p; ++c) {
      double s = 0.0;
      for (int k = 0; k < p; ++k) s += A[r * p + k] * M[k * p + c];
      prod[r * p + c] = s;
    }
  for (int r = 0; r < p; ++r)
    for (int c = 0; c < p; ++c) {
      double s = 0.0;
      for (int k = 0; k < p; ++k) s += prod[r * p + k] * A[k * p + c];
      C[r * p + c] = s;
    }
}

// The Wald statistic (L beta - b)^T (L C L^T)^-1 (L beta - b) of beta = m + d with the
// covariance C (row-major p x p), in double through the Cholesky factor of L C L^T; where that
// is not positive definite, the single-precision statistic of the observed analysis (its
// pseudo-inverse).
float fixed_wald(const double *m, const double *d, const double *C, const Study &study, int q, FixedScratch &w) {
  const int p = w.p;
  // Without constraints there is nothing to test and the statistic is zero.
  if (q < 1) return 0.0f;
  float **L = study.ConstraintMatrix;
  const float *rhs = study.ConstraintRhs;
  // The borrowed buffers have room for p x p entries, so q x p and q x q matrices fit only while q
  // is at most p. More constraints than coefficients also make L C L^T singular, so that case goes
  // straight to the pseudo-inverse below.
  if (q <= p) {
    double *diff = w.b.data(), *LC = w.prod.data(), *S = w.meat.data(), *Sinv = w.a.data();
    for (int i = 0; i < q; ++i) {
      double t = 0.0;
      for (int k = 0; k < p; ++k) t += static_cast<double>(L[i][k]) * (m[k] + d[k]);
      diff[i] = t - static_cast<double>(rhs[i]);
      for (int c = 0; c < p; ++c) {
        double u = 0.0;
        for (int k = 0; k < p; ++k) u += static_cast<double>(L[i][k]) * C[k * p + c];
        LC[i * p + c] = u;
      }
    }
    for (int i = 0; i < q; ++i)
      for (int j = 0; j <= i; ++j) {
        double u = 0.0;
        for (int k = 0; k < p; ++k) u += LC[i * p + k] * static_cast<double>(L[j][k]);
        S[i * q + j] = S[j * q + i] = u;
      }
    if (cholesky_inverse(S, Sinv, q, w.l.data())) {
      double W = 0.0;
      for (int i = 0; i < q; ++i)
        for (int j = 0; j < q; ++j) W += diff[i] * Sinv[i * q + j] * diff[j];
      return static_cast<float>(W);
    }
  }
  for (int r = 0; r < p; ++r) {
    w.beta[r + 1] = static_cast<float>(m[r] + d[r]);
    for (int c = 0; c < p; ++c) w.cov2[r + 1][c + 1] = C[r * p + c];
  }
  return wald_statistic(w.beta, w.cov2, study.ConstraintMatrix, study.ConstraintRhs, q, p, w.wald);
}

// The state of the resamples of one pass: per resample k (0-based) and voxel v (1-based).
struct FixedBatch {
  int K = 0, nv = 0, p = 0, S = 0, L = 0;  // L: weight slots per voxel
  std::vector<double> cur, prev, ref;      // [k][v][p]: d = beta - m of this scale, the last, scale 3
  std::vector<double> inv;                 // [k][v][p^2]: inverse of the scale-1 covariance
  std::vector<double> ainv;                // [k][v][p^2]: inverse of this scale's bread
  std::vector<double> total;               // [k][v][p]: sum_j s_j c_vj
  std::vector<double> q;                   // [k][v][S][p]: s_j c_vj - G_vj d_v
  std::vector<double> weight;              // [k][v][L]: weight of list slot n (0: not used)
  std::vector<float> wald;                 // [k][0..nv]: this scale's statistic
  // One byte per flag, not packed bits: workers set flags of different voxels at the same time,
  // and packed flags would share storage between neighbouring voxels.
  std::vector<char> stop;                  // [k][v]
  std::vector<int> sign;                   // [k][j] (1..S; entry 0 unused)
  // Offset of the entry of resample k and voxel v, each entry being width values long. With nv =
  // 100, k = 2, v = 5 and width 3 it is (200 + 4) * 3 = 612. wald and sign do not use it, because
  // their rows carry an unused entry 0.
  Size at(int k, int v, Size width) const {
    return (static_cast<Size>(k) * static_cast<Size>(nv) + static_cast<Size>(v - 1)) * width;
  }
};

}  // namespace

const char *fwe_refit_name(FweRefit refit) { return refit == FweRefit::fixed ? "fixed" : "full"; }

// The four terms are centre, score, bread, and total with total_inv. For 1000 voxels, 3
// coefficients and 20 subjects that is 8 * (3 + 60000 + 180000 + 18000) = 2064024 bytes. The
// products are formed in double so that large studies do not overflow an integer.
double fixed_refit_bytes(long nvoxel, int nparam, int nsubject) {
  const double v = static_cast<double>(nvoxel), p = nparam, S = nsubject;
  return 8.0 * (p + v * S * p + v * S * p * p + 2.0 * v * p * p);
}

double fixed_refit_resample_bytes(long nvoxel, int nparam, int nsubject) {
  const double v = static_cast<double>(nvoxel), p = nparam, S = nsubject;
  const double L = neighbour_list_columns();
  // Must follow the arrays of FixedBatch: 4 p for cur, prev, ref and total, 2 p^2 for inv and
  // ainv, S p for q, L for the weights, then 4 bytes for the float statistic and 1 for the stop
  // flag. Outside the voxel factor are the unused entry 0 of wald and the row of signs.
  return v * (8.0 * (4.0 * p + 2.0 * p * p + S * p + L) + 4.0 + 1.0) + 4.0 + 4.0 * (S + 1.0);
}

// At 50 MiB per resample the budget holds 3.84, so 3 run together; at 10 MiB it holds 19, cut to
// 8; at 300 MiB it holds none, yet one still runs and the budget is exceeded. The limit is
// compared before the conversion to int, which a huge quotient could overflow.
int fixed_refit_batch(long nvoxel, int nparam, int nsubject, int B) {
  const double one = fixed_refit_resample_bytes(nvoxel, nparam, nsubject);
  const double fit = one > 0.0 ? std::floor(FixedBatchBudget / one) : FixedBatchMost;
  int K = fit < 1.0 ? 1 : fit > FixedBatchMost ? FixedBatchMost : static_cast<int>(fit);
  return std::max(1, std::min(K, B));
}

void fixed_refit_model(const Run &run, const Step1Results &s1, const Study &study, double **adjusted,
                       const double *m, FixedRefitModel &fm) {
  const int p = run.NoParam, S = run.NoSubject, nv = run.NopointSur, workers = worker_count(run);
  const int DimSPD = run.DimSPD;
  fm.nvoxel = nv;
  fm.p = p;
  fm.nsubject = S;
  const Size pp = static_cast<Size>(p) * p, V = static_cast<Size>(nv);
  fm.centre.assign(static_cast<Size>(p), 0.0);
  for (int r = 0; r < p; ++r) fm.centre[static_cast<Size>(r)] = m[r + 1];
  fm.score.assign(V * S * p, 0.0);
  fm.bread.assign(V * S * pp, 0.0);
  fm.total.assign(V * pp, 0.0);
  fm.total_inv.assign(V * pp, 0.0);

  const int mrows = max_time_count(study.TimeCountCopy, S) * DimSPD;
  struct Work {
    DMatrix xj, wj, h;
    WorkingInverseWork rebuild;
    FixedScratch inv;
  };
  std::vector<Work> work;
  work.reserve(static_cast<Size>(workers));
  for (int w = 0; w < workers; ++w)
    work.push_back(Work{DMatrix(1, std::max(mrows, 1), 1, p), DMatrix(1, std::max(mrows, 1), 1, std::max(mrows, 1)),
                        DMatrix(1, p, 1, std::max(mrows, 1)), WorkingInverseWork(std::max(mrows, 1), DimSPD),
                        FixedScratch(p, S, std::max(run.NoConstraint, 1), SandwichKind::none)});
  parallel_voxels(run, 1, nv, workers, [&](int v, int wi) {
    Work &w = work[static_cast<Size>(wi)];
    double *total = &fm.total[static_cast<Size>(v - 1) * pp];
    int row = 0;
    for (int j = 1; j <= S; ++j) {
      const int nj = study.TimeCountCopy[j] * DimSPD;
      // A subject without images keeps the zeros set above for its score and bread, so later sums
      // over all subjects need no special case.
      if (nj == 0) continue;
      subject_rows(s1.ExpandedDesign, row, nj, p, w.xj);
      widen_packed_block(s1.WorkingInverse, v, j, w.wj, &w.rebuild);
      // h = X_j^T W_vj is formed once and serves both c_vj (times the residuals) and G_vj (times
      // X_j).
      for (int r = 1; r <= p; ++r)
        for (int z = 1; z <= nj; ++z) {
          double s = 0.0;
          for (int y = 1; y <= nj; ++y) s += w.xj[y][r] * w.wj[y][z];
          w.h[r][z] = s;
        }
      const Size at = (static_cast<Size>(v - 1) * S + static_cast<Size>(j - 1));
      double *c = &fm.score[at * p];
      double *G = &fm.bread[at * pp];
      // adjusted[v] is 1-based, so adding the rows of the earlier subjects makes a[1] this
      // subject's first residual; row must therefore advance by exactly nj per subject.
      const double *a = adjusted[v] + row;
      for (int r = 1; r <= p; ++r) {
        double s = 0.0;
        for (int z = 1; z <= nj; ++z) s += w.h[r][z] * a[z];
        c[r - 1] = s;
        for (int col = 1; col <= p; ++col) {
          double g = 0.0;
          for (int z = 1; z <= nj; ++z) g += w.h[r][z] * w.xj[z][col];
          G[(r - 1) * p + (col - 1)] = g;
        }
      }
      row += nj;
    }
    // G_v summed subject after subject, then made exactly symmetric.
    for (int j = 1; j <= S; ++j) {
      const double *G = &fm.bread[(static_cast<Size>(v - 1) * S + static_cast<Size>(j - 1)) * pp];
      for (Size e = 0; e < pp; ++e) total[e] += G[e];
    }
    // Rounding can leave the two triangles slightly different. The Cholesky route reads only the
    // lower one while the pseudo-inverse is given the full matrix, so both are set to their mean.
    for (int r = 0; r < p; ++r)
      for (int col = 0; col < r; ++col) {
        const double s = 0.5 * (total[r * p + col] + total[col * p + r]);
        total[r * p + col] = total[col * p + r] = s;
      }
    bread_inverse(total, &fm.total_inv[static_cast<Size>(v - 1) * pp], w.inv);
  });
}

void fixed_refit_resamples(const Run &run, const FixedRefitModel &fm, const Study &study, const Neighbourhoods &nb,
                           SandwichKind sandwich, int seed, bool enumerated, const std::vector<int> &which,
                           std::size_t from, std::size_t to, int batch, FweMaxima &out, FixedWaldSink *sink) {
  const int p = fm.p, S = fm.nsubject, nv = fm.nvoxel, workers = worker_count(run);
  const Size pp = static_cast<Size>(p) * p, Sp = static_cast<Size>(S) * p;
  const bool corrected = sandwich != SandwichKind::none;
  const int L = neighbour_list_columns();
  const double SimilarityScale = std::log(static_cast<double>(run.NoSubject)) *
                                 static_cast<double>(study.ChiSquareTable[run.NoParam][1]);
  const double StopLevel = static_cast<double>(study.ChiSquareTable[run.NoParam][5]);
  const int q = run.NoConstraint;

  std::vector<FixedScratch> scratch;
  scratch.reserve(static_cast<Size>(workers));
  for (int w = 0; w < workers; ++w) scratch.emplace_back(p, S, std::max(q, 1), sandwich);

  FixedBatch st;
  // No more state is allocated than the range can use. An empty range still gives K = 1, which
  // keeps the step of the loop below positive, and that loop then does not run.
  const int K = std::max(1, static_cast<int>(std::min<Size>(static_cast<Size>(std::max(batch, 1)), to - from)));
  st.K = K;
  st.nv = nv;
  st.p = p;
  st.S = S;
  st.L = L;
  const Size KV = static_cast<Size>(K) * static_cast<Size>(nv);
  st.cur.assign(KV * p, 0.0);
  st.prev.assign(KV * p, 0.0);
  st.ref.assign(KV * p, 0.0);
  st.inv.assign(KV * pp, 0.0);
  st.ainv.assign(KV * pp, 0.0);
  st.total.assign(KV * p, 0.0);
  st.q.assign(KV * Sp, 0.0);
  st.weight.assign(KV * static_cast<Size>(L), 0.0);
  st.wald.assign(static_cast<Size>(K) * (static_cast<Size>(nv) + 1), 0.0f);
  st.stop.assign(KV, 0);
  st.sign.assign(static_cast<Size>(K) * (static_cast<Size>(S) + 1), 1);

  auto score = [&](int v, int j) { return &fm.score[(static_cast<Size>(v - 1) * S + static_cast<Size>(j - 1)) * p]; };
  auto bread = [&](int v, int j) {
    return &fm.bread[(static_cast<Size>(v - 1) * S + static_cast<Size>(j - 1)) * pp];
  };
  auto wald_row = [&](int k) { return &st.wald[static_cast<Size>(k) * (static_cast<Size>(nv) + 1)]; };

  // The last pass may be shorter: ten positions with K = 4 run as 4, 4 and 2, and the unused
  // places of the state are left alone.
  for (Size k0 = from; k0 < to; k0 += static_cast<Size>(K)) {
    // Positions k0..k0+nk-1 of which, resample numbers which[k0 + k].
    const int nk = static_cast<int>(std::min<Size>(static_cast<Size>(K), to - k0));
    auto resample = [&](int k) { return which[k0 + static_cast<Size>(k)]; };
    for (int k = 0; k < nk; ++k)
      for (int j = 1; j <= S; ++j)
        st.sign[static_cast<Size>(k) * (static_cast<Size>(S) + 1) + static_cast<Size>(j)] =
            wild_sign(seed, resample(k), j, enumerated);
    auto sign = [&](int k, int j) {
      return static_cast<double>(st.sign[static_cast<Size>(k) * (static_cast<Size>(S) + 1) + static_cast<Size>(j)]);
    };

    // The signed sums of the per-subject scores, and a fresh start of every voxel.
    parallel_voxels(run, 1, nv, workers, [&](int v, int) {
      // Only the sums and the stop flags need clearing between passes. The rest is rewritten
      // before it is read: inv, ainv and wald at scale 1, the weights from scale 2 on, and ref at
      // scale 3, which no voxel misses because stopping starts at scale 4.
      for (int k = 0; k < nk; ++k) {
        double *t = &st.total[st.at(k, v, static_cast<Size>(p))];
        for (int r = 0; r < p; ++r) t[r] = 0.0;
        for (int j = 1; j <= S; ++j) {
          const double s = sign(k, j), *c = score(v, j);
          for (int r = 0; r < p; ++r) t[r] += s * c[r];
        }
        st.stop[st.at(k, v, 1)] = 0;
      }
    });

    double Bandwidth = 0.0;
    // Each scale takes three sweeps that cannot be merged: the first reads the neighbours' last
    // estimates, the second turns the new estimates into q, and the third sums q over neighbours,
    // so q must be complete for all voxels before it starts.
    for (int dii = 1; dii <= NoScale; ++dii) {
      // The estimates of this scale from the last scale's estimates and inverse covariances.
      parallel_voxels(run, 1, nv, workers, [&](int v, int wi) {
        FixedScratch &w = scratch[static_cast<Size>(wi)];
        for (int k = 0; k < nk; ++k) {
          double *d = &st.cur[st.at(k, v, static_cast<Size>(p))];
          const double *prev = &st.prev[st.at(k, v, static_cast<Size>(p))];
          double *ainv = &st.ainv[st.at(k, v, pp)];
          // Scale 1 uses the voxel alone: d = G_v^-1 sum_j s_j c_vj. The inverse is copied to ainv
          // so that the sandwich sweep finds the bread's inverse in one place at every scale.
          if (dii == 1) {
            const double *gi = &fm.total_inv[static_cast<Size>(v - 1) * pp];
            const double *t = &st.total[st.at(k, v, static_cast<Size>(p))];
            for (int r = 0; r < p; ++r) {
              double s = 0.0;
              for (int c = 0; c < p; ++c) s += gi[r * p + c] * t[c];
              d[r] = s;
            }
            for (Size e = 0; e < pp; ++e) ainv[e] = gi[e];
            continue;
          }
          // The copy is needed because cur and prev trade places after each scale; without it cur
          // would still hold the estimates of two scales ago.
          if (st.stop[st.at(k, v, 1)]) {
            for (int r = 0; r < p; ++r) d[r] = prev[r];
            continue;
          }
          const double *inv = &st.inv[st.at(k, v, pp)];
          double *weight = &st.weight[st.at(k, v, static_cast<Size>(L))];
          for (int r = 0; r < p * p; ++r) w.a[static_cast<Size>(r)] = 0.0;
          for (int r = 0; r < p; ++r) w.b[static_cast<Size>(r)] = 0.0;
          for (int n = 1; n <= nb.NeighbourCount[v]; ++n) {
            // Cleared before the distance test, since the slot may hold a weight from an earlier
            // scale or pass and the sandwich sweep takes in whatever is not zero.
            weight[n - 1] = 0.0;
            const double d2 = static_cast<double>(nb.NeighbourDist[v][n]);
            if (!(d2 <= Bandwidth)) continue;
            const int u = nb.NeighbourList[v][n];
            const double *other = &st.prev[st.at(k, u, static_cast<Size>(p))];
            double D = 0.0;
            for (int r = 0; r < p; ++r) {
              const double er = prev[r] - other[r];
              // The distance between the two estimates is measured with the scale-1 inverse
              // covariance of v, not of u, so the weight of u for v may differ from that of v for
              // u.
              for (int c = 0; c < p; ++c) D += inv[r * p + c] * er * (prev[c] - other[c]);
            }
            // A neighbour with identical estimates at half the bandwidth gets 0.5; if D also
            // equals SimilarityScale it gets exp(-1) * 0.5, about 0.18. At exactly the bandwidth
            // the weight is zero.
            const double omega = std::exp(-std::fabs(D) / SimilarityScale) * (1.0 - d2 / Bandwidth);
            weight[n - 1] = omega;
            // The products are already summed over subjects, so a neighbour costs p^2 + p
            // additions however many subjects there are.
            const double *G = &fm.total[static_cast<Size>(u - 1) * pp];
            const double *t = &st.total[st.at(k, u, static_cast<Size>(p))];
            for (Size e = 0; e < pp; ++e) w.a[e] += omega * G[e];
            for (int r = 0; r < p; ++r) w.b[static_cast<Size>(r)] += omega * t[r];
          }
          bread_inverse(w.a.data(), ainv, w);
          for (int r = 0; r < p; ++r) {
            double s = 0.0;
            for (int c = 0; c < p; ++c) s += ainv[r * p + c] * w.b[static_cast<Size>(c)];
            d[r] = s;
          }
          double *ref = &st.ref[st.at(k, v, static_cast<Size>(p))];
          if (dii == 3)
            for (int r = 0; r < p; ++r) ref[r] = d[r];
          // From scale 4 on the drift from the scale-3 estimates is tested against a limit that
          // tightens with the scale: half of StopLevel at scale 4, about 0.41 of it at scale 6. A
          // voxel beyond it returns to its last estimates and stays there for the rest of the
          // resample.
          if (dii >= 4) {
            double Q = 0.0;
            for (int r = 0; r < p; ++r)
              for (int c = 0; c < p; ++c) Q += inv[r * p + c] * (d[r] - ref[r]) * (d[c] - ref[c]);
            if (std::fabs(Q) > StopLevel / std::sqrt(static_cast<double>(dii))) {
              st.stop[st.at(k, v, 1)] = 1;
              for (int r = 0; r < p; ++r) d[r] = prev[r];
            }
          }
        }
      });

      // Every voxel's per-subject estimating functions at this scale's estimates.
      parallel_voxels(run, 1, nv, workers, [&](int v, int) {
        // Stopped voxels are included: neighbours that go on still weight them in and need their q
        // at the frozen estimates.
        for (int k = 0; k < nk; ++k) {
          const double *d = &st.cur[st.at(k, v, static_cast<Size>(p))];
          double *qv = &st.q[st.at(k, v, Sp)];
          for (int j = 1; j <= S; ++j) {
            const double s = sign(k, j), *c = score(v, j), *G = bread(v, j);
            double *qj = qv + static_cast<Size>(j - 1) * p;
            for (int r = 0; r < p; ++r) {
              double g = 0.0;
              for (int col = 0; col < p; ++col) g += G[r * p + col] * d[col];
              qj[r] = s * c[r] - g;
            }
          }
        }
      });

      // The sandwich and the Wald statistic of every voxel that has not stopped.
      parallel_voxels(run, 1, nv, workers, [&](int v, int wi) {
        FixedScratch &w = scratch[static_cast<Size>(wi)];
        for (int k = 0; k < nk; ++k) {
          if (st.stop[st.at(k, v, 1)]) continue;  // keeps the last scale's statistic
          const double *weight = &st.weight[st.at(k, v, static_cast<Size>(L))];
          const double *ainv = &st.ainv[st.at(k, v, pp)];
          for (Size e = 0; e < Sp; ++e) w.t[e] = 0.0;
          if (corrected) {
            for (int j = 1; j <= S; ++j)
              for (int r = 1; r <= p; ++r)
                for (int c = 1; c <= p; ++c) w.small.bread[static_cast<Size>(j)][r][c] = 0.0;
          }
          // Adds voxel u with weight omega to the per-subject estimating functions t and, for a
          // correction, to the per-subject breads, which the uncorrected sandwich does not need.
          auto add = [&](int u, double omega) {
            const double *qu = &st.q[st.at(k, u, Sp)];
            for (Size e = 0; e < Sp; ++e) w.t[e] += omega * qu[e];
            if (corrected)
              for (int j = 1; j <= S; ++j) {
                const double *G = bread(u, j);
                double **U = w.small.bread[static_cast<Size>(j)];
                for (int r = 0; r < p; ++r)
                  for (int c = 0; c < p; ++c) U[r + 1][c + 1] += omega * G[r * p + c];
              }
          };
          // No weights have been formed at scale 1; the slots may still hold those of the previous
          // pass, so they must not be read here.
          if (dii == 1) {
            add(v, 1.0);
          } else {
            for (int n = 1; n <= nb.NeighbourCount[v]; ++n)
              if (weight[n - 1] != 0.0) add(nb.NeighbourList[v][n], weight[n - 1]);
          }
          // The meat sum_j t_j t_j^T.
          const bool plain_meat = !corrected || dii == 1;
          // With a correction the plain sandwich is still formed at scale 1, because inv is taken
          // from the uncorrected covariance; at later scales only the corrected one is used.
          if (plain_meat) {
            for (Size e = 0; e < pp; ++e) w.meat[e] = 0.0;
            for (int j = 0; j < S; ++j) {
              const double *tj = &w.t[static_cast<Size>(j) * p];
              for (int r = 0; r < p; ++r)
                for (int c = 0; c < p; ++c) w.meat[static_cast<Size>(r * p + c)] += tj[r] * tj[c];
            }
            sandwich_product(ainv, w.meat.data(), w.plain.data(), w.prod.data(), p);
          }
          if (corrected) {
            for (int j = 1; j <= S; ++j)
              for (int r = 0; r < p; ++r) w.small.score[j][r + 1] = w.t[static_cast<Size>(j - 1) * p + r];
            for (int r = 1; r <= p; ++r)
              for (int c = 1; c <= p; ++c) {
                double s = 0.0;
                for (int j = 1; j <= S; ++j) s += w.small.bread[static_cast<Size>(j)][r][c];
                w.bsum[r][c] = s;
              }
            smallsample_meat(w.small, w.bsum, sandwich, w.dcor);
            for (int r = 0; r < p; ++r)
              for (int c = 0; c < p; ++c) w.meat[static_cast<Size>(r * p + c)] = w.dcor[r + 1][c + 1];
            sandwich_product(ainv, w.meat.data(), w.cov.data(), w.prod.data(), p);
          }
          const double *cov = corrected ? w.cov.data() : w.plain.data();
          const double *d = &st.cur[st.at(k, v, static_cast<Size>(p))];
          wald_row(k)[v] = fixed_wald(fm.centre.data(), d, cov, study, q, w);
          if (dii == 1) {
            // The inverse of the uncorrected scale-1 covariance, as the weights and the
            // stopping rule of the later scales read it.
            double *inv = &st.inv[st.at(k, v, pp)];
            // Reads w.plain after fixed_wald has run, which works because fixed_wald leaves that
            // buffer alone. If the factorisation fails, the inverse comes from a single-precision
            // matrix power of -1.
            if (!cholesky_inverse(w.plain.data(), inv, p, w.l.data())) {
              for (int r = 0; r < p; ++r)
                for (int c = 0; c < p; ++c)
                  w.af[r + 1][c + 1] = static_cast<float>(w.plain[static_cast<Size>(r * p + c)]);
              svdpow(w.af, w.ainvf, p, -1.0, w.svd);
              for (int r = 0; r < p; ++r)
                for (int c = 0; c < p; ++c) inv[r * p + c] = w.ainvf[r + 1][c + 1];
            }
          }
        }
      });

      // The maxima and the maps of this scale, then this scale's estimates become the last.
      for (int k = 0; k < nk; ++k) {
        const float *W = wald_row(k);
        if (sink) {
          sink->wald_map(resample(k), dii, W);
          sink->estimates(resample(k), dii, &st.cur[st.at(k, 1, static_cast<Size>(p))]);
        }
        for (int i = 0; i < 3; ++i)
          if (WrittenScales[i] == dii) {
            float most = 0.0f;
            // A statistic that is not a number is passed over: std::max keeps its first argument
            // when the comparison is false.
            for (int v = 1; v <= nv; ++v) most = std::max(most, std::fabs(W[v]));
            // The row is the position in which, not the resample number: with which = {2, 5, 8},
            // resample 5 at the third written scale goes to 1 * 3 + 2 = 5.
            out.max[(k0 + static_cast<Size>(k)) * 3 + static_cast<Size>(i)] = most;
            if (out.calibration) calibration_accumulate(*out.calibration, i, W, out.histograms.data());
          }
      }
      // Comes after the sink has read cur. The swap moves no data, and the old values now in cur
      // are overwritten in the next scale's first sweep.
      std::swap(st.cur, st.prev);
      Bandwidth = next_bandwidth(Bandwidth);
    }
  }
}

}  // namespace torva

namespace torva {

void run_fixed_resamples(const Run &run, const Study &study, const FweInputs &in, const Step1Results &s1,
                         const Neighbourhoods &nb, const TestOptions &tests, DMatrix &adjusted, const double *m,
                         const std::vector<int> &which, FweMaxima &out) {
  const int B = in.B, nv = run.NopointSur;
  const int K = fixed_refit_batch(nv, run.NoParam, run.NoSubject, B);
  const Size count = which.size();
  // Rounded up. The progress total counts voxel sweeps: one for the model, then per pass one for
  // the signed sums and three per scale. Ten resamples with K = 4 and six scales give 3 passes and
  // 1 + 3 * 19 = 58 sweeps. A sweep added to or removed from fixed_refit_resamples must be matched
  // here.
  const long passes = static_cast<long>((count + static_cast<Size>(K) - 1) / static_cast<Size>(K));
  char label[64];
  std::snprintf(label, sizeof label, "resample 0/%d", B);
  const ProgressScope progress(run, label, static_cast<long>(nv) * (1 + passes * (1 + 3 * NoScale)));
  FixedRefitModel fm;
  fixed_refit_model(run, s1, study, adjusted, m, fm);
  // Released before the first pass allocates its state, so the residuals and that state are not
  // held together.
  adjusted.reset();  // the model holds all the resamples need of them
  // Each call gets at most K positions and so makes a single pass; the label shows the number of
  // the last resample in it.
  for (Size k0 = 0; k0 < count; k0 += static_cast<Size>(K)) {
    const Size to = std::min(count, k0 + static_cast<Size>(K));
    std::snprintf(label, sizeof label, "resample %d/%d", which[to - 1], B);
    fixed_refit_resamples(run, fm, study, nb, tests.sandwich, in.options.seed, in.enumerated, which, k0, to, K, out);
  }
}

}  // namespace torva
