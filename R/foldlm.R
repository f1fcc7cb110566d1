# foldlm(): a linear model fitted by folding its data into a triangular factor
# chunk by chunk.  The fit keeps the factor R of the (weighted) model matrix,
# its transformed response z and the residual sum of squares accumulated from
# the folded responses; everything else is derived from those.

#' Linear models fitted by folding data in chunks
#'
#' @description
#' Fits a linear model by folding its data, chunk by chunk, into the
#' triangular factor of the model matrix. Data larger than memory is fitted in
#' one pass: from a data frame, a CSV file, a database result set or a
#' function that returns the next chunk.
#' @param formula a model formula with a response, as for \code{\link{lm}}
#'   (or a string holding one); several responses in \code{c()} and
#'   stepwise right-hand sides (\code{sw()}, \code{csw()}, ...) fit several
#'   models from one read (\code{\link{foldlm_multi}}); several responses in
#'   \code{cbind()} fit one model of them all, as \code{lm()}'s
#'   \code{"mlm"} (\code{\link{foldlm_mlm}}). Offsets (\code{offset(log(x))}),
#'   \code{C(g, contr.sum)}, \code{factor(x)}, \code{poly()}, \code{scale()},
#'   \code{splines::ns()} and \code{splines::bs()} work as with \code{lm};
#'   see Details for how their levels and bases are fixed. \code{y ~ x | endo
#'   ~ z} (and \code{y ~ x | fe | endo ~ z}, with absorbed effects) fits
#'   instrumental variables by two-stage least squares: see
#'   \code{\link{first_stage_f}}.
#' @param data a data frame; a path to a delimited text file with a header
#'   line (CSV, TSV, \code{;} with a decimal comma; plain, \file{.gz},
#'   \file{.bz2}, \file{.xz} or a \file{.zip} of one file: see
#'   \code{\link{read_options}}), or a connection to one; a directory of
#'   \file{.rds} files, each a data frame, read one file per chunk in file-name
#'   order; \code{\link{db_source}(con, query = ...)} or a \pkg{dbplyr} table,
#'   fetched \code{chunk_rows} rows at a time; a DBI result set from \code{dbSendQuery}, fetched
#'   \code{chunk_rows} rows at a time; or a function returning the next chunk
#'   as a data frame and \code{NULL} at the end. Data in partitions is a
#'   character vector of several CSV paths, or a list of paths, chunk
#'   functions, data frames or \code{\link{db_source}()}s (on a cluster,
#'   made with \code{connect}): each is folded on its own and the fits are
#'   merged. A chunk function with a \code{reset} argument is started from its
#'   first chunk before it is read (as \code{foldglm} does), wherever a caller
#'   left it. Without \code{data}, as for \code{lm}, the formula's variables
#'   (and those of \code{weights}, \code{offset} and \code{subset}) are taken
#'   from the formula's environment.
#' @param weights \code{NULL}; an expression evaluated in the data as
#'   \code{lm} evaluates it (\code{weights = w} for a column \code{w}), which
#'   with a source read in chunks is evaluated in every chunk; a numeric
#'   vector with one value per row of a data frame; or a one-sided formula
#'   (\code{~ w}). Weights must be non-negative and finite; rows with a
#'   missing weight are dropped.
#' @param chunk_rows rows read at a time from a file, connection, result
#'   set: 100,000 by default, as for every function of the package that
#'   reads rows (\code{update}, \code{foldglm}, the passes of
#'   \code{residuals} and the others). When it is not given, a delimited
#'   text file is read in chunks of about \code{read_options(chunk_bytes = )}
#'   bytes of whole records instead (by default 4 MiB per thread of
#'   \code{threads}, from 8 to 32 MiB and at most an eighth of a plain file),
#'   whatever their count of rows. The fit then holds two chunks' bytes and
#'   one chunk's parsed columns and model matrix: a few times the chunk's
#'   size, so with the default never more than a few times 32 MiB, whatever
#'   the file's length or the threads (about 300 MB at the peak on eight
#'   threads for a 12-column file, R included; see
#'   \code{\link{read_options}}). A data frame in memory is folded whole
#'   in cache-sized blocks of rows, as by \code{\link{foldlm.fit}}: each
#'   block's design is built in the native loop from the frame's columns
#'   when the model is numeric columns (transformations included), matrix
#'   columns (\code{poly()}, \code{splines::ns()}, \code{bs()}, a matrix in
#'   the data), factors with treatment or sum contrasts, their two-way
#'   interactions, weights and offsets; otherwise one model matrix is built
#'   and folded.
#' @param xlev a named list of factor levels fixed before the data is read,
#'   named by the model's variable (as in \code{fit$xlevels}:
#'   \code{"g"}, \code{"factor(Month)"}) or by the data column it is made
#'   from (\code{"Month"}). A value outside them is an error naming the
#'   chunk; levels no row has are dropped as \code{lm} drops them. Names that
#'   match no factor of the model are ignored with a warning naming them.
#' @param tol a column is aliased when the magnitude of its diagonal element
#'   in the factor is at most \code{tol} times the length of the column
#'   (what the column adds to the columns before it, relative to its
#'   length). The default is \code{lm}'s, which judges the same measure:
#'   the same columns are aliased. A smaller \code{tol} (\code{1e-10})
#'   keeps columns \code{lm} declares aliased, as \code{lm(tol = 1e-10)}
#'   does, for example the high powers of a raw polynomial.
#' @param cluster \code{NULL}, or a cluster from the \pkg{parallel} package
#' (\code{makeCluster}, forked or PSOCK, on one host or several). A data
#' frame is split into one partition of rows per worker; other partitioned
#' data is shared out a partition at a time, or, with at least two
#' partitions a worker and no \code{timeout}, as one run of consecutive
#' partitions to each worker, which folds them in turn and merges their
#' states in partition order before it replies (the runs depend on the
#' number of partitions and workers only, so the fit does not depend on
#' which worker ends first; with \code{retries}, a partition of a run that
#' fails is sent again on its own). On a cluster whose workers
#' are reached by sockets (\code{makePSOCKcluster}, \code{makeForkCluster},
#' \pkg{parallelly}'s \code{makeClusterPSOCK}) each partition is a future
#' of the \pkg{future} package on one worker of the cluster, whatever
#'   \code{future::plan()} is (the plan is left alone); the warnings and
#'   messages of a partition reach the caller as they do without a cluster,
#'   and the workers' global environments are left as they were. Each worker
#'   needs \pkg{tolvane} (and, on such a cluster, \pkg{future}) installed,
#'   and files must be readable at the same paths on every host. Without the
#'   \pkg{future} package, or on clusters of other kinds, the partitions are
#'   shared out by \code{parallel::clusterApplyLB()}, without
#'   \code{timeout}. \code{"future"} shares the partitions out through the
#'   \pkg{future} framework instead, on the workers of the current
#'   \code{future::plan()} (\code{multisession}, \code{cluster} of hosts,
#'   a batch scheduler through \pkg{future.batchtools}), one future per
#'   partition (or per run of consecutive partitions, as on a cluster, where
#'   the plan has a finite number of workers and at least two partitions
#'   each).
#' @param threads how many threads the native loop folds a data frame's
#'   rows (building their design from its columns, see \code{chunk_rows}),
#'   or each chunk of a source read in chunks (and of every
#'   partition), on (each thread a contiguous range of rows, merged in range
#'   order): a given count gives the same coefficients bit for bit on every
#'   run, and any count agrees with one thread to rounding. A delimited text
#'   file is also parsed on as many threads (\code{fread}'s \code{nThread}),
#'   and the passes after the fit (residuals, leverages, robust covariances
#'   with \code{data}) read it on the fit's threads. Without the argument,
#'   the option \code{tolvane.threads}; without the option, as many threads
#'   as data.table uses (\code{data.table::getDTthreads()}), at most
#'   \env{OMP_THREAD_LIMIT} and at most 2 where R CMD check's
#'   \env{_R_CHECK_LIMIT_CORES_} is set, and no more than one per 10,000 rows
#'   of a data frame or of a chunk of \code{chunk_rows} rows (fewer rows a
#'   thread gain nothing, and one thread keeps every digit an
#'   ill-conditioned design has), and one with a \code{cluster} (its
#'   workers are the fit's parallelism). A count given is used as given;
#'   the fit keeps it as \code{fit$threads}.
#' @param timeout \code{NULL} (no limit) or the seconds a cluster worker
#' or a future may take over one partition; past it the call stops with an
#' error naming the partition and the worker. With a timeout each
#' partition is sent on its own, so that its deadline is its own. On a \pkg{parallel} cluster
#' each worker must also answer a trivial future within it before its
#' first partition is sent, so that a stopped worker cannot block the
#' sending of a data frame's rows. With \code{"future"} it
#'   covers a partition once its future runs: a worker of a
#'   \code{multisession} or \code{cluster} plan that is stopped before a
#'   future is sent to it blocks the future framework itself.
#' @param retries for data in partitions: how many more times a partition
#'   whose read or fold failed (a database query cut off, a file that could
#'   not be read, a chunk function's error) is read again from its start, on
#'   another worker of a cluster where one is free, before the fit fails; a
#'   partition that fails every time is an error holding the error of each
#'   try. In one process a chunk function is read again only if it has a
#'   \code{reset} argument (it would otherwise go on where it stopped); on a
#'   cluster or through futures each try gets the caller's copy of it, from
#'   its start. On a \pkg{parallel} cluster of socket workers a worker that
#'   dies, cannot be reached or exceeds \code{timeout} is set aside for the
#'   rest of the call (and for later calls, which find it out of step) and
#'   its partition is read by another; the fit stops only when no worker is
#'   left. Without retries such a worker stops the fit, and the cluster has
#'   to be restarted. Not for fits with fixed effects.
#'   Before its first partition, every worker of a \pkg{parallel} cluster
#'   (or each future, as it starts) must have the caller's version of
#'   \pkg{tolvane}: another version is an error of class
#'   \code{"tolvane_error_version"}.
#' @param subset an expression evaluated in the data giving the rows to use,
#'   as for \code{lm}: a logical condition (\code{subset = age > 30}) with
#'   any source, or also row numbers with a data frame.
#' @param na.action \code{na.omit} (the default of
#'   \code{getOption("na.action")}), \code{na.exclude} or \code{na.fail}, as
#'   a function or its name. \code{na.fail} stops at the first row with a
#'   missing value, naming its chunk and row.
#' @param offset an expression evaluated in the data (\code{offset =
#'   log(exposure)}), or a vector with one value per row of a data frame; it
#'   adds to any \code{offset()} terms of the formula.
#' @param contrasts a named list of contrasts for factors, as the
#'   \code{contrasts} argument of \code{lm}
#'   (\code{list(g = "contr.sum")}).
#' @param read settings of the reader of delimited text files (delimiter,
#'   decimal mark, missing-value spellings, column types...):
#'   \code{\link{read_options}()} or a list of its arguments. Other sources
#'   ignore it. With data in partitions every file is read with the same
#'   settings. The fit keeps them: passes over the data after the fit
#'   (\code{residuals}, \code{vcov(type = )}, ...) read it with the same
#'   settings unless given others (\code{read = }).
#' @param progress whether to show a progress bar (rows and chunks folded,
#'   rows per second and, for an uncompressed file, the share of its bytes
#'   read); \code{NULL} takes \code{getOption("tolvane.progress")}, which
#'   defaults to \code{interactive()}. The bar appears only for fits that take
#'   more than a couple of seconds.
#' @param refine \code{TRUE} reads the rows again after the fold and
#'   refines the coefficients: the residuals and \code{crossprod(X, w * r)}
#'   are computed with products split exactly and sums carried in two
#'   doubles, and the correction is solved with the folded factor. One pass
#'   serves a well-conditioned design; an ill-conditioned one is read again
#'   while a further correction would still change the coefficients (at most
#'   four passes; \code{fit$refine_passes} says how many were taken). The
#'   coefficients are then the least-squares solution of the model matrix
#'   to nearly every digit whatever the chunk size (the digits of the fold
#'   alone depend on how the rows were cut into chunks). The covariance,
#'   residual sum of squares and factor are the fold's; \code{update} and
#'   \code{merge} solve the folded factor again. The data must be readable
#'   again (a data frame, a file, a database table, a chunk function that
#'   can start again). It costs one pass over the data or a few more.
#' @param checkpoint for data in partitions: \code{NULL}, or a directory
#'   (made if it is not there) to which each partition's state (its factor,
#'   sums, levels and row fingerprint) is written as soon as the partition
#'   is folded, by its worker where the worker reaches the directory and
#'   otherwise once the state comes back. A later call with the same model,
#'   partitions and \code{checkpoint} reads only the partitions whose state
#'   is not there: a fit stopped by a failed partition or a dead worker goes
#'   on from the partitions done. A state written by another version of
#'   tolvane, for another model (formula, weights, offset, subset,
#'   \code{na.action}, contrasts, \code{xlev}) or for other data (a file's
#'   path, size or time; a data frame's rows; a chunk function's code; a
#'   database source's query) is refused with an error, never merged. The
#'   states are kept after the fit; remove the directory to fold every
#'   partition again. Not for fits with fixed effects, \code{split} or
#'   several models in one formula.
#' @param cache for one delimited file: \code{FALSE} (the default), or
#'   \code{TRUE} or a directory path to keep the columns the fit reads (its
#'   raw chunks, as blocks of their bytes, a text column as codes and its
#'   distinct strings) in a pass cache beside the fit, in a directory of
#'   its own made inside \code{tempdir()} or the directory given. The passes
#'   called later with \code{data} = the same file and the fit's read
#'   settings (\code{residuals}, \code{hatvalues}, \code{cooks.distance},
#'   \code{vcov(fit, type = "HC1", data = )}, ...) read those blocks instead
#'   of parsing the file again (a clustered covariance whose variables the
#'   fit did not read parses the file). The fit's file must be as it was
#'   (same size and time of change) and the cache as it was written: a
#'   changed file or a cut, grown or changed cache is an error naming it,
#'   and the rows read from the cache still pass the fit's fingerprint
#'   check. The cache takes the disk space of the columns read (8 bytes per
#'   number); it is removed when the fit fails, when the last copy of the
#'   fit is garbage collected, or when the session ends. A covariance asked
#'   for at fit time (\code{vcov =}) makes a cache for its own pass from a
#'   file, removed when the fit ends unless \code{cache} keeps it. Not for
#'   fits with fixed effects, instruments, \code{split}, partitions or
#'   \code{cluster}.
#' @param split,fsplit a one-sided formula naming a variable of the data
#'   (\code{~ g}, or its name as a string): the model, or every model of a
#'   multiple estimation, is fitted on the rows of each level of \code{g};
#'   \code{fsplit} fits it on all the rows first. The result is a
#'   \code{"\link{foldlm_multi}"} list named by sample
#'   (\code{"sample: g = a"}). A source is read once. Each fit keeps its
#'   sample as its subset, so the passes after it (\code{residuals(fit, data
#'   = )}, \code{vcov(fit, type = "HC1", data = )}, \code{update}) read that
#'   level's rows alone.
#' @param ... for a formula with fixed effects (\code{y ~ x | fe}) only:
#' \code{vcov} (with \code{type}), \code{fixef_tol},
#' \code{fixef_max_passes}, \code{dummy_levels} and
#' \code{drop_singletons}, see \code{\link{fixef}} (which also says how
#' such a fit from a stream reads the source once, keeping each row's
#' values and level codes, one 32-bit integer per effect, in a file in
#' \code{tempdir()} for the later passes); for instrumental
#' variables (\code{y ~ x | endo ~ z}) \code{vcov} (see
#' \code{\link{first_stage_f}}), and with absorbed effects their settings
#' too; any other formula takes \code{vcov} alone: a robust covariance
#' (\code{"hetero"}, \code{"HC0"} to \code{"HC3"}, \code{~ g},
#' \code{~ g1 + g2}) computed with the fit by one more pass over its rows
#' (from the pass cache for a file, see \code{cache}), and then the fit's
#' own: \code{vcov(fit)}, \code{summary(fit)} and \code{confint(fit)} use
#' it, \code{vcov(fit, vcov = "iid")} gives the classical one, and rows
#' folded in by \code{update} leave it behind. Otherwise the covariance is
#' chosen after the fit: \code{summary(fit, vcov = "hetero", data = d)}.
#' An argument of neither is an error naming it and the argument it
#' resembles. For the methods, unused.
#'
#' The covariance is iid by default, for every fit, as \code{lm}'s: the
#' peer packages' fixed-effects regressions cluster by the first effect by
#'   default instead, which here is \code{vcov = ~ firm}. The same words
#'   (\code{"iid"}, \code{"hetero"}, \code{"HC0"} to \code{"HC3"},
#'   \code{~ g}, \code{~ g1 + g2}, and sandwich's \code{type =} and
#'   \code{cluster =}) choose it in \code{vcov()}, \code{summary()},
#'   \code{confint()} and \code{lmtest::coeftest(fit, vcov. = vcov, ...)}
#'   of every fit, and each printed summary names the covariance its
#'   standard errors use.
#' @param x a \code{"foldlm"} fit.
#' @param y for \code{merge}, a second \code{"foldlm"} fit.
#' @details
#' The fit is the fit of \code{lm} on all the rows, whatever the source,
#' the chunk size or the partitioning: the same coefficients (with the same
#' names), standard errors, residual scale, \eqn{R^2} and F statistic, and
#' the same predictions.
#'
#' \emph{Factor levels and contrasts.} A data frame in memory is described
#' whole, as \code{lm} describes it: levels are those of each factor column
#' (or the sorted values of a character column), without the levels no row
#' keeps, and the contrasts are those \code{lm} uses (a factor's own
#' \code{contrasts} attribute, \code{C()}, the \code{contrasts} argument,
#' polynomial contrasts for ordered factors, treatment contrasts otherwise).
#' Its design is built once (in the native loop, see \code{chunk_rows}). From a CSV file, a
#' connection, a database
#' result set or a chunk function, levels are discovered while the chunks
#' are read: a chunk may bring a level not seen before (a file sorted by
#' group is the common case) and the fit goes on. The chunks are folded in a
#' coding with one column per level seen, and at the end the factor is
#' mapped exactly to the coding \code{lm} would give the whole data: the
#' same level order (the column's own levels, or sorted values;
#' \code{factor(Month)} sorts numbers as numbers), unused levels dropped,
#' the same baseline and contrasts. A column read as text from a file or
#' database has no declared level order, so its levels are sorted: give
#' \code{xlev} to keep another order, and write ordered factors in the
#' formula (\code{ordered(size, levels = c("S", "M", "L"))}). A chunk sees
#' only its own rows: a factor whose levels depend on the rows it is made
#' from (\code{cut(x, 3)}, whose breaks come from the range of \code{x}) is
#' an error naming it (give \code{breaks}), and \code{relevel(factor(g),
#' "c")} fails on a chunk without \code{"c"} (write \code{g} with
#' \code{xlev = list(g = c("c", "a", "b"))}).
#'
#' \emph{Data-dependent terms} (\code{poly()}, \code{scale()},
#' \code{splines::ns()}, \code{splines::bs()}) take one basis for the whole
#' fit. For a data frame in memory it comes from the whole frame, so the fit
#' is that of \code{lm}. From other sources, \code{poly(x, degree)} and
#' \code{scale(x)} of one variable get the basis \code{lm} computes from
#' every row: they are folded as powers of \code{x} whose sums are kept,
#' and mapped exactly to the basis at the end. The knots of \code{ns()} and
#' \code{bs()} (and the basis of any other data-dependent term) come from
#' the first chunk with rows to fold, with a warning that names the terms:
#' give the basis explicitly (\code{ns(x, knots = , Boundary.knots = )},
#' \code{bs(x, knots = , Boundary.knots = )}) to fit exactly the model you
#' mean. Partitions use one basis: that of the whole data frame, or for
#' those terms that of the first partition with rows (the other partitions
#' are folded again with it when their own first chunks gave another).
#' \code{merge} of fits whose bases differ (fits of two data frames with
#' \code{poly()}, or streamed fits with \code{ns()} knots from different
#' first chunks) is an error naming the term; streamed fits with
#' \code{poly()} or \code{scale()} merge into the fit of all their rows.
#'
#' Rows with a missing value in a model variable, the weights or the offset
#' are dropped and counted (\code{na.omit}, \code{na.exclude}); a fit in
#' which every row is dropped is an error, as for \code{lm}. Every chunk
#' after the first is checked against the first's variable classes before
#' any model matrix is built from it (a number column that arrives as text
#' is an error naming the chunk and the variable). Aliased columns get
#' \code{NA} coefficients, as with \code{lm}; a column's length is measured
#' with a scaled norm, so columns of any magnitude are judged alike.
#'
#' With a cluster, or data in partitions, the fits of the partitions are
#' merged in partition order. The factor levels of a data frame are fixed
#' from the whole frame before it is split; partitions of files and
#' functions may see different levels, and are mapped to the levels of all
#' of them when merged. An
#' error in any partition, or a worker that dies, stops the call with a
#' message naming the partition and the worker; nothing is returned
#' half-merged. A worker that died, was stopped or timed out leaves a
#' \pkg{parallel} cluster out of step: the message says so, and a later call
#' on the same cluster stops (within two seconds) saying it must be
#' restarted, rather than take a stale result; the other workers, once
#' they have finished their partitions, stay usable.
#'
#' \code{update} folds more rows into a copy of a fit, weighted by the
#' given \code{weights}, or by the fit's own weights formula or column when
#' none is given (a fit weighted by a vector needs the new rows' weights; an
#' unweighted fit takes none). A fit of a data frame keeps that frame's
#' levels, so new rows with another level are an error; a fit from a source
#' read in chunks takes new levels. \code{merge} combines
#' two fits of the same model over disjoint rows, so partitions of a data set
#' can be fitted apart (on several cores or machines) and combined. Neither
#' changes its arguments.
#'
#' The fit keeps no data: \code{predict} needs \code{newdata}, and there are
#' no residuals or fitted values. \code{deviance} is the residual sum of
#' squares accumulated from the folded responses.
#' @return
#' An object of class \code{"foldlm"} with \code{coefficients}, \code{rank},
#' \code{df.residual}, \code{deviance}, \code{nobs}, \code{n_dropped} (rows
#' dropped for missing values), \code{aliased}, \code{terms},
#' \code{xlevels}, \code{contrasts}, \code{assign}, \code{factor} (the
#' triangular factor \code{R}, its transformed response \code{z} and the
#' residual sum of squares \code{rss}, in the coefficients' coding),
#' \code{sum_log_weights}, \code{threads} (the threads it was folded on,
#' which the passes after it take too) and \code{call}. \code{summary} returns
#' an object shaped like that of \code{summary.lm}.
#' @seealso
#' \code{\link{foldlm.fit}}, \code{\link{lm}}, \code{\link{rblock}};
#' \code{\link{update.foldlm}}, \code{\link{predict.foldlm}},
#' \code{\link{anova.foldlm}}, \code{\link{residuals.foldlm}},
#' \code{\link{tidy.foldlm}}, \code{\link{plot.foldlm}};
#' \code{\link{fixef}} for fixed effects absorbed (\code{y ~ x | firm + year});
#' \code{\link{first_stage_f}} for instrumental variables (\code{y ~ x | endo ~ z})
#' @examples
#' fit <- foldlm(mpg ~ wt + factor(cyl), mtcars, chunk_rows = 10)
#' summary(fit)
#' all.equal(coef(fit), coef(lm(mpg ~ wt + factor(cyl), mtcars)))
#' predict(fit, mtcars[1:3, ], se.fit = TRUE)
#'
#' # from a CSV file, read 8 rows at a time
#' csv <- tempfile(fileext = ".csv")
#' write.csv(mtcars, csv, row.names = FALSE)
#' coef(foldlm(mpg ~ wt + hp, csv, chunk_rows = 8))
#'
#' # a file sorted by group, read in chunks smaller than a group
#' sorted <- tempfile(fileext = ".csv")
#' write.csv(warpbreaks[order(warpbreaks$tension), ], sorted, row.names = FALSE)
#' fit <- foldlm(breaks ~ wool * tension, sorted, chunk_rows = 5,
#'               xlev = list(tension = c("L", "M", "H")))
#' all.equal(coef(fit), coef(lm(breaks ~ wool * tension, warpbreaks)))
#' unlink(sorted)
#'
#' # lm's own arguments
#' coef(foldlm(mpg ~ wt, mtcars, weights = hp, subset = cyl > 4,
#'             offset = log(disp)))
#'
#' # partitions fitted apart and merged
#' a <- foldlm(mpg ~ wt + hp, mtcars[1:16, ])
#' b <- foldlm(mpg ~ wt + hp, mtcars[17:32, ])
#' coef(merge(a, b))
#'
#' # the same on a two-worker cluster
#' if (requireNamespace("parallel", quietly = TRUE) && .Platform$OS.type == "unix") {
#'   cl <- parallel::makeForkCluster(2)
#'   print(coef(foldlm(mpg ~ wt + hp, mtcars, cluster = cl)))
#'   parallel::stopCluster(cl)
#' }
#'
#' # two threads on a data frame in memory
#' coef(foldlm(mpg ~ wt + hp, mtcars, threads = 2))
#'
#' # through the future framework (here in this process)
#' if (requireNamespace("future", quietly = TRUE)) {
#'   old <- future::plan(future::sequential)
#'   print(coef(foldlm(mpg ~ wt + hp, list(mtcars[1:16, ], mtcars[17:32, ]),
#'                     cluster = "future")))
#'   future::plan(old)
#' }
#' unlink(csv)
#' @keywords regression
#' @aliases print.foldlm print.summary.foldlm coef.foldlm nobs.foldlm deviance.foldlm
#' @aliases df.residual.foldlm formula.foldlm terms.foldlm
#' @order 1
#' @export
foldlm <- function(formula, data, weights = NULL, chunk_rows = 100000L,
                   xlev = NULL, tol = 1e-7, cluster = NULL, subset = NULL,
                   na.action = NULL, offset = NULL, contrasts = NULL,
                   threads = getOption("tolvane.threads", default_threads()), timeout = NULL,
                   read = NULL, progress = NULL, refine = FALSE, retries = 0L, split = NULL,
                   fsplit = NULL, checkpoint = NULL, cache = FALSE, ...) {
  call <- match.call()
  caller <- parent.frame()
  # A file read without chunk_rows from the caller is cut by size
  # (read_options(chunk_bytes)).
  by_bytes <- missing(chunk_rows)
  given_threads <- threads_given(missing(threads))
  formula <- check_formula(formula, caller)
  refine <- check_flag(refine)
  # Several responses in one model, cbind(y1, y2) ~ x, as lm()'s "mlm" (R/mlm.R).
  if (!is.null(mlm <- mlm_responses(formula))) return(fit_mlm(formula, mlm, call, caller))
  # Several models in one formula (c(y1, y2) on the left, sw() or csw() on
  # the right), fitted from one read: R/multiple.R.
  if (!is.null(models <- multiple_models(formula))) {
    if (!is.null(checkpoint)) {
      arg_fail("checkpoint", "is not available for several models in one formula")
    }
    if (!isFALSE(cache)) arg_fail("cache", "is not available for several models in one formula")
    # The models are cut from one fit of their union, whose covariance is
    # none of theirs.
    if (is.null(models$bar) && "vcov" %in% names(substitute(list(...)))[-1L]) {
      arg_fail("vcov", paste("is chosen after the fit for several models in one formula:",
                             "vcov(fits[[1]], vcov = \"hetero\", data = d)"))
    }
    return(fit_multiple(models, call, caller))
  }
  # fe_settings()'s `cluster` is never reached from here: foldlm()'s own
  # `cluster` is the workers.
  fe_args <- setdiff(names(formals(fe_settings)), "cluster")
  known <- setdiff(c(names(formals(foldlm)), fe_args), "...")
  # y ~ x | endo ~ z: instrumental variables, folded as y ~ x + z + endo
  # (R/iv.R).
  iv <- iv_parts(formula)
  if (!is.null(iv)) {
    formula <- iv$formula
    iv_args <- c(if (fe_has_bar(formula)) fe_args, "vcov")
    reject_dots("foldlm()", c(known, "vcov"), ..., allowed = iv_args)
    iv$settings <- iv_settings(fe_has_bar(formula), ...)
    if (refine) arg_fail("refine", "is not available for instrumental-variables fits")
  }
  # One model set per level of split = ~ g, from one read (R/multiple_split.R).
  by <- split_request(split, fsplit, caller)
  if (!is.null(by) && !is.null(iv)) {
    arg_fail(if (is.null(split)) "fsplit" else "split",
             "is not available for instrumental-variables fits")
  }
  chunk_rows <- check_chunk_rows(chunk_rows)
  tol <- check_tol(tol)
  xlev <- check_named_list(xlev, null_ok = TRUE, what = "a named list of factor levels")
  cluster <- check_cluster(cluster)
  threads <- check_threads(threads)
  timeout <- check_timeout(timeout)
  retries <- check_retries(retries)
  progress <- check_flag(progress, null_ok = TRUE,
                         hint = "NULL follows the option 'tolvane.progress'")
  read <- check_read_options(read, call = rlang::current_env())
  cache_dir <- check_lm_cache(cache)
  # Without data, as lm(), the variables come from the formula's environment
  # (R/fit_data.R).
  if (missing(data)) {
    data <- formula_env_frame(formula, list(substitute(weights), substitute(offset),
                                            substitute(subset)))
  }
  if (!is.null(checkpoint) && is.null(cluster) && !is_partitioned(data)) {
    arg_fail("checkpoint", paste("keeps the states of partitions: give the data as several files,",
                                 "chunk functions, data frames or sources, or a cluster"))
  }
  checkpoint <- check_checkpoint(checkpoint)
  if (!is.null(cache_dir) && (!is.null(cluster) || !lm_cacheable(data))) {
    arg_fail("cache", paste("keeps the chunks of one file read in this process: give 'data' as",
                            "one file path, without 'cluster'"))
  }
  if (!is.null(cache_dir) && (!is.null(iv) || fe_has_bar(formula) || !is.null(by))) {
    arg_fail("cache", "is not available for fits with fixed effects, instruments or split")
  }
  # weights, offset and subset are evaluated in the data, as lm() does.
  request <- model_request(formula, weights = substitute(weights), offset = substitute(offset),
                     subset = substitute(subset), na.action = na.action,
                     contrasts = contrasts, xlev = xlev, env = caller)
  request <- check_extra_exprs(request, data)
  if (!is.null(iv)) iv_check_request(request)
  threads <- fit_thread_count(threads, given_threads,
                              fit_rows_per_thread(data, cluster, chunk_rows, by_bytes))
  read <- read_for_request(read, request)
  # The passes after the fit read the data as the fit did.
  request$read <- read
  # y ~ x | fe: fixed effects absorbed (R/fixed_effects.R).
  if (fe_has_bar(formula)) {
    if (refine) arg_fail("refine", "is not available for fits with fixed effects (y ~ x | fe)")
    if (retries > 0L) arg_fail("retries",
                               "is not available for fits with fixed effects (y ~ x | fe)")
    if (!is.null(checkpoint)) {
      arg_fail("checkpoint", "is not available for fits with fixed effects (y ~ x | fe)")
    }
    if (!is.null(by)) return(fit_samples_refit(by, call, caller, data))
    if (is.null(iv)) reject_dots("foldlm()", known, ..., allowed = fe_args)
    settings <- if (is.null(iv)) fe_settings(...) else iv$settings$fe
    fit <- fe_foldlm(formula, data, request, call, chunk_rows, cluster, timeout, read,
                     progress, tol, settings, threads, by_bytes = by_bytes)
    if (!is.null(iv)) {
      # A robust covariance reads the rows again, as the fit read them.
      fe_request <- fit$ctx$model$request
      fit <- iv_finish(fit, iv, data, call, chunk_rows, tol, reopen = function() {
        fe_open(data, fe_request, chunk_rows, cluster, timeout, read, NULL)
      })
    }
    return(fit)
  }
  # A robust covariance asked for at fit time (vcov = "hetero", "HC0".."HC3"
  # or ~ g) comes from one more pass over the rows, read from the pass
  # cache where the data are a file.
  fit_vcov <- NULL
  if (is.null(iv)) {
    reject_dots("foldlm()", setdiff(known, fe_args), ..., allowed = fe_args)
    if (...length()) {
      nm <- names(substitute(list(...)))[-1L]
      other <- setdiff(nm, "vcov")
      if (length(other)) {
        arg_fail(other[1L], "is an argument of fits with fixed effects only (y ~ x | fe)")
      }
      fit_vcov <- covariance_request(list(...)$vcov)
      if (identical(fit_vcov$kind, "iid")) fit_vcov <- NULL
      # Clusters checked before the rows are read.
      if (!is.null(fit_vcov$cluster)) cluster_terms(fit_vcov$cluster)
    }
  }
  if (!is.null(by)) {
    if (!is.null(fit_vcov)) arg_fail("vcov", "is chosen after the fit with split or fsplit")
    if (retries > 0L) arg_fail("retries", "is not available with split or fsplit")
    if (!is.null(checkpoint)) arg_fail("checkpoint", "is not available with split or fsplit")
    return(fit_samples(by, request, data, call, chunk_rows, cluster, timeout, read, by_bytes,
                       threads, progress, tol, refine))
  }

  pass_cache <- NULL
  if (!is.null(cluster) || is_partitioned(data)) {
    part_read <- read_for_fit(read, request)
    if (is.null(cluster)) {
      # In this process each file is read as a single one is: cut by size
      # and parsed on the fit's threads.
      part_read$chunk_by_bytes <- by_bytes
      part_read$parse_threads <- threads
    }
    state <- fold_partitions(request, data, chunk_rows, cluster, timeout, read = part_read,
                             threads = threads, retries = retries, checkpoint = checkpoint)
  } else if (is.data.frame(data)) {
    state <- fold_frame(NULL, data, request, threads = threads)
  } else {
    fit_read <- read_for_fit(read, request)
    fit_read$chunk_by_bytes <- by_bytes
    fit_read$parse_threads <- threads
    if (lm_cacheable(data) && (!is.null(cache_dir) || !is.null(fit_vcov))) {
      # The clusters' variables are read (and kept) with the model's.
      if (!is.null(fit_read$select_columns)) {
        fit_read$select_columns <- unique(c(fit_read$select_columns,
                                            all.vars(fit_vcov$cluster)))
      }
      pass_cache <- lm_cache_new(data, cache_dir %||% tempdir())
      # Removed however the fit ends, unless kept with the fit it made.
      on.exit(if (!isTRUE(pass_cache$kept)) pass_cache$remove(), add = TRUE)
    }
    source <- chunk_source(data, chunk_rows, fit_read, progress_wanted(progress))
    on.exit(source$close(), add = TRUE)
    start_chunk_function(source, data)
    if (!is.null(pass_cache)) source <- lm_cache_tee(source, pass_cache)
    state <- fold_source(NULL, source, request, threads = threads)
    if (!is.null(pass_cache)) pass_cache$raw$finish()
  }
  state$call <- call
  state$tol <- tol
  if (!is.null(state$description$basis_note)) tolvane_warn(state$description$basis_note, "data")
  fit <- finish_fit(state)
  # The passes after the fit (residuals, robust covariances) run on as many.
  fit$threads <- threads
  if (!is.null(iv)) return(iv_finish(fit, iv, data, call, chunk_rows, tol))
  fit$pass_cache <- pass_cache
  # Passes over the same rows again (R/refine.R).
  if (refine) fit <- refine_fit(fit, data, chunk_rows)
  if (!is.null(fit_vcov)) {
    fit$vcov_fit <- robust_vcov(fit, lm_fit_pass_data(data, request), fit_vcov$type %||% "HC1",
                                cluster = fit_vcov$cluster, chunk_rows = chunk_rows,
                                workers = if (!is.null(cluster) && is_partitioned(data)) cluster,
                                with_info = TRUE)
  }
  # A cache not asked to be kept goes with the fit's end (on.exit above).
  if (is.null(cache_dir)) {
    fit$pass_cache <- NULL
  } else if (!is.null(pass_cache)) {
    pass_cache$kept <- TRUE
  }
  fit
}

