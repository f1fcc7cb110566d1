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
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

#include <dlfcn.h>

#include "fold_blocked.h"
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

// The buffers of a stream's fit, kept from one chunk's fold to the next
// (R/fold.R, fold_workspace()): each call's buffers are memory already
// touched, where fresh memory for every chunk put a page fault on every
// page. An external pointer holds them as a raw vector in its protected
// field: R's memory, freed with the pointer or dropped by
// tolvane_fold_workspace_free() when the stream ends. (Buffers from malloc,
// outside R's heap, left R's heap smaller and made R collect more often;
// bench/results/native-tuning.md has the figures.)
int workspace_mark = 0;  // the address of a live workspace's pointer

// At least count doubles of the workspace, aligned to 128 bytes (a new
// vector, its contents dropped, when it holds fewer).
double *workspace_doubles(SEXP ptr, std::size_t count) {
  const std::size_t line = 128;
  const std::size_t bytes = std::max<std::size_t>(count, 1) * sizeof(double) + line;
  SEXP held = R_ExternalPtrProtected(ptr);
  if (TYPEOF(held) != RAWSXP || static_cast<std::size_t>(Rf_xlength(held)) < bytes) {
    R_SetExternalPtrProtected(ptr, R_NilValue);
    held = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(bytes));
    R_SetExternalPtrProtected(ptr, held);
  }
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(RAW(held));
  return reinterpret_cast<double *>(at + (line - at % line) % line);
}

// The external pointer made by tolvane_fold_workspace(), or R_NilValue for
// NULL (the call's buffers are then its own).
SEXP workspace_of(SEXP ptr) {
  if (Rf_isNull(ptr)) return R_NilValue;
  if (TYPEOF(ptr) != EXTPTRSXP || R_ExternalPtrAddr(ptr) != &workspace_mark)
    Rf_error("internal: fold workspace is not a live workspace");
  return ptr;
}

}  // namespace

// Joins the fit loop's parked threads (tolvane::fold_threads_stop()): the
// package's unload calls it, so that no thread is left in unloaded code.
extern "C" void tolvane_fold_threads_stop() { tolvane::fold_threads_stop(); }

// The number of parked threads (tolvane::fold_threads_parked()), for the
// tests.
extern "C" SEXP tolvane_fold_threads_parked() {
  return Rf_ScalarInteger(tolvane::fold_threads_parked());
}

// A new, empty workspace for a stream's folds (see workspace_doubles()).
extern "C" SEXP tolvane_fold_workspace() {
  return R_MakeExternalPtr(&workspace_mark, R_NilValue, R_NilValue);
}

// Drops the workspace's buffers (a second call does nothing).
extern "C" SEXP tolvane_fold_workspace_free(SEXP ptr) {
  if (TYPEOF(ptr) == EXTPTRSXP) {
    R_SetExternalPtrProtected(ptr, R_NilValue);
    R_ClearExternalPtr(ptr);
  }
  return R_NilValue;
}

// The builds options(tolvane.fold_kernels) asks the panels for ("portable",
// "avx2", "blas", or the processor's widest): read on R's thread once per fold,
// before any fold thread starts (fold_panel() in R/fold.R checks the value;
// the tests compare the builds).
static tolvane::KernelChoice kernels_asked() {
  SEXP opt = Rf_GetOption1(Rf_install("tolvane.fold_kernels"));
  if (!Rf_isString(opt) || Rf_length(opt) != 1 || STRING_ELT(opt, 0) == NA_STRING) {
    return tolvane::KernelChoice::kAuto;
  }
  const char *asked = CHAR(STRING_ELT(opt, 0));
  if (std::strcmp(asked, "portable") == 0) return tolvane::KernelChoice::kPortable;
  if (std::strcmp(asked, "avx2") == 0) return tolvane::KernelChoice::kAvx2;
  if (std::strcmp(asked, "blas") == 0) return tolvane::KernelChoice::kBlas;
  return tolvane::KernelChoice::kAuto;
}

// The builds the panels run by default: "avx512" where the processor has
// AVX-512 (the trailing updates' products, with the AVX2 vector kernels),
// "avx2" where it has AVX2 (kernels and products), otherwise "portable".
extern "C" SEXP tolvane_fold_kernels() {
  if (tolvane::fold_products_avx512() && tolvane::fold_kernels_avx2()) return Rf_mkString("avx512");
  return Rf_mkString(tolvane::fold_kernels_avx2() ? "avx2" : "portable");
}

