# GLM fits that iterate together, one pass of the data for every fit still
# iterating: the models of foldglm's multiple estimation, and the refits
# behind profile intervals, car's LR tests, drop1(), add1() and step().
# Each is compared with glm's own on the same rows, and the passes are
# counted by a chunk function that counts its reads.

birth <- function() {
  d <- MASS::birthwt
  d$race <- c("white", "black", "other")[d$race]
  # Case weights of 1 to 3, and the rows sorted by the response.
  d$w <- 1 + seq_len(nrow(d)) %% 3
  d <- d[order(d$low, d$race), ]
  rownames(d) <- NULL
  d
}

insurance <- function() {
  ins <- as.data.frame(MASS::Insurance)
  ins$Group <- as.character(ins$Group)
  ins$Age <- as.character(ins$Age)
  ins$District <- as.character(ins$District)
  ins$w <- 1 + seq_len(nrow(ins)) %% 2
  ins[order(ins$Claims), ]
}

# The cases: the formula of several models, the family, the weights
# column, the data and the column that splits them into partitions whose
# levels differ.
together_cases <- function() {
  list(
    list(name = "binomial, two responses, csw()", formula = c(low, ui) ~ age + csw(lwt, race),
         family = binomial(), weights = NULL, data = birth(), split = "race"),
    list(name = "binomial, weighted, sw0()", formula = low ~ lwt + sw0(smoke, race, ht),
         family = binomial(), weights = "w", data = birth(), split = "race"),
    list(name = "poisson, offset, weighted, csw0()",
         formula = Claims ~ offset(log(Holders)) + District + csw0(Group, Age),
         family = poisson(), weights = "w", data = insurance(), split = "District"),
    # Successes and failures: the binomial totals are the models' weights.
    list(name = "binomial of two columns, sw()",
         formula = cbind(ncases, ncontrols) ~ agegp + sw(tobgp, alcgp), family = binomial(),
         weights = NULL, data = esoph_rows(), split = "agegp"))
}

esoph_rows <- function() {
  d <- as.data.frame(datasets::esoph)
  for (v in c("agegp", "alcgp", "tobgp")) d[[v]] <- as.character(d[[v]])
  d[order(d$ncases), ]
}

fit_case <- function(case, data, ...) {
  if (is.null(case$weights)) {
    foldglm(case$formula, data, case$family, ...)
  } else {
    foldglm(case$formula, data, case$family, weights = w, ...)
  }
}

glm_of <- function(fit, family, ref_data, weighted) {
  f <- stats::formula(fit$terms)
  environment(f) <- environment()
  if (weighted) stats::glm(f, family, ref_data, weights = w) else stats::glm(f, family, ref_data)
}

test_that("models iterated together are each glm(), from a frame, a file and partitions", {
  dir <- withr::local_tempdir()
  for (case in together_cases()) {
    d <- case$data
    csv <- file.path(dir, "rows.csv")
    utils::write.csv(d, csv, row.names = FALSE)
    as_read <- utils::read.csv(csv)
    in_part <- d[[case$split]] == d[[case$split]][1L]
    files <- write_partitions(list(d[in_part, ], d[!in_part, ]), dir)
    sources <- list(
      list(label = "data frame", fit = fit_case(case, d), ref = d, data = d),
      list(label = "CSV in chunks of 17 rows", fit = fit_case(case, csv, chunk_rows = 17L),
           ref = as_read, data = csv),
      list(label = "partitions", fit = fit_case(case, files, chunk_rows = 11L),
           ref = rbind(utils::read.csv(files[1L]), utils::read.csv(files[2L])), data = files))
    for (src in sources) {
      multi <- src$fit
      expect_s3_class(multi, "foldglm_multi")
      expect_true(attr(multi, "together"))
      for (i in seq_along(multi)) {
        fit <- multi[[i]]
        ref <- glm_of(fit, case$family, src$ref, !is.null(case$weights))
        label <- paste(case$name, src$label, names(multi)[i], sep = "; ")
        expect_equal(coef(fit), coef(ref), tolerance = 1e-8, label = label)
        expect_equal(vcov(fit), vcov(ref), tolerance = 1e-7, label = label)
        expect_equal(c(deviance(fit), fit$null.deviance, AIC(fit), df.residual(fit)),
                     c(deviance(ref), ref$null.deviance, AIC(ref), df.residual(ref)),
                     tolerance = 1e-8, label = label)
        # Each model stops when it converges, after glm's own iterations.
        expect_identical(fit$iter, ref$iter, label = label)
      }
      # The passes after the fit read the model's own rows.
      last <- multi[[length(multi)]]
      ref <- glm_of(last, case$family, src$ref, !is.null(case$weights))
      expect_equal(unname(residuals(last, type = "deviance", data = src$data)),
                   unname(residuals(ref, type = "deviance")), tolerance = 1e-7,
                   label = paste(case$name, src$label))
    }
  }
})

