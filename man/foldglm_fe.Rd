\name{foldglm_fe}
\alias{foldglm_fe}
\alias{coef.foldglm_fe}
\alias{vcov.foldglm_fe}
\alias{nobs.foldglm_fe}
\alias{deviance.foldglm_fe}
\alias{df.residual.foldglm_fe}
\alias{family.foldglm_fe}
\alias{formula.foldglm_fe}
\alias{logLik.foldglm_fe}
\alias{fixef.foldglm_fe}
\alias{confint.foldglm_fe}
\alias{predict.foldglm_fe}
\alias{summary.foldglm_fe}
\alias{print.summary.foldglm_fe}
\alias{print.foldglm_fe}
\title{Poisson and Binomial Models with Absorbed Fixed Effects}
\description{
  A formula \code{y ~ x1 + x2 | fe1 + fe2} in \code{\link{foldglm}} with
  \code{family = poisson()}, \code{binomial()} (any link) or their quasi
  families absorbs the effects named after \code{|} (variables, or
  \code{a^b} for the cells of \code{a} and \code{b}): the coefficients of
  the predictors, the deviance and the covariances are those of
  \code{glm(y ~ x1 + x2 + factor(fe1) + factor(fe2))} on the rows kept,
  without making the effects' dummies.
}
\usage{
## foldglm(y ~ x | fe1 + fe2, data, family = poisson(), weights = NULL,
##         subset = NULL, vcov = "iid", type = NULL, fixef_tol = 1e-10,
##         fixef_max_passes = 1000, drop_singletons = FALSE, ...)

\method{summary}{foldglm_fe}(object, vcov = NULL, type = NULL, cluster = NULL, \dots)
\method{vcov}{foldglm_fe}(object, vcov = NULL, type = NULL, cluster = NULL, \dots)
\method{confint}{foldglm_fe}(object, parm, level = 0.95, vcov = NULL, type = NULL,
        cluster = NULL, \dots)
\method{predict}{foldglm_fe}(object, newdata, type = c("link", "response"), \dots)
\method{fixef}{foldglm_fe}(object, \dots)
\method{coef}{foldglm_fe}(object, \dots)
\method{nobs}{foldglm_fe}(object, \dots)
\method{deviance}{foldglm_fe}(object, \dots)
\method{df.residual}{foldglm_fe}(object, \dots)
\method{family}{foldglm_fe}(object, \dots)
\method{formula}{foldglm_fe}(x, \dots)
\method{logLik}{foldglm_fe}(object, \dots)
\method{print}{foldglm_fe}(x, digits = max(3L, getOption("digits") - 3L), \dots)
\method{print}{summary.foldglm_fe}(x, digits = max(3L, getOption("digits") - 3L), \dots)
}
\arguments{
  \item{object, x}{a fit of \code{foldglm} with absorbed effects (class
    \code{foldglm_fe}), or its summary.}
  \item{vcov, type, cluster}{in \code{foldglm}: the covariance, in the
    words of the package's other fits: \code{"iid"} (the default),
    \code{"hetero"} or \code{"HC1"} (\pkg{sandwich}'s \code{vcovHC(type =
    "HC1")} of the glm with the effects as factors), \code{"HC0"}, or
    clusters \code{~ g} or \code{~ g1 + g2} (with \code{type = "HC0"} for
    no small-sample factor). In \code{summary}, \code{vcov} and
    \code{confint}, \code{NULL} is the fit's own; \code{"iid"},
    \code{"hetero"}, \code{"HC0"} and \code{"HC1"} can be had from any fit
    (it keeps them); the fit keeps no rows, so clusters other than those it
    was fitted with are an error saying so.}
  \item{parm, level}{coefficients (names or numbers) and confidence level
    of the Wald intervals, as \code{\link[stats]{confint.default}} gives
    for a glm.}
  \item{newdata}{a data frame of rows to predict: a row whose level of an
    effect was not seen in the fit (or was dropped), or with a missing
    value, is \code{NA}.}
  \item{digits}{significant digits printed.}
  \item{\dots}{for \code{foldglm}: \code{fixef_tol} (the projections on
    the effects stop when a sweep moves no level value by more than this
    share of its column's largest value), \code{fixef_max_passes} (the most
    sweeps in one iteration), \code{drop_singletons}, and
    \code{\link[stats]{glm.control}}'s \code{epsilon}, \code{maxit},
    \code{trace}. Any other argument is an error naming it.}
}
\details{
  The rows are read once, a chunk at a time, from a data frame, a
  delimited text file or a chunk function, into their predictors, response,
  prior weights and the effects' level codes (memory linear in the rows;
  the dummies are never made). Each iteration of \code{glm.fit}'s
  iteratively reweighted least squares makes the working response and
  weights, projects the working response and every predictor off the
  effects' dummies in the metric of the weights by weighted alternating
  projections, warm-started from the level values of the iteration before,
  and solves the least squares of the projected columns. The deviance, the
  test of convergence (\code{epsilon}), step halving and the warnings are
  \code{glm.fit}'s.

  A binomial response is read as \code{glm} reads it: 0/1 or logical,
  proportions with the trials as \code{weights}, a factor (its first level
  against the others) or \code{cbind(successes, failures)}.

  Levels in which a Poisson response is always 0, or a binomial one is
  always 0 or always 1, have no finite estimate: their rows are dropped
  (again until none is left) and counted in \code{n_separated}, with the
  number of levels of each effect dropped in \code{levels_dropped}; with
  \code{drop_singletons = TRUE} rows of levels seen once are dropped too
  (\code{n_singletons}). \code{summary} reports both.

  Degrees of freedom count the effects' levels as \code{glm} counts the
  dummies it keeps: one effect's levels in full; with two effects, their
  levels less one per connected group of levels; beyond two, one less per
  further effect. Clustered covariances use the small-sample factors
  \code{G/(G-1)} (of the smaller number of clusters for two-way) and
  \code{(n-1)/(n-K)}, where \code{K} leaves out the levels of an effect
  nested in a cluster, as \pkg{fixest}'s default. The null deviance is that
  of the model with an intercept alone, as \code{glm}'s.

  \code{fixef()} gives each kept level's value; the second effect and later
  are 0 at their first level. Offsets, partitions on clusters and
  \code{start} values are not available with absorbed effects.
}
\value{
  A list of class \code{foldglm_fe} with \code{coefficients},
  \code{vcov}, \code{vcov_info}, \code{fixef}, \code{deviance},
  \code{null.deviance}, \code{aic}, \code{dispersion}, \code{df.residual},
  \code{nobs}, \code{n_separated}, \code{n_singletons},
  \code{levels_dropped}, \code{iter}, \code{converged} and \code{sweeps}
  (the projections' sweeps in each iteration), among others.
}
\seealso{\code{\link{foldglm}}, \code{\link{fixef}}.}
\examples{
d <- data.frame(g = rep(1:20, each = 10), t = rep(1:10, 20), x = sin(1:200))
d$y <- rpois(200, exp(0.5 * d$x + d$g / 10))
fit <- foldglm(y ~ x | g + t, d, family = poisson(), vcov = ~ g)
summary(fit)
all.equal(coef(fit)[["x"]],
          coef(glm(y ~ x + factor(g) + factor(t), poisson(), d))[["x"]])
}
