// Behaviours fixed exactly, whatever the BLAS: sign bits, skipped columns,
// exact sign flips, untouched elements, the diagnostic, and the handling of
// empty blocks, NaN columns and tiny columns.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "harness.h"
#include "problems.h"
#include "vectors.h"

namespace tt {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Everything one rblock_ call works on, with guard values around it.
struct Block {
  int ncolr, ldr, nrow, ncolx, ldx;
  std::vector<double> r, x, v, w, z, y;

  Block(int ncolr_, int nrow_, int ncolx_, int pad = 2)
      : ncolr(ncolr_), ldr(std::max(ncolr_, 1) + pad), nrow(nrow_),
        ncolx(ncolx_), ldx(std::max(nrow_, 1) + pad),
        r(static_cast<std::size_t>(ldr) * std::max(ncolr_, 1) + pad, 0.0),
        x(static_cast<std::size_t>(ldx) * std::max(ncolx_, 1) + pad, 0.0),
        v(std::max(nrow_, 1) + pad, 7.0), w(std::max(ncolr_, 1) + pad, 7.0),
        z(std::max(ncolr_, 1) + pad, 0.0), y(std::max(nrow_, 1) + pad, 0.0) {}

  double &R(int i, int j) { return r[(i - 1) + (j - 1) * ldr]; }
  double &X(int i, int j) { return x[(i - 1) + (j - 1) * ldx]; }

