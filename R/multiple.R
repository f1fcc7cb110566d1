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

summary.foldlm_multi <- function(object, ...) {
  structure(lapply(unclass(object), summary, ...), class = "summary.foldlm_multi")
}

print.summary.foldlm_multi <- function(x, ...) {
  for (i in seq_along(x)) {
    cat(sprintf("Model %d: %s\n", i, names(x)[i]))
    print(x[[i]], ...)
  }
  invisible(x)
}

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

`[.foldlm_multi` <- function(x, i) {
  out <- unclass(x)[i]
  structure(out, class = class(x), reads = attr(x, "reads"), fits = attr(x, "fits"))
}

# --- foldglm ------------------------------------------------------------------

# The models of a multiple estimation of foldglm(), fitted one after
# another: each iterates on its own weights, so no factor is shared. A
# source other than a data frame or partitions is read once: its chunks are
# kept on disk as they are read (kept_chunks()), and every model's
# iterations read them from there. As for foldlm(), every model is fitted on
# the rows complete in every variable any of the models reads.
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
  fit_one <- function(f) {
    one <- call
    one$formula <- f
    if (!is.null(subset)) one$subset <- subset
    if (is.null(kept)) return(eval(one, env))
    from_kept <- one
    from_kept$data <- kept$chunks
    from_kept$read <- NULL
    fit <- eval(from_kept, env)
    # The fit is the source's: update() and the passes after it read that,
    # with the caller's read options, as foldglm() would have kept them.
    fit$call <- one
    fit$source <- data
    fit$setup$read <- read_for_request(arg("read"), list(xlev = arg("xlev"), formula = f),
                                       numeric_response = FALSE)
    fit
  }
  fits <- lapply(seq_along(formulas), function(i) {
    tryCatch(fit_one(formulas[[i]]), error = function(e) {
      abort_like(e, sprintf("model %d (%s): %s", i, labels[i], conditionMessage(e)))
    })
  })
  names(fits) <- labels
  structure(fits, class = c("foldglm_multi", "foldlm_multi"),
            reads = if (!is.null(kept)) 1L else NA_integer_)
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

print.foldglm_multi <- function(x, ...) {
  cat(sprintf("%d models, fitted one after another%s\n", length(x),
              if (identical(attr(x, "reads"), 1L)) " from one read of the data" else ""))
  for (i in seq_along(x)) {
    cat(sprintf("\n[[%d]] %s\n", i, names(x)[i]))
    print(stats::coef(x[[i]]), ...)
  }
  invisible(x)
}
