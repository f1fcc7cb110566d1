// Sums by level for absorbed fixed effects: the per-level sums of the
// columns of a matrix (weighted rows already multiplied in by the caller),
// and the connected components of the graph that two effects' levels make
// (each row joins its level of the first effect to its level of the second),
// which say how many of the two effects' levels are redundant.
#include <R.h>
#include <Rinternals.h>

#include <cstring>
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
