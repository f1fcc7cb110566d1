# plot(fit, data): the diagnostic panels of plot.lm (which = 1:6, its
# captions, labels and Cook's distance contours) from one more pass over
# data that fits in memory, drawn by plot.lm itself from the pass's values;
# or, for a large source, each of those panels from bounded summaries
# counted in the same pass (2-D bins, a histogram of the standardised
# residuals for the Q-Q panel, each chunk's largest Cook's distance), so
# that any number of rows can be looked at in bounded memory.

#' Diagnostic plots of a foldlm fit
#'
#' @description
#' The six diagnostic panels of \code{\link{plot.lm}} (residuals against
#' fitted values, normal Q-Q, scale-location, Cook's distances, residuals
#' against leverage with Cook's distance contours, Cook's distance against
#' leverage), with its captions and labels, drawn by \code{plot.lm} itself
#' from one more pass over data that fits in memory; for a large source,
#' each of those panels from summaries of bounded size counted in one pass,
#' so that any number of rows can be looked at.
#' @param x a \code{"foldlm"} fit.
#' @param data the rows again (see \code{\link{residuals.foldlm}}).
#' @param which the panels, numbered as for \code{plot.lm} (1 to 6).
#' @param binned whether to draw the panels from binned summaries; by
#'   default for any source other than a data frame.
#' @param bins bins along each axis, fixed from the first chunk's range; a
#'   later value outside it doubles the bins' width, so the grid never has
#'   more than \code{2 * bins} cells a side.
#' @param chunk_rows rows read at a time.
#' @param ask whether to ask before each new page.
#' @param weights,offset vectors for a fit whose weights or offset were
#'   given as vectors (see \code{\link{residuals.foldlm}}).
#' @param ... arguments of \code{plot.lm} (\code{caption}, \code{id.n},
#'   \code{sub.caption}, \code{cook.levels}, \dots) and graphical
#'   parameters.
#' @details
#' The binned panels, from one pass in memory bounded by \code{bins} and
#' the number of chunks: 1, 3, 5 and 6 show the counts of rows in 2-D bins
#' (log10 scale) of the values \code{plot.lm} plots; 2 plots the
#' histogram of the standardised residuals against the normal quantiles of
#' its cumulative counts (the Q-Q curve to a bin's width) with the line
#' through its quartiles; 4 draws each chunk's largest Cook's distance at
#' its row. Each labels the three rows \code{plot.lm} labels (largest
#' residual, standardised residual or Cook's distance) on the side away
#' from the nearer edge, and panel 5 draws the contours of Cook's distance
#' 0.5 and 1 with their legend.
#' @return
#' Invisibly, the per-row diagnostics (in memory), or the binned
#' summaries (a list: \code{grids}, the 2-D bins of each panel, each with
#' its \code{counts}; \code{cooks}, each chunk's largest Cook's distance;
#' \code{top}, the labelled rows; \code{rows}, \code{hat_range}).
#' @examples
#' fit <- foldlm(mpg ~ wt + hp, mtcars)
#' op <- par(mfrow = c(2, 2))
#' plot(fit, mtcars)
#' par(op)
#' csv <- tempfile(fileext = ".csv")
#' write.csv(mtcars, csv, row.names = FALSE)
#' op <- par(mfrow = c(2, 3))
#' plot(fit, csv, which = 1:6, bins = 10, chunk_rows = 8)
#' par(op)
#' unlink(csv)
#' @keywords hplot
#' @export
plot.foldlm <- function(x, data, which = c(1L, 2L, 3L, 5L), binned = !is.data.frame(data),
                        bins = 60L, chunk_rows = 100000L, ask = FALSE, weights = NULL,
                        offset = NULL, ...) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  if (missing(data)) stop_no_data("plot")
  force(binned)
  binned <- check_flag(binned)
  bins <- check_count(bins, positive = TRUE)
  ask <- check_flag(ask)
  which <- check_plot_which(which)
  data <- with_extras(data, weights, offset)
  if (binned) {
    panels <- binned_panels(x, which, bins, function(each) {
      sigma <- fit_sigma(x)
      pass_over(x, data, chunk_rows, function(p, chunk) {
        keep <- if (is.null(p$w)) rep(TRUE, length(p$resid)) else p$w != 0
        h <- p$hat[keep]
        h[h > 1 - 10 * .Machine$double.eps] <- 1
        rs <- nan_for_inf((p$sw * p$resid)[keep] / (sigma * sqrt(1 - h)))
        each(list(fitted = p$eta[keep], r = p$resid[keep], rs = rs, hat = h,
                  cook = nan_for_inf(rs^2 * h / (x$rank * (1 - h))), names = p$names[keep]))
      }, hat = any(which != 1L))
    })
    draw_binned_panels(panels, x, which, ask, glm = FALSE, ...)
    return(invisible(panels))
  }
  d <- collect_diagnostics(x, data, chunk_rows)
  weighted <- isTRUE(full_fit(x)$description$weighted)
  rows <- function(col) named_column(d, col)
  shown <- structure(
    list(call = x$call, rank = x$rank, xlevels = x$xlevels, deviance = x$deviance,
         df.residual = x$df.residual,
         residuals = list(response = rows(".resid")),
         default_type = "response",
         fitted = rows(".fitted"),
         weights = if (weighted) stats::setNames(d$.sw^2, d$.row),
         influence = list(hat = influence_column(d, ".hat")),
         cook = influence_column(d, ".cooksd"),
         model_frame = function() model.frame.foldlm(x, data, chunk_rows)),
    class = c("tolvane_diagnostics", "lm"))
  plot_as_lm(shown, which, ask, ...)
  invisible(d)
}