  void run() {
    rblock()(&ncolr, r.data(), &ldr, &nrow, &ncolx, x.data(), &ldx, v.data(),
             w.data(), z.data(), y.data());
  }
};

void fill_random(Block &b, Random &rng) {
  for (int j = 1; j <= b.ncolr; ++j)
    for (int i = 1; i <= j; ++i) b.R(i, j) = rng.symmetric() + (i == j ? 2 : 0);
  for (int j = 1; j <= b.ncolx; ++j)
    for (int i = 1; i <= b.nrow; ++i) b.X(i, j) = rng.symmetric();
  for (int i = 0; i < b.ncolr; ++i) b.z[i] = rng.symmetric();
  for (int i = 0; i < b.nrow; ++i) b.y[i] = rng.symmetric();
}

bool same_block(const Block &a, const Block &b) {
  return same_array(a.r, b.r) && same_array(a.x, b.x) &&
         same_array(a.v, b.v) && same_array(a.w, b.w) &&
         same_array(a.z, b.z) && same_array(a.y, b.y);
}

// --- the diagnostic -------------------------------------------------------

struct Counts {
  int ncolr, ncolx, nrow;
};

void PrintTo(const Counts &c, std::ostream *os) {
  *os << "ncolr=" << c.ncolr << " ncolx=" << c.ncolx << " nrow=" << c.nrow;
}

class Mismatch : public ::testing::TestWithParam<Counts> {};

TEST_P(Mismatch, PrintsTheDiagnosticAndChangesNothing) {
  const Counts c = GetParam();
  Random rng(3);
  Block b(std::max(c.ncolr, 0), std::max(c.nrow, 1), std::max(c.ncolx, 0));
  fill_random(b, rng);
  b.ncolr = c.ncolr, b.ncolx = c.ncolx, b.nrow = c.nrow;
  const Block before = b;
  CallRecorder recorder;
  b.run();
  EXPECT_EQ(recorder.calls, std::vector<std::string>{"intpr nchar=33 ndata=0"});
  ASSERT_EQ(recorder.labels.size(), 1u);
  EXPECT_EQ(recorder.labels[0], "ncol(X) incompatible with ncol(R)");
  EXPECT_EQ(recorder.label_hidden_lengths[0], 33u);
  EXPECT_TRUE(same_block(b, before));
}

// The column counts are checked before anything else, even an empty block.
INSTANTIATE_TEST_SUITE_P(Counts, Mismatch,
                         ::testing::Values(Counts{3, 1, 2}, Counts{2, 3, 2},
                                           Counts{3, 1, 0}, Counts{0, 2, -4},
                                           Counts{1, -1, 3}, Counts{4, 0, 5}));

// --- empty blocks and empty factors ----------------------------------------

class NothingToDo : public ::testing::TestWithParam<Counts> {};

TEST_P(NothingToDo, ReturnsWithNothingChangedOrCalled) {
  const Counts c = GetParam();
  Random rng(4);
  Block b(std::max(c.ncolr, 1), 3, std::max(c.ncolx, 1));
  fill_random(b, rng);
  b.ncolr = c.ncolr, b.ncolx = c.ncolx, b.nrow = c.nrow;
  const Block before = b;
  CallRecorder recorder;
  b.run();
  EXPECT_TRUE(recorder.calls.empty());
  EXPECT_TRUE(same_block(b, before));
}

INSTANTIATE_TEST_SUITE_P(
    Counts, NothingToDo,
    ::testing::Values(Counts{0, 0, 4},    // empty factor, plain
                      Counts{3, 3, 0},    // empty block, plain
                      Counts{3, 3, -2},   // negative block, plain
                      Counts{3, 2, 0},    // empty block, intercept
                      Counts{3, 2, -1},   // negative block, intercept
                      Counts{1, 0, 0},    // empty block, ones column only
                      Counts{0, -1, 3}))  // intercept mode with no column
;

// --- sign bits ---------------------------------------------------------------

struct Diagonal {
  double value;
  bool new_sign_negative;
};

void PrintTo(const Diagonal &d, std::ostream *os) {
  *os << (std::signbit(d.value) ? "-" : "+") << std::fabs(d.value);
}

class DiagonalSign : public ::testing::TestWithParam<Diagonal> {};

TEST_P(DiagonalSign, FlipsInPlainAndInterceptModeAndInRstrup) {
  const Diagonal d = GetParam();
  for (const bool intercept : {false, true}) {
    SCOPED_TRACE(intercept ? "intercept later column" : "plain column");
    Block b(2, 3, intercept ? 1 : 2);
    b.R(1, 1) = 3.0, b.R(1, 2) = 0.5, b.R(2, 2) = d.value;
    for (int i = 1; i <= 3; ++i) {
      b.X(i, 1) = 0.25 * i;
      if (!intercept) b.X(i, 2) = 1.0 - i;
    }
    b.run();
    EXPECT_EQ(std::signbit(b.R(2, 2)), d.new_sign_negative) << b.R(2, 2);
  }
  // rstrup_: a segment whose diagonal is d.value over a non-zero lower part.
  double r[4] = {d.value, 0.5, 0.0, 0.0};
  const int n = 1, ldr = 2, lastrow = 2;
  double v[2], w[1], z[2] = {1.0, 2.0};
  rstrup()(nullptr, &n, r, &ldr, &lastrow, v, w, z);
  EXPECT_EQ(std::signbit(r[0]), d.new_sign_negative) << r[0];
}

INSTANTIATE_TEST_SUITE_P(Values, DiagonalSign,
                         ::testing::Values(Diagonal{+0.0, true}, Diagonal{-0.0, false},
                                           Diagonal{2.0, true}, Diagonal{-2.0, false}));

TEST(PlainMode, FromPlusZeroDiagonalGivesMinusTheColumnNorm) {
  Block b(1, 3, 1);
  b.X(1, 1) = 3, b.X(2, 1) = 0, b.X(3, 1) = 4;
  b.run();
  EXPECT_NEAR(b.R(1, 1), -5.0, 4 * eps() * 5);
}

// --- skipped columns and exact flips ----------------------------------------

TEST(SkippedColumn, ZeroColumnAgainstZeroDiagonalCostsOnlyCopyAndNorm) {
  for (const bool intercept : {false, true}) {
    SCOPED_TRACE(intercept ? "intercept" : "plain");
    // Column 2 of R is skipped; columns 1 and 3 are folded.  With R(1, 2) = 0
    // the first step leaves the block's zero column zero.
    Block b(3, 4, intercept ? 2 : 3);
    Random rng(5);
    fill_random(b, rng);
    const int xcol = intercept ? 1 : 2;
    b.R(1, 2) = 0.0, b.R(2, 2) = 0.0;
    for (int i = 1; i <= 4; ++i) b.X(i, xcol) = 0.0;
    const Block before = b;
    CallRecorder recorder;
    b.run();
    ASSERT_EQ(recorder.calls.size(), 20u);
    EXPECT_EQ(recorder.calls[9].substr(0, 6), "dcopy ");
    EXPECT_EQ(recorder.calls[10].substr(0, 6), "dnrm2 ");
    EXPECT_EQ(recorder.calls[11].substr(0, 6), "dcopy ");
    // Row 2 of R and z(2) are exactly as they were; v held the zero column
    // until column 3 replaced it.
    for (int k = 2; k <= 3; ++k)
      EXPECT_TRUE(same_bits(b.R(2, k), before.r[1 + (k - 1) * b.ldr])) << k;
    EXPECT_TRUE(same_bits(b.z[1], before.z[1]));
  }
}

TEST(SkippedColumn, NaNDiagonalAgainstZeroColumnIsSkipped) {
  Block b(1, 3, 1);
  b.R(1, 1) = kNaN;
  const Block before = b;
  CallRecorder recorder;
  b.run();
  EXPECT_EQ(recorder.calls.size(), 2u);
  EXPECT_TRUE(same_array(b.r, before.r));
  EXPECT_TRUE(same_array(b.z, before.z));
}

TEST(ZeroColumn, AgainstNonZeroDiagonalFlipsRowAndZExactly) {
  Random rng(6);
  Block b(3, 4, 3);
  fill_random(b, rng);
  for (int i = 1; i <= 4; ++i) b.X(i, 1) = 0.0;
  const Block before = b;
  b.run();
  for (int k = 1; k <= 3; ++k) {
    const double was = before.r[(k - 1) * b.ldr];
    EXPECT_TRUE(same_bits(b.R(1, k), -was)) << k;
  }
  EXPECT_TRUE(same_bits(b.z[0], -before.z[0]));
  // The block keeps its values (a negative zero may come back positive);
  // later columns then fold it as usual, so look at the first step alone.
  Block one(1, 4, 1);
  one.R(1, 1) = -1.5, one.z[0] = 0.25;
  for (int i = 0; i < 4; ++i) one.y[i] = i - 1.5;
  const Block one_before = one;
  one.run();
  EXPECT_TRUE(same_bits(one.R(1, 1), 1.5));
  EXPECT_TRUE(same_bits(one.z[0], -0.25));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(one.y[i], one_before.y[i]);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(one.X(i, 1), 0.0);
}

// --- untouched elements ------------------------------------------------------

TEST(Untouched, RblockLeavesEverythingOutsideItsRanges) {
  for (const bool intercept : {false, true}) {
    SCOPED_TRACE(intercept ? "intercept" : "plain");
    Random rng(9);
    const int ncolr = 4, nrow = 6;
    Block b(ncolr, nrow, intercept ? ncolr - 1 : ncolr, 3);
    const double guards[] = {kNaN, -0.0, 1e300, -7.25};
    for (std::size_t i = 0; i < b.r.size(); ++i) b.r[i] = guards[i % 4];
    for (std::size_t i = 0; i < b.x.size(); ++i) b.x[i] = guards[(i + 1) % 4];
    for (auto *a : {&b.v, &b.w, &b.z, &b.y})
      for (std::size_t i = 0; i < a->size(); ++i) (*a)[i] = guards[(i + 2) % 4];
    fill_random(b, rng);
    const Block before = b;
    b.run();
    for (int j = 1; j <= ncolr; ++j)
      for (int i = 1; i <= b.ldr; ++i)
        if (i > j) {
          EXPECT_TRUE(same_bits(b.R(i, j), before.r[(i - 1) + (j - 1) * b.ldr])) << i << "," << j;
        }
    for (std::size_t k = static_cast<std::size_t>(b.ldr) * ncolr; k < b.r.size(); ++k)
      EXPECT_TRUE(same_bits(b.r[k], before.r[k]));
    for (std::size_t k = 0; k < b.x.size(); ++k) {
      const int i = static_cast<int>(k % b.ldx) + 1;
      const int j = static_cast<int>(k / b.ldx) + 1;
      if (i > nrow || j > b.ncolx) {
        EXPECT_TRUE(same_bits(b.x[k], before.x[k])) << k;
      }
    }
    for (std::size_t k = nrow; k < b.v.size(); ++k) EXPECT_TRUE(same_bits(b.v[k], before.v[k]));
    for (std::size_t k = ncolr; k < b.w.size(); ++k) EXPECT_TRUE(same_bits(b.w[k], before.w[k]));
    for (std::size_t k = ncolr; k < b.z.size(); ++k) EXPECT_TRUE(same_bits(b.z[k], before.z[k]));
    for (std::size_t k = nrow; k < b.y.size(); ++k) EXPECT_TRUE(same_bits(b.y[k], before.y[k]));
  }
}

TEST(Untouched, RstrupLeavesEverythingOutsideItsSegments) {
  Random rng(10);
  const int n = 5, ldr = 9;
  const std::vector<int> lastrow = {1, 4, 3, 7, 5};  // column 3: lastrow < j
  std::vector<double> r(ldr * n + 2), z(ldr + 2), v(ldr + 2, kNaN), w(n + 2, kNaN);
  for (auto &e : r) e = rng.symmetric();
  for (auto &e : z) e = rng.symmetric();
  r[ldr * n] = kNaN, z[ldr] = kNaN;
  std::vector<bool> touched(r.size(), false), z_touched(z.size(), false);
  for (int j = 1; j <= n; ++j)
    for (int i = j; i <= lastrow[j - 1]; ++i) {
      if (lastrow[j - 1] == j) break;
      z_touched[i - 1] = true;
      for (int k = j; k <= n; ++k) touched[(i - 1) + (k - 1) * ldr] = true;
    }
  const auto r0 = r, z0 = z, v0 = v, w0 = w;
  rstrup()(nullptr, &n, r.data(), &ldr, lastrow.data(), v.data(), w.data(), z.data());
  for (std::size_t k = 0; k < r.size(); ++k)
    if (!touched[k]) {
      EXPECT_TRUE(same_bits(r[k], r0[k])) << k;
    }
  for (std::size_t k = 0; k < z.size(); ++k)
    if (!z_touched[k]) {
      EXPECT_TRUE(same_bits(z[k], z0[k])) << k;
    }
  // Longest segment is 4 (column 4, rows 4..7); w holds n products.
  for (std::size_t k = 4; k < v.size(); ++k) EXPECT_TRUE(same_bits(v[k], v0[k]));
  for (std::size_t k = n; k < w.size(); ++k) EXPECT_TRUE(same_bits(w[k], w0[k]));
}

TEST(Rstrup, TriangularInputCallsNothing) {
  double r[4] = {1, kNaN, 2, 3}, z[2] = {1, 2}, v[2], w[2];
  const double r0[4] = {1, kNaN, 2, 3};
  const int n = 2, ldr = 2, lastrow[2] = {1, 2};
  CallRecorder recorder;
  rstrup()(nullptr, &n, r, &ldr, lastrow, v, w, z);
  EXPECT_TRUE(recorder.calls.empty());
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(same_bits(r[i], r0[i]));
}

// --- NaN columns -------------------------------------------------------------

TEST(NaNColumn, AgainstZeroDiagonalReachesRZAndY) {
  for (const bool intercept : {false, true}) {
    SCOPED_TRACE(intercept ? "intercept" : "plain");
    Block b(2, 3, intercept ? 1 : 2);
    const int j = intercept ? 2 : 1;  // the column of R under test
    b.R(1, 1) = intercept ? 1.0 : 0.0, b.R(1, 2) = 1.0, b.R(2, 2) = 0.0;
    const int xcol = intercept ? 1 : 1;
    b.X(1, xcol) = 1.0, b.X(2, xcol) = kNaN, b.X(3, xcol) = 2.0;
    if (!intercept) b.X(1, 2) = b.X(2, 2) = b.X(3, 2) = 1.0;
    b.z[0] = 1.0, b.z[1] = 2.0, b.y[0] = 1, b.y[1] = 2, b.y[2] = 3;
    b.run();
    EXPECT_TRUE(std::isnan(b.R(j, j)));
    EXPECT_TRUE(std::isnan(b.z[j - 1]));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::isnan(b.y[i])) << i;
  }
}

