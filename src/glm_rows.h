// The working rows of a GLM iteration computed inside the native fit loop:
// for a sub-block of rows, the linear predictor of the coefficients, the
// family's mean, deviance residuals, validity, and the working response and
// weights that the loop then folds. Free of the R API (the fold threads run
// it). The family/link pairs are those of stats' families; R's own
// functions serve every other.
#ifndef TOLVANE_GLM_ROWS_H
#define TOLVANE_GLM_ROWS_H

#include <cstddef>

namespace tolvane {

enum class GlmFamily { kBinomial, kPoisson, kGamma, kGaussian, kInverseGaussian };
enum class GlmLink { kLogit, kProbit, kCloglog, kLog, kInverse, kIdentity, kInverseSquare };

struct GlmInput {
  GlmFamily family = GlmFamily::kGaussian;
  GlmLink link = GlmLink::kIdentity;
  const double *beta = nullptr;    // coefficients: the intercept's first if any
  bool intercept = false;          // beta[0] multiplies a column of ones
  const double *offset = nullptr;  // n values or null
  const double *eta = nullptr;     // n linear predictors given (beta unused), or null
  const double *y = nullptr;       // n responses
  const double *prior = nullptr;   // n prior weights
  double *w_out = nullptr;         // n working weights written, or null
  // Whether the working rows are folded. Without the fold (an evaluation
  // of the coefficients whose deviance decides whether their factor is
  // wanted at all), z_out and w_out receive the n working responses and
  // weights, which a fold of given rows can take afterwards.
  bool fold = true;
  double *z_out = nullptr;         // n working responses written (no fold), or null
  double *mu_out = nullptr;        // n means and d(mu)/d(eta) written (no fold), or null
  double *mu_eta_out = nullptr;
};

// What a range's rows add up to. Flags say whether any row had the property.
struct GlmSums {
  long double dev = 0.0L;       // sum of deviance residuals
  double nonzero_w = 0.0;       // rows with w != 0
  bool invalid = false;         // eta or mu outside the family's range
  bool mu_small = false;        // mu < 10 eps
  bool mu_large = false;        // mu > 1 - 10 eps
  bool na_variance = false;     // NA variance where prior > 0
  bool zero_variance = false;   // 0 variance where prior > 0
  bool na_mu_eta = false;       // NA d(mu)/d(eta) where prior > 0
};

// Computes rows start ... start+m-1: eta from the columns (columns[j] of x,
// leading dimension ldx, for beta[j + intercept]), then the working
// response z and weights w (0 for rows glm.fit leaves out of the
// iteration), adding to sums; eta is m doubles of scratch.
void glm_block(const GlmInput &g, const double *x, std::size_t ldx, const int *columns,
               int predictors, std::ptrdiff_t start, int m, double *eta, double *z,
               double *w, GlmSums &sums);

}  // namespace tolvane

#endif
