# Multiple estimation: several models from one read of the data.
#
#   foldlm(c(y1, y2) ~ x + csw(z1, z2), data)
#
# fits y1 ~ x + z1, y1 ~ x + z1 + z2, y2 ~ x + z1 and y2 ~ x + z1 + z2.
# One model, the union of them all, is folded: the first response on
# every right-hand side's columns and the other responses as columns after
# them. Each model's fit is then cut from that factor (submodel_fit(),
# R/select.R): its columns are a selection of the union's, and a response
# other than the first is one of the union's columns, folded whole, so the
# factor of the model's columns and that column holds everything its fit
# needs. A model that cannot be cut so (a response under an offset, which
# applies to the union's response alone; formulas with absorbed effects) is
# fitted on its own.
#
# Right-hand sides in stepwise notation, one of them per formula:
#   sw(a, b)     y ~ a, y ~ b
#   sw0(a, b)    y ~ 1, y ~ a, y ~ b
#   csw(a, b)    y ~ a, y ~ a + b
#   csw0(a, b)   y ~ 1, y ~ a, y ~ a + b
# each beside the formula's other terms. Every model is fitted on the rows
# complete in all the variables of any of them, as lm() fits an mlm
# (cbind(y1, y2) ~ x) on the rows complete in every response.

stepwise_kinds <- c("sw", "sw0", "csw", "csw0")

# The terms of a right-hand side joined by + and -, each with its sign.
rhs_parts <- function(e) {
  if (is.call(e) && length(e) == 3L && identical(e[[1L]], as.name("+"))) {
    return(c(rhs_parts(e[[2L]]), rhs_parts(e[[3L]])))
  }
  if (is.call(e) && length(e) == 3L && identical(e[[1L]], as.name("-"))) {
    right <- rhs_parts(e[[3L]])
    for (i in seq_along(right)) right[[i]]$sign <- -right[[i]]$sign
    return(c(rhs_parts(e[[2L]]), right))
  }
  if (is.call(e) && identical(e[[1L]], as.name("("))) return(rhs_parts(e[[2L]]))
  list(list(expr = e, sign = 1))
}

is_stepwise <- function(e) {
  is.call(e) && is.name(e[[1L]]) && as.character(e[[1L]]) %in% stepwise_kinds
}

# The right-hand side of parts (rhs_parts()) as one expression's text.
rhs_text <- function(parts) {
  if (!length(parts)) return("1")
  text <- vapply(parts, function(p) paste(deparse(p$expr, width.cutoff = 500L), collapse = " "), "")
  signs <- vapply(parts, function(p) p$sign, 1)
  out <- if (signs[1L] < 0) paste("-", text[1L]) else text[1L]
  for (i in seq_along(text)[-1L]) out <- paste(out, if (signs[i] < 0) "-" else "+", text[i])
  out
}

# What a formula asks for: NULL for one model; otherwise the responses (as
# expressions), the right-hand sides (lists of parts, rhs_parts()) and the
# union of their parts, and the parts after a `|` (absorbed effects).
multiple_models <- function(formula) {
  lhs <- formula[[2L]]
  rhs <- formula[[3L]]
  bar <- NULL
  if (is.call(rhs) && identical(rhs[[1L]], as.name("|"))) {
    bar <- rhs[[3L]]
    rhs <- rhs[[2L]]
  }
  responses <-
      if (is.call(lhs) && identical(lhs[[1L]], as.name("c"))) as.list(lhs)[-1L] else list(lhs)
  if (!length(responses)) arg_fail("formula", "c() on the left-hand side names no response")
  parts <- rhs_parts(rhs)
  stepwise <- which(vapply(parts, function(p) is_stepwise(p$expr), NA))
  if (length(responses) == 1L && !length(stepwise)) return(NULL)
  if (length(stepwise) > 1L) {
    arg_fail("formula", "may hold one of sw(), sw0(), csw() and csw0(), not several")
  }
  variants <- list(list())
  if (length(stepwise)) {
    sw <- parts[[stepwise]]
    if (sw$sign < 0) arg_fail("formula",
                              sprintf("cannot subtract %s()", as.character(sw$expr[[1L]])))
    kind <- as.character(sw$expr[[1L]])
    items <- lapply(as.list(sw$expr)[-1L], function(e) list(expr = e, sign = 1))
    if (!length(items)) arg_fail("formula", sprintf("%s() names no variable", kind))
    steps <- if (kind %in% c("sw", "sw0")) {
      lapply(items, list)
    } else {
      lapply(seq_along(items), function(i) items[seq_len(i)])
    }
    variants <- if (kind %in% c("sw0", "csw0")) c(list(list()), steps) else steps
    before <- parts[seq_len(stepwise - 1L)]
    after <- parts[-seq_len(stepwise)]
    rhs_list <- lapply(variants, function(v) c(before, v, after))
    union <- c(before, items, after)
  } else {
    rhs_list <- list(parts)
    union <- parts
  }
  list(responses = responses, rhs = rhs_list, union = union, bar = bar,
       env = environment(formula))
}