# The rows of a fit-time covariance's pass: a data frame's weights and
# offset given as vectors go with it (the pass cannot evaluate them in the
# rows).
lm_fit_pass_data <- function(data, request) {
  if (!is.data.frame(data)) return(data)
  given <- function(what) {
    if (identical(request$reusable[[what]], FALSE)) eval(request[[what]], request$env)
  }
  with_extras(data, weights = given("weights"), offset = given("offset"))
}

# Weights, offsets and subsets given as expressions: NULL, a formula, a
# vector (with a data frame) or an expression in the data's columns.  Which
# of them can be evaluated again in new rows is kept for update().
check_extra_exprs <- function(request, data) {
  columns <- if (is.data.frame(data)) names(data)
  for (what in c("weights", "offset", "subset")) {
    expr <- request[[what]]
    if (is.null(expr)) next
    missing_value <- structure(list(), class = "tolvane_unevaluated")
    value <- tryCatch(eval(expr, request$env), error = function(e) missing_value)
    if (inherits(value, "formula") && length(value) != 2L) {
      arg_fail(what, "as a formula must be one-sided, like ~ w")
    }
    # A variable holding NULL means none, as for lm(); a data column of
    # the same name would come first.
    if (is.null(value) && !(is.symbol(expr) && as.character(expr) %in% columns)) {
      request[what] <- list(NULL)
    }
  }
  frame <- is.data.frame(data)
  request$reusable <- vapply(c("weights", "offset", "subset"), function(what) {
    !frame || reusable_extra(request[[what]], request$env, data)
  }, NA)
  request
}

