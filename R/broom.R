# Tidy summaries in the shape broom gives lm fits: methods for the generics
# package's tidy(), glance() and augment(), registered when generics is
# loaded (by the roxygen tags @exportS3Method generics::tidy and the like),
# so broom users get them and tolvane imports neither.

as_tidy_frame <- function(d) {
  rownames(d) <- NULL
  # broom's results are tibbles; without tibble a plain data frame.
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(d) else d
}

#' Tidy summaries of a foldlm fit
#'
#' @description
#' Methods for the \pkg{generics} package's \code{tidy}, \code{glance} and
#' \code{augment}, in the shape \pkg{broom} gives \code{lm} fits. They are
#' registered when \pkg{generics} is loaded (as \pkg{broom} loads it), so
#' \code{broom::tidy(fit)} works without \pkg{tolvane} importing either.
#' @details
#' \code{tidy(x, conf.int = FALSE, conf.level = 0.95, ...)}: one row per
#' coefficient (aliased ones with \code{NA}), with t-based confidence
#' intervals on request; \code{...} chooses the covariance of both, as for
#' \code{\link{summary.foldlm}} (\code{vcov = "hetero", data = d}).
#'
#' \code{glance(x)}: one row of fit statistics, from the fit alone.
#'
#' \code{augment(x, data, newdata = NULL, se_fit = FALSE, interval = "none",
#' chunk_rows = 100000L)}: with \code{data} (the rows again, any source that
#' can be read twice), the rows the fit used with \code{.fitted},
#' \code{.resid}, \code{.hat}, \code{.sigma}, \code{.cooksd} and
#' \code{.std.resid}, all of them in memory (see
#' \code{\link{stream_residuals}} for more rows than fit); with
#' \code{newdata}, predictions (and intervals).
#'
#' Results are tibbles when \pkg{tibble} is installed, data frames
#' otherwise.
#' @return
#' \code{tidy}: one row per coefficient with \code{term}, \code{estimate},
#' \code{std.error}, \code{statistic} and \code{p.value}, and with
#' \code{conf.int = TRUE} \code{conf.low} and \code{conf.high}.
#'
#' \code{glance}: one row with \code{r.squared}, \code{adj.r.squared},
#' \code{sigma}, \code{statistic}, \code{p.value} and \code{df} (the F test of
#' the model against its intercept, \code{NA} for a model of the intercept
#' alone), \code{logLik}, \code{AIC}, \code{BIC}, \code{deviance},
#' \code{df.residual} and \code{nobs}.
#'
#' \code{augment}: with \code{data}, one row per row the fit used (with
#' \code{na.exclude}, per row of \code{data}), its columns followed by
#' \code{.fitted} (with \code{.lower}, \code{.upper} and \code{.se.fit} on
#' request), \code{.resid}, \code{.hat}, \code{.sigma}, \code{.cooksd} and
#' \code{.std.resid}; with \code{newdata}, its rows with
#' \code{.fitted} (and the intervals and standard errors asked for), and
#' \code{.resid} where \code{newdata} holds the response. A data frame's own
#' row names come first as \code{.rownames}.
#' @seealso
#' \code{\link{residuals.foldlm}}, \code{\link{predict.foldlm}}
#' @examples
#' if (requireNamespace("broom", quietly = TRUE)) {
#'   fit <- foldlm(mpg ~ wt + hp, mtcars)
#'   print(broom::tidy(fit, conf.int = TRUE))
#'   print(broom::glance(fit))
#'   print(head(broom::augment(fit, data = mtcars)))
#' }
#' @keywords regression
#' @aliases glance.foldlm augment.foldlm
#' @usage NULL
#' @exportS3Method generics::tidy
tidy.foldlm <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  conf.int <- check_flag(conf.int)
  conf.level <- check_number(conf.level, lower = 0, upper = 1, open = "both")
  table <- summary(x, ...)$coefficients
  nm <- names(x$coefficients)
  ret <- data.frame(term = nm, estimate = unname(x$coefficients),
                    std.error = NA_real_, statistic = NA_real_, p.value = NA_real_,
                    stringsAsFactors = FALSE)
  at <- match(rownames(table), nm)
  ret[at, c("std.error", "statistic", "p.value")] <- table[, 2:4]
  if (conf.int) {
    # The intervals of the covariance the table's errors come from.
    ci <- confint(x, level = conf.level, ...)
    ret$conf.low <- unname(ci[nm, 1L])
    ret$conf.high <- unname(ci[nm, 2L])
  }
  as_tidy_frame(ret)
}