model_formula <- function(response, parts, bar, env) {
  text <- paste(paste(deparse(response, width.cutoff = 500L), collapse = " "), "~", rhs_text(parts))
  if (!is.null(bar)) {
    text <- paste(text, "|", paste(deparse(bar, width.cutoff = 500L), collapse = " "))
  }
  stats::as.formula(text, env = env)
}

# Every model's formula, responses outer and right-hand sides inner, named
# by its text.
multiple_formulas <- function(models) {
  formulas <- list()
  for (response in models$responses) {
    for (parts in models$rhs) {
      formulas[[length(formulas) + 1L]] <- model_formula(response, parts, models$bar, models$env)
    }
  }
  names(formulas) <- vapply(formulas, function(f) {
    paste(deparse(f, width.cutoff = 500L), collapse = " ")
  }, "")
  formulas
}

# The union of the models: the first response on every right-hand side's
# terms, the other responses after them (as numeric columns); `bar`, the
# absorbed effects, or NULL.
union_model <- function(models, bar) {
  others <- lapply(models$responses[-1L], function(e) list(expr = e, sign = 1))
  model_formula(models$responses[[1L]], c(models$union, others), bar, models$env)
}

# The fits of a multiple estimation (models: multiple_models()); `call` is the
# caller's foldlm() call, evaluated in `env` with each formula in turn.
fit_multiple <- function(models, call, env) {
  formulas <- multiple_formulas(models)
  labels <- names(formulas)
  refit <- function(f) {
    one <- call
    one$formula <- f
    eval(one, env)
  }
  # With split = ~ g the union comes back as one fit per sample, each
  # remembering its sample (R/multiple_split.R); the models are cut from
  # each sample's union in turn.
  as_samples <- function(fit) {
    if (inherits(fit, "foldlm_multi")) return(unclass(fit))
    list(fit)
  }
  reads <- 0L
  samples <- NULL
  if (is.null(models$bar)) {
    union_formula <- union_model(models, bar = NULL)
    union <- refit(union_formula)
    reads <- attr(union, "reads") %||% 1L
    samples <- as_samples(union)
    for (u in samples) check_multiple_responses(u, models$responses)
  }
  out <- list()
  out_names <- character()
  add <- function(fit, sample_name, label) {
    out[[length(out) + 1L]] <<- fit
    out_names[length(out)] <<- if (is.null(sample_name)) label else paste0(sample_name, "; ", label)
  }
  if (is.null(samples)) {
    # Absorbed effects: every model fitted on its own (each of its samples).
    by_model <- lapply(formulas, function(f) {
      r <- refit(f)
      reads <<- reads + (attr(r, "reads") %||% 1L)
      r
    })
    first <- by_model[[1L]]
    sample_names <- if (inherits(first, "foldlm_multi")) names(first)
    for (j in seq_along(if (is.null(sample_names)) 1L else sample_names)) {
      for (i in seq_along(formulas)) {
        fit <- if (is.null(sample_names)) by_model[[i]] else by_model[[i]][[j]]
        add(fit, sample_names[j], labels[i])
      }
    }
  } else {
    split <- inherits(union, "foldlm_multi")
    for (j in seq_along(samples)) {
      u <- samples[[j]]
      for (i in seq_along(formulas)) {
        f <- formulas[[i]]
        sub <- submodel_fit(u, f)
        if (is.null(sub) || inherits(sub, "no_submodel")) {
          # Fitted on its own, on the sample's rows (its call keeps them).
          reads <- reads + 1L
          one <- u$call
          one$formula <- f
          sub <- eval(one, env)
        } else {
          sub$call <- u$call
          sub$call$formula <- f
        }
        add(sub, if (split) names(samples)[j], labels[i])
      }
    }
  }
  names(out) <- out_names
  # (How many times the data were read, for the tests and the print.)
  structure(out, class = "foldlm_multi", reads = reads)
}

