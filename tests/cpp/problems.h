// Helpers shared by the property and exactness tests: deterministic random
// problems, padded arrays, and independent reference computations.
#ifndef TOLVANE_TESTS_PROBLEMS_H
#define TOLVANE_TESTS_PROBLEMS_H

#include <cstdint>
#include <vector>

namespace tt {

// Reproducible on every platform (unlike the standard distributions).
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  double uniform();             // [0, 1)
  double symmetric();           // [-1, 1)
  int between(int lo, int hi);  // inclusive

 private:
  std::uint64_t state_;
};

// A column-major matrix with its leading dimension.
struct Matrix {
  int rows = 0, cols = 0, ld = 0;
  std::vector<double> data;
  Matrix() = default;
  Matrix(int r, int c, int ldim, double fill = 0.0)
      : rows(r), cols(c), ld(ldim),
        data(static_cast<std::size_t>(ldim) * (c > 0 ? c : 0), fill) {}
  double &operator()(int i, int j) { return data[(i - 1) + (j - 1) * static_cast<std::size_t>(ld)]; }
  double operator()(int i, int j) const { return data[(i - 1) + (j - 1) * static_cast<std::size_t>(ld)]; }
};

Matrix random_matrix(Random &rng, int rows, int cols, int ld);
std::vector<double> random_vector(Random &rng, int n);

// An upper-triangular factor (strict lower part left as given in fill).
Matrix random_triangle(Random &rng, int n, int ld, double fill);

// C = A'A of the first `rows` rows of A's leading square, in long double.
std::vector<long double> gram(const Matrix &a, int rows);
// R'R of the upper triangle of R (n x n).
std::vector<long double> triangle_gram(const Matrix &r, int n);
// Largest absolute difference relative to the largest element of `ref`.
double relative_gap(const std::vector<long double> &got,
                    const std::vector<long double> &ref);

// Solves R b = z for the upper triangle of R.
std::vector<double> back_substitute(const Matrix &r, int n,
                                    const std::vector<double> &z);

// Least-squares coefficients of y on A via normal equations in long double;
// for well-conditioned A an independent reference.
std::vector<long double> normal_equations(const Matrix &a, int rows,
                                          const std::vector<double> &y);

// Bit patterns compared, NaN equal to NaN.
bool same_array(const std::vector<double> &a, const std::vector<double> &b);

double eps();

}  // namespace tt

#endif  // TOLVANE_TESTS_PROBLEMS_H
