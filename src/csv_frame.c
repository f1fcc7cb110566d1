/* Record framing for the delimited-text source (R/source_csv.R).
 *
 * The parser is data.table's fread, which reads a whole text and has no
 * streaming interface; the source feeds it one chunk of complete records at a
 * time.  Cutting a block of bytes after its k-th record needs one pass that
 * knows which line breaks are inside quoted fields, counts the file's lines
 * for messages, counts each record's fields (a record of another width than
 * the header's is refused here, so that the parser never has a line to skip
 * or fill) and finds embedded NUL bytes.  Done in R the pass costs more than
 * fread's own parse (bench/results/readers.md), so it is done here.
 *
 * Records: a line ends at LF, CRLF or a lone CR, as read.csv reads them; a
 * line with no byte at all is blank and skipped (as blank.lines.skip).  A
 * quote opens a quoted field only at the start of a field (after blanks);
 * elsewhere it is an ordinary byte, so that stray quotes in unquoted fields
 * do not join lines.  In a quoted field a doubled quote is a quote; the
 * field ends at the next single quote.  No field is parsed. */
#include <R.h>
#include <Rinternals.h>
#include <string.h>
#include <stdint.h>
#include <stdlib.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

/* (The records are handed to the parser through a file: making an R string
 * of them costs more than writing them, as R hashes and checks every
 * string it makes.  With a path the records are written there from the
 * buffers themselves, without an R copy of them first.) */
#include <stdio.h>
#include <errno.h>

/* The leftover bytes of the last cut and the newly read ones, read as one
 * sequence (joining them in R costs a copy through R's generic code). */
typedef struct {
  const unsigned char *p0, *p1;
  R_xlen_t n0, n;
} bytes_t;

static inline int byte_at(const bytes_t *b, R_xlen_t i) {
  return i < b->n0 ? b->p0[i] : b->p1[i - b->n0];
}

/* Bytes equal to zero in v: the high bit of each such byte set, exactly
 * (no borrow from one byte into the next). */
#define ONES UINT64_C(0x0101010101010101)
#define LOWS7 UINT64_C(0x7f7f7f7f7f7f7f7f)
#define HIGHS UINT64_C(0x8080808080808080)
static inline uint64_t exact_zeros(uint64_t v) {
  return ~(((v & LOWS7) + LOWS7) | v) & HIGHS;
}
static inline int popcount64(uint64_t v) {
  int k = 0;
  for (; v; v &= v - 1) k++;
  return k;
}

/* Set bits of a 16-bit mask (no popcnt instruction is assumed). */
static inline int bits16(unsigned v) {
  v = v - ((v >> 1) & 0x5555u);
  v = (v & 0x3333u) + ((v >> 2) & 0x3333u);
  v = (v + (v >> 4)) & 0x0f0fu;
  return (int)((v + (v >> 8)) & 0x1fu);
}

typedef struct {
  R_xlen_t cut;          /* bytes of the complete records */
  int records;           /* non-blank records in the cut */
  double lines;          /* lines the cut spans */
  double nul_line;       /* line of a NUL byte (scan stopped), or 0 */
  double open_quote;     /* input ends inside a quoted field opened on this line, or 0 */
  double bad_line;       /* first line of a record of the wrong width, or 0 */
  int bad_fields;        /* its field count */
  double partial_line;   /* first line of the incomplete record after the cut */
  double partial_quote;  /* line where its open quoted field began, or 0 */
  double last_line;      /* first line of the last record in the cut */
  double long_line;      /* first line of a record longer than the limit, or 0 */
  double long_quote;     /* line where its open quoted field began, or 0 */
  R_xlen_t *crs;         /* positions of CR line ends in the cut (malloc'ed) */
  R_xlen_t ncr, cap_cr;
} frame_t;

enum { FIELD_START, UNQUOTED, QUOTED };

static int push_cr(frame_t *f, R_xlen_t at) {
  if (f->ncr == f->cap_cr) {
    R_xlen_t cap = f->cap_cr ? 2 * f->cap_cr : 1024;
    R_xlen_t *grown = realloc(f->crs, (size_t)cap * sizeof *grown);
    if (!grown) return 0;
    f->crs = grown;
    f->cap_cr = cap;
  }
  f->crs[f->ncr++] = at;
  return 1;
}

/* Scans up to `want` non-blank records of the two segments p0[0..n0) and
 * p1[0..n1), read as one sequence (the leftover head of the last cut and
 * the new bytes: no copy joins them); ncol > 0 checks each record's width.
 * Bytes of no interest are skipped in tight loops over a table of the bytes
 * that are (line ends, NUL, the delimiter; in a quoted field the quote);
 * outside quotes, with the delimiter known, sixteen bytes at a time (eight
 * where SSE2 is not there) while they hold none but the delimiter. */