# --- argument checks ----------------------------------------------------------

# check_formula() (a formula, or one written as a string) is in R/check_args.R.

check_chunk_rows <- function(chunk_rows, call = rlang::caller_env()) {
  check_count(chunk_rows, positive = TRUE, hint = "the rows read and folded at a time",
              arg = "chunk_rows", call = call)
}

check_tol <- function(tol, call = rlang::caller_env()) {
  check_number(tol, lower = 0, upper = 1, open = "upper",
               hint = "the tolerance below which a column counts as aliased", arg = "tol",
               call = call)
}

check_weight_values <- function(w) {
  bad <- is.nan(w) | is.infinite(w) | (!is.na(w) & w < 0)
  if (any(bad)) {
    abort_data(sprintf("'weights' must be non-negative and finite: found %s",
                       format(w[which(bad)[1L]])))
  }
}

# --- states -------------------------------------------------------------------

same_model <- function(a, b) is.null(model_difference(a, b))

# What makes two models different, in words, or NULL when they are the
# same model (their codings may still differ: levels seen, see merge_states).
model_difference <- function(a, b) {
  if (is.null(a$terms) || is.null(b$terms)) {
    if (is.null(a$terms) && is.null(b$terms) && identical(a$colnames, b$colnames) &&
        identical(a$weighted, b$weighted)) return(NULL)
    return("the fits have different columns or weighting")
  }
  if (!identical(deparse(stats::formula(a$terms)), deparse(stats::formula(b$terms)))) {
    return("the fits have different formulas")
  }
  vars <- basis_difference(a, b)
  if (length(vars)) {
    return(sprintf(paste("the fits have different bases for %s (each fixed from its own data);",
                         "give the basis explicitly (knots, Boundary.knots, coefs) and fit again"),
                   paste(vars, collapse = ", ")))
  }
  if (!identical(a$weighted, b$weighted)) return("one fit is weighted and the other is not")
  if (!identical(isTRUE(a$has_offset), isTRUE(b$has_offset))) {
    return("one fit has an offset and the other has not")
  }
  if (!identical(names(a$factors), names(b$factors))) return("the fits have different factors")
  NULL
}

