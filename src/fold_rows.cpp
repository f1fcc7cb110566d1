// The native loop behind the linear-model fit: folds the rows of a model
// matrix into copies of R and z, a sub-block of rows at a time.
//
// Each sub-block is gathered once into a buffer (scaled by the square roots
// of the weights, if any), so the caller's objects are never modified and
// the block the reflections sweep over stays small enough for the cache.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include <dlfcn.h>

#include "fold_threads.h"
#include "sub_block_rows.h"
#include "tolvane.h"

namespace {

// BLAS inside the threads must run on one thread each: n folding threads
// that each start a BLAS thread pool would oversubscribe the cores (and
// OpenBLAS's pthread build serialises concurrent callers on its pool). For
// OpenBLAS, its own openblas_set_num_threads(), looked up at run time with
// dlsym so that the package links nothing but the host's -lblas, sets one
// thread while the fold threads run and the previous count afterwards (also
// around the interrupt check between rounds, which may leave by a long
// jump). The reference BLAS has no threads and nothing is done. Another
// threaded BLAS (MKL, BLIS) is not told: its calls from several threads are
// correct but each may start threads of its own; set its own variable
// (MKL_NUM_THREADS=1, BLIS_NUM_THREADS=1) for the R process.
struct BlasThreads {
  using get_fn = int (*)();
  using set_fn = void (*)(int);
  get_fn get = nullptr;
  set_fn set = nullptr;
  int saved = 1;
  bool active = false;
  bool looked_up = false;

