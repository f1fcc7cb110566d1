# Model selection for foldglm fits, as glm()'s: drop1(), add1(),
# extractAIC(), anova() of one fit (terms added sequentially), and so
# stats::step().  Each submodel is an IRLS fit over passes of the fit's own
# rows, read through one reader for all submodels: its columns are a subset
# of a model described once (the fit's own for drop1() and anova(), the
# model with every term of the scope for add1()), so a file is described
# once and, with the pass cache, parsed once; every later pass reads the
# cached designs.  Each submodel starts as glm.fit starts it, from the
# family's initialize: the full fit's coefficients less a term's save at
# most one pass of four or five on Mroz's logistic model and lead one
# submodel of seven (without age) to 25 iterations that do not converge,
# so they are not used.

# The rows the fit was fitted on: `data`, or the source the fit keeps, or
# the data frame its call names.
glm_own_rows <- function(fit, data, env, what, hint = NULL) {
  if (!is.null(data)) return(data)
  if (!is.null(fit$source)) return(fit$source)
  # As glm's model.frame() finds it: where the formula was made, then
  # where the method was called.
  found <- NULL
  for (where in list(environment(fit$terms), env)) {
    if (is.null(where)) next
    found <- tryCatch(eval(fit$call$data, where), error = function(e) NULL)
    if (!is.null(found)) break
  }
  if (is.null(found)) {
    abort_argument(sprintf(paste("%s: the fit's rows '%s' cannot be found to fit the submodels:",
                                 "give them as data ="), what, deparse1(fit$call$data)), hint)
  }
  found
}

# A reader of `data` in the coding of `model` (the fit's description, or a
# larger model's), whose passes must read the fit's rows.  `native = FALSE`
# holds (or caches) each chunk's model matrix instead of the columns it is
# built from, for passes that need the model matrix every time.
glm_select_reader <- function(fit, data, model = NULL, formula = NULL, native = TRUE) {
  setup <- fit$setup
  if (!is.null(formula)) {
    old <- setup$request
    setup$request <- glm_request(formula, weights = old$weights, offset = old$offset,
                                 subset = old$subset, na.action = old$na_action,
                                 contrasts = old$contrasts, xlev = old$xlev, env = old$env,
                                 data = data)
    setup$request$ylev <- old$ylev
  }
  setup$bars <- FALSE
  source <- NULL
  native <- native && glm_native_design_ok(setup)
  reader <- if (is.data.frame(data)) {
    glm_frame_reader(data, setup, model, native = native)
  } else if (is_partitioned(data)) {
    glm_partition_reader(make_partitions(data, NULL, 1L), setup, NULL, model)
  } else {
    source <- chunk_source(data, setup$chunk_rows, setup$read)
    # A chunk function the fit read to its end starts again.
    if (is.function(data)) source$reset()
    glm_source_reader(source, setup, model, cache = TRUE, native = native)
  }
  label <- source_label(data)
  expected <- fit_rows_print(fit)
  passes <- 0L
  # One pass for several refits at once (glm_irls_together()): the rows are
  # read once for all of them.
  run_many <- function(ctxs) {
    passes <<- passes + 1L
    accs <- reader$run_many(ctxs)
    for (j in seq_along(accs)) {
      if (accs[[j]]$finite) check_pass_rows(expected, accs[[j]]$rows_seen, ctxs[[j]]$label, label)
    }
    accs
  }
  list(
    run = function(ctx) run_many(list(ctx))[[1L]],
    run_many = run_many,
    model = reader$model,
    in_memory = isTRUE(reader$in_memory),
    passes = function() passes,
    close = function() {
      reader$close()
      if (!is.null(source)) source$close()
    })
}

# Submodels, each the columns `cols[[i]]` of the reader's model, from the
# family's start, all iterating together (each pass of the reader feeds
# every submodel still iterating); each one's deviance and rank (no pass
# for its AIC or Pearson statistic).  `what[i]` names submodel i in its
# messages.
glm_submodels <- function(reader, fit, cols, what = rep("submodel", length(cols))) {
  machines <- lapply(seq_along(cols), function(i) {
    glm_irls_machine(fit$family, fit$control, cols[[i]], list(type = "initialize"), fit$tol,
                     null_mu = NULL, progress = FALSE, what = paste0(what[i], ": "),
                     in_memory = reader$in_memory, threads = fit$setup$threads,
                     statistics = FALSE)
  })
  outs <- glm_irls_together(reader$run_many, machines)
  lapply(outs, function(out) {
    list(deviance = out$acc$dev, rank = out$sol$rank, converged = out$converged)
  })
}

# The columns of each term (assign), by the term's position in `labels`.
term_columns <- function(assign, term) which(assign == term)