// The loop behind both entries: folds rows of x (n rows, leading dimension
// n; the predictors' columns `columns`, or the `predictors` columns from x
// on) into copies of r and z. With glm, the rows folded are a GLM
// iteration's working rows and a bad value is returned as the message
// element instead of raised.
static SEXP fold_core(SEXP r, SEXP z, const double *x, int n, const int *columns, int predictors,
               const double *y, const double *weights, bool with_intercept, int first_column,
               int n_threads, int rows, int panel_asked, const tolvane::GlmInput *glm,
               bool bad_as_message = false, const tolvane::DesignColumn *design = nullptr,
               SEXP workspace = R_NilValue) {
  const int p = INTEGER(Rf_getAttrib(r, R_DimSymbol))[0];
  const bool weighted = weights != nullptr || glm != nullptr;
  // Without weights an intercept is the routine's own implicit column of
  // ones; with weights that column is sqrt(w) and is gathered like the rest.
  const bool implicit_ones = with_intercept && !weighted;
  const bool gathered_ones = with_intercept && weighted;
  const int q = implicit_ones ? p - 1 : p;  // columns in the buffer

  if (n_threads == NA_INTEGER || n_threads < 1)
    Rf_error("internal: fold_rows needs a positive thread count");
  n_threads = std::max(1, std::min(n_threads, n));
  BlasThreads blas;
  const int panel_columns = panel_asked == NA_INTEGER ? tolvane::fold_panel_columns(p)
                                                      : std::max(0, std::min(panel_asked, 64));
  long blocks_per_round = 64;  // rows asked for: rounds of 64 sub-blocks
  if (rows == NA_INTEGER || rows <= 0) {
    // Three or more threads under OpenBLAS: sub-blocks small enough that
    // its level-2 calls take no lock (sub_block_rows.h says why). On 2
    // threads the lock cost less than the small blocks; on 3 and 4 they
    // were even, on 6 and 8 the small blocks won (bench/results/
    // native-tuning.md). The choice depends only on the thread count, the
    // columns and the BLAS, so a given count still gives the same bits on
    // every run.
    // Block reflectors and panels of one column make no level-2 BLAS call
    // that takes a buffer (see fold_blocked.cpp) and have rules of their
    // own (sub_block_rows.h).
    const int stack_rows = panel_columns == 0 && n_threads >= 3 && blas.openblas()
                               ? tolvane::stack_sub_block_rows(q) : 0;
    rows = panel_columns == 1 ? tolvane::column_sub_block_rows(p)
           : panel_columns > 0 ? tolvane::blocked_sub_block_rows(p)
           : stack_rows > 0 ? stack_rows : tolvane::sub_block_rows(p);
    blocks_per_round = tolvane::sub_blocks_per_round(p, rows);
  }
  rows = std::max(1, std::min(rows, std::max(n, 1)));
  // Several threads fold four ranges each: a thread held up by other work
  // on its core holds up a part of its share, the others take the rest.
  // The ranges shrink by halves from the first group of `threads` to the
  // last (fold_range_start()), so the threads end within a short range of
  // each other. The ranges depend only on the thread count, so its bits do
  // too. Merging a range's factor costs one p-row fold
  // (bench/results/native-tuning.md has the measurements).
  const int n_ranges = n_threads > 1 ? static_cast<int>(std::min<long long>(
      4LL * n_threads, n)) : 1;

  SEXP out_r = PROTECT(Rf_duplicate(r));
  SEXP out_z = PROTECT(Rf_duplicate(z));

  tolvane::FoldInput in;
  in.x = x;
  in.ldx = static_cast<std::size_t>(n);
  in.predictors = predictors;
  in.columns = columns;
  in.design = design;
  in.y = y;
  in.w = weights;
  in.glm = glm;
  in.p = p;
  in.implicit_ones = implicit_ones;
  in.gathered_ones = gathered_ones;
  in.block_rows = rows;
  in.first_column = first_column;
  in.panel = panel_columns;
  in.kernels = kernels_asked();

  // Every buffer is allocated here, on R's thread, before any fold thread
  // starts: R_alloc memory is released however the call ends, and a
  // stream's workspace (see workspace_doubles()) belongs to its external
  // pointer.
  const std::size_t pp = static_cast<std::size_t>(p) * p;
  // (R_alloc promises the alignment of a double; a range holds a long
  // double, so its array is aligned by hand.)
  std::size_t room = (n_ranges + 1) * sizeof(tolvane::FoldRange);
  void *raw = R_alloc(room, 1);
  tolvane::FoldRange *ranges = static_cast<tolvane::FoldRange *>(
      std::align(alignof(tolvane::FoldRange), n_ranges * sizeof(tolvane::FoldRange), raw, room));
  // One set of buffers per thread, lent to each range it takes (a range's
  // own arrays are its factor and z). Each set and each factor starts on a
  // boundary of 128 bytes and fills a multiple of them, so that no two
  // threads write to one cache line, nor to the pair of lines the
  // processor may fetch together.
  const int n_sets = std::max(1, std::min(n_threads, n_ranges));
  const std::size_t line = 128 / sizeof(double);
  auto padded = [line](std::size_t count) { return (count + line - 1) / line * line; };
  const std::size_t own_doubles =
      padded(tolvane::fold_range_doubles(in)) + padded(tolvane::fold_range_work_doubles(in));
  const std::size_t factor_doubles = padded(pp) + padded(static_cast<std::size_t>(p));
  const std::size_t all_doubles =
      own_doubles * n_sets + factor_doubles * (n_ranges - 1) + line;
  double *pool = !Rf_isNull(workspace) ? workspace_doubles(workspace, all_doubles)
                                       : doubles(all_doubles);
  pool += (line - (reinterpret_cast<std::uintptr_t>(pool) / sizeof(double)) % line) % line;
  tolvane::FoldScratch *sets = reinterpret_cast<tolvane::FoldScratch *>(
      R_alloc(n_sets, sizeof(tolvane::FoldScratch)));
  for (int t = 0; t < n_sets; ++t) {
    tolvane::FoldScratch &set = sets[t];
    set = tolvane::FoldScratch();
    double *own = pool;
    double *const base = pool;
    pool += own_doubles;
    const std::size_t block = static_cast<std::size_t>(rows);
    set.buffer = own;
    own += block * static_cast<std::size_t>(std::max(q, 1));
    set.yb = own;
    set.scale = own + block;
    set.v = own + 2 * block;
    set.w = own + 3 * block;
    set.work = in.panel > 0 ? base + padded(tolvane::fold_range_doubles(in)) : nullptr;
    if (glm != nullptr) {
      set.eta = set.w + std::max(p, 1);
      set.zw = set.eta + block;
      set.ww = set.zw + block;
    }
  }
  for (int k = 0; k < n_ranges; ++k) {
    tolvane::FoldRange *range = new (ranges + k) tolvane::FoldRange();
    if (k == 0) {
      range->r = REAL(out_r);
      range->z = REAL(out_z);
    } else {
      range->r = pool;
      range->z = pool + padded(pp);
      pool += factor_doubles;
      range->zero = true;
    }
    range->next = tolvane::fold_range_start(n, k, n_ranges, n_threads);
    range->end = tolvane::fold_range_start(n, k + 1, n_ranges, n_threads);
  }
  double *merge = doubles(tolvane::fold_merge_doubles(in));

  // A round is as many rows per range of the mean size as 64 of the rule's
  // sub-blocks (64 sub-blocks of the rows asked for; a range's share is in
  // proportion to its rows): interrupts are checked as often as by the
  // one-thread loop, and starting threads costs little beside it.
  Between between{n_threads > 1 ? &blas : nullptr};
  if (n_threads > 1) blas.single();
  const tolvane::BadValue bad =
      tolvane::fold_ranges(in, ranges, n_ranges, n_threads, sets, blocks_per_round,
                           check_interrupt, &between, merge);
  if (n_threads > 1) blas.restore();
  char message[200] = "";
  if (bad.found) {
    const double row = static_cast<double>(bad.row);
    if (bad.overflow && bad.in_response)
      std::snprintf(message, sizeof message, "the response times the square root of its weight "
                    "overflows (row %.0f): rescale the response or the weights", row);
    else if (bad.overflow)
      std::snprintf(message, sizeof message, "the predictors times the square root of the "
                    "weight overflow (row %.0f, column %d): rescale the column or the weights",
                    row, bad.column);
    else if (bad.in_response)
      std::snprintf(message, sizeof message, "the response holds a non-finite value (row %.0f)",
                    row);
    else
      std::snprintf(message, sizeof message,
                    "the predictors hold a non-finite value (row %.0f, column %d)", row,
                    bad.column);
    if (glm == nullptr && !bad_as_message) {
      UNPROTECT(2);
      Rf_error("%s", message);
    }
  }
  const double rss = static_cast<double>(ranges[0].rss);

  const char *names_of[] = {"R", "z", "rss", "dev", "nonzero_w", "invalid", "mu_small",
                            "mu_large", "na_variance", "zero_variance", "na_mu_eta", "message",
                            "w", "zw", "mu", "mu_eta", "nulldev"};
  const int n_out = glm != nullptr ? 17 : bad_as_message ? 4 : 3;
  SEXP result = PROTECT(Rf_allocVector(VECSXP, n_out));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, n_out));
  SET_VECTOR_ELT(result, 0, out_r);
  SET_VECTOR_ELT(result, 1, out_z);
  SET_VECTOR_ELT(result, 2, Rf_ScalarReal(rss));
  if (glm != nullptr) {
    // The ranges' sums in range order: the same count gives the same bits.
    tolvane::GlmSums all;
    for (int k = 0; k < n_ranges; ++k) {
      const tolvane::GlmSums &g = ranges[k].glm;
      all.dev += g.dev;
      all.nulldev += g.nulldev;
      all.nonzero_w += g.nonzero_w;
      all.invalid = all.invalid || g.invalid;
      all.mu_small = all.mu_small || g.mu_small;
      all.mu_large = all.mu_large || g.mu_large;
      all.na_variance = all.na_variance || g.na_variance;
      all.zero_variance = all.zero_variance || g.zero_variance;
      all.na_mu_eta = all.na_mu_eta || g.na_mu_eta;
    }
    SET_VECTOR_ELT(result, 3, Rf_ScalarReal(static_cast<double>(all.dev)));
    SET_VECTOR_ELT(result, 4, Rf_ScalarReal(all.nonzero_w));
    SET_VECTOR_ELT(result, 5, Rf_ScalarLogical(all.invalid));
    SET_VECTOR_ELT(result, 6, Rf_ScalarLogical(all.mu_small));
    SET_VECTOR_ELT(result, 7, Rf_ScalarLogical(all.mu_large));
    SET_VECTOR_ELT(result, 8, Rf_ScalarLogical(all.na_variance));
    SET_VECTOR_ELT(result, 9, Rf_ScalarLogical(all.zero_variance));
    SET_VECTOR_ELT(result, 10, Rf_ScalarLogical(all.na_mu_eta));
    SET_VECTOR_ELT(result, 11, bad.found ? Rf_mkString(message) : Rf_allocVector(STRSXP, 0));
    SET_VECTOR_ELT(result, 16, std::isnan(glm->null_mu) ? R_NilValue
                                   : Rf_ScalarReal(static_cast<double>(all.nulldev)));
  } else if (bad_as_message) {
    // list(R, z, rss, message): with a message, R and z are partial and of
    // no use.
    SET_VECTOR_ELT(result, 3, bad.found ? Rf_mkString(message) : Rf_allocVector(STRSXP, 0));
  }
  const char *names_given[] = {"R", "z", "rss", "message"};
  for (int k = 0; k < n_out; ++k)
    SET_STRING_ELT(names, k, Rf_mkChar(glm == nullptr && k == 3 ? names_given[k] : names_of[k]));
  Rf_setAttrib(result, R_NamesSymbol, names);
  UNPROTECT(4);
  return result;
}


