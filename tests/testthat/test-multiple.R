# Multiple estimation (R/multiple.R): several responses with c() and
# stepwise right-hand sides (sw, sw0, csw, csw0) from one read of the data,
# each model against its own lm() on the same rows, through a data frame, a
# CSV file in small chunks sorted by a factor, SQLite and partitions.

prestige <- function() {
  d <- carData::Prestige
  d <- d[stats::complete.cases(d), ]
  d$type <- as.character(d$type)
  d
}

# Each model of `multi` against lm() of the same formula on `ref_data`:
# coefficients, covariance, summary's statistics, and the second passes that
# read the rows again (residuals, HC1) over `data`.
expect_models_match_lm <- function(multi, ref_data, data, weights = NULL, label = "") {
  for (i in seq_along(multi)) {
    fit <- multi[[i]]
    f <- stats::formula(fit$terms)
    environment(f) <- environment()
    ref <- if (is.null(weights)) stats::lm(f, ref_data) else stats::lm(f, ref_data,
        weights = weights)
    what <- paste(label, names(multi)[i])
    expect_equal(coef(fit), coef(ref), tolerance = 1e-10, label = what)
    expect_equal(vcov(fit), vcov(ref), tolerance = 1e-10, label = what)
    s <- summary(fit)
    r <- summary(ref)
    expect_equal(unname(c(s$sigma, s$r.squared, s$adj.r.squared)),
                 unname(c(r$sigma, r$r.squared, r$adj.r.squared)), tolerance = 1e-10, label = what)
    expect_equal(unname(s$fstatistic), unname(r$fstatistic), tolerance = 1e-9, label = what)
    if (!is.null(data)) {
      expect_equal(unname(residuals(fit, data = data)), unname(residuals(ref)), tolerance = 1e-9,
                   label = what)
      expect_equal(unname(sandwich::vcovHC(fit, type = "HC1", data = data)),
                   unname(sandwich::vcovHC(ref, type = "HC1")), tolerance = 1e-9, label = what)
    }
  }
}

test_that("several responses and stepwise right-hand sides give each model's lm() fit", {
  d <- prestige()
  cases <- list(
    list(f = c(prestige, income) ~ education + csw(women, type), n = 4L,
         formulas = c("prestige ~ education + women", "prestige ~ education + women + type",
                      "income ~ education + women", "income ~ education + women + type")),
    list(f = prestige ~ sw0(education, log(income)) + type, n = 3L,
         formulas = c("prestige ~ type", "prestige ~ education + type",
                      "prestige ~ log(income) + type")),
    list(f = c(prestige, census) ~ sw(education, women:education), n = 4L, formulas = NULL),
    list(f = income ~ log(education) + csw0(poly(women, 2), type) - 1, n = 3L, formulas = NULL))
  for (cs in cases) {
    multi <- foldlm(cs$f, d)
    expect_s3_class(multi, "foldlm_multi")
    expect_length(multi, cs$n)
    if (!is.null(cs$formulas)) expect_identical(names(multi), cs$formulas)
    expect_models_match_lm(multi, d, d, label = deparse(cs$f))
  }
})

test_that("the models of a file, SQLite and partitions match lm() and the file is read once", {
  skip_if_not_installed("RSQLite")
  d <- prestige()
  d <- d[order(d$type), ]
  rownames(d) <- NULL
  dir <- withr::local_tempdir()
  src <- partitioned_sources(d, d$type != "prof", dir)
  on.exit(DBI::dbDisconnect(src$db), add = TRUE)
  f <- c(prestige, income) ~ women + csw(education, type)
  csv <- file.path(dir, "all.csv")
  utils::write.csv(d, csv, row.names = FALSE)
  # A file sorted by type in chunks smaller than its smallest group.
  expect_models_match_lm(foldlm(f, csv, chunk_rows = 7), d, csv, label = "csv")
  expect_models_match_lm(foldlm(f, tolvane::db_source(src$db, table = "obs"), chunk_rows = 9),
                         src$from_db, NULL, label = "sqlite")
  expect_models_match_lm(foldlm(f, src$files, chunk_rows = 11), src$files_read, NULL,
                         label = "partitions")
  counted <- counted_source(d, 10L)
  multi <- foldlm(f, counted$fun)
  expect_identical(counted$reads(), 1L)
  expect_identical(attr(multi, "reads"), 1L)
  expect_models_match_lm(multi, d, NULL, label = "chunk function")
})