check_plot_which <- function(which) {
  if (!is.numeric(which) || !length(which) || anyNA(which) || any(!which %in% 1:6)) {
    arg_fail("which", "must be among the panels 1 to 6 of plot.lm")
  }
  as.integer(which)
}

# plot.lm drawing a fit's values from a pass: `shown` answers the accessors
# plot.lm calls (residuals, predict, weights, influence, cooks.distance,
# rstandard, summary, deviance, df.residual, model.frame) with them,
# through methods found from plot.lm's own frame (a copy of it enclosed by
# these methods), so no class of the package's is registered with stats'
# generics.
plot_as_lm <- function(shown, which, ask, ...) {
  draw <- utils::getS3method("plot", "lm")
  environment(draw) <- list2env(diagnostics_methods, parent = environment(draw))
  draw(shown, which = which, ask = ask, ...)
}

diagnostics_methods <- list(
  residuals.tolvane_diagnostics = function(object, type = object$default_type, ...) {
    object$residuals[[type]]
  },
  predict.tolvane_diagnostics = function(object, ...) object$fitted,
  deviance.tolvane_diagnostics = function(object, ...) object$deviance,
  df.residual.tolvane_diagnostics = function(object, ...) object$df.residual,
  weights.tolvane_diagnostics = function(object, ...) object$weights,
  influence.tolvane_diagnostics = function(model, ...) model$influence,
  cooks.distance.tolvane_diagnostics = function(model, ...) model$cook,
  rstandard.tolvane_diagnostics = function(model, ...) model$std_pearson,
  summary.tolvane_diagnostics = function(object, ...) list(dispersion = object$dispersion),
  family.tolvane_diagnostics = function(object, ...) object$family,
  model.frame.tolvane_diagnostics = function(formula, ...) formula$model_frame()
)

# --- panels from bounded summaries of a source --------------------------------

