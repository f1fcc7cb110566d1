# plot(fit, data): the diagnostic panels of plot.lm from one more pass over
# data that fits in memory, or, for a large source, residuals against fitted
# values in 2-D bins counted in the same pass (base graphics), so that any
# number of rows can be looked at in bounded memory.

plot.foldlm <- function(x, data, which = c(1L, 2L, 3L, 5L), binned = !is.data.frame(data),
                        bins = 60L, chunk_rows = 100000L, ask = FALSE, weights = NULL,
                        offset = NULL, ...) {
  if (missing(data)) stop_no_data("plot")
  force(binned)
  data <- with_extras(data, weights, offset)
  if (ask) {
    old <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old), add = TRUE)
  }
  if (binned) {
    counts <- binned_residuals(x, data, bins, chunk_rows)
    plot_bins(counts, ...)
    return(invisible(counts))
  }
  d <- collect_diagnostics(x, data, chunk_rows)
  ids <- function(v, n = 3L) order(-abs(v))[seq_len(min(n, length(v)))]
  label <- function(xx, yy, at) graphics::text(xx[at], yy[at], d$.row[at], pos = 4, cex = 0.75)
  smooth <- function(xx, yy) {
    ok <- is.finite(xx) & is.finite(yy)
    if (sum(ok) > 2L) graphics::lines(stats::lowess(xx[ok], yy[ok]), col = 2)
  }
  std <- d$.std.resid
  if (1L %in% which) {
    graphics::plot(d$.fitted, d$.resid, xlab = "Fitted values", ylab = "Residuals",
                   main = "Residuals vs Fitted", ...)
    graphics::abline(h = 0, lty = 3, col = "gray")
    smooth(d$.fitted, d$.resid)
    label(d$.fitted, d$.resid, ids(d$.resid))
  }
  if (2L %in% which) {
    q <- stats::qqnorm(std, main = "Normal Q-Q", ylab = "Standardized residuals", ...)
    stats::qqline(std, lty = 3, col = "gray50")
    label(q$x, q$y, ids(std))
  }
  if (3L %in% which) {
    s <- sqrt(abs(std))
    graphics::plot(d$.fitted, s, xlab = "Fitted values",
                   ylab = expression(sqrt(abs("Standardized residuals"))),
                   main = "Scale-Location", ...)
    smooth(d$.fitted, s)
    label(d$.fitted, s, ids(std))
  }
  if (5L %in% which) {
    hat <- d$.hat
    graphics::plot(hat, std, xlim = c(0, max(hat, na.rm = TRUE)), xlab = "Leverage",
                   ylab = "Standardized residuals", main = "Residuals vs Leverage", ...)
    graphics::abline(h = 0, v = 0, lty = 3, col = "gray")
    smooth(hat, std)
    # Contours of Cook's distance 0.5 and 1: std^2 h / (p (1 - h)) = level.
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

# Counts of (fitted, residual) pairs in a grid fixed by the first chunk's
# range; a value outside it widens the grid by doubling the bin width, so
# the grid keeps at most 2 * bins cells a side whatever the data.
binned_residuals <- function(fit, data, bins, chunk_rows) {
  bins <- as.integer(bins)
  if (length(bins) != 1L || is.na(bins) || bins < 2L) arg_fail("bins", "must be a whole number >= 2")
  grid <- NULL
  pass_over(fit, data, chunk_rows, function(p, chunk) {
    fx <- p$eta
    ry <- p$resid
    if (!length(fx)) return()
    if (is.null(grid)) grid <<- new_grid(range(fx), range(ry), bins)
    grid <<- add_to_grid(grid, fx, ry)
  }, hat = FALSE)
  if (is.null(grid)) abort_data("'data' holds no rows")
  grid
}

new_grid <- function(xr, yr, bins) {
  width <- function(r) if (diff(r) > 0) diff(r) / bins else max(abs(r[1L]), 1) / bins
  list(x0 = xr[1L], y0 = yr[1L], dx = width(xr), dy = width(yr),
       ix = 0L, iy = 0L, counts = matrix(0, 1L, 1L), bins = bins)
}

# The grid's cells are [x0 + (ix + i - 1) dx, x0 + (ix + i) dx) for row i.
add_to_grid <- function(g, fx, ry) {
  repeat {
    i <- floor((fx - g$x0) / g$dx)
    j <- floor((ry - g$y0) / g$dy)
    lo_i <- min(g$ix, i)
    hi_i <- max(g$ix + nrow(g$counts) - 1, i)
    lo_j <- min(g$iy, j)
    hi_j <- max(g$iy + ncol(g$counts) - 1, j)
    wide_x <- hi_i - lo_i + 1 > 2 * g$bins
    wide_y <- hi_j - lo_j + 1 > 2 * g$bins
    if (!wide_x && !wide_y) break
    g <- coarsen(g, wide_x, wide_y)
  }
  grown <- matrix(0, hi_i - lo_i + 1, hi_j - lo_j + 1)
  grown[g$ix - lo_i + seq_len(nrow(g$counts)), g$iy - lo_j + seq_len(ncol(g$counts))] <- g$counts
  cells <- cbind(i - lo_i + 1, j - lo_j + 1)
  tab <- table(factor(cells[, 1L], levels = seq_len(nrow(grown))),
               factor(cells[, 2L], levels = seq_len(ncol(grown))))
  g$counts <- grown + unclass(tab)
  dimnames(g$counts) <- NULL
  g$ix <- as.integer(lo_i)
  g$iy <- as.integer(lo_j)
  g
}

# Doubles the bin width along x and/or y, merging pairs of cells.
coarsen <- function(g, along_x, along_y) {
  merge_axis <- function(counts, start, margin) {
    idx <- seq_len(dim(counts)[margin]) - 1L + start
    new_idx <- floor(idx / 2)
    groups <- new_idx - min(new_idx) + 1L
    merged <- if (margin == 1L) rowsum(counts, groups) else t(rowsum(t(counts), groups))
    list(counts = unname(merged), start = as.integer(min(new_idx)))
  }
  if (along_x) {
    m <- merge_axis(g$counts, g$ix, 1L)
    g$counts <- m$counts
    g$ix <- m$start
    g$dx <- 2 * g$dx
  }
  if (along_y) {
    m <- merge_axis(g$counts, g$iy, 2L)
    g$counts <- m$counts
    g$iy <- m$start
    g$dy <- 2 * g$dy
  }
  g
}

plot_bins <- function(g, ...) {
  xs <- g$x0 + (g$ix + seq(0, nrow(g$counts))) * g$dx
  ys <- g$y0 + (g$iy + seq(0, ncol(g$counts))) * g$dy
  z <- g$counts
  z[z == 0] <- NA
  graphics::image(xs, ys, log10(z), col = grDevices::hcl.colors(32L, "YlGnBu", rev = TRUE),
                  xlab = "Fitted values", ylab = "Residuals",
                  main = sprintf("Residuals vs Fitted (%s rows, log10 counts)",
                                 format(sum(g$counts), big.mark = ",")), ...)
  graphics::abline(h = 0, lty = 3, col = "gray40")
}
