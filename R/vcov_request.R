# One vocabulary for the covariance of every fit's coefficients, and the
# check that no function drops an argument it was given.
#
#   vcov = "iid"            sigma^2 (X'WX)^-1 (dispersion times it for a GLM)
#   vcov = "hetero"         heteroskedasticity-robust, sandwich's HC1
#   vcov = "HC0".."HC3"     sandwich::vcovHC's types
#   vcov = ~ g, ~ g1 + g2   clustered, one- or two-way (sandwich::vcovCL)
#
# sandwich's own words are taken as well: type = "HC0".."HC3" alone is
# vcov = type; cluster = ~ g is vcov = ~ g; with clusters, type picks the
# small-sample factor (HC1: (n - 1) / (n - K); HC0: none).

vcov_words <- c("iid", "hetero", "HC0", "HC1", "HC2", "HC3")

# The request as list(kind = "iid" | "hc" | "cluster", type, cluster), with
# `type` NULL where the caller left it to the fit's default (HC1 for a
# linear model's clusters, HC0 for a GLM's, as sandwich::vcovCL), or NULL
# when nothing was asked.
covariance_request <- function(vcov = NULL, type = NULL, cluster = NULL) {
  if (!is.null(type) && !(is.character(type) && length(type) == 1L && type %in% hc_types)) {
    arg_fail("type", sprintf("must be one of %s", paste0("\"", hc_types, "\"", collapse = ", ")))
  }
  if (!is.null(cluster) && !(inherits(cluster, "formula") && length(cluster) == 2L)) {
    arg_fail("cluster", paste("must be a one-sided formula naming the cluster variables,",
                              "like ~ firm or ~ firm + year (the fit keeps no rows to take",
                              "a vector of)"))
  }
  if (is.null(vcov)) {
    if (!is.null(cluster)) return(list(kind = "cluster", type = type, cluster = cluster))
    if (!is.null(type)) return(list(kind = "hc", type = type, cluster = NULL))
    return(NULL)
  }
  if (inherits(vcov, "formula")) {
    if (length(vcov) != 2L) {
      arg_fail("vcov",
               "as a formula must be one-sided, naming the clusters: ~ firm or ~ firm + year")
    }
    if (!is.null(cluster)) {
      arg_fail("cluster", "and 'vcov' both name clusters: give them once, as vcov = ~ g")
    }
    return(list(kind = "cluster", type = type, cluster = vcov))
  }
  if (!is.character(vcov) || length(vcov) != 1L || !vcov %in% vcov_words) {
    arg_fail("vcov",
             sprintf("must be %s or a one-sided formula of clusters (~ firm, ~ firm + year)",
                             paste0("\"", vcov_words, "\"", collapse = ", ")))
  }
  if (!is.null(cluster)) {
    arg_fail("cluster", sprintf(paste("cannot be given with vcov = \"%s\": for clustered errors",
                                      "give vcov = ~ g (with type = for its small-sample factor)"),
                                vcov))
  }
  word <- if (vcov == "hetero") "HC1" else vcov
  if (!is.null(type) && !identical(type, word)) {
    arg_fail("type", sprintf("= \"%s\" contradicts vcov = \"%s\": give one of them", type, vcov))
  }
  if (vcov == "iid") return(list(kind = "iid", type = NULL, cluster = NULL))
  list(kind = "hc", type = word, cluster = NULL)
}

# The cluster expressions of `~ a + b` (at most two), each evaluated in
# the rows of a chunk: a variable, or any expression of the columns.
cluster_terms <- function(cluster) {
  split <- function(e) {
    if (is.call(e) && identical(e[[1L]], as.name("+")) && length(e) == 3L) {
      return(c(split(e[[2L]]), split(e[[3L]])))
    }
    list(e)
  }
  parts <- split(cluster[[2L]])
  if (length(parts) > 2L) {
    arg_fail("vcov",
             sprintf("clusters on one or two variables (~ a or ~ a + b), not %d", length(parts)))
  }
  structure(parts, env = environment(cluster))
}

# What summaries print about their standard errors, from the `vcov_info`
# a covariance carries.
describe_covariance <- function(info) {
  if (is.null(info)) return("iid")
  switch(info$type,
    iid = "iid",
    given = "the covariance given as 'vcov'",
    hetero = sprintf("heteroskedasticity-robust (%s)", info$hc %||% "HC1"),
    cluster = sprintf("clustered by %s%s",
                      paste(sprintf("%s (%d clusters)", names(info$clusters), info$clusters),
                            collapse = " and "),
                      if (is.null(info$hc)) "" else sprintf(", %s", info$hc)))
}

# An error for the arguments in `...` that `fun` does not take, naming each
# and, for a misspelling, the argument it resembles among `known`.
# Arguments named in `allowed` are let through (the caller passes them on).
reject_dots <- function(fun, known, ..., allowed = character()) {
  if (!...length()) return(invisible(NULL))
  given <- names(substitute(list(...)))[-1L]
  if (is.null(given)) given <- rep("", ...length())
  given <- given[!given %in% allowed | !nzchar(given)]
  if (!length(given)) return(invisible(NULL))
  unnamed <- !nzchar(given)
  named <- given[!unnamed]
  near <- vapply(named, function(a) closest_argument(a, known), "")
  words <- c(
    if (length(named)) {
      sprintf("'%s'%s", named, ifelse(nzchar(near), sprintf(" (did you mean '%s'?)", near), ""))
    },
    rep("(unnamed)", sum(unnamed)))
  first <- if (length(named)) named[1L] else "..."
  abort_argument(sprintf("%s: unused argument%s %s", fun, if (length(given) > 1L) "s" else "",
                         paste(words, collapse = ", ")),
                 hint = if (length(known)) {
                   sprintf("%s takes %s", fun, paste(setdiff(known, "..."), collapse = ", "))
                 },
                 argument = first)
}

# The known argument `a` most resembles: one it abbreviates, or the nearest
# within two edits (one for names of three letters or fewer); "" for none.
closest_argument <- function(a, known) {
  known <- setdiff(known, "...")
  if (!length(known)) return("")
  prefix <- known[startsWith(known, a)]
  if (length(prefix) == 1L) return(prefix)
  d <- drop(utils::adist(a, known, ignore.case = TRUE))
  best <- which.min(d)
  if (d[best] <= if (nchar(a) > 3L) 2L else 1L) known[best] else ""
}
