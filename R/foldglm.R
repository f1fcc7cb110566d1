# foldglm(): a generalised linear model over data of any size, fitted by
# iteratively reweighted least squares where every iteration is one pass
# folding the working rows into a fresh factor (see R/glm_irls.R).  The
# result answers as a glm() fit on the same rows does.

#' Generalised Linear Models over Data of Any Size
#'
#' @description
#' Fits a generalised linear model by iteratively reweighted least squares,
#' where every iteration is one pass over the data that folds each chunk's
#' working response and weights into a fresh triangular factor (as
#' \code{\link{foldlm}} folds a linear model). The data are read again on
#' every iteration, so memory holds one chunk at a time; the answers are
#' those of \code{\link[stats]{glm}} on the same rows.
#' @param formula a model formula, as for \code{glm}: a response (for
#'   \code{binomial}, a 0/1 or logical vector, a factor, a proportion with
#'   \code{weights}, or \code{cbind(successes, failures)}), terms, and
#'   \code{offset()} terms if any; several responses in \code{c()} and
#'   stepwise right-hand sides (\code{sw()}, \code{sw0()}, \code{csw()},
#'   \code{csw0()}) fit several models, see \code{\link{foldlm_multi}}.
#' @param data a data frame (its model matrix is built once and every
#'   iteration is a native pass over it); a CSV file path; a function
#'   returning the next chunk as a data frame and \code{NULL} at the end,
#'   with an argument \code{reset} that starts it again from the first chunk
#'   when \code{TRUE}; a database query, \code{\link{db_source}(con, query =
#'   )}, run again on every pass (or read once with the cache); or
#'   partitions (several CSV files, a list of chunk functions, data
#'   frames or database sources), read by the workers of \code{cluster}. A
#'   database result set already sent is refused: it can be read once only.
#'   For \code{confint} and \code{profile}, the fit's own rows again, read
#'   for the refits (by default the source the fit keeps, or the data frame
#'   its call names).
#' @param family a family object, function or name, as for \code{glm}:
#'   every family and link of \pkg{stats}, including the quasi families.
#' @param weights,offset,subset as for \code{glm}: expressions evaluated in
#'   each chunk (a column name, \code{log(n)}, \code{age > 18}) or one-sided
#'   formulas such as \code{~ w}. A vector of values can be given only with a
#'   data frame. \code{subset} must be logical. The offset adds to any
#'   \code{offset()} terms of the formula.
#' @param na.action \code{na.omit} (or \code{na.exclude}, the same for a fit
#'   that keeps no rows) drops rows with a missing value and counts them;
#'   \code{na.fail} stops at the first, naming the chunk and row. By default
#'   \code{getOption("na.action")}.
#' @param contrasts a named list of contrasts for factors, as for
#'   \code{glm}.
#' @param start starting coefficients, one per column of the model matrix;
#'   otherwise the fit starts as \code{glm} does, from the family's
#'   \code{initialize} evaluated chunk by chunk.
#' @param control \code{\link[stats]{glm.control}()} or a list of its
#'   arguments: \code{epsilon}, \code{maxit}, and \code{trace}, which
#'   prints \code{glm}'s line for each iteration (its deviance), counted
#'   from 1 as \code{glm} counts them.
#' @param chunk_rows rows read at a time from a file or database (by
#'   \code{predict} and a robust \code{vcov} too). A text file the fit reads
#'   without \code{chunk_rows} from the caller is cut into chunks by size
#'   instead (\code{\link{read_options}(chunk_bytes = )} of whole records:
#'   by default 4 MiB per thread, from 8 to 32 MiB and at most an eighth
#'   of a plain file), parsed on the fit's \code{threads}, as \code{\link{foldlm}}
#'   reads it.
#' @param xlev a named list of factor levels, by variable or data column (a
#'   text response's levels too). Otherwise the levels are those of the whole
#'   frame, or, for a streamed source, those found by a first pass that
#'   describes the model, as \code{\link{foldlm}} finds them.
#' @param tol the tolerance below which a column is taken as aliased; by
#'   default \code{min(1e-7, control$epsilon / 1000)}, as \code{glm.fit}
#'   uses.
#' @param cluster a cluster from the \pkg{parallel} package, or
#'   \code{"future"} for the future framework's workers. Each worker
#'   folds its partitions for the current coefficients and the master merges
#'   their factors in partition order and sends out the next coefficients:
#'   the model and the coefficients travel, the rows stay with the workers.
#'   On a socket cluster (\code{makePSOCKcluster()},
#'   \code{makeForkCluster()}) and on the future framework's workers
#'   (a Slurm job each with \pkg{future.batchtools}), each worker serves a
#'   run of neighbouring partitions for the whole fit: it reads them once
#'   (the description of the model included), keeps their designs (a data
#'   frame's in its memory, a source's in a pass cache of its own temporary
#'   directory, removed when the fit ends) and answers each pass with their
#'   factors, so that a fit on a scheduler submits one job per partition (at
#'   most one per worker of the plan). The coefficients and the answers go
#'   through files in a directory of the fit's own in \code{cache_dir}, which
#'   the workers must reach; where they cannot (workers on other machines
#'   with another \code{tempdir()}) the partitions are sent again on every
#'   pass (a data frame split once per worker, files and chunk functions
#'   read by the workers on every pass), as on other kinds of clusters, whose
#'   workers they reach as for \code{\link{foldlm}}.
#'   For \code{vcov}, a one-sided
#'   formula naming the cluster variable
#'   (\code{~ g}) of a clustered covariance over \code{data}, the fit's rows
#'   again (for a robust \code{vcov}, \code{data} is those rows: a data frame
#'   or a source that can be read again).
#' @param cache whether the pass that describes the model keeps the raw
#'   chunks, and the first iteration writes each chunk's model matrix,
#' response, weights and offset, to binary files that later passes read
#' instead of parsing the data again. \code{TRUE} by default for files and
#' other sources (partitions too when all are files), \code{FALSE} for
#' chunk functions; a data frame is in memory already. Workers that keep
#' their rows (see \code{cluster}) keep every partition's designs unless
#' \code{cache = FALSE}, with which they read their sources again on each
#' pass. With a cache a
#' single chunk function is read once, so it needs no \code{reset}. For
#' partitions sent on every pass, each worker writes the designs of the partitions it reads to
#' \code{cache_dir} when it can reach that directory (on the same
#' machine), and later passes, on whichever worker, read them. The files
#' are removed when the fit ends, on an error or an interrupt too; a full
#'   disk is an error that removes the partial file.
#' @param cache_dir one existing directory this process can write (by
#'   default the session's \code{tempdir()}). The fit makes a directory of
#'   its own inside it, readable and writable by its owner only, under a
#'   name that did not exist (not taken from R's random numbers), and writes
#'   its files there, each under a new name: no file or link already in
#'   \code{cache_dir} is read or written through, and only files this fit
#'   wrote are read. The directory is removed when the fit ends, however it
#'   ends; at the end of the session for fits still running (\code{q()});
#'   and a fit that starts removes the directories in \code{cache_dir} of
#'   processes of the same host and user that no longer run (killed by a
#'   signal R cannot see). Workers that keep their rows talk to the fit
#'   through its directory there: for a scheduler's nodes, give a directory
#'   they all reach.
#' @param progress whether to print one line per iteration (from 1, as
#'   \code{glm} counts them: deviance, its relative change from the
#'   deviance at the starting values or the iteration before, seconds) and
#'   one for the pass of the final statistics, as messages, and the package's progress bar
#'   for each pass over a source or the cache; \code{NULL} means
#'   \code{getOption("tolvane.progress")}, by default \code{TRUE} in
#'   interactive sessions only.
#' @param threads how many threads fold each chunk's rows (see
#'   \code{\link{foldlm}}).
#' @param timeout seconds a partition may take on a cluster, as for
#'   \code{\link{foldlm}}: with workers that keep their rows, a worker's
#'   answer to a pass must come within \code{timeout} seconds for each
#'   partition it folds (a batch job's time in the queue included). A late
#'   worker is ended where its kind can be (a Slurm job is cancelled), and
#'   the fit stops, its other batch jobs cancelled, unless \code{retries}
#'   allow its partitions to move.
#' @param retries how many more times a partition whose read or fold failed
#'   is read again on each pass (on another worker where there is one), as
#'   for \code{\link{foldlm}}. With workers that keep their rows, a
#'   partition whose read failed, or whose worker died or missed its
#'   deadline, goes to another worker (the one with the fewest partitions),
#'   which reads it again and folds the pass it was lost in; the lost
#'   worker's other partitions go with it.
#' @param checkpoint for data in partitions: \code{NULL}, or a directory
#'   (made if it is not there) to which the model's description, once
#'   found, and each partition's sums of each pass, as they come back, are
#'   written. A pass is known by the coefficients it is made for (and how it
#'   starts, its columns and what it sums), so a later call with the same
#'   model, family, partitions and \code{checkpoint}, whose iterations give
#'   the same numbers, takes each pass kept there and reads only the
#'   partitions whose sums are missing: a fit stopped by a failed partition
#'   or a dead worker goes on from what was done (a fit stopped while the
#'   model is described reads every partition again). A state written by
#'   another version of tolvane, for another model (as for
#'   \code{\link{foldlm}}, and the family and link) or for other data is
#'   refused with an error, never used. The states are kept after the fit;
#'   remove the directory to read every partition again. Not for fits with
#'   absorbed fixed effects nor several models in one formula.
#' @param mustart,etastart starting values of the mean or the linear
#'   predictor, as \code{glm} takes them: evaluated in the rows (a column, an
#'   expression of columns, or with a data frame a vector with one value per
#'   row), for the rows the fit keeps; \code{etastart} comes before
#'   \code{start}, and \code{mustart} before the family's own start.
#' @param read how text files are read: \code{\link{read_options}()}, as
#'   for \code{\link{foldlm}}.
#' @param object,x a \code{"foldglm"} fit.
#' @param dispersion the dispersion to use instead of the fit's (Pearson's
#'   chi-squared over the residual degrees of freedom for families with a
#'   free dispersion, 1 for \code{binomial} and \code{poisson}).
#' @param newdata new rows: a data frame, or a CSV path, \code{db_source} or
#'   chunk function read chunk by chunk; required, as a fit keeps no data.
#' @param type the scale of predictions: the linear predictor or the mean;
#'   for \code{vcov}, \code{summary} and \code{confint}, sandwich's word for
#'   \code{vcov = "HC0"} to \code{"HC3"}, or with clusters their
#'   small-sample factor (\code{"HC0"}, the default for a GLM as in
#'   \code{sandwich::vcovCL}, or \code{"HC1"}).
#' @param cadjust for \code{vcov} with \code{cluster = ~ g}, a clustered covariance
#'   (\code{~ g}, evaluated in each chunk), type \code{"HC0"} (the default)
#'   or \code{"HC1"}, with sandwich's G / (G - 1) when \code{cadjust}.
#' @param workers for \code{vcov} over partitioned \code{data}, a cluster
#'   whose workers read their own partitions.
#' @param vcov the covariance, in the words every fit of the package takes:
#'   \code{"iid"} (the default: the dispersion times \eqn{(X'WX)^{-1}}),
#'   \code{"hetero"} (\code{sandwich::vcovHC(type = "HC1")}), \code{"HC0"}
#'   to \code{"HC3"}, or \code{~ g} or \code{~ g1 + g2} for one- or two-way
#'   clusters (\code{sandwich::vcovCL}), each by one more pass over
#'   \code{data} (see \code{\link{residuals.foldglm}}); for \code{summary}
#'   also a covariance matrix of the estimated coefficients, or a function of
#'   the fit returning one. The printed summary says which covariance its
#'   standard errors use.
#' @param se.fit whether to return standard errors.
#' @param complete whether aliased coefficients get rows and columns of
#'   \code{NA}.
#' @param parm,level coefficients (names or numbers) and confidence level of
#'   the intervals.
#' @param method for \code{confint}, \code{"profile"} (the default) for
#'   profile-likelihood intervals, as \code{confint()} of a \code{glm} gives
#'   them, from refits over the fit's rows; \code{"Wald"} for the estimate
#'   plus or minus the normal quantile times the standard error, as
#'   \code{\link[stats]{confint.default}} gives them, from the fit alone.
#' @param trace whether \code{profile} reports each coefficient's steps.
#' @param fitted for \code{profile}, a \code{"foldglm"} fit.
#' @param which the coefficients to profile, by number or name.
#' @param alpha,maxsteps,del how far the profile goes, as for
#'   \code{glm}'s profile: until the signed root deviance passes the
#'   \eqn{1 - \alpha}{1 - alpha} quantile (the normal's for
#'   \code{binomial} and \code{poisson}, the square root of
#'   \eqn{F_{1, n - p}}{F(1, n - p)} where the dispersion is estimated), in at
#'   most \code{maxsteps} steps of \code{del} standard errors each way
#'   (\code{zmax} the quantile).
#' @param test \code{"Chisq"} (or \code{"LRT"}), \code{"F"} or \code{"Cp"},
#'   as for \code{\link[stats]{anova.glm}}.
#' @param conf.int,conf.level,exponentiate as for \pkg{broom}'s
#'   \code{tidy} of a \code{glm} fit; the intervals are \code{confint()}'s
#'   default, profile likelihood (Wald's with a covariance asked for).
#' @param ... for \code{foldglm}, \code{\link[stats]{glm.control}}'s
#'   arguments (\code{epsilon}, \code{maxit}, \code{trace}) as
#'   \code{glm} takes them (one given both here and in \code{control} is an
#'   error), and with absorbed fixed effects (\code{y ~ x | fe}) \code{vcov},
#'   \code{type}, \code{fixef_tol}, \code{fixef_max_passes} and
#'   \code{drop_singletons} (see \code{\link{foldglm_fe}}); for \code{confint},
#'   \code{vcov}, \code{type}, \code{cluster} and the other arguments of
#'   \code{vcov}, for Wald intervals from that covariance (profile intervals
#'   take none); for \code{tidy}, the same, for the table's errors and
#'   intervals; for \code{anova}, further nested fits. Any other argument is
#'   an error naming it (and the argument it resembles).
#' @details
#' Every pass of the iterations reads the rows of the first, in any order: it
#' counts the rows it reads and keeps and sums hashes of the values of every
#' column the fit reads (see \code{\link{residuals.foldlm}}), and a pass over
#' other rows or values (a file appended to or changed during the fit, a
#' chunk function that gives other rows) is an error naming the pass, both
#' counts, the source and the columns that changed. A database query without
#' \code{ORDER BY} that gives the rows in another order on every pass reads
#' the same rows. \code{update(fit, more_rows)} checks
#' likewise that the fit's own rows, read again, are the ones it was fitted
#' on. The fit keeps the fingerprint (\code{rows_seen}) for passes after it.
#'
#' The iterations follow \code{glm.fit} step for step: the family's
#' \code{initialize}, \code{eta = linkfun(mustart)}, the deviance from
#' \code{dev.resids}, convergence when \eqn{|dev - dev_{old}| / (|dev| + 0.1)
#' < \epsilon}{|dev - devold| / (|dev| + 0.1) < epsilon}, at most
#' \code{maxit} iterations, step halving when the deviance is not finite or
#' \code{valideta}/\code{validmu} fail, and \code{glm}'s warnings. Each pass
#' evaluates the current coefficients (deviance, validity, Pearson
#' statistic, AIC terms) and, in the same reading, folds the working rows
#' for the next coefficients, so an iteration costs one pass. The null
#' deviance of a model with an intercept and an offset is found, as
#' \code{glm} finds it, by fitting the intercept-only model with the offset
#' from the model's fitted values (more passes); otherwise it is summed in
#' the same passes.
#'
#' \code{confint(fit)} gives profile-likelihood intervals, as
#' \code{confint()} of a \code{glm} does: \code{profile(fit)} refits the
#' model with each coefficient in turn held fixed (its column times the value
#' taken as an offset), at steps of \code{del} standard errors from the
#' estimate, each refit an IRLS fit over the fit's rows starting from the
#' linear predictor of the step before; the interval is where a spline
#' through the signed roots of the deviance increases (over the dispersion
#' where it is estimated) crosses the normal quantiles. The walks of every
#' coefficient and direction go together: the next step of each walk still
#' going is one refit, and those refits iterate together, each pass of the
#' rows serving all of them (\code{attr(profile(fit), "passes")} counts
#' the passes). The rows are read
#' as for \code{anova(fit)} below, all refits through one reader (a file
#' from the pass cache); a chunk function without a \code{reset} argument
#' cannot be read again, and is an error of class
#' \code{"tolvane_error_reread"} that offers \code{method = "Wald"}. The
#' same holds for \pkg{car}'s \code{Anova(fit)}, whose likelihood-ratio
#' (the default) and F tests, type II and III, come from refitted
#' submodels as car's tests of a \code{glm} do (with \code{data} the rows
#' again); \code{test.statistic = "Wald"} comes from the fit alone.
#'
#' \code{anova(fit)} of one fit adds the terms one at a time, as
#' \code{anova.glm}, each model an IRLS fit over the fit's rows (\code{data},
#' or the source the fit keeps, or the data frame its call names). The
#' submodels of \code{anova}, \code{drop1}, \code{add1} (and so of each
#' step of \code{step}) and of \code{Anova} iterate together, from the
#' family's start as \code{glm.fit} fits them: each pass of the rows serves
#' every submodel still iterating, so the passes are as many as the slowest
#' submodel needs (\code{attr(drop1(fit), "passes")}); see
#' \code{\link{update.foldglm}} for refits and \code{drop1}, \code{add1} and
#' \code{step}.
#'
#' The value has class \code{"foldglm"} with components named as
#' \code{glm}'s: \code{coefficients}, \code{deviance}, \code{null.deviance},
#' \code{aic}, \code{df.residual}, \code{df.null}, \code{iter},
#' \code{converged}, \code{boundary}, \code{family}, \code{rank},
#' \code{terms}, \code{xlevels}, \code{contrasts}, and \code{dispersion};
#' \code{factor} holds the last factor solved.
#' @return
#' A \code{"foldglm"} fit; \code{summary} returns an object shaped as
#' \code{summary.glm}'s, \code{predict} a vector or, with \code{se.fit}, a
#' list of \code{fit}, \code{se.fit} and \code{residual.scale}.
#' @seealso
#' \code{\link[stats]{glm}}, \code{\link{foldlm}}; \code{\link{foldglm_fe}} for
#' Poisson and binomial models with absorbed fixed effects
#' (\code{y ~ x | fe1 + fe2}).
#' @examples
#' fit <- foldglm(cbind(ncases, ncontrols) ~ agegp + alcgp, esoph, binomial())
#' summary(fit)
#' all.equal(coef(fit), coef(glm(cbind(ncases, ncontrols) ~ agegp + alcgp,
#'                               binomial(), esoph)))
#'
#' # A CSV file read 20 rows at a time; the first pass caches the design.
#' csv <- tempfile(fileext = ".csv")
#' write.csv(warpbreaks, csv, row.names = FALSE)
#' fit <- foldglm(breaks ~ wool + tension, csv, poisson(), chunk_rows = 20,
#'                xlev = lapply(warpbreaks[c("wool", "tension")], levels))
#' predict(fit, warpbreaks[1:3, ], type = "response", se.fit = TRUE)
#' unlink(csv)
#'
#' # A chunk function that can start again, read on every pass.
#' chunks <- local({
#'   at <- 0
#'   function(reset = FALSE) {
#'     if (reset) { at <<- 0; return(invisible()) }
#'     if (at >= nrow(esoph)) return(NULL)
#'     rows <- (at + 1):min(at + 25, nrow(esoph))
#'     at <<- at + 25
#'     esoph[rows, ]
#'   }
#' })
#' fit0 <- foldglm(cbind(ncases, ncontrols) ~ agegp, chunks, binomial())
#' fit1 <- foldglm(cbind(ncases, ncontrols) ~ agegp + alcgp, chunks, binomial())
#' anova(fit0, fit1, test = "Chisq")
#'
#' # Profile-likelihood intervals from refits (the chunk function read again),
#' # and the Wald intervals from the fit alone.
#' confint(fit1, c("alcgp.L", "alcgp.Q"))
#' confint(fit1, method = "Wald")
#' @aliases print.foldglm print.summary.foldglm coef.foldglm logLik.foldglm nobs.foldglm
#' @aliases deviance.foldglm df.residual.foldglm family.foldglm formula.foldglm
#' @aliases terms.foldglm
#' @order 1
#' @export
foldglm <- function(formula, data, family = stats::gaussian(), weights = NULL,
                    offset = NULL, subset = NULL, na.action = NULL, start = NULL,
                    control = stats::glm.control(), contrasts = NULL, chunk_rows = 100000L,
                    xlev = NULL, tol = NULL, cluster = NULL, cache = NULL,
                    cache_dir = tempdir(), progress = NULL,
                    threads = getOption("tolvane.threads", default_threads()), timeout = NULL,
                    read = NULL, mustart = NULL, etastart = NULL, retries = 0L,
                    checkpoint = NULL, ...) {
  call <- match.call()
  caller <- parent.frame()
  # A text file read without chunk_rows from the caller is cut by size
  # (read_options(chunk_bytes)), as foldlm() cuts it.
  by_bytes <- missing(chunk_rows)
  formula <- check_formula(formula, caller)
  if (missing(data)) arg_fail("data", "is missing")
  # Several models in one formula (c(y1, y2) on the left, sw() or csw() on
  # the right): R/multiple.R.
  if (!is.null(wanted <- multiple_models(formula))) {
    if (!is.null(checkpoint)) {
      arg_fail("checkpoint", "is not available for several models in one formula")
    }
    return(fit_glm_multiple(wanted, call, caller))
  }
  check_glm_order(call, data, caller)
  family <- check_family(family, caller)
  # y ~ x | fe: fixed effects absorbed (R/fe_glm.R).
  if (fe_has_bar(formula)) {
    unused <- c(mustart = !missing(mustart), etastart = !missing(etastart), cache = !is.null(cache),
                tol = !is.null(tol), checkpoint = !is.null(checkpoint))
    if (any(unused)) {
      arg_fail(names(which(unused))[1L],
               "is not available with absorbed fixed effects (y ~ x | fe)")
    }
    fit <- fe_foldglm(call, formula, data, family, substitute(weights), substitute(offset),
                      substitute(subset), na.action, contrasts, xlev, control,
                      check_chunk_rows(chunk_rows), read, check_threads(threads), progress,
                      by_bytes, caller, cluster, start, ...)
    return(fit)
  }
  # glm.control()'s arguments (epsilon, maxit, trace) in `...` as glm()
  # takes them, or in `control`; anything else is an error.
  control_args <- names(formals(stats::glm.control))
  reject_dots("foldglm()", c(setdiff(names(formals(foldglm)), "..."), control_args), ...,
              allowed = control_args)
  control <- glm_control(control, list(...))
  chunk_rows <- check_chunk_rows(chunk_rows)
  if (is.null(tol)) tol <- min(1e-7, control$epsilon / 1000)
  tol <- check_tol(tol)
  xlev <- check_named_list(xlev, null_ok = TRUE, what = "a named list of factor levels")
  if (!is.null(start) && !isTRUE(checkmate::check_numeric(start, any.missing = FALSE))) {
    abort_check(start, "start", rlang::current_env(),
                "must be a numeric vector of starting coefficients without NA")
  }
  cache <- check_flag(cache, null_ok = TRUE, hint = "NULL caches a file's or a database's rows")
  cluster <- check_cluster(cluster)
  if (!is.null(checkpoint) && is.null(cluster) && !is_partitioned(data)) {
    arg_fail("checkpoint", paste("keeps the states of partitions: give the data as several files,",
                                 "chunk functions or data frames, or a cluster"))
  }
  checkpoint <- check_checkpoint(checkpoint)
  threads <- fit_thread_count(check_threads(threads), threads_given(missing(threads)),
                              fit_rows_per_thread(data, cluster, chunk_rows, by_bytes))
  timeout <- check_timeout(timeout)
  retries <- check_retries(retries)
  progress <- glm_progress_wanted(progress)
  cache_dir <- check_cache_dir(cache_dir)
  read <- check_read_options(read, call = rlang::current_env())
  # weights, offset and subset are evaluated in the data, as glm() does.
  request <- glm_request(formula, weights = substitute(weights), offset = substitute(offset),
                   subset = substitute(subset), na.action = na.action, contrasts = contrasts,
                   xlev = xlev, env = caller, data = data)
  # Evaluated in the rows, as glm() evaluates them (R/glm_design.R).
  request$mustart <- substitute(mustart)
  request$etastart <- substitute(etastart)
  read <- read_for_request(read, list(xlev = xlev, formula = formula), numeric_response = FALSE)
  setup <- list(request = request, family = family, chunk_rows = chunk_rows, threads = threads,
                timeout = timeout, read = read, chunk_by_bytes = by_bytes, retries = retries)
  # A multiple estimation asks for the checked arguments of each model's
  # call, to fit the models together (fit_glm_multiple()).
  if (isTRUE(glm_prepare_only$on)) {
    return(list(data = data, setup = setup, start = start, control = control, tol = tol,
                cluster = cluster, cache = cache, cache_dir = cache_dir, progress = progress))
  }
  fit <- foldglm_run(data, setup, start, control, tol, cluster, cache, cache_dir, progress,
                     checkpoint = checkpoint)
  fit$call <- call
  fit
}