test_that("weights and missing values: every model on the rows complete in all its variables", {
  d <- prestige()
  d$income[c(3, 40)] <- NA
  d$women[7] <- NA
  w <- d$education
  multi <- foldlm(c(prestige, income) ~ education + sw(women, type), d, weights = education)
  complete <- d[stats::complete.cases(d[c("prestige", "income", "education", "women", "type")]), ]
  expect_models_match_lm(multi, complete, NULL, weights = complete$education, label = "weighted")
  for (fit in multi) expect_identical(nobs(fit), nrow(complete))
})

test_that("a model of another response is an ordinary fit: drop1, anova, predict, update", {
  d <- prestige()
  multi <- foldlm(c(prestige, income) ~ education + women + type, d)
  fit <- multi[[2]]
  ref <- lm(income ~ education + women + type, d)
  expect_equal(drop1(fit, test = "F"), drop1(ref, test = "F"), tolerance = 1e-9,
               ignore_attr = TRUE)
  expect_equal(anova(fit), anova(ref), tolerance = 1e-9, ignore_attr = TRUE)
  new <- d[1:5, ]
  expect_equal(predict(fit, new, interval = "confidence"),
               predict(ref, new, interval = "confidence"),
               tolerance = 1e-10)
  small <- update(fit, . ~ . - women)
  expect_equal(coef(small), coef(lm(income ~ education + type, d)), tolerance = 1e-10)
  # More rows folded into the union, the model cut again.
  more <- update(foldlm(c(prestige, income) ~ education + women + type, d[1:60, ])[[2]],
                 d[61:nrow(d), ])
  expect_equal(coef(more), coef(ref), tolerance = 1e-10)
  expect_equal(coef(multi)["income ~ education + women + type", ], coef(ref), tolerance = 1e-10)
})

test_that("an offset or absorbed effects fit each model on its own, with lm()'s answer", {
  d <- prestige()
  multi <- foldlm(c(prestige, census) ~ education + offset(women / 10), d)
  # The union serves the first response; the offset keeps the second apart.
  expect_identical(attr(multi, "reads"), 2L)
  for (i in 1:2) {
    ref <- lm(stats::formula(multi[[i]]$terms), d)
    expect_equal(coef(multi[[i]]), coef(ref), tolerance = 1e-10)
    expect_equal(vcov(multi[[i]]), vcov(ref), tolerance = 1e-10)
  }
  fe <- foldlm(c(prestige, income) ~ csw(education, women) | type, d)
  expect_length(fe, 4L)
  ref <- lm(income ~ education + women + factor(type), d)
  expect_equal(coef(fe[[4]]), coef(ref)[c("education", "women")], tolerance = 1e-10)
})

test_that("malformed multiple estimations are errors that say what is wrong", {
  d <- prestige()
  expect_error(foldlm(prestige ~ sw(education) + csw(women), d), "one of sw\\(\\)",
               class = "tolvane_error_argument")
  expect_error(foldlm(prestige ~ education - sw(women), d), "cannot subtract sw",
               class = "tolvane_error_argument")
  expect_error(foldlm(prestige ~ csw(), d), "names no variable", class = "tolvane_error_argument")
  expect_error(foldlm(c(prestige, type) ~ education, d), "response type .* numeric",
               class = "tolvane_error_data")
})

# --- samples: split = ~ g, fsplit = ~ g -----------------------------------------

# The rows of d a model's name says ("sample: g = a; ..."), worked out from
# the name alone, independently of the fit.
sample_rows <- function(name, d, by) {
  if (startsWith(name, "sample: Full sample")) return(d)
  level <- sub(sprintf("^sample: %s = ([^;]*).*$", by), "\\1", name)
  d[!is.na(d[[by]]) & as.character(d[[by]]) == level, , drop = FALSE]
}

# Each model of `multi` against lm() on the rows of its sample; the second
# passes read `data` (a data frame, file or partitions) whole, and must keep
# the sample's rows by themselves.
expect_samples_match_lm <- function(multi, d, by, data, weights = NULL, label = "") {
  for (i in seq_along(multi)) {
    rows <- sample_rows(names(multi)[i], d, by)
    w <- if (!is.null(weights)) rows[[weights]]
    expect_models_match_lm(multi[i], rows, data, weights = w, label = label)
  }
}

# fixest's feols() from the peers' library where it is installed (looked up
# by a name held in a variable, as test-fixed-effects.R does), else NULL.
peer_feols_multiple <- function() peer_fun("feols")

