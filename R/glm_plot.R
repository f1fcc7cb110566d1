# plot(fit, data) for a foldglm fit: plot.lm's panels for a glm (which =
# 1:6: Pearson residuals against the linear predictor, the normal Q-Q and
# scale-location of the standardised Pearson residuals, Cook's distances,
# and against leverage with Cook's distance contours), drawn by plot.lm
# from one more pass over data that fit in memory; for a source, each
# panel from the bounded summaries of R/plot.R counted in one pass.

#' Diagnostic plots of a foldglm fit
#'
#' @description
#' The six panels \code{\link{plot.lm}} draws for a glm (Pearson residuals
#' against the linear predictor, normal Q-Q and scale-location of the
#' standardised Pearson residuals, Cook's distances, standardised Pearson
#' residuals against leverage with Cook's distance contours, Cook's
#' distance against leverage), drawn by \code{plot.lm} itself from one more
#' pass over data that fit in memory; for a large source, each panel from
#' summaries of bounded size counted in one pass, as
#' \code{\link{plot.foldlm}} draws them, so that any number of rows can be
#' looked at.
#' @param x a \code{"foldglm"} fit.
#' @param data the fit's rows again (see \code{\link{residuals.foldglm}}).
#' @param which the panels, numbered as for \code{plot.lm} (1 to 6).
#' @param binned whether to draw the binned plot; by default for any source
#'   other than a data frame.
#' @param bins bins along each axis (see \code{\link{plot.foldlm}}).
#' @param chunk_rows rows read at a time.
#' @param ask whether to ask before each new page.
#' @param ... arguments of \code{plot.lm} (\code{caption}, \code{id.n},
#'   \code{sub.caption}, \code{cook.levels}, \dots) and graphical
#'   parameters.
#' @return
#' Invisibly, the rows' values (in memory) or the binned summaries
#' (see \code{\link{plot.foldlm}}).
#' @examples
#' fit <- foldglm(am ~ wt, datasets::mtcars, binomial())
#' plot(fit, datasets::mtcars, which = 1)
#' @export
plot.foldglm <- function(x, data, which = c(1L, 2L, 3L, 5L), binned = !is.data.frame(data),
                         bins = 60L, chunk_rows = 100000L, ask = FALSE, ...) {
  chunk_rows <- check_chunk_rows(chunk_rows)
  if (missing(data)) glm_stop_no_data("plot")
  force(binned)
  binned <- check_flag(binned)
  bins <- check_count(bins, positive = TRUE)
  ask <- check_flag(ask)
  which <- check_plot_which(which)
  disp <- summary(x)$dispersion
  if (binned) {
    panels <- binned_panels(x, which, bins, function(each) {
      fam <- x$family
      glm_pass_over(x, data, chunk_rows, function(p, chunk) {
        # Rows of prior weight zero are left out, as plot.lm leaves them.
        keep <- p$prior != 0
        pear <- ((p$y - p$mu) * sqrt(p$prior) / sqrt(fam$variance(p$mu)))[keep]
        h <- p$hat[keep]
        h[h > 1 - 10 * .Machine$double.eps] <- 1
        rs <- nan_for_inf(pear / sqrt(disp * (1 - h)))
        each(list(fitted = p$eta[keep], r = pear, rs = rs, hat = h,
                  cook = nan_for_inf((pear / (1 - h))^2 * h / (disp * x$rank)),
                  names = p$names[keep]))
      }, hat = any(which != 1L))
    })
    draw_binned_panels(panels, x, which, ask, glm = TRUE, ...)
    return(invisible(panels))
  }
  d <- glm_influence_frame(x, data, chunk_rows)
  d$.std.dev <- nan_for_inf(d$dev.res / sqrt(disp * (1 - d$hat)))
  d$.std.pearson <- nan_for_inf(d$pearson / sqrt(disp * (1 - d$hat)))
  d$.cooksd <- glm_cooks(x, d)
  rows <- function(col) stats::setNames(d[[col]], d$.row)
  shown <- structure(
    list(call = x$call, rank = x$rank, xlevels = x$xlevels, family = x$family,
         deviance = x$deviance, df.residual = x$df.residual, dispersion = disp,
         residuals = list(pearson = rows("pearson"), deviance = rows("dev.res")),
         default_type = "deviance",
         fitted = rows("eta"),
         weights = rows("prior"),
         influence = list(hat = rows("hat")),
         cook = rows(".cooksd"),
         std_pearson = rows(".std.pearson"),
         model_frame = function() model.frame.foldglm(x, data, chunk_rows)),
    class = c("tolvane_diagnostics", "glm", "lm"))
  plot_as_lm(shown, which, ask, ...)
  invisible(d)
}
