// Sums by level for absorbed fixed effects: the per-level sums of the
// columns of a matrix (weighted rows already multiplied in by the caller),
// and the connected components of the graph that two effects' levels make
// (each row joins its level of the first effect to its level of the second),
// which say how many of the two effects' levels are redundant.
#include <R.h>
#include <Rinternals.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "run_tasks.h"

extern "C" {

// codes: n integer codes in 1..G (NA or out of range is an error); x: an n
// by c double matrix (or a vector, c = 1).  Returns the G by c matrix of
// column sums by code.
SEXP tolvane_group_sums(SEXP codes, SEXP x, SEXP groups) {
  if (TYPEOF(codes) != INTSXP) Rf_error("codes must be integer");
  if (TYPEOF(x) != REALSXP) Rf_error("x must be double");
  R_xlen_t n = XLENGTH(codes);
  int G = Rf_asInteger(groups);
  if (G < 0 || G == NA_INTEGER) Rf_error("groups must be a count");
  R_xlen_t c = 1;
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (!Rf_isNull(dim)) {
    if (INTEGER(dim)[0] != n) Rf_error("x has %d rows for %lld codes", INTEGER(dim)[0], (long long)n);
    c = INTEGER(dim)[1];
  } else if (XLENGTH(x) != n) {
    Rf_error("x has %lld values for %lld codes", (long long)XLENGTH(x), (long long)n);
  }
  const int *g = INTEGER(codes);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (g[i] == NA_INTEGER || g[i] < 1 || g[i] > G) Rf_error("code %lld is outside 1..%d", (long long)(i + 1), G);
  }
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, G, (int)c));
  double *o = REAL(out);
  std::memset(o, 0, sizeof(double) * (size_t)G * (size_t)c);
  const double *v = REAL(x);
  for (R_xlen_t j = 0; j < c; ++j) {
    double *oj = o + (size_t)j * G;
    const double *vj = v + (size_t)j * n;
    for (R_xlen_t i = 0; i < n; ++i) oj[g[i] - 1] += vj[i];
  }
  UNPROTECT(1);
  return out;
}

static int find_root(std::vector<int> &parent, int i) {
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

// parent: the current forest over N nodes (1-based parents, a node its own
// parent when it is a root); a, b: node numbers of the rows' two levels.
// Returns the forest after joining a[i] and b[i] for every row, each node
// pointing at its root.
SEXP tolvane_join_levels(SEXP parent, SEXP a, SEXP b) {
  if (TYPEOF(parent) != INTSXP || TYPEOF(a) != INTSXP || TYPEOF(b) != INTSXP) {
    Rf_error("parent, a and b must be integer");
  }
  R_xlen_t N = XLENGTH(parent), n = XLENGTH(a);
  if (XLENGTH(b) != n) Rf_error("a and b differ in length");
  // Every check comes before the forest is allocated: Rf_error() does not
  // return, and would leave it allocated.
  const int *pin = INTEGER(parent);
  for (R_xlen_t i = 0; i < N; ++i) {
    if (pin[i] < 1 || pin[i] > N) Rf_error("parent %lld is outside 1..%lld", (long long)(i + 1), (long long)N);
  }
  const int *ai = INTEGER(a), *bi = INTEGER(b);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (ai[i] < 1 || ai[i] > N || bi[i] < 1 || bi[i] > N) Rf_error("row %lld names a node outside 1..%lld", (long long)(i + 1), (long long)N);
  }
  SEXP out = PROTECT(Rf_allocVector(INTSXP, N));
  std::vector<int> p(N);
  for (R_xlen_t i = 0; i < N; ++i) p[i] = pin[i] - 1;
  for (R_xlen_t i = 0; i < n; ++i) {
    int ra = find_root(p, ai[i] - 1), rb = find_root(p, bi[i] - 1);
    if (ra != rb) {
      if (ra < rb) p[rb] = ra; else p[ra] = rb;
    }
  }
  int *o = INTEGER(out);
  for (R_xlen_t i = 0; i < N; ++i) o[i] = find_root(p, (int)i) + 1;
  UNPROTECT(1);
  return out;
}

}  // extern "C"

