// How rblock_ folds a block once its entry has chosen the mode.  All take
// the arguments of rblock_ unchanged and assume nrow >= 1 and ncolr >= 1.
#ifndef TOLVANE_UPDATE_MODES_H
#define TOLVANE_UPDATE_MODES_H

#include <cstddef>

#include "reflector.h"

namespace tolvane {
namespace detail {

// Position of element (i, j), counted from 1, in a column-major array.
inline std::ptrdiff_t at(int i, int j, int ld) {
  return static_cast<std::ptrdiff_t>(i - 1) +
         static_cast<std::ptrdiff_t>(j - 1) * static_cast<std::ptrdiff_t>(ld);
}

// The column loop of both modes: for j = first, ..., ncolr, one reflector
// step annihilating column j - shift of X against R(j, j), its head formed
// by `rule`.  Plain mode is first = 1, shift = 0; intercept mode's later
// columns are first = 2, shift = 1.
void fold_columns(int first, int shift, HeadRule rule, const int *ncolr,
                  double *r, const int *ldr, const int *nrow, double *x,
                  const int *ldx, double *v, double *w, double *z, double *y);

// X has one column fewer than R; the block carries an implicit leading
// column of ones, matched with column 1 of R.
void fold_intercept(const int *ncolr, double *r, const int *ldr,
                    const int *nrow, const int *ncolx, double *x,
                    const int *ldx, double *v, double *w, double *z,
                    double *y);

}  // namespace detail
}  // namespace tolvane

#endif  // TOLVANE_UPDATE_MODES_H
