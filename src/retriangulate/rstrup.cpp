// rstrup_: restore upper-triangular form to a factor whose columns reach
// below the diagonal down to a given last row, one reflection per column.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>

#include "tolvane.h"
#include "../update/reflector.h"
#include "tolvane_blas.h"

namespace {

constexpr int kOne = 1;
constexpr double kZero = 0.0;
constexpr double kUnit = 1.0;
constexpr double kMinusTwo = -2.0;

inline std::ptrdiff_t diagonal(int j, int ld) {
  return static_cast<std::ptrdiff_t>(j - 1) *
         (static_cast<std::ptrdiff_t>(ld) + 1);
}

// Annihilates R(j+1..lastrow, j) against R(j, j) and applies the reflection
// to the segment's rows of columns j..ncol of R and to z.  Unlike the block
// update the diagonal element is the first element of v itself, and the
// reflector's length is measured again after the head is shifted.
void reflect_segment(int j, const int *ncol, double *r, const int *ldr,
                     int last, double *v, double *w, double *z) {
  // Widened so that a lastrow far below j cannot overflow; BLAS treats any
  // length below one as empty.
  const long long wide = static_cast<long long>(last) - j + 1;
  const int len = wide < INT_MIN ? INT_MIN : static_cast<int>(wide);
  double *segment = r + diagonal(j, *ldr);
  // A segment of length zero or less copies nothing and has norm zero.
  dcopy_(&len, segment, &kOne, v, &kOne);
  double b = dnrm2_(&len, v, &kOne);
  if (b == 0.0) return;
  // A segment of subnormals only: measured on the subnormal grid, v would
  // not come out of unit length; lift it exactly and measure it again. The
  // reflection is the same, built from accurate lengths.
  if (b < DBL_MIN) b = tolvane::detail::lift_subnormal(&len, v);

  const double a = v[0];
  v[0] = std::copysign(1.0, a) * b + a;
  const double u = dnrm2_(&len, v, &kOne);
  const double q = 1.0 / u;
  dscal_(&len, &q, v, &kOne);

  static const char kTranspose = 'T';
  const int cols = *ncol - j + 1;
  dgemv_(&kTranspose, &len, &cols, &kUnit, segment, ldr, v, &kOne, &kZero, w,
         &kOne, 1);
  dger_(&len, &cols, &kMinusTwo, v, &kOne, w, &kOne, segment, ldr);

  double *zj = z + (j - 1);
  const double d = ddot_(&len, v, &kOne, zj, &kOne);
  const double minus_two_d = -2.0 * d;
  daxpy_(&len, &minus_two_d, v, &kOne, zj, &kOne);
}

}  // namespace

extern "C" void rstrup_(const void * /*reserved: never read*/,
                        const int *ncol, double *r, const int *ldr,
                        const int *lastrow, double *v, double *w,
                        double *z) {
  const int n = *ncol;
  for (int j = 1; j <= n; ++j) {
    const int last = lastrow[j - 1];
    if (last == j) continue;  // already triangular: no call at all
    reflect_segment(j, ncol, r, ldr, last, v, w, z);
  }
}