extern "C" {

// Rows start..start+len-1 (1-based start) less their projection on the
// absorbed effects: column j of row i is value_j(i) - sum_k theta_k[g_k(i), j],
// where value is the response (column 1), the dummies of the effects folded
// as columns (1 in the column of the row's level, none for a first level),
// then the predictors.  thetas are the absorbed effects' level values
// (levels by columns).  Column by column: one column of a theta is read at
// random while it stays in cache, and each result column is written in order.
static void check_codes(SEXP codes, SEXP thetas, int c, R_xlen_t n, R_xlen_t s, R_xlen_t m) {
  int K = Rf_length(codes);
  if (K < 1 || Rf_length(thetas) != K) Rf_error("one theta per absorbed effect");
  for (int k = 0; k < K; ++k) {
    SEXP t = VECTOR_ELT(thetas, k), g = VECTOR_ELT(codes, k);
    SEXP dim = Rf_getAttrib(t, R_DimSymbol);
    if (TYPEOF(t) != REALSXP || Rf_length(dim) != 2 || INTEGER(dim)[1] != c) Rf_error("theta %d is not a double matrix of %d columns", k + 1, c);
    if (TYPEOF(g) != INTSXP || XLENGTH(g) != n) Rf_error("codes %d are not %lld integers", k + 1, (long long)n);
    int G = INTEGER(dim)[0];
    const int *gi = INTEGER(g);
    for (R_xlen_t i = s; i < s + m; ++i) {
      if (gi[i] < 1 || gi[i] > G) Rf_error("row %lld: code %d is outside 1..%d", (long long)(i + 1), gi[i], G);
    }
  }
}

static SEXP fe_demean(SEXP codes, SEXP thetas, SEXP y, SEXP x, SEXP dummy_codes,
                      SEXP dummy_first, SEXP start, SEXP len, SEXP threads, SEXP yinto, SEXP xinto) {
  R_xlen_t n = XLENGTH(y);
  R_xlen_t s = (R_xlen_t)Rf_asInteger(start) - 1, m = (R_xlen_t)Rf_asInteger(len);
  if (s < 0 || m < 0 || s + m > n) Rf_error("rows %lld..%lld are outside 1..%lld", (long long)(s + 1), (long long)(s + m), (long long)n);
  if (Rf_length(thetas) < 1) Rf_error("no absorbed effect");
  SEXP tdim = Rf_getAttrib(VECTOR_ELT(thetas, 0), R_DimSymbol);
  if (Rf_length(tdim) != 2) Rf_error("theta 1 is not a matrix");
  int c = INTEGER(tdim)[1];
  check_codes(codes, thetas, c, n, s, m);
  SEXP xd = Rf_getAttrib(x, R_DimSymbol);
  int p = Rf_isNull(xd) ? 0 : INTEGER(xd)[1];
  if (!Rf_isNull(xd) && (TYPEOF(x) != REALSXP || INTEGER(xd)[0] != n)) Rf_error("x is not a double matrix of %lld rows", (long long)n);
  if (p > c - 1) Rf_error("theta has fewer columns than the response and x");
  int D = Rf_length(dummy_codes);
  if (Rf_length(dummy_first) != D) Rf_error("one first column per dummy effect");
  for (int k = 0; k < D; ++k) {
    SEXP g = VECTOR_ELT(dummy_codes, k);
    if (TYPEOF(g) != INTSXP || XLENGTH(g) != n) Rf_error("dummy codes %d are not %lld integers", k + 1, (long long)n);
  }
  int nt = Rf_asInteger(threads);
  if (nt == NA_INTEGER || nt < 1) nt = 1;
  if (nt > c) nt = c;
  int K = Rf_length(codes);
  // The response and the other columns come back apart, as the fold
  // takes them: list(y, x); into the caller's vector and matrix when given
  // (a stream's slices reuse them, rather than touch fresh memory each).
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  if (!Rf_isNull(yinto)) {
    SEXP xd2 = Rf_getAttrib(xinto, R_DimSymbol);
    if (TYPEOF(yinto) != REALSXP || XLENGTH(yinto) != m || TYPEOF(xinto) != REALSXP ||
        Rf_length(xd2) != 2 || INTEGER(xd2)[0] != m || INTEGER(xd2)[1] != c - 1) {
      Rf_error("the buffers are not of %lld rows and %d columns", (long long)m, c - 1);
    }
    SET_VECTOR_ELT(out, 0, yinto);
    SET_VECTOR_ELT(out, 1, xinto);
  } else {
    SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, m));
    SET_VECTOR_ELT(out, 1, Rf_allocMatrix(REALSXP, (int)m, c - 1));
  }
  // Everything the columns need, taken from R objects here, on R's thread.
  double *yout = REAL(VECTOR_ELT(out, 0));
  double *xout = REAL(VECTOR_ELT(out, 1));
  const int *first = INTEGER(dummy_first);
  const double *yv = REAL(y) + s;
  const double *xv = p ? REAL(x) : nullptr;
  std::vector<const double *> tv(K);
  std::vector<size_t> Gs(K);
  std::vector<const int *> gv(K), dv(D);
  for (int k = 0; k < K; ++k) {
    tv[k] = REAL(VECTOR_ELT(thetas, k));
    Gs[k] = (size_t)INTEGER(Rf_getAttrib(VECTOR_ELT(thetas, k), R_DimSymbol))[0];
    gv[k] = INTEGER(VECTOR_ELT(codes, k)) + s;
  }
  for (int k = 0; k < D; ++k) dv[k] = INTEGER(VECTOR_ELT(dummy_codes, k)) + s;
  auto column = [&](int j) {
    double *vj = j == 0 ? yout : xout + (size_t)(j - 1) * m;
    if (j == 0) {
      for (R_xlen_t r = 0; r < m; ++r) vj[r] = yv[r];
    } else if (j >= c - p) {
      const double *xj = xv + (size_t)(j - (c - p)) * n + s;
      for (R_xlen_t r = 0; r < m; ++r) vj[r] = xj[r];
    } else {
      // The dummy effect whose columns hold j, and the level column j is.
      int k = D - 1;
      while (k > 0 && first[k] > j) --k;
      int level = j - first[k] + 2;
      const int *g = dv[k];
      for (R_xlen_t r = 0; r < m; ++r) vj[r] = g[r] == level ? 1.0 : 0.0;
    }
    for (int k = 0; k < K; ++k) {
      const double *tj = tv[k] + (size_t)j * Gs[k] - 1;
      const int *g = gv[k];
      for (R_xlen_t r = 0; r < m; ++r) vj[r] -= tj[g[r]];
    }
  };
  if (nt == 1) {
    for (int j = 0; j < c; ++j) column(j);
  } else {
    // Columns are independent: thread t makes columns t, t + nt, ...
    std::vector<std::thread> pool;
    int started = 0;
    for (int t = 0; t < nt; ++t) {
      try {
        pool.emplace_back([&, t]() {
          for (int j = t; j < c; j += nt) column(j);
        });
      } catch (...) {
        break;  // no thread to be had: this one makes the rest
      }
      ++started;
    }
    for (auto &th : pool) th.join();
    for (int t = started; t < nt; ++t) {
      for (int j = t; j < c; j += nt) column(j);
    }
  }
  UNPROTECT(1);
  return out;
}

SEXP tolvane_fe_demean(SEXP codes, SEXP thetas, SEXP y, SEXP x, SEXP dummy_codes,
                       SEXP dummy_first, SEXP start, SEXP len, SEXP threads) {
  return fe_demean(codes, thetas, y, x, dummy_codes, dummy_first, start, len, threads,
                   R_NilValue, R_NilValue);
}

SEXP tolvane_fe_demean_into(SEXP codes, SEXP thetas, SEXP y, SEXP x, SEXP dummy_codes,
                            SEXP dummy_first, SEXP start, SEXP len, SEXP threads,
                            SEXP yinto, SEXP xinto) {
  if (Rf_isNull(yinto)) Rf_error("no buffers");
  return fe_demean(codes, thetas, y, x, dummy_codes, dummy_first, start, len, threads, yinto, xinto);
}

