// Folding and re-triangularisation checked against independent computations
// in extended precision, under whichever BLAS is loaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "harness.h"
#include "problems.h"
#include "vectors.h"

namespace tt {
namespace {

// The running state of a fit: after each fold, R'R is the Gram matrix of the rows so far and R'z
// is their X'y.
struct Fold {
  Matrix r;
  std::vector<double> z;
};

// Folds the block (x, y) into (r, z) through the library; x and y are
// consumed copies.
void fold(Fold &f, Matrix x, std::vector<double> y) {
  // A factor with one column more than x selects intercept mode. The workspaces get at least one
  // element so that their pointers stay valid for an empty block.
  const int ncolr = f.r.cols, ldr = f.r.ld, nrow = x.rows, ncolx = x.cols,
            ldx = x.ld;
  std::vector<double> v(std::max(nrow, 1)), w(std::max(ncolr, 1));
  rblock()(&ncolr, f.r.data.data(), &ldr, &nrow, &ncolx, x.data.data(), &ldx,
           v.data(), w.data(), f.z.data(), y.data());
}

// The leading dimension is two more than n, so code that steps between columns by n instead of ldr
// gives wrong results.
Fold zero_factor(int n) { return Fold{Matrix(n, n, n + 2, 0.0), std::vector<double>(n, 0.0)}; }

// Stacks the rows of a and b.
Matrix stack(const Matrix &a, const Matrix &b) {
  // Both inputs must have the same number of columns.
  Matrix s(a.rows + b.rows, a.cols, a.rows + b.rows);
  for (int j = 1; j <= a.cols; ++j) {
    for (int i = 1; i <= a.rows; ++i) s(i, j) = a(i, j);
    for (int i = 1; i <= b.rows; ++i) s(a.rows + i, j) = b(i, j);
  }
  return s;
}

// The ones go first because intercept mode keeps the intercept in the factor's first column.
Matrix with_ones(const Matrix &x) {
  Matrix m(x.rows, x.cols + 1, x.rows);
  for (int i = 1; i <= x.rows; ++i) {
    m(i, 1) = 1.0;
    for (int j = 1; j <= x.cols; ++j) m(i, j + 1) = x(i, j);
  }
  return m;
}

// R'z against X'y, both as long double vectors.
std::vector<long double> rtz(const Matrix &r, const std::vector<double> &z) {
  // Only entries on or above the diagonal are read. Flipping the sign of a row of R together with
  // its entry of z leaves R'z unchanged, so factors that differ only in such signs compare equal.
  std::vector<long double> out(r.cols, 0.0L);
  for (int k = 1; k <= r.cols; ++k)
    for (int i = 1; i <= k; ++i) out[k - 1] += static_cast<long double>(r(i, k)) * z[i - 1];
  return out;
}
std::vector<long double> xty(const Matrix &x, const std::vector<double> &y) {
  std::vector<long double> out(x.cols, 0.0L);
  for (int k = 1; k <= x.cols; ++k)
    for (int i = 1; i <= x.rows; ++i) out[k - 1] += static_cast<long double>(x(i, k)) * y[i - 1];
  return out;
}

struct Shape {
  int nrow, ncol;
};

void PrintTo(const Shape &s, std::ostream *os) { *os << s.nrow << "x" << s.ncol; }

class OneBlock : public ::testing::TestWithParam<Shape> {};

TEST_P(OneBlock, FromZeroGivesGramAndNonPositiveDiagonal) {
  const Shape s = GetParam();
  // The seed depends on the shape, so each case has its own repeatable data: 5x3 uses 1000 + 155 +
  // 3 = 1158.
  Random rng(1000 + s.nrow * 31 + s.ncol);
  const Matrix x = random_matrix(rng, s.nrow, s.ncol, s.nrow + 1);
  const std::vector<double> y = random_vector(rng, s.nrow);
  Fold f = zero_factor(s.ncol);
  // The call is written out instead of using fold(), which would discard the transformed y that
  // the length check needs.
  std::vector<double> y_out = y;
  {
    Matrix xc = x;
    const int ncolr = s.ncol, ldr = f.r.ld, ldx = xc.ld;
    std::vector<double> v(s.nrow), w(s.ncol);
    rblock()(&ncolr, f.r.data.data(), &ldr, &s.nrow, &ncolr, xc.data.data(),
             &ldx, v.data(), w.data(), f.z.data(), y_out.data());
  }
  // The tolerance grows with the problem: 300x20 allows 32 * 320 = 10240 times eps().
  const double tol = 32 * eps() * (s.nrow + s.ncol);
  EXPECT_LE(relative_gap(triangle_gram(f.r, s.ncol), gram(x, s.nrow)), tol);
  EXPECT_LE(relative_gap(rtz(f.r, f.z), xty(x, y)), tol);
  // Zero is allowed because a block with fewer rows than columns cannot fill every diagonal: 3x5
  // has rank 3 at most.
  for (int j = 1; j <= s.ncol; ++j) EXPECT_LE(f.r(j, j), 0.0) << j;
  // The reflections are orthogonal: the response's length is kept, split
  // between z and the transformed block responses.
  long double before = 0, after = 0;
  // z starts at zero, so y alone carries the length before the fold.
  for (double v : y) before += static_cast<long double>(v) * v;
  for (double v : f.z) after += static_cast<long double>(v) * v;
  for (double v : y_out) after += static_cast<long double>(v) * v;
  EXPECT_NEAR(static_cast<double>(after / before), 1.0, tol);
}

INSTANTIATE_TEST_SUITE_P(Shapes, OneBlock,
                         ::testing::Values(Shape{1, 1}, Shape{5, 3}, Shape{3, 5},
                                           Shape{40, 7}, Shape{300, 20}));

// Folding 11 rows and then 17 must give the same fit as folding all 28 at once. The comparison
// goes through R'R and R'z, which do not depend on the signs of the factor's rows.
TEST(TwoBlocks, MatchStackedBlock) {
  Random rng(7);
  const int n = 6;
  const Matrix a = random_matrix(rng, 11, n, 13), b = random_matrix(rng, 17, n, 17);
  const std::vector<double> ya = random_vector(rng, 11), yb = random_vector(rng, 17);
  Fold twice = zero_factor(n), once = zero_factor(n);
  fold(twice, a, ya);
  fold(twice, b, yb);
  std::vector<double> y = ya;
  y.insert(y.end(), yb.begin(), yb.end());
  fold(once, stack(a, b), y);
  const double tol = 64 * eps() * (28 + n);
  EXPECT_LE(relative_gap(triangle_gram(twice.r, n), triangle_gram(once.r, n)), tol);
  EXPECT_LE(relative_gap(rtz(twice.r, twice.z), rtz(once.r, once.z)), tol);
}

TEST(TwoBlocks, InterceptModeMatchesStackedBlock) {
  Random rng(8);
  const Matrix a = random_matrix(rng, 9, 3, 9), b = random_matrix(rng, 4, 3, 4);
  const std::vector<double> ya = random_vector(rng, 9), yb = random_vector(rng, 4);
  // Three predictors and the intercept make four columns. The blocks passed in have three, which
  // selects intercept mode in both folds.
  Fold f = zero_factor(4);
  fold(f, a, ya);
  fold(f, b, yb);
  // The reference is computed straight from the data with its ones column written out, not from a
  // second fold.
  const Matrix all = with_ones(stack(a, b));
  std::vector<double> y = ya;
  y.insert(y.end(), yb.begin(), yb.end());
  const double tol = 64 * eps() * 20;
  EXPECT_LE(relative_gap(triangle_gram(f.r, 4), gram(all, all.rows)), tol);
  EXPECT_LE(relative_gap(rtz(f.r, f.z), xty(all, y)), tol);
}

TEST(InterceptMode, MatchesExplicitOnesColumn) {
  for (const bool from_zero : {true, false}) {
    SCOPED_TRACE(from_zero ? "from zero" : "from a factor");
    Random rng(from_zero ? 21 : 22);
    const int p = 4, nrow = 25;
    Fold implicit = zero_factor(p + 1);
    if (!from_zero) implicit.r = random_triangle(rng, p + 1, p + 3, 0.0), implicit.z = random_vector(rng, p + 1);
    // Copied before either fold, so both modes start from identical values, including the random
    // factor of the second pass.
    Fold explicit_ones = implicit;
    const Matrix x = random_matrix(rng, nrow, p, nrow);
    const std::vector<double> y = random_vector(rng, nrow);
    fold(implicit, x, y);
    fold(explicit_ones, with_ones(x), y);
    // Entries are compared directly and not through R'R, so the two modes must also agree in the
    // sign of every row.
    for (int j = 1; j <= p + 1; ++j) {
      for (int i = 1; i <= j; ++i)
        EXPECT_NEAR(implicit.r(i, j), explicit_ones.r(i, j), 64 * eps() * nrow) << i << "," << j;
      EXPECT_NEAR(implicit.z[j - 1], explicit_ones.z[j - 1], 64 * eps() * nrow) << j;
    }
  }
}

TEST(InterceptMode, FirstColumnCentresTheBlock) {
  Random rng(23);
  const int nrow = 9;
  const Matrix x = random_matrix(rng, nrow, 2, nrow);
  const std::vector<double> y = random_vector(rng, nrow);
  // A one-column factor folds only the ones column.
  Fold f = zero_factor(1);
  std::vector<double> y_out = y;
  Matrix xc = x;
  // ncolx = 0 with ncolr = 1 leaves the intercept as the only column. xc is still passed so that
  // the last check can show it unchanged.
  const int ncolr = 1, ncolx = 0, ldr = f.r.ld, ldx = nrow;
  std::vector<double> v(nrow), w(1);
  rblock()(&ncolr, f.r.data.data(), &ldr, &nrow, &ncolx, xc.data.data(), &ldx,
           v.data(), w.data(), f.z.data(), y_out.data());
  double sum = 0;
  for (double value : y) sum += value;
  // Reflecting nine ones onto a zero diagonal gives -sqrt(9) = -3, and z becomes -sum / 3. What is
  // left in y is each value minus the mean, sum / 9.
  EXPECT_NEAR(f.r(1, 1), -std::sqrt(nrow), 8 * eps());
  EXPECT_NEAR(f.z[0], -sum / std::sqrt(nrow), 16 * eps());
  for (int i = 0; i < nrow; ++i) EXPECT_NEAR(y_out[i], y[i] - sum / nrow, 16 * eps());
  EXPECT_TRUE(same_array(xc.data, x.data));  // X is never touched
}

TEST(LeastSquares, BackSubstitutionGivesCoefficients) {
  Random rng(31);
  const int nrow = 200, p = 5;
  const Matrix x = random_matrix(rng, nrow, p, nrow);
  std::vector<double> y(nrow);
  for (int i = 1; i <= nrow; ++i) {
    // The true coefficients are 3 for the intercept and j for predictor j, with small noise added
    // so that the fit is not exact.
    y[i - 1] = 0.01 * rng.symmetric() + 3.0;
    for (int j = 1; j <= p; ++j) y[i - 1] += j * x(i, j);
  }
  // Two blocks, intercept mode.
  Fold f = zero_factor(p + 1);
  Matrix top(120, p, 120), bottom(80, p, 80);
  for (int j = 1; j <= p; ++j) {
    for (int i = 1; i <= 120; ++i) top(i, j) = x(i, j);
    for (int i = 1; i <= 80; ++i) bottom(i, j) = x(120 + i, j);
  }
  // The split of y at 120 must match the split of x, or responses would be paired with the wrong
  // rows.
  fold(f, top, std::vector<double>(y.begin(), y.begin() + 120));
  fold(f, bottom, std::vector<double>(y.begin() + 120, y.end()));
  const std::vector<double> b = back_substitute(f.r, p + 1, f.z);
  const std::vector<long double> ref = normal_equations(with_ones(x), nrow, y);
  // The small absolute term keeps the bound usable if a reference coefficient is near zero.
  for (int j = 0; j <= p; ++j)
    EXPECT_NEAR(b[j], static_cast<double>(ref[j]), 1e-12 * std::fabs(static_cast<double>(ref[j])) + 1e-13) << j;
}

// A factor whose columns reach down to lastrow(j), m rows in all.
struct Staircase {
  Matrix r;
  // Entry j - 1 holds the 1-based last row that column j may fill. z has one element more than the
  // m rows, and that extra one serves as a guard.
  std::vector<int> lastrow;
  std::vector<double> z;
};

// Entries below lastrow stay at the zero fill. No lastrow entry may exceed m.
Staircase random_staircase(Random &rng, const std::vector<int> &lastrow, int m) {
  const int n = static_cast<int>(lastrow.size());
  Staircase s{Matrix(m, n, m + 1, 0.0), lastrow, random_vector(rng, m + 1)};
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= lastrow[j - 1]; ++i) s.r(i, j) = rng.symmetric();
  return s;
}

// Takes its argument by value because the routine overwrites it. Orthogonal reflections must leave
// R'R and the length of z's first m entries as they were, while everything below the diagonal
// shrinks to rounding size.
void expect_retriangulated(Staircase s) {
  const int n = s.r.cols, m = s.r.rows;
  const auto gram_before = gram(s.r, m);
  long double z_before = 0;
  for (int i = 0; i < m; ++i) z_before += static_cast<long double>(s.z[i]) * s.z[i];
  const double z_guard = s.z[m];

  const int ldr = s.r.ld;
  std::vector<double> v(m), w(n);
  // The row count m is not passed: the routine gets the extent of each column from lastrow. m only
  // sizes the workspace v.
  rstrup()(nullptr, &n, s.r.data.data(), &ldr, s.lastrow.data(), v.data(), w.data(), s.z.data());

  // The largest entry sets the scale, making the bound below the diagonal relative to the data.
  double scale = 0;
  for (double value : s.r.data) scale = std::max(scale, std::fabs(value));
  for (int j = 1; j <= n; ++j)
    for (int i = j + 1; i <= m; ++i)
      EXPECT_LE(std::fabs(s.r(i, j)), 16 * eps() * m * scale) << i << "," << j;
  const double tol = 64 * eps() * (m + n);
  EXPECT_LE(relative_gap(gram(s.r, m), gram_before), tol);
  long double z_after = 0;
  for (int i = 0; i < m; ++i) z_after += static_cast<long double>(s.z[i]) * s.z[i];
  EXPECT_NEAR(static_cast<double>(z_after / z_before), 1.0, tol);
  EXPECT_TRUE(same_bits(s.z[m], z_guard));
}

TEST(Rstrup, UpperHessenbergBecomesTriangular) {
  for (const int n : {2, 5, 30}) {
    SCOPED_TRACE(n);
    Random rng(40 + n);
    std::vector<int> lastrow(n);
    // For n = 5 this gives 2, 3, 4, 5, 5: one entry below the diagonal in each column but the
    // last, which has no row beneath it.
    for (int j = 1; j <= n; ++j) lastrow[j - 1] = j < n ? j + 1 : n;
    expect_retriangulated(random_staircase(rng, lastrow, n));
  }
}

TEST(Rstrup, GeneralStaircaseBecomesTriangular) {
  // The shapes cover repeated steps, a first column that is already triangular (lastrow 1) and a
  // full 8x3 block.
  for (const std::vector<int> &lastrow :
       {std::vector<int>{3, 3, 5, 6, 6}, std::vector<int>{1, 4, 4, 4, 7, 9},
        std::vector<int>{8, 8, 8}}) {
    Random rng(50 + lastrow.size());
    const int m = *std::max_element(lastrow.begin(), lastrow.end());
    expect_retriangulated(random_staircase(rng, lastrow, m));
  }
}

TEST(Rstrup, DeletingAColumnAndRetriangulatingKeepsTheFit) {
  // The use the R interface makes of it: drop column k of a factor, restore
  // triangular form, and solve for the remaining coefficients.
  Random rng(60);
  const int nrow = 50, p = 5, drop = 2;
  const Matrix x = random_matrix(rng, nrow, p, nrow);
  const std::vector<double> y = random_vector(rng, nrow);
  Fold f = zero_factor(p);
  fold(f, x, y);
  const int n = p - 1;
  Matrix h(p, n, p);
  std::vector<int> lastrow(n);
  // Dropping column 2 of 5 copies source columns 1, 3, 4, 5, so lastrow becomes 1, 3, 4, 5. Each
  // column after the gap moves one place left and so has one entry below the diagonal.
  for (int j = 1, src = 1; j <= n; ++j, ++src) {
    if (src == drop) ++src;
    for (int i = 1; i <= src; ++i) h(i, j) = f.r(i, src);
    lastrow[j - 1] = std::min(src, p);
  }
  const int ldr = h.ld;
  // z keeps all p entries, since the reflections mix row p into the rows above. The solve then
  // uses the leading n.
  std::vector<double> v(p), w(n), z = f.z;
  rstrup()(nullptr, &n, h.data.data(), &ldr, lastrow.data(), v.data(), w.data(), z.data());
  Matrix reduced(nrow, n, nrow);
  // The same skip as above, so the reference coefficients come in the same order as b.
  for (int j = 1, src = 1; j <= n; ++j, ++src) {
    if (src == drop) ++src;
    for (int i = 1; i <= nrow; ++i) reduced(i, j) = x(i, src);
  }
  const std::vector<double> b = back_substitute(h, n, z);
  const std::vector<long double> ref = normal_equations(reduced, nrow, y);
  for (int j = 0; j < n; ++j)
    EXPECT_NEAR(b[j], static_cast<double>(ref[j]), 1e-12) << j;
}

}  // namespace
}  // namespace tt
