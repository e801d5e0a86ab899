// Small-sample corrections of the sandwich: the worked two-subject case, the eigenvalue cap,
// and agreement of the P x P form with the corrections applied to the residuals directly.
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "voxelfit/smallsample.h"

using namespace torva;

namespace {

using Mat = std::vector<std::vector<double>>;  // 0-based, reference arithmetic only

Mat zeros(int r, int c) { return Mat(r, std::vector<double>(c, 0.0)); }
Mat identity(int n) {
  Mat m = zeros(n, n);
  for (int i = 0; i < n; ++i) m[i][i] = 1.0;
  return m;
}
Mat mul(const Mat &a, const Mat &b) {
  Mat m = zeros(static_cast<int>(a.size()), static_cast<int>(b[0].size()));
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < b[0].size(); ++j)
      for (std::size_t k = 0; k < b.size(); ++k) m[i][j] += a[i][k] * b[k][j];
  return m;
}
Mat transpose(const Mat &a) {
  Mat m = zeros(static_cast<int>(a[0].size()), static_cast<int>(a.size()));
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < a[0].size(); ++j) m[j][i] = a[i][j];
  return m;
}
Mat add(const Mat &a, const Mat &b, double f = 1.0) {
  Mat m = a;
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < a[0].size(); ++j) m[i][j] += f * b[i][j];
  return m;
}
Mat inverse(Mat a) {  // Gauss-Jordan with partial pivoting
  const int n = static_cast<int>(a.size());
  Mat r = identity(n);
  for (int c = 0; c < n; ++c) {
    int piv = c;
    for (int i = c + 1; i < n; ++i)
      if (std::fabs(a[i][c]) > std::fabs(a[piv][c])) piv = i;
    std::swap(a[c], a[piv]);
    std::swap(r[c], r[piv]);
    const double d = a[c][c];
    for (int k = 0; k < n; ++k) a[c][k] /= d, r[c][k] /= d;
    for (int i = 0; i < n; ++i)
      if (i != c) {
        const double f = a[i][c];
        for (int k = 0; k < n; ++k) a[i][k] -= f * a[c][k], r[i][k] -= f * r[c][k];
      }
  }
  return r;
}
// Principal square root of a matrix without eigenvalues on the closed negative axis, by the
// Denman-Beavers iteration (no eigen decomposition, unlike the code under test).
Mat sqrtm(const Mat &a) {
  Mat y = a, z = identity(static_cast<int>(a.size()));
  for (int it = 0; it < 40; ++it) {
    const Mat yi = inverse(y), zi = inverse(z);
    Mat y2 = add(y, zi), z2 = add(z, yi);
    for (auto &row : y2)
      for (double &v : row) v *= 0.5;
    for (auto &row : z2)
      for (double &v : row) v *= 0.5;
    y = y2;
    z = z2;
  }
  return y;
}

// A 1-based double** view of a P x P matrix held by the work record or by the test.
struct Rows {
  std::vector<double> data;
  std::vector<double *> rows;
  Rows(const Mat &m) : data(m.size() * (m.size() + 1)), rows(m.size() + 1) {
    const std::size_t n = m.size();
    for (std::size_t r = 1; r <= n; ++r) {
      rows[r] = data.data() + (r - 1) * (n + 1);
      for (std::size_t c = 1; c <= n; ++c) rows[r][c] = m[r - 1][c - 1];
    }
  }
  double **get() { return rows.data(); }
};

void load(SmallSampleWork &w, int j, const Mat &g, const std::vector<double> &s) {
  for (int r = 1; r <= w.order; ++r) {
    w.score[j][r] = s[static_cast<std::size_t>(r - 1)];
    for (int c = 1; c <= w.order; ++c) w.bread[j][r][c] = g[static_cast<std::size_t>(r - 1)][static_cast<std::size_t>(c - 1)];
  }
}

std::vector<double> adjust(SmallSampleWork &w, const Mat &B, const Mat &G, const std::vector<double> &s,
                           SandwichKind kind, bool *capped) {
  Rows b(B), g(G);
  smallsample_prepare(w, b.get());
  std::vector<double> in(s.size() + 1), out(s.size() + 1);
  for (std::size_t i = 0; i < s.size(); ++i) in[i + 1] = s[i];
  *capped = smallsample_adjust(w, g.get(), in.data(), out.data(), kind);
  return std::vector<double>(out.begin() + 1, out.end());
}

// Deterministic pseudo-random numbers in [-1, 1).
struct Draws {
  std::uint64_t x = 0x243F6A8885A308D3ULL;
  double next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<double>(x >> 11) * 0x1p-52 - 1.0;
  }
};

}  // namespace

