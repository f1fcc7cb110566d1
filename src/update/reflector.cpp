#include "reflector.h"

#include <cfloat>
#include <cmath>

#include "tolvane_blas.h"

namespace tolvane {
namespace detail {

namespace {

// 2^-500: below it the squares of the pair would lose bits to gradual
// underflow, and below about 1e-154 vanish altogether.
constexpr double kSmallScale = 0x1p-500;

}  // namespace

const double kSubnormalLift = 0x1p600;

double pair_scale(double a, double b) {
  double t = std::fabs(a);
  if (b > t || std::isnan(t) || std::isnan(b)) t = b;
  return t;
}

double pair_norm(double a, double b) {
  const double t = pair_scale(a, b);
  if (t == 0.0 || (t >= kSmallScale && t <= 1.0)) {
    return std::sqrt(a * a + b * b);
  }
  const double as = a / t;
  const double bs = b / t;
  return t * std::sqrt(as * as + bs * bs);
}

double lift_subnormal(const int *n, double *v) {
  dscal_(n, &kSubnormalLift, v, &kIntOne);
  return dnrm2_(n, v, &kIntOne);
}

bool generate_column_reflector(double a, double b, const int *nrow,
                               double *v, HeadRule rule, bool tested,
                               double *h) {
  // Nothing to annihilate and nothing to reflect: leave the column alone.
  const double scale = pair_scale(a, b);
  if (tested && scale == 0.0) return false;
  if (scale < DBL_MIN) {
    // Every element is subnormal, so b was measured on a grid as coarse as
    // the elements themselves, and the reflection built from it would not be
    // orthogonal: it would corrupt the columns it is applied to. Lift the
    // column into the normal range (exactly) and measure it again.
    a *= kSubnormalLift;
    b = lift_subnormal(nrow, v);
  }

  const double norm = pair_norm(a, b);
  // Shift the head away from zero so a' never cancels: a' = a + sign(a) N,
  // with the sign bit of a (so -0.0 counts as negative).
  const double shifted = std::copysign(1.0, a) * norm + a;
  const double length = pair_norm(shifted, b);
  if (tested && length == 0.0) return false;

  const double q = 1.0 / length;
  *h = rule == HeadRule::kQuotient ? shifted / length : shifted * q;
  dscal_(nrow, &q, v, &kIntOne);
  return true;
}

void update_factor_row(const int *cols, double h, double *rrow,
                       const int *ldr, double *w) {
  daxpy_(cols, &h, rrow, ldr, w, &kIntOne);
  const double minus_two_h = -2.0 * h;
  daxpy_(cols, &minus_two_h, w, &kIntOne, rrow, ldr);
}

void update_response(const int *nrow, const double *v, double h, double *zj,
                     double *y) {
  const double e = *zj * h;
  const double d = ddot_(nrow, v, &kIntOne, y, &kIntOne);
  const double c = -2.0 * (d + e);
  *zj = c * h + *zj;
  daxpy_(nrow, &c, v, &kIntOne, y, &kIntOne);
}

void apply_column_reflector(const int *nrow, const int *cols, const double *v,
                            double h, double *panel, const int *ldx,
                            double *rrow, const int *ldr, double *w,
                            double *zj, double *y) {
  static const char kTranspose = 'T';
  dgemv_(&kTranspose, nrow, cols, &kRealOne, panel, ldx, v, &kIntOne,
         &kRealZero, w, &kIntOne, 1);
  update_factor_row(cols, h, rrow, ldr, w);
  dger_(nrow, cols, &kRealMinusTwo, v, &kIntOne, w, &kIntOne, panel, ldx);
  update_response(nrow, v, h, zj, y);
}

}  // namespace detail
}  // namespace tolvane