# Each response other than the first must be a numeric variable the union
# folded as one column of its own.
check_multiple_responses <- function(union_fit, responses) {
  classes <- attr(union_fit$terms, "dataClasses")
  for (e in responses[-1L]) {
    name <- variable_name(e)
    if (!identical(unname(classes[name]), "numeric") || !name %in% names(union_fit$coefficients)) {
      abort_data(sprintf(paste("the response %s of c() on the left-hand side must be a numeric",
                               "column (it is %s)"),
                         name, if (is.na(classes[name])) "not one" else classes[name]))
    }
  }
  invisible(TRUE)
}

#' Several linear models from one read of the data
#'
#' @description
#' A formula of \code{\link{foldlm}} may name several responses, with
#' \code{c()} on its left-hand side, and several right-hand sides, with one
#' of \code{sw()}, \code{sw0()}, \code{csw()} and \code{csw0()} among its
#' terms. \code{foldlm} then fits every combination and returns them as a
#' list of class \code{"foldlm_multi"}, each element an ordinary
#' \code{"foldlm"} fit with every method of one.
#' @param x,object a \code{"foldlm_multi"} list of fits (or its summary).
#' @param i which models to keep, as for a list.
#' @param ... passed to the fits' own methods.
#' @details
#' The stepwise functions take terms:
#' \describe{
#'   \item{\code{sw(a, b)}}{one model with \code{a}, one with \code{b};}
#'   \item{\code{sw0(a, b)}}{the same, after a model with neither;}
#'   \item{\code{csw(a, b)}}{cumulatively: \code{a}, then \code{a + b};}
#'   \item{\code{csw0(a, b)}}{the same, after a model with neither;}
#' }
#' each beside the formula's other terms, in their place:
#' \code{foldlm(c(y1, y2) ~ x + csw(z1, z2), data)} fits
#' \code{y1 ~ x + z1}, \code{y1 ~ x + z1 + z2}, \code{y2 ~ x + z1} and
#' \code{y2 ~ x + z1 + z2}.
#'
#' The data are read once: the model of the first response on the union of
#' every right-hand side's terms, with the other responses as columns after
#' them, is folded, and each model's fit is cut from its factor (as
#' \code{drop1} cuts a submodel), exactly. Every model is therefore fitted on
#' the rows complete in all the variables of any of the models, as
#' \code{lm(cbind(y1, y2) ~ x)} keeps the rows complete in every response;
#' give \code{na.action} or \code{subset} for other rows. The other
#' responses must be numeric variables. Where a model cannot be cut from the
#' union's factor it is fitted on its own, with another read: a response
#' other than the first under an offset (the offset applies to the union's
#' response alone), and every model of a formula with absorbed effects
#' (\code{y ~ x | fe}). \code{attr(fits, "reads")} counts the reads.
#'
#' With \code{split = ~ g} (or \code{fsplit = ~ g}, the full sample first)
#' every model is fitted on the rows of each level of \code{g}: the levels
#' of a factor in their order, other values sorted; rows whose \code{g} is
#' missing belong to the full sample alone. Models are listed by sample,
#' then response, then right-hand side, and named by both
#' (\code{"sample: g = a; y1 ~ x + z1"}). A data frame is folded once per
#' sample, in memory. A file, database or chunk function is read once: each
#' chunk's rows are split by \code{g} and folded into one union per level as
#' the chunk is read; partitions (several files or chunk functions, on a
#' cluster or not) are each read once the same way and each level's folds
#' merged in partition order. Each sample is fitted as \code{lm(..., subset
#' = g == "a")} fits it: a factor's levels that the sample lacks have no
#' coefficient. Every fit keeps its sample as its subset
#' (\code{(subset) & (g \%in\% "a")}, in \code{fit$call} too), so the passes
#' after the fit read the sample's rows again by themselves. The caller's
#' \code{subset} must then be an expression in the data's columns. With
#' absorbed effects (\code{y ~ x | fe}) the data must be a data frame and
#' each model of each sample is fitted on its own.
#'
#' \code{\link{foldglm}} takes the same formulas and returns a
#' \code{"foldglm_multi"} list (which is also a \code{"foldlm_multi"}) of
#' ordinary \code{"foldglm"} fits, each equal to its own \code{glm()} on the
#' rows complete in every variable that any of the models reads (the
#' models' fits are given that as their \code{subset}, with the caller's).
#' Each model iterates on its own working weights, but the models iterate
#' together: every pass reads the data once for all the models still
#' iterating (each model's design built from the same chunk), and a model
#' leaves the passes once it has converged, after as many iterations as its
#' own \code{glm()}. A file, database query, chunk function or list of
#' partitions is described once for all models, and its chunks are kept on
#' disk (under \code{cache_dir}) as they are read, so that the passes read
#' them from there; they are removed when the fits are done
#' (\code{attr(fits, "reads")} is then 1, and \code{attr(fits, "passes")}
#' the number of passes, as many as the slowest model needs). With
#' \code{cache = FALSE} every pass reads the source again. On a
#' \code{cluster} each worker reads its partition once a pass for all the
#' models still iterating (a data frame's rows, cut once for all models,
#' held by the workers between passes). With a database result set or
#' absorbed effects the models are fitted one after another, each as one
#' \code{foldglm()} call does. The fits' calls and
#' sources are the caller's data, so \code{update()} and the passes after a
#' fit read it.
#' @return
#' \code{foldlm} returns a list of \code{"foldlm"} fits named by their
#' formulas, of class \code{"foldlm_multi"}. \code{coef} gives a matrix, a
#' row per model and a column per coefficient of any model (\code{NA} where
#' a model has not got it); \code{summary} a list of the fits' summaries.
#' @seealso
#' \code{\link{foldlm}}, \code{\link{foldglm}}, \code{\link{drop1.foldlm}}
#' @examples
#' fits <- foldlm(c(mpg, qsec) ~ wt + csw(hp, factor(cyl)), mtcars)
#' fits
#' coef(fits)
#' all.equal(coef(fits[[4]]), coef(lm(qsec ~ wt + hp + factor(cyl), mtcars)))
#'
#' by_gear <- foldlm(mpg ~ wt + csw(hp, qsec), mtcars, fsplit = ~ gear)
#' names(by_gear)
#'
#' logits <- foldglm(c(am, vs) ~ wt + csw0(hp), mtcars, binomial())
#' coef(logits)
#' all.equal(coef(by_gear[["sample: gear = 4; mpg ~ wt + hp"]]),
#'           coef(lm(mpg ~ wt + hp, mtcars, subset = gear == 4)))
#' @keywords models
#' @name foldlm_multi
#' @aliases foldglm_multi
#' @order 1
#' @export
print.foldlm_multi <- function(x, ...) {
  cat(sprintf("%d models from %s of the data\n", length(x),
              if (identical(attr(x, "reads"), 1L)) "one read" else sprintf("%d reads",
                  attr(x, "reads"))))
  for (i in seq_along(x)) {
    cat(sprintf("\n[[%d]] %s\n", i, names(x)[i]))
    print(stats::coef(x[[i]]), ...)
  }
  invisible(x)
}

