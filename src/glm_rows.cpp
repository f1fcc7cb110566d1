// The working rows of a GLM iteration (see glm_rows.h). Each link and
// family is written as stats' own functions compute it (make.link() and the
// family objects of R 4.2: the same thresholds and clamps), so that the
// native iterations follow the R ones to rounding.
#include "glm_rows.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

namespace tolvane {
namespace {

constexpr double kEps = DBL_EPSILON;
// -qnorm(.Machine$double.eps): probit's linkinv clamps eta there.
constexpr double kProbitThreshold = 8.125890664701906;
constexpr double kSqrt2 = 1.41421356237309504880;
constexpr double kInvSqrt2Pi = 0.398942280401432677940;

// mu = linkinv(eta) and d(mu)/d(eta).
void link(GlmLink l, double eta, double *mu, double *me) {
  switch (l) {
    case GlmLink::kLogit: {
      // stats' C code: thresholds at +-30 (exp(eta) taken once: the same
      // values as its separate calls).
      if (eta < -30.0 || eta > 30.0) {
        const double tmp = eta < -30.0 ? kEps : 1.0 / kEps;
        *mu = tmp / (1.0 + tmp);
        *me = kEps;
        return;
      }
      const double ex = std::exp(eta);
      *mu = ex / (1.0 + ex);
      const double opexp = 1.0 + ex;
      *me = ex / (opexp * opexp);
      return;
    }
    case GlmLink::kProbit: {
      const double e = std::min(std::max(eta, -kProbitThreshold), kProbitThreshold);
      *mu = 0.5 * std::erfc(-e / kSqrt2);
      *me = std::max(kInvSqrt2Pi * std::exp(-0.5 * eta * eta), kEps);
      return;
    }
    case GlmLink::kCloglog: {
      *mu = std::max(std::min(-std::expm1(-std::exp(eta)), 1.0 - kEps), kEps);
      const double e = std::min(eta, 700.0);
      *me = std::max(std::exp(e) * std::exp(-std::exp(e)), kEps);
      return;
    }
    case GlmLink::kLog:
      *mu = std::max(std::exp(eta), kEps);
      *me = *mu;
      return;
    case GlmLink::kInverse:
      *mu = 1.0 / eta;
      *me = -1.0 / (eta * eta);
      return;
    case GlmLink::kIdentity:
      *mu = eta;
      *me = 1.0;
      return;
    case GlmLink::kInverseSquare:
      *mu = 1.0 / std::sqrt(eta);
      *me = -1.0 / (2.0 * std::pow(eta, 1.5));
      return;
  }
  // R passes only the links above; any other code marks the row invalid
  // rather than leaving mu unset.
  *mu = std::numeric_limits<double>::quiet_NaN();
  *me = std::numeric_limits<double>::quiet_NaN();
}

bool valid_eta(GlmLink l, double eta) {
  switch (l) {
    case GlmLink::kInverse: return std::isfinite(eta) && eta != 0.0;
    case GlmLink::kInverseSquare: return std::isfinite(eta) && eta > 0.0;
    default: return true;
  }
}

// linkfun(mu) of the starting means (stats' logit_link, and the R
// functions of the log and complementary log-log links).
double link_of_mean(GlmLink l, double mu) {
  switch (l) {
    case GlmLink::kLogit: return std::log(mu / (1.0 - mu));
    case GlmLink::kCloglog: return std::log(-std::log(1.0 - mu));
    case GlmLink::kLog: return std::log(mu);
    case GlmLink::kIdentity: return mu;
    case GlmLink::kInverse: return 1.0 / mu;
    default: return std::numeric_limits<double>::quiet_NaN();
  }
}

double y_log_y(double y, double mu) { return y != 0.0 ? y * std::log(y / mu) : 0.0; }

// variance(mu), validmu(mu) and the deviance residual of (y, mu, wt).
void family(GlmFamily f, double y, double mu, double wt, double *variance, bool *valid,
            double *dev) {
  switch (f) {
    case GlmFamily::kBinomial:
      *variance = mu * (1.0 - mu);
      *valid = std::isfinite(mu) && mu > 0.0 && mu < 1.0;
      *dev = 2.0 * wt * (y_log_y(y, mu) + y_log_y(1.0 - y, 1.0 - mu));
      return;
    case GlmFamily::kPoisson:
      *variance = mu;
      *valid = std::isfinite(mu) && mu > 0.0;
      *dev = 2.0 * (y > 0.0 ? wt * (y * std::log(y / mu) - (y - mu)) : mu * wt);
      return;
    case GlmFamily::kGamma:
      *variance = mu * mu;
      *valid = std::isfinite(mu) && mu > 0.0;
      *dev = -2.0 * wt * (std::log(y == 0.0 ? 1.0 : y / mu) - (y - mu) / mu);
      return;
    case GlmFamily::kGaussian:
      *variance = 1.0;
      *valid = true;
      *dev = wt * ((y - mu) * (y - mu));
      return;
    case GlmFamily::kInverseGaussian:
      *variance = mu * mu * mu;
      *valid = true;
      *dev = wt * ((y - mu) * (y - mu)) / (y * (mu * mu));
      return;
  }
}

}  // namespace

void glm_block(const GlmInput &g, const double *x, std::size_t ldx, const int *columns,
               const DesignColumn *design, int predictors, std::ptrdiff_t start, int m,
               double *eta, double *z, double *w, GlmSums &sums) {
  const double *off = g.offset != nullptr ? g.offset + start : nullptr;
  if (g.from_start) {
    // The family's initialize, then linkfun (no offset: glm.fit's eta of
    // mustart).
    const double *y = g.y + start, *prior = g.prior + start;
    if (g.family == GlmFamily::kBinomial) {
      for (int i = 0; i < m; ++i) {
        eta[i] = link_of_mean(g.link, (prior[i] * y[i] + 0.5) / (prior[i] + 1.0));
      }
    } else {
      for (int i = 0; i < m; ++i) eta[i] = link_of_mean(g.link, y[i] + 0.1);
    }
  } else if (g.eta != nullptr) {
    // The first iteration's, from the family's starting values.
    std::copy_n(g.eta + start, m, eta);
  } else if (design != nullptr) {
    // The same sums from a data frame's columns, each value the model
    // matrix's.
    std::fill_n(eta, m, g.intercept ? g.beta[0] : 0.0);
    const double *beta = g.beta + (g.intercept ? 1 : 0);
    for (int j = 0; j < predictors; ++j) {
      const DesignColumn &c = design[j];
      const double b = beta[j];
      if (c.table == nullptr) {
        const double *col = c.x + start;
        for (int i = 0; i < m; ++i) eta[i] += col[i] * b;
      } else {
        for (int i = 0; i < m; ++i) eta[i] += design_value(c, start + i) * b;
      }
    }
    if (off != nullptr) {
      for (int i = 0; i < m; ++i) eta[i] += off[i];
    }
  } else {
    // eta = X beta, a column at a time (the rows vectorise), then the offset.
    std::fill_n(eta, m, g.intercept ? g.beta[0] : 0.0);
    const double *beta = g.beta + (g.intercept ? 1 : 0);
    for (int j = 0; j < predictors; ++j) {
      const double *col = x + static_cast<std::size_t>(columns[j]) * ldx + start;
      const double b = beta[j];
      for (int i = 0; i < m; ++i) eta[i] += col[i] * b;
    }
    if (off != nullptr) {
      for (int i = 0; i < m; ++i) eta[i] += off[i];
    }
  }
  const double *y = g.y + start, *prior = g.prior + start;
  const double small = 10.0 * kEps, large = 1.0 - 10.0 * kEps;
  if (!std::isnan(g.null_mu)) {
    for (int i = 0; i < m; ++i) {
      double variance, dev;
      bool valid_mu;
      family(g.family, y[i], g.null_mu, prior[i], &variance, &valid_mu, &dev);
      sums.nulldev += dev;
    }
  }
  for (int i = 0; i < m; ++i) {
    const double e = eta[i];
    double mu, me, variance, dev;
    bool valid_mu;
    link(g.link, e, &mu, &me);
    if (g.mu_out != nullptr) {
      g.mu_out[start + i] = mu;
      g.mu_eta_out[start + i] = me;
    }
    family(g.family, y[i], mu, prior[i], &variance, &valid_mu, &dev);
    sums.invalid = sums.invalid || !valid_mu || !valid_eta(g.link, e);
    sums.dev += dev;
    sums.mu_small = sums.mu_small || mu < small;
    sums.mu_large = sums.mu_large || mu > large;
    const bool positive = prior[i] > 0.0;
    if (positive) {
      sums.na_variance = sums.na_variance || std::isnan(variance);
      sums.zero_variance = sums.zero_variance || variance == 0.0;
      sums.na_mu_eta = sums.na_mu_eta || std::isnan(me);
    }
    if (positive && me != 0.0) {
      z[i] = (e - (off != nullptr ? off[i] : 0.0)) + (y[i] - mu) / me;
      w[i] = prior[i] * (me * me) / variance;
    } else {
      z[i] = 0.0;
      w[i] = 0.0;
    }
    if (w[i] != 0.0) sums.nonzero_w += 1.0;
  }
  if (g.w_out != nullptr) std::copy_n(w, m, g.w_out + start);
}

}  // namespace tolvane