static int scan(const unsigned char *p0, R_xlen_t n0, const unsigned char *p1, R_xlen_t n1,
                int want, int q, int delim, int ncol, int end, double limit, double target,
                frame_t *f) {
  unsigned char plain[256], quoted[256];
  memset(plain, 0, sizeof plain);
  memset(quoted, 0, sizeof quoted);
  plain['\n'] = plain['\r'] = plain[0] = 1;
  quoted['\n'] = quoted['\r'] = quoted[0] = 1;
  if (delim >= 0) {
    plain[delim] = 1;
  } else {
    plain[','] = plain['\t'] = plain[';'] = plain['|'] = 1;
  }
  if (q >= 0) quoted[q] = 1;
  const int swar = delim >= 0;
#ifdef __SSE2__
  const __m128i v_nl = _mm_set1_epi8('\n'), v_cr = _mm_set1_epi8('\r'),
                v_zero = _mm_setzero_si128(), v_space = _mm_set1_epi8(' '),
                v_quote = _mm_set1_epi8((char)(q >= 0 ? q : '\n')),
                v_tab = _mm_set1_epi8(delim == '\t' ? '\n' : '\t'),
                v_delim = _mm_set1_epi8((char)(delim >= 0 ? delim : 0));
#else
  const uint64_t w_nl = ONES * '\n', w_cr = ONES * '\r', w_space = ONES * ' ',
                 w_quote = ONES * (uint64_t)(q >= 0 ? q : '\n'),
                 w_tab = ONES * (uint64_t)(delim == '\t' ? '\n' : '\t'),
                 w_delim = ONES * (uint64_t)(delim >= 0 ? delim : 0);
#endif
  const R_xlen_t n = n0 + n1;
  int state = FIELD_START, fields = 1, nonempty = 0, all_read = 0;
  double lines = 0, rec_line = 1, quote_line = 0;
  R_xlen_t ncr_at_cut = 0, carry = 0;
  memset(f, 0, sizeof *f);
  f->partial_line = 1;
  for (int seg = 0; seg < 2; seg++) {
    const unsigned char *p = seg ? p1 : p0;
    const R_xlen_t m = seg ? n1 : n0, base = seg ? n0 : 0;
    /* The byte after p[i] (-1: none in these bytes). */
#define NEXT(i) ((i) + 1 < m ? (int)p[(i) + 1] : (seg == 0 && n1 > 0 ? (int)p1[0] : -1))
    R_xlen_t i = carry;
    carry = 0;
    while (i < m) {
      if (state == QUOTED) {
        while (i < m && !quoted[p[i]]) i++;
        if (i >= m) break;
        const int c = p[i];
        if (c == q) {
          const int after = NEXT(i);
          if (after == q) {
            i += 2;
            continue;
          }
          if (after < 0 && !end) goto stop;  /* a doubled quote may go on in the next bytes */
          state = UNQUOTED;
        } else if (c == '\n') {
          lines += 1;
        } else if (c == '\r') {
          const int after = NEXT(i);
          if (after < 0 && !end) goto stop;
          if (after != '\n') lines += 1;
        } else {
          f->nul_line = lines + 1;
          return 1;
        }
        i++;
        continue;
      }
      if (state == FIELD_START) {
        /* Blanks, then perhaps the quote that opens a quoted field. */
        while (i < m && (p[i] == ' ' || (p[i] == '\t' && delim != '\t'))) {
          nonempty = 1;
          i++;
        }
        if (i >= m) break;
        if (p[i] == q) {
          nonempty = 1;
          state = QUOTED;
          quote_line = lines + 1;
          i++;
          continue;
        }
        state = UNQUOTED;
      }
      const R_xlen_t from = i;
#ifdef __SSE2__
      if (swar) {
        /* Sixteen bytes at a time while none ends a line, is NUL, a quote or
         * a blank (the bytes that need the byte-wise rules below): only the
         * delimiters are counted, across fields.  After a delimiter the next
         * field starts, so a run that ends on one goes on in FIELD_START. */
        int at_start = 0;
        while (i + 16 <= m) {
          const __m128i v = _mm_loadu_si128((const __m128i *)(const void *)(p + i));
          const unsigned stop = (unsigned)_mm_movemask_epi8(_mm_or_si128(
              _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, v_nl), _mm_cmpeq_epi8(v, v_cr)),
                           _mm_or_si128(_mm_cmpeq_epi8(v, v_zero), _mm_cmpeq_epi8(v, v_quote))),
              _mm_or_si128(_mm_cmpeq_epi8(v, v_space), _mm_cmpeq_epi8(v, v_tab))));
          unsigned dm = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, v_delim));
          if (stop) {
            const int s = __builtin_ctz(stop);
            if (s > 0) {
              dm &= (1u << s) - 1u;
              fields += bits16(dm);
              at_start = (int)((dm >> (s - 1)) & 1u);
              i += s;
            }
            break;
          }
          fields += bits16(dm);
          at_start = (int)(dm >> 15);
          i += 16;
        }
        if (at_start) {
          nonempty = 1;
          state = FIELD_START;
          continue;
        }
      }
#else
      if (swar) {
        /* Eight bytes at a time while none ends a line, is NUL, a quote or
         * a blank (which may start a quoted field after a delimiter), and the
         * last is no delimiter: only the delimiters are counted. */
        while (i + 8 <= m) {
          uint64_t v;
          memcpy(&v, p + i, 8);
          const uint64_t stop = exact_zeros(v ^ w_nl) | exact_zeros(v ^ w_cr) | exact_zeros(v) |
                                exact_zeros(v ^ w_quote) | exact_zeros(v ^ w_space) |
                                exact_zeros(v ^ w_tab);
          if (stop || p[i + 7] == delim) break;
          fields += popcount64(exact_zeros(v ^ w_delim));
          i += 8;
        }
      }
#endif
      while (i < m && !plain[p[i]]) i++;
      if (i > from) nonempty = 1;
      if (i >= m) break;
      const int c = p[i];
      if (c == '\n' || c == '\r') {
        R_xlen_t term = 1;
        if (c == '\r') {
          const int after = NEXT(i);
          if (after < 0 && !end) goto stop;  /* CRLF or not is not known yet */
          if (after == '\n') term = 2;
        }
        lines += 1;
        if ((double)(base + i - f->cut) > limit) {
          f->long_line = rec_line;
          goto stop;
        }
        if (nonempty) {
          if (ncol > 0 && fields != ncol) {
            f->bad_line = rec_line;
            f->bad_fields = fields;
            goto stop;
          }
          f->records += 1;
          f->last_line = rec_line;
        }
        if (c == '\r' && !push_cr(f, base + i)) return 0;
        f->cut = base + i + term;
        f->lines = lines;
        ncr_at_cut = f->ncr;
        state = FIELD_START;
        fields = 1;
        nonempty = 0;
        rec_line = lines + 1;
        i += term;
        if (f->records == want || (f->records > 0 && (double)f->cut >= target)) goto stop;
        continue;
      }
      if (c == 0) {
        f->nul_line = lines + 1;
        return 1;
      }
      /* The delimiter (or, before it is known, any of the candidates). */
      nonempty = 1;
      if (delim >= 0) fields += 1;
      state = FIELD_START;
      i++;
    }