#' @rdname foldlm_multi
#' @order 2
#' @export
summary.foldlm_multi <- function(object, ...) {
  structure(lapply(unclass(object), summary, ...), class = "summary.foldlm_multi")
}

#' @rdname foldlm_multi
#' @order 3
#' @export
print.summary.foldlm_multi <- function(x, ...) {
  for (i in seq_along(x)) {
    cat(sprintf("Model %d: %s\n", i, names(x)[i]))
    print(x[[i]], ...)
  }
  invisible(x)
}

#' @rdname foldlm_multi
#' @order 4
#' @export
# The coefficients of every model, one row per model, a column per
# coefficient of any of them (NA where a model has not got it).
coef.foldlm_multi <- function(object, ...) {
  check_dots_none(...)
  cf <- lapply(unclass(object), stats::coef)
  names_all <- unique(unlist(lapply(cf, names)))
  out <- matrix(NA_real_, length(cf), length(names_all), dimnames = list(names(object), names_all))
  for (i in seq_along(cf)) out[i, names(cf[[i]])] <- cf[[i]]
  out
}

#' @rdname foldlm_multi
#' @order 5
#' @export
`[.foldlm_multi` <- function(x, i) {
  out <- unclass(x)[i]
  structure(out, class = class(x), reads = attr(x, "reads"), fits = attr(x, "fits"))
}

# --- foldglm ------------------------------------------------------------------

