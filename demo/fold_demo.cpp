// Folds a generated regression problem into the factor a block of rows at a
// time and prints the coefficients beside a one-shot solve of the whole
// problem (normal equations in extended precision).
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tolvane.h"

namespace {

struct Lcg {
  unsigned long long s = 20261221ULL;
  double next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return ((s >> 11) * 0x1p-53) * 2.0 - 1.0;
  }
};

}  // namespace

int main() {
  const int rows = 100000, block = 512, p = 4;  // p predictors plus intercept
  const double truth[p + 1] = {3.0, 1.5, -2.0, 0.25, 4.0};
  const int ncolr = p + 1, ldr = ncolr;
  std::vector<double> r(ldr * ncolr, 0.0), z(ncolr, 0.0), v(block), w(ncolr);
  std::vector<double> x(block * p), y(block);
  std::vector<long double> gram((p + 1) * (p + 1), 0.0L), rhs(p + 1, 0.0L);
  Lcg rng;

  for (int start = 0; start < rows; start += block) {
    const int nrow = rows - start < block ? rows - start : block;
    for (int i = 0; i < nrow; ++i) {
      double row[p + 1] = {1.0};
      y[i] = truth[0] + 0.1 * rng.next();
      for (int j = 0; j < p; ++j) {
        row[j + 1] = x[i + j * nrow] = 10.0 * rng.next();
        y[i] += truth[j + 1] * row[j + 1];
      }
      for (int a = 0; a <= p; ++a) {
        rhs[a] += static_cast<long double>(row[a]) * y[i];
        for (int b = 0; b <= p; ++b) gram[a * (p + 1) + b] += static_cast<long double>(row[a]) * row[b];
      }
    }
    const int ncolx = p, ldx = nrow;
    // Intercept mode: R has one column more than the block.
    rblock_(&ncolr, r.data(), &ldr, &nrow, &ncolx, x.data(), &ldx, v.data(), w.data(), z.data(), y.data());
  }

  std::vector<double> folded(ncolr);
  for (int i = ncolr - 1; i >= 0; --i) {
    double s = z[i];
    for (int k = i + 1; k < ncolr; ++k) s -= r[i + k * ldr] * folded[k];
    folded[i] = s / r[i + i * ldr];
  }
  // One-shot: Gaussian elimination on the normal equations.
  const int n = p + 1;
  for (int c = 0; c < n; ++c)
    for (int i = c + 1; i < n; ++i) {
      const long double f = gram[i * n + c] / gram[c * n + c];
      for (int k = c; k < n; ++k) gram[i * n + k] -= f * gram[c * n + k];
      rhs[i] -= f * rhs[c];
    }
  std::vector<long double> direct(n);
  for (int i = n - 1; i >= 0; --i) {
    long double s = rhs[i];
    for (int k = i + 1; k < n; ++k) s -= gram[i * n + k] * direct[k];
    direct[i] = s / gram[i * n + i];
  }

  std::printf("%d rows folded in blocks of %d rows (intercept mode)\n\n", rows, block);
  std::printf("%-12s %22s %22s %12s\n", "coefficient", "folded", "one-shot", "rel. diff");
  for (int j = 0; j < n; ++j) {
    const double d = static_cast<double>(direct[j]);
    std::printf("%-12s %22.15g %22.15g %12.2e\n", j == 0 ? "(Intercept)" : ("x" + std::to_string(j)).c_str(),
                folded[j], d, std::fabs(folded[j] - d) / std::fabs(d));
  }
  return 0;
}