// The predictors of a data frame's design (see tolvane_fold_design()), the
// elements select[0 ... predictors-1] of the list (0-based; all in order
// when select is null), checked: every code within its levels, every
// table finite.
static const tolvane::DesignColumn *design_columns(SEXP design, int n, const int *select,
                                                   int predictors) {
  if (TYPEOF(design) != VECSXP) Rf_error("internal: fold_design needs a list of columns");
  for (int j = 0; j < predictors; ++j) {
    if (select != nullptr && (select[j] < 0 || select[j] >= Rf_length(design)))
      Rf_error("internal: fold_design column out of range");
  }
  tolvane::DesignColumn *columns = reinterpret_cast<tolvane::DesignColumn *>(
      R_alloc(std::max(predictors, 1), sizeof(tolvane::DesignColumn)));
  // Codes checked once per vector and bound (a factor gives many columns).
  struct Checked {
    SEXP codes;
    int bound;
  };
  Checked *checked = reinterpret_cast<Checked *>(R_alloc(2 * std::max(predictors, 1), sizeof(Checked)));
  int n_checked = 0;
  auto check_codes = [&](SEXP codes, int bound) {
    if (TYPEOF(codes) != INTSXP || Rf_xlength(codes) != n || bound < 1)
      Rf_error("internal: fold_design needs integer codes of every row");
    for (int k = 0; k < n_checked; ++k)
      if (checked[k].codes == codes && checked[k].bound == bound) return;
    const int *c = INTEGER(codes);
    for (int i = 0; i < n; ++i) {
      if (c[i] < 1 || c[i] > bound) Rf_error("internal: fold_design code out of range (row %d)", i + 1);
    }
    checked[n_checked++] = Checked{codes, bound};
  };
  for (int j = 0; j < predictors; ++j) {
    SEXP col = VECTOR_ELT(design, select != nullptr ? select[j] : j);
    if (TYPEOF(col) != VECSXP || Rf_length(col) != 5)
      Rf_error("internal: fold_design needs list(x, f1, f2, k1, table) per column");
    SEXP x = VECTOR_ELT(col, 0), f1 = VECTOR_ELT(col, 1), f2 = VECTOR_ELT(col, 2);
    SEXP k1 = VECTOR_ELT(col, 3), table = VECTOR_ELT(col, 4);
    tolvane::DesignColumn &c = columns[j];
    c = tolvane::DesignColumn();
    if (!Rf_isNull(x)) {
      if (!Rf_isReal(x) || Rf_xlength(x) != n) Rf_error("internal: fold_design column of another length");
      c.x = REAL(x);
    }
    if (Rf_isNull(table)) {
      if (c.x == nullptr || !Rf_isNull(f1) || !Rf_isNull(f2))
        Rf_error("internal: fold_design column without values");
      continue;
    }
    if (!Rf_isReal(table) || Rf_isNull(f1)) Rf_error("internal: fold_design table without codes");
    const int levels1 = Rf_asInteger(k1);
    const R_xlen_t size = Rf_xlength(table);
    if (levels1 == NA_INTEGER || levels1 < 1 || size % levels1 != 0 ||
        (Rf_isNull(f2) && size != levels1))
      Rf_error("internal: fold_design table of another size");
    for (R_xlen_t k = 0; k < size; ++k) {
      if (!std::isfinite(REAL(table)[k])) Rf_error("internal: fold_design table not finite");
    }
    check_codes(f1, levels1);
    c.f1 = INTEGER(f1);
    c.k1 = levels1;
    if (!Rf_isNull(f2)) {
      check_codes(f2, static_cast<int>(size / levels1));
      c.f2 = INTEGER(f2);
    }
    c.table = REAL(table);
  }
  return columns;
}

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
//   panel       columns per panel of block reflectors (fold_blocked.h); NA
//               for the rule, 0 to fold each sub-block with rblock_.
//   workspace   NULL, or a stream's buffers kept between its chunks
//               (tolvane_fold_workspace()).
// Returns list(R, z, rss): rss is what the fold left in the responses.
extern "C" SEXP tolvane_fold_rows(SEXP r, SEXP z, SEXP x, SEXP first_col,
                                  SEXP y, SEXP weights, SEXP intercept,
                                  SEXP block_rows, SEXP threads, SEXP panel,
                                  SEXP workspace) {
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

  return fold_core(r, z, REAL(x) + static_cast<std::size_t>(skip) * n, n, nullptr, predictors,
                   REAL(y), weighted ? REAL(weights) : nullptr, with_intercept, skip + 1,
                   Rf_asInteger(threads), Rf_asInteger(block_rows), Rf_asInteger(panel), nullptr,
                   false, nullptr, workspace_of(workspace));
}

