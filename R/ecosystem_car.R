# Methods for car's generics (registered when car is loaded): linear
# hypotheses, type II and III tests and variance inflation factors, all from
# the fit's factor and coefficients, with no data read.
#
# A fit's triangle R and transformed response z hold every submodel:
# deleting columns and restoring the triangle (factor_subset) gives the
# residual sum of squares of a model without them.  Type II and III sums of
# squares are such differences.  For a foldglm fit the factor is that of the
# last iteration's weighted design, so R'R is the inverse of the unscaled
# covariance and z = R b: the same differences are Wald statistics times
# the dispersion.

#' @exportS3Method car::linearHypothesis
# As car's method for lm fits: an F test by default, with the restricted
# and full models' residual sums of squares.
linearHypothesis.foldlm <- function(model, hypothesis.matrix,  # nolint: object_name_linter.
                                    rhs = NULL, test = c("F", "Chisq"),
                                    vcov. = NULL,  # nolint: object_name_linter.
                                    white.adjust = FALSE, singular.ok = FALSE, ...) {
  test <- check_match_arg(test)
  if (!identical(white.adjust, FALSE)) {
    arg_fail("white.adjust", paste("needs the fit's rows, which a foldlm fit does not keep:",
                                   "give vcov. = vcov(fit, type = \"HC3\", data = d) instead"))
  }
  if (model$df.residual == 0) abort_argument(paste("linearHypothesis(): the fit has no residual",
                                                   "degrees of freedom"))
  if (model$deviance < sqrt(.Machine$double.eps)) {
    abort_argument("linearHypothesis(): the residual sum of squares is 0 (within rounding error)")
  }
  if (!singular.ok && any(model$aliased)) {
    abort_argument("linearHypothesis(): there are aliased coefficients in the model",
                   "give singular.ok = TRUE to test the estimable ones")
  }
  result <- car::linearHypothesis.default(model, hypothesis.matrix, rhs = rhs, test = test,
                                          vcov. = vcov., singular.ok = singular.ok, ...)
  if (!is.null(vcov.)) return(result)
  # The restricted model's RSS: the fit's plus the hypothesis sum of squares.
  ssh <- result[2L, test]
  if (test == "F") ssh <- ssh * abs(result[2L, "Df"])
  rss <- model$deviance
  extra <- ssh * rss / result[2L, "Res.Df"]
  table <- cbind(result[, "Res.Df", drop = FALSE],
                 RSS = c(rss + extra, rss),
                 result[, "Df", drop = FALSE],
                 "Sum of Sq" = c(NA, extra),
                 result[, -(1:2), drop = FALSE])
  structure(table, class = c("anova", "data.frame"),
            heading = attr(result, "heading"), value = attr(result, "value"),
            vcov = attr(result, "vcov"))
}

# The residual sum of squares and rank of the fit's columns `cols`, from
# its factor.
factor_rss <- function(fit, cols) {
  whole <- fit$factor
  # A foldglm factor has no residual sum of squares: differences only.
  if (is.na(whole$rss)) whole$rss <- 0
  fac <- factor_subset(whole, cols)
  rss0 <- fac$rss
  if (!length(cols)) return(c(rss = rss0, rank = 0))
  colnames(fac$R) <- names(fit$coefficients)[cols]
  reduced <- reduce_aliased(fac$R, fac$z, rss0, fit_tol(fit))
  c(rss = reduced$rss, rank = length(reduced$keep))
}

# The terms that contain `term` (its variables and more), by the terms'
# factors matrix, as marginality reads them.
term_relatives <- function(term, tt) {
  fac <- attr(tt, "factors")
  vars <- fac[, term] > 0
  others <- setdiff(seq_len(ncol(fac)), term)
  others[vapply(others, function(j) all(fac[vars, j] > 0), NA)]
}