#' @rdname update.foldglm
#' @order 2
#' @export
drop1.foldglm <- function(object, scope, scale = 0, test = c("none", "Rao", "LRT", "Chisq", "F"),
                          k = 2, data = NULL, trace = FALSE, ...) {
  scale <- check_number(scale, lower = 0, hint = "0 estimates the dispersion from the fit")
  k <- check_number(k, lower = 0, finite = TRUE)
  test <- check_match_arg(test)
  glm_no_extra("drop1", ...)
  if (test == "Rao") arg_fail("test",
                              "\"Rao\" is not available for a foldglm fit: use \"LRT\" or \"F\"")
  if (test == "Chisq") test <- "LRT"
  tl <- attr(object$terms, "term.labels")
  if (missing(scope)) {
    scope <- stats::drop.scope(object)
  } else {
    if (!is.character(scope)) {
      scope <- attr(stats::terms(stats::update.formula(object, scope)), "term.labels")
    }
    if (!all(match(scope, tl,
                   0L) > 0L)) abort_argument("drop1(): scope is not a subset of term labels")
  }
  rows <- glm_refit_rows(object, data, parent.frame(), "drop1()")
  reader <- glm_select_reader(object, rows, object$description)
  on.exit(reader$close(), add = TRUE)
  assign <- object$assign
  p <- length(assign)
  cols <- lapply(scope, function(term) {
    setdiff(seq_len(p), term_columns(assign, match(term, tl)))
  })
  subs <- glm_submodels(reader, object, cols, what = sprintf("drop1, - %s", scope))
  dfs <- vapply(subs, `[[`, 0, "rank")
  dev <- vapply(subs, `[[`, 0, "deviance")
  glm_selection_table(object, c("<none>", scope), c(object$rank, dfs),
                      c(object$deviance, dev), scale, test, k, drop = TRUE,
                      passes = reader$passes())
}

#' @rdname update.foldglm
#' @order 3
#' @export
add1.foldglm <- function(object, scope, scale = 0, test = c("none", "Rao", "LRT", "Chisq", "F"),
                         k = 2, data = NULL, trace = FALSE, ...) {
  scale <- check_number(scale, lower = 0, hint = "0 estimates the dispersion from the fit")
  k <- check_number(k, lower = 0, finite = TRUE)
  test <- check_match_arg(test)
  glm_no_extra("add1", ...)
  if (test == "Rao") arg_fail("test",
                              "\"Rao\" is not available for a foldglm fit: use \"LRT\" or \"F\"")
  if (test == "Chisq") test <- "LRT"
  if (missing(scope) || is.null(scope)) abort_argument("add1(): no terms in scope")
  if (!is.character(scope)) scope <- stats::add.scope(object, stats::update.formula(object, scope))
  if (!length(scope)) abort_argument("add1(): no terms in scope for adding to object")
  rows <- glm_refit_rows(object, data, parent.frame(), "add1()")
  add_rhs <- stats::as.formula(paste("~ . +", paste(scope, collapse = "+")))
  big <- stats::update.formula(stats::formula(object), add_rhs)
  environment(big) <- environment(object$terms)
  # The model with every term of the scope, described once from the rows.
  reader <- glm_select_reader(object, rows, formula = big)
  on.exit(reader$close(), add = TRUE)
  model <- reader$model()
  terms <- attr(model$terms, "term.labels")
  asgn <- model$assign
  o_terms <- attr(object$terms, "term.labels")
  ousex <- match(asgn, match(o_terms, terms), 0L) > 0L
  if (model$intercept) ousex[1L] <- TRUE
  sorted <- function(x) {
    vapply(strsplit(x, ":", fixed = TRUE), function(v) paste(sort(v), collapse = ":"), "")
  }
  s_terms <- sorted(terms)
  cols <- c(list(which(ousex)), lapply(scope, function(tt) {
    which((match(asgn, match(sorted(tt), s_terms), 0L) > 0L) | ousex)
  }))
  subs <- glm_submodels(reader, object, cols,
                        what = c("add1, <none>", sprintf("add1, + %s", scope)))
  dfs <- vapply(subs, `[[`, 0, "rank")
  dev <- vapply(subs, `[[`, 0, "deviance")
  glm_selection_table(object, c("<none>", scope), dfs, dev, scale, test, k, drop = FALSE,
                      passes = reader$passes())
}