// D'W times the absorbed effects' level values (levels by columns): for
// every row and column, f = sum_k theta_k[g_k(i), j], and w_i f added to
// row g_k(i) of each effect's result.
SEXP tolvane_fe_product(SEXP codes, SEXP thetas, SEXP weights) {
  int K = Rf_length(codes);
  if (K < 1 || Rf_length(thetas) != K) Rf_error("one theta per absorbed effect");
  R_xlen_t n = XLENGTH(VECTOR_ELT(codes, 0));
  SEXP tdim = Rf_getAttrib(VECTOR_ELT(thetas, 0), R_DimSymbol);
  if (Rf_length(tdim) != 2) Rf_error("theta 1 is not a matrix");
  int c = INTEGER(tdim)[1];
  check_codes(codes, thetas, c, n, 0, n);
  if (!Rf_isNull(weights) && (TYPEOF(weights) != REALSXP || XLENGTH(weights) != n)) {
    Rf_error("weights are not %lld doubles", (long long)n);
  }
  const double *w = Rf_isNull(weights) ? nullptr : REAL(weights);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, K));
  for (int k = 0; k < K; ++k) {
    int G = INTEGER(Rf_getAttrib(VECTOR_ELT(thetas, k), R_DimSymbol))[0];
    SEXP q = Rf_allocMatrix(REALSXP, G, c);
    SET_VECTOR_ELT(out, k, q);
    std::memset(REAL(q), 0, sizeof(double) * (size_t)c * (size_t)G);
  }
  for (int j = 0; j < c; ++j) {
    for (R_xlen_t i = 0; i < n; ++i) {
      double f = 0.0;
      for (int k = 0; k < K; ++k) {
        SEXP t = VECTOR_ELT(thetas, k);
        int G = INTEGER(Rf_getAttrib(t, R_DimSymbol))[0];
        f += REAL(t)[(size_t)j * G + INTEGER(VECTOR_ELT(codes, k))[i] - 1];
      }
      if (w) f *= w[i];
      for (int k = 0; k < K; ++k) {
        SEXP q = VECTOR_ELT(out, k);
        int G = INTEGER(Rf_getAttrib(q, R_DimSymbol))[0];
        REAL(q)[(size_t)j * G + INTEGER(VECTOR_ELT(codes, k))[i] - 1] += f;
      }
    }
  }
  UNPROTECT(1);
  return out;
}

}  // extern "C"

// --- a data frame's rows in memory: one absorbed effect, at most one small
// effect folded as dummies ------------------------------------------------------
//
// The routines below take everything they need from R objects on R's
// thread, allocate their results before any thread starts, and run the
// per-column work on at most `threads` threads (no R API inside them).

namespace {

int thread_count(SEXP threads) {
  int nt = Rf_asInteger(threads);
  return nt == NA_INTEGER || nt < 1 ? 1 : nt;
}

void check_level_codes(SEXP g, R_xlen_t n, int G, const char *what) {
  if (TYPEOF(g) != INTSXP || XLENGTH(g) != n) Rf_error("%s are not %lld integers", what, (long long)n);
  const int *gi = INTEGER(g);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (gi[i] < 1 || gi[i] > G) Rf_error("%s: row %lld has code %d, outside 1..%d", what, (long long)(i + 1), gi[i], G);
  }
}

// The predictors as a list of double columns of n rows each.
// (R_alloc()'d: R frees it when the call returns, on an error too.)
const double **columns_of(SEXP x, R_xlen_t n, int &p) {
  if (TYPEOF(x) != VECSXP) Rf_error("x must be a list of columns");
  p = Rf_length(x);
  for (int j = 0; j < p; ++j) {
    SEXP v = VECTOR_ELT(x, j);
    if (TYPEOF(v) != REALSXP || XLENGTH(v) != n) Rf_error("column %d of x is not %lld doubles", j + 1, (long long)n);
  }
  const double **out = (const double **)R_alloc(p > 0 ? p : 1, sizeof(const double *));
  for (int j = 0; j < p; ++j) out[j] = REAL(VECTOR_ELT(x, j));
  return out;
}

// The G by L cross counts, stored by absorbed level (L to a column).
const int *cross_of(SEXP cross, int &G, int &L) {
  SEXP cd = Rf_getAttrib(cross, R_DimSymbol);
  if (TYPEOF(cross) != INTSXP || Rf_length(cd) != 2) Rf_error("cross is not an integer matrix");
  L = INTEGER(cd)[0];
  G = INTEGER(cd)[1];
  return INTEGER(cross);
}

const double *matrix_of(SEXP m, int rows, int cols, const char *what) {
  SEXP md = Rf_getAttrib(m, R_DimSymbol);
  if (TYPEOF(m) != REALSXP || Rf_length(md) != 2 || INTEGER(md)[0] != rows || INTEGER(md)[1] != cols) {
    Rf_error("%s is not a %d by %d double matrix", what, rows, cols);
  }
  return REAL(m);
}

}  // namespace

