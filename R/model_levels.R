# Factor levels discovered while streaming and the final coding made from
# them (lm's order, unused levels dropped, contrasts).

# --- factor levels ------------------------------------------------------------

# What is known of each factor's levels: the values seen in rows that are
# folded (in the order they were seen), and what lm() would have taken as
# the variable's levels before dropping unused ones.  For a variable made
# from data columns, one row of those columns is kept for each value the
# variable takes (`distinct`, its values in `labels`, in the order first
# seen), so the levels can be made at the end exactly as lm() makes them
# from all rows (factor(Month) sorts numbers as numbers), with memory
# bounded by the number of levels: factor(x > 0) keeps two rows of x, not
# every value of x.  A variable made row by row from its inputs (which
# check_row_factors asks of the first chunk) has the same levels made from
# those rows as from all rows.  A logical variable always has the levels
# FALSE and TRUE and keeps nothing.
new_levels <- function(model) {
  lapply(model$factors, function(f) {
    list(seen = character(), distinct = NULL, labels = character(),
         declared = character(), raw_contrasts = list())
  })
}

observe_distinct <- function(levels, model, chunk, mf) {
  for (v in names(model$factors)) {
    f <- model$factors[[v]]
    lv <- levels[[v]]
    if (f$logical) next
    # Levels given by xlev are the levels (factor_base): no need to collect.
    if (!is.null(model$xlev[[v]])) next
    if (length(f$inputs)) {
      labels <- as.character(mf[[v]])
      fresh <- which(!duplicated(labels) & !labels %in% lv$labels)
      if (length(fresh)) {
        u <- chunk[fresh, f$inputs, drop = FALSE]
        lv$distinct <- if (is.null(lv$distinct)) u else rbind(lv$distinct, u)
        lv$labels <- c(lv$labels, labels[fresh])
      }
      for (col in f$inputs) {
        ctr <- attr(chunk[[col]], "contrasts")
        if (!is.null(ctr) && is.null(lv$raw_contrasts[[col]])) lv$raw_contrasts[[col]] <- ctr
      }
    } else {
      col <- mf[[v]]
      lv$declared <-
          union(lv$declared, if (is.factor(col)) levels(col) else unique(as.character(col)))
    }
    levels[[v]] <- lv
  }
  levels
}

# Values of each factor in the rows kept; new ones are appended to `seen`.
# A value outside the levels given by xlev is an error naming the chunk.
observe_seen <- function(levels, model, mf, where) {
  for (v in names(model$factors)) {
    vals <- mf[[v]]
    # A factor whose every level is known already brings no new value.
    if (is.factor(vals) && all(levels(vals) %in% levels[[v]]$seen)) next
    u <- if (is.factor(vals)) factor_seen(vals) else unique(as.character(vals))
    u <- u[!is.na(u)]
    fresh <- u[!u %in% levels[[v]]$seen]
    if (length(fresh)) {
      fixed <- model$xlev[[v]]$levels
      if (!is.null(fixed) && any(!fresh %in% fixed)) {
        abort_data(sprintf("%s: factor %s has new level %s, not among the levels given by 'xlev'",
                           where, v, paste(fresh[!fresh %in% fixed], collapse = ", ")))
      }
      levels[[v]]$seen <- c(levels[[v]]$seen, fresh)
    }
  }
  levels
}

# The levels a factor's values hold, in the order they first come (NA for
# missing values). Most columns show every level within their first rows:
# then those rows tell the order, without a pass over every value.
factor_seen <- function(vals) {
  head <- as.integer(vals[seq_len(min(length(vals), 4096L))])
  u <- unique(head)
  if (sum(!is.na(u)) < nlevels(vals)) u <- unique(as.integer(vals))
  levels(vals)[u]
}

# The variable as lm() would make it from all rows: its levels before unused
# ones are dropped, whether it is ordered, and its contrasts attribute (from
# C() or contrasts<- on the data's factor).
factor_base <- function(model, levels, v) {
  f <- model$factors[[v]]
  fixed <- model$xlev[[v]]
  lv <- levels[[v]]
  from_rows <- is.null(fixed) && !is.null(lv$distinct)
  base <- if (!is.null(fixed)) {
    if (is.null(fixed$base)) factor(fixed$levels, levels = fixed$levels) else fixed$base
  } else if (from_rows) {
    raw <- lv$distinct
    for (col in names(lv$raw_contrasts)) {
      if (is.factor(raw[[col]])) attr(raw[[col]], "contrasts") <- lv$raw_contrasts[[col]]
    }
    tryCatch(eval(f$expr, raw, model$request$env), error = function(e) NULL)
  }
  if (is.null(base)) {
    from_rows <- FALSE
    base <- lv$whole
  }
  if (is.null(base)) base <- factor(lv$declared, levels = lv$declared)
  if (!is.null(fixed) && is.factor(base) && !identical(levels(base), fixed$levels)) {
    base <- factor(fixed$levels, levels = fixed$levels, ordered = is.ordered(base))
  }
  # Levels given by xlev as text say which levels, not that the data's
  # ordered factor is unordered: the variable is ordered if the data's is
  # (as the model frame of the rows made it) or if xlev's is.
  ordered <- is.ordered(base) ||
    (!is.null(fixed) && is.factor(base) && identical(model$classes[[v]], "ordered"))
  list(levels = if (is.factor(base)) levels(base) else NULL,
       character = is.character(base) && is.null(fixed),
       ordered = ordered,
       contrasts = attr(base, "contrasts"),
       from_rows = from_rows)
}

