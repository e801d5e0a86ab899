// Working correlation: the covariance across response components and one exponential
// temporal correlation parameter per component, from one voxel's residuals.
#include <cmath>

#include "voxelfit/voxelfit.h"

namespace torva {

namespace {

// P = integer part of 0.5 * sum_j T_j (T_j - 1), formed in double.
int pair_count(const int *TimeCount, int nsubject) {
  double s = 0.0;
  for (int j = 1; j <= nsubject; ++j)
    s += static_cast<double>(TimeCount[j]) * (static_cast<double>(TimeCount[j]) - 1.0);
  return static_cast<int>(0.5 * s);
}

}  // namespace

FitSizes fit_sizes(const int *TimeCount, int nsubject, int total_images, int dimspd, int nparam,
                   int nconstraint, SandwichKind sandwich) {
  FitSizes z;
  z.nsubject = nsubject;
  z.total_images = total_images;
  z.dimspd = dimspd;
  z.nparam = nparam;
  z.nconstraint = nconstraint;
  int most = 0;
  for (int j = 1; j <= nsubject; ++j) most = TimeCount[j] > most ? TimeCount[j] : most;
  z.block = most * dimspd;
  z.pairs = pair_count(TimeCount, nsubject);
  z.sandwich = sandwich;
  return z;
}

FitSizes run_fit_sizes(const Run &run, const int *TimeCount, SandwichKind sandwich) {
  return fit_sizes(TimeCount, run.NoSubject, run.TotalImg, run.DimSPD, run.NoParam, run.NoConstraint, sandwich);
}

FitSizes run_block_sizes(const Run &run, int block, SandwichKind sandwich) {
  FitSizes z = fit_sizes(nullptr, 0, run.TotalImg, run.DimSPD, run.NoParam, run.NoConstraint, sandwich);
  z.nsubject = run.NoSubject;
  z.block = block;
  return z;
}

CorrWork::CorrWork(const FitSizes &z) {
  AllocateArrays allocate;
  arrays(allocate, z);
}

template <class Each>
void CorrWork::arrays(Each &each, const FitSizes &z) {
  pairs = z.pairs;
  each(whitened, 1, z.total_images, 1, z.dimspd);
  each(inv_sqrt, 1, z.dimspd, 1, z.dimspd);
  each(pair_table, 1, z.pairs, 1, z.dimspd + 1);
  each(column, 1, z.pairs, 1, 2);
  svd.arrays(each, z.dimspd);
  each(kept_pair, 1, z.pairs);
  each(kept_value, 1, z.pairs);
}
template void CorrWork::arrays(AllocateArrays &, const FitSizes &);
template void CorrWork::arrays(CountArrays &, const FitSizes &);

void estimate_working_corr(const FitSizes &z, double *Residual, int *TimeCount,
                           float **CompCovariance, float **CorrParam, float **TimePoint,
                           int *ImageOffset, CorrWork &w) {
  const int P = w.pairs, dimspd = z.dimspd, nsubject = z.nsubject, total = z.total_images;
  for (int l = 1; l <= dimspd; ++l)
    for (int m = 1; m <= dimspd; ++m) {
      CompCovariance[l][m] = 0.0f;
      CorrParam[l][m] = 0.0f;
    }

  // Pooled cross products; the running sums are stored back in single precision after
  // every addition, which the low bits of Sigma (and everything after it) depend on.
  for (int j = 1; j <= nsubject; ++j)
    for (int k = 1; k <= TimeCount[j]; ++k) {
      const int i = ImageOffset[j - 1] + k;
      const double *e = Residual + (i - 1) * dimspd;  // e[c], c = 1..DimSPD
      for (int l = 1; l <= dimspd; ++l)
        for (int m = 1; m <= dimspd; ++m)
          CompCovariance[l][m] =
              static_cast<float>(static_cast<double>(CompCovariance[l][m]) + e[l] * e[m]);
    }
  // The divisor counts every regression parameter of the voxel, NoCovariate per component.
  const double divisor = static_cast<double>(total - z.nparam);
  for (int l = 1; l <= dimspd; ++l)
    for (int m = 1; m <= dimspd; ++m)
      CompCovariance[l][m] = static_cast<float>(static_cast<double>(CompCovariance[l][m]) / divisor);

  float **S = w.inv_sqrt;
  svdpow(CompCovariance, S, dimspd, -0.5, w.svd);

  double **u = w.whitened;
  for (int i = 1; i <= total; ++i) {
    const double *e = Residual + (i - 1) * dimspd;
    for (int l = 1; l <= dimspd; ++l) {
      double s = 0.0;
      for (int m = 1; m <= dimspd; ++m) s += static_cast<double>(S[l][m]) * e[m];
      u[i][l] = s;
    }
  }

  double **table = w.pair_table;
  int row = 0;
  for (int j = 1; j <= nsubject; ++j) {
    const int a = ImageOffset[j - 1];
    for (int k = 1; k <= TimeCount[j] - 1; ++k)
      for (int l = k + 1; l <= TimeCount[j]; ++l) {
        ++row;
        table[row][1] = std::fabs(TimePoint[j][k] - TimePoint[j][l]);
        for (int c = 1; c <= dimspd; ++c) table[row][1 + c] = u[a + k][c] * u[a + l][c];
      }
  }

  if (P < 1) return;  // no subject has two images: every alpha_c stays 0
  for (int c = 1; c <= dimspd; ++c)
    CorrParam[c][c] = static_cast<float>(
        fit_corr_param(table, c, P, w.column, w.powers, w.kept_pair, w.kept_value));
}

void estimate_working_corr(const FitSizes &z, double *Residual, int *TimeCount,
                           float **CompCovariance, float **CorrParam, float **TimePoint,
                           int *ImageOffset) {
  CorrWork w(z);
  estimate_working_corr(z, Residual, TimeCount, CompCovariance, CorrParam, TimePoint, ImageOffset, w);
}

namespace {

// The bracket and tolerance of the correlation-parameter search.
constexpr double BracketLow = 0.0, BracketStart = 0.25, BracketHigh = 0.99, SearchTol = 0.001;

struct TableSearch {
  double **column;
  int P;
  const CorrPowerTable *powers;
  const int *kept_pair;      // 1..kept: the rows corr_objective counts, in increasing order
  const double *kept_value;  // 1..kept: their products
  int kept;
};

// corr_objective with alpha^d_p read from the table where the node is in it.
double table_objective(double alpha, long node, void *context) {
  const TableSearch &t = *static_cast<const TableSearch *>(context);
  const CorrPowerTable &table = *t.powers;
  const double *power = nullptr;
  if (node >= 0 && node < table.nodes) {
    power = table.power[node];
  } else {
    // On the spine beyond the full levels: node 2^k, or -k from GoldsectMaxDepth on.
    int step = 0;
    if (node <= -GoldsectMaxDepth) step = static_cast<int>(-node);
    else if (node > 0 && (node & (node - 1)) == 0)
      while ((1L << step) < node) ++step;
    if (step > table.depth && step <= GoldsectMaxSteps) power = table.spine_power[step];
  }
  if (!power) return corr_objective(alpha, t.column, t.P);
  // corr_objective's sum over the same rows in the same order.
  double q = 0.0;
  for (int i = 1; i <= t.kept; ++i) {
    const double diff = t.kept_value[i] - power[t.kept_pair[i]];
    q += diff * diff;
  }
  return q;
}

}  // namespace

namespace {

constexpr int MaxPowerDepth = 12;
static_assert(MaxPowerDepth + 1 < GoldsectMaxDepth, "the spine continues the full levels");

// The table's bytes: per node and per spine step a row of P powers, its row handle and its
// trial point.
std::size_t powers_bytes(long P, int depth) {
  const std::size_t rows = (std::size_t(1) << (depth + 1)) + (GoldsectMaxSteps - depth);
  return rows * (static_cast<std::size_t>(P) * sizeof(double) + 2 * sizeof(double));
}

int powers_depth(long P, std::size_t max_bytes) {
  int depth = 0;
  if (P < 1) return 0;
  for (int d = 1; d <= MaxPowerDepth && powers_bytes(P, d) <= max_bytes; ++d) depth = d;
  return depth;
}

}  // namespace

std::size_t corr_powers_bytes(long P, std::size_t max_bytes) {
  const int depth = powers_depth(P, max_bytes);
  return depth == 0 ? 0 : powers_bytes(P, depth);
}

void build_corr_powers(const Run &run, const int *TimeCount, float **TimePoint, std::size_t max_bytes,
                       CorrPowerTable &t) {
  t = CorrPowerTable();
  const int P = pair_count(TimeCount, run.NoSubject);
  t.pairs = P;
  if (P < 1) return;
  const int depth = powers_depth(P, max_bytes);
  if (depth == 0) return;
  t.depth = depth;
  t.nodes = 1 << (depth + 1);
  t.point = DVector(0, t.nodes - 1);
  goldsect_trial_points(BracketLow, BracketStart, BracketHigh, depth, t.point);
  // The gaps exactly as the pair table holds them: float differences, widened.
  DVector gap(1, P);
  int row = 0;
  for (int j = 1; j <= run.NoSubject; ++j)
    for (int k = 1; k <= TimeCount[j] - 1; ++k)
      for (int l = k + 1; l <= TimeCount[j]; ++l)
        gap[++row] = static_cast<double>(std::fabs(TimePoint[j][k] - TimePoint[j][l]));
  t.power = DMatrix(0, t.nodes - 1, 1, P);
  for (int node = 0; node < t.nodes; ++node)
    for (int p = 1; p <= P; ++p) t.power[node][p] = std::pow(t.point[node], gap[p]);
  t.spine_point = DVector(1, GoldsectMaxSteps);
  goldsect_spine_points(BracketLow, BracketStart, BracketHigh, GoldsectMaxSteps, t.spine_point);
  t.spine_power = DMatrix(depth + 1, GoldsectMaxSteps, 1, P);
  for (int k = depth + 1; k <= GoldsectMaxSteps; ++k)
    for (int p = 1; p <= P; ++p) t.spine_power[k][p] = std::pow(t.spine_point[k], gap[p]);
}

double fit_corr_param(double **PairTable, int c, int P, double **column,
                      const CorrPowerTable *powers, int *kept_pair, double *kept_value) {
  for (int p = 1; p <= P; ++p) {
    column[p][1] = PairTable[p][1];
    column[p][2] = PairTable[p][c + 1];
  }
  double alpha = 0.0;
  if (powers && powers->nodes > 0 && powers->pairs == P) {
    int kept = 0;
    for (int p = 1; p <= P; ++p)
      if (std::fabs(column[p][2]) < 3.0) {
        ++kept;
        kept_pair[kept] = p;
        kept_value[kept] = column[p][2];
      }
    TableSearch t{column, P, powers, kept_pair, kept_value, kept};
    goldsect_nodes(BracketLow, BracketStart, BracketHigh, table_objective, &t, SearchTol, &alpha);
  } else {
    goldsect(BracketLow, BracketStart, BracketHigh, corr_objective, SearchTol, &alpha, column, P);
  }
  return alpha;
}

double fit_corr_param(double **PairTable, int c, int P, double **column,
                      const CorrPowerTable *powers) {
  IVector kept_pair(1, P);
  DVector kept_value(1, P);
  return fit_corr_param(PairTable, c, P, column, powers, kept_pair, kept_value);
}

double fit_corr_param(double **PairTable, int c, int P, double **column) {
  return fit_corr_param(PairTable, c, P, column, nullptr, nullptr, nullptr);
}

double fit_corr_param(double **PairTable, int c, int P) {
  DMatrix column(1, P, 1, 2);
  return fit_corr_param(PairTable, c, P, column);
}

double corr_objective(double alpha, double **table, int P) {
  double q = 0.0;
  for (int p = 1; p <= P; ++p) {
    const double r = table[p][2];
    // Large products (|r| >= 3) are outliers of the correlation model and are left out;
    // a product that is not a number fails the comparison and is left out as well.
    if (std::fabs(r) < 3.0) {
      const double diff = r - std::pow(alpha, table[p][1]);
      q += diff * diff;
    }
  }
  return q;
}

}  // namespace torva