TEST(InfiniteValue, AgainstNonZeroDiagonalGivesNaN) {
  Block b(1, 2, 1);
  b.R(1, 1) = 1.0, b.X(1, 1) = std::numeric_limits<double>::infinity(), b.X(2, 1) = 1;
  b.run();
  EXPECT_TRUE(std::isnan(b.R(1, 1)));
  EXPECT_TRUE(std::isnan(b.z[0]));
}

// --- tiny and huge columns ----------------------------------------------------

// A column scaled by c folds to the same factor as the unscaled one, with its
// diagonal element scaled by c: scaling must neither underflow nor overflow.
class ScaledColumn : public ::testing::TestWithParam<double> {};

TEST_P(ScaledColumn, FoldsLikeTheUnscaledColumn) {
  const double c = GetParam();
  Block scaled(2, 3, 2), unit(2, 3, 2);
  const double column[3] = {1.0, 2.0, -1.0}, other[3] = {0.5, -1.0, 3.0}, y[3] = {1, 2, 4};
  for (int i = 1; i <= 3; ++i) {
    scaled.X(i, 1) = c * column[i - 1], unit.X(i, 1) = column[i - 1];
    scaled.X(i, 2) = unit.X(i, 2) = other[i - 1];
    scaled.y[i - 1] = unit.y[i - 1] = y[i - 1];
  }
  scaled.run();
  unit.run();
  const double tol = 16 * eps();
  EXPECT_NEAR(scaled.R(1, 1) / c, unit.R(1, 1), tol * std::fabs(unit.R(1, 1)));
  EXPECT_NEAR(scaled.R(1, 2), unit.R(1, 2), tol * 4);
  EXPECT_NEAR(scaled.R(2, 2), unit.R(2, 2), tol * 4);
  EXPECT_NEAR(scaled.z[0], unit.z[0], tol * 8);
  EXPECT_NEAR(scaled.z[1], unit.z[1], tol * 8);
}

