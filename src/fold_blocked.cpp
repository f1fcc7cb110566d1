// Block reflectors for the fold (see fold_blocked.h).
//
// The fold of a block B of rows into R is the QR factorization of [R; B]
// with R already triangular. Following the compact WY representation of a
// product of Householder reflections (Schreiber and Van Loan, 1989), as
// LAPACK's blocked triangular-pentagonal QR (dtpqrt with a rectangular
// lower part) applies it, the columns are taken a panel of nb at a time:
//  - the panel is factored a column at a time (level 2): each reflection
//    H = I - tau [e_j; v][e_j; v]' annihilates B's column j against R(j, j)
//    and is applied to the panel's later columns; the panel's reflections
//    together are I - V T V' with T upper triangular (nb x nb), built as
//    they come (T(0:i, i) = -tau_i T(0:i, 0:i) V(:, 0:i)' v_i; the unit
//    vectors e_j in R's rows are orthogonal and drop out);
//  - the panel's reflections are applied to every later column and to the
//    responses at once: W = R(panel, later) + V' B(:, later); W = T' W;
//    R(panel, later) -= W; B(:, later) -= V W -- two dgemm and a dtrmm.
// The algorithm is written here rather than calling LAPACK's dtpqrt: the
// responses and z ride along as one more trailing column, the panel width
// is ours to choose for blocks of a few hundred rows, and the ThreadSanitizer
// test links the reference BLAS alone.
//
// The reflection is the one rblock_ builds (the same sign rule: R(j, j)
// comes out as -sign(R(j, j)) times the column's norm; a column of zeros
// leaves everything as it was), so the two give the same factor to
// rounding. Each reflector is generated as LAPACK's dlarfg does, scaling a
// column whose norm is below the safe minimum so that its reflection stays
// orthogonal.
#include "fold_blocked.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "blas3.h"

namespace tolvane {
namespace {

constexpr int kOne = 1;
constexpr double kUnit = 1.0;
constexpr double kMinusUnit = -1.0;
constexpr double kZero = 0.0;

// sqrt(a^2 + b^2) without overflow or underflow on the way (b >= 0).
double pair_length(double a, double b) {
  const double t = std::max(std::fabs(a), b);
  if (t == 0.0) return 0.0;
  if (t >= 0x1p-500 && t <= 0x1p500) return std::sqrt(a * a + b * b);
  const double as = a / t, bs = b / t;
  return t * std::sqrt(as * as + bs * bs);
}

// The reflection that annihilates the m values x against alpha: on return
// alpha holds the new diagonal element, x the reflection's vector v (its
// head, 1, not stored); returns tau (0: nothing to annihilate).
// The 2-norm of m values: their plain sum of squares, in four partial sums,
// where that is safe (as the reference BLAS's dnrm2 sums the values of
// middling size), else dnrm2 (which some BLAS compute with slow scaling
// for every value). The plain sum is safe when it is finite (no square nor
// partial sum overflowed) and at least 2^-900: squares that underflowed
// then changed it by at most m 2^-1074, far below its last bit.
double norm2(int m, const double *x) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  int i = 0;
  for (; i + 4 <= m; i += 4) {
    s0 += x[i] * x[i];
    s1 += x[i + 1] * x[i + 1];
    s2 += x[i + 2] * x[i + 2];
    s3 += x[i + 3] * x[i + 3];
  }
  for (; i < m; ++i) s0 += x[i] * x[i];
  const double s = (s0 + s1) + (s2 + s3);
  if (s <= DBL_MAX && s >= 0x1p-900) return std::sqrt(s);
  return dnrm2_(&m, x, &kOne);
}

double make_reflector(int m, double *alpha, double *x) {
  double xnorm = norm2(m, x);
  if (xnorm == 0.0) return 0.0;
  double a = *alpha;
  double beta = -std::copysign(pair_length(a, xnorm), a);
  const double safmin = DBL_MIN / DBL_EPSILON;
  int knt = 0;
  if (std::fabs(beta) < safmin) {
    // Scaled by powers of two (exact) until the norm is safely normal.
    const double lift = 1.0 / safmin;
    do {
      ++knt;
      dscal_(&m, &lift, x, &kOne);
      beta *= lift;
      a *= lift;
    } while (std::fabs(beta) < safmin && knt < 20);
    xnorm = dnrm2_(&m, x, &kOne);
    beta = -std::copysign(pair_length(a, xnorm), a);
  }
  const double tau = (beta - a) / beta;
  const double scale = 1.0 / (a - beta);
  dscal_(&m, &scale, x, &kOne);
  for (int k = 0; k < knt; ++k) beta *= safmin;
  *alpha = beta;
  return tau;
}

// The products inside a panel are taken column against column with the
// vector routines ddot and daxpy, each column hot in the first-level cache;
// unlike dgemv and dger they need no work buffer (which some BLAS hand out
// under a lock shared by every thread).
double dot(int m, const double *a, const double *b) { return ddot_(&m, a, &kOne, b, &kOne); }

// b -= c * a over m values.
void axpy(int m, double c, const double *a, double *b) {
  const double minus_c = -c;
  daxpy_(&m, &minus_c, a, &kOne, b, &kOne);
}

}  // namespace