#undef NEXT
    /* A step of two (CRLF, a doubled quote) may end in the next segment. */
    if (i > m) carry = i - m;
  }
  all_read = 1;
stop:
  if (f->bad_line > 0 || f->long_line > 0) {
    f->ncr = ncr_at_cut;
    return 1;
  }
  if (end && all_read && f->records < want && f->cut < n) {
    /* The last record has no line break after it. */
    if (state == QUOTED) {
      f->open_quote = quote_line;
    } else if (nonempty) {
      if (ncol > 0 && fields != ncol) {
        f->bad_line = rec_line;
        f->bad_fields = fields;
        f->ncr = ncr_at_cut;
        return 1;
      }
      f->records += 1;
      f->last_line = rec_line;
      f->cut = n;
      f->lines = lines + 1;
      ncr_at_cut = f->ncr;
    }
  }
  f->ncr = ncr_at_cut;
  f->partial_line = f->lines + 1;
  f->partial_quote = state == QUOTED ? quote_line : 0;
  const int enough = f->records == want || (f->records > 0 && (double)f->cut >= target);
  if (!enough && (double)(n - f->cut) > limit) {
    /* The record after the cut is already longer than the limit. */
    f->long_line = f->partial_line;
    f->long_quote = f->partial_quote;
    f->open_quote = 0;
  }
  return 1;
}

/* The cut's bytes with every CR line end written as LF (CRLF as one LF):
 * emit(data, size, ctx) is called on each piece. */
typedef int (*emit_fn)(const unsigned char *data, size_t size, void *ctx);

static int emit_range(const bytes_t *b, R_xlen_t from, R_xlen_t to, emit_fn emit, void *ctx) {
  if (from < b->n0) {
    const R_xlen_t stop = to < b->n0 ? to : b->n0;
    if (stop > from && !emit(b->p0 + from, (size_t)(stop - from), ctx)) return 0;
    from = stop;
  }
  if (to > from && !emit(b->p1 + (from - b->n0), (size_t)(to - from), ctx)) return 0;
  return 1;
}

static int emit_records(const bytes_t *b, const frame_t *f, emit_fn emit, void *ctx) {
  static const unsigned char lf = '\n';
  R_xlen_t from = 0;
  for (R_xlen_t k = 0; k < f->ncr; k++) {
    const R_xlen_t at = f->crs[k];
    if (!emit_range(b, from, at, emit, ctx) || !emit(&lf, 1, ctx)) return 0;
    from = at + 1;
    if (from < f->cut && byte_at(b, from) == '\n') from++;
  }
  return emit_range(b, from, f->cut, emit, ctx);
}

static int emit_file(const unsigned char *data, size_t size, void *ctx) {
  return fwrite(data, 1, size, (FILE *)ctx) == size;
}

typedef struct {
  unsigned char *at;
} mem_t;

static int emit_mem(const unsigned char *data, size_t size, void *ctx) {
  mem_t *m = ctx;
  memcpy(m->at, data, size);
  m->at += size;
  return 1;
}

/* head, tail: raw bytes read as one sequence; max_records: non-blank
 * records wanted; quote: the quote byte or -1; at_end: TRUE when no more
 * bytes follow, so a last record without a line break counts; path: NULL,
 * or a file to write the records to (bytes is then NULL); delim: the
 * delimiter byte, or -1 before it is known; ncol: the header's width (0:
 * not checked); max_bytes: the limit on one record's length; cut_bytes: the
 * cut also ends after the first record that brings it to cut_bytes bytes or
 * more (Inf: records only).
 * Returns list(bytes, info, rest): the complete records (raw, CR line ends
 * as LF), info = c(bytes cut, records, lines the records span, line of a NUL
 * byte or 0, line where a quoted field left open at the end began or 0,
 * first line of a record of another width or 0, its field count, first line
 * of the incomplete record after the cut, line where its open quoted field
 * began or 0, first line of the last record, first line of a record longer
 * than max_bytes (complete, or still incomplete after the cut) or 0, and
 * where its open quoted field began or 0), and the bytes after the cut.
 * Lines are counted from 1 at the start of head. */
