// The column reflector step of the block update, split as generation
// (measure the column, build the unit reflection vector) and application
// (apply the reflection to the row of R, the panel, z(j) and y).
//
// The reflection is H = I - 2 [h; v] [h; v]' over the space made of row j of
// R and the block's rows; [h; v] has unit length and is never formed.
#ifndef TOLVANE_UPDATE_REFLECTOR_H
#define TOLVANE_UPDATE_REFLECTOR_H

namespace tolvane {
namespace detail {

// Constants handed to BLAS by address.
constexpr int kIntZero = 0;
constexpr int kIntOne = 1;
constexpr double kRealZero = 0.0;
constexpr double kRealOne = 1.0;
constexpr double kRealMinusTwo = -2.0;

// Scale of the pair (a, b), b being a norm (b >= 0 or NaN): the larger of
// |a| and b, and NaN whenever either is NaN so that a NaN column is never
// mistaken for an empty one.
double pair_scale(double a, double b);

// ||(a, b)||, with the scale of pair_scale.  Scales between 2^-500 and 1
// take the plain sqrt(a*a + b*b); larger scales (and NaN) divide by the
// scale first so the squares cannot overflow, and scales below 2^-500 do the
// same so the squares cannot go subnormal or vanish.
double pair_norm(double a, double b);

// A power of two that brings any subnormal into the normal range (exactly:
// no significand bit is lost) and keeps the largest subnormal far from 1.
extern const double kSubnormalLift;

// Multiplies the n elements of v by kSubnormalLift and returns the norm of
// the result. For vectors whose elements are all subnormal: their norm is
// only as accurate as the subnormal grid until they are lifted.
double lift_subnormal(const int *n, double *v);

// How the head h of the reflection vector is formed.
enum class HeadRule {
  kQuotient,   // h = a' / u
  kReciprocal  // h = a' * (1 / u)
};

// Generates the reflection that annihilates a block column against the
// diagonal element of R.
//
//   a      in      R(j, j) at the start of the step.
//   b      in      Euclidean norm of the block column held in v.
//   nrow   in      length of v.
//   v      in/out  on entry the block column; on exit, unless the column is
//                  skipped, the block part of the unit reflection vector.
//   rule   in      how h is formed.
//   tested in      true in the column loops: a zero scale or a zero length
//                  skips the column.  The implicit ones column never needs
//                  the tests (its b is at least 1).
//   h      out     head of the unit reflection vector (row j of R's part).
//
// Returns false when the column is skipped; then v is as it came in and
// nothing else has been touched.
bool generate_column_reflector(double a, double b, const int *nrow,
                               double *v, HeadRule rule, bool tested,
                               double *h);

// Applies the reflection [h; v] to row j of R, to a panel of the block, to
// z(j) and to y.
//
//   nrow   in      rows of the block (length of v and y).
//   cols   in      columns of the panel and elements of the row of R.
//   v      in      block part of the unit reflection vector.
//   h      in      its head.
//   panel  in/out  nrow x cols, leading dimension ldx: the block's columns
//                  from the one matched with j on.
//   ldx    in      leading dimension of the panel.
//   rrow   in/out  R(j, j), R(j, j+1), ... with stride ldr; cols elements.
//   ldr    in      leading dimension of R.
//   w      scratch cols elements; on exit the products with the panel and
//                  the row.
//   zj     in/out  z(j).
//   y      in/out  the block's responses.
void apply_column_reflector(const int *nrow, const int *cols, const double *v,
                            double h, double *panel, const int *ldx,
                            double *rrow, const int *ldr, double *w,
                            double *zj, double *y);

// The parts of apply_column_reflector that intercept mode's first column,
// whose panel is partly implicit, composes on its own.
void update_factor_row(const int *cols, double h, double *rrow,
                       const int *ldr, double *w);
void update_response(const int *nrow, const double *v, double h, double *zj,
                     double *y);

}  // namespace detail
}  // namespace tolvane

#endif  // TOLVANE_UPDATE_REFLECTOR_H
