/* The fingerprint of a pass's rows (R/fingerprint.R): for the kept rows of
 * a chunk, a 64-bit hash of each value of every column the fit reads, and
 *   - per column, the sum (mod 2^64) of its values' hashes, which names a
 *     column whose values changed;
 *   - the sum (mod 2^64) of a hash of each row's values together, which
 *     catches values moved between rows, where every column's own sum
 *     stays the same.
 * Sums mod 2^64 do not depend on the order of the rows nor on how they are
 * cut into chunks, so a source that gives its rows in another order on every
 * pass (a database's parallel plan) gives the same fingerprint.
 *
 * A value hashes by what it is, not by how it is stored: an integer as the
 * double of the same value (a data frame's integer column and a file's
 * double column agree), a factor by its level's text (as a character
 * column), a missing value as one constant.  The caller's R API is used on
 * R's main thread only (this is a plain .Call), and the rows' hash states are
 * R_alloc()ed, freed by R on every exit. */
#include <R.h>
#include <Rinternals.h>
#include <stdint.h>
#include <string.h>

static inline uint64_t mix64(uint64_t x) {
  x ^= x >> 33;
  x *= UINT64_C(0xff51afd7ed558ccd);
  x ^= x >> 33;
  x *= UINT64_C(0xc4ceb9fe1a85ec53);
  x ^= x >> 33;
  return x;
}

#define HASH_SEED UINT64_C(0x2545f4914f6cdd1d)
#define HASH_NA UINT64_C(0x6a09e667f3bcc909)
#define COLUMN_STEP UINT64_C(0x9e3779b97f4a7c15)

static inline uint64_t hash_double(double v) {
  if (ISNAN(v)) return HASH_NA;
  if (v == 0.0) v = 0.0; /* -0 and 0 are one value */
  uint64_t bits;
  memcpy(&bits, &v, sizeof bits);
  return mix64(bits + HASH_SEED);
}

static inline uint64_t hash_int(int v) {
  return v == NA_INTEGER ? HASH_NA : hash_double((double)v);
}

static uint64_t hash_string(SEXP s) {
  if (s == NA_STRING) return HASH_NA;
  /* The same text hashes alike in any encoding R marks it with. */
  const cetype_t ce = getCharCE(s);
  const unsigned char *p = (const unsigned char *)(ce == CE_UTF8 || ce == CE_BYTES
                                                       ? CHAR(s) : translateCharUTF8(s));
  uint64_t h = UINT64_C(0xcbf29ce484222325);
  for (; *p; p++) {
    h ^= *p;
    h *= UINT64_C(0x100000001b3);
  }
  return mix64(h ^ HASH_SEED);
}

static inline uint64_t cached_hash(SEXP s, SEXP *seen, uint64_t *hashes, int size) {
  const int slot = (int)(((uintptr_t)s >> 4) & (uintptr_t)(size - 1));
  if (seen[slot] != s) {
    seen[slot] = s;
    hashes[slot] = hash_string(s);
  }
  return hashes[slot];
}

/* Adds column col's hashes to its sum and to the rows' states: one loop per
 * type, the element pointer taken once. */
#define FOLD_ROWS(HASH)                                              \
  for (R_xlen_t i = 0; i < n; i++) {                                 \
    const R_xlen_t r = pr ? (R_xlen_t)pr[i] - 1 : i;                 \
    const uint64_t h = (HASH);                                       \
    sum += h;                                                        \
    state[i] = mix64(state[i] + h + step);                           \
  }

