/* A plain copy of n doubles on k threads, each copying a contiguous range
 * into memory touched beforehand: how fast the machine moves the bytes a fit
 * reads, the limit a memory-bound fold cannot pass.  Built by threads.R with
 * R CMD SHLIB; called with .Call, which (unlike .C) passes the vectors
 * without copying them: `to` is overwritten in place. */
#include <pthread.h>
#include <Rinternals.h>
#include <string.h>

struct range { const double *from; double *to; long n; };

static void *copy_range(void *arg) {
  struct range *r = arg;
  memcpy(r->to, r->from, (size_t)r->n * sizeof(double));
  return NULL;
}

SEXP bench_copy(SEXP from_, SEXP to_, SEXP threads) {
  const double *from = REAL(from_);
  double *to = REAL(to_);
  const double total = (double)XLENGTH(from_);
  int k = asInteger(threads);
  k = k < 1 ? 1 : (k > 64 ? 64 : k);
  pthread_t ids[64];
  struct range ranges[64];
  for (int i = 0; i < k; ++i) {
    long a = (long)(total * i / k), b = (long)(total * (i + 1) / k);
    ranges[i].from = from + a;
    ranges[i].to = to + a;
    ranges[i].n = b - a;
  }
  for (int i = 1; i < k; ++i) pthread_create(&ids[i], NULL, copy_range, &ranges[i]);
  copy_range(&ranges[0]);
  for (int i = 1; i < k; ++i) pthread_join(ids[i], NULL);
  return R_NilValue;
}