# The models of a multiple estimation of foldglm(). Each iterates on its
# own weights, so no factor is shared, but the models iterate together
# (glm_irls_together()): every pass reads the data once for all the models
# still iterating, each model's design built from the same chunk, and a
# model leaves the passes once it has converged. A data frame is held
# once per model; a source (or partitions, read in turn on this process)
# is described once for all models, and its chunks are kept as read
# (unless cache = FALSE), so that the passes read them instead; on a
# cluster each worker reads its partition once a pass for all the models
# (glm_group_partition_reader()). With absorbed effects or a database
# result set the models are fitted one after another (a source then read
# once into kept chunks). As for
# foldlm(), every model is fitted on the rows complete in every variable
# any of the models reads.
fit_glm_multiple <- function(models, call, env) {
  formulas <- multiple_formulas(models)
  labels <- names(formulas)
  union_formula <- union_model(models, bar = models$bar)
  vars <- lapply(setdiff(all.vars(union_formula), "."), as.name)
  subset <- NULL
  if (length(vars) > 1L) {
    subset <- as.call(c(list(quote(stats::complete.cases)), vars))
    user <- call$subset
    if (!is.null(user)) {
      v <- tryCatch(eval(user, env), error = function(e) NULL)
      if (inherits(v, "formula")) user <- v[[2L]]
      subset <- call("&", call("(", user), subset)
    }
  }
  arg <- function(name, default = NULL) {
    if (is.null(call[[name]])) default else eval(call[[name]], env)
  }
  data <- arg("data")
  calls <- lapply(formulas, function(f) {
    one <- call
    one$formula <- f
    if (!is.null(subset)) one$subset <- subset
    one
  })
  named <- function(i, e) {
    abort_like(e, sprintf("model %d (%s): %s", i, labels[i], conditionMessage(e)))
  }
  together <- is.null(models$bar) && !inherits(data, "DBIResult")
  if (together) {
    return(fit_glm_together(calls, labels, data, env, named))
  }
  cache <- arg("cache")
  kept <- NULL
  shared <- !is.data.frame(data) && is.null(arg("cluster")) && !is_partitioned(data) &&
    !isFALSE(cache) && !inherits(data, "DBIResult")
  if (shared) {
    read <- read_for_request(arg("read"), list(xlev = arg("xlev"), formula = union_formula),
                             numeric_response = FALSE)
    read$chunk_by_bytes <- is.null(call$chunk_rows)
    kept <- kept_chunks(data, check_chunk_rows(arg("chunk_rows", 100000L)), read,
                        check_cache_dir(arg("cache_dir", tempdir())))
    on.exit(kept$remove(), add = TRUE)
  }
  fit_one <- function(one) {
    if (is.null(kept)) return(eval(one, env))
    from_kept <- one
    from_kept$data <- kept$chunks
    from_kept$read <- NULL
    fit <- eval(from_kept, env)
    # The fit is the source's: update() and the passes after it read that,
    # with the caller's read options, as foldglm() would have kept them.
    fit$call <- one
    fit$source <- data
    fit$setup$read <- read_for_request(arg("read"), list(xlev = arg("xlev"), formula = one$formula),
                                       numeric_response = FALSE)
    fit
  }
  fits <- lapply(seq_along(calls), function(i) {
    tryCatch(fit_one(calls[[i]]), error = function(e) named(i, e))
  })
  names(fits) <- labels
  structure(fits, class = c("foldglm_multi", "foldlm_multi"),
            reads = if (!is.null(kept)) 1L else NA_integer_, together = FALSE)
}

