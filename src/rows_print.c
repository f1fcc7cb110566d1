/* The fingerprint of a pass's rows (R/fingerprint.R): each value's 64 bits
 * as four 16-bit parts (least significant first), a row's code the fixed
 * combination of the parts of its response and weight, and three sums modulo
 * a prime below 2^26: of the codes, of the codes modulo a prime below 2^13,
 * and of those weighted by the row's position.  Every step is exact integer
 * arithmetic, so the sums are those R computes from the same parts, bit for
 * bit, whatever the number of rows. */
#include <R.h>
#include <Rinternals.h>
#include <stdint.h>
#include <string.h>

#define ROWS_MODULUS UINT64_C(67108859)
#define ROWS_SMALL UINT64_C(8191)

static const uint64_t weights_y[4] = {1, 263, 409, 691};
static const uint64_t weights_w[4] = {17, 131, 541, 839};

static inline uint64_t parts_code(double v, const uint64_t *mult) {
  uint64_t bits;
  memcpy(&bits, &v, sizeof bits);
  uint64_t code = 0;
  for (int j = 0; j < 4; j++) code += mult[j] * ((bits >> (16 * j)) & 0xffff);
  return code;
}

/* y: the responses (double); w: the weights (double) or NULL.
 * Returns c(kept, sum, small, positional). */
SEXP tolvane_rows_print(SEXP y, SEXP w) {
  if (TYPEOF(y) != REALSXP) error("rows_print: y must be double");
  const R_xlen_t n = XLENGTH(y);
  const double *py = REAL(y);
  const double *pw = NULL;
  if (w != R_NilValue) {
    if (TYPEOF(w) != REALSXP || XLENGTH(w) != n) error("rows_print: w must be double, as long as y");
    pw = REAL(w);
  }
  uint64_t sum = 0, small = 0, positional = 0;
  for (R_xlen_t i = 0; i < n; i++) {
    uint64_t code = parts_code(py[i], weights_y);
    if (pw) code += parts_code(pw[i], weights_w);
    const uint64_t s = code % ROWS_SMALL;
    /* code < 2^28, s < 2^13, the position mod the prime < 2^26: every
     * product and sum below stays under 2^64. */
    sum = (sum + code) % ROWS_MODULUS;
    small = (small + s) % ROWS_MODULUS;
    positional = (positional + s * ((uint64_t)(i + 1) % ROWS_MODULUS)) % ROWS_MODULUS;
  }
  SEXP out = PROTECT(allocVector(REALSXP, 4));
  REAL(out)[0] = (double)n;
  REAL(out)[1] = (double)sum;
  REAL(out)[2] = (double)small;
  REAL(out)[3] = (double)positional;
  UNPROTECT(1);
  return out;
}
