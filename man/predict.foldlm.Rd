\name{predict.foldlm}
\alias{predict.foldlm}
\alias{confint.foldlm}
\alias{summary.foldlm}
\title{Predictions, confidence intervals and summaries of a foldlm fit}
\description{
  \code{predict} on new rows with standard errors, confidence or prediction
  intervals and term contributions; \code{confint} with t quantiles;
  \code{summary} shaped like that of \code{\link{summary.lm}}, with the
  correlations of the coefficients or a given covariance matrix.
}
\usage{
\method{predict}{foldlm}(object, newdata, se.fit = FALSE,
        interval = c("none", "confidence", "prediction"), level = 0.95,
        type = c("response", "terms"), terms = NULL, pred.var = NULL,
        weights = 1, \dots)
\method{confint}{foldlm}(object, parm, level = 0.95, \dots)
\method{summary}{foldlm}(object, correlation = FALSE, symbolic.cor = FALSE,
        vcov = NULL, type = NULL, cluster = NULL, data = NULL,
        chunk_rows = 100000L, workers = NULL, weights = NULL, offset = NULL,
        read = NULL, \dots)
}
\arguments{
  \item{object}{a \code{"foldlm"} fit.}
  \item{newdata}{a data frame holding the model's variables (a matrix for a
    fit from \code{\link{foldlm.fit}}). Required: the fit keeps no data.
    A variable of another class than when fitted is an error, as for
    \code{lm}. The fit's \code{offset} argument is evaluated in
    \code{newdata} (a column name or a one-sided formula such as
    \code{~ o}); an offset given to the fit as a vector belongs to the
    fitted rows and is an error here, where \code{predict.lm} would add it
    to the new rows whatever their number.}
  \item{se.fit}{whether to return standard errors.}
  \item{interval, level}{the kind of interval and its level.}
  \item{type}{for \code{predict}, \code{"response"}, or \code{"terms"} for
    each term's contribution, centred at the column means of the fitted rows
    (taken from the factor; weighted means for a weighted fit); for
    \code{summary}, sandwich's word for \code{vcov = "HC0"} to
    \code{"HC3"} (or with clusters, their small-sample factor).}
  \item{terms}{with \code{type = "terms"}, the terms to return.}
  \item{pred.var, weights}{the variance of new observations for prediction
    intervals, by default \code{sigma^2 / weights}; for \code{summary},
    \code{weights} is that of \code{\link{vcov.foldlm}} (the fit's weights
    again, for a robust covariance of a fit weighted by a vector).}
  \item{parm}{coefficients (names or numbers); all by default.}
  \item{correlation, symbolic.cor}{whether to compute (and how to print) the
    correlations of the coefficients.}
  \item{vcov}{the covariance for the standard errors (and then a Wald F
    test in place of the classical one): \code{"iid"} (the default),
    \code{"hetero"}, \code{"HC0"} to \code{"HC3"}, \code{~ g} or
    \code{~ g1 + g2}, computed by one more pass over \code{data} as
    \code{\link{vcov.foldlm}} does; or a covariance matrix of the
    coefficients, or a function of the fit giving one. The printed summary
    says which covariance its standard errors use.}
  \item{data}{the rows the fit was fitted on (any source \code{foldlm}
    reads): for a robust covariance, read as \code{\link{vcov.foldlm}}
    reads them; and read once more for the block of residuals that
    \code{summary.lm} prints (their quantiles, weighted as \code{lm}
    weights them, or all of them with five residual degrees of freedom or
    fewer), kept in the summary as \code{residuals} and \code{weights}.
    Without it the data frame the fit's call names is read when the summary
    is printed, where it is at hand (a name, or rows or columns taken from
    one); a fit of a file, database or other source prints a line saying
    how to get them instead, since they take a second pass over its rows.}
  \item{cluster, chunk_rows, workers, offset, read}{as for
    \code{\link{vcov.foldlm}}, which \code{summary} calls with them.}
  \item{\dots}{for \code{confint}: \code{vcov}, \code{type},
    \code{cluster}, \code{data} and the other arguments of
    \code{\link{vcov.foldlm}}, for intervals from that covariance. Any other
    argument is an error naming it.}
}
\value{
  As \code{\link{predict.lm}}, \code{\link{confint.lm}} and
  \code{\link{summary.lm}}.
}
\seealso{\code{\link{foldlm}}, \code{\link{residuals.foldlm}}}
\examples{
fit <- foldlm(mpg ~ wt + hp + factor(am), mtcars)
new <- mtcars[1:3, ]
predict(fit, new, interval = "prediction", level = 0.9)
predict(fit, new, type = "terms")
confint(fit)
summary(fit, correlation = TRUE)
path <- tempfile(fileext = ".csv")
write.csv(mtcars, path, row.names = FALSE)
summary(foldlm(mpg ~ wt + hp, path), data = path)  # the residuals' block too
summary(fit, vcov = vcov(fit, type = "HC3", data = mtcars))
}
\keyword{regression}
