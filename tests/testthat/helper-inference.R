# Data sets and sources shared by the inference suites (anova, selection,
# second passes, broom, methods): each case is fitted by foldlm() and by lm()
# on the same rows, from a data frame and from a CSV file read in small
# chunks (and read again for second passes).

inference_cases <- function() {
  mt <- mtcars
  mt$cylf <- paste0("c", mt$cyl)
  aliased <- mt
  aliased$wt2 <- 2 * aliased$wt
  cases <- list(
    mtcars = list(data = mt, formula = mpg ~ wt + hp + cylf + am + qsec, cluster = "gear"),
    boston = list(data = MASS::Boston, formula = medv ~ ., cluster = "rad"),
    aliased = list(data = aliased, formula = mpg ~ wt + hp + wt2 + cylf + disp, cluster = "carb")
  )
  if (requireNamespace("carData", quietly = TRUE)) {
    p <- carData::Prestige
    p$grp <- p$census %/% 1000
    cases$prestige <- list(data = p, formula = prestige ~ education + log(income) + women + type,
                           cluster = "grp")
  }
  if (requireNamespace("AER", quietly = TRUE)) {
    e <- new.env()
    utils::data("CPS1985", package = "AER", envir = e)
    cps <- e$CPS1985
    f <- log(wage) ~ education + experience + I(experience^2) + gender + sector + union
    cases$cps <- list(data = cps, formula = f, cluster = "occupation")
    cases$cps_weighted <- list(data = cps, formula = f, cluster = "occupation",
                               weights = "education")
  }
  cases
}

# The factor levels of the model's variables, so that a chunk missing a
# level reads like the whole file.
case_xlev <- function(data, formula) {
  vars <- intersect(all.vars(formula), names(data))
  if ("." %in% all.vars(formula)) vars <- names(data)
  lev <- lapply(data[vars],
                function(v) if (is.factor(v)) levels(v) else if (is.character(v)) sort(unique(v)))
  lev <- Filter(Negate(is.null), lev)
  if (length(lev)) lev else NULL
}

# The fits of one case through one source: list(fit, ref, data = what the
# second pass reads, frame = the rows as lm saw them).
fit_case <- function(case, source = c("frame", "csv"), chunk_rows = 50L) {
  source <- match.arg(source)
  wname <- case$weights
  weights <- if (!is.null(wname)) stats::as.formula(paste("~", wname))
  if (source == "frame") {
    frame <- case$data
    data <- frame
    # The weights formula goes into the call itself, so the fit can evaluate
    # it again in later passes.
    fit <- do.call(foldlm, list(case$formula, frame, weights = weights))
  } else {
    data <- tempfile(fileext = ".csv")
    utils::write.csv(case$data, data, row.names = FALSE)
    frame <- utils::read.csv(data, stringsAsFactors = TRUE)
    fit <- do.call(foldlm, list(case$formula, data, weights = weights, chunk_rows = chunk_rows,
                                xlev = case_xlev(frame, case$formula)))
  }
  if (!is.null(wname)) frame$.w <- frame[[wname]]
  fc <- list(fit = fit, data = data, frame = frame, weighted = !is.null(wname))
  fc$ref <- refit_lm(fc, case$formula)
  # A submodel from the factor keeps the rows the full model used.
  fc$frame <- frame[rownames(stats::model.frame(fc$ref)), , drop = FALSE]
  fc
}

# lm() of another formula on the rows the case's full model used.
# The rows are put in the call, so update() and step() of the lm fit can
# evaluate it anywhere.
refit_lm <- function(fc, f) {
  args <- list(f, data = fc$frame)
  if (fc$weighted) args$weights <- fc$frame$.w
  do.call(stats::lm, args)
}

# Runs body(name, source, fitted case) for every case and both sources.
for_each_case <- function(body, sources = c("frame", "csv"), cases = inference_cases()) {
  for (name in names(cases)) {
    for (source in sources) {
      fc <- fit_case(cases[[name]], source)
      body(paste(name, source), cases[[name]], fc)
    }
  }
}
