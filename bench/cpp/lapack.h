// The LAPACK and level-3 BLAS routines the fold is compared against, by
// their Fortran names; character lengths follow the last argument.
#ifndef TOLVANE_BENCH_LAPACK_H
#define TOLVANE_BENCH_LAPACK_H

#include <cstddef>

extern "C" {
void dtpqrt_(const int *m, const int *n, const int *l, const int *nb, double *a,
             const int *lda, double *b, const int *ldb, double *t, const int *ldt,
             double *work, int *info);
void dgeqrf_(const int *m, const int *n, double *a, const int *lda, double *tau,
             double *work, const int *lwork, int *info);
void dsyrk_(const char *uplo, const char *trans, const int *n, const int *k,
            const double *alpha, const double *a, const int *lda,
            const double *beta, double *c, const int *ldc, std::size_t uplo_len,
            std::size_t trans_len);
}

#endif