// The same fold of some columns of x: columns (0-based, integer) are the
// predictors, in order, after an intercept if `intercept` (so the model
// matrix of a chunk is folded without a copy of the columns it keeps).
// A bad value's column is numbered by its place among `columns` (from 1).
extern "C" SEXP tolvane_fold_columns(SEXP r, SEXP z, SEXP x, SEXP columns,
                                     SEXP y, SEXP weights, SEXP intercept,
                                     SEXP block_rows, SEXP threads, SEXP panel,
                                     SEXP workspace) {
  if (!Rf_isReal(r) || !Rf_isReal(z) || !Rf_isReal(x) || !Rf_isReal(y) || !Rf_isInteger(columns))
    Rf_error("internal: fold_columns needs double arrays and integer columns");
  SEXP rdim = Rf_getAttrib(r, R_DimSymbol), xdim = Rf_getAttrib(x, R_DimSymbol);
  if (Rf_length(rdim) != 2 || Rf_length(xdim) != 2)
    Rf_error("internal: fold_columns needs matrices");
  const int p = INTEGER(rdim)[0];
  const int n = INTEGER(xdim)[0];
  const int predictors = Rf_length(columns);
  const bool with_intercept = Rf_asLogical(intercept) == TRUE;
  const bool weighted = !Rf_isNull(weights);
  if (INTEGER(rdim)[1] != p || Rf_xlength(z) != p || Rf_xlength(y) != n ||
      predictors + (with_intercept ? 1 : 0) != p ||
      (weighted && (!Rf_isReal(weights) || Rf_xlength(weights) != n)))
    Rf_error("internal: fold_columns shapes do not fit");
  for (int j = 0; j < predictors; ++j) {
    if (INTEGER(columns)[j] < 0 || INTEGER(columns)[j] >= INTEGER(xdim)[1])
      Rf_error("internal: fold_columns column out of range");
  }
  return fold_core(r, z, REAL(x), n, INTEGER(columns), predictors, REAL(y),
                   weighted ? REAL(weights) : nullptr, with_intercept, 1,
                   Rf_asInteger(threads), Rf_asInteger(block_rows), Rf_asInteger(panel), nullptr,
                   false, nullptr, workspace_of(workspace));
}