# One pass (`run(each)` hands `each` every chunk's rows: fitted values or
# linear predictor, residuals r of panel 1, standardised residuals rs,
# leverages, Cook's distances and names) kept as plot.lm's panels need:
# 2-D bins of (fitted, r), (fitted, sqrt|rs|), (hat, rs) and
# (hat / (1 - hat), Cook), the histogram of rs, each chunk's largest Cook's
# distance and its row, and the rows plot.lm labels (the three largest of
# |r|, |rs| and Cook's distance).
binned_panels <- function(fit, which, bins, run) {
  bins <- as.integer(bins)
  if (length(bins) != 1L || is.na(bins) || bins < 2L) arg_fail("bins",
      "must be a whole number >= 2")
  grids <- list()
  add <- function(name, xx, yy) {
    ok <- is.finite(xx) & is.finite(yy)
    if (!any(ok)) return()
    if (is.null(grids[[name]])) grids[[name]] <<- new_grid(range(xx[ok]), range(yy[ok]), bins)
    grids[[name]] <<- add_to_grid(grids[[name]], xx[ok], yy[ok])
  }
  top <- list()
  keep_top <- function(name, score, xx, yy, names) {
    old <- top[[name]]
    cand <- data.frame(score = c(old$score, score), x = c(old$x, xx), y = c(old$y, yy),
                       name = c(old$name, names), stringsAsFactors = FALSE)
    cand <- cand[is.finite(cand$score), , drop = FALSE]
    top[[name]] <<- utils::head(cand[order(-cand$score), , drop = FALSE], 3L)
  }
  cooks <- NULL
  rows <- 0
  hat_range <- c(Inf, -Inf)
  max_ratio <- 0
  run(function(p) {
    n <- length(p$r)
    if (!n) return()
    at <- rows + seq_len(n)
    rows <<- rows + n
    if (1L %in% which) {
      add("fitted", p$fitted, p$r)
      keep_top("fitted", abs(p$r), p$fitted, p$r, p$names)
    }
    if (any(which %in% 2:3)) {
      add("qq", numeric(n), p$rs)
      keep_top("rs", abs(p$rs), p$fitted, p$rs, p$names)
    }
    if (3L %in% which) add("scale", p$fitted, sqrt(abs(p$rs)))
    if (any(which %in% 4:6)) {
      h <- p$hat[is.finite(p$hat)]
      if (length(h)) hat_range <<- c(min(hat_range[1L], h), max(hat_range[2L], h))
      keep_top("cook", p$cook, p$hat, p$rs, p$names)
      keep_top("cook_rows", p$cook, at, p$cook, p$names)
      # Rows of leverage 1 have no Cook's distance (NaN), as for plot.lm.
      cook_ok <- is.finite(p$cook)
      if (any(cook_ok)) {
        i <- which(cook_ok)[which.max(p$cook[cook_ok])]
        cooks <<- rbind(cooks, data.frame(row = at[i], cook = p$cook[i], name = p$names[i],
                                          stringsAsFactors = FALSE))
      }
    }
    # Rows of leverage 1 have no standardised residual, as plot.lm drops them.
    if (5L %in% which) add("leverage", replace(p$hat, p$hat >= 1, NA), p$rs)
    if (6L %in% which) {
      g <- p$hat / (1 - p$hat)
      add("cook_leverage", g, p$cook)
      ratio <- sqrt(fit$rank * p$cook / g)
      ratio <- ratio[is.finite(ratio)]
      if (length(ratio)) max_ratio <<- max(max_ratio, ratio)
    }
  })
  if (!rows) abort_data("'data' holds no rows")
  list(grids = grids, top = top, cooks = cooks, rows = rows, hat_range = hat_range,
       max_ratio = max_ratio, rank = fit$rank)
}

