/* Record framing for the delimited-text source (R/source_csv.R).
 *
 * The parser is data.table's fread, which reads a whole text and has no
 * streaming interface; the source feeds it one chunk of complete records at a
 * time.  Cutting a block of bytes after its k-th record needs one pass that
 * knows which line breaks are inside quoted fields, counts the file's lines
 * for messages and finds embedded NUL bytes.  Done in R the pass costs more
 * than fread's own parse (a 100 MB file: 1.4 s against 0.3 s), so it is
 * done here.  No field is parsed: quotes are only counted (a doubled quote
 * toggles twice and leaves the state as it was). */
#include <R.h>
#include <Rinternals.h>
#include <string.h>
#include <stdint.h>

/* (The records are handed to the parser through a file: making an R string
 * of them costs more than writing them, as R hashes and checks every
 * string it makes.  With a path the records are written there from the
 * buffers themselves, without an R copy of them first.) */
#include <stdio.h>
#include <errno.h>

/* head, tail: raw bytes, read as one sequence (what was left over from the
 * last cut, then newly read bytes: joining them in R costs a copy through
 * R's generic code); max_records: records wanted; quote: the quote byte or
 * -1; at_end: TRUE when no more bytes follow, so a last record without a line
 * break counts; path: NULL, or a file to write the records to (bytes is
 * then NULL).
 * Returns list(bytes, info, rest) where bytes are the complete records (raw),
 * info = c(bytes cut, records, lines
 * the records span, line of the first NUL byte within the cut or 0, the
 * line of the last record when the input ends inside one of its quoted fields
 * or 0) and rest the bytes after the cut. */
/* Whether any byte of v is a line break, a NUL or the quote byte (qword:
 * the quote in every byte): a zero byte test (exact, no false positives)
 * on v, v xor line breaks and v xor quotes. */
#define ONES UINT64_C(0x0101010101010101)
#define HIGHS UINT64_C(0x8080808080808080)
static inline uint64_t zero_byte(uint64_t v) { return (v - ONES) & ~v & HIGHS; }
static inline int has_special(uint64_t v, uint64_t qword) {
  return (zero_byte(v) | zero_byte(v ^ (ONES * (uint64_t)'\n')) | zero_byte(v ^ qword)) != 0;
}

static void write_records(const char *path, const unsigned char *const parts[2],
                          const R_xlen_t sizes[2], R_xlen_t cut) {
  FILE *f = fopen(path, "wb");
  if (!f) error("cannot write the chunk's records to '%s': %s", path, strerror(errno));
  const R_xlen_t from_head = cut < sizes[0] ? cut : sizes[0];
  int ok = 1;
  if (from_head > 0) ok = fwrite(parts[0], 1, (size_t)from_head, f) == (size_t)from_head;
  if (ok && cut > sizes[0]) {
    ok = fwrite(parts[1], 1, (size_t)(cut - sizes[0]), f) == (size_t)(cut - sizes[0]);
  }
  if (fclose(f) != 0) ok = 0;
  if (!ok) error("cannot write the chunk's records to '%s' (is the disk full?)", path);
}

SEXP tolvane_csv_frame(SEXP head, SEXP tail, SEXP max_records, SEXP quote, SEXP at_end,
                       SEXP path) {
  if (TYPEOF(head) != RAWSXP || TYPEOF(tail) != RAWSXP) error("csv_frame: bytes must be raw");
  const R_xlen_t nh = XLENGTH(head), nt = XLENGTH(tail), n = nh + nt;
  const unsigned char *parts[2] = {RAW(head), RAW(tail)};
  const R_xlen_t sizes[2] = {nh, nt};
  const int want = asInteger(max_records);
  const int q = asInteger(quote);
  const int end = asLogical(at_end) == TRUE;

  /* Bytes that need a look: line break, quote, NUL. */
  unsigned char special[256];
  memset(special, 0, sizeof special);
  special['\n'] = 1;
  special[0] = 1;
  if (q >= 0 && q < 256) special[q] = 1;

  const uint64_t qword = (q >= 0 && q < 256) ? ONES * (uint64_t)q : ONES * (uint64_t)'\n';
  R_xlen_t cut = 0, pos = 0;
  int records = 0;
  double lines = 0, lines_at_cut = 0, nul_line = 0;
  int in_quote = 0;
  for (int part = 0; part < 2 && records < want; part++) {
    const unsigned char *b = parts[part];
    const R_xlen_t m = sizes[part];
    R_xlen_t i = 0;
    while (i < m) {
      /* Eight bytes at a time while none of them needs a look (most do
       * not: a record has one line break and perhaps a few quotes). */
      if (i + 8 <= m) {
        uint64_t v;
        memcpy(&v, b + i, 8);
        if (!has_special(v, qword)) {
          i += 8;
          continue;
        }
      }
      const unsigned char c = b[i];
      if (special[c]) {
        if (c == '\n') {
          lines += 1;
          if (!in_quote) {
            records += 1;
            cut = pos + i + 1;
            lines_at_cut = lines;
            if (records == want) break;
          }
        } else if (c == 0) {
          if (nul_line == 0) nul_line = lines + 1;
        } else {
          in_quote = !in_quote;
        }
      }
      i++;
    }
    pos += m;
  }
  int open_quote = 0;
  if (end && records < want && cut < n) {
    /* The last record has no line break after it. */
    open_quote = in_quote ? (int)lines_at_cut + 1 : 0;
    records += 1;
    cut = n;
    lines_at_cut = lines + 1;
  }
  if (nul_line > lines_at_cut) nul_line = 0;

  /* With a path: the records go to that file, and the bytes and the rest
   * are made only for the final cut (records enough, or the end). */
  const int to_file = TYPEOF(path) == STRSXP && XLENGTH(path) == 1;
  const int final = records == want || end;
  SEXP out = PROTECT(allocVector(VECSXP, 3));
  SEXP text = R_NilValue;
  if (to_file) {
    if (final) write_records(R_ExpandFileName(translateChar(STRING_ELT(path, 0))), parts, sizes, cut);
  } else {
    text = allocVector(RAWSXP, cut);
    unsigned char *joined = RAW(text);
    const R_xlen_t from_head = cut < nh ? cut : nh;
    if (from_head > 0) memcpy(joined, parts[0], (size_t)from_head);
    if (cut > nh) memcpy(joined + nh, parts[1], (size_t)(cut - nh));
  }
  PROTECT(text);
  SEXP info = PROTECT(allocVector(REALSXP, 5));
  REAL(info)[0] = (double)cut;
  REAL(info)[1] = records;
  REAL(info)[2] = lines_at_cut;
  REAL(info)[3] = nul_line;
  REAL(info)[4] = open_quote;
  SET_VECTOR_ELT(out, 0, text);
  SET_VECTOR_ELT(out, 1, info);
  if (to_file && !final) {
    UNPROTECT(3);
    return out;
  }
  SEXP rest = allocVector(RAWSXP, n - cut);
  SET_VECTOR_ELT(out, 2, rest);
  unsigned char *r = RAW(rest);
  if (cut < nh) {
    memcpy(r, parts[0] + cut, (size_t)(nh - cut));
    if (nt > 0) memcpy(r + (nh - cut), parts[1], (size_t)nt);
  } else if (n > cut) {
    memcpy(r, parts[1] + (cut - nh), (size_t)(n - cut));
  }
  UNPROTECT(3);
  return out;
}
