# plot(fit, data) for a foldglm fit: plot.lm's panels for a glm (deviance
# residuals against the linear predictor, the normal Q-Q and
# scale-location of the standardised deviance residuals, standardised
# Pearson residuals against leverage with Cook's distance contours) from
# one more pass over data that fit in memory; for a source, deviance
# residuals against the linear predictor counted in 2-D bins in one pass
# (the grid of R/plot.R), so any number of rows can be looked at.

plot.foldglm <- function(x, data, which = c(1L, 2L, 3L, 5L), binned = !is.data.frame(data),
                         bins = 60L, chunk_rows = 100000L, ask = FALSE, ...) {
  if (missing(data)) glm_stop_no_data("plot")
  force(binned)
  which <- as.integer(which)
  if (!length(which) || !all(which %in% c(1L, 2L, 3L, 5L))) {
    arg_fail("which", "must be among the panels 1, 2, 3 and 5 of plot.lm")
  }
  if (ask) {
    old <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old), add = TRUE)
  }
  if (binned) {
    bins <- as.integer(bins)
    if (length(bins) != 1L || is.na(bins) || bins < 2L) arg_fail("bins", "must be a whole number >= 2")
    grid <- NULL
    glm_stream_rows(x, data, chunk_rows, function(rows, where) {
      if (!nrow(rows)) return()
      if (is.null(grid)) grid <<- new_grid(range(rows$.fitted), range(rows$.resid), bins)
      grid <<- add_to_grid(grid, rows$.fitted, rows$.resid)
    })
    if (is.null(grid)) abort_data("'data' holds no rows")
    plot_bins(grid, ...)
    return(invisible(grid))
  }
  d <- glm_influence_frame(x, data, chunk_rows)
  disp <- summary(x)$dispersion
  d$.std.dev <- nan_for_inf(d$dev.res / sqrt(disp * (1 - d$hat)))
  d$.std.pearson <- nan_for_inf(d$pearson / sqrt(disp * (1 - d$hat)))
  d$.cooksd <- glm_cooks(x, d)
  ids <- function(v, n = 3L) order(-abs(v))[seq_len(min(n, length(v)))]
  label <- function(xx, yy, at) graphics::text(xx[at], yy[at], d$.row[at], pos = 4, cex = 0.75)
  smooth <- function(xx, yy) {
    ok <- is.finite(xx) & is.finite(yy)
    if (sum(ok) > 2L) graphics::lines(stats::lowess(xx[ok], yy[ok]), col = 2)
  }
  if (1L %in% which) {
    graphics::plot(d$eta, d$dev.res, xlab = "Predicted values", ylab = "Residuals",
                   main = "Residuals vs Fitted", ...)
    graphics::abline(h = 0, lty = 3, col = "gray")
    smooth(d$eta, d$dev.res)
    label(d$eta, d$dev.res, ids(d$dev.res))
  }
  if (2L %in% which) {
    q <- stats::qqnorm(d$.std.dev, main = "Normal Q-Q", ylab = "Std. deviance resid.", ...)
    stats::qqline(d$.std.dev, lty = 3, col = "gray50")
    label(q$x, q$y, ids(d$.std.dev))
  }
  if (3L %in% which) {
    s <- sqrt(abs(d$.std.dev))
    graphics::plot(d$eta, s, xlab = "Predicted values",
                   ylab = expression(sqrt(abs("Std. deviance resid."))),
                   main = "Scale-Location", ...)
    smooth(d$eta, s)
    label(d$eta, s, ids(d$.std.dev))
  }
  if (5L %in% which) {
    hat <- d$hat
    std <- d$.std.pearson
    graphics::plot(hat, std, xlim = c(0, max(hat, na.rm = TRUE)), xlab = "Leverage",
                   ylab = "Std. Pearson resid.", main = "Residuals vs Leverage", ...)
    graphics::abline(h = 0, v = 0, lty = 3, col = "gray")
    smooth(hat, std)
    hh <- seq(min(hat[hat > 0], 0.01), max(hat, na.rm = TRUE), length.out = 101L)
    for (level in c(0.5, 1)) {
      cl <- sqrt(level * x$rank * (1 - hh) / hh)
      graphics::lines(hh, cl, lty = 2, col = 2)
      graphics::lines(hh, -cl, lty = 2, col = 2)
    }
    label(hat, std, ids(d$.cooksd))
  }
  invisible(d)
}
