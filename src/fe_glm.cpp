// Weighted alternating projections for GLMs with absorbed fixed effects
// (R/fe_glm.R): the columns of M less their projection on K effects' dummies
// in the metric of the weights, sweep after sweep, from given level values.
#include <R.h>
#include <Rinternals.h>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// One effect's step for columns [from, to): each column's weighted level
// means of the residuals join the level values and leave the residuals.
// Columns are independent, so threads take disjoint ranges of them; nothing
// here touches R.
void sweep_columns(int from, int to, R_xlen_t n, int gk, const int *cc, const double *w,
                   const double *inv, const double *scale, double *r, double *a, double *sums,
                   double *moved) {
  for (int j = from; j < to; ++j) {
    const double *rj0 = r + (size_t)j * n;
    double *sj = sums + (size_t)j * gk, *aj = a + (size_t)j * gk;
    std::memset(sj, 0, sizeof(double) * (size_t)gk);
    for (R_xlen_t i = 0; i < n; ++i) sj[cc[i] - 1] += w[i] * rj0[i];
    double big = 0;
    for (int l = 0; l < gk; ++l) {
      sj[l] *= inv[l];
      aj[l] += sj[l];
      big = std::fmax(big, std::fabs(sj[l]));
    }
    moved[j] = big / scale[j];
    double *rj = r + (size_t)j * n;
    for (R_xlen_t i = 0; i < n; ++i) rj[i] -= sj[cc[i] - 1];
  }
}

}  // namespace