# Each term's sum of squares and degrees of freedom of a type II or III
# test, as differences of the factor's submodels.  Type II: the term after
# every term that does not contain it; type III: the term after all others
# (with the intercept as a term).
factor_type_ss <- function(fit, type) {
  tt <- fit$terms
  asgn <- fit$assign
  labels <- attr(tt, "term.labels")
  all_cols <- seq_along(asgn)
  full <- factor_rss(fit, all_cols)
  intercept <- attr(tt, "intercept") == 1L
  terms <- if (type == "III" && intercept) c(0L, seq_along(labels)) else seq_along(labels)
  out <- lapply(terms, function(i) {
    if (type == "III") {
      base <- full
      without <- factor_rss(fit, all_cols[asgn != i])
    } else {
      rel <- term_relatives(i, tt)
      kept <- all_cols[!asgn %in% rel]
      base <- factor_rss(fit, kept)
      without <- factor_rss(fit, kept[asgn[kept] != i])
    }
    c(ss = unname(without["rss"] - base["rss"]), df = unname(base["rank"] - without["rank"]))
  })
  names(out) <- c("(Intercept)", labels)[terms + 1L]
  out <- do.call(rbind, out)
  list(ss = out[, "ss"], df = out[, "df"], names = rownames(out))
}

check_car_type <- function(type) {
  type <- as.character(type)
  type <- check_string(type, choices = c("II", "III", "2", "3"))
  if (type == "2") "II" else if (type == "3") "III" else type
}

#' @exportS3Method car::Anova
# As car's method for lm fits: sums of squares, F tests and the residual
# row; `error` another fit whose residual mean square is the denominator.
Anova.foldlm <- function(mod, error, type = c("II", "III", 2, 3),  # nolint: object_name_linter.
                         white.adjust = FALSE,
                         vcov. = NULL, singular.ok, ...) {  # nolint: object_name_linter.
  check_has_terms(mod, "Anova")
  type <- check_car_type(type[1L])
  if (!identical(white.adjust, FALSE) || !is.null(vcov.)) {
    arg_fail(if (is.null(vcov.)) "white.adjust" else "vcov.",
             paste("is not available for a foldlm fit: its tests come from the factor;",
                   "for robust Wald tests use car::linearHypothesis(fit, ..., vcov. =",
                   "vcov(fit, type = \"HC3\", data = d))"))
  }
  if (length(list(...))) arg_fail("...",
                                  "must be empty: Anova() of a foldlm fit takes no other arguments")
  if (missing(singular.ok)) singular.ok <- type == "II"
  if (!singular.ok && any(mod$aliased)) {
    abort_argument("Anova(): there are aliased coefficients in the model",
                   "give singular.ok = TRUE or use type = \"II\"")
  }
  if (mod$df.residual == 0) abort_argument("Anova(): the fit has no residual degrees of freedom")
  if (!missing(error)) {
    if (!inherits(error, c("foldlm", "lm"))) arg_fail("error", "must be a foldlm or lm fit")
    error_df <- stats::df.residual(error)
    error_ss <- stats::deviance(error)
  } else {
    error_df <- mod$df.residual
    error_ss <- mod$deviance
  }
  if (error_ss < sqrt(.Machine$double.eps)) {
    abort_argument("Anova(): the residual sum of squares is 0 (within rounding error)")
  }
  tests <- factor_type_ss(mod, type)
  ss <- tests$ss
  ss[tests$df == 0] <- NA
  f <- (ss / tests$df) / (error_ss / error_df)
  p <- stats::pf(f, tests$df, error_df, lower.tail = FALSE)
  table <- data.frame(c(ss, error_ss), c(tests$df, error_df), c(f, NA), c(p, NA))
  dimnames(table) <- list(c(tests$names, "Residuals"), c("Sum Sq", "Df", "F value", "Pr(>F)"))
  structure(table, class = c("anova", "data.frame"),
            heading = c(sprintf("Anova Table (Type %s tests)\n", type),
                        paste("Response:", variable_name(mod$terms[[2L]]))))
}

