# Methods for the generics of suggested packages are registered by NAMESPACE
# directives (S3method(pkg::generic, class)), which R acts on when the
# package is loaded, before or after tolvane. Each check runs in a fresh R,
# where tolvane is attached first and the package after it, and calls the
# generic as a user would, unqualified, from the global environment.

# Runs `code` (lines of R) in a fresh Rscript with `libs` as its library
# paths and the site and user libraries as given by `env`; `code` saves its
# result to the file named by the variable `out`, which is returned.
run_fresh <- function(code, libs = .libPaths(), env = character()) {
  script <- withr::local_tempfile(fileext = ".R")
  out <- withr::local_tempfile(fileext = ".rds")
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(libs), collapse = "")),
               sprintf("out <- %s", deparse(out)), code), script)
  log <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), script,
                                  stdout = TRUE, stderr = TRUE, env = env))
  if (!file.exists(out)) {
    stop("the fresh R process failed:\n", paste(utils::tail(log, 20L), collapse = "\n"))
  }
  readRDS(out)
}

# The fits of each case and their references on the same rows: a linear
# model with a factor, a Poisson GLM and a linear model with an absorbed
# effect (whose reference has the effect's dummies). The GLMs iterate to a
# tight tolerance: glm() keeps the working weights of its last iteration's
# start, so at the default tolerance its scores (estfun, vcovCL) differ from
# those at the final coefficients by about 1e-5.
registration_fits <- c(
  "suppressPackageStartupMessages(library(tolvane))",
  "d <- mtcars; d$cyl <- factor(d$cyl)",
  "fl <- foldlm(mpg ~ wt + hp + cyl, d); rl <- lm(mpg ~ wt + hp + cyl, d)",
  "tight <- glm.control(epsilon = 1e-12)",
  "fg <- foldglm(carb ~ wt + hp, d, family = poisson(), control = tight)",
  "rg <- glm(carb ~ wt + hp, poisson(), d, control = tight)",
  "fe <- foldlm(mpg ~ wt | cyl, d); re <- lm(mpg ~ 0 + wt + cyl, d)"
)