# The models of `calls` (foldglm() calls, one per model) iterated together
# over one reader; see fit_glm_multiple().
fit_glm_together <- function(calls, labels, data, env, named) {
  preps <- lapply(seq_along(calls), function(i) {
    tryCatch(glm_prepared(calls[[i]], env), error = function(e) named(i, e))
  })
  first <- preps[[1L]]
  setups <- lapply(preps, function(p) {
    p$setup$bars <- FALSE
    p$setup
  })
  reads <- NA_integer_
  if (!is.null(first$cluster)) {
    group <- glm_group_partition_reader(data, setups, labels, first$cluster)
    on.exit(group$close(), add = TRUE)
    model_list <- group$models()
    run_many <- group$run_many
    in_memory <- FALSE
  } else if (is.data.frame(data)) {
    if (nrow(data) == 0L) abort_data("'data' holds no rows")
    readers <- lapply(seq_along(setups), function(k) {
      tryCatch(glm_frame_reader(data, setups[[k]]), error = function(e) named(k, e))
    })
    model_list <- lapply(readers, function(r) r$model())
    run_many <- function(ctxs) lapply(ctxs, function(ctx) readers[[ctx$model]]$run(ctx))
    in_memory <- TRUE
  } else {
    # The chunks are kept unless cache = FALSE (a chunk function's too: the
    # models together read it once).
    cache <- first$cache %||% TRUE
    if (!is.logical(cache) || length(cache) != 1L || is.na(cache)) {
      arg_fail("cache", "must be TRUE or FALSE")
    }
    fit_read <- first$setup$read
    source <- if (is_partitioned(data)) {
      partitions_source(data, first$setup$chunk_rows, fit_read)
    } else {
      fit_read$chunk_by_bytes <- isTRUE(first$setup$chunk_by_bytes)
      fit_read$parse_threads <- first$setup$threads
      chunk_source(data, first$setup$chunk_rows, fit_read)
    }
    on.exit(source$close(), add = TRUE)
    # Without a cache every pass starts the source again: find out now
    # whether it can.
    if (!cache) source$reset()
    cache_dir <- NULL
    if (cache) {
      fit_dir <- cache_fit_dir(first$cache_dir)
      on.exit(fit_dir$remove(), add = TRUE)
      cache_dir <- fit_dir$path
    }
    group <- glm_group_source_reader(source, setups, labels, cache = cache,
                                     cache_dir = cache_dir %||% tempdir())
    on.exit(group$close(), add = TRUE, after = FALSE)
    model_list <- group$models()
    run_many <- group$run_many
    in_memory <- FALSE
    reads <- if (cache) 1L else NA_integer_
  }
  machines <- lapply(seq_along(preps), function(k) {
    p <- preps[[k]]
    m <- tryCatch(glm_fit_machine(model_list[[k]], setups[[k]], p$start, p$control, p$tol,
                                  p$progress, in_memory, data),
                  error = function(e) named(k, e))
    list(ctx = function() {
      ctx <- m$ctx()
      ctx$model <- k
      ctx
    }, done = m$done, take = m$take, result = m$result)
  })
  fits <- glm_irls_together(run_many, machines, failed = named)
  n_passes <- attr(fits, "passes")
  for (k in seq_along(fits)) fits[[k]]$call <- calls[[k]]
  attributes(fits) <- NULL
  names(fits) <- labels
  structure(fits, class = c("foldglm_multi", "foldlm_multi"), reads = reads, passes = n_passes,
            together = TRUE)
}

# A source's chunks read once and kept in files under `dir`: `chunks` is a
# chunk function (function(reset = FALSE)) over them, `remove()` deletes
# them. The chunks are the source's as read (columns and types fixed by
# its reader), so each model reads the rows the source gives.
kept_chunks <- function(data, chunk_rows, read, dir) {
  path <- tempfile("tolvane-multiple-", tmpdir = dir)
  if (!dir.create(path)) abort_source(sprintf("cannot create a directory in '%s' for the chunks",
                                              dir))
  remove <- function() unlink(path, recursive = TRUE)
  n <- 0L
  done <- FALSE
  on.exit(if (!done) remove(), add = TRUE)
  source <- chunk_source(data, chunk_rows, read)
  on.exit(source$close(), add = TRUE)
  start_chunk_function(source, data)
  repeat {
    chunk <- source$next_chunk()
    if (is.null(chunk)) break
    n <- n + 1L
    saveRDS(as.data.frame(chunk), file.path(path, sprintf("%08d.rds", n)), compress = FALSE)
  }
  if (n == 0L) abort_data("'data' holds no rows")
  at <- 0L
  chunks <- function(reset = FALSE) {
    if (reset) {
      at <<- 0L
      return(invisible(NULL))
    }
    if (at >= n) return(NULL)
    at <<- at + 1L
    readRDS(file.path(path, sprintf("%08d.rds", at)))
  }
  done <- TRUE
  list(chunks = chunks, remove = remove, n = n)
}

#' @rdname foldlm_multi
#' @order 6
#' @export
print.foldglm_multi <- function(x, ...) {
  cat(sprintf("%d models, %s%s\n", length(x),
              if (isTRUE(attr(x, "together"))) {
                sprintf("iterated together (%d passes)", attr(x, "passes"))
              } else {
                "fitted one after another"
              },
              if (identical(attr(x, "reads"), 1L)) " from one read of the data" else ""))
  for (i in seq_along(x)) {
    cat(sprintf("\n[[%d]] %s\n", i, names(x)[i]))
    print(stats::coef(x[[i]]), ...)
  }
  invisible(x)
}
