/* The least-squares solution of a small design in quadruple precision
 * (GCC's __float128, 113-bit significand), for the digits table: it shows
 * how far the exact solution of the doubles R holds is from the certified
 * values, apart from any rounding in the fit.  Householder QR on the n x p
 * matrix a (column-major, overwritten), b overwritten by Q'b; the solution
 * rounded to doubles in coef.  When powers > 0, column j of the design is
 * x^j computed in quadruple precision from the doubles in x (the exact
 * powers of R's x) instead of a.  Called through .C() by nist.R. */
#include <quadmath.h>
#include <stdlib.h>

void exact_ls(const double *a, const double *y, const int *n_, const int *p_,
              const double *x, const int *powers, double *coef) {
  int n = *n_, p = *p_;
  __float128 *q = malloc(sizeof(__float128) * (size_t)n * p);
  __float128 *b = malloc(sizeof(__float128) * (size_t)n);
  __float128 *s = malloc(sizeof(__float128) * (size_t)p);
  if (!q || !b || !s) { free(q); free(b); free(s); return; }
  for (int i = 0; i < n; i++) {
    b[i] = y[i];
    __float128 v = 1;
    for (int j = 0; j < p; j++) {
      q[i + (size_t)j * n] = *powers ? v : (__float128)a[i + (size_t)j * n];
      if (*powers) v *= (__float128)x[i];
    }
  }
  for (int k = 0; k < p; k++) {
    __float128 *vk = q + (size_t)k * n, norm = 0, vv = 0;
    for (int i = k; i < n; i++) norm += vk[i] * vk[i];
    norm = sqrtq(norm);
    if (vk[k] > 0) norm = -norm;
    vk[k] -= norm;
    for (int i = k; i < n; i++) vv += vk[i] * vk[i];
    for (int j = k + 1; j <= p; j++) {
      __float128 *c = j < p ? q + (size_t)j * n : b, d = 0;
      for (int i = k; i < n; i++) d += vk[i] * c[i];
      d = 2 * d / vv;
      for (int i = k; i < n; i++) c[i] -= d * vk[i];
    }
    vk[k] = norm;
  }
  for (int k = p - 1; k >= 0; k--) {
    __float128 t = b[k];
    for (int j = k + 1; j < p; j++) t -= q[k + (size_t)j * n] * s[j];
    s[k] = t / q[k + (size_t)k * n];
  }
  for (int k = 0; k < p; k++) coef[k] = (double)s[k];
  free(q); free(b); free(s);
}
