# Profile-likelihood intervals of foldglm fits, as glm()'s confint() gives
# them: for each coefficient, refits with that coefficient held fixed at
# steps of its standard error away from the estimate (its column times the
# value joining the offset), the signed root of each refit's deviance
# increase on the dispersion's scale, and the interval where a spline
# through those points crosses the normal quantiles.  Every refit is an
# IRLS fit over passes of the fit's own rows, all through one reader (with
# the pass cache, a file is parsed once for all of them), each starting
# from the linear predictor of the step before as glm's profile does.

# The fit's rows for the refits of `what`: as the selection methods find
# them, and only where they can be read again.
glm_refit_rows <- function(fit, data, env, what, hint = NULL) {
  rows <- glm_own_rows(fit, data, env, what, hint)
  glm_check_reread(rows, what, hint)
  rows
}

# A chunk function without a `reset` argument can be read once only: the
# fit read it (into its pass cache), and no refit can read it again.
glm_check_reread <- function(rows, what, hint = NULL) {
  parts <- if (is_partitioned(rows)) as.list(rows) else list(rows)
  for (i in seq_along(parts)) {
    p <- parts[[i]]
    if (is.function(p) && !"reset" %in% names(formals(p))) {
      where <- if (length(parts) > 1L) sprintf(" (partition %d)", i) else ""
      tolvane_abort(
        sprintf(paste("%s: the fit's data%s are a chunk function without a 'reset' argument,",
                      "which cannot be read again for the refits"), what, where),
        "source",
        hint = hint %||% paste("give the rows again as data =, or fit from a chunk function",
                               "function(reset = FALSE) that starts again when reset = TRUE"),
        class = "tolvane_error_reread")
    }
  }
  invisible(rows)
}

# A chunk of a refit that holds the coefficient of column `shift$col` at
# `shift$value`: that column times the value joins the offset, and the
# fit's own etastart does not apply (each refit starts from its own).
glm_shift_chunk <- function(d, ctx) {
  d <- glm_chunk_full(d, ctx$family)
  x_j <- d$x[, ctx$shift$col, drop = TRUE]
  names(x_j) <- NULL
  d$offset <- (if (is.null(d$offset)) 0 else d$offset) + x_j * ctx$shift$value
  d$etastart <- NULL
  d
}