glm_prepare_only <- new.env(parent = emptyenv())
glm_prepare_only$on <- FALSE

# What foldglm() would fit for `call` (evaluated in `env`), its arguments
# checked, without fitting it.
glm_prepared <- function(call, env) {
  glm_prepare_only$on <- TRUE
  on.exit(glm_prepare_only$on <- FALSE, add = TRUE)
  eval(call, env)
}

# glm.control() of `control` and the control arguments given in `...`; one
# given both ways is an error, not a silent choice of one.
glm_control <- function(control, dots) {
  if (!is.list(control)) arg_fail("control", "must be a list, such as glm.control(maxit = 50)")
  both <- intersect(names(control)[!vapply(names(control), function(a) {
    identical(control[[a]], formals(stats::glm.control)[[a]])
  }, NA)], names(dots))
  if (length(both)) {
    arg_fail(both[1L], sprintf("is given both in 'control' and as an argument: give it once"))
  }
  control[names(dots)] <- dots
  tryCatch(do.call(stats::glm.control, as.list(control)), error = function(e) {
    abort_argument(sprintf("control: %s", conditionMessage(e)), argument = "control")
  })
}

# The fit itself, given the checked arguments; update() comes back here.
# `checkpoint`, a directory for the passes' states of partitions
# (R/glm_checkpoint.R).
foldglm_run <- function(data, setup, start, control, tol, cluster, cache, cache_dir, progress,
                        checkpoint = NULL) {
  partitioned <- !is.null(cluster) || is_partitioned(data)
  # Besides its lines, progress shows the package's bar for each pass read
  # here (not on workers).
  setup$bars <- progress_wanted(progress)
  if (is.data.frame(data) && nrow(data) == 0L) abort_data("'data' holds no rows")
  # Partitions on a socket cluster or the future framework's workers are
  # served by workers that keep their rows for the whole fit (R/glm_workers.R).
  workers <- partitioned && glm_workers_ok(cluster)
  base_dir <- cache_dir
  # Files and databases are cached by default, chunk functions (often
  # cheap to read) are not, except by the workers that keep their rows; a
  # data frame is in memory already.
  if (is.null(cache)) {
    cache <- if (workers) {
      !is.data.frame(data)
    } else if (partitioned && !is.data.frame(data)) {
      all(vapply(if (is.list(data)) data else as.list(data), is.character, NA))
    } else {
      !is.data.frame(data) && !is.function(data)
    }
  }
  cache <- check_flag(cache, hint = "NULL caches a file's or a database's rows",
                      call = "foldglm()")
  if (cache && is.data.frame(data)) {
    arg_fail("cache", paste("applies to data read from a source: a data frame is held in",
                            "memory (on a cluster, each worker keeps its part)"))
  }
  if (cache) {
    # The fit's own directory for its cache files, removed however the fit
    # ends (see cache_fit_dir()).
    fit_dir <- cache_fit_dir(cache_dir)
    on.exit(fit_dir$remove(), add = TRUE)
    cache_dir <- fit_dir$path
  }
  if (partitioned) {
    model <- NULL
    extras <- NULL
    if (is.data.frame(data)) {
      # Every partition codes the factors alike: the model comes from the
      # whole frame, and its weights, offset and subset go with its rows.
      extras <- frame_extras(setup$request, data)
      model <- glm_describe_frame(setup$request, data, extras)$description
    }
    parts <- make_partitions(data, extras, cluster_size(cluster))
    ck <- if (!is.null(checkpoint)) glm_checkpoint_for(checkpoint, parts, setup)
    kept_model <- FALSE
    if (!is.null(ck) && is.null(model)) {
      model <- glm_checkpoint_read(ck, parts, 0L, NULL)
      kept_model <- !is.null(model)
    }
    reader <- if (workers) glm_worker_reader_for(parts, setup, cluster, model, cache, base_dir)
    if (is.null(reader)) {
      reader <- glm_partition_reader(parts, setup, cluster, model,
                                     cache_dir = if (cache) cache_dir)
    }
    if (!is.null(ck)) {
      if (!kept_model) glm_checkpoint_write(ck, 0L, NULL, reader$model())
      reader <- glm_checkpoint_reader(reader, ck, parts)
    }
  } else if (is.data.frame(data)) {
    reader <- glm_frame_reader(data, setup)
  } else {
    if (inherits(data, "DBIResult")) {
      arg_fail("data", paste("is a database result set already sent, which can be read once",
                             "only, and a fit reads its data on every iteration: give",
                             "db_source(con, query = \"SELECT ...\") so the query can be run",
                             "again"))
    }
    # The fit's own text source: cut by size unless chunk_rows was given,
    # parsed on the fit's threads (partitions, and the passes after the
    # fit, read with setup$read as it is).
    fit_read <- setup$read
    fit_read$chunk_by_bytes <- isTRUE(setup$chunk_by_bytes)
    fit_read$parse_threads <- setup$threads
    source <- chunk_source(data, setup$chunk_rows, fit_read, setup$bars)
    on.exit(source$close(), add = TRUE)
    # Without a cache every pass starts the source again: find out now, not
    # after the first pass, whether it can.
    if (!cache) source$reset()
    t0 <- proc.time()[["elapsed"]]
    reader <- glm_source_reader(source, setup, cache = cache, cache_dir = cache_dir)
    glm_note(progress, sprintf("model described from the data (levels, columns), %.2f s",
                               proc.time()[["elapsed"]] - t0))
  }
  on.exit(reader$close(), add = TRUE, after = FALSE)
  model <- reader$model()

  m <- glm_fit_machine(model, setup, start, control, tol, progress, isTRUE(reader$in_memory), data)
  while (!m$done()) m$take(reader$run(m$ctx()))
  m$result()
}

