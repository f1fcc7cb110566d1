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

}  // namespace tolvane

#endif