INSTANTIATE_TEST_SUITE_P(Scales, ScaledColumn,
                         ::testing::Values(1e-170, 0x1p-531, 0x1p-501, 1e-100, 1e200));

// A column whose every element is subnormal (R(1, 1) too) can only be held on
// the subnormal grid, but its direction is still exact: the reflection built
// from it must be orthogonal, so the other column and z fold exactly as they
// do beside the unscaled column, and R(1, 1) lands within a few grid steps.
class SubnormalColumn : public ::testing::TestWithParam<bool> {};

TEST_P(SubnormalColumn, LeavesTheOtherColumnsAsBesideTheUnscaledOne) {
  const bool intercept = GetParam();
  const double c = 0x1p-1070;  // the elements below are exact multiples of it
  const int ncolr = intercept ? 3 : 2, ncolx = 2, rows = 4;
  const int col = intercept ? 2 : 1;  // the scaled column within R
  Block scaled(ncolr, rows, ncolx), unit(ncolr, rows, ncolx);
  const double column[4] = {1.0, 2.0, -1.0, 3.0}, other[4] = {0.5, -1.0, 3.0, 2.0},
               y[4] = {1, 2, 4, -1};
  for (Block *b : {&scaled, &unit})
    for (int i = 1; i <= rows; ++i) b->X(i, 2) = other[i - 1], b->y[i - 1] = y[i - 1];
  for (int i = 1; i <= rows; ++i) scaled.X(i, 1) = c * column[i - 1], unit.X(i, 1) = column[i - 1];
  scaled.R(col, col) = 2 * c;
  unit.R(col, col) = 2.0;
  scaled.run();
  unit.run();
  const double tol = 64 * eps();
  EXPECT_NEAR(scaled.R(col, col), c * unit.R(col, col), 8 * std::ldexp(1.0, -1074));
  for (int j = col + 1; j <= ncolr; ++j) {
    EXPECT_NEAR(scaled.R(col, j), unit.R(col, j), tol * 8) << j;
    EXPECT_NEAR(scaled.R(j, j), unit.R(j, j), tol * 8) << j;
  }
  for (int j = 1; j <= ncolr; ++j) {
    if (j == col) continue;
    EXPECT_NEAR(scaled.z[j - 1], unit.z[j - 1], tol * 8) << j;
  }
  for (int i = 0; i < rows; ++i) EXPECT_NEAR(scaled.y[i], unit.y[i], tol * 8) << i;
}

