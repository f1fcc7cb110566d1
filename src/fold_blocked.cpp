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
//    R(panel, later) -= W; B(:, later) -= V W -- two matrix products and a
//    dtrmm. The products are our own where the processor has AVX2
//    (fold_products.h: the BLAS packs its operands for every such call,
//    which costs as much as the products at this k), the BLAS's dgemm
//    elsewhere.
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
#include "fold_products.h"

namespace tolvane {
namespace {

constexpr int kOne = 1;
constexpr double kUnit = 1.0;
constexpr double kMinusUnit = -1.0;
constexpr double kZero = 0.0;
const char kT = 'T', kN = 'N', kL = 'L', kR = 'R', kU = 'U';

// sqrt(a^2 + b^2) without overflow or underflow on the way (b >= 0).
double pair_length(double a, double b) {
  const double t = std::max(std::fabs(a), b);
  if (t == 0.0) return 0.0;
  if (t >= 0x1p-500 && t <= 0x1p500) return std::sqrt(a * a + b * b);
  const double as = a / t, bs = b / t;
  return t * std::sqrt(as * as + bs * bs);
}

// The leaf's vector kernels: sums of products of a column v with k
// columns (dots()), k columns less multiples of v (axpys()), a sum of
// squares and a scaling. Each sum is taken in eight partial sums, value i
// into sum i mod 8, added up as ((s0 + s4) + (s1 + s5)) + ((s2 + s6) + (s3 +
// s7)); a pass over v serves up to four columns at once, v read once for
// all of them. The order is written out so that the two builds of each
// kernel, the portable one (which the compiler makes SSE2 code on x86-64)
// and the AVX2 one chosen at run time where the processor has it, do the
// same operations in the same order on the same values: they give the same
// bits, so a fit does not depend on the machine it ran on. For that the
// AVX2 code uses no fused multiply-add (FMA rounds once where a multiply and
// an add round twice), and the build keeps -ffp-contract=off so that the
// compiler fuses none either, nor reorders the sums (no -ffast-math).
// tests/testthat/test-fold-kernels.R compares the two builds' factors.
// (kLanes and lanes_total(): fold_products.h, whose products share the order.)

// out[j] = v' column j (columns at c, c + ld, ...), j < nc <= 4.
template <int NC>
void dots_portable(int m, const double *v, const double *c, std::size_t ld, double *out) {
  double s[NC][kLanes] = {};
  const int m8 = m - m % kLanes;
  for (int i = 0; i < m8; i += kLanes) {
    for (int j = 0; j < NC; ++j) {
      const double *cj = c + j * ld + i;
      for (int l = 0; l < kLanes; ++l) s[j][l] += v[i + l] * cj[l];
    }
  }
  for (int j = 0; j < NC; ++j) {
    for (int i = m8; i < m; ++i) s[j][i - m8] += v[i] * c[j * ld + i];
    out[j] = lanes_total(s[j]);
  }
}

// Column j (at c + j ld) -= w[j] v, j < nc <= 4.
template <int NC>
void axpys_portable(int m, const double *v, const double *w, double *c, std::size_t ld) {
  for (int j = 0; j < NC; ++j) {
    double *cj = c + j * ld;
    const double wj = w[j];
    for (int i = 0; i < m; ++i) cj[i] -= wj * v[i];
  }
}

double sumsq_portable(int m, const double *x) {
  double s[kLanes] = {};
  const int m8 = m - m % kLanes;
  for (int i = 0; i < m8; i += kLanes) {
    for (int l = 0; l < kLanes; ++l) s[l] += x[i + l] * x[i + l];
  }
  for (int i = m8; i < m; ++i) s[i - m8] += x[i] * x[i];
  return lanes_total(s);
}

void scale_portable(int m, double a, double *x) {
  for (int i = 0; i < m; ++i) x[i] *= a;
}

// One reflection's update of the nc columns at c, c + ld, ... (column j
// -= w[j] v) in one pass with the next reflection's sums: u, the first
// column once updated, gives out[0] = u'u and out[j] = u' column j (updated)
// for j = 1 ... nc-1 (nc <= 4; u is read back from the first column by a
// later group).
template <int NC>
void update_sums_portable(int m, const double *v, const double *w, const double *u, double *c,
                          std::size_t ld, double *out) {
  double s[NC][kLanes] = {};
  for (int j = 0; j < NC; ++j) {
    double *cj = c + j * ld;
    const double wj = w[j];
    for (int i = 0; i < m; ++i) {
      const double x = cj[i] - wj * v[i];
      cj[i] = x;
      // (u is column 0 itself when this group holds it.)
      s[j][i % kLanes] += u[i] * x;
    }
    out[j] = lanes_total(s[j]);
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TOLVANE_AVX2 1
#include <immintrin.h>

// The same kernels in AVX2: lanes 0-3 of each sum in one register, 4-7 in
// another; multiplies and adds apart (no FMA), the tails and the totals as
// the portable code takes them.
// (Written out column by column: the compiler keeps the sums in registers
// only when no loop runs over them.)
template <int NC>
__attribute__((target("avx2"))) void dots_avx2(int m, const double *v, const double *c,
                                               std::size_t ld, double *out) {
  const double *c0 = c, *c1 = c + ld, *c2 = c + 2 * ld, *c3 = c + 3 * ld;
  __m256d lo0 = _mm256_setzero_pd(), hi0 = lo0, lo1 = lo0, hi1 = lo0, lo2 = lo0, hi2 = lo0,
          lo3 = lo0, hi3 = lo0;
  const int m8 = m - m % kLanes;
  for (int i = 0; i < m8; i += kLanes) {
    const __m256d v0 = _mm256_loadu_pd(v + i), v1 = _mm256_loadu_pd(v + i + 4);
    lo0 = _mm256_add_pd(lo0, _mm256_mul_pd(v0, _mm256_loadu_pd(c0 + i)));
    hi0 = _mm256_add_pd(hi0, _mm256_mul_pd(v1, _mm256_loadu_pd(c0 + i + 4)));
    if constexpr (NC > 1) {
      lo1 = _mm256_add_pd(lo1, _mm256_mul_pd(v0, _mm256_loadu_pd(c1 + i)));
      hi1 = _mm256_add_pd(hi1, _mm256_mul_pd(v1, _mm256_loadu_pd(c1 + i + 4)));
    }
    if constexpr (NC > 2) {
      lo2 = _mm256_add_pd(lo2, _mm256_mul_pd(v0, _mm256_loadu_pd(c2 + i)));
      hi2 = _mm256_add_pd(hi2, _mm256_mul_pd(v1, _mm256_loadu_pd(c2 + i + 4)));
    }
    if constexpr (NC > 3) {
      lo3 = _mm256_add_pd(lo3, _mm256_mul_pd(v0, _mm256_loadu_pd(c3 + i)));
      hi3 = _mm256_add_pd(hi3, _mm256_mul_pd(v1, _mm256_loadu_pd(c3 + i + 4)));
    }
  }
  const __m256d los[4] = {lo0, lo1, lo2, lo3}, his[4] = {hi0, hi1, hi2, hi3};
  for (int j = 0; j < NC; ++j) {
    double s[kLanes];
    _mm256_storeu_pd(s, los[j]);
    _mm256_storeu_pd(s + 4, his[j]);
    for (int i = m8; i < m; ++i) s[i - m8] += v[i] * c[j * ld + i];
    out[j] = lanes_total(s);
  }
}

template <int NC>
__attribute__((target("avx2"))) void axpys_avx2(int m, const double *v, const double *w,
                                                double *c, std::size_t ld) {
  double *c0 = c, *c1 = c + ld, *c2 = c + 2 * ld, *c3 = c + 3 * ld;
  const __m256d w0 = _mm256_set1_pd(w[0]);
  const __m256d w1 = _mm256_set1_pd(NC > 1 ? w[1] : 0.0);
  const __m256d w2 = _mm256_set1_pd(NC > 2 ? w[2] : 0.0);
  const __m256d w3 = _mm256_set1_pd(NC > 3 ? w[3] : 0.0);
  const int m4 = m - m % 4;
  for (int i = 0; i < m4; i += 4) {
    const __m256d vi = _mm256_loadu_pd(v + i);
    _mm256_storeu_pd(c0 + i, _mm256_sub_pd(_mm256_loadu_pd(c0 + i), _mm256_mul_pd(w0, vi)));
    if constexpr (NC > 1)
      _mm256_storeu_pd(c1 + i, _mm256_sub_pd(_mm256_loadu_pd(c1 + i), _mm256_mul_pd(w1, vi)));
    if constexpr (NC > 2)
      _mm256_storeu_pd(c2 + i, _mm256_sub_pd(_mm256_loadu_pd(c2 + i), _mm256_mul_pd(w2, vi)));
    if constexpr (NC > 3)
      _mm256_storeu_pd(c3 + i, _mm256_sub_pd(_mm256_loadu_pd(c3 + i), _mm256_mul_pd(w3, vi)));
  }
  for (int j = 0; j < NC; ++j) {
    double *cj = c + j * ld;
    for (int i = m4; i < m; ++i) cj[i] -= w[j] * v[i];
  }
}

__attribute__((target("avx2"))) double sumsq_avx2(int m, const double *x) {
  __m256d lo = _mm256_setzero_pd(), hi = _mm256_setzero_pd();
  const int m8 = m - m % kLanes;
  for (int i = 0; i < m8; i += kLanes) {
    const __m256d x0 = _mm256_loadu_pd(x + i), x1 = _mm256_loadu_pd(x + i + 4);
    lo = _mm256_add_pd(lo, _mm256_mul_pd(x0, x0));
    hi = _mm256_add_pd(hi, _mm256_mul_pd(x1, x1));
  }
  double s[kLanes];
  _mm256_storeu_pd(s, lo);
  _mm256_storeu_pd(s + 4, hi);
  for (int i = m8; i < m; ++i) s[i - m8] += x[i] * x[i];
  return lanes_total(s);
}

__attribute__((target("avx2"))) void scale_avx2(int m, double a, double *x) {
  const __m256d av = _mm256_set1_pd(a);
  const int m4 = m - m % 4;
  for (int i = 0; i < m4; i += 4) _mm256_storeu_pd(x + i, _mm256_mul_pd(_mm256_loadu_pd(x + i), av));
  for (int i = m4; i < m; ++i) x[i] *= a;
}

// One later column's share of a pass of update_sums_avx2(): its eight
// values at c less w times v (v0, v1), their products with u's (u0, u1)
// added to the column's sums lo and hi. (Inlined: the sums stay in
// registers.)
__attribute__((target("avx2"), always_inline)) inline void update_column_avx2(
    double *c, __m256d w, __m256d v0, __m256d v1, __m256d u0, __m256d u1, __m256d &lo,
    __m256d &hi) {
  const __m256d y0 = _mm256_sub_pd(_mm256_loadu_pd(c), _mm256_mul_pd(w, v0));
  const __m256d y1 = _mm256_sub_pd(_mm256_loadu_pd(c + 4), _mm256_mul_pd(w, v1));
  _mm256_storeu_pd(c, y0);
  _mm256_storeu_pd(c + 4, y1);
  lo = _mm256_add_pd(lo, _mm256_mul_pd(u0, y0));
  hi = _mm256_add_pd(hi, _mm256_mul_pd(u1, y1));
}

// update_sums_portable() in AVX2 (u read after its own update when the
// group holds it: the same values).
template <int NC>
__attribute__((target("avx2"))) void update_sums_avx2(int m, const double *v, const double *w,
                                                      const double *u, double *c,
                                                      std::size_t ld, double *out) {
  double *c0 = c, *c1 = c + ld, *c2 = c + 2 * ld, *c3 = c + 3 * ld;
  const __m256d w0 = _mm256_set1_pd(w[0]);
  const __m256d w1 = _mm256_set1_pd(NC > 1 ? w[1] : 0.0);
  const __m256d w2 = _mm256_set1_pd(NC > 2 ? w[2] : 0.0);
  const __m256d w3 = _mm256_set1_pd(NC > 3 ? w[3] : 0.0);
  __m256d lo0 = _mm256_setzero_pd(), hi0 = lo0, lo1 = lo0, hi1 = lo0, lo2 = lo0, hi2 = lo0,
          lo3 = lo0, hi3 = lo0;
  const int m8 = m - m % kLanes;
  for (int i = 0; i < m8; i += kLanes) {
    const __m256d v0 = _mm256_loadu_pd(v + i), v1 = _mm256_loadu_pd(v + i + 4);
    const __m256d x0 = _mm256_sub_pd(_mm256_loadu_pd(c0 + i), _mm256_mul_pd(w0, v0));
    const __m256d x1 = _mm256_sub_pd(_mm256_loadu_pd(c0 + i + 4), _mm256_mul_pd(w0, v1));
    _mm256_storeu_pd(c0 + i, x0);
    _mm256_storeu_pd(c0 + i + 4, x1);
    const __m256d u0 = u == c0 ? x0 : _mm256_loadu_pd(u + i);
    const __m256d u1 = u == c0 ? x1 : _mm256_loadu_pd(u + i + 4);
    lo0 = _mm256_add_pd(lo0, _mm256_mul_pd(u0, x0));
    hi0 = _mm256_add_pd(hi0, _mm256_mul_pd(u1, x1));
    if constexpr (NC > 1) update_column_avx2(c1 + i, w1, v0, v1, u0, u1, lo1, hi1);
    if constexpr (NC > 2) update_column_avx2(c2 + i, w2, v0, v1, u0, u1, lo2, hi2);
    if constexpr (NC > 3) update_column_avx2(c3 + i, w3, v0, v1, u0, u1, lo3, hi3);
  }
  const __m256d los[4] = {lo0, lo1, lo2, lo3}, his[4] = {hi0, hi1, hi2, hi3};
  double s[4][kLanes];
  for (int j = 0; j < NC; ++j) {
    _mm256_storeu_pd(s[j], los[j]);
    _mm256_storeu_pd(s[j] + 4, his[j]);
  }
  // The tail as the portable code takes it: column by column, u's own
  // update first.
  for (int j = 0; j < NC; ++j) {
    double *cj = c + j * ld;
    for (int i = m8; i < m; ++i) {
      const double x = cj[i] - w[j] * v[i];
      cj[i] = x;
      s[j][i - m8] += u[i] * x;
    }
    out[j] = lanes_total(s[j]);
  }
}
#endif

// The kernels of one fold: AVX2 unless the processor lacks it or the
// caller asked for the portable ones.
struct Kernels {
  bool avx2;
  // The trailing update's products: own (fold_products.h) where the
  // processor has AVX2, in its widest build unless the caller asked for a
  // narrower one; the BLAS's dgemm on processors without AVX2.
  bool own_products;
  ProductBuild products;

  // W = W + V' C (with `zero`, W = V' C): V m x k at v, C m x cols at c
  // (leading dimension ld), W leading dimension ldw.
  void product_tn(int m, int k, int cols, const double *v, const double *c, int ld, double *w,
                  int ldw, bool zero) const {
    if (own_products) {
      tolvane::product_tn(m, k, cols, v, c, static_cast<std::size_t>(ld), w, ldw, zero, products);
      return;
    }
    const double *beta = zero ? &kZero : &kUnit;
    dgemm_(&kT, &kN, &k, &cols, &m, &kUnit, v, &ld, c, &ld, beta, w, &ldw, 1, 1);
  }

  // C = C - V W (shapes as above; W k x cols).
  void product_nn_sub(int m, int k, int cols, const double *v, double *c, int ld,
                      const double *w, int ldw) const {
    if (own_products) {
      tolvane::product_nn_sub(m, k, cols, v, c, static_cast<std::size_t>(ld), w, ldw, products);
      return;
    }
    dgemm_(&kN, &kN, &m, &cols, &k, &kMinusUnit, v, &ld, w, &ldw, &kUnit, c, &ld, 1, 1);
  }

  // out[j] = v' column j for nc columns at c, c + ld, ..., four at a pass.
  void dots(int m, const double *v, int nc, const double *c, std::size_t ld, double *out) const {
    for (; nc > 0; nc -= 4, c += 4 * ld, out += 4) {
#ifdef TOLVANE_AVX2
      if (avx2) {
        switch (nc) {
          case 1: dots_avx2<1>(m, v, c, ld, out); break;
          case 2: dots_avx2<2>(m, v, c, ld, out); break;
          case 3: dots_avx2<3>(m, v, c, ld, out); break;
          default: dots_avx2<4>(m, v, c, ld, out); break;
        }
        continue;
      }
#endif
      switch (nc) {
        case 1: dots_portable<1>(m, v, c, ld, out); break;
        case 2: dots_portable<2>(m, v, c, ld, out); break;
        case 3: dots_portable<3>(m, v, c, ld, out); break;
        default: dots_portable<4>(m, v, c, ld, out); break;
      }
    }
  }

  // Column j at c + j ld -= w[j] v for nc columns.
  void axpys(int m, const double *v, int nc, const double *w, double *c, std::size_t ld) const {
    for (; nc > 0; nc -= 4, c += 4 * ld, w += 4) {
#ifdef TOLVANE_AVX2
      if (avx2) {
        switch (nc) {
          case 1: axpys_avx2<1>(m, v, w, c, ld); break;
          case 2: axpys_avx2<2>(m, v, w, c, ld); break;
          case 3: axpys_avx2<3>(m, v, w, c, ld); break;
          default: axpys_avx2<4>(m, v, w, c, ld); break;
        }
        continue;
      }
#endif
      switch (nc) {
        case 1: axpys_portable<1>(m, v, w, c, ld); break;
        case 2: axpys_portable<2>(m, v, w, c, ld); break;
        case 3: axpys_portable<3>(m, v, w, c, ld); break;
        default: axpys_portable<4>(m, v, w, c, ld); break;
      }
    }
  }

  // Columns j at c + j ld -= w[j] v for nc columns, and u = column 0
  // updated: out[0] = u'u, out[j] = u' column j updated.
  void update_sums(int m, const double *v, int nc, const double *w, double *c, std::size_t ld,
                   double *out) const {
    const double *u = c;
    for (; nc > 0; nc -= 4, c += 4 * ld, w += 4, out += 4) {
#ifdef TOLVANE_AVX2
      if (avx2) {
        switch (nc) {
          case 1: update_sums_avx2<1>(m, v, w, u, c, ld, out); break;
          case 2: update_sums_avx2<2>(m, v, w, u, c, ld, out); break;
          case 3: update_sums_avx2<3>(m, v, w, u, c, ld, out); break;
          default: update_sums_avx2<4>(m, v, w, u, c, ld, out); break;
        }
        continue;
      }
#endif
      switch (nc) {
        case 1: update_sums_portable<1>(m, v, w, u, c, ld, out); break;
        case 2: update_sums_portable<2>(m, v, w, u, c, ld, out); break;
        case 3: update_sums_portable<3>(m, v, w, u, c, ld, out); break;
        default: update_sums_portable<4>(m, v, w, u, c, ld, out); break;
      }
    }
  }

  double sumsq(int m, const double *x) const {
#ifdef TOLVANE_AVX2
    if (avx2) return sumsq_avx2(m, x);
#endif
    return sumsq_portable(m, x);
  }

  void scale(int m, double a, double *x) const {
#ifdef TOLVANE_AVX2
    if (avx2) return scale_avx2(m, a, x);
#endif
    scale_portable(m, a, x);
  }
};

// Whether a sum of squares s of m values gives their 2-norm as sqrt(s):
// when it is finite (no square nor partial sum overflowed) and at least
// 2^-900 (squares that underflowed then changed it by at most m 2^-1074,
// far below its last bit). Otherwise the norm is dnrm2's (which some BLAS
// compute with slow scaling for every value, hence not always).
bool plain_sum(double s) { return s <= DBL_MAX && s >= 0x1p-900; }

// The reflection that annihilates the m values x against alpha, given
// their sum of squares ss (kern.sumsq(m, x)): on return alpha holds the new
// diagonal element, x the reflection's vector v (its head, 1, not stored);
// returns tau (0: nothing to annihilate). *scale is the factor x was
// multiplied by, or 0 if x needed more than that one scaling (a norm not
// from ss, or x scaled up first).
double make_reflector(const Kernels &kern, int m, double *alpha, double *x, double ss,
                      double *scale) {
  *scale = 0.0;
  const bool plain = plain_sum(ss);
  double xnorm = plain ? std::sqrt(ss) : dnrm2_(&m, x, &kOne);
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
      kern.scale(m, lift, x);
      beta *= lift;
      a *= lift;
    } while (std::fabs(beta) < safmin && knt < 20);
    xnorm = dnrm2_(&m, x, &kOne);
    beta = -std::copysign(pair_length(a, xnorm), a);
  }
  const double tau = (beta - a) / beta;
  const double s = 1.0 / (a - beta);
  kern.scale(m, s, x);
  if (plain && knt == 0) *scale = s;
  for (int k = 0; k < knt; ++k) beta *= safmin;
  *alpha = beta;
  return tau;
}

// Whether u's product with a column, times the scaling that made v of u,
// gives v's product with it: finite, and large enough that products which
// underflowed changed it by far below its last bit (an exact 0 included:
// the product is then taken again from v).
bool plain_product(double d) { return std::fabs(d) >= 0x1p-900 && std::fabs(d) <= DBL_MAX; }

}  // namespace

int fold_panel_columns(int p) {
  // Narrow factors take panels of one column (fold_columns(): the column
  // algorithm of rblock_, each reflection's products with the later
  // columns in one pass of the vector kernels and their updates in
  // another, all on a block in the second-level cache). Below 32 columns
  // they are the fastest, and the NIST StRD sets, all narrow, kept more
  // digits with them than with wider panels; from 32 columns panels of 12
  // win (bench/results/native-tuning.md).
  return p >= 32 ? 12 : 1;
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
  Kernels kern;
  double *rc(int i, int j) const { return r + i + static_cast<std::size_t>(j) * p; }
  double *bc(int j) const { return b + static_cast<std::size_t>(j) * ld; }
  double *tc(int i, int j) const { return t + i + static_cast<std::size_t>(j) * 64; }
  Fold rows(int count) const { return Fold{p, count, ld, r, z, b, t, w, kern}; }
};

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
  f.kern.product_tn(f.m, k, cols, f.bc(j), later, f.ld, f.w, kLdt, false);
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
  f.kern.product_nn_sub(f.m, k, cols, f.bc(j), later, f.ld, f.w, kLdt);
}