# The variables whose bases differ between two models.  poly() and scale()
# of two streamed fits are not fixed yet (their bases come from the power
# sums of all rows at the end), so they do not differ as long as they are
# the same terms.
basis_difference <- function(a, b) {
  pa <- as.list(attr(a$terms, "predvars"))[-1L]
  pb <- as.list(attr(b$terms, "predvars"))[-1L]
  names_v <- vapply(as.list(attr(a$terms, "variables"))[-1L], deparse1, "")
  if (length(pa) != length(pb)) return(names_v)
  differ <- !mapply(identical, pa, pb)
  open <- intersect(names(a$moments), names(b$moments))
  open <- open[vapply(open, function(v) {
    identical(a$moments[[v]][c("kind", "degree")], b$moments[[v]][c("kind", "degree")])
  }, NA)]
  names_v[differ & !names_v %in% open]
}

new_state <- function(model) {
  p <- length(model$colnames)
  list(description = model,
       R = matrix(0, p, p, dimnames = list(NULL, model$colnames)),
       z = numeric(p),
       rss = 0,
       nobs = 0,
       n_dropped = 0,
       chunks = 0L,
       sum_log_weights = 0,
       offset_sums = NULL,
       rows_seen = NULL)
}

# --- folding -------------------------------------------------------------------