# For each suggested package: the calls on our fits and the same calls on
# the references, and the generic whose home (the package by default) is
# checked.
registration_cases <- list(
  sandwich = list(generic = "estfun", calls = list(
    estfun_lm = c("estfun(fl, data = d)", "estfun(rl)"),
    bread_lm = c("bread(fl)", "bread(rl)"),
    vcovHC_lm = c("vcovHC(fl, type = 'HC1', data = d)", "vcovHC(rl, type = 'HC1')"),
    vcovCL_lm = c("vcovCL(fl, cluster = ~gear, data = d)", "vcovCL(rl, cluster = ~gear)"),
    estfun_glm = c("estfun(fg, data = d)", "estfun(rg)"),
    bread_glm = c("bread(fg, data = d)", "bread(rg)"),
    vcovHC_glm = c("vcovHC(fg, data = d)", "vcovHC(rg)"),
    vcovCL_glm = c("vcovCL(fg, cluster = ~gear, data = d)", "vcovCL(rg, cluster = ~gear)")
  )),
  generics = list(generic = "tidy", calls = list(
    tidy_lm = c("tidy(fl)$estimate", "unname(coef(rl))"),
    glance_lm = c("glance(fl)$r.squared", "summary(rl)$r.squared"),
    augment_lm = c("augment(fl, data = d)$.hat", "unname(hatvalues(rl))"),
    tidy_glm = c("tidy(fg)$std.error", "unname(sqrt(diag(vcov(rg))))"),
    glance_glm = c("glance(fg)$deviance", "deviance(rg)"),
    augment_glm = c("augment(fg, data = d)$.fitted", "unname(predict(rg))"),
    tidy_fe = c("tidy(fe)$estimate", "coef(re)[['wt']]"),
    glance_fe = c("glance(fe)$nobs", "nobs(re)")
  )),
  car = list(generic = "Anova", calls = list(
    Anova_lm = c("as.data.frame(Anova(fl))", "as.data.frame(Anova(rl))"),
    linearHypothesis_lm = c("as.data.frame(linearHypothesis(fl, 'wt = 0'))",
                            "as.data.frame(linearHypothesis(rl, 'wt = 0'))"),
    vif_lm = c("vif(fl)", "vif(rl)"),
    Anova_glm = c("as.data.frame(Anova(fg))", "as.data.frame(Anova(rg))"),
    vif_glm = c("vif(fg)", "vif(rg)")
  )),
  emmeans = list(generic = "recover_data", calls = list(
    emmeans_lm = c("summary(emmeans(fl, 'cyl'))$emmean", "summary(emmeans(rl, 'cyl'))$emmean"),
    emmeans_glm = c("summary(emmeans(fg, 'wt'))$emmean", "summary(emmeans(rg, 'wt'))$emmean")
  )),
  lmtest = list(generic = "waldtest", calls = list(
    waldtest_lm = c("as.data.frame(waldtest(fl, 'hp'))", "as.data.frame(waldtest(rl, 'hp'))"),
    waldtest_glm = c("as.data.frame(waldtest(fg, 'hp'))", "as.data.frame(waldtest(rg, 'hp'))"),
    coeftest_glm = c("unclass(coeftest(fg))", "unclass(coeftest(rg))"),
    coefci_glm = c("coefci(fg)", "coefci(rg)")
  )),
  multcomp = list(generic = "modelparm", calls = list(
    glht_lm = c("summary(glht(fl, linfct = 'wt = 0'))$test$tstat",
                "summary(glht(rl, linfct = 'wt = 0'))$test$tstat"),
    glht_glm = c("summary(glht(fg, linfct = 'wt = 0'))$test$tstat",
                 "summary(glht(rg, linfct = 'wt = 0'))$test$tstat")
  )),
  performance = list(generic = "r2", calls = list(
    r2_lm = c("unlist(r2(fl))", "unlist(r2(rl))"),
    r2_glm = c("unlist(r2(fg, data = d))", "unlist(r2(rg))")
  )),
  effects = list(generic = "effSources", calls = list(
    Effect_lm = c("as.data.frame(Effect('wt', fl))$fit", "as.data.frame(Effect('wt', rl))$fit"),
    Effect_glm = c("as.data.frame(Effect('wt', fg))$fit", "as.data.frame(Effect('wt', rg))$fit")
  )),
  # Attached after tolvane, their fixef() masks ours: the fit answers
  # through theirs.
  plm = list(generic = "fixef", home = "nlme", calls = list(
    fixef_fe = c("fixef(fe)$cyl[c('4', '6', '8')]", "coef(re)[c('cyl4', 'cyl6', 'cyl8')]")
  )),
  nlme = list(generic = "fixef", calls = list(
    fixef_fe = c("fixef(fe)$cyl[c('4', '6', '8')]", "coef(re)[c('cyl4', 'cyl6', 'cyl8')]")
  ))
)

for (pkg in names(registration_cases)) {
  test_that(sprintf("%s's generics dispatch to our methods when it is attached after us", pkg), {
    skip_if_not_installed(pkg)
    case <- registration_cases[[pkg]]
    calls <- case$calls
    code <- c(
      registration_fits,
      sprintf("before <- isNamespaceLoaded(%s)", deparse(pkg)),
      sprintf("suppressPackageStartupMessages(library(%s))", pkg),
      sprintf("home <- environmentName(environment(get(%s, globalenv())))", deparse(case$generic)),
      "res <- list()",
      unlist(lapply(names(calls), function(nm) {
        sprintf("res[[%s]] <- list(got = %s, want = %s)", deparse(nm), calls[[nm]][1L],
                calls[[nm]][2L])
      })),
      "saveRDS(list(before = before, home = home, res = res), out)"
    )
    got <- run_fresh(code)
    # Loaded only now: the registration waited for the package.
    expect_false(got$before, label = sprintf("%s loaded along with tolvane", pkg))
    # The generic called is the package's (plm's fixef() is nlme's).
    expect_identical(got$home, if (is.null(case$home)) pkg else case$home,
                     label = sprintf("the home of %s()", case$generic))
    expect_named(got$res, names(calls))
    for (nm in names(calls)) {
      tol <- if (grepl("_glm$", nm)) 1e-6 else 1e-8
      expect_equal(got$res[[nm]]$got, got$res[[nm]]$want, tolerance = tol, ignore_attr = TRUE,
                   label = sprintf("%s: %s", pkg, calls[[nm]][1L]))
    }
  })
}

