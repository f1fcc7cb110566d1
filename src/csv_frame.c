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

/* buf: raw bytes; max_records: records wanted; quote: the quote byte or -1;
 * at_end: TRUE when no more bytes follow buf, so a last record without a
 * line break counts.
 * Returns list(text, info) where text is the complete records as one string
 * (NA when a NUL byte was found) and info = c(bytes cut, records, line breaks
 * in the cut, line of the first NUL byte within the cut or 0, 1 when the
 * input ends inside a quoted field). */
SEXP tolvane_csv_frame(SEXP buf, SEXP max_records, SEXP quote, SEXP at_end) {
  if (TYPEOF(buf) != RAWSXP) error("csv_frame: buf must be raw");
  const unsigned char *b = RAW(buf);
  const R_xlen_t n = XLENGTH(buf);
  const int want = asInteger(max_records);
  const int q = asInteger(quote);
  const int end = asLogical(at_end) == TRUE;

  R_xlen_t cut = 0;
  int records = 0;
  double lines = 0, lines_at_cut = 0, nul_line = 0;
  int in_quote = 0;
  R_xlen_t i = 0;
  while (i < n && records < want) {
    const unsigned char c = b[i];
    if (c == '\n') {
      lines += 1;
      if (!in_quote) {
        records += 1;
        cut = i + 1;
        lines_at_cut = lines;
      }
    } else if ((int)c == q) {
      in_quote = !in_quote;
    } else if (c == 0 && nul_line == 0) {
      nul_line = lines + 1;
    }
    i += 1;
  }
  int open_quote = 0;
  if (end && records < want && cut < n) {
    /* The last record has no line break after it. */
    open_quote = in_quote;
    records += 1;
    cut = n;
    lines_at_cut = lines + 1;
  }
  if (nul_line > lines_at_cut) nul_line = 0;

  SEXP out = PROTECT(allocVector(VECSXP, 2));
  SEXP text = PROTECT(allocVector(STRSXP, 1));
  if (nul_line > 0 || cut > INT_MAX) {
    SET_STRING_ELT(text, 0, NA_STRING);
  } else {
    SET_STRING_ELT(text, 0, mkCharLenCE((const char *)b, (int)cut, CE_NATIVE));
  }
  SEXP info = PROTECT(allocVector(REALSXP, 5));
  REAL(info)[0] = (double)cut;
  REAL(info)[1] = records;
  REAL(info)[2] = lines_at_cut;
  REAL(info)[3] = nul_line;
  REAL(info)[4] = open_quote;
  SET_VECTOR_ELT(out, 0, text);
  SET_VECTOR_ELT(out, 1, info);
  UNPROTECT(3);
  return out;
}
