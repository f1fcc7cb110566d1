// Intercept mode of rblock_: the block carries an implicit leading column of
// ones that is never stored; v stands in for it.
#include <cmath>

#include "modes.h"
#include "reflector.h"
#include "tolvane_blas.h"

namespace tolvane {
namespace detail {

namespace {

// The ones column against R(1, 1).  Its norm is sqrt(nrow) >= 1, so neither
// the scale nor the reflector length can be zero and the step is never
// skipped.  The panel is [ones | X]: its first product with v is the sum of
// v, the rest comes from X.
void fold_ones_column(const int *ncolr, double *r, const int *ldr,
                      const int *nrow, const int *ncolx, double *x,
                      const int *ldx, double *v, double *w, double *z,
                      double *y) {
  dcopy_(nrow, &kRealOne, &kIntZero, v, &kIntOne);
  const double b = std::sqrt(static_cast<double>(*nrow));

  double h;
  generate_column_reflector(r[0], b, nrow, v, HeadRule::kQuotient, false, &h);

  static const char kTranspose = 'T';
  dgemv_(&kTranspose, nrow, ncolx, &kRealOne, x, ldx, v, &kIntOne, &kRealZero,
         w + 1, &kIntOne, 1);
  w[0] = ddot_(nrow, &kRealOne, &kIntZero, v, &kIntOne);
  update_factor_row(ncolr, h, r, ldr, w);
  dger_(nrow, ncolx, &kRealMinusTwo, v, &kIntOne, w + 1, &kIntOne, x, ldx);
  update_response(nrow, v, h, z, y);
}

}  // namespace

void fold_intercept(const int *ncolr, double *r, const int *ldr,
                    const int *nrow, const int *ncolx, double *x,
                    const int *ldx, double *v, double *w, double *z,
                    double *y) {
  fold_ones_column(ncolr, r, ldr, nrow, ncolx, x, ldx, v, w, z, y);

  fold_columns(2, 1, HeadRule::kReciprocal, ncolr, r, ldr, nrow, x, ldx, v,
               w, z, y);
}

}  // namespace detail
}  // namespace tolvane