# lm()'s levels: a factor's own levels in their order without those no kept
# row has (its contrasts go with them, as model.frame() drops them, with the
# same warning); a character variable's sorted values.
final_levels <- function(model, levels) {
  out <- list()
  for (v in names(model$factors)) {
    seen <- levels[[v]]$seen
    if (model$factors[[v]]$logical) {
      out[[v]] <- list(levels = c("FALSE", "TRUE"), ordered = FALSE, contrasts = NULL)
      next
    }
    base <- factor_base(model, levels, v)
    if (base$character || is.null(base$levels)) {
      out[[v]] <- list(levels = levels(factor(seen)), ordered = FALSE, contrasts = NULL)
      next
    }
    # Made again from the distinct values of all rows, the variable must
    # have every level a chunk gave it; one it lacks came from a chunk's
    # own reading of the variable.
    if (isTRUE(base$from_rows) && any(!seen %in% base$levels)) {
      row_factor_fail(v, "the model over all rows")
    }
    levs <- base$levels[base$levels %in% seen]
    levs <- c(levs, seen[!seen %in% levs])
    ctr <- base$contrasts
    if (length(levs) < length(base$levels) && !is.null(ctr)) {
      tolvane_warn(sprintf("contrasts dropped from factor %s due to missing levels", v), "data")
      ctr <- NULL
    }
    out[[v]] <- list(levels = levs, ordered = base$ordered, contrasts = ctr)
  }
  out
}

# The model in lm()'s coding for the final levels: columns, assign and
# contrasts come from model.matrix() on a one-row frame that carries the
# levels.
# An error while the factors' columns are made: a failed allocation names
# the factor of most levels, each of which is a column of the design (and
# the fit's triangle has columns^2 numbers), so that such a factor is
# absorbed as a fixed effect instead.
abort_coding <- function(cond, counts, where) {
  msg <- conditionMessage(cond)
  if (!length(counts) ||
      !grepl("cannot allocate|memory exhausted|too large|long vectors", msg)) {
    abort_like(cond, sprintf("%s: %s", where, msg))
  }
  abort_big_factor(sprintf("%s while making its columns", msg), counts, where)
}

abort_big_factor <- function(what, counts, where) {
  big <- names(counts)[which.max(counts)]
  abort_data(sprintf(paste("%s: %s: factor '%s' has %s levels, each a column of the design, and",
                           "the fit's triangle holds columns x columns numbers; absorb it as a",
                           "fixed effect (y ~ x | %s) or give it fewer levels"),
                     where, what, big, format(max(counts), big.mark = ",", scientific = FALSE),
                     big))
}

# Before the factors' columns are made: a triangle of columns^2 doubles (and
# as much again while the columns are made) beyond the machine's memory
# stops here, naming the factor, before anything that size is allocated.
check_coding_size <- function(counts, where) {
  total <- machine_memory()
  if (!length(counts) || is.na(total)) return(invisible())
  p <- sum(counts)
  need <- 2 * 8 * p^2
  if (need <= total) return(invisible())
  abort_big_factor(sprintf(paste("the model's factors make %s columns, whose triangle and coding",
                                 "need %.0f GB of the machine's %.0f GB"),
                           format(p, big.mark = ",", scientific = FALSE), need / 2^30,
                           total / 2^30),
                   counts, where)
}

# The machine's memory in bytes (Linux), NA where it cannot be read.
machine_memory <- function() {
  info <- tryCatch(readLines("/proc/meminfo", n = 1L, warn = FALSE), error = function(e) "")
  kb <- suppressWarnings(as.numeric(sub("^MemTotal: *([0-9]+) kB.*$", "\\1", info)))
  if (length(kb) != 1L || is.na(kb)) NA_real_ else kb * 1024
}

final_coding <- function(model, levels, where = "the model over all rows") {
  fl <- final_levels(model, levels)
  proto <- model$template
  moment_maps <- list()
  if (length(model$moments)) {
    terms <- model$lm_terms %||% model$terms
    pv <- attr(terms, "predvars")
    names_v <- vapply(as.list(attr(terms, "variables"))[-1L], deparse1, "")
    for (v in names(model$moments)) {
      basis <- moment_basis(model$moments[[v]])
      pv[[match(v, names_v) + 1L]] <- basis$predvar
      moment_maps[[v]] <- basis$map
      proto[[v]] <- matrix(0, nrow(proto), basis$width)
    }
    attr(terms, "predvars") <- pv
    model$terms <- terms
    model$classes <- attr(terms, "dataClasses")
    model$template <- proto
    model$moments <- list()
  }
  for (v in names(fl)) {
    if (model$factors[[v]]$logical) next
    levs <- fl[[v]]$levels
    f <- factor(levs[seq_len(min(1L, length(levs)))], levels = levs, ordered = fl[[v]]$ordered)
    if (length(f) == 0L) f <- factor(NA_character_, levels = levs)
    if (!is.null(fl[[v]]$contrasts)) attr(f, "contrasts") <- fl[[v]]$contrasts
    proto[[v]] <- f
  }
  attr(proto, "terms") <- model$terms
  check_coding_size(lengths(lapply(fl, `[[`, "levels")), where)
  x <- tryCatch(stats::model.matrix(model$terms, proto, contrasts.arg = model$request$contrasts),
                error = function(e) {
                  abort_coding(e, lengths(lapply(fl, `[[`, "levels")), where)
                })
  model$coding <- "final"
  model$final <- list(levels = lapply(fl, `[[`, "levels"), ordered = lapply(fl, `[[`, "ordered"),
                      moment_maps = moment_maps)
  model$xlevels <- stats::.getXlevels(model$terms, proto)
  model$contrasts <- attr(x, "contrasts")
  model$colnames <- colnames(x)
  model$assign <- attr(x, "assign")
  model$levels <- levels
  model
}
