// How many rows the native fit loop folds at a time.
//
// Each column of a fold makes two passes over the block (a dgemv "T" and a
// dger), so the block should stay in the L2 cache between them. The rule
// comes from the fold benchmark's sweep (bench/, "sweep"), widths 2 to 200
// on a 512 KiB L2: about 256 KiB of block was within 8 per cent of the
// best size at every width. The floor of 256 rows keeps the fixed cost of
// each level-2 call small beside its work (at 16 rows the fold ran at a
// fifth to a half of its best speed); above 4096 rows narrow blocks gained
// nothing and the buffer only grows.
#ifndef TOLVANE_SUB_BLOCK_ROWS_H
#define TOLVANE_SUB_BLOCK_ROWS_H

#include <algorithm>

namespace tolvane {

inline int sub_block_rows(int cols) {
  const long long bytes = 256LL * 1024;
  const long long rows = bytes / (8LL * std::max(cols, 1));
  return static_cast<int>(std::min(4096LL, std::max(256LL, rows)));
}

// Rows per sub-block when several threads fold with OpenBLAS: the most for
// which each level-2 call keeps its work buffer on its own stack, or 0 if
// that is too few to be worth it (then the rule above applies).
//
// OpenBLAS (0.3.21, Debian 12) gives a dgemv of m rows and n columns a
// buffer of m + n + 16 doubles, on the stack if that is at most 256 (its
// 2048-byte limit) and otherwise from a pool that every thread reaches
// under one lock; a dger of m > 256 rows takes its buffer the same way
// unless m * n <= 8192. The widest call of a fold has the buffer's
// columns, hence 240 - columns. Measured on a million rows and 24 buffer
// columns, 8 threads against 1 (median of 7 runs, 15 shared cores): 3.3x
// at the rule's 1310 rows, 1.1x at 256, 3.5x at 224, 5.5x at 216, 5.6x at
// 200, 4.2x at 128; the switch between 224 and 216 rows is this limit.
// perf put 23 per cent of the samples in locking (futex, mutex lock and
// unlock) at 1310 rows on 8 threads and 2 per cent at 216. On one thread
// these small blocks are slower (0.17-0.25 s against 0.15-0.17 s for the
// rule), so they serve only several threads (fold_rows.cpp says how many). Below 128 rows the calls' fixed costs
// take over (at 128 rows already 4.2x instead of 5.5x).
inline int stack_sub_block_rows(int buffer_columns) {
  const int rows = 240 - std::max(buffer_columns, 1);
  return rows >= 128 ? rows : 0;
}

// Rows per sub-block for block reflectors (fold_blocked.h): each panel
// makes two passes of matrix products over the block's later columns, whose
// cost per row falls as the block grows. Measured on one core at a million
// rows (panels of 16): 25 columns 0.15-0.17 s at 512 rows, 0.13-0.15 s at
// 2048-4096; 100 columns 1.04-1.07 s at 512, 0.92-0.98 s at 2048-4096.
// About 4 MiB of block, at most 4096 rows, keeps a range's buffer bounded
// (every range of a threaded fit has one). Against 2 MiB (in R, the native
// loop alone, median of 9 alternating runs, 15 shared cores, load average
// 3 to 4): 200 columns on 8 threads 0.167-0.171 s at 2608 rows against
// 0.175-0.176 s at 1304 (3072 and 4096 rows no faster); 100 columns on one
// thread 0.670 s at 4096 rows against 0.703 s at 2595 in one such run,
// even in later ones (6144 and 8192 rows no faster). Narrower factors
// reach 4096 rows either way.
//
// The count is a multiple of 8, so that every column of the block starts
// on a 64-byte line as its first does (the AVX-512 products load 8 doubles
// at a time: 2595 rows at 200 columns, one thread, half a million rows,
// 0.654 s against 0.568 at 2608), and not a multiple of 256, whose columns
// 2 or 4 KiB apart fall on the same cache sets (100 columns, a million
// rows: 0.425 s at 4096 rows against 0.332 at 4088; 200 columns 0.675 s
// at 2560).
inline int blocked_sub_block_rows(int cols) {
  const long long bytes = 4LL * 1024 * 1024;
  const long long rows = bytes / (8LL * (std::max(cols, 0) + 1));
  long long aligned = std::min(4096LL, std::max(256LL, rows));
  aligned -= aligned % 8;
  if (aligned % 256 == 0) aligned -= 8;
  return static_cast<int>(aligned);
}

// Rows per sub-block for panels of one column (fold_blocked.h): the
// column algorithm gains little from taller blocks, and on several threads
// every range's work array is memory first touched during the fold.
// Measured at a million rows (median of 5 to 15 runs, 15 shared cores):
// 25 columns on one thread 0.086 s at 2048 rows, 0.088 at 4096; on 8
// threads 0.015-0.016 s at 1024 and 2048, 0.018-0.019 at 4096; a logistic
// foldglm() of 21 columns 0.715 against 0.732 s on one thread, 0.37
// against 0.39 s on 8.
inline int column_sub_block_rows(int cols) {
  return std::min(2048, blocked_sub_block_rows(cols));
}

// Sub-blocks per round between interrupt checks for sub-blocks of `rows`:
// as many rows as 64 of the rule's sub-blocks, so that small sub-blocks do
// not make rounds short. Each round starts and joins the threads and waits
// for the slowest; measured at 216 rows on 8 threads, rounds of 64
// sub-blocks took 0.044-0.045 s and a single round 0.037-0.039 s.
inline long sub_blocks_per_round(int cols, int rows) {
  const long long round_rows = 64LL * sub_block_rows(cols);
  return static_cast<long>(std::max(1LL, round_rows / std::max(rows, 1)));
}

}  // namespace tolvane

#endif