cps <- function() {
  e <- new.env()
  utils::data("CPS1985", package = "AER", envir = e)
  e$CPS1985
}

test_that("split and fsplit on a data frame: each level's models are lm() on its rows", {
  skip_if_not_installed("AER")
  d <- prestige()
  # A sample per level, combined with several responses and csw().
  multi <- foldlm(c(prestige, income) ~ education + csw(women, log(census)), d, split = ~ type)
  expect_identical(names(multi)[c(1, 4, 5)],
                   c("sample: type = bc; prestige ~ education + women",
                     "sample: type = bc; income ~ education + women + log(census)",
                     "sample: type = prof; prestige ~ education + women"))
  expect_length(multi, 12L)
  expect_identical(attr(multi, "reads"), 1L)
  expect_samples_match_lm(multi, d, "type", d, label = "split")
  # fsplit: the full sample first; a factor's levels in their order, and a
  # regressor factor (occupation) whose levels a sample lacks are dropped,
  # as lm() drops them on a subset.
  w <- cps()
  fs <- foldlm(wage ~ education + occupation + sw0(experience), w, fsplit = ~ sector)
  expect_identical(names(fs)[c(1, 3, 4)],
                   c("sample: Full sample; wage ~ education + occupation",
                     "sample: sector = manufacturing; wage ~ education + occupation",
                     "sample: sector = manufacturing; wage ~ education + occupation + experience"))
  expect_samples_match_lm(fs, w, "sector", w, label = "fsplit")
  # A single formula, weights and the caller's subset.
  one <- foldlm(log(wage) ~ education + gender, w, split = ~ region, weights = age,
                subset = experience > 5)
  expect_identical(names(one), c("sample: region = south", "sample: region = other"))
  kept <- w[w$experience > 5, ]
  expect_samples_match_lm(one, kept, "region", w, weights = "age", label = "weighted subset")
})

test_that("a file sorted by the split variable, a chunk function and partitions are read once", {
  skip_if_not_installed("AER")
  w <- cps()
  w <- w[order(w$sector, w$occupation), c("wage", "education", "experience", "age", "occupation",
                                           "sector", "gender")]
  rownames(w) <- NULL
  dir <- withr::local_tempdir()
  csv <- file.path(dir, "cps.csv")
  utils::write.csv(w, csv, row.names = FALSE)
  ref <- utils::read.csv(csv)
  f <- c(wage, experience) ~ education + csw(occupation, gender)
  # Chunks of 13 rows, far fewer than a sector's: levels start and end
  # inside chunks, and occupation's levels come one by one.
  from_csv <- foldlm(f, csv, chunk_rows = 13, fsplit = ~ sector)
  expect_length(from_csv, 16L)
  expect_samples_match_lm(from_csv, ref, "sector", csv, label = "csv")
  counted <- counted_source(ref, 13L)
  multi <- foldlm(f, counted$fun, split = ~ sector)
  expect_identical(counted$reads(), 1L)
  expect_identical(attr(multi, "reads"), 1L)
  expect_samples_match_lm(multi, ref, "sector", NULL, label = "chunk function")
  skip_if_not_installed("RSQLite")
  db <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  on.exit(DBI::dbDisconnect(db), add = TRUE)
  DBI::dbWriteTable(db, "cps", ref)
  from_db <- foldlm(f, tolvane::db_source(db, table = "cps"), chunk_rows = 29, split = ~ sector)
  expect_samples_match_lm(from_db, DBI::dbReadTable(db, "cps"), "sector", NULL, label = "sqlite")
  # Partitions that hold different levels: construction only in the first,
  # "other" only in the second, manufacturing in both.
  first <- ref$sector == "construction" |
      (ref$sector == "manufacturing" & seq_len(nrow(ref)) %% 2 == 0)
  files <- write_partitions(list(ref[first, ], ref[!first, ]), dir)
  parts <- foldlm(f, files, chunk_rows = 17, split = ~ sector)
  expect_identical(names(parts), names(multi))
  ordered <- rbind(ref[first, ], ref[!first, ])
  expect_samples_match_lm(parts, ordered, "sector", files, label = "partitions")
  # The partitions as chunk functions, each counted.
  fun_parts <- list(counted_source(ref[first, ], 9L), counted_source(ref[!first, ], 9L))
  by_fun <- foldlm(f, lapply(fun_parts, `[[`, "fun"), split = ~ sector)
  expect_identical(vapply(fun_parts, function(p) p$reads(), 1L), c(1L, 1L))
  expect_equal(coef(by_fun), coef(parts), tolerance = 1e-10)
  # The same partitions on a forked cluster, and a data frame split among
  # its workers.
  skip_on_os("windows")
  cl <- parallel::makeForkCluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  on_cluster <- foldlm(f, files, chunk_rows = 17, split = ~ sector, cluster = cl)
  expect_identical(names(on_cluster), names(parts))
  expect_equal(coef(on_cluster), coef(parts), tolerance = 1e-10)
  frame_cluster <- foldlm(f, ref, fsplit = ~ sector, cluster = cl)
  expect_samples_match_lm(frame_cluster, ref, "sector", NULL, label = "data frame on a cluster")
})

