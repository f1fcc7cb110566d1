# performance's r2() for foldlm fits (registered when performance is
# loaded): R-squared and adjusted R-squared with the model's F test, laid
# out as performance gives them for lm fits, from the fit alone.
# (insight, which performance and parameters read models through, accepts
# the classes on its own list of model classes only; its functions that are
# generics, like get_data(), work through the fit's call.)

suggested_methods_performance <- list(
  list("performance", "r2", "foldlm")
)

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