test_that("models together read the data once per pass, as many passes as the slowest model", {
  for (case in together_cases()[c(1L, 3L)]) {
    d <- case$data
    counted <- counted_source(d, 40L)
    multi <- fit_case(case, counted$fun, cache = FALSE)
    # Each model alone, as foldglm() fits it: its own count of reads.
    alone <- vapply(seq_along(multi), function(i) {
      one <- counted_source(d, 40L)
      fit <- if (is.null(case$weights)) {
        foldglm(stats::formula(multi[[i]]$terms), one$fun, case$family, cache = FALSE)
      } else {
        foldglm(stats::formula(multi[[i]]$terms), one$fun, case$family, weights = w,
                cache = FALSE)
      }
      expect_equal(coef(fit), coef(multi[[i]]), tolerance = 1e-10, label = case$name)
      one$reads()
    }, 0L)
    expect_identical(counted$reads(), max(alone), label = case$name)
    expect_identical(attr(multi, "passes"), counted$reads() - 1L, label = case$name)
    if (is.null(case$weights)) {
      # No offset: a read to describe the models, then the starting values,
      # the iterations of the slowest model and the statistics of the fits.
      iters <- vapply(multi, function(fit) glm_of(fit, case$family, d, FALSE)$iter, 0L)
      expect_identical(counted$reads(), 1L + max(iters) + 2L, label = case$name)
    }
    # With the chunks kept, the chunk function is read once for all.
    cached <- counted_source(d, 40L)
    again <- fit_case(case, cached$fun, cache = TRUE)
    expect_identical(cached$reads(), 1L, label = case$name)
    expect_identical(attr(again, "reads"), 1L)
    expect_equal(coef(again), coef(multi), tolerance = 1e-10, label = case$name)
  }
})

test_that("a model that fails among models iterated together is named, and leaves no files", {
  d <- birth()
  dir <- withr::local_tempdir()
  counted <- counted_source(d, 40L)
  # bwt is no binomial response: its first pass fails, the other model's
  # goes on no further.
  expect_error(foldglm(c(low, bwt) ~ age + lwt, counted$fun, binomial(), cache_dir = dir),
               "model 2 \\(bwt ~ age \\+ lwt\\): .*0 <= y <= 1", class = "tolvane_error_data")
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), character())
  csv <- file.path(dir, "rows.csv")
  utils::write.csv(d, csv, row.names = FALSE)
  expect_error(foldglm(c(low, ui) ~ age + sw(lwt, nosuch), csv, binomial(), chunk_rows = 50L),
               "nosuch", class = "tolvane_error")
  expect_identical(setdiff(list.files(dir, all.files = TRUE, no.. = TRUE), "rows.csv"),
                   character())
})

# --- refits -----------------------------------------------------------------

refit_sources <- function(d, dir) {
  csv <- file.path(dir, "refits.csv")
  utils::write.csv(d, csv, row.names = FALSE)
  list(frame = d, csv = csv)
}