# One refit with the coefficient of column `j` held at `value`, over the
# non-aliased columns `cols` other than j, starting from the full
# coefficients `start` (column j's entry taken as an offset already given:
# the linear predictor is x %*% start + offset + x_j * value), as a machine
# of glm_irls_together().  Its warnings (glm.fit's for the refit, as a
# profile of a glm gives them) are kept, for the caller to give for the
# refits it uses.  The result: the coefficients of `cols`, the deviance and
# the warnings.
glm_fixed_machine <- function(reader, fit, cols, j, value, start, what) {
  shift <- list(col = j, value = value)
  warnings <- character()
  keep_warnings <- function(expr) {
    withCallingHandlers(expr, warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  }
  m <- glm_irls_machine(fit$family, fit$control, cols, list(type = "start", start = start),
                        fit$tol, null_mu = NULL, progress = FALSE, what = paste0(what, ": "),
                        in_memory = reader$in_memory, threads = fit$setup$threads,
                        statistics = FALSE)
  list(
    ctx = function() {
      ctx <- m$ctx()
      ctx$shift <- shift
      ctx
    },
    done = m$done,
    take = function(acc) keep_warnings(m$take(acc)),
    result = function() {
      out <- m$result()
      fam <- fit$family$family
      more <- c(if (!out$converged) "glm.fit: algorithm did not converge",
                if (out$boundary) "glm.fit: algorithm stopped at boundary value",
                if (fam == "binomial" && out$acc$mu01) {
                  "glm.fit: fitted probabilities numerically 0 or 1 occurred"
                },
                if (fam == "poisson" && out$acc$mu0) "glm.fit: fitted rates numerically 0 occurred")
      coef <- rep(NA_real_, length(cols))
      coef[out$sol$keep] <- out$sol$coef[out$sol$keep]
      list(coef = coef, deviance = out$acc$dev, warnings = c(warnings, more))
    })
}

#' @rdname foldglm
#' @order 6
#' @export
profile.foldglm <- function(fitted, which = 1:p, alpha = 0.01, maxsteps = 10, del = zmax / 5,
                            trace = FALSE, data = NULL, ...) {
  alpha <- check_number(alpha, lower = 0, upper = 1, open = "both")
  maxsteps <- check_count(maxsteps, positive = TRUE)
  glm_no_extra("profile", ...)
  B0 <- coef(fitted)
  Pnames <- names(B0)
  non_a <- !is.na(B0)
  pv0 <- t(as.matrix(B0))
  p <- length(Pnames)
  if (is.character(which)) which <- match(which, Pnames)
  summ <- summary(fitted)
  std.err <- summ$coefficients[, "Std. Error", drop = FALSE]
  n <- fitted$n_rows
  original_deviance <- fitted$deviance
  dispersion <- summ$dispersion
  # The normal scale where the dispersion is known, the t scale where it
  # is estimated (glm's profile: the signed root deviance is then tau).
  if (fitted$family$family %in% c("binomial", "poisson", "Negative Binomial")) {
    zmax <- sqrt(stats::qchisq(1 - alpha, 1))
    prof_name <- "z"
  } else {
    zmax <- sqrt(stats::qf(1 - alpha, 1, n - p))
    prof_name <- "tau"
  }
  rows <- glm_refit_rows(fitted, data, parent.frame(), "profile()",
                         hint = paste("give the rows again as data =, or use confint(fit, method",
                                      "= \"Wald\")"))
  # Every refit's pass takes one column of the model matrix: it is held
  # (or cached) once instead of built again from the columns on each pass.
  reader <- glm_select_reader(fitted, rows, fitted$description, native = FALSE)
  on.exit(reader$close(), add = TRUE)
  b_full <- ifelse(non_a, B0, 0)
  profiled <- which[non_a[which]]
  # One walk for each coefficient and direction, as glm's profile walks
  # it: steps of `del` standard errors while |z| < zmax, each refit starting
  # from the linear predictor of the step before.  The walks go together:
  # the next step of every walk still going is one refit each, and those
  # refits iterate together (one pass of the data for all of them).
  walks <- list()
  for (i in profiled) {
    a <- non_a
    a[i] <- FALSE
    for (sgn in c(-1, 1)) {
      walks[[length(walks) + 1L]] <- list(i = i, sgn = sgn, cols = which(a), step = 0, z = 0,
                                          start = b_full, b_prev = B0[[i]], points = list())
    }
  }
  going <- function(w) w$step + 1 < maxsteps && abs(w$z) < zmax
  repeat {
    live <- which(vapply(walks, going, NA))
    if (!length(live)) break
    machines <- lapply(walks[live], function(w) {
      pi <- Pnames[w$i]
      bi <- B0[[w$i]] + w$sgn * (w$step + 1) * del * std.err[pi, 1L]
      start <- w$start
      # Column i's own entry: the step from the last value to this one.
      start[w$i] <- w$b_prev - bi
      glm_fixed_machine(reader, fitted, w$cols, w$i, bi, start,
                        sprintf("profile, %s = %.6g", pi, bi))
    })
    results <- glm_irls_together(reader$run_many, machines)
    for (k in seq_along(live)) {
      w <- walks[[live[k]]]
      fm <- results[[k]]
      w$step <- w$step + 1
      bi <- B0[[w$i]] + w$sgn * w$step * del * std.err[Pnames[w$i], 1L]
      w$start[w$cols] <- ifelse(is.na(fm$coef), 0, fm$coef)
      w$b_prev <- bi
      zz <- (fm$deviance - original_deviance) / dispersion
      w$z <- if (zz > -1e-3) w$sgn * sqrt(max(zz, 0)) else NA_real_
      w$points[[length(w$points) + 1L]] <- list(bi = bi, coef = fm$coef, zz = zz, z = w$z,
                                                warnings = fm$warnings)
      if (is.na(w$z)) w$z <- Inf
      walks[[live[k]]] <- w
    }
  }
  prof <- vector("list", length = length(which))
  names(prof) <- Pnames[which]
  for (i in profiled) {
    zi <- 0
    pvi <- pv0
    pi <- Pnames[i]
    for (w in Filter(function(w) w$i == i, walks)) {
      if (trace) message("\nParameter: ", pi, " ", c("down", "up")[(w$sgn + 1) / 2 + 1])
      for (pt in w$points) {
        for (msg in pt$warnings) tolvane_warn(msg, "data")
        ri <- pv0
        ri[, Pnames[w$cols]] <- pt$coef
        ri[, pi] <- pt$bi
        pvi <- rbind(pvi, ri)
        if (!(pt$zz > -1e-3)) {
          abort_data("profiling has found a better solution, so original fit had not converged")
        }
        zi <- c(zi, pt$z)
        if (trace) message(sprintf("%s = %.6g: %s = %.6g", pi, pt$bi, prof_name, pt$z))
      }
    }
    si <- order(zi)
    prof[[pi]] <- structure(data.frame(zi[si]), names = prof_name)
    prof[[pi]]$par.vals <- pvi[si, , drop = FALSE]
  }
  structure(prof, original.fit = fitted, summary = summ, passes = reader$passes(),
            class = c("profile.foldglm", "profile.glm", "profile"))
}

#' @rdname foldglm
#' @order 7
#' @export
# The interval where the spline through the profile's points crosses the
# normal quantiles of `level`.
confint.profile.foldglm <- function(object, parm = seq_along(pnames), level = 0.95, ...) {
  level <- check_number(level, lower = 0, upper = 1, open = "both")
  of <- attr(object, "original.fit")
  pnames <- names(coef(of))
  if (is.character(parm)) parm <- match(parm, pnames, nomatch = 0L)
  a <- (1 - level) / 2
  a <- c(a, 1 - a)
  pct <- paste(round(100 * a, 1), "%")
  ci <- array(NA, dim = c(length(parm), 2L), dimnames = list(pnames[parm], pct))
  cutoff <- stats::qnorm(a)
  for (pm in parm) {
    pro <- object[[pnames[pm]]]
    if (is.null(pro)) next
    sp <- if (length(pnames) > 1L) {
      stats::spline(x = pro[, "par.vals"][, pm], y = pro[, 1L])
    } else {
      stats::spline(x = pro[, "par.vals"], y = pro[, 1L])
    }
    ci[pnames[pm], ] <- stats::approx(sp$y, sp$x, xout = cutoff)$y
  }
  drop(ci)
}

#' @rdname foldglm
#' @order 5
#' @export
# Profile-likelihood intervals by default, as confint() of a glm gives
# them; method = "Wald" the estimate plus or minus the normal quantile
# times the standard error, from the fit alone.
confint.foldglm <- function(object, parm, level = 0.95, method = c("profile", "Wald"),
                            trace = FALSE, ..., data = NULL) {
  level <- check_number(level, lower = 0, upper = 1, open = "both")
  # A covariance asked for (vcov =, type =, cluster =) makes Wald intervals
  # with it: profile intervals take none.
  words <- intersect(names(list(...)), c("vcov", "type", "cluster"))
  if (missing(method) && length(words)) method <- "Wald"
  method <- check_match_arg(method)
  if (method == "Wald") {
    if (!is.null(data) && !length(words)) {
      arg_fail("data", paste("is read for profile intervals and robust covariances, not for Wald's",
                             "with the model-based covariance"))
    }
    if (is.null(data)) return(glm_wald_confint(object, parm, level, ...))
    return(glm_wald_confint(object, parm, level, data = data, ...))
  }
  if (length(words)) {
    arg_fail(words[1L],
             paste("chooses the covariance of Wald intervals (method = \"Wald\"); profile",
                   "intervals take none"))
  }
  glm_no_extra("confint", ...)
  pnames <- names(coef(object))
  if (missing(parm)) {
    parm <- seq_along(pnames)
  } else if (is.character(parm)) {
    parm <- match(parm, pnames, nomatch = 0L)
  }
  rows <- glm_refit_rows(object, data, parent.frame(), "confint()",
                         hint = paste("give the rows again as data =, or use method = \"Wald\"",
                                      "for intervals from the fit alone"))
  message("Waiting for profiling to be done...")
  utils::flush.console()
  prof <- profile.foldglm(object, which = parm, alpha = (1 - level) / 4, trace = trace,
                          data = rows)
  confint.profile.foldglm(prof, parm = parm, level = level)
}