# One foldglm() fit of a described model as a machine of glm_irls_together()
# (see glm_irls_machine()): the iterations, then with an intercept and an
# offset the null model's from the fit's fitted values, then the fit.
glm_fit_machine <- function(model, setup, start, control, tol, progress, in_memory, data) {
  # glm.fit's check of the length, and of the names when named.
  start <- glm_check_start(start, model$colnames)
  init <- if (is.null(start)) list(type = "initialize") else list(type = "start", start = start)
  # Every pass reads the rows of the first (R/fingerprint.R): data that
  # change during the fit are an error, not coefficients of other rows.
  label <- source_label(data)
  expected <- NULL
  current <- glm_irls_machine(setup$family, control, NULL, init, tol, null_mu = "auto",
                              progress, in_memory = in_memory, threads = setup$threads)
  main <- NULL
  fit <- NULL
  take <- function(acc) {
    if (is.null(expected)) {
      expected <<- acc$rows_seen
    } else if (acc$finite) {
      check_pass_rows(expected, acc$rows_seen, sprintf("foldglm, %s", current$ctx()$label), label)
    }
    current$take(acc)
    if (!current$done()) return(invisible())
    if (is.null(main)) {
      main <<- current$result()
      main$init <<- init
      # The null deviance: with an intercept and an offset, glm() fits the
      # intercept-only model from the model's fitted values (more passes,
      # of which only the deviance is wanted: no statistics pass);
      # otherwise the passes after the first summed it.
      if (model$intercept && main$first$has_offset) {
        current <<- glm_irls_machine(setup$family, control, 1L,
                                     list(type = "fitted", beta = main$sol$coef), tol,
                                     null_mu = NULL, progress, what = "null deviance: ",
                                     in_memory = in_memory, threads = setup$threads,
                                     statistics = FALSE)
        return(invisible())
      }
      fit <<- glm_finish(main, model, setup, control, tol, main$acc$nulldev, data)
      return(invisible())
    }
    null_fit <- current$result()
    if (!null_fit$converged) {
      tolvane_warn("fitting to calculate the null deviance did not converge -- increase 'maxit'?",
                   "data")
    }
    fit <<- glm_finish(main, model, setup, control, tol, null_fit$acc$dev, data)
    invisible()
  }
  list(ctx = function() current$ctx(), done = function() !is.null(fit), take = take,
       result = function() fit)
}