# The panels plot.lm draws, from binned_panels(): its captions, axis
# labels, sub-caption, labels (on the side of the point away from the
# nearer edge, inside the figure) and Cook's distance contours.
draw_binned_panels <- function(panels, fit, which, ask, glm, caption = plot_lm_captions(),
                               sub.caption = NULL, id.n = 3L, cook.levels = c(0.5, 1),
                               cex.caption = 1, cex.id = 0.75, ...) {
  if (ask) {
    old <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old), add = TRUE)
  }
  if (is.null(sub.caption)) sub.caption <- plot_sub_caption(fit$call)
  one_fig <- prod(graphics::par("mfcol")) == 1L
  l_fit <- if (glm) "Predicted values" else "Fitted values"
  ylab <- if (glm) "Std. Pearson resid." else "Standardized residuals"
  finish <- function(k) {
    if (one_fig) graphics::title(sub = sub.caption, ...)
    if (length(caption) >= k) graphics::mtext(caption[[k]], 3, 0.25, cex = cex.caption)
  }
  label <- function(t, y = t$y, x = t$x) {
    t <- utils::head(t, id.n)
    if (!NROW(t) || id.n < 1L) return()
    usr <- graphics::par("usr")
    graphics::text(x[seq_len(NROW(t))], y[seq_len(NROW(t))], t$name, cex = cex.id, xpd = TRUE,
                   pos = c(4L, 2L)[(x[seq_len(NROW(t))] > mean(usr[1:2])) + 1L], offset = 0.25)
  }
  image_of <- function(g, xlab, ylab, ...) {
    xs <- g$x0 + (g$ix + seq(0, nrow(g$counts))) * g$dx
    ys <- g$y0 + (g$iy + seq(0, ncol(g$counts))) * g$dy
    z <- g$counts
    z[z == 0] <- NA
    graphics::image(xs, ys, log10(z), col = grDevices::hcl.colors(32L, "YlGnBu", rev = TRUE),
                    xlab = xlab, ylab = ylab, main = "", ...)
  }
  grids <- panels$grids
  top <- panels$top
  if (1L %in% which && !is.null(grids$fitted)) {
    image_of(grids$fitted, l_fit, "Residuals", ...)
    graphics::abline(h = 0, lty = 3, col = "gray")
    finish(1L)
    label(top$fitted)
  }
  if (2L %in% which && !is.null(grids$qq)) {
    # The histogram's cumulative counts at each bin's upper edge, as the
    # normal quantiles of those shares: the Q-Q curve to a bin's width.
    g <- grids$qq
    counts <- colSums(g$counts)
    upper <- g$y0 + (g$iy + seq_along(counts)) * g$dy
    n <- sum(counts)
    cum <- cumsum(counts)
    used <- counts > 0
    theo <- stats::qnorm(stats::ppoints(n)[pmax(cum[used], 1)])
    graphics::plot(theo, upper[used], xlab = "Theoretical Quantiles", ylab = ylab, main = "",
                   type = "b", pch = 20, ...)
    # qqline: through the quartiles.
    quart <- stats::approx(c(0, cum) / n, c(upper[1L] - g$dy, upper), c(0.25, 0.75),
                           ties = "ordered")$y
    slope <- diff(quart) / diff(stats::qnorm(c(0.25, 0.75)))
    graphics::abline(quart[1L] - slope * stats::qnorm(0.25), slope, lty = 3, col = "gray50")
    finish(2L)
  }
  if (3L %in% which && !is.null(grids$scale)) {
    image_of(grids$scale, l_fit, as.expression(substitute(sqrt(abs(YL)), list(YL = as.name(ylab)))),
             ...)
    finish(3L)
    t <- top$rs
    if (!is.null(t)) label(t, y = sqrt(abs(t$y)), x = t$x)
  }
  if (4L %in% which && !is.null(panels$cooks)) {
    # Each chunk's largest Cook's distance, and the largest of all rows
    # (labelled, as plot.lm labels them).
    best <- utils::head(top$cook_rows, max(id.n, 0L))
    ck <- unique(rbind(panels$cooks, data.frame(row = best$x, cook = best$y, name = best$name,
                                                stringsAsFactors = FALSE)))
    graphics::plot(ck$row, ck$cook, type = "h", xlim = c(1, panels$rows),
                   ylim = c(0, max(ck$cook) * 1.075), main = "", xlab = "Obs. number",
                   ylab = "Cook's distance", ...)
    finish(4L)
    if (NROW(best)) {
      graphics::text(best$x, best$y, best$name, cex = cex.id, xpd = TRUE, pos = 3L, offset = 0.25)
    }
  }
  if (5L %in% which && !is.null(grids$leverage)) {
    image_of(grids$leverage, "Leverage", ylab, ...)
    graphics::abline(h = 0, v = 0, lty = 3, col = "gray")
    finish(5L)
    if (length(cook.levels)) {
      p <- panels$rank
      usr2 <- graphics::par("usr")[2L]
      r_hat <- panels$hat_range
      hh <- seq.int(min(r_hat[1L], r_hat[2L] / 100), usr2, length.out = 101L)
      hh <- hh[hh > 0 & hh < 1]
      for (crit in cook.levels) {
        cl <- sqrt(crit * p * (1 - hh) / hh)
        graphics::lines(hh, cl, lty = 2, col = 8)
        graphics::lines(hh, -cl, lty = 2, col = 8)
      }
      graphics::legend("bottomleft", legend = "Cook's distance", lty = 2, col = 8, text.col = 8,
                       bty = "n", x.intersp = 1 / 4, y.intersp = 1 / 8)
      xmax <- min(0.99, usr2)
      aty <- sqrt(cook.levels) * sqrt(p * (1 - xmax) / xmax)
      graphics::axis(4, at = c(-rev(aty), aty), labels = paste(c(rev(cook.levels), cook.levels)),
                     mgp = c(0.25, 0.25, 0), las = 2, tck = 0, cex.axis = cex.id, col.axis = 8)
    }
    label(top$cook)
  }
  if (6L %in% which && !is.null(grids$cook_leverage)) {
    image_of(grids$cook_leverage, expression("Leverage  " * h[ii] / (1 - h[ii])),
             "Cook's distance", ...)
    # plot.lm's lines of constant standardised residual, Cook = b^2 g / p.
    p <- panels$rank
    for (b in pretty(c(0, panels$max_ratio), 5)[-1L]) graphics::abline(0, b^2 / p, lty = 2)
    finish(6L)
    t <- top$cook
    if (!is.null(t)) label(t, y = t$score, x = t$x / (1 - t$x))
  }
  if (!one_fig && graphics::par("oma")[3L] >= 1) {
    graphics::mtext(sub.caption, outer = TRUE, cex = 1.25)
  }
  invisible()
}

plot_lm_captions <- function() eval(formals(utils::getS3method("plot", "lm"))$caption, baseenv())

# plot.lm's sub-caption: the call with its formula alone.
plot_sub_caption <- function(call) {
  if (is.null(call)) return("")
  if (!is.na(m <- match("formula", names(call)))) {
    call <- call[c(1L, m)]
    names(call)[2L] <- ""
  }
  cc <- deparse(call, 80)
  nc <- nchar(cc[1L], "c")
  if (length(cc) > 1L || nc > 75L) paste(substr(cc[1L], 1L, min(75L, nc)), "...") else cc[1L]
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
