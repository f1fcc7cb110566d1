/*
 * tolvane: folding blocks of rows into a triangular least-squares factor.
 *
 * Both routines take every argument by address and return nothing; their
 * results are the caller's arrays, changed in place.  Matrices are stored
 * column by column: element (i, j), counted from 1, of a matrix with leading
 * dimension ld lies at position (i - 1) + (j - 1) * ld.
 *
 * The routines allocate nothing, keep no state between calls and check
 * nothing but the column counts given to rblock_.  Sizes, leading dimensions
 * and scratch lengths are the caller's to get right.
 */
#ifndef TOLVANE_H
#define TOLVANE_H

#if defined(__GNUC__)
#define TOLVANE_EXPORT __attribute__((visibility("default")))
#else
#define TOLVANE_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * rblock_: fold the block (X, y) of nrow rows into the factor R and its
 * transformed response z, so that R'R grows by X'X.
 *
 *   ncolr  in      order of R.
 *   r      in/out  ldr x ncolr; only the upper triangle R(j, k), j <= k, is
 *                  read or written.
 *   ldr    in      leading dimension of R, at least ncolr.
 *   nrow   in      rows in the block; nothing happens when nrow <= 0.
 *   ncolx  in      columns of X: ncolr (plain mode) or ncolr - 1 (intercept
 *                  mode: the block carries an implicit leading column of
 *                  ones).  Any other value prints
 *                  "ncol(X) incompatible with ncol(R)" through the host's
 *                  intpr_ and changes nothing.
 *   x      in/out  ldx x ncolx; consumed (left at rounding level).
 *   ldx    in      leading dimension of X, at least nrow.
 *   v      scratch nrow elements.
 *   w      scratch ncolr elements.
 *   z      in/out  ncolr elements.
 *   y      in/out  nrow elements; on exit the block's transformed responses.
 */
TOLVANE_EXPORT void rblock_(const int *ncolr, double *r, const int *ldr,
                            const int *nrow, const int *ncolx, double *x,
                            const int *ldx, double *v, double *w, double *z,
                            double *y);

/*
 * rstrup_: restore R to upper-triangular form where column j reaches down
 * to row lastrow(j), applying the same reflections to z.
 *
 *   reserved  in      never read; may point anywhere.
 *   ncol      in      columns of R; nothing happens when ncol <= 0.
 *   r         in/out  ldr x ncol; for each column j that is transformed,
 *                     R(j..lastrow(j), j..ncol) is updated.
 *   ldr       in      leading dimension of R, at least max lastrow(j).
 *   lastrow   in      ncol row indices counted from 1; a column with
 *                     lastrow(j) <= j is left alone.
 *   v         scratch max(lastrow(j) - j + 1) elements.
 *   w         scratch ncol elements.
 *   z         in/out  max lastrow(j) elements.
 */
TOLVANE_EXPORT void rstrup_(const void *reserved, const int *ncol, double *r,
                            const int *ldr, const int *lastrow, double *v,
                            double *w, double *z);

#ifdef __cplusplus
}
#endif

#endif /* TOLVANE_H */
