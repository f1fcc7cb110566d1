// The two ways rblock_ folds a block, chosen by its entry.  Both take the
// arguments of rblock_ unchanged and assume nrow >= 1.
#ifndef TOLVANE_UPDATE_MODES_H
#define TOLVANE_UPDATE_MODES_H

#include <cstddef>

namespace tolvane {
namespace detail {

// Position of element (i, j), counted from 1, in a column-major array.
inline std::ptrdiff_t at(int i, int j, int ld) {
  return static_cast<std::ptrdiff_t>(i - 1) +
         static_cast<std::ptrdiff_t>(j - 1) * static_cast<std::ptrdiff_t>(ld);
}

// X has as many columns as R.
void fold_plain(const int *ncolr, double *r, const int *ldr, const int *nrow,
                double *x, const int *ldx, double *v, double *w, double *z,
                double *y);

// X has one column fewer than R; the block carries an implicit leading
// column of ones, matched with column 1 of R.
void fold_intercept(const int *ncolr, double *r, const int *ldr,
                    const int *nrow, const int *ncolx, double *x,
                    const int *ldx, double *v, double *w, double *z,
                    double *y);

}  // namespace detail
}  // namespace tolvane

#endif  // TOLVANE_UPDATE_MODES_H
