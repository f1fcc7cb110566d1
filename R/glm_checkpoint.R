# foldglm(checkpoint = dir) for data in partitions: the model's description,
# once found, and each partition's sums of each pass, as they come back, are
# written to `dir`.  A pass is known by what decides it (the coefficients it
# is made for, how it starts, which columns take part and what it sums), so
# a later call with the same model, partitions and directory, whose
# iterations are the same numbers, takes every pass it finds there and reads
# only the partitions whose sums are missing.  As for foldlm(), each file
# holds the package version, the model (with the family) and the
# partition's identity (R/checkpoint.R); one written for another is refused.

glm_checkpoint_kind <- "tolvane glm pass state"

# What the fit's files are written for.
glm_checkpoint_for <- function(dir, parts, setup) {
  model <- checkpoint_model(setup$request)
  fam <- setup$family
  list(dir = dir, version = as.character(utils::packageVersion("tolvane")),
       model = rlang::hash(list(model$hash, fam$family, fam$link,
                                checkpoint_text(setup$request[c("mustart", "etastart")]))),
       formula = sprintf("%s, %s(%s)", model$formula, fam$family, fam$link),
       identities = vapply(parts, checkpoint_identity, ""))
}

# The key of a pass: everything in its request that decides its sums (not
# the threads it runs on, nor its label).
glm_pass_key <- function(ctx) {
  keep <- setdiff(names(ctx), c("family", "threads", "label", "keep_w", "prev_w"))
  rlang::hash(checkpoint_text(ctx[keep]))
}

glm_checkpoint_path <- function(ck, i, key) {
  if (is.null(key)) return(file.path(ck$dir, "glm-model.rds"))
  file.path(ck$dir, sprintf("glm-partition-%d-%s.rds", i, substr(key, 1L, 20L)))
}

glm_checkpoint_header <- function(ck, i, key) {
  list(kind = glm_checkpoint_kind, version = ck$version, model = ck$model, formula = ck$formula,
       partition = i, key = key,
       identity = if (is.null(key)) rlang::hash(ck$identities) else ck$identities[[i]])
}

# The value kept for partition i's pass `key` (the model's description for
# key NULL), NULL if none; one of another version, model or data is an error.
glm_checkpoint_read <- function(ck, parts, i, key) {
  path <- glm_checkpoint_path(ck, i, key)
  if (!file.exists(path)) return(NULL)
  what <- if (is.null(key)) "the model's description" else partition_name(parts, i)
  where <- sprintf("the checkpoint '%s' of %s", path, what)
  fix <- "remove it to read the data again, or give another 'checkpoint' directory"
  saved <- tryCatch(readRDS(path), error = function(e) e)
  if (inherits(saved, "error") || !is.list(saved) ||
      !identical(saved$header$kind, glm_checkpoint_kind)) {
    abort_source(sprintf("%s is not a foldglm state written by tolvane; %s", where, fix),
                 argument = "checkpoint")
  }
  theirs <- saved$header
  mine <- glm_checkpoint_header(ck, i, key)
  why <- if (!identical(theirs$version, mine$version)) {
    sprintf("was written by tolvane %s, not this session's %s", theirs$version, mine$version)
  } else if (!identical(theirs$model, mine$model)) {
    sprintf("was written for another model (%s; this fit is %s)", theirs$formula, mine$formula)
  } else if (!identical(theirs$partition, mine$partition) ||
             !identical(theirs$identity, mine$identity) || !identical(theirs$key, mine$key)) {
    "was written for other data (the partitions' files, rows, functions or queries changed)"
  }
  if (!is.null(why)) {
    abort_source(sprintf("%s %s: it is not used; %s", where, why, fix), argument = "checkpoint")
  }
  saved$value
}

# Written whole, then renamed: a reader never sees half a state.
glm_checkpoint_write <- function(ck, i, key, value) {
  path <- glm_checkpoint_path(ck, i, key)
  tmp <- sprintf("%s.%d.tmp", path, Sys.getpid())
  ok <- tryCatch({
    saveRDS(list(header = glm_checkpoint_header(ck, i, key), value = value), tmp)
    file.rename(tmp, path)
  }, error = function(e) FALSE, warning = function(w) FALSE)
  if (!ok) unlink(tmp)
  invisible(ok)
}

# A partitions' reader whose passes go through the checkpoint: the sums kept
# for a pass are taken, the others read by `reader` (its run_parts()) and
# written as each partition's come back.
glm_checkpoint_reader <- function(reader, ck, parts) {
  n <- length(parts)
  run <- function(ctx) {
    key <- glm_pass_key(ctx)
    results <- lapply(seq_len(n), function(i) glm_checkpoint_read(ck, parts, i, key))
    missing <- which(vapply(results, is.null, NA))
    if (length(missing)) {
      got <- reader$run_parts(ctx, missing, keep = function(i, acc) {
        glm_checkpoint_write(ck, i, key, acc)
      })
      results[missing] <- got[missing]
    }
    glm_merge_partitions(results)
  }
  # Fits iterating together take their passes one after another here.
  list(run = run, run_many = function(ctxs) lapply(ctxs, run), model = reader$model,
       close = reader$close)
}