test_that("drop1, add1, anova, Anova and step refit their submodels together, as glm's", {
  d <- birth()
  d$race <- factor(d$race)
  dir <- withr::local_tempdir()
  f <- low ~ age + lwt + race + smoke + ht
  ref <- glm(f, binomial(), d)
  for (src in c("frame", "chunk function")) {
    counted <- counted_source(d, 30L)
    data <- if (src == "frame") d else counted$fun
    fit <- foldglm(f, data, binomial(), cache = FALSE)
    # Each method reads a chunk function once (into its pass cache).
    once <- function(expr) {
      before <- counted$reads()
      value <- expr
      if (src == "chunk function") expect_identical(counted$reads() - before, 1L, label = src)
      value
    }
    small <- foldglm(low ~ age, data, binomial(), cache = FALSE)
    for (test in c("LRT", "Chisq")) {
      dropped <- once(drop1(fit, test = test, data = data))
      expect_equal(dropped, drop1(ref, test = test), tolerance = 1e-7, ignore_attr = "passes",
                   label = paste(src, test))
      # Every submodel from the family's start, all in the same passes: a
      # first pass and the iterations of the slowest.
      subs <- lapply(attr(terms(ref), "term.labels"), function(term) {
        glm(update(f, paste(". ~ . -", term)), binomial(), d)
      })
      expect_identical(attr(dropped, "passes"), 1L + max(vapply(subs, `[[`, 0L, "iter")),
                       label = paste(src, test))
      added <- once(add1(small, ~ . + lwt + race + smoke, test = test, data = data))
      expect_equal(added, add1(glm(low ~ age, binomial(), d), ~ . + lwt + race + smoke,
                               test = test),
                   tolerance = 1e-7, ignore_attr = "passes", label = paste(src, test))
    }
    for (type in c("II", "III")) {
      expect_equal(once(car::Anova(fit, type = type, data = data)), car::Anova(ref, type = type),
                   tolerance = 1e-7, label = paste(src, type))
    }
    expect_equal(once(anova(fit, test = "Chisq", data = data)), anova(ref, test = "Chisq"),
                 tolerance = 1e-7, ignore_attr = "passes", label = src)
  }
  # step() takes each step's candidates from drop1(): the same path as
  # glm's, from a file.
  csv <- refit_sources(d, dir)$csv
  fit <- foldglm(low ~ age + lwt + race + smoke + ht + ui + ftv, csv, binomial(),
                 chunk_rows = 37L)
  ref <- glm(low ~ age + lwt + race + smoke + ht + ui + ftv, binomial(), utils::read.csv(csv))
  stepped <- step(fit, trace = 0)
  ref_stepped <- step(ref, trace = 0)
  expect_equal(coef(stepped), coef(ref_stepped), tolerance = 1e-8)
  expect_equal(stepped$anova, ref_stepped$anova, tolerance = 1e-7)
})

test_that("profile intervals walk every coefficient's grid together, as confint() of a glm", {
  cases <- list(
    list(name = "binomial, CSV", family = binomial(), f = low ~ age + lwt + race + smoke,
         data = birth()),
    list(name = "poisson, offset", family = poisson(),
         f = Claims ~ offset(log(Holders)) + District + Age, data = insurance()))
  dir <- withr::local_tempdir()
  for (case in cases) {
    d <- case$data
    csv <- file.path(dir, "profile.csv")
    utils::write.csv(d, csv, row.names = FALSE)
    ref <- glm(case$f, case$family, utils::read.csv(csv))
    fit <- foldglm(case$f, csv, case$family, chunk_rows = 29L)
    want <- suppressMessages(confint(ref))
    got <- suppressMessages(confint(fit))
    expect_equal(got, want, tolerance = 1e-6, label = case$name)
    prof <- profile(fit)
    ref_prof <- profile(ref)
    for (nm in names(ref_prof)) {
      expect_equal(as.data.frame(prof[[nm]]), as.data.frame(ref_prof[[nm]]), tolerance = 1e-6,
                   label = paste(case$name, nm))
    }
    # The walks go together: no more passes than one after another would
    # take, and no fewer than the slowest coefficient's own.
    alone <- vapply(seq_along(coef(fit)), function(j) attr(profile(fit, which = j), "passes"), 0L)
    expect_gte(attr(prof, "passes"), max(alone), label = case$name)
    expect_lt(attr(prof, "passes"), sum(alone), label = case$name)
  }
  # From a chunk function: its rows read once for every walk.
  d <- birth()
  counted <- counted_source(d, 50L)
  fit <- foldglm(low ~ age + lwt + smoke, counted$fun, binomial(), cache = FALSE)
  before <- counted$reads()
  got <- suppressMessages(confint(fit))
  expect_identical(counted$reads() - before, 1L)
  expect_equal(got, suppressMessages(confint(glm(low ~ age + lwt + smoke, binomial(), d))),
               tolerance = 1e-6)
})