test_that("a sample's fit keeps its rows: update(), missing split values and the full sample", {
  d <- prestige()
  d$type[c(2, 30, 77)] <- NA
  multi <- foldlm(prestige ~ education + income, d, fsplit = ~ type)
  # Rows without a level are in the full sample and in no other.
  expect_identical(nobs(multi[[1]]), nrow(d))
  expect_identical(sum(vapply(unclass(multi)[-1], nobs, 1L)), nrow(d) - 3L)
  expect_samples_match_lm(multi, d, "type", d, label = "missing levels")
  bc <- multi[["sample: type = bc"]]
  rows <- d[!is.na(d$type) & d$type == "bc", ]
  small <- update(bc, . ~ . - income)
  expect_equal(coef(small), coef(lm(prestige ~ education, rows)), tolerance = 1e-10)
  expect_equal(predict(bc, d[1:4, ], interval = "confidence"),
               predict(lm(prestige ~ education + income, rows), d[1:4, ], interval = "confidence"),
               tolerance = 1e-10)
  # Rows folded in later by update() are kept to the sample too, from a
  # data frame's fit and from a file's.
  csv <- file.path(withr::local_tempdir(), "first.csv")
  first <- d[!is.na(d$type), ][1:50, ]
  utils::write.csv(first, csv, row.names = FALSE)
  rest <- d[!is.na(d$type), ][-(1:50), ]
  whole <- rbind(first, rest)
  for (fit in list(foldlm(prestige ~ education + income, first,
                          split = ~ type)[["sample: type = prof"]],
                   foldlm(prestige ~ education + income, csv, split = ~ type,
                          chunk_rows = 8)[["sample: type = prof"]])) {
    more <- update(fit, rest)
    expect_equal(coef(more),
                 coef(lm(prestige ~ education + income, whole, subset = type == "prof")),
                 tolerance = 1e-10)
  }
  # A numeric split variable: samples sorted by value.
  d$band <- findInterval(d$education, c(9, 12))
  nb <- foldlm(prestige ~ income + women, d, split = ~ band)
  expect_identical(names(nb), sprintf("sample: band = %d", 0:2))
  expect_samples_match_lm(nb, d, "band", d, label = "numeric split")
})

test_that("absorbed effects with split fit each sample on its own", {
  skip_if_not_installed("AER")
  w <- cps()
  multi <- foldlm(c(wage, age) ~ csw(education, experience) | occupation, w, split = ~ gender)
  expect_length(multi, 8L)
  expect_identical(attr(multi, "reads"), 8L)
  for (i in seq_along(multi)) {
    rows <- sample_rows(names(multi)[i], w, "gender")
    model <- sub("^[^;]*; ", "", names(multi)[i])
    ref <- lm(stats::as.formula(sub("|", "+", model, fixed = TRUE)), rows)
    expect_equal(coef(multi[[i]]), coef(ref)[names(coef(multi[[i]]))], tolerance = 1e-9,
                 label = names(multi)[i])
  }
})