// Factors columns j ... j+n-1 (j0 the panel's first column), applying the
// reflections to these columns only, and forms their T at T(j - j0, j - j0).
// Up to kLeafColumns columns are taken one at a time with the vector
// kernels (a panel of 12, the rule's, is one such leaf); wider panels are
// halved recursively (as Elmroth and Gustavson's recursive QR does), so
// that their work is matrix products too. Leaves of 12 in panels of 12
// were the fastest of the shapes tried (bench/results/native-tuning.md).
constexpr int kLeafColumns = 12;

void factor_panel(const Fold &f, int j0, int j, int n) {
  if (n <= kLeafColumns) {
    // Each reflection's update of the later columns is one pass with the
    // next reflection's sums (Kernels::update_sums()): the next column's
    // sum of squares, for its norm, and its products with the columns after
    // it, which times the scaling that makes its vector give that vector's
    // products (plain_product()); the earlier columns' products, for T,
    // come from the vector itself.
    const std::size_t ld = static_cast<std::size_t>(f.ld);
    double d[kLeafColumns], wl[kLeafColumns], sums[kLeafColumns];
    double ss = f.kern.sumsq(f.m, f.bc(j));
    bool have_sums = false;  // sums[1 ...] hold the next column's products
    for (int i = 0; i < n; ++i) {
      const int c = j + i;
      double *vc = f.bc(c);
      double scale;
      const double tau = make_reflector(f.kern, f.m, f.rc(c, c), vc, ss, &scale);
      const int later = n - 1 - i;
      double *tcol = f.tc(j - j0, c - j0);
      tcol[i] = tau;
      if (tau == 0.0) {
        for (int k = 0; k < i; ++k) tcol[k] = 0.0;
        if (later > 0) ss = f.kern.sumsq(f.m, f.bc(c + 1));
        have_sums = false;
        continue;
      }
      // The later columns: col -= tau (R(c, col) + v'col) [1; v].
      if (later > 0) {
        bool from_sums = have_sums && scale != 0.0;
        for (int l = 0; l < later && from_sums; ++l) from_sums = plain_product(sums[1 + l]);
        if (from_sums) {
          for (int l = 0; l < later; ++l) d[l] = scale * sums[1 + l];
        } else {
          f.kern.dots(f.m, vc, later, f.bc(c + 1), ld, d);
        }
        for (int l = 0; l < later; ++l) {
          double *rl = f.rc(c, c + 1 + l);
          wl[l] = tau * (*rl + d[l]);
          *rl -= wl[l];
        }
        f.kern.update_sums(f.m, vc, later, wl, f.bc(c + 1), ld, sums);
        ss = sums[0];
        have_sums = true;
      }
      // Column c of T within the group: T(j:c, c) = -tau T(j:c, j:c) V(:, j:c)' v.
      if (i > 0) f.kern.dots(f.m, vc, i, f.bc(j), ld, d);
      for (int k = 0; k < i; ++k) tcol[k] = -tau * d[k];
      for (int k = 0; k < i; ++k) {
        double s = 0.0;
        for (int l = k; l < i; ++l) s += *f.tc(j - j0 + k, j - j0 + l) * tcol[l];
        tcol[k] = s;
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
  f.kern.product_tn(f.m, n1, n2, f.bc(j), f.bc(j + n1), f.ld, t12, kLdt, true);
  dtrmm_(&kL, &kU, &kN, &kN, &n1, &n2, &kMinusUnit, t1, &kLdt, t12, &kLdt, 1, 1, 1, 1);
  dtrmm_(&kR, &kU, &kN, &kN, &n1, &n2, &kUnit, t2, &kLdt, t12, &kLdt, 1, 1, 1, 1);
}

// A panel of one column: each reflection goes to the later columns and the
// responses at once (their products with it in one pass of the vector
// kernels, their updates in another, with the next column's sums), with
// no T to form (faster than the kernels' products and updates apart:
// bench/results/native-tuning.md). With `triangle`,
// column c of the block is zero below row c, and so are its reflection and
// what it leaves in the later columns: only rows 0 ... c are taken.
void fold_columns(const Fold &f, bool triangle) {
  const std::size_t ld = static_cast<std::size_t>(f.ld);
  // Products and weights of the later columns (and the responses), taken a
  // group at a time so that the arrays stay small. As in a leaf of
  // factor_panel(), each update comes with the next column's sums, but for
  // a triangle (whose next column reaches a row further down).
  constexpr int kGroup = 64;
  double d[kGroup], wl[kGroup], sums[kGroup];
  double ss = 0.0;
  bool have_sums = false;  // ss and sums[1 ...] (the first group) are column c's
  for (int c = 0; c < f.p; ++c) {
    const int m = triangle ? std::min(f.m, c + 1) : f.m;
    const double *vc = f.bc(c);
    if (!have_sums) ss = f.kern.sumsq(m, f.bc(c));
    double scale;
    const double tau = make_reflector(f.kern, m, f.rc(c, c), f.bc(c), ss, &scale);
    const bool from_sums = have_sums && scale != 0.0;
    have_sums = false;
    if (tau == 0.0) continue;
    for (int l0 = c + 1; l0 <= f.p; l0 += kGroup) {
      const int nl = std::min(kGroup, f.p + 1 - l0);
      // The first group's products from the sums when they serve.
      bool plain = from_sums && l0 == c + 1 && nl < kGroup;
      for (int k = 0; k < nl && plain; ++k) plain = plain_product(sums[1 + k]);
      if (plain) {
        for (int k = 0; k < nl; ++k) d[k] = scale * sums[1 + k];
      } else {
        f.kern.dots(m, vc, nl, f.bc(l0), ld, d);
      }
      for (int k = 0; k < nl; ++k) {
        const int l = l0 + k;
        double *rl = l < f.p ? f.rc(c, l) : f.z + c;
        wl[k] = tau * (*rl + d[k]);
        *rl -= wl[k];
      }
      // Column c + 1 (the next to reflect, not the responses) heads the
      // first group: its update gives its sums.
      if (!triangle && l0 == c + 1 && c + 1 < f.p) {
        f.kern.update_sums(m, vc, nl, wl, f.bc(l0), ld, sums);
        ss = sums[0];
        have_sums = true;
      } else {
        f.kern.axpys(m, vc, nl, wl, f.bc(l0), ld);
      }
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

bool fold_kernels_avx2() {
  static const bool has = cpu_has_avx2();
  return has;
}

bool fold_products_avx512() {
  static const bool has = cpu_has_avx512();
  return has;
}

namespace {

// The kernels of a fold: the processor's widest builds unless the caller
// asked for the portable ones, or for AVX2 on a processor with AVX-512.
Kernels fold_kernels(KernelChoice choice) {
  const bool avx2 = fold_kernels_avx2() && choice != KernelChoice::kPortable;
  ProductBuild products = ProductBuild::kPortable;
  if (avx2) {
    products = fold_products_avx512() && choice == KernelChoice::kAuto ? ProductBuild::kAvx512
                                                                       : ProductBuild::kAvx2;
  }
  return Kernels{avx2, fold_kernels_avx2() && choice != KernelChoice::kBlas, products};
}

}  // namespace

void fold_blocked(int p, double *r, double *z, int m, double *b, double *scratch, int panel,
                  KernelChoice kernels) {
  if (m <= 0 || p <= 0) return;
  const int nb = std::max(1, std::min(panel, kLdt));
  const Kernels kern = fold_kernels(kernels);
  fold_panels(Fold{p, m, m, r, z, b, scratch, scratch + kLdt * kLdt, kern}, nb, false);
}

void fold_triangle(int p, double *r, double *z, double *b, double *scratch, int panel,
                   KernelChoice kernels) {
  if (p <= 0) return;
  const int nb = std::max(1, std::min(panel, kLdt));
  const Kernels kern = fold_kernels(kernels);
  fold_panels(Fold{p, p, p, r, z, b, scratch, scratch + kLdt * kLdt, kern}, nb, true);
}

}  // namespace tolvane