#' @exportS3Method car::Anova
# car's tests for a glm: likelihood-ratio (the default) and F tests from
# the deviances of submodels refitted over the fit's rows (all through one
# reader, so a file is parsed once for all of them), Wald tests from the
# fit's factor alone.
Anova.foldglm <- function(mod, type = c("II", "III", 2, 3),  # nolint: object_name_linter.
                          test.statistic = c("LR", "Wald", "F"),
                          error, error.estimate = c("pearson", "dispersion", "deviance"),
                          singular.ok, data = NULL, ...) {
  type <- check_car_type(type[1L])
  test.statistic <- check_match_arg(test.statistic)
  error.estimate <- check_match_arg(error.estimate)
  if (length(list(...))) {
    arg_fail("...", "must be empty: Anova() of a foldglm fit takes no other arguments")
  }
  check_has_terms(mod, "Anova")
  labels <- attr(mod$terms, "term.labels")
  intercept <- attr(mod$terms, "intercept") == 1L
  if (intercept && length(mod$coefficients) == 1L && type == "II") {
    type <- "III"
    tolvane_warn("the model contains only an intercept: Type III test substituted", "argument")
  }
  if (missing(singular.ok)) singular.ok <- type == "II"
  if (!singular.ok && any(mod$aliased)) {
    abort_argument("Anova(): there are aliased coefficients in the model",
                   "give singular.ok = TRUE or use type = \"II\"")
  }
  if (test.statistic == "Wald") {
    if (!is.null(data)) arg_fail("data", "is read for the LR and F tests only, not Wald's")
    return(glm_anova_wald(mod, type))
  }
  if (!length(labels)) {
    # car's own tests of such a glm fail on the empty formula.
    abort_argument("Anova(): the model has no terms to test by refits",
                   "use test.statistic = \"Wald\" for the intercept's test")
  }
  if (!missing(error) && test.statistic != "F") {
    arg_fail("error", "is used by the F tests only (test.statistic = \"F\")")
  }
  response <- paste("Response:", variable_name(mod$terms[[2L]]))
  heading <- sprintf("Analysis of Deviance Table (Type %s tests)\n", type)
  hint <- "give the rows again as data =, or use test.statistic = \"Wald\" (from the fit alone)"
  rows <- glm_refit_rows(mod, data, parent.frame(), "Anova()", hint = hint)
  # The error's Pearson residuals come from one more pass over its rows.
  if (test.statistic == "F") {
    fam <- mod$family$family
    if (fam %in% c("binomial", "poisson") && error.estimate == "dispersion") {
      tolvane_warn("dispersion parameter estimated from the Pearson residuals, not taken as 1",
                   "argument")
      error.estimate <- "pearson"
    }
    own_error <- missing(error)
    if (own_error) error <- mod
    if (!inherits(error, c("foldglm", "glm"))) arg_fail("error", "must be a foldglm or glm fit")
    df_res <- stats::df.residual(error)
    error_ss <- switch(error.estimate,
      pearson = if (inherits(error, "glm")) {
        sum(stats::residuals(error, "pearson")^2, na.rm = TRUE)
      } else {
        error_rows <-
            if (own_error) rows else glm_refit_rows(error, NULL, parent.frame(), "Anova(error =)")
        sum(stats::residuals(error, data = error_rows, type = "pearson")^2, na.rm = TRUE)
      },
      dispersion = df_res * summary(error)$dispersion,
      deviance = stats::deviance(error))
  }
  tests <- glm_type_deviances(mod, rows, type)
  df <- tests$df
  diff <- tests$dev_without - tests$dev_with
  if (test.statistic == "LR") {
    dispersion <- summary(mod)$dispersion
    lr <- diff / dispersion
    lr[df == 0] <- NA
    table <- data.frame(lr, df, stats::pchisq(lr, df, lower.tail = FALSE))
    dimnames(table) <- list(labels, c("LR Chisq", "Df", "Pr(>Chisq)"))
    return(structure(table, class = c("anova", "data.frame"), heading = c(heading, response)))
  }
  dispersion <- error_ss / df_res
  ss <- diff
  ss[df == 0] <- NA
  f <- ss / (dispersion * df)
  p <- stats::pf(f, df, df_res, lower.tail = FALSE)
  table <- data.frame(c(ss, error_ss), c(df, df_res), c(f, NA), c(p, NA))
  # car names the type III column "F values".
  dimnames(table) <- list(c(labels, "Residuals"),
                          c("Sum Sq", "Df", if (type == "II") "F value" else "F values", "Pr(>F)"))
  estimate <- switch(error.estimate, pearson = "Pearson residuals",
                     dispersion = "estimated dispersion", deviance = "deviance")
  structure(table, class = c("anova", "data.frame"),
            heading = c(heading, response, paste("Error estimate based on", estimate, "\n")))
}

