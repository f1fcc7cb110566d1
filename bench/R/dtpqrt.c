/* LAPACK's blocked triangular-pentagonal QR (dtpqrt, a rectangular lower
 * part) folding the rows of [1 X y] into the triangle [R z; 0 s], a
 * sub-block of rows at a time, as the native loop folds them: each
 * sub-block is first copied (the ones, the predictors, the response) into
 * a buffer, then folded by one call.  The peer of foldlm.fit's fold in
 * native.R; built there with R CMD SHLIB against R's own LAPACK and BLAS.
 *   .Call("bench_dtpqrt", x, y, rows, nb) returns the (p + 2) x (p + 2)
 *   triangle (the intercept's row first, the response's column last). */
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Lapack.h>
#include <string.h>

SEXP bench_dtpqrt(SEXP x_, SEXP y_, SEXP rows_, SEXP nb_) {
  const int n = INTEGER(getAttrib(x_, R_DimSymbol))[0];
  const int p = INTEGER(getAttrib(x_, R_DimSymbol))[1];
  const int cols = p + 2, l = 0;
  int rows = asInteger(rows_), nb = asInteger(nb_);
  if (rows > n) rows = n;
  if (nb > cols) nb = cols;
  const double *x = REAL(x_), *y = REAL(y_);
  SEXP a_ = PROTECT(allocMatrix(REALSXP, cols, cols));
  double *a = REAL(a_);
  memset(a, 0, sizeof(double) * (size_t)cols * cols);
  double *b = (double *)R_alloc((size_t)rows * cols, sizeof(double));
  double *t = (double *)R_alloc((size_t)nb * cols, sizeof(double));
  double *work = (double *)R_alloc((size_t)nb * cols, sizeof(double));
  for (int start = 0; start < n; start += rows) {
    int m = n - start < rows ? n - start : rows, info = 0;
    for (int i = 0; i < m; ++i) b[i] = 1.0;
    for (int j = 0; j < p; ++j)
      memcpy(b + (size_t)(j + 1) * m, x + (size_t)j * n + start, sizeof(double) * m);
    memcpy(b + (size_t)(p + 1) * m, y + start, sizeof(double) * m);
    F77_CALL(dtpqrt)(&m, &cols, &l, &nb, a, &cols, b, &m, t, &nb, work, &info);
    if (info != 0) error("dtpqrt: info %d", info);
  }
  UNPROTECT(1);
  return a_;
}
