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
// columns, hence 240 - columns. Past that limit the pool's lock dominates
// a threaded fold; on one thread these small blocks are slower than the
// rule's, so they serve only several threads (fold_rows.cpp says how
// many). Below 128 rows the calls' fixed costs take over.
// bench/results/native-tuning.md has the figures.
inline int stack_sub_block_rows(int buffer_columns) {
  const int rows = 240 - std::max(buffer_columns, 1);
  return rows >= 128 ? rows : 0;
}

// Rows per sub-block for block reflectors (fold_blocked.h): each panel
// makes two passes of matrix products over the block's later columns, whose
// cost per row falls as the block grows. About 4 MiB of block, at most
// 4096 rows, keeps a range's buffer bounded (every range of a threaded fit
// has one); larger blocks were no faster.
//
// The count is a multiple of 8, so that every column of the block starts
// on a 64-byte line as its first does (the AVX-512 products load 8 doubles
// at a time), and not a multiple of 256, whose columns 2 or 4 KiB apart
// fall on the same cache sets. bench/results/native-tuning.md has the
// figures behind each choice.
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
// every range's work array is memory first touched during the fold
// (bench/results/native-tuning.md).
inline int column_sub_block_rows(int cols) {
  return std::min(2048, blocked_sub_block_rows(cols));
}

// Sub-blocks per round between interrupt checks for sub-blocks of `rows`:
// as many rows as 64 of the rule's sub-blocks, so that small sub-blocks do
// not make rounds short. Each round starts and joins the threads and waits
// for the slowest, so fewer, longer rounds cost less
// (bench/results/native-tuning.md).
inline long sub_blocks_per_round(int cols, int rows) {
  const long long round_rows = 64LL * sub_block_rows(cols);
  return static_cast<long>(std::max(1LL, round_rows / std::max(rows, 1)));
}

}  // namespace tolvane

#endif