# The table drop1.glm() and add1.glm() print, from the submodels' ranks
# and deviances (the first row the model itself).
glm_selection_table <- function(object, labels, dfs, dev, scale, test, k, drop, passes) {
  n <- object$n_rows
  dispersion <- if (is.null(scale) || scale == 0) summary(object)$dispersion else scale
  fam <- object$family$family
  loglik <- if (fam == "gaussian") {
    if (scale > 0) dev / scale - n else n * log(dev / n)
  } else {
    dev / dispersion
  }
  aic <- loglik + k * dfs
  aic <- aic + (extractAIC(object, k = k)[2L] - aic[1L])
  dfs <- if (drop) dfs[1L] - dfs else dfs - dfs[1L]
  dfs[1L] <- NA
  aod <- data.frame(Df = dfs, Deviance = dev, AIC = aic, row.names = labels,
                    check.names = FALSE)
  if (all(is.na(aic))) aod <- aod[, -3]
  if (test == "LRT") {
    stat <- if (drop) pmax(0, loglik - loglik[1L]) else pmax(0, loglik[1L] - loglik)
    stat[1L] <- NA
    nas <- !is.na(stat)
    aod[, if (dispersion == 1) "LRT" else "scaled dev."] <- stat
    stat[nas] <- stats::pchisq(stat[nas], aod$Df[nas], lower.tail = FALSE)
    aod[, "Pr(>Chi)"] <- stat
  } else if (test == "F") {
    if (fam == "binomial" || fam == "poisson") {
      tolvane_warn(gettextf("F test assumes quasi%s family", fam), "argument")
    }
    rdf <- object$df.residual
    df <- aod$Df
    if (drop) {
      rms <- dev[1L] / rdf
      diff <- pmax(0, dev - dev[1L])
      Fs <- (diff / df) / rms
      Fs[df < 1e-4] <- NA
      P <- Fs
      nas <- !is.na(Fs)
      P[nas] <- stats::pf(Fs[nas], df[nas], rdf, lower.tail = FALSE)
    } else {
      diff <- pmax(0, (dev[1L] - dev) / df)
      Fs <- diff / (dev / (rdf - df))
      Fs[df < .Machine$double.eps] <- NA
      P <- Fs
      nas <- !is.na(Fs)
      P[nas] <- stats::pf(Fs[nas], df[nas], rdf - df[nas], lower.tail = FALSE)
    }
    aod[, c("F value", "Pr(>F)")] <- list(Fs, P)
  }
  head <- c(if (drop) "Single term deletions" else "Single term additions", "\nModel:",
            deparse(stats::formula(object)),
            if (!is.null(scale) && scale > 0) paste("\nscale: ", format(scale), "\n"))
  class(aod) <- c("anova", "data.frame")
  attr(aod, "heading") <- head
  attr(aod, "passes") <- passes
  aod
}

#' @rdname update.foldglm
#' @order 4
#' @export
# extractAIC() of a glm: the equivalent degrees of freedom and the AIC
# with penalty k.
extractAIC.foldglm <- function(fit, scale = 0, k = 2, ...) {
  n <- fit$n_rows
  edf <- n - fit$df.residual
  c(edf, fit$aic + (k - 2) * edf)
}

# anova() of one fit: the terms added one at a time, each model an IRLS fit
# over the fit's rows (from glm.fit's start, as anova.glm fits them).
glm_anova_sequential <- function(object, dispersion, test, data, env) {
  assign <- object$assign
  nvars <- max(0L, assign)
  resdev <- resdf <- NULL
  passes <- 0L
  if (nvars > 1L) {
    rows <- glm_refit_rows(object, data, env, "anova()")
    reader <- glm_select_reader(object, rows, object$description)
    on.exit(reader$close(), add = TRUE)
    steps <- seq_len(nvars - 1L)
    subs <- glm_submodels(reader, object, lapply(steps, function(i) which(assign <= i)),
                          what = sprintf("anova, terms 1 to %d", steps))
    resdev <- vapply(subs, `[[`, 0, "deviance")
    resdf <- object$nobs - vapply(subs, `[[`, 0, "rank")
    passes <- reader$passes()
  }
  resdf <- c(object$df.null, resdf, object$df.residual)
  resdev <- c(object$null.deviance, resdev, object$deviance)
  table <- data.frame(c(NA, -diff(resdf)), c(NA, pmax(0, -diff(resdev))), resdf, resdev)
  tl <- attr(object$terms, "term.labels")
  if (length(tl) == 0L) table <- table[1, , drop = FALSE]
  dimnames(table) <- list(c("NULL", tl), c("Df", "Deviance", "Resid. Df", "Resid. Dev"))
  title <- paste0("Analysis of Deviance Table", "\n\nModel: ", object$family$family,
                  ", link: ", object$family$link, "\n\nResponse: ",
                  deparse1(object$terms[[2L]]), "\n\nTerms added sequentially (first to last)\n\n")
  df_dispersion <- Inf
  if (is.null(dispersion)) {
    dispersion <- summary(object)$dispersion
    df_dispersion <- if (dispersion == 1) Inf else object$df.residual
  }
  if (!is.null(test)) {
    if (test == "F" && df_dispersion == Inf) warn_f_fixed_dispersion(object$family$family)
    table <- glm_stat_anova(table, test, dispersion, df_dispersion, object$n_rows)
  }
  structure(table, heading = title, passes = passes, class = c("anova", "data.frame"))
}
