/*
 * Generates repeatable random problems and computes reference answers by other routes than the
 * reflections under test. A reflection may flip the sign of a whole row of R, so factors are
 * compared through their products R'R and A'A, which such flips leave alone. Those sums, and the
 * solution of the normal equations, are accumulated in long double.
 */
#include "problems.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "vectors.h"

namespace tt {

std::uint64_t Random::next() {
  // splitmix64
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}
// Keeps the top 53 bits, which a double holds exactly, so the result runs from 0 to 1 - 2^-53 and
// never reaches 1.
double Random::uniform() { return (next() >> 11) * 0x1p-53; }
double Random::symmetric() { return 2.0 * uniform() - 1.0; }
// Both ends are included: between(2, 5) takes the remainder by 4 and adds 0 to 3. It needs lo <=
// hi, since hi = lo - 1 would divide by zero.
int Random::between(int lo, int hi) {
  return lo + static_cast<int>(next() % static_cast<std::uint64_t>(hi - lo + 1));
}

Matrix random_matrix(Random &rng, int rows, int cols, int ld) {
  Matrix m(rows, cols, ld, std::numeric_limits<double>::quiet_NaN());
  for (int j = 1; j <= cols; ++j)
    for (int i = 1; i <= rows; ++i) m(i, j) = rng.symmetric();
  return m;
}

std::vector<double> random_vector(Random &rng, int n) {
  std::vector<double> v(n);
  for (auto &x : v) x = rng.symmetric();
  return v;
}

Matrix random_triangle(Random &rng, int n, int ld, double fill) {
  Matrix r(n, n, ld, fill);
  // Adding 2 puts the diagonal in [1, 3), away from zero, so back_substitute can divide by it.
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= j; ++i) r(i, j) = rng.symmetric() + (i == j ? 2.0 : 0.0);
  return r;
}

std::vector<long double> gram(const Matrix &a, int rows) {
  const int n = a.cols;
  std::vector<long double> g(static_cast<std::size_t>(n) * n, 0.0L);
  for (int j = 1; j <= n; ++j)
    for (int k = 1; k <= n; ++k) {
      long double s = 0.0L;
      for (int i = 1; i <= rows; ++i)
        s += static_cast<long double>(a(i, j)) * a(i, k);
      g[(j - 1) * n + (k - 1)] = s;
    }
  return g;
}

std::vector<long double> triangle_gram(const Matrix &r, int n) {
  std::vector<long double> g(static_cast<std::size_t>(n) * n, 0.0L);
  for (int j = 1; j <= n; ++j)
    for (int k = 1; k <= n; ++k) {
      long double s = 0.0L;
      // Row i of R is zero left of column i, so the sum stops at the smaller index and never reads
      // what is stored below the diagonal.
      for (int i = 1; i <= std::min(j, k); ++i)
        s += static_cast<long double>(r(i, j)) * r(i, k);
      g[(j - 1) * n + (k - 1)] = s;
    }
  return g;
}

double relative_gap(const std::vector<long double> &got,
                    const std::vector<long double> &ref) {
  if (got.size() != ref.size()) throw std::logic_error("size mismatch");
  long double scale = 0.0L, gap = 0.0L;
  for (std::size_t i = 0; i < ref.size(); ++i) {
    scale = std::max(scale, std::fabs(ref[i]));
    gap = std::max(gap, std::fabs(got[i] - ref[i]));
  }
  // The largest difference over the largest reference entry: {4, 2.5} against {4, 2} gives 0.5 / 4
  // = 0.125. An all-zero reference gives the absolute gap.
  return static_cast<double>(scale > 0 ? gap / scale : gap);
}

std::vector<double> back_substitute(const Matrix &r, int n,
                                    const std::vector<double> &z) {
  std::vector<double> b(n);
  // Runs upward because row i needs the solution entries after it; each diagonal element must be
  // nonzero.
  for (int i = n; i >= 1; --i) {
    double s = z[i - 1];
    for (int k = i + 1; k <= n; ++k) s -= r(i, k) * b[k - 1];
    b[i - 1] = s / r(i, i);
  }
  return b;
}

std::vector<long double> normal_equations(const Matrix &a, int rows,
                                          const std::vector<double> &y) {
  const int n = a.cols;
  std::vector<long double> g = gram(a, rows), rhs(n, 0.0L);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= rows; ++i) rhs[j - 1] += static_cast<long double>(a(i, j)) * y[i - 1];
  // Gaussian elimination with partial pivoting on the symmetric system.
  for (int c = 0; c < n; ++c) {
    // The row with the largest entry in column c becomes the pivot row, which keeps the factors f
    // at most 1 in size. The columns of A must be independent, or a pivot can be zero.
    int p = c;
    for (int i = c + 1; i < n; ++i)
      if (std::fabs(g[i * n + c]) > std::fabs(g[p * n + c])) p = i;
    for (int k = 0; k < n; ++k) std::swap(g[c * n + k], g[p * n + k]);
    std::swap(rhs[c], rhs[p]);
    for (int i = c + 1; i < n; ++i) {
      const long double f = g[i * n + c] / g[c * n + c];
      for (int k = c; k < n; ++k) g[i * n + k] -= f * g[c * n + k];
      rhs[i] -= f * rhs[c];
    }
  }
  std::vector<long double> b(n);
  for (int i = n - 1; i >= 0; --i) {
    long double s = rhs[i];
    for (int k = i + 1; k < n; ++k) s -= g[i * n + k] * b[k];
    b[i] = s / g[i * n + i];
  }
  return b;
}

bool same_array(const std::vector<double> &a, const std::vector<double> &b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_bits(a[i], b[i])) return false;
  return true;
}

double eps() { return std::numeric_limits<double>::epsilon(); }

}  // namespace tt