extern "C" {

// The level codes of one effect's values, as the first pass codes them: a
// factor's levels in the order the rows first show them (returned as the
// factor's level numbers in that order), whole numbers in a range not much
// wider than the rows in increasing order (returned as the integer levels).
// NULL for anything else (a missing value, a fraction, a wide range).
SEXP tolvane_fe_code(SEXP x) {
  R_xlen_t n = XLENGTH(x);
  if (n == 0) return R_NilValue;
  if (Rf_isFactor(x)) {
    int L = Rf_length(Rf_getAttrib(x, R_LevelsSymbol));
    const int *v = INTEGER(x);
    for (R_xlen_t i = 0; i < n; ++i) if (v[i] == NA_INTEGER || v[i] < 1 || v[i] > L) return R_NilValue;
    SEXP pos = PROTECT(Rf_allocVector(INTSXP, L));
    int *p = INTEGER(pos);
    std::memset(p, 0, sizeof(int) * (size_t)L);
    SEXP codes = PROTECT(Rf_allocVector(INTSXP, n));
    int *c = INTEGER(codes);
    int G = 0;
    for (R_xlen_t i = 0; i < n; ++i) {
      int &slot = p[v[i] - 1];
      if (slot == 0) slot = ++G;
      c[i] = slot;
    }
    SEXP order = PROTECT(Rf_allocVector(INTSXP, G));
    int *o = INTEGER(order);
    for (int l = 0; l < L; ++l) if (p[l]) o[p[l] - 1] = l + 1;
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(out, 0, codes);
    SET_VECTOR_ELT(out, 1, order);
    UNPROTECT(4);
    return out;
  }
  if (TYPEOF(x) != INTSXP && TYPEOF(x) != REALSXP) return R_NilValue;
  if (Rf_getAttrib(x, R_ClassSymbol) != R_NilValue) return R_NilValue;
  const bool real = TYPEOF(x) == REALSXP;
  const int *iv = real ? nullptr : INTEGER(x);
  const double *dv = real ? REAL(x) : nullptr;
  double lo = 0, hi = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    double v;
    if (real) {
      v = dv[i];
      if (!(v == v) || v > 1073741824.0 || v < -1073741824.0 || v != std::trunc(v)) return R_NilValue;
    } else {
      if (iv[i] == NA_INTEGER) return R_NilValue;
      v = iv[i];
    }
    if (i == 0 || v < lo) lo = v;
    if (i == 0 || v > hi) hi = v;
  }
  if (hi - lo >= 4.0 * (double)n + 1e6 || lo < -1073741824.0 || hi > 1073741824.0) return R_NilValue;
  R_xlen_t r = (R_xlen_t)(hi - lo) + 1;
  SEXP pos = PROTECT(Rf_allocVector(INTSXP, r));
  int *p = INTEGER(pos);
  std::memset(p, 0, sizeof(int) * (size_t)r);
  long long base = (long long)lo;
  for (R_xlen_t i = 0; i < n; ++i) {
    long long v = real ? (long long)dv[i] : (long long)iv[i];
    p[v - base] = 1;
  }
  int G = 0;
  for (R_xlen_t u = 0; u < r; ++u) if (p[u]) p[u] = ++G;
  SEXP codes = PROTECT(Rf_allocVector(INTSXP, n));
  int *c = INTEGER(codes);
  for (R_xlen_t i = 0; i < n; ++i) {
    long long v = real ? (long long)dv[i] : (long long)iv[i];
    c[i] = p[v - base];
  }
  SEXP keys = PROTECT(Rf_allocVector(INTSXP, G));
  int *k = INTEGER(keys);
  for (R_xlen_t u = 0; u < r; ++u) if (p[u]) k[p[u] - 1] = (int)(base + u);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, codes);
  SET_VECTOR_ELT(out, 1, keys);
  UNPROTECT(4);
  return out;
}

// Sums by level of the rows (all of weight one) for each effect: a G by
// (2 + p) matrix of the count, the response's sum and each predictor's sum;
// and the totals, a 2 by (1 + p) matrix of the sums and the sums of
// squares of the response and the predictors.  codes: a list of level
// codes; groups: their level counts; x: a list of the predictors' columns.
SEXP tolvane_fe_level_sums(SEXP codes, SEXP groups, SEXP y, SEXP x, SEXP threads) {
  int K = Rf_length(codes);
  R_xlen_t n = XLENGTH(y);
  if (TYPEOF(y) != REALSXP) Rf_error("y must be double");
  if (TYPEOF(groups) != INTSXP || Rf_length(groups) != K || K < 1) Rf_error("one level count per effect");
  int p;
  const double **xv = columns_of(x, n, p);
  for (int k = 0; k < K; ++k) check_level_codes(VECTOR_ELT(codes, k), n, INTEGER(groups)[k], "codes");
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP sums = Rf_allocVector(VECSXP, K);
  SET_VECTOR_ELT(out, 0, sums);
  SET_VECTOR_ELT(out, 1, Rf_allocMatrix(REALSXP, 2, 1 + p));
  double *tot = REAL(VECTOR_ELT(out, 1));
  double **o = (double **)R_alloc(K, sizeof(double *));
  const int **g = (const int **)R_alloc(K, sizeof(const int *));
  int *G = (int *)R_alloc(K, sizeof(int));
  for (int k = 0; k < K; ++k) {
    G[k] = INTEGER(groups)[k];
    SET_VECTOR_ELT(sums, k, Rf_allocMatrix(REALSXP, G[k], 2 + p));
    o[k] = REAL(VECTOR_ELT(sums, k));
    g[k] = INTEGER(VECTOR_ELT(codes, k));
  }
  const double *yv = REAL(y);
  const int cols = 2 + p;
  tolvane::run_tasks(K * cols, thread_count(threads), [&](int t) {
    int k = t / cols, j = t % cols;
    double *oj = o[k] + (size_t)j * G[k] - 1;
    std::memset(oj + 1, 0, sizeof(double) * (size_t)G[k]);
    const int *gk = g[k];
    if (j == 0) {
      for (R_xlen_t i = 0; i < n; ++i) oj[gk[i]] += 1.0;
      return;
    }
    const double *v = j == 1 ? yv : xv[j - 2];
    if (k > 0) {
      for (R_xlen_t i = 0; i < n; ++i) oj[gk[i]] += v[i];
      return;
    }
    double s = 0.0, ss = 0.0;
    for (R_xlen_t i = 0; i < n; ++i) {
      oj[gk[i]] += v[i];
      s += v[i];
      ss += v[i] * v[i];
    }
    tot[2 * (j - 1)] = s;
    tot[2 * (j - 1) + 1] = ss;
  });
  UNPROTECT(1);
  return out;
}

// The rows' counts by (level of the absorbed effect, level of the small
// one), stored L by G: each absorbed level's counts together.
SEXP tolvane_fe_cross_counts(SEXP g, SEXP groups, SEXP l, SEXP levels) {
  R_xlen_t n = XLENGTH(g);
  int G = Rf_asInteger(groups), L = Rf_asInteger(levels);
  if (n >= INT_MAX) Rf_error("too many rows for counts");
  check_level_codes(g, n, G, "codes");
  check_level_codes(l, n, L, "small effect's codes");
  SEXP out = PROTECT(Rf_allocMatrix(INTSXP, L, G));
  int *o = INTEGER(out);
  std::memset(o, 0, sizeof(int) * (size_t)G * (size_t)L);
  const int *gi = INTEGER(g), *li = INTEGER(l);
  for (R_xlen_t i = 0; i < n; ++i) ++o[(size_t)(gi[i] - 1) * L + li[i] - 1];
  UNPROTECT(1);
  return out;
}

