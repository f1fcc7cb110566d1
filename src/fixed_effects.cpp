// Sums by level for absorbed fixed effects: the per-level sums of the
// columns of a matrix (weighted rows already multiplied in by the caller),
// and the connected components of the graph that two effects' levels make
// (each row joins its level of the first effect to its level of the second),
// which say how many of the two effects' levels are redundant.
#include <R.h>
#include <Rinternals.h>

#include <cstring>
#include <thread>
#include <vector>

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

SEXP tolvane_fe_demean(SEXP codes, SEXP thetas, SEXP y, SEXP x, SEXP dummy_codes,
                       SEXP dummy_first, SEXP start, SEXP len, SEXP threads) {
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
  // takes them: list(y, x).
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, m));
  SET_VECTOR_ELT(out, 1, Rf_allocMatrix(REALSXP, (int)m, c - 1));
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
