# performance's r2() for foldlm fits (registered when performance is
# loaded): R-squared and adjusted R-squared with the model's F test, laid
# out as performance gives them for lm fits, from the fit alone.
# (insight, which performance and parameters read models through, accepts
# the classes on its own list of model classes only; its functions that are
# generics, like get_data(), work through the fit's call.)

#' @exportS3Method performance::r2
r2.foldlm <- function(model, ci = NULL, ...) {
  if (!is.null(ci) && !is.na(ci)) {
    arg_fail("ci", "is not available for a foldlm fit (its intervals resample the rows)")
  }
  s <- summary(model)
  f <- s$fstatistic
  out <- list(R2 = c(R2 = s$r.squared), R2_adjusted = c("adjusted R2" = s$adj.r.squared))
  if (!is.null(f)) {
    attr(out, "p") <- c(value = stats::pf(f[["value"]], f[["numdf"]], f[["dendf"]],
                                          lower.tail = FALSE))
    attr(out, "F") <- f["value"]
    attr(out, "df") <- f["numdf"]
    attr(out, "df_residual") <- f["dendf"]
  }
  attr(out, "model_type") <- "Linear"
  class(out) <- "r2_generic"
  out
}

#' @exportS3Method performance::r2
# For foldglm fits, performance's choice for glm fits: Tjur's R-squared for
# a logistic model of a 0/1 response (the mean fitted probability of the
# ones less that of the zeros, from one pass over the rows: `data`, or the
# fit's call's), NULL with performance's warning for other binomial
# responses, Nagelkerke's from the deviances for other families.
r2.foldglm <- function(model, ci = NULL, data, chunk_rows = 100000L, ...) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  if (!is.null(ci) && !is.na(ci)) {
    arg_fail("ci", "is not available for a foldglm fit (its intervals resample the rows)")
  }
  fam <- model$family
  if (fam$family %in% c("gaussian", "inverse.gaussian")) {
    abort_argument(sprintf(paste("r2(): performance's R-squared of a %s glm reads its fitted",
                                 "values and response row by row; fit the model with foldlm()",
                                 "for lm's R-squared"), fam$family))
  }
  if (fam$family == "binomial" && fam$link == "logit") {
    if (missing(data)) data <- fit_call_data(model, "r2")
    sums <- c(ones = 0, n_ones = 0, zeros = 0, n_zeros = 0)
    bernoulli <- TRUE
    glm_response_pass(model, data, chunk_rows, function(y, mu, prior) {
      bernoulli <<- bernoulli && all(y %in% c(0, 1)) && all(prior == 1)
      sums <<- sums + c(sum(mu[y == 1]), sum(y == 1), sum(mu[y == 0]), sum(y == 0))
    })
    if (!bernoulli) {
      # performance's answer for such a glm: a warning, and no R-squared.
      tolvane_warn("Can't calculate accurate R2 for binomial models that are not Bernoulli models.",
                   "argument")
      return(NULL)
    }
    out <- list(R2_Tjur = c("Tjur's R2" = unname(sums[["ones"]] / sums[["n_ones"]] -
                                                   sums[["zeros"]] / sums[["n_zeros"]])))
    attr(out, "model_type") <- "Logistic"
  } else {
    n <- model$nobs
    cox <- 1 - exp((model$deviance - model$null.deviance) / n)
    out <- list(R2_Nagelkerke = c("Nagelkerke's R2" = cox / (1 - exp(-model$null.deviance / n))))
    attr(out, "model_type") <- "Generalized Linear"
  }
  class(out) <- c("r2_pseudo", "list")
  out
}

# One pass over a foldglm fit's rows, read as the fit read them
# (glm_pass_over()): the response as the family reads it (proportions for a
# binomial), the fitted means and the prior weights.
glm_response_pass <- function(fit, data, chunk_rows, each) {
  glm_pass_over(fit, data, chunk_rows, function(p, chunk) each(p$y, p$mu, p$prior),
                hat = FALSE, pass = "r2()")
  invisible(NULL)
}