// The level means, G rows by c columns (c found from the matrix).
static const double *means_of(SEXP means, int G, int &c) {
  SEXP md = Rf_getAttrib(means, R_DimSymbol);
  if (Rf_length(md) != 2) Rf_error("means is not a matrix");
  c = INTEGER(md)[1];
  return matrix_of(means, G, c, "means");
}

// The levels' weighted counts, G doubles.
static const double *counts_of(SEXP counts, int G) {
  if (TYPEOF(counts) != REALSXP || Rf_length(counts) != G) Rf_error("counts are not %d doubles", G);
  return REAL(counts);
}

// The small effect's dummies less their means by level of the absorbed
// effect, D'D less D'F (F'F)^-1 F'D: from the cross counts, each absorbed
// level's share added on its own (it is positive semi-definite), so that
// the diagonal is a sum of non-negative terms.
SEXP tolvane_fe_dummy_gram(SEXP cross, SEXP counts, SEXP threads) {
  int G, L;
  const int *C = cross_of(cross, G, L);
  const double *nf = counts_of(counts, G);
  // The absorbed levels in a fixed number of ranges, each summed on its
  // own and the ranges added in order: the same bits on any thread count.
  const int ranges = G < 16 ? 1 : 16;
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, L, L));
  SEXP part = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)ranges * L * L));
  SEXP work = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)ranges * 2 * L));
  double *A = REAL(out), *P = REAL(part), *Wk = REAL(work);
  std::memset(P, 0, sizeof(double) * (size_t)ranges * L * L);
  tolvane::run_tasks(ranges, thread_count(threads), [&](int r) {
    int f0 = (int)((long long)G * r / ranges), f1 = (int)((long long)G * (r + 1) / ranges);
    double *Ar = P + (size_t)r * L * L, *c = Wk + (size_t)r * 2 * L, *u = c + L;
    for (int f = f0; f < f1; ++f) {
      if (!(nf[f] > 0)) continue;
      const int *cf = C + (size_t)f * L;
      const double inv = 1.0 / nf[f];
      // Every pair, zeros too: no branch on the counts (a zero adds zero).
      for (int a = 0; a < L; ++a) {
        c[a] = cf[a];
        u[a] = c[a] * inv;
      }
      for (int a = 0; a < L; ++a) {
        double *Aa = Ar + (size_t)a * L;
        const double ua = u[a];
        Aa[a] += c[a] - c[a] * ua;
        for (int b = a + 1; b < L; ++b) Aa[b] -= c[b] * ua;
      }
    }
  });
  std::memcpy(A, P, sizeof(double) * (size_t)L * L);
  for (int r = 1; r < ranges; ++r) {
    const double *Ar = P + (size_t)r * L * L;
    for (size_t t = 0; t < (size_t)L * L; ++t) A[t] += Ar[t];
  }
  // The lower triangle was summed: the upper one is its mirror.
  for (int a = 0; a < L; ++a)
    for (int b = a + 1; b < L; ++b) A[(size_t)b * L + a] = A[(size_t)a * L + b];
  UNPROTECT(3);
  return out;
}

// The absorbed effect's level values of every column the general fold
// projects (response, the small effect's dummies but the first, predictors):
// the means (G by (1 + p), the response's first) and the dummies' shares
// cross / counts, a G by (L + p) matrix.
SEXP tolvane_fe_theta(SEXP means, SEXP cross, SEXP counts, SEXP threads) {
  int G, L;
  const int *C = cross_of(cross, G, L);
  int c;
  const double *m = means_of(means, G, c);
  const double *nf = counts_of(counts, G);
  int D = L > 0 ? L - 1 : 0, w = c + D;
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, G, w));
  double *o = REAL(out);
  tolvane::run_tasks(w, thread_count(threads), [&](int j) {
    double *oj = o + (size_t)j * G;
    if (j == 0) {
      std::memcpy(oj, m, sizeof(double) * (size_t)G);
    } else if (j > D) {
      std::memcpy(oj, m + (size_t)(j - D) * G, sizeof(double) * (size_t)G);
    } else {
      for (int f = 0; f < G; ++f) oj[f] = nf[f] > 0 ? C[(size_t)f * L + j] / nf[f] : 0.0;
    }
  });
  UNPROTECT(1);
  return out;
}

// The absorbed effect's level values of the response and the predictors
// once the small effect's (gamma, L by c) are taken out: means less
// cross gamma / counts, G by c.
SEXP tolvane_fe_shift(SEXP means, SEXP cross, SEXP counts, SEXP gamma) {
  int G, L;
  const int *C = cross_of(cross, G, L);
  int c;
  const double *m = means_of(means, G, c);
  const double *gm = matrix_of(gamma, L, c, "gamma");
  const double *nf = counts_of(counts, G);
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, G, c));
  double *o = REAL(out);
  for (int f = 0; f < G; ++f) {
    const int *cf = C + (size_t)f * L;
    double inv = nf[f] > 0 ? 1.0 / nf[f] : 0.0;
    for (int j = 0; j < c; ++j) {
      double s = 0.0;
      for (int a = 0; a < L; ++a) s += cf[a] * gm[(size_t)j * L + a];
      o[(size_t)j * G + f] = m[(size_t)j * G + f] - s * inv;
    }
  }
  UNPROTECT(1);
  return out;
}