// The fold of a design built from a data frame's columns as the rows are
// gathered, without a model matrix (R/fold_native.R plans it):
//   design      a list with one element per predictor (after the intercept,
//               if `intercept`), each list(x, f1, f2, k1, table): x NULL or
//               a numeric column of n doubles; f1 and f2 NULL or factor
//               codes (n integers from 1), k1 the levels of f1, table NULL
//               or the double values by level (k1 of them, or k1 times the
//               levels of f2, f1's varying fastest). See DesignColumn.
//   y, weights, intercept, block_rows, threads, panel, workspace  as for
//               tolvane_fold_rows. A bad value's column is numbered by its
//               place among the predictors (from 1).
// Every code is checked against its levels before any thread starts.
extern "C" SEXP tolvane_fold_design(SEXP r, SEXP z, SEXP design, SEXP y, SEXP weights,
                                    SEXP intercept, SEXP block_rows, SEXP threads, SEXP panel,
                                    SEXP workspace) {
  if (!Rf_isReal(r) || !Rf_isReal(z) || !Rf_isReal(y) || TYPEOF(design) != VECSXP)
    Rf_error("internal: fold_design needs double arrays and a list of columns");
  SEXP rdim = Rf_getAttrib(r, R_DimSymbol);
  if (Rf_length(rdim) != 2) Rf_error("internal: fold_design needs a matrix factor");
  const int p = INTEGER(rdim)[0];
  const R_xlen_t n_long = Rf_xlength(y);
  if (n_long > INT_MAX) Rf_error("internal: fold_design takes at most %d rows", INT_MAX);
  const int n = static_cast<int>(n_long);
  const int predictors = Rf_length(design);
  const bool with_intercept = Rf_asLogical(intercept) == TRUE;
  const bool weighted = !Rf_isNull(weights);
  if (INTEGER(rdim)[1] != p || Rf_xlength(z) != p || predictors + (with_intercept ? 1 : 0) != p ||
      (weighted && (!Rf_isReal(weights) || Rf_xlength(weights) != n)))
    Rf_error("internal: fold_design shapes do not fit");
  const tolvane::DesignColumn *columns = design_columns(design, n, nullptr, predictors);
  return fold_core(r, z, nullptr, n, nullptr, predictors, REAL(y),
                   weighted ? REAL(weights) : nullptr, with_intercept, 1, Rf_asInteger(threads),
                   Rf_asInteger(block_rows), Rf_asInteger(panel), nullptr, false, columns,
                   workspace_of(workspace));
}

