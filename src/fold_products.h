// The matrix products of a panel's trailing update (fold_blocked.cpp),
// written out in AVX2 and in AVX-512 rather than left to the host BLAS.
// The fold is two fixed, thin shapes (k, the panel's width, at most 12 by
// default): a rank-k update and k dot products per column over a block's
// rows. The BLAS packs its operands for every such call, which costs as
// much as the products at this k, and OpenBLAS 0.3.21 (Debian 12) takes
// AVX-512 processors for AVX2 ones and runs half their vector width. Each
// product has a portable build doing the same operations in the same
// order, so that every build gives the same bits (see fold_products.cpp).
// Free of the R API, as the fold is.
#ifndef TOLVANE_FOLD_PRODUCTS_H
#define TOLVANE_FOLD_PRODUCTS_H

#include <cstddef>

namespace tolvane {

// The panels' sums are taken in kLanes partial sums, value i into sum i
// mod kLanes, added up by lanes_total() in this fixed order: the vector
// kernels of fold_blocked.cpp and the products below share it, so that
// every build of each gives the same bits.
constexpr int kLanes = 8;

inline double lanes_total(const double *s) {
  return ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
}

// The builds of the products: each gives the same bits; a build runs only
// where the processor has its instructions (cpu_has_avx2(), cpu_has_avx512()).
enum class ProductBuild : unsigned char { kPortable, kAvx2, kAvx512 };

// W(i, j) = W(i, j) + V(:, i)' C(:, j) for i < k, j < cols (or, with
// `zero`, W(i, j) = V(:, i)' C(:, j)): V is m x k at v, C is m x cols at c,
// both with leading dimension ld; W has leading dimension ldw. Each sum
// over the m rows is taken in eight partial sums, row r into sum r mod 8,
// added up as ((s0 + s4) + (s1 + s5)) + ((s2 + s6) + (s3 + s7)): the order
// of the panels' vector kernels.
void product_tn(int m, int k, int cols, const double *v, const double *c, std::size_t ld,
                double *w, int ldw, bool zero, ProductBuild build);

// C(r, j) = C(r, j) - (V(r, 0) W(0, j) + V(r, 1) W(1, j) + ... + V(r, k-1) W(k-1, j)),
// the sum taken left to right, for r < m, j < cols (shapes as above).
void product_nn_sub(int m, int k, int cols, const double *v, double *c, std::size_t ld,
                    const double *w, int ldw, ProductBuild build);

// Whether the processor (and the operating system) run AVX2 code, and
// AVX-512F code.
bool cpu_has_avx2();
bool cpu_has_avx512();

}  // namespace tolvane

#endif