extern "C" {

// codes: a list of K integer vectors of n codes (1..G[k]); G: the levels
// of each; ww: n weights; M: an n by c matrix; alpha: a list of K matrices
// G[k] by c, the starting level values; tol, max_sweeps: the sweeps stop
// once none moves a level value by more than tol times its column's largest
// absolute value in M, or after max_sweeps.  Returns list(resid, alpha,
// sweeps, moved): M = resid + the effects' values.  The columns are swept
// on up to `threads` threads.  Everything allocated across an interrupt is
// R's (protected), so an interrupt between sweeps leaves nothing behind;
// the threads are joined before it.
SEXP tolvane_fe_glm_project(SEXP codes, SEXP G, SEXP ww, SEXP M, SEXP alpha, SEXP tol,
                            SEXP max_sweeps, SEXP threads) {
  if (TYPEOF(codes) != VECSXP || TYPEOF(alpha) != VECSXP || TYPEOF(G) != INTSXP) {
    Rf_error("codes and alpha must be lists, G integer");
  }
  const int K = (int)XLENGTH(codes);
  if (XLENGTH(alpha) != K || XLENGTH(G) != K) Rf_error("codes, G and alpha differ in length");
  if (TYPEOF(M) != REALSXP || TYPEOF(ww) != REALSXP) Rf_error("M and ww must be double");
  SEXP dim = Rf_getAttrib(M, R_DimSymbol);
  if (Rf_isNull(dim) || XLENGTH(dim) != 2) Rf_error("M must be a matrix");
  const R_xlen_t n = INTEGER(dim)[0];
  const int c = INTEGER(dim)[1];
  if (XLENGTH(ww) != n) Rf_error("ww has %lld values for %lld rows", (long long)XLENGTH(ww), (long long)n);
  const int *g = INTEGER(G);
  for (int k = 0; k < K; ++k) {
    SEXP ck = VECTOR_ELT(codes, k), ak = VECTOR_ELT(alpha, k);
    if (TYPEOF(ck) != INTSXP || XLENGTH(ck) != n) Rf_error("codes[[%d]] is not %lld integers", k + 1, (long long)n);
    if (TYPEOF(ak) != REALSXP || XLENGTH(ak) != (R_xlen_t)g[k] * c) Rf_error("alpha[[%d]] is not %d by %d", k + 1, g[k], c);
    const int *cc = INTEGER(ck);
    for (R_xlen_t i = 0; i < n; ++i) {
      if (cc[i] == NA_INTEGER || cc[i] < 1 || cc[i] > g[k]) Rf_error("codes[[%d]][%lld] is outside 1..%d", k + 1, (long long)(i + 1), g[k]);
    }
  }
  const double eps = Rf_asReal(tol);
  const int most = Rf_asInteger(max_sweeps);
  int nthreads = Rf_asInteger(threads);
  if (nthreads == NA_INTEGER || nthreads < 1) nthreads = 1;
  if (nthreads > c) nthreads = c;
  // Few rows are not worth a thread.
  if ((double)n * c < 200000.0) nthreads = 1;
  const double *w = REAL(ww), *m = REAL(M);

  SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
  SET_STRING_ELT(names, 0, Rf_mkChar("resid"));
  SET_STRING_ELT(names, 1, Rf_mkChar("alpha"));
  SET_STRING_ELT(names, 2, Rf_mkChar("sweeps"));
  SET_STRING_ELT(names, 3, Rf_mkChar("moved"));
  Rf_setAttrib(out, R_NamesSymbol, names);
  SEXP res = PROTECT(Rf_allocMatrix(REALSXP, (int)n, c));
  SET_VECTOR_ELT(out, 0, res);
  SEXP alpha_out = PROTECT(Rf_allocVector(VECSXP, K));
  SET_VECTOR_ELT(out, 1, alpha_out);
  double *r = REAL(res);
  std::memcpy(r, m, sizeof(double) * (size_t)n * (size_t)c);
  int gmax = 0;
  for (int k = 0; k < K; ++k) {
    SEXP ak = PROTECT(Rf_allocMatrix(REALSXP, g[k], c));
    std::memcpy(REAL(ak), REAL(VECTOR_ELT(alpha, k)), sizeof(double) * (size_t)g[k] * (size_t)c);
    SET_VECTOR_ELT(alpha_out, k, ak);
    UNPROTECT(1);
    if (g[k] > gmax) gmax = g[k];
  }
  // Scratch: the level sums of one effect, and the inverse weight sums.
  SEXP sums_s = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)gmax * c));
  SEXP inv_s = PROTECT(Rf_allocVector(VECSXP, K));
  SEXP scale_s = PROTECT(Rf_allocVector(REALSXP, c));
  double *sums = REAL(sums_s), *scale = REAL(scale_s);
  for (int j = 0; j < c; ++j) {
    double s = 1e-300;
    const double *mj = m + (size_t)j * n;
    for (R_xlen_t i = 0; i < n; ++i) s = std::fmax(s, std::fabs(mj[i]));
    scale[j] = s;
  }
  for (int k = 0; k < K; ++k) {
    SEXP iv = PROTECT(Rf_allocVector(REALSXP, g[k]));
    double *v = REAL(iv);
    std::memset(v, 0, sizeof(double) * (size_t)g[k]);
    const int *cc = INTEGER(VECTOR_ELT(codes, k));
    for (R_xlen_t i = 0; i < n; ++i) v[cc[i] - 1] += w[i];
    for (int l = 0; l < g[k]; ++l) v[l] = v[l] > 0 ? 1 / v[l] : 0;
    SET_VECTOR_ELT(inv_s, k, iv);
    UNPROTECT(1);
    // The starting values taken off.
    const double *a = REAL(VECTOR_ELT(alpha_out, k));
    for (int j = 0; j < c; ++j) {
      double *rj = r + (size_t)j * n;
      const double *aj = a + (size_t)j * g[k];
      for (R_xlen_t i = 0; i < n; ++i) rj[i] -= aj[cc[i] - 1];
    }
  }
  SEXP moved_s = PROTECT(Rf_allocVector(REALSXP, c));
  double *moved_j = REAL(moved_s);
  int sweeps = 0;
  double moved = 0;
  for (;;) {
    ++sweeps;
    moved = 0;
    for (int k = 0; k < K; ++k) {
      const int gk = g[k];
      const int *cc = INTEGER(VECTOR_ELT(codes, k));
      const double *inv = REAL(VECTOR_ELT(inv_s, k));
      double *a = REAL(VECTOR_ELT(alpha_out, k));
      int done = 0;
      if (nthreads > 1) {
        // Disjoint column ranges; a thread that cannot start leaves its
        // range to this one.
        std::vector<std::thread> pool;
        int per = (c + nthreads - 1) / nthreads;
        for (int from = per; from < c; from += per) {
          int to = from + per < c ? from + per : c;
          try {
            pool.emplace_back(sweep_columns, from, to, n, gk, cc, w, inv, scale, r, a, sums, moved_j);
          } catch (...) {
            sweep_columns(from, to, n, gk, cc, w, inv, scale, r, a, sums, moved_j);
          }
        }
        sweep_columns(0, per < c ? per : c, n, gk, cc, w, inv, scale, r, a, sums, moved_j);
        for (auto &t : pool) t.join();
        done = 1;
      }
      if (!done) sweep_columns(0, c, n, gk, cc, w, inv, scale, r, a, sums, moved_j);
      for (int j = 0; j < c; ++j) moved = std::fmax(moved, moved_j[j]);
    }
    // One effect is projected exactly by one sweep.
    if (K == 1 || !(moved > eps) || sweeps >= most) break;
    R_CheckUserInterrupt();
  }
  SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(sweeps));
  SET_VECTOR_ELT(out, 3, Rf_ScalarReal(moved));
  UNPROTECT(8);
  return out;
}

}  // extern "C"