// One pass of a GLM iteration over rows in memory, for the family/link pairs
// glm_rows.h knows: from the coefficients, the deviance and the checks of
// glm.fit, and the working response and weights folded into copies of r
// and z, all inside the threaded loop (no vector of the rows is made in R).
//   x           the n-row model matrix; columns (0-based, integer) are the
//               predictors folded, after an intercept if `intercept`.
//   beta        the coefficients, the intercept's first.
//   eta         NULL, or the n linear predictors to use instead of X beta
//               (the first iteration's, from the family's starting values;
//               the offset is then not added to them).
//   y, prior    responses and prior weights; offset NULL or n values.
//   family, link  their names as stats' family objects give them.
//   keep_w      whether to return the working weights (element w).
//   block_rows, threads, panel  as for tolvane_fold_rows.
//   fold        FALSE: the sums and checks only, nothing folded (R and z
//               come back as given), the working responses and weights
//               returned (elements zw and w) for tolvane_glm_fold(), and
//               the means and d(mu)/d(eta) of the rows (mu, mu_eta).
// Returns list(R, z, rss, dev, nonzero_w, invalid, mu_small, mu_large,
// na_variance, zero_variance, na_mu_eta, message, w, zw, mu, mu_eta):
// message is the bad working value met (character(0) if none); zw, mu and
// mu_eta are NULL with the fold.
extern "C" SEXP tolvane_glm_rows(SEXP r, SEXP z, SEXP x, SEXP columns, SEXP intercept,
                                 SEXP beta, SEXP eta, SEXP y, SEXP prior, SEXP offset,
                                 SEXP family,
                                 SEXP link, SEXP keep_w, SEXP block_rows, SEXP threads,
                                 SEXP panel, SEXP fold, SEXP from_start, SEXP null_mu) {
  const bool listed = TYPEOF(x) == VECSXP;
  if (!Rf_isReal(r) || !Rf_isReal(z) || !(listed || Rf_isReal(x)) || !Rf_isReal(y) ||
      !Rf_isReal(prior) || !Rf_isReal(beta) || !Rf_isInteger(columns) || !Rf_isString(family) ||
      !Rf_isString(link))
    Rf_error("internal: glm_rows needs double arrays, integer columns and names");
  SEXP rdim = Rf_getAttrib(r, R_DimSymbol), xdim = Rf_getAttrib(x, R_DimSymbol);
  if (Rf_length(rdim) != 2 || (!listed && Rf_length(xdim) != 2))
    Rf_error("internal: glm_rows needs matrices");
  const int p = INTEGER(rdim)[0];
  if (listed && Rf_xlength(y) > INT_MAX) Rf_error("internal: glm_rows takes at most %d rows", INT_MAX);
  const int n = listed ? static_cast<int>(Rf_xlength(y)) : INTEGER(xdim)[0];
  const int predictors = Rf_length(columns);
  const bool with_intercept = Rf_asLogical(intercept) == TRUE;
  if (INTEGER(rdim)[1] != p || Rf_xlength(z) != p || Rf_xlength(y) != n ||
      Rf_xlength(prior) != n || predictors + (with_intercept ? 1 : 0) != p ||
      Rf_xlength(beta) != p ||
      (!Rf_isNull(offset) && (!Rf_isReal(offset) || Rf_xlength(offset) != n)) ||
      (!Rf_isNull(eta) && (!Rf_isReal(eta) || Rf_xlength(eta) != n)))
    Rf_error("internal: glm_rows shapes do not fit");
  // A data frame's design (a list as tolvane_fold_design() takes it): the
  // predictors are its elements `columns`.
  const tolvane::DesignColumn *design =
      listed ? design_columns(x, n, INTEGER(columns), predictors) : nullptr;
  for (int j = 0; j < predictors && !listed; ++j) {
    if (INTEGER(columns)[j] < 0 || INTEGER(columns)[j] >= INTEGER(xdim)[1])
      Rf_error("internal: glm_rows column out of range");
  }
  using tolvane::GlmFamily;
  using tolvane::GlmLink;
  tolvane::GlmInput g;
  const char *fam = CHAR(STRING_ELT(family, 0)), *lnk = CHAR(STRING_ELT(link, 0));
  const std::string f(fam), l(lnk);
  if (f == "binomial") g.family = GlmFamily::kBinomial;
  else if (f == "poisson") g.family = GlmFamily::kPoisson;
  else if (f == "Gamma") g.family = GlmFamily::kGamma;
  else if (f == "gaussian") g.family = GlmFamily::kGaussian;
  else if (f == "inverse.gaussian") g.family = GlmFamily::kInverseGaussian;
  else Rf_error("internal: glm_rows has no family '%s'", fam);
  if (l == "logit") g.link = GlmLink::kLogit;
  else if (l == "probit") g.link = GlmLink::kProbit;
  else if (l == "cloglog") g.link = GlmLink::kCloglog;
  else if (l == "log") g.link = GlmLink::kLog;
  else if (l == "inverse") g.link = GlmLink::kInverse;
  else if (l == "identity") g.link = GlmLink::kIdentity;
  else if (l == "1/mu^2") g.link = GlmLink::kInverseSquare;
  else Rf_error("internal: glm_rows has no link '%s'", lnk);
  g.beta = REAL(beta);
  g.intercept = with_intercept;
  g.offset = Rf_isNull(offset) ? nullptr : REAL(offset);
  g.eta = Rf_isNull(eta) ? nullptr : REAL(eta);
  g.y = REAL(y);
  g.prior = REAL(prior);
  g.fold = Rf_asLogical(fold) != FALSE;
  g.from_start = Rf_asLogical(from_start) == TRUE;
  if (g.from_start && (g.family != GlmFamily::kBinomial && g.family != GlmFamily::kPoisson))
    Rf_error("internal: glm_rows starts only binomial and poisson fits");
  if (!Rf_isNull(null_mu)) g.null_mu = Rf_asReal(null_mu);
  SEXP w_out = R_NilValue, z_out = R_NilValue;
  if (Rf_asLogical(keep_w) == TRUE || !g.fold) {
    w_out = Rf_allocVector(REALSXP, n);
    g.w_out = REAL(w_out);
  }
  PROTECT(w_out);
  SEXP mu_out = R_NilValue, me_out = R_NilValue;
  if (!g.fold) {
    z_out = Rf_allocVector(REALSXP, n);
    g.z_out = REAL(z_out);
  }
  PROTECT(z_out);
  if (!g.fold) {
    mu_out = Rf_allocVector(REALSXP, n);
    g.mu_out = REAL(mu_out);
  }
  PROTECT(mu_out);
  if (!g.fold) {
    me_out = Rf_allocVector(REALSXP, n);
    g.mu_eta_out = REAL(me_out);
  }
  PROTECT(me_out);
  SEXP result = PROTECT(fold_core(r, z, listed ? nullptr : REAL(x), n,
                                  listed ? nullptr : INTEGER(columns), predictors, REAL(y),
                                  nullptr, with_intercept, 1, Rf_asInteger(threads),
                                  Rf_asInteger(block_rows), Rf_asInteger(panel), &g, false,
                                  design));
  SET_VECTOR_ELT(result, 12, w_out);
  SET_VECTOR_ELT(result, 13, z_out);
  SET_VECTOR_ELT(result, 14, mu_out);
  SET_VECTOR_ELT(result, 15, me_out);
  UNPROTECT(5);
  return result;
}