INSTANTIATE_TEST_SUITE_P(Modes, SubnormalColumn, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "intercept" : "plain"; });

// rstrup_ on a subnormal segment: the same reflections as on the segment
// scaled up, applied to the normal column beside it and to z.
TEST(SubnormalSegment, RstrupReflectsLikeTheScaledUpSegment) {
  const double c = 0x1p-1070;
  const int n = 2, ldr = 3;
  const int lastrow[2] = {3, 3};
  const double column[3] = {2.0, 1.0, -3.0}, other[3] = {1.0, 4.0, 0.5}, z0[3] = {1.0, -2.0, 0.25};
  std::vector<double> rs(ldr * n), ru(ldr * n), zs(z0, z0 + 3), zu(z0, z0 + 3), v(3), w(2);
  for (int i = 0; i < 3; ++i) {
    rs[i] = c * column[i], ru[i] = column[i];
    rs[ldr + i] = ru[ldr + i] = other[i];
  }
  rstrup()(nullptr, &n, rs.data(), &ldr, lastrow, v.data(), w.data(), zs.data());
  rstrup()(nullptr, &n, ru.data(), &ldr, lastrow, v.data(), w.data(), zu.data());
  const double tol = 64 * eps();
  EXPECT_NEAR(rs[0], c * ru[0], 8 * std::ldexp(1.0, -1074));
  EXPECT_NEAR(rs[ldr], ru[ldr], tol * 8);
  EXPECT_NEAR(rs[ldr + 1], ru[ldr + 1], tol * 8);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(zs[i], zu[i], tol * 8) << i;
}

}  // namespace
}  // namespace tt