int fold_panel_columns(int p) {
  // Narrow factors take panels of one column (fold_columns(): the column
  // algorithm of rblock_, with the level-1 products on a column hot in the
  // first-level cache in place of its two level-2 passes over the block):
  // on one core, a million rows, OpenBLAS, median of 5 (rblock_ against
  // one-column panels): 3 columns 0.011 s against 0.008 s, 11 columns
  // 0.039 against 0.026, 20 columns 0.076 against 0.057, 25 columns 0.108
  // against 0.085; 32 columns 0.133 against 0.143 s with panels of 16, 40
  // columns 0.204 against 0.194, 48 columns 0.289 against 0.247. Wider
  // panels lost below 40 columns (20 columns 0.078 s with 16, 25 columns
  // 0.111), and the NIST StRD sets, all narrow, kept fewer digits with them
  // (Longley 11.2-11.7 digits with panels of 2 to 16 against rblock_'s
  // 14.3; Wampler4 7.8-8.9 against 9.3). Panels of 16: the fastest of 8,
  // 16, 32 and 64 at 100 columns (sub-blocks of 512 to 4096 rows).
  return p >= 40 ? 16 : 1;
}

std::size_t fold_blocked_scratch(int p) {
  const std::size_t cols = static_cast<std::size_t>(std::max(p, 0)) + 1;
  return 64 * 64 + 64 * cols;
}