// The fold of a GLM iteration's working rows computed beforehand (by
// tolvane_glm_rows() without its fold): the same sub-blocks, ranges and
// operations as that fold, so the same bits.
//   x, columns, intercept  as for tolvane_glm_rows.
//   zw, w       the n working responses and weights.
//   block_rows, threads, panel  as for tolvane_fold_rows.
// Returns list(R, z, rss, message): message the bad working value met
// (character(0) if none; R and z are then of no use).
extern "C" SEXP tolvane_glm_fold(SEXP r, SEXP z, SEXP x, SEXP columns, SEXP intercept,
                                 SEXP zw, SEXP w, SEXP block_rows, SEXP threads, SEXP panel) {
  const bool listed = TYPEOF(x) == VECSXP;
  if (!Rf_isReal(r) || !Rf_isReal(z) || !(listed || Rf_isReal(x)) || !Rf_isReal(zw) ||
      !Rf_isReal(w) || !Rf_isInteger(columns))
    Rf_error("internal: glm_fold needs double arrays and integer columns");
  SEXP rdim = Rf_getAttrib(r, R_DimSymbol), xdim = Rf_getAttrib(x, R_DimSymbol);
  if (Rf_length(rdim) != 2 || (!listed && Rf_length(xdim) != 2))
    Rf_error("internal: glm_fold needs matrices");
  const int p = INTEGER(rdim)[0];
  if (listed && Rf_xlength(zw) > INT_MAX) Rf_error("internal: glm_fold takes at most %d rows", INT_MAX);
  const int n = listed ? static_cast<int>(Rf_xlength(zw)) : INTEGER(xdim)[0];
  const int predictors = Rf_length(columns);
  const bool with_intercept = Rf_asLogical(intercept) == TRUE;
  if (INTEGER(rdim)[1] != p || Rf_xlength(z) != p || Rf_xlength(zw) != n ||
      Rf_xlength(w) != n || predictors + (with_intercept ? 1 : 0) != p)
    Rf_error("internal: glm_fold shapes do not fit");
  const tolvane::DesignColumn *design =
      listed ? design_columns(x, n, INTEGER(columns), predictors) : nullptr;
  for (int j = 0; j < predictors && !listed; ++j) {
    if (INTEGER(columns)[j] < 0 || INTEGER(columns)[j] >= INTEGER(xdim)[1])
      Rf_error("internal: glm_fold column out of range");
  }
  return fold_core(r, z, listed ? nullptr : REAL(x), n, listed ? nullptr : INTEGER(columns),
                   predictors, REAL(zw), REAL(w), with_intercept, 1, Rf_asInteger(threads),
                   Rf_asInteger(block_rows), Rf_asInteger(panel), nullptr, true, design);
}

// The family's initialize for the rows of a binomial (a numeric response
// of proportions) or poisson fit, when glm.fit's would neither stop, warn
// nor change the response: then the first iteration starts from the
// family's means row by row in the loop (tolvane_glm_rows(from_start =
// TRUE)), and no vector of starting means is made.
//   y, prior    n responses and prior weights.
//   family      "binomial" or "poisson".
// Returns NULL if R's initialize is needed (a value not finite, a negative
// weight, a response out of the family's range, a binomial response not 0
// where its weight is, successes not whole), otherwise c(n_ok, sum_wy,
// sum_w, all_positive): the rows of non-zero weight, sum(prior * y) and
// sum(prior), added up in row order as R's sum() adds them.
extern "C" SEXP tolvane_glm_start(SEXP y, SEXP prior, SEXP family) {
  if (!Rf_isReal(y) || !Rf_isReal(prior) || Rf_xlength(y) != Rf_xlength(prior) ||
      !Rf_isString(family) || Rf_length(family) != 1)
    Rf_error("internal: glm_start needs responses, weights and a family name");
  const char *f = CHAR(STRING_ELT(family, 0));
  const bool binomial = std::strcmp(f, "binomial") == 0;
  if (!binomial && std::strcmp(f, "poisson") != 0)
    Rf_error("internal: glm_start has no family '%s'", f);
  const R_xlen_t n = Rf_xlength(y);
  const double *yv = REAL(y), *w = REAL(prior);
  long double sum_wy = 0.0L, sum_w = 0.0L;
  double n_ok = 0.0;
  bool all_positive = true;
  for (R_xlen_t i = 0; i < n; ++i) {
    const double yi = yv[i], wi = w[i];
    if (!std::isfinite(yi) || !std::isfinite(wi) || wi < 0.0) return R_NilValue;
    if (binomial) {
      if (yi < 0.0 || yi > 1.0 || (wi == 0.0 && yi != 0.0)) return R_NilValue;
      const double m = wi * yi;
      if (std::fabs(m - std::nearbyint(m)) > 1e-3) return R_NilValue;
    } else if (yi < 0.0) {
      return R_NilValue;
    }
    sum_wy += wi * yi;
    sum_w += wi;
    if (wi != 0.0) n_ok += 1.0;
    all_positive = all_positive && wi > 0.0;
  }
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 4));
  REAL(out)[0] = n_ok;
  REAL(out)[1] = static_cast<double>(sum_wy);
  REAL(out)[2] = static_cast<double>(sum_w);
  REAL(out)[3] = all_positive ? 1.0 : 0.0;
  UNPROTECT(1);
  return out;
}