test_that("on a cluster, refits and models together go through the workers' passes, as glm's", {
  skip_on_os("windows")
  cl <- parallel::makeForkCluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  d <- birth()
  f <- low ~ age + lwt + race + smoke
  ref <- glm(f, binomial(), d)
  # The frame's rows held by the workers, and CSV partitions read by them.
  dir <- withr::local_tempdir()
  files <- write_partitions(list(d[d$race == "white", ], d[d$race != "white", ]), dir)
  back <- rbind(utils::read.csv(files[1L]), utils::read.csv(files[2L]))
  fits <- list(frame = list(fit = foldglm(f, d, binomial(), cluster = cl), ref = ref, data = d),
               files = list(fit = foldglm(f, files, binomial(), cluster = cl, chunk_rows = 19L),
                            ref = glm(f, binomial(), back), data = files))
  for (nm in names(fits)) {
    fc <- fits[[nm]]
    expect_equal(suppressMessages(confint(fc$fit, data = fc$data)),
                 suppressMessages(confint(fc$ref)), tolerance = 1e-6, label = nm)
    for (type in c("II", "III")) {
      expect_equal(car::Anova(fc$fit, type = type, data = fc$data),
                   car::Anova(fc$ref, type = type), tolerance = 1e-7, label = paste(nm, type))
    }
    expect_equal(drop1(fc$fit, test = "Chisq", data = fc$data), drop1(fc$ref, test = "Chisq"),
                 tolerance = 1e-7, ignore_attr = "passes", label = nm)
  }
  # The models of a multiple estimation iterate together on the workers: a
  # weighted frame held by them, and CSV partitions each read once a pass.
  for (case in together_cases()[1:2]) {
    ones <- list(frame = list(data = case$data, ref = case$data),
                 files = list(data = write_partitions(split(case$data,
                                                            case$data[[case$split]] == "white"),
                                                      dir)))
    ones$files$ref <- do.call(rbind, lapply(ones$files$data, utils::read.csv))
    for (nm in names(ones)) {
      multi <- fit_case(case, ones[[nm]]$data, cluster = cl, chunk_rows = 23L)
      expect_true(attr(multi, "together"))
      for (i in seq_along(multi)) {
        ref <- glm_of(multi[[i]], case$family, ones[[nm]]$ref, !is.null(case$weights))
        label <- paste(case$name, nm, names(multi)[i])
        expect_equal(coef(multi[[i]]), coef(ref), tolerance = 1e-8, label = label)
        expect_equal(c(deviance(multi[[i]]), multi[[i]]$null.deviance, AIC(multi[[i]])),
                     c(deviance(ref), ref$null.deviance, AIC(ref)), tolerance = 1e-8,
                     label = label)
        expect_identical(multi[[i]]$iter, ref$iter, label = label)
      }
    }
  }
  # A model that fails on a worker is named with its partition.
  expect_error(foldglm(c(low, bwt) ~ age, d, binomial(), cluster = cl),
               "model 2 \\(bwt ~ age\\)", class = "tolvane_error_data")
})
