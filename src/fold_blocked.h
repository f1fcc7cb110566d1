// A sub-block of rows folded into the factor with block reflectors, so that
// most of the work is matrix-matrix products (dgemm) rather than the
// column-at-a-time products of rblock_.  Free of the R API: the fold
// threads call it, and the ThreadSanitizer test builds it without R.
#ifndef TOLVANE_FOLD_BLOCKED_H
#define TOLVANE_FOLD_BLOCKED_H

#include <cstddef>

namespace tolvane {

// Which builds of their vector kernels and products the folds below run:
// the processor's widest (kAuto), AVX2 even where the processor has AVX-512
// (kAvx2), or the portable ones (kPortable). Every build gives the same
// bits (fold_blocked.cpp, fold_products.cpp); the tests and benchmarks ask
// for the narrower ones. kBlas: the processor's vector kernels with the
// BLAS's dgemm for the trailing updates, as on processors without AVX2
// (other bits, the same fit to rounding), for the benchmarks.
enum class KernelChoice : unsigned char { kAuto, kAvx2, kPortable, kBlas };

// Columns per panel of block reflectors for a factor of order p: 1 for
// narrow factors (a column at a time, each reflection applied to the later
// columns at once), 12 from 32 columns on. (0, which the caller may ask
// for, folds with rblock_ instead.)
int fold_panel_columns(int p);

// Doubles of scratch fold_blocked() needs beside the block (the panel's
// triangular factor T and the product W of the trailing update), for any
// panel width up to 64.
std::size_t fold_blocked_scratch(int p);

// Folds the m x (p + 1) block b (leading dimension m; columns 0 ... p-1 the
// predictors, every one stored, an intercept's ones among them; column p
// the responses) into the p x p upper triangle r (leading dimension p) and
// z, so that R'R grows by X'X and z by the rotated responses, as rblock_
// in plain mode does. The block is consumed; its column p is left holding
// what the fold leaves in the responses (orthogonal to every column).
// panel: columns per panel (fold_panel_columns(p) unless a caller sweeps it;
// at most 64). kernels: the builds to run (above).
void fold_blocked(int p, double *r, double *z, int m, double *b, double *scratch,
                  int panel, KernelChoice kernels = KernelChoice::kAuto);

// fold_blocked() of a block whose p predictor columns form an upper
// triangle (p rows, leading dimension p; zeros below the diagonal, as
// another factor's R is), with any values in its column p: the fold of
// one factor into another. Each panel works on the rows above its last
// column only (the zeros below stay zeros), about a third of the flops of
// the dense fold; the result is the same to rounding.
void fold_triangle(int p, double *r, double *z, double *b, double *scratch, int panel,
                   KernelChoice kernels = KernelChoice::kAuto);

// Whether the folds above run the AVX2 build of their vector kernels (the
// processor has AVX2) unless asked for the portable one.
bool fold_kernels_avx2();

// Whether the panels' trailing updates can take the AVX-512 build of their
// own products (fold_products.h): where the processor has AVX-512F. Where
// it has AVX2 they take the AVX2 build, and the BLAS's dgemm elsewhere.
bool fold_products_avx512();

}  // namespace tolvane

#endif