// Sum, smallest and largest value of each double vector of a list, on up to
// `threads` threads (one vector at a time each): what R's sum(), min() and
// max() give, the sum added up in row order in long double as sum() adds.
// Returns a 3 x length(columns) matrix; a vector holding NaN (or NA) or of
// no values gets NA throughout (R's functions then decide).
extern "C" SEXP tolvane_column_ranges(SEXP columns, SEXP threads) {
  if (TYPEOF(columns) != VECSXP) Rf_error("internal: column_ranges needs a list");
  const int k = Rf_length(columns);
  for (int j = 0; j < k; ++j) {
    if (!Rf_isReal(VECTOR_ELT(columns, j))) Rf_error("internal: column_ranges needs double vectors");
  }
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, 3, k));
  // (R's memory, released however the call ends.)
  const double **data = reinterpret_cast<const double **>(R_alloc(std::max(k, 1), sizeof(double *)));
  R_xlen_t *lengths = reinterpret_cast<R_xlen_t *>(R_alloc(std::max(k, 1), sizeof(R_xlen_t)));
  for (int j = 0; j < k; ++j) {
    data[j] = REAL(VECTOR_ELT(columns, j));
    lengths[j] = Rf_xlength(VECTOR_ELT(columns, j));
  }
  double *res = REAL(out);
  auto one = [&](int j) {
    const double *x = data[j];
    const R_xlen_t n = lengths[j];
    double *o = res + 3 * static_cast<std::size_t>(j);
    if (n == 0) {
      o[0] = o[1] = o[2] = NA_REAL;
      return;
    }
    long double s = 0.0L;
    double lo = x[0], hi = x[0];
    bool nan = false;
    for (R_xlen_t i = 0; i < n; ++i) {
      const double v = x[i];
      nan = nan || std::isnan(v);
      s += v;
      lo = v < lo ? v : lo;
      hi = v > hi ? v : hi;
    }
    if (nan) {
      o[0] = o[1] = o[2] = NA_REAL;
      return;
    }
    // As sum() ends: beyond the largest double is infinite.
    o[0] = s > DBL_MAX ? R_PosInf : s < -DBL_MAX ? R_NegInf : static_cast<double>(s);
    o[1] = lo;
    o[2] = hi;
  };
  int t = Rf_asInteger(threads);
  t = t == NA_INTEGER || t < 1 ? 1 : std::min(t, std::max(k, 1));
  if (t <= 1) {
    for (int j = 0; j < k; ++j) one(j);
  } else {
    std::atomic<int> next(0);
    auto work = [&]() {
      for (int j = next++; j < k; j = next++) one(j);
    };
    std::vector<std::thread> pool;
    pool.reserve(t - 1);
    for (int i = 1; i < t; ++i) {
      // A thread that cannot start leaves its share to the others.
      try {
        pool.emplace_back(work);
      } catch (...) {
        break;
      }
    }
    work();
    for (auto &th : pool) th.join();
  }
  UNPROTECT(1);
  return out;
}

// The sum of the log-likelihood terms of a binomial or poisson fit's AIC
// (see tolvane::glm_aic_block()) over its rows, on up to `threads` threads
// (contiguous ranges of rows, their sums added in range order).
//   y, mu, prior  n responses, means and prior weights.
//   family        "binomial" or "poisson".
// Returns NULL where a row is one the formula does not cover (R's own
// density functions then make the terms).
extern "C" SEXP tolvane_glm_aic(SEXP y, SEXP mu, SEXP prior, SEXP family, SEXP threads) {
  if (!Rf_isReal(y) || !Rf_isReal(mu) || !Rf_isReal(prior) || !Rf_isString(family) ||
      Rf_xlength(mu) != Rf_xlength(y) || Rf_xlength(prior) != Rf_xlength(y))
    Rf_error("internal: glm_aic needs responses, means and weights of one length");
  const char *f = CHAR(STRING_ELT(family, 0));
  tolvane::GlmFamily fam;
  if (std::strcmp(f, "binomial") == 0) fam = tolvane::GlmFamily::kBinomial;
  else if (std::strcmp(f, "poisson") == 0) fam = tolvane::GlmFamily::kPoisson;
  else return R_NilValue;
  const R_xlen_t n = Rf_xlength(y);
  double stirling[16];
  tolvane::glm_stirling_table(stirling);
  int t = Rf_asInteger(threads);
  t = t == NA_INTEGER || t < 1 ? 1 : t;
  if (n < 100000) t = 1;
  // Nothing here can raise an R error: the vectors are freed on every path.
  bool all_ok = true;
  long double total = 0.0L;
  {
  std::vector<long double> sums(t, 0.0L);
  std::vector<char> ok(t, 1);
  const double *yv = REAL(y), *mv = REAL(mu), *pv = REAL(prior);
  auto one = [&](int k) {
    const R_xlen_t from = n * k / t, to = n * (k + 1) / t;
    ok[k] = tolvane::glm_aic_block(fam, yv + from, mv + from, pv + from, to - from, stirling,
                                   &sums[k]);
  };
  std::vector<std::thread> pool;
  int started = 1;
  for (int k = 1; k < t; ++k, ++started) {
    try {
      pool.emplace_back(one, k);
    } catch (...) {
      break;
    }
  }
  one(0);
  for (auto &th : pool) th.join();
  // Ranges whose thread could not start, on this one.
  for (int k = started; k < t; ++k) one(k);
  for (int k = 0; k < t; ++k) {
    all_ok = all_ok && ok[k];
    total += sums[k];
  }
  }
  if (!all_ok) return R_NilValue;
  return Rf_ScalarReal(static_cast<double>(total));
}
