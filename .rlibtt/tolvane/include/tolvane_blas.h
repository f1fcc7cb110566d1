/*
 * The external routines tolvane calls: seven BLAS routines and the host's
 * print routine.  All follow the Fortran convention: every argument by
 * address, and a character argument's length passed as a hidden trailing
 * size_t after the last ordinary argument (gfortran 8 and later; R's own
 * headers do the same when USE_FC_LEN_T is defined).
 *
 * Declared here rather than taken from a BLAS or R header so that the same
 * sources build against any conforming BLAS and inside or outside the host.
 */
#ifndef TOLVANE_BLAS_H
#define TOLVANE_BLAS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void dcopy_(const int *n, const double *x, const int *incx, double *y,
            const int *incy);
double dnrm2_(const int *n, const double *x, const int *incx);
void dscal_(const int *n, const double *alpha, double *x, const int *incx);
double ddot_(const int *n, const double *x, const int *incx, const double *y,
             const int *incy);
void daxpy_(const int *n, const double *alpha, const double *x,
            const int *incx, double *y, const int *incy);
void dgemv_(const char *trans, const int *m, const int *n,
            const double *alpha, const double *a, const int *lda,
            const double *x, const int *incx, const double *beta, double *y,
            const int *incy, size_t trans_len);
void dger_(const int *m, const int *n, const double *alpha, const double *x,
           const int *incx, const double *y, const int *incy, double *a,
           const int *lda);

/* The host's console printer: a label, then ndata integers (none here). */
void intpr_(const char *label, const int *nchar, const int *data,
            const int *ndata, size_t label_len);

#ifdef __cplusplus
}
#endif

#endif /* TOLVANE_BLAS_H */
