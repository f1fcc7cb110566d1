// The native loop behind the linear-model fit: folds the rows of a model
// matrix into copies of R and z, a sub-block of rows at a time.
//
// Each sub-block is gathered once into a buffer (scaled by the square roots
// of the weights, if any), so the caller's objects are never modified and
// the block the reflections sweep over stays small enough for the cache.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>

#include "sub_block_rows.h"
#include "tolvane.h"

namespace {

// Where a non-finite value was met while gathering, to report once the
// buffers are no longer in use.
struct BadValue {
  bool found = false;
  bool in_response = false;
  R_xlen_t row = 0;
  int column = 0;
};

// Copies m values into target, times scale[i] unless scale is null; returns
// whether any value was NaN or infinite. One pass, and one the compiler can
// vectorise: the test is an OR of comparisons, not a branch.
bool gather(const double *from, int m, const double *scale, double *target) {
  int nonfinite = 0;
  if (scale == nullptr) {
    for (int i = 0; i < m; ++i) {
      const double e = from[i];
      target[i] = e;
      nonfinite |= !(std::fabs(e) <= DBL_MAX);
    }
  } else {
    for (int i = 0; i < m; ++i) {
      const double e = from[i];
      target[i] = e * scale[i];
      nonfinite |= !(std::fabs(e) <= DBL_MAX);
    }
  }
  return nonfinite != 0;
}

R_xlen_t first_nonfinite(const double *from, int m) {
  int i = 0;
  while (i < m && std::isfinite(from[i])) ++i;
  return i;
}

}  // namespace

// Arguments:
//   r, z        the factor (p x p) and transformed response (p) to fold into;
//               copies are returned, the arguments are left as they are.
//   x           an n x ncol(x) double matrix; columns first_col + 1 ... ncol
//               are the block's predictors.
//   first_col   how many leading columns of x to pass over (a model matrix's
//               own intercept column, which is folded implicitly instead).
//   y           n responses; weights NULL or n non-negative weights.
//   intercept   whether the model has an intercept column of ones in front
//               of the predictors (without weights it is the routine's
//               implicit column, with weights a gathered sqrt(w) column).
//   block_rows  rows per sub-block; NA or <= 0 for the cache-sized rule.
// Returns list(R, z, rss): rss is what the fold left in the responses.
extern "C" SEXP tolvane_fold_rows(SEXP r, SEXP z, SEXP x, SEXP first_col,
                                  SEXP y, SEXP weights, SEXP intercept,
                                  SEXP block_rows) {
  // Shapes and types are checked by the R caller; these guard the C side.
  if (!Rf_isReal(r) || !Rf_isReal(z) || !Rf_isReal(x) || !Rf_isReal(y))
    Rf_error("internal: fold_rows needs double arrays");
  SEXP rdim = Rf_getAttrib(r, R_DimSymbol), xdim = Rf_getAttrib(x, R_DimSymbol);
  if (Rf_length(rdim) != 2 || Rf_length(xdim) != 2)
    Rf_error("internal: fold_rows needs matrices");
  const int p = INTEGER(rdim)[0];
  const int n = INTEGER(xdim)[0];
  const int skip = Rf_asInteger(first_col);
  const bool with_intercept = Rf_asLogical(intercept) == TRUE;
  const bool weighted = !Rf_isNull(weights);
  if (skip == NA_INTEGER || skip < 0 || skip > INTEGER(xdim)[1])
    Rf_error("internal: fold_rows first column out of range");
  const int predictors = INTEGER(xdim)[1] - skip;
  if (INTEGER(rdim)[1] != p || Rf_xlength(z) != p || Rf_xlength(y) != n ||
      predictors + (with_intercept ? 1 : 0) != p ||
      (weighted && (!Rf_isReal(weights) || Rf_xlength(weights) != n)))
    Rf_error("internal: fold_rows shapes do not fit");

  // Without weights an intercept is the routine's own implicit column of
  // ones; with weights that column is sqrt(w) and is gathered like the rest.
  const bool implicit_ones = with_intercept && !weighted;
  const bool gathered_ones = with_intercept && weighted;
  const int q = implicit_ones ? p - 1 : p;  // columns in the buffer

  int rows = Rf_asInteger(block_rows);
  if (rows == NA_INTEGER || rows <= 0) rows = tolvane::sub_block_rows(p);
  rows = std::max(1, std::min(rows, std::max(n, 1)));

  SEXP out_r = PROTECT(Rf_duplicate(r));
  SEXP out_z = PROTECT(Rf_duplicate(z));
  double *pr = REAL(out_r), *pz = REAL(out_z);
  const double *px = REAL(x) + static_cast<std::size_t>(skip) * n;
  const double *py = REAL(y);
  const double *pw = weighted ? REAL(weights) : nullptr;

  const std::size_t q_alloc = static_cast<std::size_t>(std::max(q, 1));
  double *buffer = reinterpret_cast<double *>(
      R_alloc(static_cast<std::size_t>(rows) * q_alloc, sizeof(double)));
  double *yb = reinterpret_cast<double *>(R_alloc(rows, sizeof(double)));
  double *scale = reinterpret_cast<double *>(R_alloc(rows, sizeof(double)));
  double *v = reinterpret_cast<double *>(R_alloc(rows, sizeof(double)));
  double *w = reinterpret_cast<double *>(R_alloc(std::max(p, 1), sizeof(double)));

  BadValue bad;
  long double rss = 0.0L;
  for (int start = 0; start < n && !bad.found; start += rows) {
    const int m = std::min(rows, n - start);
    if (pw != nullptr) {
      for (int i = 0; i < m; ++i) scale[i] = std::sqrt(pw[start + i]);
    }
    if (gather(py + start, m, pw != nullptr ? scale : nullptr, yb)) {
      bad = {true, true, first_nonfinite(py + start, m) + start + 1, 0};
      break;
    }
    double *target = buffer;
    if (gathered_ones) {
      std::copy_n(scale, m, target);
      target += m;
    }
    for (int j = 0; j < predictors && !bad.found; ++j, target += m) {
      const double *column = px + static_cast<std::size_t>(j) * n + start;
      if (gather(column, m, pw != nullptr ? scale : nullptr, target))
        bad = {true, false, first_nonfinite(column, m) + start + 1, skip + j + 1};
    }
    if (bad.found) break;
    rblock_(&p, pr, &p, &m, &q, buffer, &m, v, w, pz, yb);
    // What the reflections leave in the block's responses is orthogonal to
    // every column seen so far: it belongs to the residual sum of squares.
    for (int i = 0; i < m; ++i) rss += static_cast<long double>(yb[i]) * yb[i];
    if ((start / rows) % 64 == 63) R_CheckUserInterrupt();
  }
  if (bad.found) {
    UNPROTECT(2);
    if (bad.in_response)
      Rf_error("the response holds a non-finite value (row %.0f)",
               static_cast<double>(bad.row));
    Rf_error("the predictors hold a non-finite value (row %.0f, column %d)",
             static_cast<double>(bad.row), bad.column);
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
