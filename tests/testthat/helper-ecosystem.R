# Cases for the suites of other packages' functions on our fits: each is
# fitted by foldlm() (or foldglm()) and by lm() (or glm()) on the same rows,
# from a data frame and from a CSV file read in small chunks; the reference
# of the CSV fit is lm() of the file as read.csv() reads it.

ecosystem_cases <- function() {
  mt <- mtcars
  mt$gear <- as.integer(mt$gear)
  cases <- list(
    mtcars = list(data = mt, formula = mpg ~ wt + hp + qsec + factor(gear),
                  hypothesis = c("wt = 0", "hp = 0"), drop = "qsec", by = "gear", cluster = "cyl",
                  interaction = mpg ~ wt * factor(am) + hp)
  )
  if (requireNamespace("carData", quietly = TRUE)) {
    cases$salaries <- list(data = carData::Salaries,
                           formula = salary ~ rank + discipline + yrs.since.phd + yrs.service + sex,
                           hypothesis = c("yrs.since.phd = 0", "sexMale = 0"), drop = "sex",
                           by = "rank", cluster = "discipline",
                           interaction = salary ~ rank * sex + discipline + yrs.since.phd)
    cases$mroz <- list(data = carData::Mroz, formula = lwg ~ k5 + log(age) + wc + hc + inc,
                       hypothesis = c("k5 = 0", "log(age) = 0"), drop = "hc", by = "wc",
                       cluster = "k618", interaction = lwg ~ k5 + age * wc + inc)
  }
  cases
}

# The fit and its reference through one source: list(fit, ref, data = what
# a second pass reads, frame = the rows lm() saw).  `fitter` is foldlm or
# foldglm, `reference` lm or glm; `...` goes to both.
ecosystem_fit <- function(case, source = c("frame", "csv"), formula = case$formula,
                          fitter = foldlm, reference = stats::lm, chunk_rows = 37L, ...) {
  source <- match.arg(source)
  if (source == "frame") {
    frame <- case$data
    data <- frame
    # The rows go into the call, so the methods that read the call's data
    # again (vcovHAC, waldtest's update) find them anywhere.
    fit <- do.call(fitter, list(formula, data, ...))
  } else {
    data <- tempfile(fileext = ".csv")
    utils::write.csv(case$data, data, row.names = FALSE)
    frame <- utils::read.csv(data, stringsAsFactors = TRUE)
    fit <- do.call(fitter, list(formula, data, chunk_rows = chunk_rows, ...))
  }
  ref <- do.call(reference, list(formula, data = frame, ...))
  list(fit = fit, ref = ref, data = data, frame = frame)
}

# Runs body(label, case, source) for every case and both sources.
for_each_ecosystem_case <- function(body, cases = ecosystem_cases()) {
  for (name in names(cases)) {
    for (source in c("frame", "csv")) body(paste(name, source), cases[[name]], source)
  }
}