# A data frame in memory: its model in lm()'s coding from the whole frame,
# one model matrix, folded by the native loop in cache-sized sub-blocks.
# With a state, the frame's rows are folded into it in its coding.
fold_frame <- function(state, data, request, extras = NULL, threads = 1L) {
  if (nrow(data) == 0L) abort_data("'data' holds no rows")
  if (is.null(extras)) extras <- frame_extras(request, data)
  if (is.null(state)) {
    described <- describe_frame(request, data, extras, threads)
    state <- new_state(described$description)
    # Numeric columns and factors: the design is built inside the native
    # loop (R/fold_native.R), without a model matrix.
    native <- native_design(described$description, described$frame, "data")
    if (!is.null(native)) return(fold_native(state, described$frame, native, "data", threads))
    return(fold_design(state, final_design(described$description, described$frame, "data"), "data",
                       threads = threads))
  }
  fold_chunk(state, data, "data", extras)
}

# One chunk folded into the state in the state's coding; in the grown
# coding a chunk may bring levels not seen before.
fold_chunk <- function(state, chunk, where, extras = NULL, threads = 1L) {
  model <- state$description
  chunk <- prepare_chunk(model$request, chunk, where)
  mf <- model_frame_all(model$terms, chunk, where)
  fr <- chunk_frame(model, chunk, where, extras, mf, threads)
  model <- observe_covariates(model, chunk, fr, threads)
  if (identical(model$coding, "final")) {
    state$description <- model
    # The design built inside the native loop where it can be (R/fold_native.R).
    native <- native_design(model, fr, where)
    if (!is.null(native)) return(fold_native(state, fr, native, where, threads))
    return(fold_design(state, final_design(model, fr, where), where, threads = threads))
  }
  model$levels <- observe_distinct(model$levels, model, chunk, mf)
  model$levels <- observe_seen(model$levels, model, fr$mf, where)
  model$moments <- observe_moments(model$moments, mf)
  if (nrow(fr$mf) == 0L) {
    state$description <- model
    state$rows_seen <- rows_print_merge(state$rows_seen, fr$print)
    state$n_dropped <- state$n_dropped + fr$dropped
    return(state)
  }
  model <- grow_columns(model, where)
  native <- native_design(model, fr, where)
  if (!is.null(native)) {
    return(fold_native(grow_state(state, model, model$colnames), fr, native, where, threads))
  }
  design <- grow_design(model, fr, where, keep_columns = TRUE)
  columns <- colnames(design$x)
  if (!is.null(design$keep_columns)) columns <- columns[design$keep_columns]
  state <- grow_state(state, model, columns)
  fold_design(state, design, where, threads = threads)
}

