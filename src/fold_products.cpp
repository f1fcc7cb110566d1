// The trailing update's products (see fold_products.h).
//
// product_tn() is a set of dot products over the block's rows, each in the
// eight partial sums of the panels' kernels, taken for a tile of columns of
// V against a tile of C at a pass, so that each value loaded serves several
// products. product_nn_sub() is a rank-k update: a group of rows of V's k
// columns (k <= 12) stays in registers while every column of C takes them,
// each of W's values broadcast once for the group. The AVX-512 build holds
// a sum's eight lanes in one register and tiles of 4 x 4; the AVX2 build
// takes lanes 0-3 and lanes 4-7 in passes of their own, tiles of 3 x 3 for
// product_tn() and of 16 rows x 2 columns for product_nn_sub(), within
// AVX2's sixteen registers, a few dozen rows at a time. Every build
// multiplies and adds apart (no FMA: it rounds once where the portable code
// rounds twice) and the build keeps -ffp-contract=off, so that the vector
// code and the portable code give the same bits. FMA in every build (and
// std::fma in the portable one) would keep them equal, but measured in the
// AVX2 build it speeds V'C by about a sixth (a 4 x 3 tile then fits the
// registers) and C - V W not at all, while it would change the bits of
// every fit and make the portable build call a library routine for each
// product on processors without FMA.
#include "fold_products.h"

namespace tolvane {
namespace {

// The last m - m8 rows of one product, into its partial sums, then the
// total into w.
inline void finish_product(int m8, int m, const double *vi, const double *cj, double *s,
                           double *w, bool zero) {
  for (int r = m8; r < m; ++r) s[r - m8] += vi[r] * cj[r];
  const double t = lanes_total(s);
  *w = zero ? t : *w + t;
}

void product_tn_portable(int m, int k, int cols, const double *v, const double *c,
                         std::size_t ld, double *w, int ldw, bool zero) {
  const int m8 = m - m % kLanes;
  for (int j = 0; j < cols; ++j) {
    const double *cj = c + j * ld;
    for (int i = 0; i < k; ++i) {
      const double *vi = v + i * ld;
      double s[kLanes] = {};
      for (int r = 0; r < m8; r += kLanes) {
        for (int l = 0; l < kLanes; ++l) s[l] += vi[r + l] * cj[r + l];
      }
      finish_product(m8, m, vi, cj, s, w + i + static_cast<std::size_t>(j) * ldw, zero);
    }
  }
}

void product_nn_sub_portable(int m, int k, int cols, const double *v, double *c,
                             std::size_t ld, const double *w, int ldw) {
  for (int j = 0; j < cols; ++j) {
    double *cj = c + j * ld;
    const double *wj = w + static_cast<std::size_t>(j) * ldw;
    for (int r = 0; r < m; ++r) {
      double acc = v[r] * wj[0];
      for (int i = 1; i < k; ++i) acc += v[i * ld + r] * wj[i];
      cj[r] -= acc;
    }
  }
}

}  // namespace
}  // namespace tolvane

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TOLVANE_X86_KERNELS 1
#include <immintrin.h>