test_that("the peer package's fixef() dispatches to ours when attached after tolvane", {
  lib <- Sys.getenv("TOLVANE_PEERS_LIB", "/work/peers-lib")
  peer <- "fixest"
  skip_if_not(dir.exists(file.path(lib, peer)), "the peer package is not installed")
  got <- run_fresh(c(registration_fits,
                     sprintf("suppressPackageStartupMessages(library(%s))", peer),
                     "home <- environmentName(environment(get('fixef', globalenv())))",
                     "saveRDS(list(home = home, got = fixef(fe)$cyl[c('4', '6', '8')],",
                     "             want = coef(re)[c('cyl4', 'cyl6', 'cyl8')]), out)"),
                   libs = c(.libPaths(), lib))
  expect_false(got$home %in% c("tolvane", ""))
  expect_equal(got$got, got$want, tolerance = 1e-8, ignore_attr = TRUE)
})

test_that("tolvane loads, fits and answers lm's methods with none of its suggested packages", {
  # A library of tolvane and its imports alone (links to where they are
  # installed), with the site and user libraries out of the way: R's own
  # library keeps only the base and recommended packages. (Debian's
  # Renviron takes an empty R_LIBS_SITE for unset: it names the new library.)
  lib <- withr::local_tempdir()
  installed <- utils::installed.packages()
  imports <- tools::package_dependencies("tolvane", db = installed, recursive = TRUE)[[1L]]
  own <- installed[, "Priority"] %in% c("base", "recommended")
  imports <- setdiff(imports, rownames(installed)[own])
  for (pkg in c("tolvane", imports)) {
    file.symlink(system.file(package = pkg), file.path(lib, pkg))
  }
  got <- run_fresh(c(
    "suggested <- c('sandwich', 'generics', 'broom', 'car', 'emmeans', 'lmtest', 'multcomp',",
    "               'performance', 'effects', 'plm', 'testthat')",
    "present <- suggested[vapply(suggested, requireNamespace, NA, quietly = TRUE)]",
    "warned <- character()",
    "withCallingHandlers(library(tolvane),",
    "  warning = function(w) {",
    "    warned <<- c(warned, conditionMessage(w))",
    "    invokeRestart('muffleWarning')",
    "  })",
    "fit <- foldlm(mpg ~ wt + factor(cyl), mtcars, chunk_rows = 10)",
    "ref <- lm(mpg ~ wt + factor(cyl), mtcars)",
    "g <- foldglm(am ~ wt, mtcars, family = binomial())",
    "rg <- glm(am ~ wt, binomial(), mtcars)",
    "saveRDS(list(present = present, warned = warned,",
    "             where = vapply(present, function(p) dirname(system.file(package = p)), ''),",
    "             coef = list(coef(fit), coef(ref)),",
    "             table = list(coef(summary(fit)), coef(summary(ref))),",
    "             anova = list(anova(fit), anova(ref)),",
    "             glm = list(coef(summary(g)), coef(summary(rg)))), out)"
  ), libs = lib, env = c(paste0("R_LIBS_SITE=", lib), paste0("R_LIBS_USER=", lib), "R_LIBS="))
  # The check is only as good as the isolation: where R's own libraries
  # hold one of them, it cannot be hidden.
  skip_if(length(got$present) > 0L,
          paste("cannot hide", paste(got$present, "in", got$where, collapse = ", ")))
  expect_identical(got$warned, character())
  expect_equal(got$coef[[1]], got$coef[[2]], tolerance = 1e-10)
  expect_equal(got$table[[1]], got$table[[2]], tolerance = 1e-10)
  expect_equal(got$anova[[1]], got$anova[[2]], tolerance = 1e-10, ignore_attr = TRUE)
  expect_equal(got$glm[[1]], got$glm[[2]], tolerance = 1e-6)
})