# glm() takes (formula, family, data), foldglm() (formula, data, family):
# a family given second is named as such, with the call to write instead.
check_glm_order <- function(call, data, env) {
  # A family function (binomial) is told by its link argument, without
  # calling it: a chunk function given as data must not be called here.
  is_family <- inherits(data, "family") ||
    (is.function(data) && "link" %in% names(formals(data)))
  if (!is_family) return(invisible(NULL))
  args <- as.list(call)
  fixed <- if (!is.null(args$family)) {
    sprintf(" (here %s(%s, %s, %s))", deparse1(args[[1L]]), deparse1(args$formula),
            deparse1(args$family), deparse1(args$data))
  } else {
    ""
  }
  arg_fail("data",
           sprintf(paste("is a family, %s: foldglm(formula, data, family) takes the data second,",
                         "where glm(formula, family, data) takes the family"),
                           deparse1(args$data)),
           hint = sprintf("give the data second and the family third%s, or name the arguments",
                          fixed))
}

check_family <- function(family, env) {
  if (is.character(family)) {
    family <- tryCatch(get(family, mode = "function", envir = env), error = function(e) {
      arg_fail("family", sprintf("'%s' is not a family", family))
    })
  }
  if (is.function(family)) family <- family()
  if (!inherits(family, "family") || is.null(family$family)) {
    arg_fail("family", "must be a family such as binomial() or poisson(link = \"log\")")
  }
  family
}