#' @exportS3Method generics::glance
glance.foldlm <- function(x, ...) {
  check_dots_none(...)
  s <- summary(x)
  int_only <- nrow(s$coefficients) == 1L
  f <- s$fstatistic
  as_tidy_frame(data.frame(
    r.squared = s$r.squared, adj.r.squared = s$adj.r.squared, sigma = s$sigma,
    statistic = if (!int_only && !is.null(f)) unname(f["value"]) else NA_real_,
    p.value = if (!int_only && !is.null(f)) {
      unname(stats::pf(f["value"], f["numdf"], f["dendf"], lower.tail = FALSE))
    } else {
      NA_real_
    },
    df = if (!int_only && !is.null(f)) unname(f["numdf"]) else NA_real_,
    logLik = as.numeric(stats::logLik(x)), AIC = stats::AIC(x), BIC = stats::BIC(x),
    deviance = x$deviance, df.residual = x$df.residual, nobs = x$nobs))
}

#' @exportS3Method generics::augment
# augment(fit, data): the rows the fit used with their fitted values,
# residuals and influence measures, from one more pass over `data` (all of
# it is returned, so it is for data that fits in memory; stream_residuals()
# writes them chunk by chunk).  augment(fit, newdata = d): predictions.
augment.foldlm <- function(x, data = NULL, newdata = NULL, se_fit = FALSE,
                           interval = c("none", "confidence", "prediction"),
                           chunk_rows = 100000L, ...) {
  se_fit <- check_flag(se_fit)
  chunk_rows <- check_chunk_rows(chunk_rows)
  interval <- check_match_arg(interval)
  if (!is.null(newdata)) {
    p <- predict(x, newdata, se.fit = se_fit, interval = interval)
    out <- newdata
    fit <- if (se_fit) p$fit else p
    if (is.matrix(fit)) {
      out$.fitted <- fit[, "fit"]
      out$.lower <- fit[, "lwr"]
      out$.upper <- fit[, "upr"]
    } else {
      out$.fitted <- unname(fit)
    }
    if (se_fit) out$.se.fit <- unname(p$se.fit)
    response <- all.vars(x$terms[[2L]])
    if (all(response %in% names(newdata))) {
      y <- eval(x$terms[[2L]], newdata, environment(x$terms))
      out$.resid <- y - out$.fitted
    }
    return(as_tidy_frame(with_rownames(out, newdata)))
  }
  if (is.null(data)) stop_no_data("augment")
  d <- collect_diagnostics(x, with_extras(data, ...), chunk_rows, with_data = TRUE)
  d$.row <- NULL
  d$.zero <- NULL
  d$.sw <- NULL
  if (se_fit || interval != "none") {
    p <- predict(x, d, se.fit = TRUE, interval = if (interval == "none") "none" else interval)
    at <- match(".fitted", names(d))
    extra <- list()
    if (interval != "none") {
      extra$.lower <- unname(p$fit[, "lwr"])
      extra$.upper <- unname(p$fit[, "upr"])
    }
    if (se_fit) extra$.se.fit <- unname(p$se.fit)
    d <- cbind(d[seq_len(at)], as.data.frame(extra), d[-seq_len(at)])
  }
  as_tidy_frame(if (is.data.frame(data)) with_rownames(d, data) else d)
}

# broom keeps a data frame's own row names (not 1, 2, ...) as a first
# column, .rownames.
with_rownames <- function(out, data) {
  if (.row_names_info(data) > 0L) out <- cbind(.rownames = rownames(out), out)
  out
}
