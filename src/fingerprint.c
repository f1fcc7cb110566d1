/* The sums of a chunk's fingerprint (R/fingerprint.R says what they are
 * and why they are exact): the same whole numbers as the R definition,
 * computed in integers without the vectors of parts R would make. */
#include <R.h>
#include <Rinternals.h>

#include <stdint.h>
#include <string.h>

#define ROWS_MODULUS 67108859u /* the largest prime below 2^26 */
#define ROWS_SMALL 8191u       /* a prime below 2^13 */

static const uint64_t weights_y[4] = {1, 263, 409, 691};
static const uint64_t weights_w[4] = {17, 131, 541, 839};

/* A value's code part: its 64 bits as four 16-bit parts (lowest first, as
 * the little-endian parts R reads), each times its multiplier. */
static uint64_t code_of(double v, const uint64_t *mult) {
  uint64_t bits;
  memcpy(&bits, &v, sizeof bits);
  return mult[0] * (bits & 0xffffu) + mult[1] * ((bits >> 16) & 0xffffu) +
         mult[2] * ((bits >> 32) & 0xffffu) + mult[3] * (bits >> 48);
}

/* y: n doubles; w: NULL or n doubles. Returns c(sum, small, positional),
 * each modulo ROWS_MODULUS. */
SEXP tolvane_rows_print(SEXP y, SEXP w) {
  if (!Rf_isReal(y) || (!Rf_isNull(w) && (!Rf_isReal(w) || XLENGTH(w) != XLENGTH(y))))
    Rf_error("internal: rows_print needs doubles of one length");
  const R_xlen_t n = XLENGTH(y);
  const double *py = REAL(y), *pw = Rf_isNull(w) ? NULL : REAL(w);
  uint64_t sum = 0, small = 0, positional = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    uint64_t code = code_of(py[i], weights_y);
    if (pw != NULL) code += code_of(pw[i], weights_w);
    const uint64_t s = code % ROWS_SMALL;
    sum = (sum + code) % ROWS_MODULUS;
    small = (small + s) % ROWS_MODULUS;
    positional = (positional + s * ((uint64_t)(i + 1) % ROWS_MODULUS)) % ROWS_MODULUS;
  }
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 3));
  REAL(out)[0] = (double)sum;
  REAL(out)[1] = (double)small;
  REAL(out)[2] = (double)positional;
  UNPROTECT(1);
  return out;
}