# Assembles the fit from the last pass of the iterations.
glm_finish <- function(main, model, setup, control, tol, nulldev, data) {
  family <- setup$family
  acc <- main$acc
  first <- main$first
  sol <- main$sol
  p <- length(model$colnames)
  keep <- sol$keep
  rank <- sol$rank
  coef <- rep(NA_real_, p)
  names(coef) <- model$colnames
  coef[keep] <- sol$coef[keep]
  rinv <- sol$rinv
  if (rank > 0L) dimnames(rinv) <- list(model$colnames[keep], NULL)

  if (!main$converged) tolvane_warn("glm.fit: algorithm did not converge", "data")
  if (main$boundary) tolvane_warn("glm.fit: algorithm stopped at boundary value", "data")
  if (family$family == "binomial" && acc$mu01) {
    tolvane_warn("glm.fit: fitted probabilities numerically 0 or 1 occurred", "data")
  }
  if (family$family == "poisson" && acc$mu0) {
    tolvane_warn("glm.fit: fitted rates numerically 0 occurred", "data")
  }

  dev <- acc$dev
  # Counts are integers as glm's are.
  n_ok <- as_count(first$n_ok)
  df_residual <- as_count(n_ok - rank)
  df_null <- as_count(n_ok - as.integer(model$intercept))
  aic <- glm_aic_total(family, acc$aic, first$n_rows, dev) + 2 * rank
  free_dispersion <- !family$family %in% c("poisson", "binomial")
  dispersion <- if (!free_dispersion) 1 else if (df_residual > 0) acc$pearson / df_residual else NaN

  structure(
    list(coefficients = coef,
         aliased = stats::setNames(!seq_len(p) %in% keep, model$colnames),
         rank = rank,
         rinv = rinv,
         factor = list(R = sol$R, z = sol$z, rss = NA_real_),
         family = family,
         deviance = dev,
         null.deviance = nulldev,
         aic = aic,
         dispersion = dispersion,
         pearson = acc$pearson,
         zero_working = acc$zero_working,
         df.residual = df_residual,
         df.null = df_null,
         nobs = n_ok,
         n_rows = first$n_rows,
         n_dropped = first$dropped,
         rows_seen = first$rows_seen,
         rows_by_partition = first$rows_by_partition,
         iter = main$iter,
         converged = main$converged,
         boundary = main$boundary,
         offset = first$has_offset,
         assign = model$assign,
         terms = model$terms,
         xlevels = model$xlevels,
         contrasts = model$contrasts,
         description = model,
         setup = setup,
         control = control,
         tol = tol,
         # Where the last factor was folded (see glm_working_eta()).
         working = list(beta = main$beta_w, init = main$init),
         # What update() reads again: a path or a chunk function; a data
         # frame is found again through the call.
         source = if (!is.data.frame(data)) data),
    class = "foldglm")
}