namespace {

// The fold's arrays: R (p x p, leading dimension p), z, the block B
// (m rows of p + 1 columns, leading dimension ld >= m), the panel's T
// (leading dimension 64) and W (64 x (p + 1)). A triangular block's panel
// works on its leading rows only: m is then fewer than ld.
struct Fold {
  int p, m, ld;
  double *r, *z, *b, *t, *w;
  double *rc(int i, int j) const { return r + i + static_cast<std::size_t>(j) * p; }
  double *bc(int j) const { return b + static_cast<std::size_t>(j) * ld; }
  double *tc(int i, int j) const { return t + i + static_cast<std::size_t>(j) * 64; }
  Fold rows(int count) const { return Fold{p, count, ld, r, z, b, t, w}; }
};

const char kT = 'T', kN = 'N', kL = 'L', kR = 'R', kU = 'U';
const int kLdt = 64;

// Applies the k reflections of columns j ... j+k-1 (vectors in B's columns,
// their T at tj) to columns c0 ... c0+nc-1 of R's rows j ... j+k-1 and of B,
// and with `responses` to z and B's column p as well:
// W = R(rows, cols) + V' B(:, cols); W = T' W; R(rows, cols) -= W;
// B(:, cols) -= V W.
void apply_block(const Fold &f, int j, int k, const double *tj, int c0, int nc,
                 bool responses) {
  const int cols = nc + (responses ? 1 : 0);
  if (cols == 0) return;
  for (int c = 0; c < nc; ++c) std::copy_n(f.rc(j, c0 + c), k, f.w + static_cast<std::size_t>(c) * kLdt);
  if (responses) std::copy_n(f.z + j, k, f.w + static_cast<std::size_t>(nc) * kLdt);
  // With the responses, B's columns c0 ... c0+nc-1 and p are contiguous
  // only when c0 + nc == p, which is how the fold calls it.
  double *later = f.bc(c0);
  dgemm_(&kT, &kN, &k, &cols, &f.m, &kUnit, f.bc(j), &f.ld, later, &f.ld, &kUnit, f.w, &kLdt, 1, 1);
  dtrmm_(&kL, &kU, &kT, &kN, &k, &cols, &kUnit, tj, &kLdt, f.w, &kLdt, 1, 1, 1, 1);
  for (int c = 0; c < nc; ++c) {
    double *rcol = f.rc(j, c0 + c);
    const double *wc = f.w + static_cast<std::size_t>(c) * kLdt;
    for (int i = 0; i < k; ++i) rcol[i] -= wc[i];
  }
  if (responses) {
    const double *wz = f.w + static_cast<std::size_t>(nc) * kLdt;
    for (int i = 0; i < k; ++i) f.z[j + i] -= wz[i];
  }
  dgemm_(&kN, &kN, &f.m, &cols, &k, &kMinusUnit, f.bc(j), &f.ld, f.w, &kLdt, &kUnit, later, &f.ld,
         1, 1);
}

// Factors columns j ... j+n-1 (j0 the panel's first column), applying the
// reflections to these columns only, and forms their T at T(j - j0, j - j0).
// Halves are factored recursively (as Elmroth and Gustavson's recursive QR
// does), so that a panel's work is matrix products too; up to 8 columns are
// taken one at a time with vector operations (a panel of 16 is two such
// halves). Halves split down to 4 columns make products too small for
// dgemm to run at speed: a million rows of 100 columns, one thread, the
// fold alone outside R 0.57-0.58 s against 0.59-0.60 s (leaves of 16:
// 0.62 s; of 1 or 2: 0.64-0.77 s); foldlm.fit in R, alternating runs, was
// within its noise (0.70-0.74 s either way).
void factor_panel(const Fold &f, int j0, int j, int n) {
  if (n <= 8) {
    for (int i = 0; i < n; ++i) {
      const int c = j + i;
      double *vc = f.bc(c);
      double *rcc = f.rc(c, c);
      const double tau = make_reflector(f.m, rcc, vc);
      if (tau != 0.0) {
        // Each later column of the group: col -= tau (R(c, col) + v'col) [1; v].
        for (int l = c + 1; l < j + n; ++l) {
          double *col = f.bc(l);
          double *rl = f.rc(c, l);
          const double wl = tau * (*rl + dot(f.m, vc, col));
          *rl -= wl;
          axpy(f.m, wl, vc, col);
        }
      }
      // Column c of T within the group: T(j:c, c) = -tau T(j:c, j:c) V(:, j:c)' v.
      double *tcol = f.tc(j - j0, c - j0);
      tcol[i] = tau;
      for (int k = 0; k < i; ++k) tcol[k] = tau == 0.0 ? 0.0 : -tau * dot(f.m, f.bc(j + k), vc);
      if (tau != 0.0) {
        for (int k = 0; k < i; ++k) {
          double s = 0.0;
          for (int l = k; l < i; ++l) s += *f.tc(j - j0 + k, j - j0 + l) * tcol[l];
          tcol[k] = s;
        }
      }
    }
    return;
  }
  const int n1 = n / 2, n2 = n - n1;
  double *t1 = f.tc(j - j0, j - j0);
  factor_panel(f, j0, j, n1);
  apply_block(f, j, n1, t1, j + n1, n2, false);
  factor_panel(f, j0, j + n1, n2);
  // T12 = -T1 (V1' V2) T2.
  double *t12 = f.tc(j - j0, j + n1 - j0);
  const double *t2 = f.tc(j + n1 - j0, j + n1 - j0);
  dgemm_(&kT, &kN, &n1, &n2, &f.m, &kUnit, f.bc(j), &f.ld, f.bc(j + n1), &f.ld, &kZero, t12, &kLdt,
         1, 1);
  dtrmm_(&kL, &kU, &kN, &kN, &n1, &n2, &kMinusUnit, t1, &kLdt, t12, &kLdt, 1, 1, 1, 1);
  dtrmm_(&kR, &kU, &kN, &kN, &n1, &n2, &kUnit, t2, &kLdt, t12, &kLdt, 1, 1, 1, 1);
}

// A panel of one column: each reflection goes to the later columns and the
// responses at once, a column at a time (ddot, then daxpy on the column
// still in the first-level cache), with no T to form. With `triangle`,
// column c of the block is zero below row c, and so are its reflection and
// what it leaves in the later columns: only rows 0 ... c are taken.
void fold_columns(const Fold &f, bool triangle) {
  for (int c = 0; c < f.p; ++c) {
    const int m = triangle ? std::min(f.m, c + 1) : f.m;
    const double *vc = f.bc(c);
    const double tau = make_reflector(m, f.rc(c, c), f.bc(c));
    if (tau == 0.0) continue;
    for (int l = c + 1; l <= f.p; ++l) {
      double *col = f.bc(l);
      double *rl = l < f.p ? f.rc(c, l) : f.z + c;
      const double wl = tau * (*rl + dot(m, vc, col));
      *rl -= wl;
      axpy(m, wl, vc, col);
    }
  }
}

// The panels of nb columns; with `triangle` (see fold_columns()), the
// panel of columns jb ... jb+kb-1 and its reflections reach rows 0 ...
// jb+kb-1 only, so neither its factorization nor its update of the later
// columns spends flops on the zeros below.
void fold_panels(const Fold &f, int nb, bool triangle) {
  if (nb == 1) {
    fold_columns(f, triangle);
    return;
  }
  for (int jb = 0; jb < f.p; jb += nb) {
    const int kb = std::min(nb, f.p - jb);
    const Fold g = triangle ? f.rows(std::min(f.m, jb + kb)) : f;
    factor_panel(g, jb, jb, kb);
    apply_block(g, jb, kb, g.t, jb + kb, f.p - jb - kb, true);
  }
}

}  // namespace

void fold_blocked(int p, double *r, double *z, int m, double *b, double *scratch, int panel) {
  if (m <= 0 || p <= 0) return;
  const int nb = std::max(1, std::min(panel, kLdt));
  fold_panels(Fold{p, m, m, r, z, b, scratch, scratch + kLdt * kLdt}, nb, false);
}

void fold_triangle(int p, double *r, double *z, double *b, double *scratch, int panel) {
  if (p <= 0) return;
  const int nb = std::max(1, std::min(panel, kLdt));
  fold_panels(Fold{p, p, p, r, z, b, scratch, scratch + kLdt * kLdt}, nb, true);
}

}  // namespace tolvane