namespace tolvane {
namespace {

// The deviance part of a saddle point density: x log(x / np) + np - x,
// by its series where x and np are close.
double bd0(double x, double np) {
  if (std::fabs(x - np) < 0.1 * (x + np)) {
    double v = (x - np) / (x + np);
    double s = (x - np) * v;
    if (std::fabs(s) < DBL_MIN) return s;
    double ej = 2 * x * v;
    v *= v;
    for (int j = 1; j < 1000; ++j) {
      ej *= v;
      const double s_ = s;
      s += ej / ((j << 1) + 1);
      if (s == s_) return s;
    }
  }
  return x * std::log(x / np) + np - x;
}

// Stirling's error term at a whole x >= 1.
double stirlerr(double x, const double *table) {
  if (x <= 15.0) return table[static_cast<int>(x)];
  const double s0 = 0.083333333333333333333, s1 = 0.00277777777777777777778,
               s2 = 0.00079365079365079365079365, s3 = 0.000595238095238095238095238,
               s4 = 0.0008417508417508417508417508;
  const double nn = x * x;
  if (x > 500) return (s0 - s1 / nn) / x;
  if (x > 80) return (s0 - (s1 - s2 / nn) / nn) / x;
  if (x > 35) return (s0 - (s1 - (s2 - s3 / nn) / nn) / nn) / x;
  return (s0 - (s1 - (s2 - (s3 - s4 / nn) / nn) / nn) / nn) / x;
}

}  // namespace

void glm_stirling_table(double *table) {
  // log(sqrt(2 pi)) and log(k!) in long double: the differences keep a
  // double's precision.
  const long double ln_sqrt_2pi = 0.918938533204672741780329736406L;
  long double factorial = 1.0L;
  table[0] = 0.0;
  for (int k = 1; k <= 15; ++k) {
    factorial *= k;
    const long double kk = k;
    table[k] = static_cast<double>(std::log(factorial) - (kk + 0.5L) * std::log(kk) + kk -
                                   ln_sqrt_2pi);
  }
}

bool glm_aic_block(GlmFamily family, const double *y, const double *mu, const double *prior,
                   std::ptrdiff_t m, const double *stirling, long double *sum) {
  long double s = 0.0L;
  if (family == GlmFamily::kBinomial) {
    for (std::ptrdiff_t i = 0; i < m; ++i) {
      const double w = prior[i];
      if (w == 0.0) continue;  // a share of 0
      if (w != 1.0 || !(y[i] == 0.0 || y[i] == 1.0)) return false;
      const double p = mu[i], q = 1.0 - p;
      double lc;
      if (std::isnan(p)) {
        lc = p;
      } else if (p == 0.0) {
        lc = y[i] == 0.0 ? 0.0 : -INFINITY;
      } else if (q == 0.0) {
        lc = y[i] == 1.0 ? 0.0 : -INFINITY;
      } else if (y[i] == 0.0) {
        lc = p < 0.1 ? -bd0(1.0, q) - p : std::log(q);
      } else {
        lc = q < 0.1 ? -bd0(1.0, p) - q : std::log(p);
      }
      s += lc;
    }
  } else if (family == GlmFamily::kPoisson) {
    for (std::ptrdiff_t i = 0; i < m; ++i) {
      const double x = y[i], lambda = mu[i];
      if (!(x >= 0.0) || !std::isfinite(x) || x != std::nearbyint(x)) return false;
      double d;
      if (std::isnan(lambda)) {
        d = lambda;
      } else if (lambda == 0.0) {
        d = x == 0.0 ? 0.0 : -INFINITY;
      } else if (!std::isfinite(lambda)) {
        d = -INFINITY;
      } else if (x <= lambda * DBL_MIN) {
        d = -lambda;
      } else if (lambda < x * DBL_MIN) {
        return false;
      } else {
        d = -0.5 * std::log(2.0 * M_PI * x) + (-stirlerr(x, stirling) - bd0(x, lambda));
      }
      s += d * prior[i];
    }
  } else {
    return false;
  }
  *sum += s;
  return true;
}

}  // namespace tolvane
