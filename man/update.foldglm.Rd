\name{update.foldglm}
\alias{update.foldglm}
\alias{drop1.foldglm}
\alias{add1.foldglm}
\alias{extractAIC.foldglm}
\title{Refits and model selection of a foldglm fit}
\description{
  \code{update} refits where \code{glm}'s \code{update} refits: a new
  formula, \code{data =} or other arguments of \code{\link{foldglm}}
  change the fit's call, which is evaluated again (on the source the fit
  read when no data are given). Rows given in place of a formula are
  folded in with the fit's own, and the model is fitted to all of them.
  \code{drop1}, \code{add1}, \code{extractAIC} and so \code{stats::step}
  give what they give for a \code{glm} fit on the same rows.
}
\usage{
\method{update}{foldglm}(object, formula., ..., data, start = NULL, control = NULL,
       chunk_rows = NULL, cluster = NULL, progress = NULL, evaluate = TRUE)
\method{drop1}{foldglm}(object, scope, scale = 0,
      test = c("none", "Rao", "LRT", "Chisq", "F"), k = 2, data = NULL,
      trace = FALSE, \dots)
\method{add1}{foldglm}(object, scope, scale = 0,
     test = c("none", "Rao", "LRT", "Chisq", "F"), k = 2, data = NULL,
     trace = FALSE, \dots)
\method{extractAIC}{foldglm}(fit, scale = 0, k = 2, \dots)
}
\arguments{
  \item{object, fit}{a \code{"foldglm"} fit.}
  \item{formula.}{a new formula (\code{. ~ . - x}, or a string such as
    \code{step} gives); or, in its place, rows to fold in (a data frame, a
    file, any source \code{foldglm} reads).}
  \item{\dots}{for \code{update}, named arguments of \code{foldglm} to change
    (\code{family =}, \code{weights =}, \code{subset =}, ...); for the
    others not used: an argument given here is an error.}
  \item{data}{for \code{update}, the rows to refit on; for \code{drop1} and
    \code{add1}, the fit's rows again when the fit does not keep its source
    (a data frame fit) and its call's data cannot be found.}
  \item{start}{starting coefficients: for a refit, as \code{foldglm} takes
    them; when rows are folded in, by default the family's start on all
    rows (as \code{glm} starts), which a degenerate first part (a file
    sorted by the response) cannot lead astray.}
  \item{control, chunk_rows, cluster, progress}{as for \code{foldglm}.}
  \item{evaluate}{whether to evaluate the refit (\code{FALSE} returns the
    call, as \code{update} of a glm does).}
  \item{scope, scale, k}{as for \code{drop1}, \code{add1} and
    \code{extractAIC} of a \code{glm} fit.}
  \item{test}{\code{"none"}, \code{"LRT"} (or \code{"Chisq"}) or
    \code{"F"}; \code{"Rao"} is not available and is an error.}
  \item{trace}{passed by \code{stats::step}; not used.}
}
\details{
  Each submodel of \code{drop1} and \code{add1} is an IRLS fit over passes
  of the fit's rows: the columns of the fit's model (for \code{add1}, of
  the model with every term of the scope, described once), read through
  one reader for all submodels, so a file is parsed once and the later
  passes read the pass cache. Every pass checks that it reads the fitted
  rows. Each submodel starts from the family's start, as \code{glm.fit}
  does, and costs one pass per iteration. The tables carry the number of
  passes made as the attribute \code{"passes"}.
}
\value{\code{update}: a \code{"foldglm"} fit (or a call);
  \code{drop1}, \code{add1}: tables of class \code{"anova"} as for a glm;
  \code{extractAIC}: the equivalent degrees of freedom and the AIC.}
\examples{
d <- datasets::mtcars
fit <- foldglm(am ~ wt + hp + qsec, d, binomial())
drop1(fit, test = "LRT")
formula(step(fit, trace = 0))
coef(update(fit, . ~ . - qsec))
}
