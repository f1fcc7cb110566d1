// rblock_: the entry of the block update, its column-count check, and the
// column loop that plain mode runs whole and intercept mode after its ones
// column.
#include "tolvane.h"

#include "modes.h"
#include "reflector.h"
#include "tolvane_blas.h"

namespace tolvane {
namespace detail {

void fold_columns(int first, int shift, HeadRule rule, const int *ncolr,
                  double *r, const int *ldr, const int *nrow, double *x,
                  const int *ldx, double *v, double *w, double *z, double *y) {
  const int n = *ncolr;
  for (int j = first; j <= n; ++j) {
    double *column = x + at(1, j - shift, *ldx);
    dcopy_(nrow, column, &kIntOne, v, &kIntOne);
    const double b = dnrm2_(nrow, v, &kIntOne);
    double *rjj = r + at(j, j, *ldr);

    double h;
    if (!generate_column_reflector(*rjj, b, nrow, v, rule, true, &h)) {
      continue;  // v keeps the copy of the column; nothing else changed
    }
    const int cols = n - j + 1;
    apply_column_reflector(nrow, &cols, v, h, column, ldx, rjj, ldr, w,
                           z + (j - 1), y);
  }
}

namespace {

void report_column_mismatch() {
  static const char kLabel[] = "ncol(X) incompatible with ncol(R)";
  static const int kLabelLength = 33;
  static const int kNoData = 0;
  static_assert(sizeof kLabel - 1 == 33, "label length is part of the call");
  // The data pointer is never read, since the count is zero.
  intpr_(kLabel, &kLabelLength, &kNoData, &kNoData, 33);
}

}  // namespace
}  // namespace detail
}  // namespace tolvane

extern "C" void rblock_(const int *ncolr, double *r, const int *ldr,
                        const int *nrow, const int *ncolx, double *x,
                        const int *ldx, double *v, double *w, double *z,
                        double *y) {
  using namespace tolvane::detail;
  // Widened so that ncolx + 1 cannot overflow.
  const long long nr = *ncolr;
  const long long nx = *ncolx;

  if (nr == nx) {
    // An empty (or negative) block leaves everything as it was; the column
    // loop would otherwise combine R with whatever w held before the call.
    if (*nrow <= 0 || nr <= 0) return;
    fold_columns(1, 0, HeadRule::kQuotient, ncolr, r, ldr, nrow, x, ldx, v, w,
                 z, y);
  } else if (nr == nx + 1) {
    // Same for an empty block here, where sqrt(nrow) would also be NaN for a
    // negative count; and with no column at all (ncolx = -1) there is no
    // R(1, 1) to fold the ones column into.
    if (*nrow <= 0 || nr <= 0) return;
    fold_intercept(ncolr, r, ldr, nrow, ncolx, x, ldx, v, w, z, y);
  } else {
    report_column_mismatch();
  }
}