  void look_up() {
    if (looked_up) return;
    looked_up = true;
    get = reinterpret_cast<get_fn>(dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
    set = reinterpret_cast<set_fn>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
    if (get == nullptr || set == nullptr) get = nullptr, set = nullptr;
    if (get != nullptr) saved = get();
  }
  bool openblas() {
    look_up();
    return set != nullptr;
  }
  void single() {
    look_up();
    if (set != nullptr && saved > 1 && !active) set(1);
    active = true;
  }
  void restore() {
    if (set != nullptr && saved > 1 && active) set(saved);
    active = false;
  }
};

struct Between {
  BlasThreads *blas;
};

// Runs on R's thread between rounds, with no fold thread running.
void check_interrupt(void *data) {
  BlasThreads *blas = static_cast<Between *>(data)->blas;
  if (blas != nullptr) blas->restore();
  R_CheckUserInterrupt();
  if (blas != nullptr) blas->single();
}

double *doubles(std::size_t count) {
  return reinterpret_cast<double *>(R_alloc(std::max<std::size_t>(count, 1), sizeof(double)));
}

}  // namespace

// Arguments:
//   r, z        the factor (p x p) and transformed response (p) to fold into;
//               copies are returned, the arguments are left as they are.
//   x           an n x ncol(x) double matrix; columns first_col + 1 ... ncol
//               are the block's predictors.
//   first_col   how many leading columns of x to pass over (a model matrix's
//               own intercept column, which is folded implicitly instead).
//   y           n responses; weights NULL or n non-negative weights.
//   intercept   whether the model has an intercept column of ones in front
//               of the predictors (without weights it is the routine's
//               implicit column, with weights a gathered sqrt(w) column).
//   block_rows  rows per sub-block; NA or <= 0 for the cache-sized rule
//               (under OpenBLAS on 3 or more threads, the largest size its
//               calls serve from their stacks, where that is 128 rows or more).
//   threads     how many threads fold the rows, split into contiguous ranges
//               (four per thread, at most one per row); the same count gives
//               the same bits.
// Returns list(R, z, rss): rss is what the fold left in the responses.
extern "C" SEXP tolvane_fold_rows(SEXP r, SEXP z, SEXP x, SEXP first_col,
                                  SEXP y, SEXP weights, SEXP intercept,
                                  SEXP block_rows, SEXP threads) {
  // Shapes and types are checked by the R caller; these guard the C side.
  if (!Rf_isReal(r) || !Rf_isReal(z) || !Rf_isReal(x) || !Rf_isReal(y))
    Rf_error("internal: fold_rows needs double arrays");
  SEXP rdim = Rf_getAttrib(r, R_DimSymbol), xdim = Rf_getAttrib(x, R_DimSymbol);
  if (Rf_length(rdim) != 2 || Rf_length(xdim) != 2)
    Rf_error("internal: fold_rows needs matrices");
  const int p = INTEGER(rdim)[0];
  const int n = INTEGER(xdim)[0];
  const int skip = Rf_asInteger(first_col);
  const bool with_intercept = Rf_asLogical(intercept) == TRUE;
  const bool weighted = !Rf_isNull(weights);
  if (skip == NA_INTEGER || skip < 0 || skip > INTEGER(xdim)[1])
    Rf_error("internal: fold_rows first column out of range");
  const int predictors = INTEGER(xdim)[1] - skip;
  if (INTEGER(rdim)[1] != p || Rf_xlength(z) != p || Rf_xlength(y) != n ||
      predictors + (with_intercept ? 1 : 0) != p ||
      (weighted && (!Rf_isReal(weights) || Rf_xlength(weights) != n)))
    Rf_error("internal: fold_rows shapes do not fit");

  // Without weights an intercept is the routine's own implicit column of
  // ones; with weights that column is sqrt(w) and is gathered like the rest.
  const bool implicit_ones = with_intercept && !weighted;
  const bool gathered_ones = with_intercept && weighted;
  const int q = implicit_ones ? p - 1 : p;  // columns in the buffer

  int n_threads = Rf_asInteger(threads);
  if (n_threads == NA_INTEGER || n_threads < 1)
    Rf_error("internal: fold_rows needs a positive thread count");
  n_threads = std::max(1, std::min(n_threads, n));
  BlasThreads blas;
  int rows = Rf_asInteger(block_rows);
  long blocks_per_round = 64;  // rows asked for: rounds of 64 sub-blocks
  if (rows == NA_INTEGER || rows <= 0) {
    // Three or more threads under OpenBLAS: sub-blocks small enough that
    // its level-2 calls take no lock (sub_block_rows.h says what was
    // measured). On 2 threads the lock cost less than the small blocks (a
    // million rows, 25 columns: 0.089-0.098 s with the rule's 1310 rows,
    // 0.097 s with 216); on 3 and 4 they were even (0.054-0.075 s against
    // 0.054-0.074 s), on 6 and 8 the small blocks won (0.038 against 0.051
    // s, 0.030 against 0.048-0.052 s). The choice depends only on the
    // thread count, the columns and the BLAS, so a given count still gives
    // the same bits on every run.
    const int stack_rows =
        n_threads >= 3 && blas.openblas() ? tolvane::stack_sub_block_rows(q) : 0;
    rows = stack_rows > 0 ? stack_rows : tolvane::sub_block_rows(p);
    blocks_per_round = tolvane::sub_blocks_per_round(p, rows);
  }
  rows = std::max(1, std::min(rows, std::max(n, 1)));
  // Several threads fold four ranges each: a thread held up by other work
  // on its core holds up a quarter of its share, the others take the rest.
  // The ranges depend only on the thread count, so its bits do too. (On
  // this shared machine, 8 threads: 0.035-0.039 s with one range each,
  // 0.035-0.036 s with four, 0.035 s with eight; merging a range's factor
  // costs one p-row fold.)
  const int n_ranges = n_threads > 1 ? static_cast<int>(std::min<long long>(
      4LL * n_threads, n)) : 1;

  SEXP out_r = PROTECT(Rf_duplicate(r));
  SEXP out_z = PROTECT(Rf_duplicate(z));

  tolvane::FoldInput in;
  in.x = REAL(x) + static_cast<std::size_t>(skip) * n;
  in.ldx = static_cast<std::size_t>(n);
  in.predictors = predictors;
  in.y = REAL(y);
  in.w = weighted ? REAL(weights) : nullptr;
  in.p = p;
  in.implicit_ones = implicit_ones;
  in.gathered_ones = gathered_ones;
  in.block_rows = rows;
  in.first_column = skip + 1;

  // Every buffer is allocated here, on R's thread, before any fold thread
  // starts; R_alloc memory is released however the call ends.
  const std::size_t pp = static_cast<std::size_t>(p) * p;
  // (R_alloc promises the alignment of a double; a range holds a long
  // double, so its array is aligned by hand.)
  std::size_t room = (n_ranges + 1) * sizeof(tolvane::FoldRange);
  void *raw = R_alloc(room, 1);
  tolvane::FoldRange *ranges = static_cast<tolvane::FoldRange *>(
      std::align(alignof(tolvane::FoldRange), n_ranges * sizeof(tolvane::FoldRange), raw, room));
  // Each range's doubles start on a boundary of 128 bytes and fill a
  // multiple of them, so that no two threads write to one cache line, nor
  // to the pair of lines the processor may fetch together.
  const std::size_t line = 128 / sizeof(double);
  auto padded = [line](std::size_t count) { return (count + line - 1) / line * line; };
  const std::size_t own_doubles = padded(tolvane::fold_range_doubles(in));
  const std::size_t factor_doubles = padded(pp) + padded(static_cast<std::size_t>(p));
  const std::size_t all_doubles =
      own_doubles * n_ranges + factor_doubles * (n_ranges - 1) + line;
  double *pool = doubles(all_doubles);
  pool += (line - (reinterpret_cast<std::uintptr_t>(pool) / sizeof(double)) % line) % line;
  for (int k = 0; k < n_ranges; ++k) {
    tolvane::FoldRange *range = new (ranges + k) tolvane::FoldRange();
    double *own = pool;
    pool += own_doubles;
    const std::size_t block = static_cast<std::size_t>(rows);
    range->buffer = own;
    own += block * static_cast<std::size_t>(std::max(q, 1));
    range->yb = own;
    range->scale = own + block;
    range->v = own + 2 * block;
    range->w = own + 3 * block;
    if (k == 0) {
      range->r = REAL(out_r);
      range->z = REAL(out_z);
    } else {
      range->r = pool;
      range->z = pool + padded(pp);
      pool += factor_doubles;
      std::fill_n(range->r, pp, 0.0);
      std::fill_n(range->z, p, 0.0);
    }
    range->next = static_cast<std::ptrdiff_t>(static_cast<long long>(n) * k / n_ranges);
    range->end = static_cast<std::ptrdiff_t>(static_cast<long long>(n) * (k + 1) / n_ranges);
  }
  double *merge = doubles(tolvane::fold_merge_doubles(in));

  // A round is as many rows per range as 64 of the rule's sub-blocks (64
  // sub-blocks of the rows asked for): interrupts are checked as often as by
  // the one-thread loop, and starting threads costs little beside it.
  Between between{n_threads > 1 ? &blas : nullptr};
  if (n_threads > 1) blas.single();
  const tolvane::BadValue bad =
      tolvane::fold_ranges(in, ranges, n_ranges, n_threads, blocks_per_round,
                           check_interrupt, &between, merge);
  if (n_threads > 1) blas.restore();
  if (bad.found) {
    UNPROTECT(2);
    const double row = static_cast<double>(bad.row);
    if (bad.overflow && bad.in_response)
      Rf_error("the response times the square root of its weight overflows (row %.0f): "
               "rescale the response or the weights", row);
    if (bad.overflow)
      Rf_error("the predictors times the square root of the weight overflow (row %.0f, "
               "column %d): rescale the column or the weights", row, bad.column);
    if (bad.in_response)
      Rf_error("the response holds a non-finite value (row %.0f)", row);
    Rf_error("the predictors hold a non-finite value (row %.0f, column %d)", row, bad.column);
  }
  const double rss = static_cast<double>(ranges[0].rss);

  SEXP result = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_VECTOR_ELT(result, 0, out_r);
  SET_VECTOR_ELT(result, 1, out_z);
  SET_VECTOR_ELT(result, 2, Rf_ScalarReal(rss));
  SET_STRING_ELT(names, 0, Rf_mkChar("R"));
  SET_STRING_ELT(names, 1, Rf_mkChar("z"));
  SET_STRING_ELT(names, 2, Rf_mkChar("rss"));
  Rf_setAttrib(result, R_NamesSymbol, names);
  UNPROTECT(4);
  return result;
}
