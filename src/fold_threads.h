// The threading core of the native fit loop, free of the R API so that it
// can be built and run outside R (the ThreadSanitizer test does).
//
// The rows of a model matrix are split into n contiguous ranges; range k is
// folded into its own factor (range 0 into the caller's factor, the others
// into zeroed ones) by one of the threads, a cache-sized sub-block at a time,
// in buffers the caller allocated beforehand (the range's own, or a set per
// thread lent to each range the thread takes): nothing is allocated while
// the threads run. The threads advance in rounds of a bounded number of
// sub-blocks; between rounds, with no thread running, the caller's hook
// runs on the calling thread (R checks for interrupts there). At the end
// the factors of ranges 1 ... n-1 are folded into range 0's: with the
// panel kernels (fold_blocked.h) by a fixed tree of merges, done on the
// threads as the ranges end (range k + s into range k for the multiples k
// of 2s, s = 1, 2, 4, ...); with rblock_ in range order after the fold. Every range's rows
// and every merge are the same whatever the scheduling, so a given n gives
// the same bits run after run.
#ifndef TOLVANE_FOLD_THREADS_H
#define TOLVANE_FOLD_THREADS_H

#include <cstddef>

#include "fold_blocked.h"
#include "glm_rows.h"

namespace tolvane {

// The rows to fold: predictors column-major with leading dimension ldx
// (column j at x + j * ldx), or built from a data frame's columns
// (design), responses y, weights w (null if unweighted).
struct FoldInput {
  const double *x = nullptr;
  std::size_t ldx = 0;
  int predictors = 0;
  const double *y = nullptr;
  const double *w = nullptr;
  int p = 0;                   // order of the factor
  bool implicit_ones = false;  // the routine's own column of ones
  bool gathered_ones = false;  // a sqrt(w) column in front of the predictors
  int block_rows = 1;          // rows per sub-block
  int first_column = 1;        // how the caller numbers predictor 0 in messages
  // Columns per panel of block reflectors (fold_blocked.h); 0 folds each
  // sub-block with rblock_, a column at a time.
  int panel = 0;
  // The builds of the panels' vector kernels and products (the same bits
  // whichever: fold_blocked.h).
  KernelChoice kernels = KernelChoice::kAuto;
  // The predictors' columns of x (0-based), or null for columns 0 ... n-1.
  const int *columns = nullptr;
  // The predictors built from a data frame's columns (x and columns are
  // then unused), or null.
  const DesignColumn *design = nullptr;
  // A GLM iteration: the responses and weights folded are its working
  // response and weights, computed from x, beta and the rest of *glm for
  // each sub-block (y and w above are then unused); every range runs to
  // its end, past a bad value, so that the sums cover every row.
  const GlmInput *glm = nullptr;
};

// The first bad value met, by row: a value that is NaN or infinite as
// given, or one that overflows once multiplied by sqrt(weight).
struct BadValue {
  bool found = false;
  bool overflow = false;     // finite as given, infinite after weighting
  bool in_response = false;
  std::ptrdiff_t row = 0;    // 1-based row of the whole matrix
  int column = 0;            // as the caller numbers columns (first_column + j)
};

// One range's factor, its buffers and its progress. The caller points every
// array at memory of the sizes below (see fold_range_doubles()). Aligned to
// 128 bytes so that neighbouring ranges in an array, each written by its own
// thread (next, rss, bad), share no cache line nor pair of lines.
struct alignas(128) FoldRange {
  double *r = nullptr;       // p x p factor
  double *z = nullptr;       // p
  double *buffer = nullptr;  // block_rows x max(q, 1)
  double *yb = nullptr;      // block_rows
  double *scale = nullptr;   // block_rows
  double *v = nullptr;       // block_rows
  double *w = nullptr;       // max(p, 1)
  double *work = nullptr;    // fold_range_work_doubles(); block reflectors only
  double *eta = nullptr;     // block_rows each: a GLM iteration's linear
  double *zw = nullptr;      // predictor, working response and weights
  double *ww = nullptr;
  std::ptrdiff_t next = 0;   // first row not yet folded (0-based)
  std::ptrdiff_t end = 0;    // one past the range's last row
  long double rss = 0.0L;    // what the fold left in the responses
  bool zero = false;         // r and z to be zeroed first (by the range's thread)
  long round_blocks = 0;     // sub-blocks per round (set by fold_ranges())
  int arrivals = 0;          // the merge tree's arrivals (fold_threads.cpp)
  BadValue bad;
  GlmSums glm;               // a GLM iteration's sums over the range's rows
};

// A thread's buffers (as a range's: buffer ... ww above), lent to each range
// the thread takes: the buffers hold one sub-block at a time and nothing
// from one sub-block to the next, so the threads' sets serve all the
// ranges, whose own arrays are then only their factors. (Ranges with a
// set each touched four times the memory on every call: on 8 threads, 32
// ranges of a 130,000-row chunk of 54 columns, 57 MB of fresh pages per
// chunk, a fault on every page.)
struct FoldScratch {
  double *buffer = nullptr, *yb = nullptr, *scale = nullptr, *v = nullptr, *w = nullptr;
  double *work = nullptr, *eta = nullptr, *zw = nullptr, *ww = nullptr;
};

// The first row (0-based) of range k of n_ranges over `rows` rows shared
// among `threads` threads (k = n_ranges gives rows). With four ranges per
// thread the ranges are taken in four groups of `threads`, each group's
// ranges half the rows of the group's before it (8, 4, 2 and 1 fifteenths
// of a thread's share), so that the last ranges the threads take are short
// and the threads end close together (given at least 64 rows for the
// shortest); otherwise the ranges are equal.
// The ranges depend only on these counts, so a given thread count gives
// the same bits on every run.
std::ptrdiff_t fold_range_start(std::ptrdiff_t rows, int k, int n_ranges, int threads);

// Stops and joins the threads the folds keep parked between calls (see
// fold_threads.cpp), after the fold that may be running on another thread;
// the next fold starts them again. The R package's unload calls it.
void fold_threads_stop();

// How many threads the folds keep parked (0 before the first threaded fold
// and after fold_threads_stop()).
int fold_threads_parked();

// Doubles one range's buffers need (the factor and z excluded); with a
// GLM, 3 x block_rows more for eta, zw and ww (see fold_range_doubles()).
std::size_t fold_range_doubles(const FoldInput &in);

// Doubles of the range's work array (0 unless in.panel > 0): the sub-block
// with every column stored and the responses beside them, and the block
// reflectors' scratch.
std::size_t fold_range_work_doubles(const FoldInput &in);

// Doubles of scratch the merge needs.
std::size_t fold_merge_doubles(const FoldInput &in);

// Columns in a gathered sub-block.
int fold_buffer_columns(const FoldInput &in);

// Folds sub-blocks of the range until it ends, a bad value is met, or
// max_blocks were folded.
void fold_blocks(const FoldInput &in, FoldRange &range, long max_blocks);

// Folds every range (ranges[k] on its own thread; one range runs on the
// calling thread) in rounds of blocks_per_round sub-blocks for a range of
// the ranges' mean size (others in proportion to their rows), calling
// between(data) after each round that leaves work to do; then, unless a bad
// value was met, folds ranges 1 ... n-1 into range 0 (by the tree above
// with in.panel > 0 and block_rows >= p, in the ranges' own work arrays,
// each merge as soon as its two ranges are complete; otherwise in order
// after the last round, using merge, fold_merge_doubles() doubles, as
// scratch). Returns the first bad value
// by row (found == false if none); ranges[0] then holds the result, with
// the merged ranges' rss added to its own.
BadValue fold_ranges(const FoldInput &in, FoldRange *ranges, int n,
                     long blocks_per_round, void (*between)(void *),
                     void *data, double *merge);

// The same with the n ranges shared out among `threads` threads (the
// calling thread one of them): in each round every thread takes the next
// range not yet taken. The ranges, not the threads, decide the result.
BadValue fold_ranges(const FoldInput &in, FoldRange *ranges, int n, int threads,
                     long blocks_per_round, void (*between)(void *),
                     void *data, double *merge);

// The same with the buffers of `scratch` (one set per thread, at least
// min(threads, n) of them; the ranges' own buffer pointers are then unused
// and overwritten): thread t folds each range it takes, and does each
// merge it takes, in scratch[t].
BadValue fold_ranges(const FoldInput &in, FoldRange *ranges, int n, int threads,
                     const FoldScratch *scratch, long blocks_per_round,
                     void (*between)(void *), void *data, double *merge);

}  // namespace tolvane

#endif
