\name{residuals.foldglm}
\alias{residuals.foldglm}
\alias{fitted.foldglm}
\alias{weights.foldglm}
\alias{influence.foldglm}
\alias{hatvalues.foldglm}
\alias{rstandard.foldglm}
\alias{rstudent.foldglm}
\alias{cooks.distance.foldglm}
\alias{model.frame.foldglm}
\alias{model.matrix.foldglm}
\alias{influence_measures}
\alias{vcovHC.foldglm}
\alias{vcovCL.foldglm}
\alias{coeftest.foldglm}
\alias{augment.foldglm}
\title{Residuals, influence and robust covariances of a foldglm fit}
\description{
  A \code{"foldglm"} fit keeps no rows, so it has no \code{$y},
  \code{$fitted.values}, \code{$linear.predictors}, \code{$prior.weights},
  \code{$weights} or \code{$residuals}: what \code{glm()} derives from them
  takes one more pass over the rows, given again as \code{data} (without
  it each method is an error saying so, but for those other packages call
  without rows: \code{influence()}, \code{model.frame()},
  \code{model.matrix()}, \code{influence_measures()} and \pkg{sandwich}'s
  methods read the call's data again, as for a \code{glm} fit). The values equal those of
  \code{glm()} on the same rows: residuals of every type, fitted values,
  prior and working weights, leverages, standardised and studentised
  residuals, Cook's distances, \code{influence()} and the table of
  \code{influence.measures()}, the model frame and model matrix, and \pkg{sandwich}'s
  heteroscedasticity-consistent and clustered covariances.
}
\usage{
\method{residuals}{foldglm}(object, data,
          type = c("deviance", "pearson", "working", "response", "partial"),
          chunk_rows = 100000L, \dots)
\method{fitted}{foldglm}(object, data, chunk_rows = 100000L, \dots)
\method{weights}{foldglm}(object, data, type = c("prior", "working"),
        chunk_rows = 100000L, \dots)
\method{influence}{foldglm}(model, data, do.coef = TRUE, chunk_rows = 100000L, \dots)
\method{hatvalues}{foldglm}(model, data, chunk_rows = 100000L, \dots)
\method{rstandard}{foldglm}(model, data, type = c("deviance", "pearson"),
          chunk_rows = 100000L, \dots)
\method{rstudent}{foldglm}(model, data, chunk_rows = 100000L, \dots)
\method{cooks.distance}{foldglm}(model, data, chunk_rows = 100000L, \dots)
\method{model.frame}{foldglm}(formula, data, chunk_rows = 100000L, \dots)
\method{model.matrix}{foldglm}(object, data = NULL, chunk_rows = 100000L, \dots)
influence_measures(model, data, chunk_rows = 100000L)
}
\arguments{
  \item{object, model, formula}{a \code{"foldglm"} fit
    (\code{influence_measures()}: a \code{"foldlm"} fit too, for the table
    \code{influence.measures()} gives an \code{lm} fit).}
  \item{data}{the fit's rows again: a data frame, a CSV file path, a
    \code{\link{db_source}}, a chunk function that can start again, or
    partitioned data (several paths, a list of sources) read in turn. Files
    are read with the fit's own \code{read} settings. The fit's weights,
    offset and subset are evaluated in these rows as the fit evaluated
    them. Where it may be left out (see above), the fit's call's data is
    evaluated again where the formula was made; data that cannot be found
    again is an error saying to give \code{data =}.}
  \item{type}{the kind of residual or weight, as for \code{glm()}; for
    \code{vcovHC}, \code{"HC0"} to \code{"HC3"}; for \code{vcovCL},
    \code{"HC0"} (the default for a glm) or \code{"HC1"}.}
  \item{do.coef}{whether \code{influence()} gives each row's change in the
    coefficients.}
  \item{chunk_rows}{rows read at a time from a source.}
  \item{\dots}{not used: an argument given here is an error.}
}
\details{
  The working weights are those of the coefficients the fit's last factor
  was folded at, and the residuals those of the final coefficients, as in
  \code{glm()}; so leverages and the sandwich's estimating functions match
  \code{glm()}'s. A pass holds one chunk plus \eqn{O(p^2)} numbers (with
  clusters \eqn{O(G p)}). \code{\link{stream_residuals}} writes the same
  per-row values chunk by chunk, for more rows than fit in memory.
  \code{vcov(fit, type = , cluster = , data = )} gives the same robust
  covariances, and \code{summary(fit, vcov = V)} tests with any of them.
  When \pkg{sandwich} is loaded, \code{sandwich::vcovHC(fit, type =, data =)}
  reads the same pass (default \code{"HC3"}); \code{vcovCL(x, cluster =,
  type =, cadjust =, data =)} too where it is a generic (default type
  \code{"HC0"}, as for a glm). When \pkg{lmtest} is loaded,
  \code{lmtest::coeftest(fit, vcov. =)} tests with the normal distribution
  (\code{df = Inf}) as it does for a glm. When \pkg{generics} is loaded,
  \code{augment(fit, data = d)} gives \pkg{broom}'s columns for a glm
  (\code{type.predict}, \code{type.residuals}, \code{se_fit}) and
  \code{augment(fit, newdata = d)} predictions. Partitioned \code{data}
  can be read by a cluster's workers (\code{workers =}).
  Where \code{sandwich::vcovCL} is not a generic (\pkg{sandwich} 3.0), it
  takes the scores from \code{estfun()}, which called from it evaluates a
  cluster formula (\code{cluster = ~ g}) in the rows of its own pass; every
  pass reads a file with the fit's read settings, so a factor written as
  integers and named in \code{xlev} is the fit's factor.
  \code{vcov(fit, cluster = ~ g, data = )} streams the same sums.
}
\value{Named vectors as \code{glm()}'s methods give (a matrix for
  partial residuals); \code{influence()} a list as \code{influence.glm};
  \code{influence_measures()} an object of class \code{"infl"} as
  \code{stats::influence.measures} returns; covariance matrices with the
  estimated coefficients' names.}
\examples{
d <- datasets::mtcars
fit <- foldglm(am ~ wt, d, binomial())
head(residuals(fit, d, type = "pearson"))
head(hatvalues(fit, d))
vcov(fit, type = "HC1", data = d)
}