// Two subjects with one image each, one coefficient (the intercept), W = 1, residuals +1 and
// -1: B = 2, G_j = 1, s_j = +-1. The sandwich B^-1 D B^-1 is 0.5 plain, 1.0 with kc (each
// residual times (1 - 1/2)^(-1/2)) and 2.0 with md (times (1 - 1/2)^(-1)).
TEST(SmallSample, WorkedTwoSubjectCase) {
  struct Case { const char *name; SandwichKind kind; double covariance; };
  const Case cases[] = {{"none", SandwichKind::none, 0.5}, {"kc", SandwichKind::kc, 1.0},
                        {"md", SandwichKind::md, 2.0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SmallSampleWork w(2, 1);
    load(w, 1, {{1.0}}, {1.0});
    load(w, 2, {{1.0}}, {-1.0});
    Rows B(Mat{{2.0}}), D(Mat{{-7.0}});
    EXPECT_EQ(smallsample_meat(w, B.get(), c.kind, D.get()), 0);
    EXPECT_NEAR(0.5 * D.get()[1][1] * 0.5, c.covariance, 1e-14);
  }
}

// Random three-coefficient case (intercept, group, time; four subjects with 1 to 4 images and
// non-diagonal positive definite W_j): the P x P adjustment of s_j = X_j^T W_j r_j equals
// X_j^T W_j (I - H_jj)^(-a) r_j with H_jj = X_j B^-1 X_j^T W_j, computed here on the n_j x n_j
// form with an independent matrix square root; and for md the whole sandwich equals
// sum_j (B - G_j)^-1 s_j s_j^T (B - G_j)^-1.
TEST(SmallSample, AgreesWithResidualForm) {
  Draws rnd;
  const int P = 3, nsub = 4;
  const int images[nsub] = {3, 1, 4, 2};
  std::vector<Mat> X, W, G;
  std::vector<std::vector<double>> r;
  Mat B = zeros(P, P);
  for (int j = 0; j < nsub; ++j) {
    const int n = images[j];
    Mat x = zeros(n, P), l = zeros(n, n), rr = zeros(n, 1);
    double t = 0.0;
    for (int a = 0; a < n; ++a) {
      x[a] = {1.0, j % 2 ? 1.0 : 0.0, t};
      t += 0.7 + 0.5 * rnd.next();
      rr[a][0] = 2.0 * rnd.next();
      for (int b = 0; b < n; ++b) l[a][b] = rnd.next();
    }
    Mat w = add(mul(l, transpose(l)), identity(n), 0.5);
    X.push_back(x);
    W.push_back(w);
    r.push_back({});
    for (int a = 0; a < n; ++a) r.back().push_back(rr[a][0]);
    G.push_back(mul(mul(transpose(x), w), x));
    B = add(B, G.back());
  }
  const Mat Binv = inverse(B);

  for (SandwichKind kind : {SandwichKind::kc, SandwichKind::md}) {
    SCOPED_TRACE(kind == SandwichKind::kc ? "kc" : "md");
    SmallSampleWork w(nsub, P);
    Mat mdref = zeros(P, P);
    for (int j = 0; j < nsub; ++j) {
      const int n = images[j];
      const Mat xtw = mul(transpose(X[j]), W[j]);
      Mat rcol = zeros(n, 1);
      for (int a = 0; a < n; ++a) rcol[a][0] = r[j][static_cast<std::size_t>(a)];
      const Mat s = mul(xtw, rcol);
      const Mat H = mul(mul(X[j], Binv), xtw);
      const Mat M = inverse(add(identity(n), H, -1.0));
      const Mat want = mul(xtw, mul(kind == SandwichKind::kc ? sqrtm(M) : M, rcol));

      std::vector<double> sv = {s[0][0], s[1][0], s[2][0]};
      bool capped = true;
      const std::vector<double> got = adjust(w, B, G[static_cast<std::size_t>(j)], sv, kind, &capped);
      EXPECT_FALSE(capped);
      for (int i = 0; i < P; ++i) EXPECT_NEAR(got[static_cast<std::size_t>(i)], want[i][0], 1e-11 * (1.0 + std::fabs(want[i][0])));

      load(w, j + 1, G[static_cast<std::size_t>(j)], sv);
      const Mat bg = inverse(add(B, G[static_cast<std::size_t>(j)], -1.0));
      mdref = add(mdref, mul(mul(mul(bg, s), transpose(s)), bg));
    }
    if (kind == SandwichKind::md) {
      Rows Bm(B), D(zeros(P, P));
      EXPECT_EQ(smallsample_meat(w, Bm.get(), kind, D.get()), 0);
      Mat Dm = zeros(P, P);
      for (int a = 0; a < P; ++a)
        for (int b = 0; b < P; ++b) Dm[a][b] = D.get()[a + 1][b + 1];
      const Mat K = mul(mul(Binv, Dm), Binv);
      for (int a = 0; a < P; ++a)
        for (int b = 0; b < P; ++b) EXPECT_NEAR(K[a][b], mdref[a][b], 1e-11 * (1.0 + std::fabs(mdref[a][b])));
    }
  }
}

// A subject that carries (nearly) all the information on a combination of coefficients: the
// eigenvalue mu of B^(-1/2) G B^(-1/2) is lowered to 0.99, so the factor is at most
// 0.01^(-1/2) = 10 (kc) or 0.01^-1 = 100 (md), the caller is told, and nothing is NaN.
// B and G share the eigenvectors (1, 1)/sqrt2 and (1, -1)/sqrt2 here, so the expected
// values follow by hand: s = (1, 0) splits into halves along them.
TEST(SmallSample, EigenvalueCap) {
  struct Case {
    const char *name;
    Mat B, G;
    std::vector<double> s;
    SandwichKind kind;
    bool capped;
    std::vector<double> want;
  };
  const double r2 = std::sqrt(2.0);
  const Case cases[] = {
      {"mu 0.5, below the cap", {{2.0}}, {{1.0}}, {0.75}, SandwichKind::kc, false, {0.75 * r2}},
      {"mu exactly at the cap is not capped", {{1.0}}, {{0.99}}, {1.0}, SandwichKind::md, false, {100.0}},
      {"mu 0.999 capped (kc)", {{1.0}}, {{0.999}}, {-2.0}, SandwichKind::kc, true, {-20.0}},
      {"mu 1 (all information in one subject)", {{4.0}}, {{4.0}}, {0.5}, SandwichKind::md, true, {50.0}},
      {"mu above 1 (G beyond B)", {{1.0}}, {{1.7}}, {1.0}, SandwichKind::kc, true, {10.0}},
      // B = R diag(2, 4) R^T, G = R diag(1, 4) R^T with R the 45-degree rotation: the mu are
      // 1/2 and 1 along the two directions.
      {"one direction capped (kc)", {{3.0, -1.0}, {-1.0, 3.0}}, {{2.5, -1.5}, {-1.5, 2.5}}, {1.0, 0.0},
       SandwichKind::kc, true, {(r2 + 10.0) / 2.0, (r2 - 10.0) / 2.0}},
      {"one direction capped (md)", {{3.0, -1.0}, {-1.0, 3.0}}, {{2.5, -1.5}, {-1.5, 2.5}}, {1.0, 0.0},
       SandwichKind::md, true, {51.0, -49.0}},
      // A coefficient without information (a covariate that is 0 for every image): B is
      // singular; that direction passes unchanged instead of becoming NaN.
      {"singular B", {{2.0, 0.0}, {0.0, 0.0}}, {{1.0, 0.0}, {0.0, 0.0}}, {1.0, 0.5}, SandwichKind::kc, false,
       {r2, 0.5}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SmallSampleWork w(1, static_cast<int>(c.s.size()));
    bool capped = !c.capped;
    const std::vector<double> got = adjust(w, c.B, c.G, c.s, c.kind, &capped);
    EXPECT_EQ(capped, c.capped);
    for (std::size_t i = 0; i < c.s.size(); ++i) {
      EXPECT_TRUE(std::isfinite(got[i]));
      EXPECT_NEAR(got[i], c.want[i], 1e-12 * (1.0 + std::fabs(c.want[i])));
    }
  }
  // The meat counts the capped subjects.
  SmallSampleWork w(3, 1);
  load(w, 1, {{0.995}}, {1.0});
  load(w, 2, {{0.004}}, {1.0});
  load(w, 3, {{0.001}}, {1.0});
  Rows B(Mat{{1.0}}), D(Mat{{0.0}});
  EXPECT_EQ(smallsample_meat(w, B.get(), SandwichKind::md, D.get()), 1);
  EXPECT_TRUE(std::isfinite(D.get()[1][1]));
}

// The eigen decomposition rebuilds its matrix from orthonormal vectors, also with a repeated
// eigenvalue and a zero matrix.
TEST(SmallSample, SymmetricEigenDecomposition) {
  const Mat cases[] = {
      {{4.0, 1.25, -0.5, 0.0}, {1.25, 3.0, 0.75, 2.0}, {-0.5, 0.75, -1.0, 0.3}, {0.0, 2.0, 0.3, 0.625}},
      {{2.0, 1.0, 1.0}, {1.0, 2.0, 1.0}, {1.0, 1.0, 2.0}},  // eigenvalues 4, 1, 1
      {{0.0, 0.0}, {0.0, 0.0}},
  };
  for (const Mat &m : cases) {
    const int n = static_cast<int>(m.size());
    SCOPED_TRACE(n);
    Rows a(m), v(zeros(n, n)), scratch(zeros(n, n));
    std::vector<double> d(static_cast<std::size_t>(n) + 1);
    symeig(a.get(), n, d.data(), v.get(), scratch.get());
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j) {
        double rebuilt = 0.0, gram = 0.0;
        for (int k = 1; k <= n; ++k) {
          rebuilt += v.get()[i][k] * d[static_cast<std::size_t>(k)] * v.get()[j][k];
          gram += v.get()[k][i] * v.get()[k][j];
        }
        EXPECT_NEAR(rebuilt, m[static_cast<std::size_t>(i - 1)][static_cast<std::size_t>(j - 1)], 1e-13);
        EXPECT_NEAR(gram, i == j ? 1.0 : 0.0, 1e-14);
      }
  }
}