test_that("split gives feols's multiple estimation", {
  skip_if_not_installed("AER")
  feols <- peer_feols_multiple()
  skip_if(is.null(feols), "fixest is not installed")
  w <- cps()
  ours <- foldlm(c(wage, experience) ~ education + csw(age, gender), w, fsplit = ~ sector)
  theirs <- as.list(feols(c(wage, experience) ~ education + csw(age, gender), w, fsplit = ~ sector))
  expect_length(theirs, length(ours))
  for (i in seq_along(ours)) {
    peer <- theirs[[i]]
    expect_identical(sub("^[^;]*; ", "", names(ours)[i]),
                     paste(deparse(stats::formula(peer)), collapse = " "))
    expect_equal(unname(coef(ours[[i]])), unname(stats::coef(peer)), tolerance = 1e-9,
                 label = names(ours)[i])
    expect_equal(unname(vcov(ours[[i]])), unname(stats::vcov(peer, vcov = "iid")), tolerance = 1e-9,
                 label = names(ours)[i])
    expect_identical(nobs(ours[[i]]), as.integer(stats::nobs(peer)))
  }
  # split through a file sorted by the split variable, in small chunks.
  w <- w[order(w$occupation), c("wage", "education", "age", "occupation", "gender")]
  csv <- file.path(withr::local_tempdir(), "cps.csv")
  utils::write.csv(w, csv, row.names = FALSE)
  ref <- utils::read.csv(csv)
  ours <- foldlm(c(wage, age) ~ education + csw0(gender), csv, split = ~ occupation,
                 chunk_rows = 11)
  theirs <- as.list(feols(c(wage, age) ~ education + csw0(gender), ref, split = ~ occupation))
  expect_length(theirs, length(ours))
  for (i in seq_along(ours)) {
    expect_equal(unname(coef(ours[[i]])), unname(stats::coef(theirs[[i]])), tolerance = 1e-9,
                 label = names(ours)[i])
    expect_equal(unname(sandwich::vcovHC(ours[[i]], type = "HC1", data = csv)),
                 unname(stats::vcov(theirs[[i]], vcov = "hetero")), tolerance = 1e-8,
                 label = names(ours)[i])
  }
})

test_that("malformed samples are errors that say what is wrong", {
  d <- prestige()
  expect_error(foldlm(prestige ~ education, d, split = ~ type, fsplit = ~ type), "fsplit",
               class = "tolvane_error_argument")
  expect_error(foldlm(prestige ~ education, d, split = type ~ education), "one-sided",
               class = "tolvane_error_argument")
  expect_error(foldlm(prestige ~ education, d, split = ~ kind), "split.*kind",
               class = "tolvane_error_data")
  counted <- counted_source(d, 20L)
  expect_error(foldlm(prestige ~ education | type, counted$fun, split = ~ women > 10),
               "needs a data frame", class = "tolvane_error_argument")
  # The subset is kept with each sample's fit: a vector cannot be read again.
  expect_error(foldlm(prestige ~ education, d, split = ~ type, subset = d$women > 5),
               "must be an expression", class = "tolvane_error_argument")
  dir <- withr::local_tempdir()
  csv <- file.path(dir, "p.csv")
  utils::write.csv(d, csv, row.names = FALSE)
  expect_error(foldlm(prestige ~ education, csv, split = ~ kind, chunk_rows = 30),
               "chunk 1.*split.*kind", class = "tolvane_error_data")
  # A sample whose rows are all incomplete is named.
  d$income[d$type == "wc"] <- NA
  expect_error(foldlm(prestige ~ income, d, split = ~ type), "type = wc",
               class = "tolvane_error_data")
})

# --- foldglm ----------------------------------------------------------------------

# Each model of a foldglm multiple estimation against glm() of its formula
# on `ref_data`: coefficients, covariance, deviances, AIC; and the passes
# that read `data` again (deviance residuals, HC1) where it is given.
expect_models_match_glm <- function(multi, ref_data, family, data = NULL, label = "") {
  for (i in seq_along(multi)) {
    fit <- multi[[i]]
    f <- stats::formula(fit$terms)
    environment(f) <- environment()
    ref <- stats::glm(f, family, ref_data)
    what <- paste(label, names(multi)[i])
    expect_equal(coef(fit), coef(ref), tolerance = 1e-8, label = what)
    expect_equal(vcov(fit), vcov(ref), tolerance = 1e-7, label = what)
    expect_equal(c(deviance(fit), fit$null.deviance, AIC(fit)),
                 c(deviance(ref), ref$null.deviance, AIC(ref)), tolerance = 1e-8, label = what)
    expect_identical(nobs(fit), nobs(ref))
    if (!is.null(data)) {
      expect_equal(unname(residuals(fit, type = "deviance", data = data)),
                   unname(residuals(ref, type = "deviance")), tolerance = 1e-7, label = what)
      expect_equal(unname(sandwich::vcovHC(fit, type = "HC1", data = data)),
                   unname(sandwich::vcovHC(ref, type = "HC1")), tolerance = 1e-6, label = what)
    }
  }
}

birthwt <- function() {
  d <- MASS::birthwt
  d$race <- c("white", "black", "other")[d$race]
  d
}