SEXP tolvane_csv_frame(SEXP head, SEXP tail, SEXP max_records, SEXP quote, SEXP at_end,
                       SEXP path, SEXP delim, SEXP ncol, SEXP max_bytes, SEXP cut_bytes) {
  if (TYPEOF(head) != RAWSXP || TYPEOF(tail) != RAWSXP) error("csv_frame: bytes must be raw");
  const R_xlen_t nh = XLENGTH(head), nt = XLENGTH(tail), n = nh + nt;
  const bytes_t b = {RAW(head), RAW(tail), nh, n};
  const int want = asInteger(max_records);
  const int q = asInteger(quote);
  const int end = asLogical(at_end) == TRUE;
  const int d = asInteger(delim);
  const int width = asInteger(ncol);

  frame_t f;
  if (!scan(b.p0, nh, b.p1, nt, want, q >= 0 && q < 256 ? q : -1, d, width, end,
            asReal(max_bytes), asReal(cut_bytes), &f)) {
    free(f.crs);
    error("csv_frame: out of memory");
  }
  const int failed = f.nul_line > 0 || f.bad_line > 0 || f.open_quote > 0 || f.long_line > 0;

  /* With a path: the records go to that file, and the bytes and the rest
   * are made only for the final cut (records enough, or the end). */
  const int to_file = TYPEOF(path) == STRSXP && XLENGTH(path) == 1;
  const int final = !failed && (f.records == want || end ||
                                (f.records > 0 && (double)f.cut >= asReal(cut_bytes)));
  SEXP out = PROTECT(allocVector(VECSXP, 3));
  SEXP text = R_NilValue;
  if (to_file) {
    if (final) {
      const char *file = R_ExpandFileName(translateChar(STRING_ELT(path, 0)));
      FILE *con = fopen(file, "wb");
      if (!con) {
        free(f.crs);
        error("cannot write the chunk's records to '%s': %s", file, strerror(errno));
      }
      int ok = emit_records(&b, &f, emit_file, con);
      if (fclose(con) != 0) ok = 0;
      if (!ok) {
        free(f.crs);
        error("cannot write the chunk's records to '%s' (is the disk full?)", file);
      }
    }
  } else if (!failed) {
    R_xlen_t size = f.cut;
    for (R_xlen_t k = 0; k < f.ncr; k++) {
      const R_xlen_t at = f.crs[k];
      if (at + 1 < f.cut && byte_at(&b, at + 1) == '\n') size--;
    }
    text = allocVector(RAWSXP, size);
    mem_t m = {RAW(text)};
    emit_records(&b, &f, emit_mem, &m);
  }
  free(f.crs);
  PROTECT(text);
  SEXP info = PROTECT(allocVector(REALSXP, 12));
  double *v = REAL(info);
  v[0] = (double)f.cut;
  v[1] = f.records;
  v[2] = f.lines;
  v[3] = f.nul_line;
  v[4] = f.open_quote;
  v[5] = f.bad_line;
  v[6] = f.bad_fields;
  v[7] = f.partial_line;
  v[8] = f.partial_quote;
  v[9] = f.last_line;
  v[10] = f.long_line;
  v[11] = f.long_quote;
  SET_VECTOR_ELT(out, 0, text);
  SET_VECTOR_ELT(out, 1, info);
  if ((to_file && !final) || failed) {
    UNPROTECT(3);
    return out;
  }
  SEXP rest = allocVector(RAWSXP, n - f.cut);
  SET_VECTOR_ELT(out, 2, rest);
  unsigned char *r = RAW(rest);
  if (f.cut < nh) {
    memcpy(r, b.p0 + f.cut, (size_t)(nh - f.cut));
    if (nt > 0) memcpy(r + (nh - f.cut), b.p1, (size_t)nt);
  } else if (n > f.cut) {
    memcpy(r, b.p1 + (f.cut - nh), (size_t)(n - f.cut));
  }
  UNPROTECT(3);
  return out;
}

/* --- reading ahead -----------------------------------------------------------
 *
 * For a plain file the next chunk is framed on a thread of its own while R
 * parses and folds the current one: the thread reads the file's bytes
 * (read(2) into a buffer of its own), cuts them after the chunk's records
 * with scan() and writes those records to the chunk's file, exactly as
 * tolvane_csv_frame() does for bytes read in R.  R starts one chunk's job
 * (tolvane_ahead_start), takes its result when it wants the chunk
 * (tolvane_ahead_wait: the info vector of tolvane_csv_frame()), and starts
 * the next; so at most two chunks' records are held at a time, one in the
 * file R parses and one in the thread's buffer and file.  The thread calls
 * no R function: it owns the buffer while its job runs, and R reads the
 * result only after joining it.  Errors (a record of another width, a NUL
 * byte...) are results like any other, reported by R when it takes that
 * chunk, so they come in the file's order. */
#include <pthread.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/types.h>
#include <time.h>

/* From p[i] on: the position of the n-th delimiter (n >= 1), or of the
 * first line end or quote byte before it (or cut); *left: the delimiters
 * still to pass when it stopped short. */
static R_xlen_t to_delim(const unsigned char *p, R_xlen_t i, R_xlen_t cut, int n, int delim,
                         int q, const unsigned char *stop, int *left) {
#ifdef __SSE2__
  const __m128i v_delim = _mm_set1_epi8((char)delim), v_nl = _mm_set1_epi8('\n'),
                v_cr = _mm_set1_epi8('\r'), v_quote = _mm_set1_epi8((char)(q >= 0 ? q : '\n'));
  while (i + 16 <= cut) {
    const __m128i v = _mm_loadu_si128((const __m128i *)(const void *)(p + i));
    const unsigned sm = (unsigned)_mm_movemask_epi8(_mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, v_nl), _mm_cmpeq_epi8(v, v_cr)), _mm_cmpeq_epi8(v, v_quote)));
    unsigned dm = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, v_delim));
    if (sm) dm &= (sm & -sm) - 1u;  /* the delimiters before the first stop */
    const int k = bits16(dm);
    if (k >= n) {
      for (int j = 1; j < n; j++) dm &= dm - 1u;
      *left = 0;
      return i + __builtin_ctz(dm);
    }
    n -= k;
    if (sm) {
      *left = n;
      return i + __builtin_ctz(sm);
    }
    i += 16;
  }
#endif
  for (; i < cut; i++) {
    if (!stop[p[i]]) continue;
    if (p[i] == delim) {
      if (--n == 0) break;
      continue;
    }
    break;
  }
  *left = i < cut && p[i] == delim ? 0 : n;
  (void)q;
  return i;
}

/* Output through a buffer of its own to a file, or (con NULL) only counted. */
typedef struct {
  FILE *con;
  unsigned char *buf;
  size_t used, cap;
  R_xlen_t total;  /* bytes put */
  int ok;          /* every write succeeded */
} writer_t;

static void w_flush(writer_t *w) {
  if (w->con && w->used > 0 && fwrite(w->buf, 1, w->used, w->con) != w->used) w->ok = 0;
  w->used = 0;
}

static inline void w_put(writer_t *w, const unsigned char *data, size_t n) {
  w->total += (R_xlen_t)n;
  if (!w->con) return;
  if (w->used + n > w->cap) {
    w_flush(w);
    if (n > w->cap) {
      if (fwrite(data, 1, n, w->con) != n) w->ok = 0;
      return;
    }
  }
  memcpy(w->buf + w->used, data, n);
  w->used += n;
}

static inline void w_byte(writer_t *w, unsigned char c) {
  w->total++;
  if (!w->con) return;
  if (w->used == w->cap) w_flush(w);
  w->buf[w->used++] = c;
}

/* A factor's levels (and the spellings of a missing value) as their bytes:
 * a field equal to one is written as its number from 1, to one of the
 * missing value's spellings as an empty field (the parser's NA).  Only
 * exact bytes match: a field with blanks around it, or any other, is not
 * coded (the chunk is written as text, and R reads and checks it). */
