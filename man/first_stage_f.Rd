\name{first_stage_f}
\alias{first_stage_f}
\alias{print.foldlm_iv}
\alias{summary.foldlm_iv}
\alias{print.summary.foldlm_iv}
\alias{coef.foldlm_iv}
\alias{vcov.foldlm_iv}
\alias{nobs.foldlm_iv}
\alias{deviance.foldlm_iv}
\alias{df.residual.foldlm_iv}
\alias{sigma.foldlm_iv}
\alias{formula.foldlm_iv}
\alias{confint.foldlm_iv}
\alias{predict.foldlm_iv}
\alias{residuals.foldlm_iv}
\title{Instrumental variables: foldlm(y ~ x | endo ~ z)}
\description{
  A formula \code{y ~ x1 + x2 | endo ~ z1 + z2} in \code{\link{foldlm}}
  fits the linear model of \code{y} on \code{x1}, \code{x2} and the
  endogenous \code{endo} by two-stage least squares, with the excluded
  instruments \code{z1}, \code{z2} (the exogenous columns instrument
  themselves); \code{y ~ x | fe1 + fe2 | endo1 + endo2 ~ z1 + z2} absorbs
  fixed effects as \code{y ~ x | fe1 + fe2} does (see \code{\link{fixef}}).
  The fit is that of \code{AER::ivreg(y ~ x1 + x2 + endo | x1 + x2 + z1 +
  z2)} (with the effects as factors), from any source \code{foldlm} reads.
  \code{first_stage_f()} gives the first stages' F statistics.
}
\usage{
first_stage_f(object, convention = c("ivreg", "feols"))

\method{summary}{foldlm_iv}(object, diagnostics = TRUE, vcov = NULL, data = NULL, \dots)
\method{vcov}{foldlm_iv}(object, vcov = NULL, data = NULL, chunk_rows = 100000L, \dots)
\method{confint}{foldlm_iv}(object, parm, level = 0.95, vcov = NULL, data = NULL, \dots)
\method{predict}{foldlm_iv}(object, newdata, \dots)
\method{residuals}{foldlm_iv}(object, data, chunk_rows = 100000L, \dots)
\method{coef}{foldlm_iv}(object, \dots)
\method{nobs}{foldlm_iv}(object, \dots)
\method{deviance}{foldlm_iv}(object, \dots)
\method{df.residual}{foldlm_iv}(object, \dots)
\method{sigma}{foldlm_iv}(object, \dots)
\method{formula}{foldlm_iv}(x, \dots)
\method{print}{foldlm_iv}(x, digits = max(3L, getOption("digits") - 3L), \dots)
\method{print}{summary.foldlm_iv}(x, digits = max(3L, getOption("digits") - 3L), \dots)
}
\arguments{
  \item{object, x}{an instrumental-variables fit of \code{foldlm} (class
    \code{"foldlm_iv"}); for the print methods, what they print.}
  \item{convention}{\code{"ivreg"}: the F statistics of
    \code{summary(ivreg, diagnostics = TRUE)} ("Weak instruments"), on the
    residual degrees of freedom of each first stage (absorbed levels
    counted as the dummies \code{lm} keeps); \code{"feols"}: those of
    \pkg{fixest}'s \code{fitstat(, "ivf")}, on the degrees of freedom of the
    fit's covariance (where the levels of an effect nested in the clusters
    count as one). Without absorbed effects and clusters the two agree.}
  \item{diagnostics}{whether the summary carries the weak-instrument,
    Wu-Hausman and Sargan tests.}
  \item{vcov}{\code{NULL}, the fit's own covariance (the one given to
    \code{foldlm}); or another, as \code{foldlm} takes it (see Details),
    computed by a pass over \code{data} (\code{"iid"} needs none).}
  \item{parm, level}{the coefficients and level of the confidence
    intervals.}
  \item{newdata}{a data frame of rows to predict: the exogenous and
    endogenous variables (the instruments may be left out); with absorbed
    effects, their levels (a level the fit has not seen gives \code{NA}).}
  \item{data}{the rows the fit was fitted on, in the same order, as any
    source \code{foldlm} reads: for \code{residuals}, and for a robust
    covariance other than the fit's own.}
  \item{chunk_rows}{rows per chunk of a pass over \code{data}.}
  \item{digits}{digits printed.}
  \item{\dots}{unused.}
}
\details{
  The rows are read once (with absorbed effects, as often as \code{y ~ x |
  fe} reads them), and folded as the model of every column,
  \code{y ~ x + z + endo} (with its effects absorbed); the triangular factor
  of those columns and the response has their cross products, so each
  first stage (an endogenous column on the exogenous columns and the
  instruments), the second stage (the response on the exogenous columns and
  the first stages' fitted values) and the diagnostics are small
  least-squares fits on columns of that factor, without another pass.

  The coefficients of the endogenous variables are named by the variables
  themselves, as \code{ivreg} names them (\pkg{fixest}'s \code{feols}
  writes \code{fit_endo}); the exogenous columns come first, then the
  endogenous. The residuals are \eqn{y - X b} with the endogenous columns
  themselves (not their first-stage fits), and \code{sigma} is
  \eqn{\sqrt{RSS / (n - k)}}, as \code{ivreg} gives them; with absorbed
  effects \eqn{n - k} also counts their levels, as for \code{\link{fixef}}.
  A model with fewer excluded instruments than endogenous variables (found
  from the columns: an instrument collinear with the exogenous columns, or
  one the absorbed effects take whole, excludes nothing) is an error of
  class \code{"tolvane_error_underidentified"}.

  \code{vcov} given to \code{foldlm} is the fit's covariance:
  \code{"iid"} (the default); \code{"HC0"} to \code{"HC3"}, as
  \code{sandwich::vcovHC} on the \code{ivreg} fit (\code{"hetero"} is
  \code{"HC1"}); or a one-sided formula of one cluster variable
  (\code{~ state}), as \code{sandwich::vcovCL(ivreg_fit, cluster = )}
  (with its \eqn{G / (G - 1)}). With absorbed effects \code{"hetero"}
  and clusters are those of \code{feols}: the factor \eqn{n / (n - K)},
  or \eqn{G / (G - 1) \times (n - 1) / (n - K)} with the levels of an
  effect nested in the clusters counted as one. Every covariance but
  \code{"iid"} is one more pass over the data.

  \code{summary} has \code{ivreg}'s t tests on the residual degrees of
  freedom (with absorbed effects and clusters, on the clusters less one, as
  \code{feols}), \eqn{R^2} (and the within \eqn{R^2} with absorbed
  effects), the Wald test that every coefficient but the intercept is
  zero with the fit's covariance, and the diagnostic tests (iid).
  \code{confint} is \code{confint(ivreg_fit)}'s (normal quantiles), and
  with absorbed effects that of \code{feols} (t quantiles). Weights and
  \code{subset} are those of \code{ivreg}; an offset is an error.
  \code{residuals} is one pass over \code{data} (with absorbed effects,
  the response less \code{predict} of each row, which includes its
  levels' estimates; not for a fit with a \code{subset}).
}
\value{
  \code{first_stage_f}: a matrix with one row per endogenous variable and
  columns \code{df1}, \code{df2}, \code{statistic}, \code{p.value}. The
  fit: an object of class \code{"foldlm_iv"} with \code{coefficients},
  \code{vcov_all} (the fit's covariance of the estimable coefficients),
  \code{sigma}, \code{df.residual}, \code{nobs}, \code{deviance},
  \code{first_stage} (each endogenous column's first-stage coefficients),
  \code{diagnostics}, \code{endogenous}, \code{instruments} and
  \code{call}.
}
\seealso{\code{\link{foldlm}}, \code{\link{fixef}}}
\examples{
d <- data.frame(z1 = sin(1:200), z2 = cos(1:200 / 3), x = (1:200) \%\% 7)
d$u <- sin(1:200 * 1.7)
d$endo <- d$z1 + 0.5 * d$z2 + d$u
d$y <- 1 + 2 * d$x - d$endo + d$u + cos(1:200 * 2.3)
fit <- foldlm(y ~ x | endo ~ z1 + z2, d, chunk_rows = 50)
summary(fit)
first_stage_f(fit)
fit_hc <- foldlm(y ~ x | endo ~ z1 + z2, d, vcov = "HC1")
sqrt(diag(vcov(fit_hc)))
}