// The rows less their projection on both effects: column j of row i is
// v_j(i) - tf[g(i), j] - tl[l(i), j] (v the response, then the predictors);
// tl NULL without a small effect.
SEXP tolvane_fe_residuals(SEXP g, SEXP tf, SEXP l, SEXP tl, SEXP y, SEXP x, SEXP threads) {
  R_xlen_t n = XLENGTH(y);
  if (TYPEOF(y) != REALSXP) Rf_error("y must be double");
  int p;
  const double **xv = columns_of(x, n, p);
  int c = 1 + p;
  SEXP fd = Rf_getAttrib(tf, R_DimSymbol);
  if (TYPEOF(tf) != REALSXP || Rf_length(fd) != 2 || INTEGER(fd)[1] != c) Rf_error("tf is not a double matrix of %d columns", c);
  int G = INTEGER(fd)[0];
  check_level_codes(g, n, G, "codes");
  int L = 0;
  if (!Rf_isNull(tl)) {
    SEXP ld = Rf_getAttrib(tl, R_DimSymbol);
    if (TYPEOF(tl) != REALSXP || Rf_length(ld) != 2 || INTEGER(ld)[1] != c) Rf_error("tl is not a double matrix of %d columns", c);
    L = INTEGER(ld)[0];
    check_level_codes(l, n, L, "small effect's codes");
  }
  // The response and the predictors come back apart, as the fold takes
  // them: list(y, x).
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, n));
  SET_VECTOR_ELT(out, 1, Rf_allocMatrix(REALSXP, (int)n, p));
  double *ry = REAL(VECTOR_ELT(out, 0)), *rx = REAL(VECTOR_ELT(out, 1));
  const double *yv = REAL(y), *tfv = REAL(tf);
  const double *tlv = L ? REAL(tl) : nullptr;
  const int *gi = INTEGER(g);
  const int *li = L ? INTEGER(l) : nullptr;
  tolvane::run_tasks(c, thread_count(threads), [&](int j) {
    const double *v = j == 0 ? yv : xv[j - 1];
    const double *a = tfv + (size_t)j * G - 1;
    double *oj = j == 0 ? ry : rx + (size_t)(j - 1) * n;
    if (L) {
      const double *b = tlv + (size_t)j * L - 1;
      for (R_xlen_t i = 0; i < n; ++i) oj[i] = (v[i] - a[gi[i]]) - b[li[i]];
    } else {
      for (R_xlen_t i = 0; i < n; ++i) oj[i] = v[i] - a[gi[i]];
    }
  });
  UNPROTECT(1);
  return out;
}

// TRUE when every level of an effect (codes in 1..G) falls in one cluster
// only (cluster codes cc, positive).
SEXP tolvane_fe_nested(SEXP codes, SEXP groups, SEXP cc) {
  R_xlen_t n = XLENGTH(codes);
  int G = Rf_asInteger(groups);
  check_level_codes(codes, n, G, "codes");
  if (TYPEOF(cc) != INTSXP || XLENGTH(cc) != n) Rf_error("cluster codes are not %lld integers", (long long)n);
  SEXP first = PROTECT(Rf_allocVector(INTSXP, G));
  int *f = INTEGER(first);
  std::memset(f, 0, sizeof(int) * (size_t)G);
  const int *g = INTEGER(codes), *c = INTEGER(cc);
  int nested = 1;
  for (R_xlen_t i = 0; i < n; ++i) {
    int &slot = f[g[i] - 1];
    if (slot == 0) slot = c[i];
    else if (slot != c[i]) { nested = 0; break; }
  }
  UNPROTECT(1);
  return Rf_ScalarLogical(nested);
}

// Sums by level of the small effect (codes l in 1..L) of the rows less
// their absorbed level's means (means: G by (1 + p), the response's first):
// an L by (1 + p) matrix, each term of a sum already centred.
SEXP tolvane_fe_centred_sums(SEXP g, SEXP means, SEXP l, SEXP levels, SEXP y, SEXP x, SEXP threads) {
  R_xlen_t n = XLENGTH(y);
  if (TYPEOF(y) != REALSXP) Rf_error("y must be double");
  int p;
  const double **xv = columns_of(x, n, p);
  int c = 1 + p;
  SEXP md = Rf_getAttrib(means, R_DimSymbol);
  if (TYPEOF(means) != REALSXP || Rf_length(md) != 2 || INTEGER(md)[1] != c) Rf_error("means is not a double matrix of %d columns", c);
  int G = INTEGER(md)[0], L = Rf_asInteger(levels);
  check_level_codes(g, n, G, "codes");
  check_level_codes(l, n, L, "small effect's codes");
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, L, c));
  double *o = REAL(out);
  std::memset(o, 0, sizeof(double) * (size_t)L * (size_t)c);
  const double *yv = REAL(y), *mv = REAL(means);
  const int *gi = INTEGER(g), *li = INTEGER(l);
  tolvane::run_tasks(c, thread_count(threads), [&](int j) {
    const double *v = j == 0 ? yv : xv[j - 1];
    const double *a = mv + (size_t)j * G - 1;
    double *oj = o + (size_t)j * L - 1;
    for (R_xlen_t i = 0; i < n; ++i) oj[li[i]] += v[i] - a[gi[i]];
  });
  UNPROTECT(1);
  return out;
}

