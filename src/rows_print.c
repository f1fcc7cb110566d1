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
 * column), a missing value as one constant.  The R API is used on R's main
 * thread only: the text's and the levels' hashes are made there first, and
 * the threads that hash spans of rows read plain arrays; what they use is
 * R_alloc()ed there, freed by R on every exit, but for the rows' states,
 * malloc()ed after the last R call that could fail. */
#include <R.h>
#include <Rinternals.h>
#include <stdint.h>
#include <string.h>
#include <stdlib.h>
#include <pthread.h>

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

/* One column as the row threads read it: its values (at the rows `index`,
 * or in order), each value's hash found without the R API: a factor's
 * levels' hashes and a text column's values' hashes made first on R's
 * thread. */
typedef struct {
  int type;              /* REALSXP, INTSXP (not a factor), LGLSXP, or 0: hashes[] */
  const double *real;
  const int *ints;       /* integers, logicals or a factor's codes */
  const int *index;      /* 1-based rows, or NULL */
  const uint64_t *lev;   /* a factor's levels' hashes (nlev), or NULL */
  int nlev;
  const uint64_t *hashes; /* a text column's hashes, one per row */
  uint64_t step;
} column_t;

static inline uint64_t column_hash(const column_t *c, R_xlen_t i, int na_int) {
  if (c->hashes) return c->hashes[i];
  const R_xlen_t r = c->index ? (R_xlen_t)c->index[i] - 1 : i;
  if (c->type == REALSXP) return hash_double(c->real[r]);
  const int v = c->ints[r];
  if (c->lev) return (v == na_int || v < 1 || v > c->nlev) ? HASH_NA : c->lev[v - 1];
  return v == na_int ? HASH_NA : hash_double((double)v);
}

typedef struct {
  const column_t *cols;
  int k, na_int;
  R_xlen_t from, to;
  uint64_t *state;  /* the rows' states, from `from` */
  uint64_t *sums;   /* k column sums, then the rows' sum */
} span_t;

/* The rows from..to of every column, in the columns' order (a row's state
 * depends on that order, not on the rows'); the sums of the span alone. */
static void *fold_span(void *arg) {
  span_t *s = arg;
  for (int j = 0; j < s->k; j++) {
    const column_t *c = &s->cols[j];
    uint64_t sum = 0;
    for (R_xlen_t i = s->from; i < s->to; i++) {
      const uint64_t h = column_hash(c, i, s->na_int);
      sum += h;
      s->state[i] = mix64(s->state[i] + h + c->step);
    }
    s->sums[j] = sum;
  }
  uint64_t total = 0;
  for (R_xlen_t i = s->from; i < s->to; i++) total += s->state[i];
  s->sums[s->k] = total;
  return NULL;
}

/* columns: a list of atomic vectors (double, integer, logical, character or
 * factor); rows: the kept rows (1-based integers) or NULL for all.  With
 * rows, a column as long as rows holds the kept rows' values already (the
 * weights and offset), any other is indexed by rows (the chunk's columns,
 * not copied); without, every column has the one length.  threads: the
 * rows are hashed in that many spans at once (sums mod 2^64 are the same
 * in any grouping).  Returns c(kept, rows_hi, rows_lo, col1_hi, col1_lo,
 * ...): each sum mod 2^64 as two 32-bit halves, exact as doubles. */
