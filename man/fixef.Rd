\name{fixef}
\alias{fixef}
\alias{fixef.foldlm_fe}
\alias{print.fixef_foldlm_fe}
\alias{print.foldlm_fe}
\alias{summary.foldlm_fe}
\alias{print.summary.foldlm_fe}
\alias{coef.foldlm_fe}
\alias{vcov.foldlm_fe}
\alias{nobs.foldlm_fe}
\alias{deviance.foldlm_fe}
\alias{df.residual.foldlm_fe}
\alias{sigma.foldlm_fe}
\alias{formula.foldlm_fe}
\alias{predict.foldlm_fe}
\alias{confint.foldlm_fe}
\alias{tidy.foldlm_fe}
\alias{glance.foldlm_fe}
\title{Fixed effects absorbed: foldlm(y ~ x | firm + year)}
\description{
  A formula \code{y ~ x1 + x2 | fe1 + fe2} in \code{\link{foldlm}} absorbs
  the effects named after \code{|} (variables, or \code{a^b} for the cells
  of \code{a} and \code{b}) instead of folding their dummies: the
  coefficients, residual degrees of freedom and covariances are those of
  \code{lm(y ~ x1 + x2 + factor(fe1) + factor(fe2))}, from any source
  \code{foldlm} reads (data frame, file, database, chunk function,
  partitions on a cluster), with \code{weights} and \code{subset}, in memory
  of the order of the effects' levels times the predictors.
  \code{fixef()} gives each level's estimate.
}
\usage{
fixef(object, \dots)
\method{fixef}{foldlm_fe}(object, \dots)

\method{summary}{foldlm_fe}(object, vcov = NULL, type = NULL, cluster = NULL,
        data = NULL, fixef_k = c("nested", "full"),
        cluster_df = c("min", "conventional"), chunk_rows = NULL, \dots)
\method{vcov}{foldlm_fe}(object, vcov = NULL, type = NULL, cluster = NULL,
     data = NULL, fixef_k = c("nested", "full"),
     cluster_df = c("min", "conventional"), chunk_rows = NULL, \dots)
\method{predict}{foldlm_fe}(object, newdata, \dots)
\method{confint}{foldlm_fe}(object, parm, level = 0.95, \dots)
\method{coef}{foldlm_fe}(object, \dots)
\method{nobs}{foldlm_fe}(object, \dots)
\method{deviance}{foldlm_fe}(object, \dots)
\method{df.residual}{foldlm_fe}(object, \dots)
\method{sigma}{foldlm_fe}(object, \dots)
\method{formula}{foldlm_fe}(x, \dots)
\method{print}{foldlm_fe}(x, digits = max(3L, getOption("digits") - 3L), \dots)
\method{print}{summary.foldlm_fe}(x, digits = max(3L, getOption("digits") - 3L), \dots)
\method{print}{fixef_foldlm_fe}(x, n = 5L, \dots)
\method{tidy}{foldlm_fe}(x, conf.int = FALSE, conf.level = 0.95, \dots)
\method{glance}{foldlm_fe}(x, \dots)
}
\arguments{
  \item{object, x}{a fit of \code{foldlm} with fixed effects (class
    \code{"foldlm_fe"}); for the print methods, what they print.}
  \item{vcov}{the covariance, in the words every fit of the package takes:
    \code{"iid"}, \code{"hetero"} (heteroskedasticity-robust, HC1),
    \code{"HC0"}, \code{"HC1"} or a one-sided formula of one or two cluster
    variables (\code{~ firm}, \code{~ firm + year}, cells \code{~ a^b}).
    \code{"HC2"} and \code{"HC3"} need every row's leverage on the absorbed
    levels, which the fit does not keep: an error. Given to \code{foldlm} it
    is the fit's own covariance (one more pass over the data); given here
    with \code{data} it is computed by a pass over \code{data};
    \code{NULL} is the fit's own. A cluster missing in a row the fit uses
    is an error naming the cluster and the row.}
  \item{type, cluster}{sandwich's words: \code{type = "HC0"} or
    \code{"HC1"} alone is \code{vcov = type}; \code{cluster = ~ g} is
    \code{vcov = ~ g}; with clusters, \code{type = "HC0"} leaves out the
    small-sample factor \eqn{(n - 1) / (n - K)}.}
  \item{data}{the rows the fit was fitted on, as any source \code{foldlm}
    reads, for a covariance other than the fit's own.}
  \item{fixef_k}{which absorbed levels the small-sample factor
    \eqn{(n - 1) / (n - K)} counts in \eqn{K}: \code{"nested"} leaves out
    the levels of an effect nested in a cluster (but one), \code{"full"}
    counts every level, as \code{lm} with dummies (and
    \code{sandwich::vcovCL} on it) counts them.}
  \item{cluster_df}{with two-way clusters, the \eqn{G / (G - 1)} of the
    fewer clusters for every term (\code{"min"}) or each term's own
    (\code{"conventional"}, as \code{sandwich::vcovCL}).}
  \item{chunk_rows}{rows per chunk of the pass (the fit's by default).}
  \item{newdata}{a data frame of rows to predict; a row with a level the
    fit has not seen, or a missing value, gives \code{NA}.}
  \item{parm, level}{the coefficients and level of the confidence
    intervals.}
  \item{digits, n}{digits printed; levels printed per effect.}
  \item{conf.int, conf.level}{confidence intervals in \code{tidy}.}
  \item{\dots}{for \code{confint} and \code{tidy}: passed on to
    \code{summary} (\code{vcov}, \code{data}, \dots); any other argument,
    and any argument of the other methods, is an error naming it (and the
    argument it resembles).}
}
\details{
  The settings \code{foldlm} takes for a formula with \code{|}:
  \describe{
    \item{\code{vcov = "iid"}}{the covariance of the fit, as above. The
      default is iid, as \code{lm}'s; the peer packages' fixed-effects
      regressions cluster by the first effect by default: give
      \code{vcov = ~ firm} for their standard errors. Every summary prints
      which covariance its standard errors use.}
    \item{\code{dummy_levels = 100}}{an effect with fewer levels is folded
      as dummy columns (its first level the reference), so that
      \code{firm + year} takes two passes; at least one effect, the one
      with most levels, is absorbed. \code{0} absorbs every effect.}
    \item{\code{fixef_tol = 1e-10}}{with two or more absorbed effects, the
      projection of every column on their dummies solves their normal
      equations \eqn{D'WD\theta = D'Wv}. The rows enter them only through
      the distinct combinations of their levels (with the combinations'
      summed weights), which are gathered once (from a data frame in
      memory, or in one more pass over any other source) and kept in
      memory; the equations are solved over them by conjugate gradients on
      the system left once the effect with most levels is eliminated
      exactly (the matrix of alternating projections between the effects,
      its diagonal the preconditioner), all columns at once on the fit's
      threads. The iterations stop when, for every column, the residual
      \eqn{r} of the normal equations (recomputed from the solution, not
      the recurrence's) has \eqn{\sum r^2 / w_l} at most
      \code{fixef_tol^2} times the same sum of their right-hand side, the
      sums over the levels \eqn{l} of every absorbed effect, \eqn{w_l} a
      level's summed weight. So \code{fixef_tol} is the relative residual
      of the equations, not the change of the effects between iterations:
      the projection, and so the coefficients, are then exact to about
      that fraction of each column's part explained by the effects. Beyond
      \code{options(tolvane.fe_max_tuples)} (default \code{2e7})
      distinct combinations they are not kept, and conjugate gradients on
      the whole system (the level weights the preconditioner) take one pass
      over the rows per iteration, to the same tolerance.}
    \item{\code{fixef_max_passes = NULL}}{at most this many iterations;
      by default 100,000 over the combinations kept in memory, or 1,000
      passes over the rows. A warning says when they did not reach
      \code{fixef_tol}.}
    \item{\code{drop_singletons = FALSE}}{\code{TRUE} drops the rows of
      levels seen once (and of levels left with one row once those are
      gone, until none is left); the summary says how many.}
  }
  With one absorbed effect the fit takes two passes: the first adds up
  each level's weighted count and sums of the response and the
  predictors, the second folds every row less its level's means (the
  within estimator, exactly). The number of passes is \code{fit$passes}
  and in the summary.

  From a stream (a CSV file, a database query, a chunk function) the
  source is read once: the first pass writes each row's response,
  predictors, weight and level codes (one 32-bit integer per absorbed or
  dummy effect) to a binary file of the fit's own in \code{tempdir()}
  (about \eqn{8(1 + p) + 4K} bytes a row for \eqn{p} predictors and
  \eqn{K} effects, \eqn{8} more with weights), and the later passes (the
  effects' solution, the fold, the robust or clustered scores) read that
  back, one chunk at a time, so memory stays bounded by a chunk and the
  level tables (the first chunk, read to describe the model, starts the
  first pass), so a source that can be read only once, a database result
  set, serves such a fit. \code{fit$reads} says how many times the source
  itself was read. A clustered covariance whose clusters are not among the effects
  reads the source once more, for the clusters' values. The file goes when
  the fit ends, however it ends; when it cannot be written whole (no room
  in \code{tempdir()}), the passes read the source again, and
  \code{options(tolvane.fe_row_cache = FALSE)} always does. A predictor constant within the levels of an
  absorbed effect is aliased (\code{NA}), as in \code{lm}.

  The residual degrees of freedom count the absorbed levels as \code{lm}
  counts the dummies it keeps: every level of one effect, and of a second
  its levels less the groups of levels connected through shared rows;
  beyond two absorbed effects, one level less per further effect.

  \code{summary} gives the full \eqn{R^2} (as \code{lm} with dummies) and
  the within \eqn{R^2} (of the response less its projection on every
  effect); with clusters, its t tests have the fewest clusters less one
  degrees of freedom. \code{fixef} needs no pass: an absorbed effect's
  levels come from the level sums the fit keeps; with two or more absorbed
  effects every one after the first is 0 at its first level.

  The method is also registered for the \code{fixef} generics of
  \pkg{nlme}, \pkg{plm} and \pkg{fixest}, each when that package is
  loaded, so that \code{fixef(fit)} works whichever of them is attached
  after \pkg{tolvane}.
}
\value{
  \code{fixef}: a list with one named vector per effect (class
  \code{"fixef_foldlm_fe"}). \code{predict}: the fitted values of
  \code{newdata}. \code{vcov}: the predictors' covariance.
  \code{summary}: the coefficient table with the \eqn{R^2}s, passes and
  levels. \code{tidy} and \code{glance} (registered for \pkg{generics}):
  one row per coefficient, and one row of fit statistics.
}
\seealso{\code{\link{foldlm}}}
\examples{
if (requireNamespace("AER", quietly = TRUE)) {
  data("Grunfeld", package = "AER")
  fit <- foldlm(invest ~ value + capital | firm + year, Grunfeld, vcov = ~ firm)
  summary(fit)
  head(fixef(fit)$firm)
  predict(fit, Grunfeld[1:3, ])
}
}
