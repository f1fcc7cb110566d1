// The native loop behind the linear-model fit: folds the rows of a model
// matrix into copies of R and z, a sub-block of rows at a time.
//
// Each sub-block is gathered once into a buffer (scaled by the square roots
// of the weights, if any), so the caller's objects are never modified and
// the block the reflections sweep over stays small enough for the cache.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "tolvane.h"

namespace {

// Rows per sub-block for a block of `cols` columns: about 256 KiB of data,
// at least 16 and at most 4096 rows.
int sub_block_rows(int cols) {
  const long long target = 256 * 1024 / (8LL * std::max(cols, 1));
  return static_cast<int>(std::min(4096LL, std::max(16LL, target)));
}

}  // namespace

extern "C" SEXP tolvane_fold_rows(SEXP r, SEXP z, SEXP x, SEXP y,
                                  SEXP weights, SEXP intercept,
                                  SEXP block_rows) {
  // Shapes and types are checked by the R caller; these guard the C side.
  if (!Rf_isReal(r) || !Rf_isReal(z) || !Rf_isReal(x) || !Rf_isReal(y))
    Rf_error("internal: fold_rows needs double arrays");
  SEXP rdim = Rf_getAttrib(r, R_DimSymbol), xdim = Rf_getAttrib(x, R_DimSymbol);
  if (Rf_length(rdim) != 2 || Rf_length(xdim) != 2)
    Rf_error("internal: fold_rows needs matrices");
  const int p = INTEGER(rdim)[0];
  const int n = INTEGER(xdim)[0], q = INTEGER(xdim)[1];
  const bool with_intercept = Rf_asLogical(intercept) == TRUE;
  const bool weighted = !Rf_isNull(weights);
  if (INTEGER(rdim)[1] != p || Rf_xlength(z) != p || Rf_xlength(y) != n ||
      q != (with_intercept ? p - 1 : p) ||
      (weighted && (!Rf_isReal(weights) || Rf_xlength(weights) != n)))
    Rf_error("internal: fold_rows shapes do not fit");

  int rows = Rf_asInteger(block_rows);
  if (rows == NA_INTEGER || rows <= 0) rows = sub_block_rows(q + 1);
  rows = std::max(1, std::min(rows, std::max(n, 1)));

  SEXP out_r = PROTECT(Rf_duplicate(r));
  SEXP out_z = PROTECT(Rf_duplicate(z));
  double *pr = REAL(out_r), *pz = REAL(out_z);
  const double *px = REAL(x), *py = REAL(y);
  const double *pw = weighted ? REAL(weights) : nullptr;

  const std::size_t q_alloc = static_cast<std::size_t>(std::max(q, 1));
  double *buffer = reinterpret_cast<double *>(
      R_alloc(static_cast<std::size_t>(rows) * q_alloc, sizeof(double)));
  double *yb = reinterpret_cast<double *>(R_alloc(rows, sizeof(double)));
  double *scale = reinterpret_cast<double *>(R_alloc(rows, sizeof(double)));
  double *v = reinterpret_cast<double *>(R_alloc(rows, sizeof(double)));
  double *w = reinterpret_cast<double *>(R_alloc(std::max(p, 1), sizeof(double)));

  long double rss = 0.0L;
  for (int start = 0; start < n; start += rows) {
    const int m = std::min(rows, n - start);
    for (int i = 0; i < m; ++i) {
      scale[i] = pw != nullptr ? std::sqrt(pw[start + i]) : 1.0;
      yb[i] = py[start + i] * scale[i];
    }
    for (int j = 0; j < q; ++j) {
      const double *column = px + static_cast<std::size_t>(j) * n + start;
      double *target = buffer + static_cast<std::size_t>(j) * m;
      for (int i = 0; i < m; ++i) target[i] = column[i] * scale[i];
    }
    rblock_(&p, pr, &p, &m, &q, buffer, &m, v, w, pz, yb);
    // What the reflections leave in the block's responses is orthogonal to
    // every column seen so far: it belongs to the residual sum of squares.
    for (int i = 0; i < m; ++i) rss += static_cast<long double>(yb[i]) * yb[i];
    if ((start / rows) % 64 == 63) R_CheckUserInterrupt();
  }

  SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_VECTOR_ELT(result, 0, out_r);
  SET_VECTOR_ELT(result, 1, out_z);
  SET_VECTOR_ELT(result, 2, Rf_ScalarReal(static_cast<double>(rss)));
  SET_STRING_ELT(names, 0, Rf_mkChar("R"));
  SET_STRING_ELT(names, 1, Rf_mkChar("z"));
  SET_STRING_ELT(names, 2, Rf_mkChar("rss"));
  Rf_setAttrib(result, R_NamesSymbol, names);
  UNPROTECT(4);
  return result;
}
