# Tidy summaries in the shape broom gives lm fits: methods for the generics
# package's tidy(), glance() and augment(), registered when generics is
# loaded (see zzz.R), so broom users get them and tolvane imports neither.

as_tidy_frame <- function(d) {
  rownames(d) <- NULL
  # broom's results are tibbles; without tibble a plain data frame.
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(d) else d
}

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