# The state with the columns of a grown coding: columns of new levels are
# zero on every row folded so far, so they go in as zero rows and columns
# (the factor stays triangular when the old columns keep their order).
grow_state <- function(state, model, columns) {
  old <- state$description$colnames
  state$description <- model
  if (identical(old, columns)) return(state)
  pos <- match(old, columns)
  gone <- which(is.na(pos))
  if (length(gone)) {
    # Columns of the never-seen level are zero on every row folded: their
    # rows and columns of the factor are zero and leave it exactly.
    zero <- all(state$R[gone, ] == 0) && all(state$R[, gone] == 0) && all(state$z[gone] == 0)
    if (!zero || !all(grepl(unseen_level, old[gone], fixed = TRUE))) {
      abort_data(sprintf("internal error: the grown coding lost columns %s",
                         paste(old[gone], collapse = ", ")))
    }
    state$R <- state$R[-gone, -gone, drop = FALSE]
    state$z <- state$z[-gone]
    if (!is.null(state$offset_sums)) {
      state$offset_sums$xtw <- state$offset_sums$xtw[-gone]
      state$offset_sums$xtwo <- state$offset_sums$xtwo[-gone]
    }
    old <- old[-gone]
    pos <- pos[-gone]
  }
  p <- length(columns)
  R <- matrix(0, p, p, dimnames = list(NULL, columns))
  z <- numeric(p)
  if (!is.unsorted(pos)) {
    R[pos, pos] <- state$R
    z[pos] <- state$z
    state$R <- R
    state$z <- z
  } else {
    E <- matrix(0, length(old), p)
    E[cbind(seq_along(old), pos)] <- 1
    rows <- state$R %*% E
    y <- state$z
    state$R <- R
    state$z <- z
    state <- fold_block(state, rows, y)
  }
  acc <- state$offset_sums
  if (!is.null(acc)) {
    for (k in c("xtw", "xtwo")) {
      v <- numeric(p)
      v[pos] <- acc[[k]]
      acc[[k]] <- v
    }
    state$offset_sums <- acc
  }
  state
}