# Whether to report: NULL means getOption("tolvane.progress"), by default
# in interactive sessions only.  Asked for (the argument or the option), the
# lines start at once; by default they start only once the fit has run as
# long as the package's bar waits before it shows (cli's
# cli.progress_show_after, two seconds), so that a quick fit stays quiet.
glm_progress_wanted <- function(progress, call = rlang::caller_env()) {
  asked <- !is.null(progress) || !is.null(getOption("tolvane.progress"))
  if (is.null(progress)) progress <- getOption("tolvane.progress", rlang::is_interactive())
  progress <- check_flag(progress, hint = "its default is the option 'tolvane.progress'",
                         arg = "progress", call = call)
  structure(progress, after = if (asked) 0 else getOption("cli.progress_show_after", 2),
            since = proc.time()[["elapsed"]])
}

# One progress line, if progress is wanted and its wait is over.
glm_note <- function(progress, text) {
  if (!isTRUE(as.vector(progress))) return(invisible(NULL))
  waited <- proc.time()[["elapsed"]] - (attr(progress, "since") %||% -Inf)
  if (waited >= (attr(progress, "after") %||% 0)) message(text)
  invisible(NULL)
}

# One progress line per pass: deviance, relative change and seconds.
glm_progress <- function(progress, what, iter, dev, change, seconds) {
  glm_note(progress, sprintf("%siteration %d: deviance %.10g%s, %.2f s", what, iter, dev,
                             if (is.na(change)) "" else sprintf(", change %.3g", change), seconds))
}