// The scores e x of the rows summed by cluster (codes cc in 1..C): ry and
// rx the response and the predictors less their projection on the effects,
// cols the predictors kept (1-based) and beta their coefficients, e = ry -
// rx[, cols] beta.  With cc NULL the scores' cross products instead (the
// heteroskedasticity-robust meat, k by k).
SEXP tolvane_fe_scores(SEXP cc, SEXP clusters, SEXP ry, SEXP rx, SEXP cols, SEXP beta, SEXP threads) {
  R_xlen_t n = XLENGTH(ry);
  if (TYPEOF(ry) != REALSXP) Rf_error("ry must be double");
  SEXP xd = Rf_getAttrib(rx, R_DimSymbol);
  if (TYPEOF(rx) != REALSXP || Rf_length(xd) != 2 || INTEGER(xd)[0] != n) Rf_error("rx is not a double matrix of %lld rows", (long long)n);
  int p = INTEGER(xd)[1];
  int k = Rf_length(cols);
  if (TYPEOF(cols) != INTSXP || TYPEOF(beta) != REALSXP || Rf_length(beta) != k) Rf_error("one coefficient per column kept");
  const int *cv = INTEGER(cols);
  for (int j = 0; j < k; ++j) if (cv[j] < 1 || cv[j] > p) Rf_error("column %d is outside 1..%d", cv[j], p);
  int C = 0;
  if (!Rf_isNull(cc)) {
    C = Rf_asInteger(clusters);
    check_level_codes(cc, n, C, "cluster codes");
  }
  SEXP e = PROTECT(Rf_allocVector(REALSXP, n));
  SEXP out = PROTECT(Rf_isNull(cc) ? Rf_allocMatrix(REALSXP, k, k) : Rf_allocMatrix(REALSXP, C, k));
  double *ev = REAL(e), *o = REAL(out);
  const double *yv = REAL(ry), *xv = REAL(rx), *b = REAL(beta);
  int nt = thread_count(threads);
  // The residuals in row ranges, each range's sum of terms in column order.
  const R_xlen_t chunk = 65536;
  int ranges = (int)((n + chunk - 1) / chunk);
  tolvane::run_tasks(ranges, nt, [&](int r) {
    R_xlen_t a = (R_xlen_t)r * chunk, z = a + chunk < n ? a + chunk : n;
    for (R_xlen_t i = a; i < z; ++i) ev[i] = yv[i];
    for (int j = 0; j < k; ++j) {
      const double *xj = xv + (size_t)(cv[j] - 1) * n;
      for (R_xlen_t i = a; i < z; ++i) ev[i] -= xj[i] * b[j];
    }
  });
  if (!Rf_isNull(cc)) {
    const int *ci = INTEGER(cc);
    std::memset(o, 0, sizeof(double) * (size_t)C * (size_t)k);
    tolvane::run_tasks(k, nt, [&](int j) {
      const double *xj = xv + (size_t)(cv[j] - 1) * n;
      double *oj = o + (size_t)j * C - 1;
      for (R_xlen_t i = 0; i < n; ++i) oj[ci[i]] += ev[i] * xj[i];
    });
  } else {
    tolvane::run_tasks(k * k, nt, [&](int t) {
      int a = t % k, c2 = t / k;
      if (a > c2) return;
      const double *xa = xv + (size_t)(cv[a] - 1) * n, *xc = xv + (size_t)(cv[c2] - 1) * n;
      double s = 0.0;
      for (R_xlen_t i = 0; i < n; ++i) s += (ev[i] * xa[i]) * (ev[i] * xc[i]);
      o[(size_t)c2 * k + a] = s;
      o[(size_t)a * k + c2] = s;
    });
  }
  UNPROTECT(2);
  return out;
}

// Each column's sum (added in long double, in order, as R's sum() adds
// doubles), least and greatest value: a 3 by p matrix; NULL when a value is
// missing.  cols: a list of double or integer columns.
SEXP tolvane_fe_column_stats(SEXP cols) {
  if (TYPEOF(cols) != VECSXP) Rf_error("cols must be a list");
  int p = Rf_length(cols);
  for (int j = 0; j < p; ++j) {
    int t = TYPEOF(VECTOR_ELT(cols, j));
    if (t != REALSXP && t != INTSXP) Rf_error("column %d is not numeric", j + 1);
  }
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, 3, p));
  double *o = REAL(out);
  for (int j = 0; j < p; ++j) {
    SEXP v = VECTOR_ELT(cols, j);
    R_xlen_t n = XLENGTH(v);
    long double s = 0.0;
    double lo = R_PosInf, hi = R_NegInf;
    if (TYPEOF(v) == REALSXP) {
      const double *x = REAL(v);
      for (R_xlen_t i = 0; i < n; ++i) {
        double a = x[i];
        if (std::isnan(a)) {
          UNPROTECT(1);
          return R_NilValue;
        }
        s += a;
        if (a < lo) lo = a;
        if (a > hi) hi = a;
      }
    } else {
      const int *x = INTEGER(v);
      for (R_xlen_t i = 0; i < n; ++i) {
        if (x[i] == NA_INTEGER) {
          UNPROTECT(1);
          return R_NilValue;
        }
        double a = x[i];
        s += a;
        if (a < lo) lo = a;
        if (a > hi) hi = a;
      }
    }
    o[3 * j] = (double)s;
    o[3 * j + 1] = lo;
    o[3 * j + 2] = hi;
  }
  UNPROTECT(1);
  return out;
}

}  // extern "C"

// --- the scores of a stream's chunk, straight from its codes ------------------

namespace {

// A list of double matrices of `cols` columns, one per code vector in
// `codes` (each code within its matrix's rows): their data, rows and codes,
// in arrays R_alloc()'d (freed when the call returns, on an error too).
struct Tables {
  int K;
  const double **data;
  size_t *rows;
  const int **code;
};

Tables tables_of(SEXP tabs, SEXP codes, R_xlen_t n, int cols, const char *what) {
  Tables out;
  out.K = Rf_length(codes);
  int K = out.K;
  if (TYPEOF(tabs) != VECSXP || Rf_length(tabs) != K) Rf_error("one %s table per effect", what);
  out.data = (const double **)R_alloc(K > 0 ? K : 1, sizeof(const double *));
  out.rows = (size_t *)R_alloc(K > 0 ? K : 1, sizeof(size_t));
  out.code = (const int **)R_alloc(K > 0 ? K : 1, sizeof(const int *));
  for (int k = 0; k < K; ++k) {
    SEXP t = VECTOR_ELT(tabs, k);
    SEXP dim = Rf_getAttrib(t, R_DimSymbol);
    if (TYPEOF(t) != REALSXP || Rf_length(dim) != 2 || INTEGER(dim)[1] != cols) {
      Rf_error("%s table %d is not a double matrix of %d columns", what, k + 1, cols);
    }
    check_level_codes(VECTOR_ELT(codes, k), n, INTEGER(dim)[0], what);
    out.data[k] = REAL(t);
    out.rows[k] = (size_t)INTEGER(dim)[0];
    out.code[k] = INTEGER(VECTOR_ELT(codes, k));
  }
  return out;
}

}  // namespace