# Maps a state to another coding by the linear map Tm between their columns:
# the mapped factor is a block of rows, folded into a fresh factor.
map_state <- function(state, Tm, model) {
  out <- new_state(model)
  R <- state$R
  R[lower.tri(R)] <- 0
  out <- fold_block(out, R %*% Tm, state$z)
  out$rss <- out$rss + state$rss
  for (k in c("nobs", "n_dropped", "chunks", "sum_log_weights", "call", "tol", "rows_seen")) {
    out[k] <- state[k]
  }
  acc <- state$offset_sums
  if (!is.null(acc)) {
    acc$xtw <- drop(crossprod(Tm, acc$xtw))
    acc$xtwo <- drop(crossprod(Tm, acc$xtwo))
    out$offset_sums <- acc
  }
  out
}

# A grown state in lm()'s coding of its final levels.  A model without
# factors or data-dependent bases has one coding: its state is the final
# one as it stands (mapping it would cost two products and a fold of
# p x p matrices, most of a wide fit's time).
final_state <- function(state) {
  if (!identical(state$description$coding, "grow")) return(state)
  grown <- state$description
  final <- final_coding(grown, grown$levels)
  if (!length(grown$factors) && !length(grown$moments) &&
      identical(final$colnames, grown$colnames) &&
      identical(grown$reduction$colnames %||% grown$colnames, grown$colnames)) {
    return(relabel_state(state, final))
  }
  map_state(state, grow_to_final_map(grown, final), final)
}

# A state as map_state() would make it for the identity map: its factor
# and sums under the final model's description.
relabel_state <- function(state, model) {
  out <- new_state(model)
  R <- state$R
  R[lower.tri(R)] <- 0
  dimnames(R) <- list(NULL, model$colnames)
  out$R <- R
  out$z <- state$z
  out$rss <- state$rss
  for (k in c("nobs", "n_dropped", "chunks", "sum_log_weights", "call", "tol", "rows_seen",
              "offset_sums")) {
    out[k] <- state[k]
  }
  out
}

# A new state in the grown coding (nothing folded yet).
new_grow_state <- function(model) {
  model$coding <- "grow"
  model$levels <- new_levels(model)
  for (v in names(model$moments)) model$moments[[v]]$sums[] <- 0
  model$covariates <- NULL
  model$colnames <- character()
  model$assign <- integer()
  model$reduction <- NULL
  new_state(model)
}

# Reads every chunk of the source into the state (a new one if NULL).  The
# model is fixed by the first chunk that has rows to fold (or given).
fold_source <- function(state, source, request, model = NULL, empty_ok = FALSE, threads = 1L) {
  on.exit(terms_index_forget(), add = TRUE)
  # The chunks' folds share their buffers (fold_workspace()).
  with_fold_workspace(repeat {
    chunk <- source$next_chunk()
    if (is.null(chunk)) break
    state <- fold_next_chunk(state, chunk, source$where(), request, model, threads)
  })
  if (is.null(state) && !empty_ok) abort_data("'data' holds no rows")
  state
}

# One chunk folded into `state` (NULL before the first): a state is started
# from the first chunk with rows to fold (or from `model`, when given), and
# what chunks without rows to fold showed is kept (R/empty_first_chunks.R).
fold_next_chunk <- function(state, chunk, where, request, model = NULL, threads = 1L) {
  chunk <- prepare_chunk(request, chunk, where)
  if (is.null(state) || (state$chunks == 0L && is.null(model))) {
    dropped <- if (is.null(state)) 0 else state$n_dropped
    start <- if (!is.null(model)) model else start_model(request, chunk, where, whole = FALSE)
    state <- carry_observed(new_grow_state(start), state)
    state$n_dropped <- dropped
  }
  fold_chunk(state, chunk, where, threads = threads)
}

