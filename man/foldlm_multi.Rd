\name{foldlm_multi}
\alias{foldlm_multi}
\alias{print.foldlm_multi}
\alias{summary.foldlm_multi}
\alias{print.summary.foldlm_multi}
\alias{coef.foldlm_multi}
\alias{[.foldlm_multi}
\alias{foldglm_multi}
\alias{print.foldglm_multi}
\title{Several linear models from one read of the data}
\description{
  A formula of \code{\link{foldlm}} may name several responses, with
  \code{c()} on its left-hand side, and several right-hand sides, with one
  of \code{sw()}, \code{sw0()}, \code{csw()} and \code{csw0()} among its
  terms. \code{foldlm} then fits every combination and returns them as a
  list of class \code{"foldlm_multi"}, each element an ordinary
  \code{"foldlm"} fit with every method of one.
}
\usage{
\method{print}{foldlm_multi}(x, \dots)
\method{summary}{foldlm_multi}(object, \dots)
\method{print}{summary.foldlm_multi}(x, \dots)
\method{coef}{foldlm_multi}(object, \dots)
\method{[}{foldlm_multi}(x, i)
\method{print}{foldglm_multi}(x, \dots)
}
\arguments{
  \item{x, object}{a \code{"foldlm_multi"} list of fits (or its summary).}
  \item{i}{which models to keep, as for a list.}
  \item{\dots}{passed to the fits' own methods.}
}
\details{
  The stepwise functions take terms:
  \describe{
    \item{\code{sw(a, b)}}{one model with \code{a}, one with \code{b};}
    \item{\code{sw0(a, b)}}{the same, after a model with neither;}
    \item{\code{csw(a, b)}}{cumulatively: \code{a}, then \code{a + b};}
    \item{\code{csw0(a, b)}}{the same, after a model with neither;}
  }
  each beside the formula's other terms, in their place:
  \code{foldlm(c(y1, y2) ~ x + csw(z1, z2), data)} fits
  \code{y1 ~ x + z1}, \code{y1 ~ x + z1 + z2}, \code{y2 ~ x + z1} and
  \code{y2 ~ x + z1 + z2}.

  The data are read once: the model of the first response on the union of
  every right-hand side's terms, with the other responses as columns after
  them, is folded, and each model's fit is cut from its factor (as
  \code{drop1} cuts a submodel), exactly. Every model is therefore fitted on
  the rows complete in all the variables of any of the models, as
  \code{lm(cbind(y1, y2) ~ x)} keeps the rows complete in every response;
  give \code{na.action} or \code{subset} for other rows. The other
  responses must be numeric variables. Where a model cannot be cut from the
  union's factor it is fitted on its own, with another read: a response
  other than the first under an offset (the offset applies to the union's
  response alone), and every model of a formula with absorbed effects
  (\code{y ~ x | fe}). \code{attr(fits, "reads")} counts the reads.

  With \code{split = ~ g} (or \code{fsplit = ~ g}, the full sample first)
  every model is fitted on the rows of each level of \code{g}: the levels
  of a factor in their order, other values sorted; rows whose \code{g} is
  missing belong to the full sample alone. Models are listed by sample,
  then response, then right-hand side, and named by both
  (\code{"sample: g = a; y1 ~ x + z1"}). A data frame is folded once per
  sample, in memory. A file, database or chunk function is read once: each
  chunk's rows are split by \code{g} and folded into one union per level as
  the chunk is read; partitions (several files or chunk functions, on a
  cluster or not) are each read once the same way and each level's folds
  merged in partition order. Each sample is fitted as \code{lm(..., subset
  = g == "a")} fits it: a factor's levels that the sample lacks have no
  coefficient. Every fit keeps its sample as its subset
  (\code{(subset) & (g \%in\% "a")}, in \code{fit$call} too), so the passes
  after the fit read the sample's rows again by themselves. The caller's
  \code{subset} must then be an expression in the data's columns. With
  absorbed effects (\code{y ~ x | fe}) the data must be a data frame and
  each model of each sample is fitted on its own.

  \code{\link{foldglm}} takes the same formulas and returns a
  \code{"foldglm_multi"} list (which is also a \code{"foldlm_multi"}) of
  ordinary \code{"foldglm"} fits, each equal to its own \code{glm()} on the
  rows complete in every variable that any of the models reads (the
  models' fits are given that as their \code{subset}, with the caller's).
  Each model iterates on its own working weights, but the models iterate
  together: every pass reads the data once for all the models still
  iterating (each model's design built from the same chunk), and a model
  leaves the passes once it has converged, after as many iterations as its
  own \code{glm()}. A file, database query, chunk function or list of
  partitions is described once for all models, and its chunks are kept on
  disk (under \code{cache_dir}) as they are read, so that the passes read
  them from there; they are removed when the fits are done
  (\code{attr(fits, "reads")} is then 1, and \code{attr(fits, "passes")}
  the number of passes, as many as the slowest model needs). With
  \code{cache = FALSE} every pass reads the source again. On a
  \code{cluster} each worker reads its partition once a pass for all the
  models still iterating (a data frame's rows, cut once for all models,
  held by the workers between passes). With a database result set or
  absorbed effects the models are fitted one after another, each as one
  \code{foldglm()} call does. The fits' calls and
  sources are the caller's data, so \code{update()} and the passes after a
  fit read it.
}
\value{
  \code{foldlm} returns a list of \code{"foldlm"} fits named by their
  formulas, of class \code{"foldlm_multi"}. \code{coef} gives a matrix, a
  row per model and a column per coefficient of any model (\code{NA} where
  a model has not got it); \code{summary} a list of the fits' summaries.
}
\seealso{\code{\link{foldlm}}, \code{\link{foldglm}}, \code{\link{drop1.foldlm}}}
\examples{
fits <- foldlm(c(mpg, qsec) ~ wt + csw(hp, factor(cyl)), mtcars)
fits
coef(fits)
all.equal(coef(fits[[4]]), coef(lm(qsec ~ wt + hp + factor(cyl), mtcars)))

by_gear <- foldlm(mpg ~ wt + csw(hp, qsec), mtcars, fsplit = ~ gear)
names(by_gear)

logits <- foldglm(c(am, vs) ~ wt + csw0(hp), mtcars, binomial())
coef(logits)
all.equal(coef(by_gear[["sample: gear = 4; mpg ~ wt + hp"]]),
          coef(lm(mpg ~ wt + hp, mtcars, subset = gear == 4)))
}
\keyword{models}
