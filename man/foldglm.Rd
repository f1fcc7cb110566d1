\name{foldglm}
\alias{foldglm}
\alias{print.foldglm}
\alias{summary.foldglm}
\alias{print.summary.foldglm}
\alias{coef.foldglm}
\alias{vcov.foldglm}
\alias{confint.foldglm}
\alias{profile.foldglm}
\alias{confint.profile.foldglm}
\alias{logLik.foldglm}
\alias{nobs.foldglm}
\alias{deviance.foldglm}
\alias{df.residual.foldglm}
\alias{family.foldglm}
\alias{formula.foldglm}
\alias{terms.foldglm}
\alias{predict.foldglm}
\alias{anova.foldglm}
\alias{tidy.foldglm}
\alias{glance.foldglm}
\title{Generalised Linear Models over Data of Any Size}
\description{
  Fits a generalised linear model by iteratively reweighted least squares,
  where every iteration is one pass over the data that folds each chunk's
  working response and weights into a fresh triangular factor (as
  \code{\link{foldlm}} folds a linear model). The data are read again on
  every iteration, so memory holds one chunk at a time; the answers are
  those of \code{\link[stats]{glm}} on the same rows.
}
\usage{
foldglm(formula, data, family = stats::gaussian(), weights = NULL,
        offset = NULL, subset = NULL, na.action = NULL, start = NULL,
        control = stats::glm.control(), contrasts = NULL, chunk_rows = 100000L,
        xlev = NULL, tol = NULL, cluster = NULL, cache = NULL,
        cache_dir = tempdir(), progress = NULL,
        threads = getOption("tolvane.threads", default_threads()), timeout = NULL, read = NULL,
        mustart = NULL, etastart = NULL, retries = 0L, checkpoint = NULL,
        \dots)

\method{summary}{foldglm}(object, dispersion = NULL, vcov = NULL, type = NULL,
        cluster = NULL, data = NULL, cadjust = TRUE, chunk_rows = 100000L,
        workers = NULL, ...)
\method{predict}{foldglm}(object, newdata, type = c("link", "response"),
        se.fit = FALSE, dispersion = NULL, chunk_rows = 100000L, ...)
\method{vcov}{foldglm}(object, complete = TRUE, dispersion = object$dispersion,
     vcov = NULL, type = NULL, cluster = NULL, data = NULL, cadjust = TRUE,
     chunk_rows = 100000L, workers = NULL, ...)
\method{confint}{foldglm}(object, parm, level = 0.95, method = c("profile", "Wald"),
        trace = FALSE, \dots, data = NULL)
\method{profile}{foldglm}(fitted, which = 1:p, alpha = 0.01, maxsteps = 10,
        del = zmax/5, trace = FALSE, data = NULL, ...)
\method{confint}{profile.foldglm}(object, parm = seq_along(pnames), level = 0.95, ...)
\method{anova}{foldglm}(object, ..., dispersion = NULL, test = NULL, data = NULL)
\method{tidy}{foldglm}(x, conf.int = FALSE, conf.level = 0.95, exponentiate = FALSE, ...)
\method{glance}{foldglm}(x, ...)
}
\arguments{
  \item{formula}{a model formula, as for \code{glm}: a response (for
    \code{binomial}, a 0/1 or logical vector, a factor, a proportion with
    \code{weights}, or \code{cbind(successes, failures)}), terms, and
    \code{offset()} terms if any; several responses in \code{c()} and
    stepwise right-hand sides (\code{sw()}, \code{sw0()}, \code{csw()},
    \code{csw0()}) fit several models, see \code{\link{foldlm_multi}}.}
  \item{data}{a data frame (its model matrix is built once and every
    iteration is a native pass over it); a CSV file path; a function
    returning the next chunk as a data frame and \code{NULL} at the end,
    with an argument \code{reset} that starts it again from the first chunk
    when \code{TRUE}; a database query, \code{\link{db_source}(con, query =
    )}, run again on every pass (or read once with the cache); or
    partitions (several CSV files, a list of chunk functions, data
    frames or database sources), read by the workers of \code{cluster}. A
    database result set already sent is refused: it can be read once only.
    For \code{confint} and \code{profile}, the fit's own rows again, read
    for the refits (by default the source the fit keeps, or the data frame
    its call names).}
  \item{family}{a family object, function or name, as for \code{glm}:
    every family and link of \pkg{stats}, including the quasi families.}
  \item{weights, offset, subset}{as for \code{glm}: expressions evaluated in
    each chunk (a column name, \code{log(n)}, \code{age > 18}) or one-sided
    formulas such as \code{~ w}. A vector of values can be given only with a
    data frame. \code{subset} must be logical. The offset adds to any
    \code{offset()} terms of the formula.}
  \item{na.action}{\code{na.omit} (or \code{na.exclude}, the same for a fit
    that keeps no rows) drops rows with a missing value and counts them;
    \code{na.fail} stops at the first, naming the chunk and row. By default
    \code{getOption("na.action")}.}
  \item{contrasts}{a named list of contrasts for factors, as for
    \code{glm}.}
  \item{start}{starting coefficients, one per column of the model matrix;
    otherwise the fit starts as \code{glm} does, from the family's
    \code{initialize} evaluated chunk by chunk.}
  \item{control}{\code{\link[stats]{glm.control}()} or a list of its
    arguments: \code{epsilon}, \code{maxit}, and \code{trace}, which
    prints \code{glm}'s line for each iteration (its deviance), counted
    from 1 as \code{glm} counts them.}
  \item{chunk_rows}{rows read at a time from a file or database (by
    \code{predict} and a robust \code{vcov} too). A text file the fit reads
    without \code{chunk_rows} from the caller is cut into chunks by size
    instead (\code{\link{read_options}(chunk_bytes = )} of whole records:
    by default 4 MiB per thread, from 8 to 32 MiB and at most an eighth
    of a plain file), parsed on the fit's \code{threads}, as \code{\link{foldlm}}
    reads it.}
  \item{xlev}{a named list of factor levels, by variable or data column (a
    text response's levels too). Otherwise the levels are those of the whole
    frame, or, for a streamed source, those found by a first pass that
    describes the model, as \code{\link{foldlm}} finds them.}
  \item{tol}{the tolerance below which a column is taken as aliased; by
    default \code{min(1e-7, control$epsilon / 1000)}, as \code{glm.fit}
    uses.}
  \item{cluster}{a cluster from the \pkg{parallel} package, or
    \code{"future"} for the future framework's workers. Each worker
    folds its partitions for the current coefficients and the master merges
    their factors in partition order and sends out the next coefficients:
    the model and the coefficients travel, the rows stay with the workers.
    On a socket cluster (\code{makePSOCKcluster()},
    \code{makeForkCluster()}) and on the future framework's workers
    (a Slurm job each with \pkg{future.batchtools}), each worker serves a
    run of neighbouring partitions for the whole fit: it reads them once
    (the description of the model included), keeps their designs (a data
    frame's in its memory, a source's in a pass cache of its own temporary
    directory, removed when the fit ends) and answers each pass with their
    factors, so that a fit on a scheduler submits one job per partition (at
    most one per worker of the plan). The coefficients and the answers go
    through files in a directory of the fit's own in \code{cache_dir}, which
    the workers must reach; where they cannot (workers on other machines
    with another \code{tempdir()}) the partitions are sent again on every
    pass (a data frame split once per worker, files and chunk functions
    read by the workers on every pass), as on other kinds of clusters, whose
    workers they reach as for \code{\link{foldlm}}. For \code{vcov}, a one-sided formula naming the cluster variable
    (\code{~ g}) of a clustered covariance over \code{data}, the fit's rows
    again (for a robust \code{vcov}, \code{data} is those rows: a data frame
    or a source that can be read again).}
  \item{cache}{whether the pass that describes the model keeps the raw
    chunks, and the first iteration writes each chunk's model matrix,
    response, weights and offset, to binary files that later passes read
    instead of parsing the data again. \code{TRUE} by default for files and
    other sources (partitions too when all are files), \code{FALSE} for
    chunk functions; a data frame is in memory already. Workers that keep
    their rows (see \code{cluster}) keep every partition's designs unless
    \code{cache = FALSE}, with which they read their sources again on each
    pass. With a cache a
    single chunk function is read once, so it needs no \code{reset}. For
    partitions sent on every pass, each worker writes the designs of the partitions it reads to
    \code{cache_dir} when it can reach that directory (on the same
    machine), and later passes, on whichever worker, read them. The files
    are removed when the fit ends, on an error or an interrupt too; a full
    disk is an error that removes the partial file.}
  \item{cache_dir}{one existing directory this process can write (by
    default the session's \code{tempdir()}). The fit makes a directory of
    its own inside it, readable and writable by its owner only, under a
    name that did not exist (not taken from R's random numbers), and writes
    its files there, each under a new name: no file or link already in
    \code{cache_dir} is read or written through, and only files this fit
    wrote are read. The directory is removed when the fit ends, however it
    ends; at the end of the session for fits still running (\code{q()});
    and a fit that starts removes the directories in \code{cache_dir} of
    processes of the same host and user that no longer run (killed by a
    signal R cannot see). Workers that keep their rows talk to the fit
    through its directory there: for a scheduler's nodes, give a directory
    they all reach.}
  \item{progress}{whether to print one line per iteration (from 1, as
    \code{glm} counts them: deviance, its relative change from the
    deviance at the starting values or the iteration before, seconds) and
    one for the pass of the final statistics, as messages, and the package's progress bar
    for each pass over a source or the cache; \code{NULL} means
    \code{getOption("tolvane.progress")}, by default \code{TRUE} in
    interactive sessions only.}
  \item{threads}{how many threads fold each chunk's rows (see
    \code{\link{foldlm}}).}
  \item{timeout}{seconds a partition may take on a cluster, as for
    \code{\link{foldlm}}: with workers that keep their rows, a worker's
    answer to a pass must come within \code{timeout} seconds for each
    partition it folds (a batch job's time in the queue included). A late
    worker is ended where its kind can be (a Slurm job is cancelled), and
    the fit stops, its other batch jobs cancelled, unless \code{retries}
    allow its partitions to move.}
  \item{retries}{how many more times a partition whose read or fold failed
    is read again on each pass (on another worker where there is one), as
    for \code{\link{foldlm}}. With workers that keep their rows, a
    partition whose read failed, or whose worker died or missed its
    deadline, goes to another worker (the one with the fewest partitions),
    which reads it again and folds the pass it was lost in; the lost
    worker's other partitions go with it.}
  \item{checkpoint}{for data in partitions: \code{NULL}, or a directory
    (made if it is not there) to which the model's description, once
    found, and each partition's sums of each pass, as they come back, are
    written. A pass is known by the coefficients it is made for (and how it
    starts, its columns and what it sums), so a later call with the same
    model, family, partitions and \code{checkpoint}, whose iterations give
    the same numbers, takes each pass kept there and reads only the
    partitions whose sums are missing: a fit stopped by a failed partition
    or a dead worker goes on from what was done (a fit stopped while the
    model is described reads every partition again). A state written by
    another version of tolvane, for another model (as for
    \code{\link{foldlm}}, and the family and link) or for other data is
    refused with an error, never used. The states are kept after the fit;
    remove the directory to read every partition again. Not for fits with
    absorbed fixed effects nor several models in one formula.}
  \item{mustart, etastart}{starting values of the mean or the linear
    predictor, as \code{glm} takes them: evaluated in the rows (a column, an
    expression of columns, or with a data frame a vector with one value per
    row), for the rows the fit keeps; \code{etastart} comes before
    \code{start}, and \code{mustart} before the family's own start.}
  \item{read}{how text files are read: \code{\link{read_options}()}, as
    for \code{\link{foldlm}}.}
  \item{object, x}{a \code{"foldglm"} fit.}
  \item{dispersion}{the dispersion to use instead of the fit's (Pearson's
    chi-squared over the residual degrees of freedom for families with a
    free dispersion, 1 for \code{binomial} and \code{poisson}).}
  \item{newdata}{new rows: a data frame, or a CSV path, \code{db_source} or
    chunk function read chunk by chunk; required, as a fit keeps no data.}
  \item{type}{the scale of predictions: the linear predictor or the mean;
    for \code{vcov}, \code{summary} and \code{confint}, sandwich's word for
    \code{vcov = "HC0"} to \code{"HC3"}, or with clusters their
    small-sample factor (\code{"HC0"}, the default for a GLM as in
    \code{sandwich::vcovCL}, or \code{"HC1"}).}
  \item{cadjust}{for \code{vcov} with \code{cluster = ~ g}, a clustered covariance
    (\code{~ g}, evaluated in each chunk), type \code{"HC0"} (the default)
    or \code{"HC1"}, with sandwich's G / (G - 1) when \code{cadjust}.}
  \item{workers}{for \code{vcov} over partitioned \code{data}, a cluster
    whose workers read their own partitions.}
  \item{vcov}{the covariance, in the words every fit of the package takes:
    \code{"iid"} (the default: the dispersion times \eqn{(X'WX)^{-1}}),
    \code{"hetero"} (\code{sandwich::vcovHC(type = "HC1")}), \code{"HC0"}
    to \code{"HC3"}, or \code{~ g} or \code{~ g1 + g2} for one- or two-way
    clusters (\code{sandwich::vcovCL}), each by one more pass over
    \code{data} (see \code{\link{residuals.foldglm}}); for \code{summary}
    also a covariance matrix of the estimated coefficients, or a function of
    the fit returning one. The printed summary says which covariance its
    standard errors use.}
  \item{se.fit}{whether to return standard errors.}
  \item{complete}{whether aliased coefficients get rows and columns of
    \code{NA}.}
  \item{parm, level}{coefficients (names or numbers) and confidence level of
    the intervals.}
  \item{method}{for \code{confint}, \code{"profile"} (the default) for
    profile-likelihood intervals, as \code{confint()} of a \code{glm} gives
    them, from refits over the fit's rows; \code{"Wald"} for the estimate
    plus or minus the normal quantile times the standard error, as
    \code{\link[stats]{confint.default}} gives them, from the fit alone.}
  \item{trace}{whether \code{profile} reports each coefficient's steps.}
  \item{fitted}{for \code{profile}, a \code{"foldglm"} fit.}
  \item{which}{the coefficients to profile, by number or name.}
  \item{alpha, maxsteps, del}{how far the profile goes, as for
    \code{glm}'s profile: until the signed root deviance passes the
    \eqn{1 - \alpha}{1 - alpha} quantile (the normal's for
    \code{binomial} and \code{poisson}, the square root of
    \eqn{F_{1, n - p}}{F(1, n - p)} where the dispersion is estimated), in at
    most \code{maxsteps} steps of \code{del} standard errors each way
    (\code{zmax} the quantile).}
  \item{test}{\code{"Chisq"} (or \code{"LRT"}), \code{"F"} or \code{"Cp"},
    as for \code{\link[stats]{anova.glm}}.}
  \item{conf.int, conf.level, exponentiate}{as for \pkg{broom}'s
    \code{tidy} of a \code{glm} fit; the intervals are \code{confint()}'s
    default, profile likelihood (Wald's with a covariance asked for).}
  \item{\dots}{for \code{foldglm}, \code{\link[stats]{glm.control}}'s
    arguments (\code{epsilon}, \code{maxit}, \code{trace}) as
    \code{glm} takes them (one given both here and in \code{control} is an
    error), and with absorbed fixed effects (\code{y ~ x | fe}) \code{vcov},
    \code{type}, \code{fixef_tol}, \code{fixef_max_passes} and
    \code{drop_singletons} (see \code{\link{foldglm_fe}}); for \code{confint},
    \code{vcov}, \code{type}, \code{cluster} and the other arguments of
    \code{vcov}, for Wald intervals from that covariance (profile intervals
    take none); for \code{tidy}, the same, for the table's errors and
    intervals; for \code{anova}, further nested fits. Any other argument is
    an error naming it (and the argument it resembles).}
}
\details{
  Every pass of the iterations reads the rows of the first, in any order: it
  counts the rows it reads and keeps and sums hashes of the values of every
  column the fit reads (see \code{\link{residuals.foldlm}}), and a pass over
  other rows or values (a file appended to or changed during the fit, a
  chunk function that gives other rows) is an error naming the pass, both
  counts, the source and the columns that changed. A database query without
  \code{ORDER BY} that gives the rows in another order on every pass reads
  the same rows. \code{update(fit, more_rows)} checks
  likewise that the fit's own rows, read again, are the ones it was fitted
  on. The fit keeps the fingerprint (\code{rows_seen}) for passes after it.

  The iterations follow \code{glm.fit} step for step: the family's
  \code{initialize}, \code{eta = linkfun(mustart)}, the deviance from
  \code{dev.resids}, convergence when \eqn{|dev - dev_{old}| / (|dev| + 0.1)
  < \epsilon}{|dev - devold| / (|dev| + 0.1) < epsilon}, at most
  \code{maxit} iterations, step halving when the deviance is not finite or
  \code{valideta}/\code{validmu} fail, and \code{glm}'s warnings. Each pass
  evaluates the current coefficients (deviance, validity, Pearson
  statistic, AIC terms) and, in the same reading, folds the working rows
  for the next coefficients, so an iteration costs one pass. The null
  deviance of a model with an intercept and an offset is found, as
  \code{glm} finds it, by fitting the intercept-only model with the offset
  from the model's fitted values (more passes); otherwise it is summed in
  the same passes.

  \code{confint(fit)} gives profile-likelihood intervals, as
  \code{confint()} of a \code{glm} does: \code{profile(fit)} refits the
  model with each coefficient in turn held fixed (its column times the value
  taken as an offset), at steps of \code{del} standard errors from the
  estimate, each refit an IRLS fit over the fit's rows starting from the
  linear predictor of the step before; the interval is where a spline
  through the signed roots of the deviance increases (over the dispersion
  where it is estimated) crosses the normal quantiles. The rows are read
  as for \code{anova(fit)} below, all refits through one reader (a file
  from the pass cache); a chunk function without a \code{reset} argument
  cannot be read again, and is an error of class
  \code{"tolvane_error_reread"} that offers \code{method = "Wald"}. The
  same holds for \pkg{car}'s \code{Anova(fit)}, whose likelihood-ratio
  (the default) and F tests, type II and III, come from refitted
  submodels as car's tests of a \code{glm} do (with \code{data} the rows
  again); \code{test.statistic = "Wald"} comes from the fit alone.

  \code{anova(fit)} of one fit adds the terms one at a time, as
  \code{anova.glm}, each model an IRLS fit over the fit's rows (\code{data},
  or the source the fit keeps, or the data frame its call names); see
  \code{\link{update.foldglm}} for refits and \code{drop1}, \code{add1} and
  \code{step}.

  The value has class \code{"foldglm"} with components named as
  \code{glm}'s: \code{coefficients}, \code{deviance}, \code{null.deviance},
  \code{aic}, \code{df.residual}, \code{df.null}, \code{iter},
  \code{converged}, \code{boundary}, \code{family}, \code{rank},
  \code{terms}, \code{xlevels}, \code{contrasts}, and \code{dispersion};
  \code{factor} holds the last factor solved.
}
\value{A \code{"foldglm"} fit; \code{summary} returns an object shaped as
  \code{summary.glm}'s, \code{predict} a vector or, with \code{se.fit}, a
  list of \code{fit}, \code{se.fit} and \code{residual.scale}.}
\seealso{\code{\link[stats]{glm}}, \code{\link{foldlm}}; \code{\link{foldglm_fe}} for
  Poisson and binomial models with absorbed fixed effects
  (\code{y ~ x | fe1 + fe2}).}
\examples{
fit <- foldglm(cbind(ncases, ncontrols) ~ agegp + alcgp, esoph, binomial())
summary(fit)
all.equal(coef(fit), coef(glm(cbind(ncases, ncontrols) ~ agegp + alcgp,
                              binomial(), esoph)))

# A CSV file read 20 rows at a time; the first pass caches the design.
csv <- tempfile(fileext = ".csv")
write.csv(warpbreaks, csv, row.names = FALSE)
fit <- foldglm(breaks ~ wool + tension, csv, poisson(), chunk_rows = 20,
               xlev = lapply(warpbreaks[c("wool", "tension")], levels))
predict(fit, warpbreaks[1:3, ], type = "response", se.fit = TRUE)
unlink(csv)

# A chunk function that can start again, read on every pass.
chunks <- local({
  at <- 0
  function(reset = FALSE) {
    if (reset) { at <<- 0; return(invisible()) }
    if (at >= nrow(esoph)) return(NULL)
    rows <- (at + 1):min(at + 25, nrow(esoph))
    at <<- at + 25
    esoph[rows, ]
  }
})
fit0 <- foldglm(cbind(ncases, ncontrols) ~ agegp, chunks, binomial())
fit1 <- foldglm(cbind(ncases, ncontrols) ~ agegp + alcgp, chunks, binomial())
anova(fit0, fit1, test = "Chisq")

# Profile-likelihood intervals from refits (the chunk function read again),
# and the Wald intervals from the fit alone.
confint(fit1, c("alcgp.L", "alcgp.Q"))
confint(fit1, method = "Wald")
}