# The design of a chunk in the coefficients' coding, for a pass over data
# after the fit: x has one column per coefficient (names(coef(fit))), y is
# the response, w the weights (NULL if unweighted), offset NULL or one value
# per row; rows dropped as incomplete are counted in `dropped` and `rows`
# says which chunk rows were kept (NULL when none was dropped).  The fit's
# subset and na.action apply.  weights (and offset) give the chunk's values
# where the fit's were a vector, which cannot be evaluated in new rows.
design_for_fit <- function(fit, chunk, where, weights = NULL, offset = NULL) {
  model <- fit$description
  if (is.null(model$terms)) abort_argument("a matrix fit has no model to build designs from")
  extras <- reuse_extras(model, chunk, weights, offset)
  design <- model_design(model, chunk, where, extras)
  design$y <- design$y + if (is.null(design$offset)) 0 else design$offset
  design
}

# Extras for new rows: given vectors, or the fit's expressions where they
# can be evaluated again; an error where the fit used a vector.
reuse_extras <- function(model, chunk, weights = NULL, offset = NULL) {
  request <- model$request
  extras <- list()
  n <- nrow(chunk)
  if (!is.null(weights)) extras$weights <- check_extra_vector("weights", weights, n, "data")
  if (!is.null(offset)) extras$offset <- check_extra_vector("offset", offset, n, "data")
  for (what in c("weights", "offset", "subset")) {
    if (is.null(request[[what]]) || !is.null(extras[[what]]) ||
        isTRUE(request$reusable[[what]])) next
    if (what == "subset") {
      extras$subset <- rep(TRUE, n)
      next
    }
    arg_fail(what, sprintf(paste("must be given: the fit's %s were a vector, which cannot",
                                 "be evaluated in new rows"), what))
  }
  extras
}

# --- from the factor to the fit ----------------------------------------------

# A column's length without overflow or underflow: measured on the column
# divided by its largest magnitude, as the BLAS's own norm does.
scaled_norm <- function(x) {
  s <- max(abs(x))
  if (!is.finite(s) || s == 0) return(s)
  s * sqrt(sum((x / s)^2))
}

# The estimable part of a folded factor: R with its lower triangle cleared,
# the factor with its aliased columns deleted (drop_aliased), which columns
# were kept, their coefficients and the inverse of their triangle.  `pattern`
# is a guess of the kept columns (see drop_aliased(), R/aliased.R).
solve_factor <- function(R, z, tol, pattern = NULL) {
  R[lower.tri(R)] <- 0
  reduced <- drop_aliased(R, z, tol, pattern)
  k <- length(reduced$keep)
  list(R = R, reduced = reduced, keep = reduced$keep,
       coef = if (k > 0L) backsolve(reduced$R, reduced$z) else numeric(),
       rinv = if (k > 0L) backsolve(reduced$R, diag(k)) else matrix(0, 0, 0))
}

finish_fit <- function(state) {
  if (state$chunks == 0L) {
    abort_data(sprintf(paste("0 (non-NA) cases: every row was dropped%s; lm() stops here too"),
                       if (state$n_dropped > 0) sprintf(" (%d with missing values)",
                                                        state$n_dropped) else ""))
  }
  working <- state
  state <- final_state(state)
  model <- state$description
  solved <- solve_factor(state$R, state$z, state$tol)
  R <- solved$R
  reduced <- solved$reduced
  keep <- solved$keep
  rank <- length(keep)
  p <- length(model$colnames)
  coef <- rep(NA_real_, p)
  names(coef) <- model$colnames
  coef[keep] <- solved$coef
  rinv <- solved$rinv
  if (rank > 0L) dimnames(rinv) <- list(model$colnames[keep], NULL)
  rss <- state$rss + reduced$extra_rss
  # Counts are integers as lm's are (the folding state keeps doubles).
  state$nobs <- as_count(state$nobs)
  df_residual <- as_count(state$nobs - rank)
  intercept_kept <- model$intercept && rank > 0L && keep[1L] == 1L
  mss <- if (!is.null(state$offset_sums) && rank > 0L) {
    offset_mss(state$offset_sums, reduced, coef[keep], keep, model$intercept)
  } else if (intercept_kept) {
    sum(reduced$z[-1L]^2)
  } else {
    sum(reduced$z^2)
  }
  top <- state[state_fields]
  # One copy of each p x p matrix (a fit of thousands of columns is
  # otherwise mostly copies): the folded triangle is the solved one when
  # nothing was aliased, and the state kept for update() and merge() keeps
  # only what differs from the fit (nothing, where the fit was folded in
  # its final coding already).  fit_state() puts them back.
  if (identical(top$R, R)) top$R <- NULL
  working <- share_state(working, state)
  structure(
    c(top,
      list(coefficients = coef,
           aliased = stats::setNames(!seq_len(p) %in% keep, model$colnames),
           rank = rank,
           rinv = rinv,
           deviance = rss,
           mss = mss,
           df.residual = df_residual,
           factor = list(R = R, z = state$z, rss = state$rss),
           assign = model$assign,
           terms = model$terms,
           xlevels = model$xlevels,
           contrasts = model$contrasts,
           sum_log_weights = state$sum_log_weights,
           na_action = model$request$na_action,
           state = working)),
    class = "foldlm")
}

# lm()'s model sum of squares when the fitted values include an offset o:
# the weighted sum of squares of f = X b + o about its weighted mean (or
# about zero without an intercept), from sums kept while folding.
offset_mss <- function(acc, reduced, b, keep, intercept) {
  xb2 <- sum((reduced$R %*% b)^2)
  s1 <- sum(acc$xtw[keep] * b) + acc$swo
  s2 <- xb2 + 2 * sum(acc$xtwo[keep] * b) + acc$swoo
  if (intercept) s2 - s1^2 / acc$sw else s2
}

# What a fit carries of its folding state at its top level (in the
# coefficients' coding).
state_fields <- c("description", "R", "z", "rss", "nobs", "n_dropped", "chunks", "call", "tol",
                  "rows_seen")

# The state update() and merge() go on from: the one folded (in the grown
# coding for a streamed fit).
fit_state <- function(fit) {
  folded_r <- function() if (is.null(unclass(fit)$R)) fit$factor$R else unclass(fit)$R
  if (!is.null(fit$state)) return(unshare_state(fit$state, fit, folded_r))
  fields <- c(state_fields, "sum_log_weights")
  state <- stats::setNames(lapply(fields, function(f) unclass(fit)[[f]]), fields)
  state$R <- folded_r()
  state$nobs <- as.double(state$nobs)
  state
}

# The state's triangle and the parts of its description that are the
# fit's own, left out (`shared` names them) and put back.
description_parts <- c("terms", "lm_terms", "template")

share_state <- function(working, final) {
  shared <- character()
  if (identical(working$R, final$R)) {
    working$R <- NULL
    shared <- "R"
  }
  if (identical(working$description, final$description)) {
    working$description <- NULL
    shared <- c(shared, "description")
  } else {
    for (part in description_parts) {
      if (!is.null(working$description[[part]]) &&
          identical(working$description[[part]], final$description[[part]])) {
        working$description[part] <- list(NULL)
        shared <- c(shared, part)
      }
    }
  }
  working$shared <- shared
  working
}

unshare_state <- function(state, fit, folded_r) {
  shared <- state$shared
  state$shared <- NULL
  if ("R" %in% shared) state$R <- folded_r()
  if ("description" %in% shared) state$description <- fit$description
  for (part in intersect(description_parts, shared)) {
    state$description[part] <- list(fit$description[[part]])
  }
  state
}