static uint64_t fold_column(SEXP col, const int *pr, R_xlen_t n, uint64_t step, uint64_t *state) {
  uint64_t sum = 0;
  switch (TYPEOF(col)) {
  case REALSXP: {
    const double *v = REAL(col);
    FOLD_ROWS(hash_double(v[r]))
    break;
  }
  case INTSXP: {
    const int *v = INTEGER(col);
    if (isFactor(col)) {
      SEXP levels = getAttrib(col, R_LevelsSymbol);
      const int nlev = TYPEOF(levels) == STRSXP ? LENGTH(levels) : 0;
      uint64_t *lev = (uint64_t *)R_alloc((size_t)nlev + 1, sizeof(uint64_t));
      for (int l = 0; l < nlev; l++) lev[l] = hash_string(STRING_ELT(levels, l));
      FOLD_ROWS((v[r] == NA_INTEGER || v[r] < 1 || v[r] > nlev) ? HASH_NA : lev[v[r] - 1])
    } else {
      FOLD_ROWS(hash_int(v[r]))
    }
    break;
  }
  case LGLSXP: {
    const int *v = LOGICAL(col);
    FOLD_ROWS(hash_int(v[r]))
    break;
  }
  case STRSXP: {
    /* R keeps one CHARSXP per distinct text (and encoding), so a text
     * column of few distinct values hashes each once: a direct-mapped
     * cache by address, valid for this call. */
    enum { CACHE = 1024 };
    SEXP *seen = (SEXP *)R_alloc(CACHE, sizeof(SEXP));
    uint64_t *hashes = (uint64_t *)R_alloc(CACHE, sizeof(uint64_t));
    for (int c = 0; c < CACHE; c++) seen[c] = NULL;
    const SEXP *v = STRING_PTR_RO(col);
    FOLD_ROWS(cached_hash(v[r], seen, hashes, CACHE))
    break;
  }
  default:
    break;
  }
  return sum;
}

/* columns: a list of atomic vectors (double, integer, logical, character or
 * factor); rows: the kept rows (1-based integers) or NULL for all.  With
 * rows, a column as long as rows holds the kept rows' values already (the
 * weights and offset), any other is indexed by rows (the chunk's columns,
 * not copied); without, every column has the one length.  Returns
 * c(kept, rows_hi, rows_lo, col1_hi, col1_lo, ...): each sum mod 2^64 as
 * two 32-bit halves, exact as doubles. */
SEXP tolvane_rows_print(SEXP columns, SEXP rows) {
  if (TYPEOF(columns) != VECSXP) error("rows_print: columns must be a list");
  const int k = LENGTH(columns);
  const int *pr = NULL;
  R_xlen_t n = -1, top = 0;
  if (rows != R_NilValue) {
    if (TYPEOF(rows) != INTSXP) error("rows_print: rows must be integer");
    pr = INTEGER(rows);
    n = XLENGTH(rows);
    for (R_xlen_t i = 0; i < n; i++) {
      if (pr[i] == NA_INTEGER || pr[i] < 1) error("rows_print: row %lld is not a row number", (long long)i + 1);
      if (pr[i] > top) top = pr[i];
    }
  }
  for (int j = 0; j < k; j++) {
    SEXP col = VECTOR_ELT(columns, j);
    const int t = TYPEOF(col);
    if (t != REALSXP && t != INTSXP && t != LGLSXP && t != STRSXP) {
      error("rows_print: column %d is not a vector of numbers, logicals or text", j + 1);
    }
    const R_xlen_t m = XLENGTH(col);
    if (pr) {
      if (m != n && m < top) {
        error("rows_print: column %d has %lld values, fewer than row %lld", j + 1, (long long)m,
              (long long)top);
      }
    } else if (n < 0) {
      n = m;
    } else if (m != n) {
      error("rows_print: column %d has %lld values, not %lld", j + 1, (long long)m, (long long)n);
    }
  }
  if (n < 0) n = 0;
  SEXP out = PROTECT(allocVector(REALSXP, 3 + 2 * (R_xlen_t)k));
  double *po = REAL(out);
  uint64_t *state = n > 0 ? (uint64_t *)R_alloc((size_t)n, sizeof(uint64_t)) : NULL;
  if (state) memset(state, 0, (size_t)n * sizeof(uint64_t));
  for (int j = 0; j < k; j++) {
    SEXP col = VECTOR_ELT(columns, j);
    const int *index = (pr && XLENGTH(col) != n) ? pr : NULL;
    const uint64_t sum = fold_column(col, index, n, (uint64_t)(j + 1) * COLUMN_STEP, state);
    po[3 + 2 * j] = (double)(sum >> 32);
    po[4 + 2 * j] = (double)(sum & UINT64_C(0xffffffff));
  }
  uint64_t total = 0;
  for (R_xlen_t i = 0; i < n; i++) total += state[i];
  po[0] = (double)n;
  po[1] = (double)(total >> 32);
  po[2] = (double)(total & UINT64_C(0xffffffff));
  UNPROTECT(1);
  return out;
}
