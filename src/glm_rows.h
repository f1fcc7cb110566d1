// The working rows of a GLM iteration computed inside the native fit loop:
// for a sub-block of rows, the linear predictor of the coefficients, the
// family's mean, deviance residuals, validity, and the working response and
// weights that the loop then folds. Free of the R API (the fold threads run
// it). The family/link pairs are those of stats' families; R's own
// functions serve every other.
#ifndef TOLVANE_GLM_ROWS_H
#define TOLVANE_GLM_ROWS_H

#include <cstddef>
#include <limits>

namespace tolvane {

// One predictor built from the columns of a data frame as the rows are
// gathered, in place of a model matrix's column: a numeric column x (null
// if none) times the entry of `table` for the row's level of factor f1
// (codes from 1; k1 levels) and, if f2 is not null, of factor f2 (table
// then k1 x levels of f2, f1 varying fastest); with a table but no x the
// entry itself, with x but no table x itself. The table holds the factors'
// contrasts (or their products) as the model matrix would, so a value is
// the same double that the matrix would hold.
struct DesignColumn {
  const double *x = nullptr;
  const int *f1 = nullptr;
  const int *f2 = nullptr;
  int k1 = 0;
  const double *table = nullptr;
};

// Predictor c of a data frame's design at row i.
inline double design_value(const DesignColumn &c, std::ptrdiff_t i) {
  if (c.table == nullptr) return c.x[i];
  std::ptrdiff_t at = c.f1[i] - 1;
  if (c.f2 != nullptr) at += static_cast<std::ptrdiff_t>(c.k1) * (c.f2[i] - 1);
  return c.x != nullptr ? c.x[i] * c.table[at] : c.table[at];
}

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
  // The first iteration from the family's starting values computed here,
  // row by row, as its initialize and linkfun compute them (binomial
  // (prior y + 0.5) / (prior + 1), poisson y + 0.1; eta and beta unused).
  bool from_start = false;
  // The null model's mean: the deviance of (y, null_mu) is added up too
  // (NaN: not wanted).
  double null_mu = std::numeric_limits<double>::quiet_NaN();
};

// What a range's rows add up to. Flags say whether any row had the property.
struct GlmSums {
  long double dev = 0.0L;       // sum of deviance residuals
  long double nulldev = 0.0L;   // ... at the null model's mean (GlmInput::null_mu)
  double nonzero_w = 0.0;       // rows with w != 0
  bool invalid = false;         // eta or mu outside the family's range
  bool mu_small = false;        // mu < 10 eps
  bool mu_large = false;        // mu > 1 - 10 eps
  bool na_variance = false;     // NA variance where prior > 0
  bool zero_variance = false;   // 0 variance where prior > 0
  bool na_mu_eta = false;       // NA d(mu)/d(eta) where prior > 0
};

// Computes rows start ... start+m-1: eta from the columns (columns[j] of x,
// leading dimension ldx, for beta[j + intercept]; or design[j] when design
// is not null), then the working
// response z and weights w (0 for rows glm.fit leaves out of the
// iteration), adding to sums; eta is m doubles of scratch.
void glm_block(const GlmInput &g, const double *x, std::size_t ldx, const int *columns,
               const DesignColumn *design, int predictors, std::ptrdiff_t start, int m,
               double *eta, double *z, double *w, GlmSums &sums);

// The log-likelihood terms of the AIC, as stats' families add them up:
// binomial, rows of weight 0 or 1 (the weights are the totals, the
// responses 0 or 1), log dbinom(y, 1, mu); poisson, integer responses,
// log dpois(y, mu) times the weight. Each row's value follows R's own
// computation of the density (the saddle point form of its dbinom_raw and
// dpois_raw: the deviance part bd0 and Stirling's error term). `stirling`
// holds the error term at 0, 1, ..., 15 (glm_stirling_table()).
// Adds the rows' values to *sum; returns false at a row the formula does
// not cover (R computes those fits' terms).
bool glm_aic_block(GlmFamily family, const double *y, const double *mu, const double *prior,
                   std::ptrdiff_t m, const double *stirling, long double *sum);

// Stirling's error term log(k!) - (k + 1/2) log(k) + k - log(sqrt(2 pi))
// at k = 0, 1, ..., 15 (16 doubles).
void glm_stirling_table(double *table);

}  // namespace tolvane

#endif