test_that("foldglm's models of several responses and csw() are each glm() on the complete rows", {
  d <- birthwt()
  d$lwt[c(5, 50)] <- NA
  multi <- foldglm(c(low, ui) ~ age + csw(lwt, smoke, race), d, binomial())
  expect_s3_class(multi, "foldglm_multi")
  expect_identical(names(multi)[c(1, 6)], c("low ~ age + lwt", "ui ~ age + lwt + smoke + race"))
  complete <- d[stats::complete.cases(d[c("low", "ui", "age", "lwt", "smoke", "race")]), ]
  expect_models_match_glm(multi, complete, binomial(), d, label = "binomial")
  # Counts with an offset: sw0() and a Poisson family.
  ins <- MASS::Insurance
  counts <- foldglm(Claims ~ offset(log(Holders)) + District + sw0(Group, Age), ins, poisson())
  expect_identical(names(counts)[1], "Claims ~ offset(log(Holders)) + District")
  expect_models_match_glm(counts, ins, poisson(), ins, label = "poisson")
  expect_equal(coef(counts)[3, "Age.L"], coef(glm(Claims ~ offset(log(Holders)) + District + Age,
                                                  poisson(), ins))[["Age.L"]], tolerance = 1e-8)
  expect_error(foldglm(low ~ sw(age) + csw(lwt), d, binomial()), "one of sw\\(\\)",
               class = "tolvane_error_argument")
})

test_that("foldglm's models of a file and a chunk function read the source once", {
  d <- birthwt()
  d <- d[order(d$race, d$smoke), ]
  rownames(d) <- NULL
  dir <- withr::local_tempdir()
  csv <- file.path(dir, "birthwt.csv")
  utils::write.csv(d, csv, row.names = FALSE)
  f <- c(low, ht) ~ age + csw(lwt, race)
  # Chunks of 17 rows, race's levels arriving one at a time.
  from_csv <- foldglm(f, csv, binomial(), chunk_rows = 17, cache_dir = dir)
  expect_identical(attr(from_csv, "reads"), 1L)
  expect_models_match_glm(from_csv, utils::read.csv(csv), binomial(), csv, label = "csv")
  # The kept chunks are gone with the fit; the fits read the file again.
  expect_identical(list.files(dir, pattern = "^tolvane-multiple"), character())
  expect_identical(from_csv[[2]]$source, csv)
  expect_equal(coef(update(from_csv[[2]], . ~ . - age)),
               coef(glm(low ~ lwt + race, binomial(), d)), tolerance = 1e-8)
  counted <- counted_source(d, 23L)
  multi <- foldglm(f, counted$fun, binomial())
  expect_identical(counted$reads(), 1L)
  expect_models_match_glm(multi, d, binomial(), label = "chunk function")
  # Without a cache each model reads the source on every iteration.
  again <- counted_source(d, 23L)
  uncached <- foldglm(f, again$fun, binomial(), cache = FALSE)
  expect_gt(again$reads(), length(uncached))
  expect_equal(coef(uncached), coef(multi), tolerance = 1e-10)
  # Partitions: each model reads them itself.
  files <- write_partitions(list(d[d$race != "white", ], d[d$race == "white", ]), dir)
  parts <- foldglm(f, files, binomial(), chunk_rows = 13)
  expect_models_match_glm(parts, rbind(d[d$race != "white", ], d[d$race == "white", ]), binomial(),
                          label = "partitions")
})

test_that("a failing model of foldglm's multiple estimation leaves no kept chunks", {
  d <- birthwt()
  dir <- withr::local_tempdir()
  counted <- counted_source(d, 40L)
  # bwt is no binomial response: the second model fails after the first.
  expect_error(foldglm(c(low, bwt) ~ age + lwt, counted$fun, binomial(), cache_dir = dir),
               "model 2 \\(bwt ~ age \\+ lwt\\): .*0 <= y <= 1", class = "tolvane_error_data")
  expect_identical(list.files(dir), character())
  # The caller's subset is kept beside the rows complete in the models'
  # variables, and each fit is glm() on those rows.
  d$lwt[3] <- NA
  multi <- foldglm(c(low, ht) ~ age + sw(lwt, smoke), d, binomial(), subset = age > 18)
  kept <- d[d$age > 18 & stats::complete.cases(d[c("low", "ht", "age", "lwt", "smoke")]), ]
  expect_models_match_glm(multi, kept, binomial(), d, label = "subset")
})