SEXP tolvane_rows_print(SEXP columns, SEXP rows, SEXP threads) {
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
  int nthreads = asInteger(threads);
  if (nthreads == NA_INTEGER || nthreads < 1) nthreads = 1;
  /* Spans of at least 64k rows: fewer rows are not worth a thread. */
  const R_xlen_t most = n / 65536 + 1;
  if ((R_xlen_t)nthreads > most) nthreads = (int)most;
  if (nthreads > 64) nthreads = 64;
  /* Everything the threads read, made here (R_alloc: freed by R on every exit). */
  column_t *cols = (column_t *)R_alloc((size_t)k + 1, sizeof(column_t));
  for (int j = 0; j < k; j++) {
    SEXP col = VECTOR_ELT(columns, j);
    column_t *c = &cols[j];
    memset(c, 0, sizeof *c);
    c->type = TYPEOF(col);
    c->index = (pr && XLENGTH(col) != n) ? pr : NULL;
    c->step = (uint64_t)(j + 1) * COLUMN_STEP;
    switch (TYPEOF(col)) {
    case REALSXP:
      c->real = REAL(col);
      break;
    case INTSXP:
      c->ints = INTEGER(col);
      if (isFactor(col)) {
        SEXP levels = getAttrib(col, R_LevelsSymbol);
        c->nlev = TYPEOF(levels) == STRSXP ? LENGTH(levels) : 0;
        uint64_t *lev = (uint64_t *)R_alloc((size_t)c->nlev + 1, sizeof(uint64_t));
        for (int l = 0; l < c->nlev; l++) lev[l] = hash_string(STRING_ELT(levels, l));
        c->lev = lev;
      }
      break;
    case LGLSXP:
      c->ints = LOGICAL(col);
      break;
    case STRSXP: {
      /* R keeps one CHARSXP per distinct text (and encoding), so a text
       * column of few distinct values hashes each once: a direct-mapped
       * cache by address, valid for this call. */
      enum { CACHE = 1024 };
      SEXP *seen = (SEXP *)R_alloc(CACHE, sizeof(SEXP));
      uint64_t *cache = (uint64_t *)R_alloc(CACHE, sizeof(uint64_t));
      for (int e = 0; e < CACHE; e++) seen[e] = NULL;
      uint64_t *h = (uint64_t *)R_alloc((size_t)n + 1, sizeof(uint64_t));
      const SEXP *v = STRING_PTR_RO(col);
      for (R_xlen_t i = 0; i < n; i++) {
        h[i] = cached_hash(v[c->index ? (R_xlen_t)c->index[i] - 1 : i], seen, cache, CACHE);
      }
      c->hashes = h;
      break;
    }
    default:
      break;
    }
  }
  SEXP out = PROTECT(allocVector(REALSXP, 3 + 2 * (R_xlen_t)k));
  double *po = REAL(out);
  span_t *spans = (span_t *)R_alloc((size_t)nthreads, sizeof(span_t));
  uint64_t *sums = (uint64_t *)R_alloc((size_t)nthreads * ((size_t)k + 1), sizeof(uint64_t));
  pthread_t *ids = (pthread_t *)R_alloc((size_t)nthreads, sizeof(pthread_t));
  int *started = (int *)R_alloc((size_t)nthreads, sizeof(int));
  /* The rows' states, as many bytes as a column: malloc'ed (no R call
   * follows until it is freed), so that they do not count towards R's
   * next garbage collection. */
  uint64_t *state = calloc((size_t)n + 1, sizeof(uint64_t));
  if (!state) {
    UNPROTECT(1);
    error("rows_print: out of memory");
  }
  for (int t = 0; t < nthreads; t++) {
    spans[t].cols = cols;
    spans[t].k = k;
    spans[t].na_int = NA_INTEGER;
    spans[t].from = n * t / nthreads;
    spans[t].to = n * (t + 1) / nthreads;
    spans[t].state = state;
    spans[t].sums = sums + (size_t)t * ((size_t)k + 1);
    started[t] = t > 0 && pthread_create(&ids[t], NULL, fold_span, &spans[t]) == 0;
  }
  /* This thread takes the first span, and any that found no thread. */
  fold_span(&spans[0]);
  for (int t = 1; t < nthreads; t++) {
    if (started[t]) {
      pthread_join(ids[t], NULL);
    } else {
      fold_span(&spans[t]);
    }
  }
  for (int j = 0; j <= k; j++) {
    uint64_t sum = 0;
    for (int t = 0; t < nthreads; t++) sum += spans[t].sums[j];
    if (j < k) {
      po[3 + 2 * j] = (double)(sum >> 32);
      po[4 + 2 * j] = (double)(sum & UINT64_C(0xffffffff));
    } else {
      po[1] = (double)(sum >> 32);
      po[2] = (double)(sum & UINT64_C(0xffffffff));
    }
  }
  free(state);
  po[0] = (double)n;
  UNPROTECT(1);
  return out;
}