# For each term (the intercept is not one), the deviances of the submodels
# a type II or III test compares, each refitted from the family's start as
# glm.fit fits them: type II the model without the term and every term
# containing it against the model without those others; type III the
# model without the term against the fit itself.
glm_type_deviances <- function(mod, rows, type) {
  tt <- mod$terms
  asgn <- mod$assign
  labels <- attr(tt, "term.labels")
  all_cols <- seq_along(asgn)
  reader <- glm_select_reader(mod, rows, mod$description)
  on.exit(reader$close(), add = TRUE)
  # Every submodel the tests compare, fitted together (the same set of
  # dropped terms once); the fit itself where nothing is dropped.
  drops <- list()
  wanted <- character()
  pair <- lapply(seq_along(labels), function(i) {
    rel <- if (type == "II") term_relatives(i, tt) else integer()
    sets <- list(without = sort(c(i, rel)), with = sort(rel))
    names_of <- vapply(sets, function(d) paste(d, collapse = ","), "")
    for (k in seq_along(sets)) {
      if (length(sets[[k]]) && !names_of[k] %in% names(drops)) {
        drops[[names_of[k]]] <<- sets[[k]]
        wanted[names_of[k]] <<- if (k == 1L) sprintf("Anova, - %s", labels[i]) else
          sprintf("Anova, - terms containing %s", labels[i])
      }
    }
    names_of
  })
  subs <- glm_submodels(reader, mod, lapply(drops, function(d) all_cols[!asgn %in% d]),
                        what = unname(wanted[names(drops)]))
  names(subs) <- names(drops)
  refit <- function(key) {
    if (!nzchar(key)) list(deviance = mod$deviance, rank = mod$rank) else subs[[key]]
  }
  out <- lapply(pair, function(keys) {
    without <- refit(keys[["without"]])
    with <- refit(keys[["with"]])
    c(dev_without = without$deviance, dev_with = with$deviance, df = with$rank - without$rank)
  })
  out <- do.call(rbind, out)
  list(dev_without = out[, "dev_without"], dev_with = out[, "dev_with"], df = out[, "df"])
}

# car's Wald tests of a glm, from the fit's factor: type III with the
# intercept as a term.
glm_anova_wald <- function(mod, type) {
  tests <- factor_type_ss(mod, type)
  keep <- tests$df > 0
  chisq <- tests$ss[keep] / mod$dispersion
  table <- data.frame(tests$df[keep], chisq,
                      stats::pchisq(chisq, tests$df[keep], lower.tail = FALSE))
  dimnames(table) <- list(tests$names[keep], c("Df", "Chisq", "Pr(>Chisq)"))
  structure(table, class = c("anova", "data.frame"),
            heading = c(sprintf("Analysis of Deviance Table (Type %s tests)\n", type),
                        paste("Response:", variable_name(mod$terms[[2L]]))))
}

# Generalised variance inflation factors from the coefficients' covariance
# and the columns' terms, as car computes them for lm and glm fits.
vif_from_fit <- function(mod) {
  check_has_terms(mod, "vif")
  if (any(mod$aliased)) abort_argument("vif(): there are aliased coefficients in the model")
  v <- stats::vcov(mod)
  asgn <- mod$assign
  if (names(mod$coefficients)[1L] == "(Intercept)") {
    v <- v[-1L, -1L, drop = FALSE]
    asgn <- asgn[-1L]
  } else {
    tolvane_warn("No intercept: vifs may not be sensible.", "argument")
  }
  labels <- attr(mod$terms, "term.labels")
  if (length(labels) < 2L) abort_argument("vif(): the model contains fewer than 2 terms")
  R <- stats::cov2cor(v)
  det_r <- det(R)
  result <- matrix(0, length(labels), 3L,
                   dimnames = list(labels, c("GVIF", "Df", "GVIF^(1/(2*Df))")))
  for (i in seq_along(labels)) {
    at <- which(asgn == i)
    result[i, 1L] <- det(R[at, at, drop = FALSE]) * det(R[-at, -at, drop = FALSE]) / det_r
    result[i, 2L] <- length(at)
  }
  if (all(result[, 2L] == 1)) return(result[, 1L])
  result[, 3L] <- result[, 1L]^(1 / (2 * result[, 2L]))
  result
}

#' @exportS3Method car::vif
vif.foldlm <- function(mod, ...) {
  check_dots_none(...)
  vif_from_fit(mod)
}

#' @exportS3Method car::vif
vif.foldglm <- function(mod, ...) {
  check_dots_none(...)
  vif_from_fit(mod)
}