extern "C" {

// One chunk's scores for the robust covariances, from the rows' codes: row
// i's residual e_i = y~_i - x~_i' beta and its score projected on the
// bread's predictor columns, t_i = w_i e_i proj' x~_i, where x~ is the row's
// kept columns (dummies and predictors) less their projection on the
// absorbed effects.  Both are linear in the row's values and in its levels'
// values, so the caller folds beta and proj into small tables first:
//   e_i = y_i - bx' x_i - sum_d T_d[l_d(i), 1] - sum_k A_k[g_k(i), 1]
//   t_i = (Px' x_i + sum_d T_d[l_d(i), -1] - sum_k A_k[g_k(i), -1]) w_i e_i
// with A_k = (theta_k[, y] - theta_k[, kept] beta, theta_k[, kept] proj) for
// each absorbed effect, T_d the (beta, proj) of each dummy effect's level
// columns kept (zero for its first level and for columns not kept), bx and
// Px those of the predictors: one look-up of 1 + kx values per effect and
// row, whatever the number of columns.  With cluster codes cc (1..C) the
// t_i summed by cluster are added to acc (C by kx); with cc NULL their cross
// products are added to acc (kx by kx), the heteroskedasticity-robust meat.
// Rows are taken in ranges on the threads; the sums are added in row order
// (by cluster) or range by range in order (the meat), the same bits on any
// number of threads.  Returns the new accumulator.
SEXP tolvane_fe_score_sums(SEXP codes, SEXP A, SEXP y, SEXP x, SEXP dummy_codes, SEXP T,
                           SEXP bx, SEXP Px, SEXP w, SEXP cc, SEXP acc, SEXP threads) {
  if (TYPEOF(y) != REALSXP) Rf_error("y must be double");
  R_xlen_t n = XLENGTH(y);
  SEXP xd = Rf_getAttrib(x, R_DimSymbol);
  if (TYPEOF(x) != REALSXP || Rf_length(xd) != 2 || INTEGER(xd)[0] != n) Rf_error("x is not a double matrix of %lld rows", (long long)n);
  int p = INTEGER(xd)[1];
  SEXP pd = Rf_getAttrib(Px, R_DimSymbol);
  if (TYPEOF(Px) != REALSXP || Rf_length(pd) != 2 || INTEGER(pd)[0] != p) Rf_error("Px is not a double matrix of %d rows", p);
  int kx = INTEGER(pd)[1];
  if (TYPEOF(bx) != REALSXP || Rf_length(bx) != p) Rf_error("bx is not %d doubles", p);
  Tables at = tables_of(A, codes, n, 1 + kx, "absorbed");
  Tables dt = tables_of(T, dummy_codes, n, 1 + kx, "dummy");
  const double **av = at.data, **tv = dt.data;
  const size_t *ag = at.rows, *tg = dt.rows;
  const int **gv = at.code, **dv = dt.code;
  int K = at.K, D = dt.K;
  if (!Rf_isNull(w) && (TYPEOF(w) != REALSXP || XLENGTH(w) != n)) Rf_error("w must be %lld doubles", (long long)n);
  SEXP ad = Rf_getAttrib(acc, R_DimSymbol);
  if (TYPEOF(acc) != REALSXP || Rf_length(ad) != 2 || INTEGER(ad)[1] != kx) Rf_error("acc is not a double matrix of %d columns", kx);
  int C = INTEGER(ad)[0];
  if (Rf_isNull(cc)) {
    if (C != kx) Rf_error("acc is not %d by %d", kx, kx);
  } else {
    check_level_codes(cc, n, C, "cluster codes");
  }
  const double *yv = REAL(y), *xv = REAL(x), *wv = Rf_isNull(w) ? nullptr : REAL(w);
  const double *bv = REAL(bx), *pv = REAL(Px);
  const R_xlen_t B = 4096;
  int ranges = (int)((n + B - 1) / B);
  int nt = thread_count(threads);
  // Scratch (R_alloc: freed when the call returns, on an error too): every
  // row's t, each range's part of the meat.
  double *t = (double *)R_alloc((size_t)n * kx + 1, sizeof(double));
  double *part = Rf_isNull(cc) ? (double *)R_alloc((size_t)ranges * kx * kx + 1, sizeof(double)) : nullptr;
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, C, kx));
  double *o = REAL(out);
  std::memcpy(o, REAL(acc), sizeof(double) * (size_t)C * kx);
  tolvane::run_tasks(ranges, nt, [&](int r) {
    R_xlen_t a = (R_xlen_t)r * B, z = a + B < n ? a + B : n;
    for (R_xlen_t i = a; i < z; ++i) {
      double e = yv[i];
      for (int j = 0; j < p; ++j) e -= bv[j] * xv[(size_t)j * n + i];
      for (int l = 0; l < kx; ++l) {
        double s = 0.0;
        for (int j = 0; j < p; ++j) s += pv[(size_t)l * p + j] * xv[(size_t)j * n + i];
        t[(size_t)l * n + i] = s;
      }
      for (int d = 0; d < D; ++d) {
        const double *row = tv[d] + (dv[d][i] - 1);
        e -= row[0];
        for (int l = 0; l < kx; ++l) t[(size_t)l * n + i] += row[(size_t)(l + 1) * tg[d]];
      }
      for (int k = 0; k < K; ++k) {
        const double *row = av[k] + (gv[k][i] - 1);
        e -= row[0];
        for (int l = 0; l < kx; ++l) t[(size_t)l * n + i] -= row[(size_t)(l + 1) * ag[k]];
      }
      if (wv) e *= wv[i];
      for (int l = 0; l < kx; ++l) t[(size_t)l * n + i] *= e;
    }
    if (part) {
      double *pr = part + (size_t)r * kx * kx;
      for (int l1 = 0; l1 < kx; ++l1) {
        for (int l2 = 0; l2 < kx; ++l2) {
          const double *t1 = t + (size_t)l1 * n, *t2 = t + (size_t)l2 * n;
          double s = 0.0;
          for (R_xlen_t i = a; i < z; ++i) s += t1[i] * t2[i];
          pr[(size_t)l2 * kx + l1] = s;
        }
      }
    }
  });
  if (part) {
    for (int r = 0; r < ranges; ++r) {
      for (int j = 0; j < kx * kx; ++j) o[j] += part[(size_t)r * kx * kx + j];
    }
  } else {
    const int *ci = INTEGER(cc);
    tolvane::run_tasks(kx, thread_count(threads), [&](int l) {
      const double *tl = t + (size_t)l * n;
      double *ol = o + (size_t)l * C - 1;
      for (R_xlen_t i = 0; i < n; ++i) ol[ci[i]] += tl[i];
    });
  }
  UNPROTECT(1);
  return out;
}

}  // extern "C"
