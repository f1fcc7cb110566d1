\name{foldlm}
\alias{foldlm}
\alias{print.foldlm}
\alias{print.summary.foldlm}
\alias{coef.foldlm}
\alias{nobs.foldlm}
\alias{deviance.foldlm}
\alias{df.residual.foldlm}
\alias{formula.foldlm}
\alias{terms.foldlm}
\alias{merge.foldlm}
\title{Linear models fitted by folding data in chunks}
\description{
  Fits a linear model by folding its data, chunk by chunk, into the
  triangular factor of the model matrix. Data larger than memory is fitted in
  one pass: from a data frame, a CSV file, a database result set or a
  function that returns the next chunk.
}
\usage{
foldlm(formula, data, weights = NULL, chunk_rows = 100000L, xlev = NULL,
       tol = 1e-7, cluster = NULL, subset = NULL, na.action = NULL,
       offset = NULL, contrasts = NULL,
       threads = getOption("tolvane.threads", default_threads()), timeout = NULL,
       read = NULL, progress = NULL, refine = FALSE, retries = 0L, split = NULL,
       fsplit = NULL, checkpoint = NULL, cache = FALSE, \dots)

\method{merge}{foldlm}(x, y, \dots)
}
\arguments{
  \item{formula}{a model formula with a response, as for \code{\link{lm}}
    (or a string holding one); several responses in \code{c()} and
    stepwise right-hand sides (\code{sw()}, \code{csw()}, ...) fit several
    models from one read (\code{\link{foldlm_multi}}). Offsets (\code{offset(log(x))}),
    \code{C(g, contr.sum)}, \code{factor(x)}, \code{poly()}, \code{scale()},
    \code{splines::ns()} and \code{splines::bs()} work as with \code{lm};
    see Details for how their levels and bases are fixed. \code{y ~ x | endo
    ~ z} (and \code{y ~ x | fe | endo ~ z}, with absorbed effects) fits
    instrumental variables by two-stage least squares: see
    \code{\link{first_stage_f}}.}
  \item{data}{a data frame; a path to a delimited text file with a header
    line (CSV, TSV, \code{;} with a decimal comma; plain, \file{.gz},
    \file{.bz2}, \file{.xz} or a \file{.zip} of one file: see
    \code{\link{read_options}}), or a connection to one; a directory of
    \file{.rds} files, each a data frame, read one file per chunk in file-name
    order; \code{\link{db_source}(con, query = ...)} or a \pkg{dbplyr} table,
    fetched \code{chunk_rows} rows at a time; a DBI result set from \code{dbSendQuery}, fetched
    \code{chunk_rows} rows at a time; or a function returning the next chunk
    as a data frame and \code{NULL} at the end. Data in partitions is a
    character vector of several CSV paths, or a list of paths, chunk
    functions, data frames or \code{\link{db_source}()}s (on a cluster,
    made with \code{connect}): each is folded on its own and the fits are
    merged. A chunk function with a \code{reset} argument is started from its
    first chunk before it is read (as \code{foldglm} does), wherever a caller
    left it. Without \code{data}, as for \code{lm}, the formula's variables
    (and those of \code{weights}, \code{offset} and \code{subset}) are taken
    from the formula's environment.}
  \item{weights}{\code{NULL}; an expression evaluated in the data as
    \code{lm} evaluates it (\code{weights = w} for a column \code{w}), which
    with a source read in chunks is evaluated in every chunk; a numeric
    vector with one value per row of a data frame; or a one-sided formula
    (\code{~ w}). Weights must be non-negative and finite; rows with a
    missing weight are dropped.}
  \item{chunk_rows}{rows read at a time from a file, connection, result
    set: 100,000 by default, as for every function of the package that
    reads rows (\code{update}, \code{foldglm}, the passes of
    \code{residuals} and the others). When it is not given, a delimited
    text file is read in chunks of about \code{read_options(chunk_bytes = )}
    bytes of whole records instead (by default 4 MiB per thread of
    \code{threads}, from 8 to 32 MiB and at most an eighth of a plain file),
    whatever their count of rows. The fit then holds two chunks' bytes and
    one chunk's parsed columns and model matrix: a few times the chunk's
    size, so with the default never more than a few times 32 MiB, whatever
    the file's length or the threads (about 300 MB at the peak on eight
    threads for a 12-column file, R included; see
    \code{\link{read_options}}). A data frame in memory is folded whole
    in cache-sized blocks of rows, as by \code{\link{foldlm.fit}}: each
    block's design is built in the native loop from the frame's columns
    when the model is numeric columns (transformations included), matrix
    columns (\code{poly()}, \code{splines::ns()}, \code{bs()}, a matrix in
    the data), factors with treatment or sum contrasts, their two-way
    interactions, weights and offsets; otherwise one model matrix is built
    and folded.}
  \item{xlev}{a named list of factor levels fixed before the data is read,
    named by the model's variable (as in \code{fit$xlevels}:
    \code{"g"}, \code{"factor(Month)"}) or by the data column it is made
    from (\code{"Month"}). A value outside them is an error naming the
    chunk; levels no row has are dropped as \code{lm} drops them. Names that
    match no factor of the model are ignored with a warning naming them.}
  \item{tol}{a column is aliased when the magnitude of its diagonal element
    in the factor is at most \code{tol} times the length of the column
    (what the column adds to the columns before it, relative to its
    length). The default is \code{lm}'s, which judges the same measure:
    the same columns are aliased. A smaller \code{tol} (\code{1e-10})
    keeps columns \code{lm} declares aliased, as \code{lm(tol = 1e-10)}
    does, for example the high powers of a raw polynomial.}
  \item{cluster}{\code{NULL}, or a cluster from the \pkg{parallel} package
    (\code{makeCluster}, forked or PSOCK, on one host or several). A data
    frame is split into one partition of rows per worker; other partitioned
    data is shared out a partition at a time. On a cluster whose workers
    are reached by sockets (\code{makePSOCKcluster}, \code{makeForkCluster},
    \pkg{parallelly}'s \code{makeClusterPSOCK}) each partition is a future
    of the \pkg{future} package on one worker of the cluster, whatever
    \code{future::plan()} is (the plan is left alone); the warnings and
    messages of a partition reach the caller as they do without a cluster,
    and the workers' global environments are left as they were. Each worker
    needs \pkg{tolvane} (and, on such a cluster, \pkg{future}) installed,
    and files must be readable at the same paths on every host. Without the
    \pkg{future} package, or on clusters of other kinds, the partitions are
    shared out by \code{parallel::clusterApplyLB()}, without
    \code{timeout}. \code{"future"} shares the partitions out through the
    \pkg{future} framework instead, on the workers of the current
    \code{future::plan()} (\code{multisession}, \code{cluster} of hosts,
    a batch scheduler through \pkg{future.batchtools}), one future per
    partition.}
  \item{threads}{how many threads the native loop folds a data frame's
    rows (building their design from its columns, see \code{chunk_rows}),
    or each chunk of a source read in chunks (and of every
    partition), on (each thread a contiguous range of rows, merged in range
    order): a given count gives the same coefficients bit for bit on every
    run, and any count agrees with one thread to rounding. A delimited text
    file is also parsed on as many threads (\code{fread}'s \code{nThread}),
    and the passes after the fit (residuals, leverages, robust covariances
    with \code{data}) read it on the fit's threads. Without the argument,
    the option \code{tolvane.threads}; without the option, as many threads
    as data.table uses (\code{data.table::getDTthreads()}), at most
    \env{OMP_THREAD_LIMIT} and at most 2 where R CMD check's
    \env{_R_CHECK_LIMIT_CORES_} is set, and no more than one per 10,000 rows
    of a data frame or of a chunk of \code{chunk_rows} rows (fewer rows a
    thread gain nothing, and one thread keeps every digit an
    ill-conditioned design has), and one with a \code{cluster} (its
    workers are the fit's parallelism). A count given is used as given;
    the fit keeps it as \code{fit$threads}.}
  \item{timeout}{\code{NULL} (no limit) or the seconds a cluster worker
    or a future may take over one partition; past it the call stops with an
    error naming the partition and the worker. On a \pkg{parallel} cluster
    each worker must also answer a trivial future within it before its
    first partition is sent, so that a stopped worker cannot block the
    sending of a data frame's rows. With \code{"future"} it
    covers a partition once its future runs: a worker of a
    \code{multisession} or \code{cluster} plan that is stopped before a
    future is sent to it blocks the future framework itself.}
  \item{retries}{for data in partitions: how many more times a partition
    whose read or fold failed (a database query cut off, a file that could
    not be read, a chunk function's error) is read again from its start, on
    another worker of a cluster where one is free, before the fit fails; a
    partition that fails every time is an error holding the error of each
    try. In one process a chunk function is read again only if it has a
    \code{reset} argument (it would otherwise go on where it stopped); on a
    cluster or through futures each try gets the caller's copy of it, from
    its start. On a \pkg{parallel} cluster of socket workers a worker that
    dies, cannot be reached or exceeds \code{timeout} is set aside for the
    rest of the call (and for later calls, which find it out of step) and
    its partition is read by another; the fit stops only when no worker is
    left. Without retries such a worker stops the fit, and the cluster has
    to be restarted. Not for fits with fixed effects.
    Before its first partition, every worker of a \pkg{parallel} cluster
    (or each future, as it starts) must have the caller's version of
    \pkg{tolvane}: another version is an error of class
    \code{"tolvane_error_version"}.}
  \item{subset}{an expression evaluated in the data giving the rows to use,
    as for \code{lm}: a logical condition (\code{subset = age > 30}) with
    any source, or also row numbers with a data frame.}
  \item{na.action}{\code{na.omit} (the default of
    \code{getOption("na.action")}), \code{na.exclude} or \code{na.fail}, as
    a function or its name. \code{na.fail} stops at the first row with a
    missing value, naming its chunk and row.}
  \item{offset}{an expression evaluated in the data (\code{offset =
    log(exposure)}), or a vector with one value per row of a data frame; it
    adds to any \code{offset()} terms of the formula.}
  \item{contrasts}{a named list of contrasts for factors, as the
    \code{contrasts} argument of \code{lm}
    (\code{list(g = "contr.sum")}).}
  \item{read}{settings of the reader of delimited text files (delimiter,
    decimal mark, missing-value spellings, column types...):
    \code{\link{read_options}()} or a list of its arguments. Other sources
    ignore it. With data in partitions every file is read with the same
    settings. The fit keeps them: passes over the data after the fit
    (\code{residuals}, \code{vcov(type = )}, ...) read it with the same
    settings unless given others (\code{read = }).}
  \item{progress}{whether to show a progress bar (rows and chunks folded,
    rows per second and, for an uncompressed file, the share of its bytes
    read); \code{NULL} takes \code{getOption("tolvane.progress")}, which
    defaults to \code{interactive()}. The bar appears only for fits that take
    more than a couple of seconds.}
  \item{refine}{\code{TRUE} reads the rows again after the fold and
    refines the coefficients: the residuals and \code{crossprod(X, w * r)}
    are computed with products split exactly and sums carried in two
    doubles, and the correction is solved with the folded factor. One pass
    serves a well-conditioned design; an ill-conditioned one is read again
    while a further correction would still change the coefficients (at most
    four passes; \code{fit$refine_passes} says how many were taken). The
    coefficients are then the least-squares solution of the model matrix
    to nearly every digit whatever the chunk size (the digits of the fold
    alone depend on how the rows were cut into chunks). The covariance,
    residual sum of squares and factor are the fold's; \code{update} and
    \code{merge} solve the folded factor again. The data must be readable
    again (a data frame, a file, a database table, a chunk function that
    can start again). It costs one pass over the data or a few more.}
  \item{checkpoint}{for data in partitions: \code{NULL}, or a directory
    (made if it is not there) to which each partition's state (its factor,
    sums, levels and row fingerprint) is written as soon as the partition
    is folded, by its worker where the worker reaches the directory and
    otherwise once the state comes back. A later call with the same model,
    partitions and \code{checkpoint} reads only the partitions whose state
    is not there: a fit stopped by a failed partition or a dead worker goes
    on from the partitions done. A state written by another version of
    tolvane, for another model (formula, weights, offset, subset,
    \code{na.action}, contrasts, \code{xlev}) or for other data (a file's
    path, size or time; a data frame's rows; a chunk function's code; a
    database source's query) is refused with an error, never merged. The
    states are kept after the fit; remove the directory to fold every
    partition again. Not for fits with fixed effects, \code{split} or
    several models in one formula.}
  \item{cache}{for one delimited file: \code{FALSE} (the default), or
    \code{TRUE} or a directory path to keep the columns the fit reads (its
    raw chunks, as blocks of their bytes, a text column as codes and its
    distinct strings) in a pass cache beside the fit, in a directory of
    its own made inside \code{tempdir()} or the directory given. The passes
    called later with \code{data} = the same file and the fit's read
    settings (\code{residuals}, \code{hatvalues}, \code{cooks.distance},
    \code{vcov(fit, type = "HC1", data = )}, ...) read those blocks instead
    of parsing the file again (a clustered covariance whose variables the
    fit did not read parses the file). The fit's file must be as it was
    (same size and time of change) and the cache as it was written: a
    changed file or a cut, grown or changed cache is an error naming it,
    and the rows read from the cache still pass the fit's fingerprint
    check. The cache takes the disk space of the columns read (8 bytes per
    number); it is removed when the fit fails, when the last copy of the
    fit is garbage collected, or when the session ends. A covariance asked
    for at fit time (\code{vcov =}) makes a cache for its own pass from a
    file, removed when the fit ends unless \code{cache} keeps it. Not for
    fits with fixed effects, instruments, \code{split}, partitions or
    \code{cluster}.}
  \item{split, fsplit}{a one-sided formula naming a variable of the data
    (\code{~ g}, or its name as a string): the model, or every model of a
    multiple estimation, is fitted on the rows of each level of \code{g};
    \code{fsplit} fits it on all the rows first. The result is a
    \code{"\link{foldlm_multi}"} list named by sample
    (\code{"sample: g = a"}). A source is read once. Each fit keeps its
    sample as its subset, so the passes after it (\code{residuals(fit, data
    = )}, \code{vcov(fit, type = "HC1", data = )}, \code{update}) read that
    level's rows alone.}
  \item{\dots}{for a formula with fixed effects (\code{y ~ x | fe}) only:
    \code{vcov} (with \code{type}), \code{fixef_tol},
    \code{fixef_max_passes}, \code{dummy_levels} and
    \code{drop_singletons}, see \code{\link{fixef}}; for instrumental
    variables (\code{y ~ x | endo ~ z}) \code{vcov} (see
    \code{\link{first_stage_f}}), and with absorbed effects their settings
    too; any other formula takes \code{vcov} alone: a robust covariance
    (\code{"hetero"}, \code{"HC0"} to \code{"HC3"}, \code{~ g},
    \code{~ g1 + g2}) computed with the fit by one more pass over its rows
    (from the pass cache for a file, see \code{cache}), and then the fit's
    own: \code{vcov(fit)}, \code{summary(fit)} and \code{confint(fit)} use
    it, \code{vcov(fit, vcov = "iid")} gives the classical one, and rows
    folded in by \code{update} leave it behind. Otherwise the covariance is
    chosen after the fit: \code{summary(fit, vcov = "hetero", data = d)}.
    An argument of neither is an error naming it and the argument it
    resembles. For the methods, unused.

    The covariance is iid by default, for every fit, as \code{lm}'s: the
    peer packages' fixed-effects regressions cluster by the first effect by
    default instead, which here is \code{vcov = ~ firm}. The same words
    (\code{"iid"}, \code{"hetero"}, \code{"HC0"} to \code{"HC3"},
    \code{~ g}, \code{~ g1 + g2}, and sandwich's \code{type =} and
    \code{cluster =}) choose it in \code{vcov()}, \code{summary()},
    \code{confint()} and \code{lmtest::coeftest(fit, vcov. = vcov, ...)}
    of every fit, and each printed summary names the covariance its
    standard errors use.}
  \item{x}{a \code{"foldlm"} fit.}
  \item{y}{for \code{merge}, a second \code{"foldlm"} fit.}
}
\details{
  The fit is the fit of \code{lm} on all the rows, whatever the source,
  the chunk size or the partitioning: the same coefficients (with the same
  names), standard errors, residual scale, \eqn{R^2} and F statistic, and
  the same predictions.

  \emph{Factor levels and contrasts.} A data frame in memory is described
  whole, as \code{lm} describes it: levels are those of each factor column
  (or the sorted values of a character column), without the levels no row
  keeps, and the contrasts are those \code{lm} uses (a factor's own
  \code{contrasts} attribute, \code{C()}, the \code{contrasts} argument,
  polynomial contrasts for ordered factors, treatment contrasts otherwise).
  Its design is built once (in the native loop, see \code{chunk_rows}). From a CSV file, a connection, a database
  result set or a chunk function, levels are discovered while the chunks
  are read: a chunk may bring a level not seen before (a file sorted by
  group is the common case) and the fit goes on. The chunks are folded in a
  coding with one column per level seen, and at the end the factor is
  mapped exactly to the coding \code{lm} would give the whole data: the
  same level order (the column's own levels, or sorted values;
  \code{factor(Month)} sorts numbers as numbers), unused levels dropped,
  the same baseline and contrasts. A column read as text from a file or
  database has no declared level order, so its levels are sorted: give
  \code{xlev} to keep another order, and write ordered factors in the
  formula (\code{ordered(size, levels = c("S", "M", "L"))}). A chunk sees
  only its own rows: a factor whose levels depend on the rows it is made
  from (\code{cut(x, 3)}, whose breaks come from the range of \code{x}) is
  an error naming it (give \code{breaks}), and \code{relevel(factor(g),
  "c")} fails on a chunk without \code{"c"} (write \code{g} with
  \code{xlev = list(g = c("c", "a", "b"))}).

  \emph{Data-dependent terms} (\code{poly()}, \code{scale()},
  \code{splines::ns()}, \code{splines::bs()}) take one basis for the whole
  fit. For a data frame in memory it comes from the whole frame, so the fit
  is that of \code{lm}. From other sources, \code{poly(x, degree)} and
  \code{scale(x)} of one variable get the basis \code{lm} computes from
  every row: they are folded as powers of \code{x} whose sums are kept,
  and mapped exactly to the basis at the end. The knots of \code{ns()} and
  \code{bs()} (and the basis of any other data-dependent term) come from
  the first chunk with rows to fold, with a warning that names the terms:
  give the basis explicitly (\code{ns(x, knots = , Boundary.knots = )},
  \code{bs(x, knots = , Boundary.knots = )}) to fit exactly the model you
  mean. Partitions use one basis: that of the whole data frame, or for
  those terms that of the first partition with rows (the other partitions
  are folded again with it when their own first chunks gave another).
  \code{merge} of fits whose bases differ (fits of two data frames with
  \code{poly()}, or streamed fits with \code{ns()} knots from different
  first chunks) is an error naming the term; streamed fits with
  \code{poly()} or \code{scale()} merge into the fit of all their rows.

  Rows with a missing value in a model variable, the weights or the offset
  are dropped and counted (\code{na.omit}, \code{na.exclude}); a fit in
  which every row is dropped is an error, as for \code{lm}. Every chunk
  after the first is checked against the first's variable classes before
  any model matrix is built from it (a number column that arrives as text
  is an error naming the chunk and the variable). Aliased columns get
  \code{NA} coefficients, as with \code{lm}; a column's length is measured
  with a scaled norm, so columns of any magnitude are judged alike.

  With a cluster, or data in partitions, the fits of the partitions are
  merged in partition order. The factor levels of a data frame are fixed
  from the whole frame before it is split; partitions of files and
  functions may see different levels, and are mapped to the levels of all
  of them when merged. An
  error in any partition, or a worker that dies, stops the call with a
  message naming the partition and the worker; nothing is returned
  half-merged. A worker that died, was stopped or timed out leaves a
  \pkg{parallel} cluster out of step: the message says so, and a later call
  on the same cluster stops (within two seconds) saying it must be
  restarted, rather than take a stale result; the other workers, once
  they have finished their partitions, stay usable.

  \code{update} folds more rows into a copy of a fit, weighted by the
  given \code{weights}, or by the fit's own weights formula or column when
  none is given (a fit weighted by a vector needs the new rows' weights; an
  unweighted fit takes none). A fit of a data frame keeps that frame's
  levels, so new rows with another level are an error; a fit from a source
  read in chunks takes new levels. \code{merge} combines
  two fits of the same model over disjoint rows, so partitions of a data set
  can be fitted apart (on several cores or machines) and combined. Neither
  changes its arguments.

  The fit keeps no data: \code{predict} needs \code{newdata}, and there are
  no residuals or fitted values. \code{deviance} is the residual sum of
  squares accumulated from the folded responses.
}
\value{
  An object of class \code{"foldlm"} with \code{coefficients}, \code{rank},
  \code{df.residual}, \code{deviance}, \code{nobs}, \code{n_dropped} (rows
  dropped for missing values), \code{aliased}, \code{terms},
  \code{xlevels}, \code{contrasts}, \code{assign}, \code{factor} (the
  triangular factor \code{R}, its transformed response \code{z} and the
  residual sum of squares \code{rss}, in the coefficients' coding),
  \code{sum_log_weights}, \code{threads} (the threads it was folded on,
  which the passes after it take too) and \code{call}. \code{summary} returns
  an object shaped like that of \code{summary.lm}.
}
\seealso{\code{\link{foldlm.fit}}, \code{\link{lm}}, \code{\link{rblock}};
  \code{\link{update.foldlm}}, \code{\link{predict.foldlm}},
  \code{\link{anova.foldlm}}, \code{\link{residuals.foldlm}},
  \code{\link{tidy.foldlm}}, \code{\link{plot.foldlm}};
  \code{\link{fixef}} for fixed effects absorbed (\code{y ~ x | firm + year});
  \code{\link{first_stage_f}} for instrumental variables (\code{y ~ x | endo ~ z})}
\examples{
fit <- foldlm(mpg ~ wt + factor(cyl), mtcars, chunk_rows = 10)
summary(fit)
all.equal(coef(fit), coef(lm(mpg ~ wt + factor(cyl), mtcars)))
predict(fit, mtcars[1:3, ], se.fit = TRUE)

# from a CSV file, read 8 rows at a time
csv <- tempfile(fileext = ".csv")
write.csv(mtcars, csv, row.names = FALSE)
coef(foldlm(mpg ~ wt + hp, csv, chunk_rows = 8))

# a file sorted by group, read in chunks smaller than a group
sorted <- tempfile(fileext = ".csv")
write.csv(warpbreaks[order(warpbreaks$tension), ], sorted, row.names = FALSE)
fit <- foldlm(breaks ~ wool * tension, sorted, chunk_rows = 5,
              xlev = list(tension = c("L", "M", "H")))
all.equal(coef(fit), coef(lm(breaks ~ wool * tension, warpbreaks)))
unlink(sorted)

# lm's own arguments
coef(foldlm(mpg ~ wt, mtcars, weights = hp, subset = cyl > 4,
            offset = log(disp)))

# partitions fitted apart and merged
a <- foldlm(mpg ~ wt + hp, mtcars[1:16, ])
b <- foldlm(mpg ~ wt + hp, mtcars[17:32, ])
coef(merge(a, b))

# the same on a two-worker cluster
if (requireNamespace("parallel", quietly = TRUE) && .Platform$OS.type == "unix") {
  cl <- parallel::makeForkCluster(2)
  print(coef(foldlm(mpg ~ wt + hp, mtcars, cluster = cl)))
  parallel::stopCluster(cl)
}

# two threads on a data frame in memory
coef(foldlm(mpg ~ wt + hp, mtcars, threads = 2))

# through the future framework (here in this process)
if (requireNamespace("future", quietly = TRUE)) {
  old <- future::plan(future::sequential)
  print(coef(foldlm(mpg ~ wt + hp, list(mtcars[1:16, ], mtcars[17:32, ]),
                    cluster = "future")))
  future::plan(old)
}
unlink(csv)
}
\keyword{regression}