namespace tolvane {
namespace {

// The AVX2 product_tn() takes a block of up to kTnBlockK columns of V and
// kTnBlockJ of C at a time, kTnRows rows at a pass, each sum's eight lanes
// kept in s between passes: the block's rows of V and of a tile of C stay
// in the first-level cache while every tile takes them, where passes over
// all m rows read V from the second-level cache once per tile of C. Within
// a pass the lanes 0-3 of every eighth row and the lanes 4-7 are two
// passes of their own, so that a tile of 3 x 3 keeps its nine sums, C's
// three values, one of V's and a product within the sixteen registers: six
// loads for nine products, against ten for twelve in a 3 x 2 tile of both
// halves. (A 4 x 3 tile needs seventeen registers without FMA, and the
// compiler then loads V's values again for each product.) The row counts
// are the fastest measured with bench/cpp/bench_products.cpp at the fold's
// shapes (bench/results/products.md).
constexpr int kTnRows = 64;
constexpr int kTnBlockK = 12;
constexpr int kTnBlockJ = 15;

// One half (four lanes) of the sums of NI columns of V with NJ of C over
// n8 groups of eight rows, v and c at the half's first row; the sums in s,
// four lanes for each, at s + (i + j kTnBlockK) kLanes.
template <int NI, int NJ>
__attribute__((target("avx2"))) void tn_half_avx2(int n8, const double *v, const double *c,
                                                   std::size_t ld, double *s) {
  __m256d acc[NI][NJ];
#pragma GCC unroll 4
  for (int i = 0; i < NI; ++i) {
#pragma GCC unroll 3
    for (int j = 0; j < NJ; ++j) acc[i][j] = _mm256_loadu_pd(s + (i + j * kTnBlockK) * kLanes);
  }
  for (int g = 0; g < n8; ++g) {
    const int r = g * kLanes;
    __m256d b[NJ];
#pragma GCC unroll 3
    for (int j = 0; j < NJ; ++j) b[j] = _mm256_loadu_pd(c + j * ld + r);
#pragma GCC unroll 4
    for (int i = 0; i < NI; ++i) {
      const __m256d a = _mm256_loadu_pd(v + i * ld + r);
#pragma GCC unroll 3
      for (int j = 0; j < NJ; ++j) acc[i][j] = _mm256_add_pd(acc[i][j], _mm256_mul_pd(a, b[j]));
    }
  }
#pragma GCC unroll 4
  for (int i = 0; i < NI; ++i) {
#pragma GCC unroll 3
    for (int j = 0; j < NJ; ++j) _mm256_storeu_pd(s + (i + j * kTnBlockK) * kLanes, acc[i][j]);
  }
}

template <int NI>
void tn_half_row_avx2(int nj, int n8, const double *v, const double *c, std::size_t ld,
                      double *s) {
  switch (nj) {
    case 1: tn_half_avx2<NI, 1>(n8, v, c, ld, s); break;
    case 2: tn_half_avx2<NI, 2>(n8, v, c, ld, s); break;
    default: tn_half_avx2<NI, 3>(n8, v, c, ld, s); break;
  }
}

void tn_half_tile_avx2(int ni, int nj, int n8, const double *v, const double *c,
                       std::size_t ld, double *s) {
  switch (ni) {
    case 1: tn_half_row_avx2<1>(nj, n8, v, c, ld, s); break;
    case 2: tn_half_row_avx2<2>(nj, n8, v, c, ld, s); break;
    default: tn_half_row_avx2<3>(nj, n8, v, c, ld, s); break;
  }
}

void product_tn_avx2(int m, int k, int cols, const double *v, const double *c, std::size_t ld,
                     double *w, int ldw, bool zero) {
  const int m8 = m - m % kLanes;
  double s[kTnBlockK * kTnBlockJ * kLanes];
  for (int jb = 0; jb < cols; jb += kTnBlockJ) {
    const int njb = cols - jb < kTnBlockJ ? cols - jb : kTnBlockJ;
    for (int ib = 0; ib < k; ib += kTnBlockK) {
      const int nib = k - ib < kTnBlockK ? k - ib : kTnBlockK;
      for (double &x : s) x = 0.0;
      const double *vb = v + ib * ld, *cb = c + jb * ld;
      for (int r0 = 0; r0 < m8; r0 += kTnRows) {
        const int n8 = (m8 - r0 < kTnRows ? m8 - r0 : kTnRows) / kLanes;
        for (int j = 0; j < njb; j += 3) {
          const int nj = njb - j < 3 ? njb - j : 3;
          for (int half = 0; half < kLanes; half += 4) {
            for (int i = 0; i < nib; i += 3) {
              const int ni = nib - i < 3 ? nib - i : 3;
              tn_half_tile_avx2(ni, nj, n8, vb + i * ld + r0 + half, cb + j * ld + r0 + half, ld,
                                s + (i + j * kTnBlockK) * kLanes + half);
            }
          }
        }
      }
      for (int j = 0; j < njb; ++j) {
        for (int i = 0; i < nib; ++i) {
          finish_product(m8, m, vb + i * ld, cb + j * ld, s + (i + j * kTnBlockK) * kLanes,
                         w + ib + i + static_cast<std::size_t>(jb + j) * ldw, zero);
        }
      }
    }
  }
}

// C's rows r ... r+4Q-1 in columns j and j+1 (NJ of them) less V W: each
// of the 4Q x NJ sums in a register of its own, so that their additions,
// each left to right over V's columns as the portable code takes them,
// overlap; each value of V loaded serves NJ columns and each broadcast of W
// Q registers.
template <int Q, int NJ>
__attribute__((target("avx2"), always_inline)) inline void nn_tile_avx2(
    int k, const double *v, double *c, std::size_t ld, const double *w, int ldw) {
  // (k >= 1: product_nn_sub() returns before any work for k = 0.)
  __m256d acc[Q][NJ];
#pragma GCC unroll 2
  for (int j = 0; j < NJ; ++j) {
    const __m256d b = _mm256_set1_pd(w[static_cast<std::size_t>(j) * ldw]);
#pragma GCC unroll 4
    for (int q = 0; q < Q; ++q) acc[q][j] = _mm256_mul_pd(_mm256_loadu_pd(v + 4 * q), b);
  }
  for (int i = 1; i < k; ++i) {
    __m256d a[Q], b[NJ];
#pragma GCC unroll 4
    for (int q = 0; q < Q; ++q) {
      a[q] = _mm256_loadu_pd(v + i * ld + 4 * q);
      // In a register: left to itself the compiler loads each of V's
      // values again for every column, ten loads for eight products.
      asm("" : "+x"(a[q]));
    }
#pragma GCC unroll 2
    for (int j = 0; j < NJ; ++j) b[j] = _mm256_set1_pd(w[i + static_cast<std::size_t>(j) * ldw]);
#pragma GCC unroll 4
    for (int q = 0; q < Q; ++q) {
#pragma GCC unroll 2
      for (int j = 0; j < NJ; ++j) acc[q][j] = _mm256_add_pd(acc[q][j], _mm256_mul_pd(a[q], b[j]));
    }
  }
#pragma GCC unroll 2
  for (int j = 0; j < NJ; ++j) {
    double *cj = c + j * ld;
#pragma GCC unroll 4
    for (int q = 0; q < Q; ++q) {
      _mm256_storeu_pd(cj + 4 * q, _mm256_sub_pd(_mm256_loadu_pd(cj + 4 * q), acc[q][j]));
    }
  }
}

// Columns j, j+1 (NJ of them) of C less V W, sixteen rows at a pass, then
// four, then the portable code for the last rows.
template <int NJ>
__attribute__((target("avx2"))) void nn_columns_avx2(int m, int k, const double *v, double *c,
                                                     std::size_t ld, const double *w, int ldw) {
  int r = 0;
  for (; r + 16 <= m; r += 16) nn_tile_avx2<4, NJ>(k, v + r, c + r, ld, w, ldw);
  for (; r + 4 <= m; r += 4) nn_tile_avx2<1, NJ>(k, v + r, c + r, ld, w, ldw);
  if (r < m) product_nn_sub_portable(m - r, k, NJ, v + r, c + r, ld, w, ldw);
}

// kNnRows rows of every column at a pass, so that V's rows stay in the
// first-level cache while every column of C takes them, where a pass over
// all m rows for each pair of columns reads V from the second-level cache
// (each of C's values is computed on its own: the order is free).
constexpr int kNnRows = 64;

void product_nn_sub_avx2(int m, int k, int cols, const double *v, double *c, std::size_t ld,
                         const double *w, int ldw) {
  for (int r0 = 0; r0 < m; r0 += kNnRows) {
    const int mr = m - r0 < kNnRows ? m - r0 : kNnRows;
    int j = 0;
    for (; j + 2 <= cols; j += 2) {
      nn_columns_avx2<2>(mr, k, v + r0, c + j * ld + r0, ld, w + static_cast<std::size_t>(j) * ldw,
                         ldw);
    }
    if (j < cols) {
      nn_columns_avx2<1>(mr, k, v + r0, c + j * ld + r0, ld, w + static_cast<std::size_t>(j) * ldw,
                         ldw);
    }
  }
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

// The products of NI columns of V (at v) with NJ columns of C (at c).
template <int NI, int NJ>
__attribute__((target("avx512f"))) void tn_tile_avx512(int m, const double *v, const double *c,
                                                       std::size_t ld, double *w, int ldw,
                                                       bool zero) {
  __m512d s[NI][NJ];
#pragma GCC unroll 4
  for (int i = 0; i < NI; ++i) {
#pragma GCC unroll 4
    for (int j = 0; j < NJ; ++j) s[i][j] = _mm512_setzero_pd();
  }
  const int m8 = m - m % kLanes;
  for (int r = 0; r < m8; r += kLanes) {
    __m512d a[NI], b[NJ];
#pragma GCC unroll 4
    for (int i = 0; i < NI; ++i) a[i] = _mm512_loadu_pd(v + i * ld + r);
#pragma GCC unroll 4
    for (int j = 0; j < NJ; ++j) b[j] = _mm512_loadu_pd(c + j * ld + r);
#pragma GCC unroll 4
    for (int i = 0; i < NI; ++i) {
#pragma GCC unroll 4
      for (int j = 0; j < NJ; ++j) s[i][j] = _mm512_add_pd(s[i][j], _mm512_mul_pd(a[i], b[j]));
    }
  }
  for (int i = 0; i < NI; ++i) {
    for (int j = 0; j < NJ; ++j) {
      double t[kLanes];
      _mm512_storeu_pd(t, s[i][j]);
      finish_product(m8, m, v + i * ld, c + j * ld, t, w + i + static_cast<std::size_t>(j) * ldw,
                     zero);
    }
  }
}

template <int NI>
void tn_row_avx512(int m, int nj, const double *v, const double *c, std::size_t ld, double *w,
                   int ldw, bool zero) {
  switch (nj) {
    case 1: tn_tile_avx512<NI, 1>(m, v, c, ld, w, ldw, zero); break;
    case 2: tn_tile_avx512<NI, 2>(m, v, c, ld, w, ldw, zero); break;
    case 3: tn_tile_avx512<NI, 3>(m, v, c, ld, w, ldw, zero); break;
    default: tn_tile_avx512<NI, 4>(m, v, c, ld, w, ldw, zero); break;
  }
}

void product_tn_avx512(int m, int k, int cols, const double *v, const double *c,
                       std::size_t ld, double *w, int ldw, bool zero) {
  // A tile's columns of C stay in the second-level cache while every tile
  // of V's columns passes over them.
  for (int j = 0; j < cols; j += 4) {
    const int nj = cols - j < 4 ? cols - j : 4;
    for (int i = 0; i < k; i += 4) {
      const int ni = k - i < 4 ? k - i : 4;
      const double *vi = v + i * ld, *cj = c + j * ld;
      double *wij = w + i + static_cast<std::size_t>(j) * ldw;
      switch (ni) {
        case 1: tn_row_avx512<1>(m, nj, vi, cj, ld, wij, ldw, zero); break;
        case 2: tn_row_avx512<2>(m, nj, vi, cj, ld, wij, ldw, zero); break;
        case 3: tn_row_avx512<3>(m, nj, vi, cj, ld, wij, ldw, zero); break;
        default: tn_row_avx512<4>(m, nj, vi, cj, ld, wij, ldw, zero); break;
      }
    }
  }
}

// Rows r ... r+7 of every column of C less V W, V's K columns there in a.
template <int K>
__attribute__((target("avx512f"), always_inline)) inline void nn_rows_avx512(
    const __m512d *a, int cols, double *c, std::size_t ld, const double *w, int ldw) {
  for (int j = 0; j < cols; ++j) {
    const double *wj = w + static_cast<std::size_t>(j) * ldw;
    __m512d acc = _mm512_mul_pd(a[0], _mm512_set1_pd(wj[0]));
#pragma GCC unroll 12
    for (int i = 1; i < K; ++i) acc = _mm512_add_pd(acc, _mm512_mul_pd(a[i], _mm512_set1_pd(wj[i])));
    double *cj = c + j * ld;
    _mm512_storeu_pd(cj, _mm512_sub_pd(_mm512_loadu_pd(cj), acc));
  }
}

// The same for sixteen rows: each broadcast of W serves two registers.
template <int K>
__attribute__((target("avx512f"), always_inline)) inline void nn_rows16_avx512(
    const __m512d *a, const __m512d *b, int cols, double *c, std::size_t ld, const double *w,
    int ldw) {
  for (int j = 0; j < cols; ++j) {
    const double *wj = w + static_cast<std::size_t>(j) * ldw;
    __m512d w0 = _mm512_set1_pd(wj[0]);
    __m512d acc = _mm512_mul_pd(a[0], w0), bcc = _mm512_mul_pd(b[0], w0);
#pragma GCC unroll 12
    for (int i = 1; i < K; ++i) {
      const __m512d wi = _mm512_set1_pd(wj[i]);
      acc = _mm512_add_pd(acc, _mm512_mul_pd(a[i], wi));
      bcc = _mm512_add_pd(bcc, _mm512_mul_pd(b[i], wi));
    }
    double *cj = c + j * ld;
    _mm512_storeu_pd(cj, _mm512_sub_pd(_mm512_loadu_pd(cj), acc));
    _mm512_storeu_pd(cj + 8, _mm512_sub_pd(_mm512_loadu_pd(cj + 8), bcc));
  }
}

template <int K>
__attribute__((target("avx512f"))) void nn_sub_avx512(int m, int cols, const double *v,
                                                      double *c, std::size_t ld,
                                                      const double *w, int ldw) {
  const int m16 = m - m % 16, m8 = m - m % kLanes;
  for (int r = 0; r < m16; r += 16) {
    __m512d a[K], b[K];
#pragma GCC unroll 12
    for (int i = 0; i < K; ++i) {
      a[i] = _mm512_loadu_pd(v + i * ld + r);
      b[i] = _mm512_loadu_pd(v + i * ld + r + 8);
    }
    nn_rows16_avx512<K>(a, b, cols, c + r, ld, w, ldw);
  }
  for (int r = m16; r < m8; r += kLanes) {
    __m512d a[K];
#pragma GCC unroll 12
    for (int i = 0; i < K; ++i) a[i] = _mm512_loadu_pd(v + i * ld + r);
    nn_rows_avx512<K>(a, cols, c + r, ld, w, ldw);
  }
  if (m8 < m) product_nn_sub_portable(m - m8, K, cols, v + m8, c + m8, ld, w, ldw);
}

// k above 12: V's columns read from memory for each column of C.
__attribute__((target("avx512f"))) void nn_sub_wide_avx512(int m, int k, int cols,
                                                           const double *v, double *c,
                                                           std::size_t ld, const double *w,
                                                           int ldw) {
  const int m8 = m - m % kLanes;
  for (int j = 0; j < cols; ++j) {
    double *cj = c + j * ld;
    const double *wj = w + static_cast<std::size_t>(j) * ldw;
    for (int r = 0; r < m8; r += kLanes) {
      __m512d acc = _mm512_mul_pd(_mm512_loadu_pd(v + r), _mm512_set1_pd(wj[0]));
      for (int i = 1; i < k; ++i) {
        acc = _mm512_add_pd(acc, _mm512_mul_pd(_mm512_loadu_pd(v + i * ld + r),
                                               _mm512_set1_pd(wj[i])));
      }
      _mm512_storeu_pd(cj + r, _mm512_sub_pd(_mm512_loadu_pd(cj + r), acc));
    }
  }
  if (m8 < m) product_nn_sub_portable(m - m8, k, cols, v + m8, c + m8, ld, w, ldw);
}

void product_nn_sub_avx512(int m, int k, int cols, const double *v, double *c, std::size_t ld,
                           const double *w, int ldw) {
  switch (k) {
    case 1: nn_sub_avx512<1>(m, cols, v, c, ld, w, ldw); break;
    case 2: nn_sub_avx512<2>(m, cols, v, c, ld, w, ldw); break;
    case 3: nn_sub_avx512<3>(m, cols, v, c, ld, w, ldw); break;
    case 4: nn_sub_avx512<4>(m, cols, v, c, ld, w, ldw); break;
    case 5: nn_sub_avx512<5>(m, cols, v, c, ld, w, ldw); break;
    case 6: nn_sub_avx512<6>(m, cols, v, c, ld, w, ldw); break;
    case 7: nn_sub_avx512<7>(m, cols, v, c, ld, w, ldw); break;
    case 8: nn_sub_avx512<8>(m, cols, v, c, ld, w, ldw); break;
    case 9: nn_sub_avx512<9>(m, cols, v, c, ld, w, ldw); break;
    case 10: nn_sub_avx512<10>(m, cols, v, c, ld, w, ldw); break;
    case 11: nn_sub_avx512<11>(m, cols, v, c, ld, w, ldw); break;
    case 12: nn_sub_avx512<12>(m, cols, v, c, ld, w, ldw); break;
    default: nn_sub_wide_avx512(m, k, cols, v, c, ld, w, ldw); break;
  }
}

}  // namespace

bool cpu_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

bool cpu_has_avx512() {
  // (GCC's test sees AVX-512F only where the operating system saves the
  // registers, and valgrind's processor has none.)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
}

}  // namespace tolvane
#endif

namespace tolvane {

#ifndef TOLVANE_X86_KERNELS
bool cpu_has_avx2() { return false; }
bool cpu_has_avx512() { return false; }
#endif

void product_tn(int m, int k, int cols, const double *v, const double *c, std::size_t ld,
                double *w, int ldw, bool zero, ProductBuild build) {
  if (m <= 0 || k <= 0 || cols <= 0) {
    if (zero) {
      for (int j = 0; j < cols; ++j) {
        for (int i = 0; i < k; ++i) w[i + static_cast<std::size_t>(j) * ldw] = 0.0;
      }
    }
    return;
  }
#ifdef TOLVANE_X86_KERNELS
  if (build == ProductBuild::kAvx512) return product_tn_avx512(m, k, cols, v, c, ld, w, ldw, zero);
  if (build == ProductBuild::kAvx2) return product_tn_avx2(m, k, cols, v, c, ld, w, ldw, zero);
#endif
  product_tn_portable(m, k, cols, v, c, ld, w, ldw, zero);
}

void product_nn_sub(int m, int k, int cols, const double *v, double *c, std::size_t ld,
                    const double *w, int ldw, ProductBuild build) {
  if (m <= 0 || k <= 0 || cols <= 0) return;
#ifdef TOLVANE_X86_KERNELS
  if (build == ProductBuild::kAvx512) return product_nn_sub_avx512(m, k, cols, v, c, ld, w, ldw);
  if (build == ProductBuild::kAvx2) return product_nn_sub_avx2(m, k, cols, v, c, ld, w, ldw);
#endif
  product_nn_sub_portable(m, k, cols, v, c, ld, w, ldw);
}

}  // namespace tolvane