typedef struct {
  int nlev, nna;
  char **text;      /* nlev levels, then nna missing spellings */
  size_t *len;
  uint64_t *word;   /* the text of each of 8 bytes or fewer, zero-padded */
  char (*number)[12];  /* each level's number as text */
  int *number_len;
} code_t;

static void code_free(code_t *c) {
  if (!c) return;
  if (c->text) for (int k = 0; k < c->nlev + c->nna; k++) free(c->text[k]);
  free(c->text);
  free(c->len);
  free(c->word);
  free(c->number);
  free(c->number_len);
  free(c);
}

/* The entry (levels from 0, then the missing spellings) whose text is the
 * field's, or -1.  fread compares a field with the missing value's
 * spellings first.  A field of up to 8 bytes is compared as one word. */
static int code_of(const code_t *c, const unsigned char *field, size_t n) {
  const int all = c->nlev + c->nna;
  if (n <= 8) {
    uint64_t v = 0;
    memcpy(&v, field, n);
    for (int k = c->nlev; k < all; k++) if (c->len[k] == n && c->word[k] == v) return k;
    for (int k = 0; k < c->nlev; k++) if (c->len[k] == n && c->word[k] == v) return k;
    return -1;
  }
  for (int k = c->nlev; k < all; k++) {
    if (c->len[k] == n && memcmp(c->text[k], field, n) == 0) return k;
  }
  for (int k = 0; k < c->nlev; k++) {
    if (c->len[k] == n && memcmp(c->text[k], field, n) == 0) return k;
  }
  return -1;
}

static int put_code(const code_t *c, const unsigned char *field, size_t n, writer_t *w) {
  const int k = code_of(c, field, n);
  if (k < 0) return 0;
  if (k < c->nlev) w_put(w, (const unsigned char *)c->number[k], (size_t)c->number_len[k]);
  return 1;
}

/* The fields a fit reads, alone: the records of p[0..cut) (cut by scan(),
 * so every record that is not blank has ncol fields) written to out with
 * only the fields whose keep[] is set, joined by the delimiter, each line
 * end as LF and each blank line kept as one (so lines are counted as in the
 * whole records).  The parser then tokenises none of the other fields.
 * Done only for records without any quote byte (a quoted field may hold the
 * delimiter or a line end; a stray quote the parser would see): returns the
 * bytes written, or -1 when a quote byte (or a record of another width) is
 * found, and the records are then written whole (what was put to w before
 * is to be discarded).
 * runs[2k], runs[2k+1]: the first and last field (from 0) of the k-th run
 * of kept fields, nruns of them.  codes: NULL, or for each run the table
 * of levels its one field is written as the number of (NULL: written as it
 * is); a field that is no level nor a missing value's spelling makes it
 * return -2, and the chunk is then written again without codes. */
