# The package help page (?tolvane), and the imports and native routines the
# NAMESPACE declares for the whole package.

#' tolvane: Linear and Generalised Linear Models on Data of Any Size
#'
#' @description
#' \code{\link{foldlm}} and \code{\link{foldglm}} fit what \code{lm} and
#' \code{glm} fit, on all the rows of a data frame, a delimited text file (or
#' a directory of them), a database query (\code{\link{db_source}}), a
#' function that returns one chunk of rows per call, or partitions of those
#' spread over a cluster. The rows are read one chunk at a time and folded
#' into a triangular factor by Householder reflections, so memory holds one
#' chunk and a few matrices the size of the coefficients.
#'
#' The fits answer as \code{lm} and \code{glm} fits do: \code{summary},
#' \code{anova}, \code{confint}, \code{predict}, \code{update} (more rows),
#' \code{drop1}, \code{step}, \code{logLik}, \code{AIC}, robust covariances
#' through \code{vcov(fit, type = )} and the \pkg{sandwich} generics, and
#' \code{tidy}, \code{glance} and \code{augment} for \pkg{broom}. What needs
#' the rows again (residuals, influence measures, robust covariances) reads
#' the source again: see \code{\link{residuals.foldlm}}.
#'
#' Start with \code{vignette("tolvane")}; the other vignettes cover big
#' files and databases, GLMs and inference, and clusters and schedulers
#' (\code{browseVignettes("tolvane")}).
#' @section Options:
#' Every option the package reads, with its default:
#' \describe{
#'   \item{\code{tolvane.threads}}{default unset. The number of threads
#'     the native loop folds a data frame's or a matrix's rows on, when a
#'     fit's \code{threads} argument is not given. A given count gives the
#'     same bits on every run. Unset, a fit takes data.table's thread count
#'     (\code{data.table::getDTthreads()}, as \code{data.table::setDTthreads()}
#'     or \env{R_DATATABLE_NUM_THREADS} set it), at most
#'     \env{OMP_THREAD_LIMIT}, at most 2 under R CMD check's
#'     \env{_R_CHECK_LIMIT_CORES_}, no more than one per 10,000 rows of a
#'     data frame or chunk, and one on a cluster's workers (see
#'     \code{threads} in \code{\link{foldlm}}).}
#'   \item{\code{tolvane.progress}}{default \code{interactive()} (as
#'     \code{rlang::is_interactive()} tells it: \code{FALSE} while knitr or
#'     testthat run). Whether fits show their progress when their
#'     \code{progress} argument is \code{NULL}. The bar, and foldglm's line
#'     per iteration, appear only once a fit has run for
#'     \code{getOption("cli.progress_show_after")} seconds (two by default),
#'     unless progress was asked for by the argument or by this option.}
#'   \item{\code{tolvane.progress_every_chunk}}{default \code{FALSE}. When
#'     \code{TRUE}, the progress bar is drawn after every chunk instead of at
#'     the ticks of cli's timer (for logs that want a line per chunk).}
#'   \item{\code{tolvane.observe_design}}{default \code{NULL}. Internal, for
#'     the package's tests: a function called with each model matrix built
#'     from a chunk.}
#'   \item{\code{tolvane.native_design}}{default \code{TRUE}. Internal,
#'     for the package's tests and benchmarks: \code{FALSE} builds a data
#'     frame's model matrix in R and folds it, where the native loop would
#'     build the design from the frame's columns (numeric and matrix
#'     columns, factors with treatment or sum contrasts, their two-way
#'     interactions, weights and offsets).}
#'   \item{\code{tolvane.fe_max_tuples}}{default \code{2e7}. With two or
#'     more absorbed fixed effects, the most distinct combinations of their
#' levels kept in memory to solve their normal equations over (about 30
#' bytes each); beyond, every iteration is a pass over the rows (see
#' \code{\link{fixef}}, \code{fixef_tol}).}
#' \item{\code{tolvane.fe_row_cache}}{default \code{TRUE}. With
#' absorbed fixed effects from a stream, the rows of the first pass are
#' kept in a file in \code{tempdir()} for the later passes, so the
#' source is read once; \code{FALSE} reads it on every pass (see
#' \code{\link{fixef}}).}
#' \item{\code{tolvane.fold_panel}}{default \code{NA}. Internal, for the
#' package's tests and benchmarks: the columns per panel of the block
#' reflectors the native loop folds factors of 40 columns or more with
#'     (\code{NA}: its own rule, 16; \code{0}: \code{rblock} a column at a
#'     time, at every width).}
#'   \item{\code{tolvane.glm_native}}{default \code{TRUE}. Internal, for the
#'     package's tests: \code{FALSE} computes every GLM iteration's working
#'     rows in R instead of the native loop (which serves stats' binomial
#'     logit, probit and cloglog, poisson log, Gamma log and inverse,
#'     gaussian identity and log, and inverse.gaussian 1/mu^2).}
#'   \item{\code{tolvane.fold_kernels}}{default \code{"auto"}. Internal,
#'     for the package's tests and benchmarks: \code{"portable"} has the
#'     native loop's block reflectors run the portable build of their vector
#'     kernels and products, \code{"avx2"} their AVX2 build where the
#'     processor has AVX-512 too (every build gives the same bits);
#'     \code{"blas"} the BLAS's \code{dgemm} for the trailing updates, as
#'     processors without AVX2 take (the same fit to rounding).}
#'   \item{\code{tolvane.glm_split}}{default \code{FALSE}. Internal, for
#'     the package's tests: \code{TRUE} has every iteration of a GLM on data
#'     in memory check the deviance before it folds, as the iteration that
#'     is likely the last one does (the fit is the same either way).}
#'   \item{\code{tolvane.read_ahead}}{default \code{TRUE}. \code{FALSE}
#'     reads a text file's next chunk only once the current one is folded,
#'     instead of on a thread while it is parsed and folded (for a disk that
#'     serves one reader better than two).}
#' }
#' The progress bar is drawn by \pkg{cli}, whose own options
#' (\code{cli.progress_show_after}, \code{cli.progress_handlers} and others)
#' apply as well.
#' @section Conditions:
#' Every error the package raises inherits \code{"tolvane_error"} and the
#' class of its kind, so that a caller can catch what went wrong:
#' \describe{
#'   \item{\code{tolvane_error_argument}}{an argument that cannot be used
#'     (named in the message).}
#'   \item{\code{tolvane_error_data}}{the rows: a value, a type, a level or
#'     a missing column (named with its chunk, row or line and column).}
#'   \item{\code{tolvane_error_rows}}{(also a \code{tolvane_error_data}) a
#'     pass after the fit read other rows than the ones fitted.}
#'   \item{\code{tolvane_error_source}}{reading a file, a database or a
#'     chunk function.}
#'   \item{\code{tolvane_error_cluster}}{a worker, a partition or a
#'     scheduler's job.}
#' }
#' Warnings inherit \code{"tolvane_warning"} and
#' \code{"tolvane_warning_<kind>"} likewise.
#' @seealso
#' \code{\link{foldlm}}, \code{\link{foldglm}}, \code{\link{read_options}},
#' \code{\link{db_source}}, \code{\link{foldlm.fit}},
#' \code{\link{rblock}} and \code{\link{rstrup}} (the native routines).
#' @examples
#' fit <- foldlm(mpg ~ wt + factor(cyl), mtcars, chunk_rows = 10)
#' all.equal(coef(fit), coef(lm(mpg ~ wt + factor(cyl), mtcars)))
#' old <- options(tolvane.threads = 2L)
#' nobs(foldlm(mpg ~ wt, mtcars))
#' options(old)
#' @keywords package
#' @useDynLib tolvane, .registration = TRUE, .fixes = "C_"
#' @importFrom stats add1 alias anova case.names coef confint cooks.distance deviance
#' @importFrom stats df.residual dfbeta dfbetas drop1 dummy.coef effects extractAIC family
#' @importFrom stats fitted formula hatvalues influence logLik model.frame model.matrix nobs
#' @importFrom stats predict profile proj residuals rstandard rstudent sigma terms update
#' @importFrom stats variable.names vcov weights
#' @importFrom graphics plot
"_PACKAGE"
