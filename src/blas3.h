// The BLAS routines the blocked fold calls beyond those of tolvane_blas.h,
// declared the same way (Fortran convention, hidden trailing lengths of
// the character arguments), so that the same sources build in R and in the
// ThreadSanitizer test against the reference BLAS.
#ifndef TOLVANE_BLAS3_H
#define TOLVANE_BLAS3_H

#include <stddef.h>

#include "tolvane_blas.h"

extern "C" {
void dgemm_(const char *transa, const char *transb, const int *m, const int *n, const int *k,
            const double *alpha, const double *a, const int *lda, const double *b,
            const int *ldb, const double *beta, double *c, const int *ldc, size_t la,
            size_t lb);
void dtrmm_(const char *side, const char *uplo, const char *transa, const char *diag,
            const int *m, const int *n, const double *alpha, const double *a, const int *lda,
            double *b, const int *ldb, size_t ls, size_t lu, size_t lt, size_t ld);
void dtrmv_(const char *uplo, const char *trans, const char *diag, const int *n,
            const double *a, const int *lda, double *x, const int *incx, size_t lu,
            size_t lt, size_t ld);
}

#endif