static R_xlen_t project(const unsigned char *p, R_xlen_t cut, int delim, int q, int ncol,
                        const int *runs, int nruns, code_t *const *codes, writer_t *w) {
  unsigned char stop[256];
  memset(stop, 0, sizeof stop);
  stop[delim] = stop['\n'] = stop['\r'] = 1;
  if (q >= 0) stop[q] = 1;
  const R_xlen_t before = w->total;
  R_xlen_t i = 0;
  while (i < cut) {
    if (p[i] == '\n' || p[i] == '\r') {
      /* A blank line. */
      w_byte(w, '\n');
      i += (p[i] == '\r' && i + 1 < cut && p[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    int field = 0, left = 0;  /* i is at the start of this field */
    for (int r = 0; r < nruns; r++) {
      if (runs[2 * r] > field) {
        i = to_delim(p, i, cut, runs[2 * r] - field, delim, q, stop, &left);
        if (left) return -1;  /* fewer fields, or a quote */
        i++;
        field = runs[2 * r];
      }
      /* The run's fields, with the delimiters between them, as one piece. */
      const R_xlen_t from = i;
      const int last = runs[2 * r + 1];
      if (last + 1 < ncol) {
        i = to_delim(p, i, cut, last + 1 - field, delim, q, stop, &left);
        if (left) return -1;
      } else {
        /* To the line end: one delimiter more than the record has left. */
        i = to_delim(p, i, cut, ncol - field, delim, q, stop, &left);
        if (left != 1) return -1;  /* more or fewer fields */
      }
      if (r > 0) w_byte(w, (unsigned char)delim);
      if (codes && codes[r]) {
        if (!put_code(codes[r], p + from, (size_t)(i - from), w)) return -2;
      } else {
        w_put(w, p + from, (size_t)(i - from));
      }
      field = last + 1;
      if (last + 1 < ncol) i++;
    }
    if (field < ncol) {
      /* The fields after the last run. */
      i = to_delim(p, i, cut, ncol - field, delim, q, stop, &left);
      if (left != 1) return -1;
    }
    if (i < cut && q >= 0 && p[i] == q) return -1;
    if (i >= cut) break;  /* the last record, without a line end */
    w_byte(w, '\n');
    i += (p[i] == '\r' && i + 1 < cut && p[i + 1] == '\n') ? 2 : 1;
  }
  return w->total - before;
}

/* keep: increasing field numbers (from 1) of records of ncol fields, as
 * runs of consecutive fields for project() (*runs malloc'ed); a field whose
 * alone[] is set (alone: NULL, or one flag per field of keep) is a run of
 * its own, and *first (when not NULL; malloc'ed) gives each run's first
 * field's place in keep.  Returns NULL, or what is wrong. */
static const char *make_runs(SEXP keep, int ncol, const int *alone, int **runs, int *nruns,
                             int **first) {
  const int *kp = INTEGER(keep);
  const R_xlen_t nk = XLENGTH(keep);
  *runs = NULL;
  *nruns = 0;
  if (first) *first = NULL;
  for (R_xlen_t k = 0; k < nk; k++) {
    if (kp[k] < 1 || kp[k] > ncol || (k > 0 && kp[k] <= kp[k - 1])) {
      return "keep must be increasing field numbers of the record";
    }
  }
  int *r = malloc(2 * (size_t)(nk > 0 ? nk : 1) * sizeof *r);
  int *at = malloc((size_t)(nk > 0 ? nk : 1) * sizeof *at);
  if (!r || !at) {
    free(r);
    free(at);
    return "out of memory";
  }
  int m = 0;
  for (R_xlen_t k = 0; k < nk; k++) {
    const int own = alone && (alone[k] || (k > 0 && alone[k - 1]));
    if (k > 0 && kp[k] == kp[k - 1] + 1 && !own) {
      r[2 * (m - 1) + 1] = kp[k] - 1;
    } else {
      r[2 * m] = r[2 * m + 1] = kp[k] - 1;
      at[m] = (int)k;
      m++;
    }
  }
  *runs = r;
  *nruns = m;
  if (first) {
    *first = at;
  } else {
    free(at);
  }
  return NULL;
}

/* The share of these records' bytes that the fields `keep` (as for
 * tolvane_ahead_open()) take, as project() writes them: bytes are whole
 * records of ncol fields up to their last LF.  NULL where they hold a
 * quote byte (or no whole record). */
SEXP tolvane_csv_kept_share(SEXP bytes, SEXP quote, SEXP delim, SEXP ncol, SEXP keep) {
  if (TYPEOF(bytes) != RAWSXP || TYPEOF(keep) != INTSXP) error("csv_kept_share: bad arguments");
  const unsigned char *p = RAW(bytes);
  R_xlen_t n = XLENGTH(bytes);
  while (n > 0 && p[n - 1] != '\n') n--;
  const int q = asInteger(quote), d = asInteger(delim), width = asInteger(ncol);
  if (n == 0 || width < 1 || d < 0 || d > 255) return R_NilValue;
  int *runs, nruns;
  const char *bad = make_runs(keep, width, NULL, &runs, &nruns, NULL);
  if (bad) error("csv_kept_share: %s", bad);
  writer_t w = {NULL, NULL, 0, 0, 0, 1};
  const R_xlen_t kept = project(p, n, d, q >= 0 && q < 256 ? q : -1, width, runs, nruns, NULL,
                                &w);
  free(runs);
  return kept < 0 ? R_NilValue : ScalarReal((double)kept / (double)n);
}

typedef struct {
  int fd;
  unsigned char *buf;   /* bytes read and not yet cut: buf[0..len) */
  size_t len, cap;
  int at_end;           /* read(2) has returned 0 */
  int io_error;         /* errno of a failed read or write, or 0 */
  /* the job */
  int want, q, delim, ncol;
  double limit, size, first_bytes;
  char *path;
  int *runs, nruns;     /* the runs of fields written (project()), or NULL: all */
  code_t **codes;       /* NULL, or each run's levels written as numbers (or NULL) */
  unsigned char *out;   /* project()'s output buffer (out_cap bytes) */
  size_t out_cap;
  /* its result */
  double info[12];
  int final;
  int projected;        /* the chunk's file holds the kept fields alone (2: coded) */
  /* the thread */
  pthread_t thread;
  int running;          /* a job was started and not yet joined */
  int done;             /* the job is finished (under mu) */
  pthread_mutex_t mu;
  pthread_cond_t cv;
} ahead_t;

static int ensure_cap(ahead_t *a, size_t need) {
  if (need <= a->cap) return 1;
  size_t cap = a->cap ? a->cap : 65536;
  while (cap < need) cap *= 2;
  unsigned char *grown = realloc(a->buf, cap);
  if (!grown) return 0;
  a->buf = grown;
  a->cap = cap;
  return 1;
}

/* Reads until the buffer holds `want` bytes or the file ends. */
static int fill(ahead_t *a, size_t want) {
  if (!ensure_cap(a, want)) {
    a->io_error = ENOMEM;
    return 0;
  }
  while (!a->at_end && a->len < want) {
    ssize_t got = read(a->fd, a->buf + a->len, want - a->len);
    if (got < 0) {
      if (errno == EINTR) continue;
      a->io_error = errno;
      return 0;
    }
    if (got == 0) a->at_end = 1;
    a->len += (size_t)got;
  }
  return 1;
}

static void frame_info(const frame_t *f, double *v) {
  v[0] = (double)f->cut;
  v[1] = f->records;
  v[2] = f->lines;
  v[3] = f->nul_line;
  v[4] = f->open_quote;
  v[5] = f->bad_line;
  v[6] = f->bad_fields;
  v[7] = f->partial_line;
  v[8] = f->partial_quote;
  v[9] = f->last_line;
  v[10] = f->long_line;
  v[11] = f->long_quote;
}

static void ahead_job(ahead_t *a) {
  frame_t f;
  memset(&f, 0, sizeof f);
  memset(a->info, 0, sizeof a->info);
  a->final = 0;
  a->projected = 0;
  /* R's guess at the bytes needed, doubled while the records are not all
   * there. */
  size_t want = (size_t)a->first_bytes;
  for (;;) {
    if (!fill(a, want)) return;
    const bytes_t b = {a->buf, a->buf, (R_xlen_t)a->len, (R_xlen_t)a->len};
    if (!scan(b.p0, b.n0, NULL, 0, a->want, a->q, a->delim, a->ncol, a->at_end, a->limit,
              a->size, &f)) {
      free(f.crs);
      a->io_error = ENOMEM;
      return;
    }
    const int failed = f.nul_line > 0 || f.bad_line > 0 || f.open_quote > 0 || f.long_line > 0;
    frame_info(&f, a->info);
    if (failed) {
      free(f.crs);
      return;
    }
    if (f.records == a->want || a->at_end || (f.records > 0 && (double)f.cut >= a->size)) {
      FILE *con = fopen(a->path, "wb");
      if (!con) {
        a->io_error = errno ? errno : EIO;
        free(f.crs);
        return;
      }
      int ok = 1, written = 0;
      if (a->runs && f.cut > 0) {
        /* The kept fields, through a buffer of 1 MiB. */
        if (!a->out) {
          a->out = malloc((size_t)1 << 20);
          if (!a->out) {
            fclose(con);
            a->io_error = ENOMEM;
            free(f.crs);
            return;
          }
          a->out_cap = (size_t)1 << 20;
        }
        /* With the factors' codes first; a field that is no level: without. */
        for (int coded = a->codes != NULL; coded >= 0 && !written; coded--) {
          writer_t w = {con, a->out, 0, a->out_cap, 0, 1};
          if (project(a->buf, f.cut, a->delim, a->q, a->ncol, a->runs, a->nruns,
                      coded ? a->codes : NULL, &w) >= 0) {
            w_flush(&w);
            ok = w.ok;
            written = 1;
            a->projected = coded ? 2 : 1;
          } else if (w.total > (R_xlen_t)w.used) {
            /* Part of it is in the file: the file starts again, empty. */
            con = freopen(a->path, "wb", con);
            if (!con) {
              a->io_error = errno ? errno : EIO;
              free(f.crs);
              return;
            }
          }
        }
      }
      if (!written) ok = emit_records(&b, &f, emit_file, con);
      if (fclose(con) != 0) ok = 0;
      free(f.crs);
      if (!ok) {
        a->io_error = errno ? errno : EIO;
        return;
      }
      memmove(a->buf, a->buf + f.cut, a->len - (size_t)f.cut);
      a->len -= (size_t)f.cut;
      a->final = 1;
      return;
    }
    free(f.crs);
    f.crs = NULL;
    want = a->len + 65536 > 2 * want ? a->len + 65536 : 2 * want;
  }
}

static void *ahead_main(void *arg) {
  ahead_t *a = arg;
  ahead_job(a);
  pthread_mutex_lock(&a->mu);
  a->done = 1;
  pthread_cond_signal(&a->cv);
  pthread_mutex_unlock(&a->mu);
  return NULL;
}

/* Joins a started job (the caller's thread blocks until it ends). */
static void ahead_join(ahead_t *a) {
  if (!a->running) return;
  pthread_join(a->thread, NULL);
  a->running = 0;
}

static void ahead_free(ahead_t *a) {
  if (!a) return;
  ahead_join(a);
  if (a->fd >= 0) close(a->fd);
  pthread_mutex_destroy(&a->mu);
  pthread_cond_destroy(&a->cv);
  free(a->buf);
  free(a->path);
  if (a->codes) for (int r = 0; r < a->nruns; r++) code_free(a->codes[r]);
  free(a->codes);
  free(a->runs);
  free(a->out);
  free(a);
}

static void ahead_finalize(SEXP ptr) {
  ahead_free(R_ExternalPtrAddr(ptr));
  R_ClearExternalPtr(ptr);
}

static ahead_t *ahead_of(SEXP ptr) {
  ahead_t *a = TYPEOF(ptr) == EXTPTRSXP ? R_ExternalPtrAddr(ptr) : NULL;
  if (!a) error("csv reader: the reader is closed");
  return a;
}

/* levels (a character vector, NULL or NA-free) and na (the missing value's
 * spellings) as a code table, or NULL when out of memory. */
static code_t *make_code(SEXP levels, SEXP na) {
  const int nlev = LENGTH(levels), nna = isNull(na) ? 0 : LENGTH(na);
  code_t *c = calloc(1, sizeof *c);
  if (!c) return NULL;
  c->nlev = nlev;
  c->nna = nna;
  const size_t all = (size_t)(nlev + nna) + 1;
  c->text = calloc(all, sizeof *c->text);
  c->len = calloc(all, sizeof *c->len);
  c->word = calloc(all, sizeof *c->word);
  c->number = calloc((size_t)nlev + 1, sizeof *c->number);
  c->number_len = calloc((size_t)nlev + 1, sizeof *c->number_len);
  if (!c->text || !c->len || !c->word || !c->number || !c->number_len) {
    code_free(c);
    return NULL;
  }
  for (int k = 0; k < nlev + nna; k++) {
    SEXP s = k < nlev ? STRING_ELT(levels, k) : STRING_ELT(na, k - nlev);
    const char *t = s == NA_STRING ? "" : CHAR(s);
    c->len[k] = strlen(t);
    c->text[k] = malloc(c->len[k] + 1);
    if (!c->text[k]) {
      code_free(c);
      return NULL;
    }
    memcpy(c->text[k], t, c->len[k] + 1);
    if (c->len[k] <= 8) memcpy(&c->word[k], t, c->len[k]);
    if (k < nlev) c->number_len[k] = snprintf(c->number[k], sizeof c->number[k], "%d", k + 1);
  }
  return c;
}

/* A reader of `path` from byte `offset` on, whose first bytes are `head`
 * (the bytes R read past its last cut); quote, delim, ncol and max_bytes as
 * for tolvane_csv_frame(); keep: NULL, or the fields (numbered from 1) that
 * a chunk's file holds alone where its records hold no quote byte; levels:
 * NULL, or a list as long as keep of NULL or each field's levels (text of
 * ASCII bytes), written as their numbers (na: the missing value's
 * spellings, written as empty fields) in a chunk whose fields are all
 * levels or missing (projected = 2). */
SEXP tolvane_ahead_open(SEXP path, SEXP offset, SEXP head, SEXP quote, SEXP delim, SEXP ncol,
                        SEXP max_bytes, SEXP keep, SEXP levels, SEXP na) {
  if (TYPEOF(head) != RAWSXP) error("csv reader: head must be raw");
  if (!isNull(keep) && TYPEOF(keep) != INTSXP) error("csv reader: keep must be integer");
  if (!isNull(levels) && (isNull(keep) || TYPEOF(levels) != VECSXP ||
                          XLENGTH(levels) != XLENGTH(keep))) {
    error("csv reader: levels must be a list as long as keep");
  }
  if (!isNull(levels)) {
    for (R_xlen_t k = 0; k < XLENGTH(levels); k++) {
      SEXP l = VECTOR_ELT(levels, k);
      if (!isNull(l) && TYPEOF(l) != STRSXP) error("csv reader: levels must be text");
    }
  }
  if (!isNull(na) && TYPEOF(na) != STRSXP) error("csv reader: na must be text");
  const char *file = R_ExpandFileName(translateChar(STRING_ELT(path, 0)));
  ahead_t *a = calloc(1, sizeof *a);
  if (!a) error("csv reader: out of memory");
  a->fd = -1;
  pthread_mutex_init(&a->mu, NULL);
  pthread_cond_init(&a->cv, NULL);
  const int q = asInteger(quote);
  a->q = q >= 0 && q < 256 ? q : -1;
  a->delim = asInteger(delim);
  a->ncol = asInteger(ncol);
  a->limit = asReal(max_bytes);
  if (!isNull(keep) && XLENGTH(keep) > 0 && a->ncol > 0 && a->delim >= 0) {
    int *alone = NULL, *first = NULL;
    const R_xlen_t nk = XLENGTH(keep);
    if (!isNull(levels)) {
      alone = calloc((size_t)nk + 1, sizeof *alone);
      if (!alone) {
        ahead_free(a);
        error("csv reader: out of memory");
      }
      for (R_xlen_t k = 0; k < nk; k++) alone[k] = !isNull(VECTOR_ELT(levels, k));
    }
    const char *bad = make_runs(keep, a->ncol, alone, &a->runs, &a->nruns, &first);
    int any = 0;
    if (!bad && alone) {
      a->codes = calloc((size_t)a->nruns + 1, sizeof *a->codes);
      if (!a->codes) bad = "out of memory";
      for (int r = 0; !bad && r < a->nruns; r++) {
        SEXP l = VECTOR_ELT(levels, first[r]);
        if (!alone[first[r]]) continue;
        a->codes[r] = make_code(l, na);
        if (!a->codes[r]) bad = "out of memory";
        any = 1;
      }
    }
    free(alone);
    free(first);
    if (bad) {
      ahead_free(a);
      error("csv reader: %s", bad);
    }
    if (!any && a->codes) {
      free(a->codes);
      a->codes = NULL;
    }
  }
  const size_t nh = (size_t)XLENGTH(head);
  if (!ensure_cap(a, nh + 1)) {
    ahead_free(a);
    error("csv reader: out of memory");
  }
  memcpy(a->buf, RAW(head), nh);
  a->len = nh;
  a->fd = open(file, O_RDONLY);
  if (a->fd < 0 || lseek(a->fd, (off_t)asReal(offset), SEEK_SET) < 0) {
    const int e = errno;
    ahead_free(a);
    error("cannot read '%s': %s", file, strerror(e));
  }
  SEXP ptr = PROTECT(R_MakeExternalPtr(a, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(ptr, ahead_finalize, TRUE);
  UNPROTECT(1);
  return ptr;
}

/* Starts the job that cuts the next chunk (up to `records` records, or the
 * first that reaches `size` bytes) and writes it to `path`; first_bytes:
 * the bytes to read before the first try. */
SEXP tolvane_ahead_start(SEXP ptr, SEXP records, SEXP size, SEXP path, SEXP first_bytes) {
  ahead_t *a = ahead_of(ptr);
  if (a->running) error("csv reader: a chunk is being read already");
  const char *file = R_ExpandFileName(translateChar(STRING_ELT(path, 0)));
  char *copy = malloc(strlen(file) + 1);
  if (!copy) error("csv reader: out of memory");
  strcpy(copy, file);
  free(a->path);
  a->path = copy;
  a->want = asInteger(records);
  a->size = asReal(size);
  a->first_bytes = asReal(first_bytes) > 65536 ? asReal(first_bytes) : 65536;
  a->done = 0;
  if (pthread_create(&a->thread, NULL, ahead_main, a) != 0) {
    /* No thread: the job runs here. */
    ahead_job(a);
    a->done = 1;
    return R_NilValue;
  }
  a->running = 1;
  return R_NilValue;
}

/* The started job's result: list(info (as tolvane_csv_frame's), final (the
 * records were written), at end and nothing left, the errno of a failed
 * read or write (0: none), projected (the file holds the kept fields
 * alone)).  Interrupts are checked while waiting; the job
 * runs on and is joined by the next wait or by closing the reader. */
SEXP tolvane_ahead_wait(SEXP ptr) {
  ahead_t *a = ahead_of(ptr);
  for (;;) {
    pthread_mutex_lock(&a->mu);
    if (!a->done) {
      struct timespec until;
      clock_gettime(CLOCK_REALTIME, &until);
      until.tv_nsec += 50000000;
      if (until.tv_nsec >= 1000000000) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000;
      }
      pthread_cond_timedwait(&a->cv, &a->mu, &until);
    }
    const int done = a->done;
    pthread_mutex_unlock(&a->mu);
    if (done) break;
    R_CheckUserInterrupt();
  }
  ahead_join(a);
  SEXP out = PROTECT(allocVector(VECSXP, 5));
  SEXP info = allocVector(REALSXP, 12);
  SET_VECTOR_ELT(out, 0, info);
  memcpy(REAL(info), a->info, sizeof a->info);
  SET_VECTOR_ELT(out, 1, ScalarLogical(a->final));
  SET_VECTOR_ELT(out, 2, ScalarLogical(a->at_end && a->len == 0));
  SET_VECTOR_ELT(out, 3, ScalarInteger(a->io_error));
  SET_VECTOR_ELT(out, 4, ScalarInteger(a->projected));
  UNPROTECT(1);
  return out;
}

/* Ends the reader: waits for a job still running, closes the file and frees
 * the buffer (the finalizer does the same if this is never called). */
SEXP tolvane_ahead_close(SEXP ptr) {
  if (TYPEOF(ptr) == EXTPTRSXP) {
    ahead_free(R_ExternalPtrAddr(ptr));
    R_ClearExternalPtr(ptr);
  }
  return R_NilValue;
}

SEXP tolvane_errno_text(SEXP code) {
  return mkString(strerror(asInteger(code)));
}
