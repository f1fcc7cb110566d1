# Checks of the arguments of the exported functions and methods, one
# declaration per argument:
#
#   refine <- check_flag(refine)
#   chunk_rows <- check_count(chunk_rows, positive = TRUE)
#   level <- check_number(level, lower = 0, upper = 1, open = "both")
#   type <- check_string(type, choices = c("link", "response"))
#
# Each returns the value as the code after it needs it (an integer count, a
# double number, the choice a prefix names) or raises a tolvane_error_argument
# whose message names the function, the argument as the function calls it
# and what was given, with a hint of what to pass.  The tests of shape and
# type are checkmate's (tested, fast, in C); the words are ours, so that a
# message reads the same whichever test failed.
#
# `arg` defaults to the expression the caller passed (rlang::caller_arg())
# and `call` to the caller's frame, whose call names the function.  A helper
# that checks for an exported function passes that function's frame on as
# `call`; a check made in a helper's own frame names the outermost exported
# function or method on the stack, the one the user called.

# The name of the function running in frame `call` ("foldlm()"), as the user
# called it: a method is named by its generic.  A frame of one of the
# package's own helpers is named by the function the user called (see
# user_fun_name()).  "" where there is none.
check_fun_name <- function(call) {
  if (is.character(call)) return(call)
  if (is.environment(call)) {
    name <- frame_user_name(call)
    if (!is.null(name)) return(name)
    ns <- environment(check_fun_name)
    at <- which(vapply(sys.frames(), identical, NA, call))
    if (length(at) && identical(environment(sys.function(at[length(at)])), ns)) {
      return(user_fun_name())
    }
    call <- tryCatch(rlang::frame_call(call), error = function(e) NULL)
  }
  if (!is.call(call)) return("")
  name <- tryCatch(rlang::call_name(call), error = function(e) NULL)
  if (is.null(name)) return("")
  paste0(name, "()")
}

# "generic()" for the frame of a method, "fun()" for the frame of an exported
# function called by its name, NULL otherwise.
frame_user_name <- function(frame) {
  generic <- get0(".Generic", envir = frame, inherits = FALSE)
  if (is.character(generic) && length(generic) == 1L) return(paste0(generic, "()"))
  call <- tryCatch(rlang::frame_call(frame), error = function(e) NULL)
  name <- if (is.call(call)) tryCatch(rlang::call_name(call), error = function(e) NULL)
  if (!is.null(name) && name %in% getNamespaceExports(environment(check_fun_name))) {
    return(paste0(name, "()"))
  }
  NULL
}

# The function the user called, for an error raised by one of the package's
# helpers: the outermost frame of the package's exported functions and
# methods on the stack ("" where there is none, as on a cluster worker).
user_fun_name <- function() {
  ns <- environment(check_fun_name)
  frames <- sys.frames()
  for (i in seq_along(frames)) {
    if (!identical(environment(sys.function(i)), ns)) next
    name <- frame_user_name(frames[[i]])
    if (!is.null(name)) return(name)
  }
  ""
}

# A short description of a rejected value: the value itself when it is one
# short atomic, its class and length otherwise.
describe_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.function(x)) return("a function")
  if (inherits(x, "formula")) return(sprintf("the formula %s", deparse1(x)))
  if (is.atomic(x) && length(x) == 1L && is.null(dim(x)) && !is.object(x)) {
    text <- if (is.character(x) && !is.na(x)) sprintf("\"%s\"", x) else format(x)
    if (nchar(text) <= 40L) return(text)
  }
  kind <- if (is.object(x)) class(x)[1L] else typeof(x)
  if (is.atomic(x) || is.list(x)) return(sprintf("a %s of length %d", kind, length(x)))
  sprintf("a %s", kind)
}

# The error of a failed check.  `must` says what the argument must be
# ("must be TRUE or FALSE"); the value given is named after it unless
# `show_value` is FALSE.
abort_check <- function(x, arg, call, must, hint = NULL, show_value = TRUE) {
  fun <- check_fun_name(call)
  abort_argument(sprintf("%s'%s' %s%s", if (nzchar(fun)) paste0(fun, ": ") else "", arg, must,
                         if (show_value) sprintf(", not %s", describe_value(x)) else ""),
                 hint = hint, argument = arg, fun = sub("\\(\\)$", "", fun))
}

check_flag <- function(x, null_ok = FALSE, hint = NULL, arg = rlang::caller_arg(x),
                       call = rlang::caller_env()) {
  if (isTRUE(checkmate::check_flag(x, null.ok = null_ok))) return(x)
  abort_check(x, arg, call, paste0("must be TRUE or FALSE", if (null_ok) " (or NULL)"), hint)
}

# One whole number, 0 or more (above 0 with positive = TRUE, at most
# `upper`), returned as an integer.
check_count <- function(x, positive = FALSE, upper = .Machine$integer.max, null_ok = FALSE,
                        hint = NULL, arg = rlang::caller_arg(x), call = rlang::caller_env()) {
  if (null_ok && is.null(x)) return(NULL)
  ok <- isTRUE(checkmate::check_count(x, positive = positive, tol = 0)) && x <= upper
  if (ok) return(as.integer(x))
  must <- if (upper < .Machine$integer.max) {
    sprintf("must be one whole number from %d to %s", if (positive) 1L else 0L, format(upper))
  } else if (positive) {
    "must be one positive whole number"
  } else {
    "must be one whole number, 0 or more"
  }
  abort_check(x, arg, call, paste0(must, if (null_ok) " (or NULL)"), hint)
}

# One number (not NA) within [lower, upper]; `open` leaves out the lower
# bound, the upper one or both.  Returned as a double.  `must` words what
# the argument must be where the bounds alone would say too little.
check_number <- function(x, lower = -Inf, upper = Inf, open = c("none", "lower", "upper", "both"),
                         finite = FALSE, null_ok = FALSE, must = NULL, hint = NULL,
                         arg = rlang::caller_arg(x), call = rlang::caller_env()) {
  if (null_ok && is.null(x)) return(NULL)
  open <- match.arg(open)
  ok <- isTRUE(checkmate::check_number(x, lower = lower, upper = upper, finite = finite)) &&
    !(open %in% c("lower", "both") && x == lower) && !(open %in% c("upper", "both") && x == upper)
  if (ok) return(as.double(x))
  range <- if (is.finite(lower) && is.finite(upper)) {
    sprintf(" in %s%s, %s%s", if (open %in% c("lower", "both")) "(" else "[", format(lower),
            format(upper), if (open %in% c("upper", "both")) ")" else "]")
  } else if (is.finite(lower)) {
    sprintf(" %s %s", if (open %in% c("lower", "both")) ">" else ">=", format(lower))
  } else if (is.finite(upper)) {
    sprintf(" %s %s", if (open %in% c("upper", "both")) "<" else "<=", format(upper))
  } else if (finite) {
    " (finite)"
  } else {
    ""
  }
  if (is.null(must)) must <- paste0("must be one number", range, if (null_ok) " (or NULL)")
  abort_check(x, arg, call, must, hint)
}

# One string (not NA).  With `choices`, one of them or a prefix of only one
# (as match.arg() takes it); the whole vector of choices, a signature's
# default, is its first.
check_string <- function(x, choices = NULL, null_ok = FALSE, empty_ok = TRUE, hint = NULL,
                         arg = rlang::caller_arg(x), call = rlang::caller_env()) {
  if (null_ok && is.null(x)) return(NULL)
  if (!is.null(choices)) {
    if (identical(x, choices)) return(choices[1L])
    if (isTRUE(checkmate::check_string(x, min.chars = 1L))) {
      hit <- pmatch(x, choices)
      if (!is.na(hit)) return(choices[hit])
    }
    near <- if (is.character(x) && length(x) == 1L && !is.na(x)) closest_argument(x, choices)
    abort_check(x, arg, call, sprintf("must be one of %s%s",
                                      paste0("\"", choices, "\"", collapse = ", "),
                                      if (null_ok) " (or NULL)" else ""),
                hint = if (length(near) && nzchar(near)) {
                  sprintf("did you mean \"%s\"?", near)
                } else {
                  hint
                })
  }
  if (isTRUE(checkmate::check_string(x, min.chars = if (empty_ok) 0L else 1L))) return(x)
  abort_check(x, arg, call, sprintf("must be one %sstring%s", if (empty_ok) "" else "non-empty ",
                                    if (null_ok) " (or NULL)" else ""), hint)
}

# match.arg() of an argument with its choices in the signature
# (type = c("link", "response")), as a classed error naming it.
check_match_arg <- function(x, choices = NULL, hint = NULL, arg = rlang::caller_arg(x),
                            call = rlang::caller_env()) {
  if (is.null(choices)) choices <- eval(formals(frame_function(call))[[arg]], envir = call)
  check_string(x, choices = as.character(choices), hint = hint, arg = arg, call = call)
}

# The function running in frame `env`.
frame_function <- function(env) {
  at <- which(vapply(sys.frames(), identical, NA, env))
  if (!length(at)) abort_argument("the function of a frame cannot be found")
  sys.function(at[length(at)])
}

check_function <- function(x, args = NULL, null_ok = FALSE, hint = NULL,
                           arg = rlang::caller_arg(x), call = rlang::caller_env()) {
  if (isTRUE(checkmate::check_function(x, null.ok = null_ok))) return(x)
  must <- if (is.null(args)) {
    "must be a function"
  } else {
    sprintf("must be a function(%s)", paste(args, collapse = ", "))
  }
  abort_check(x, arg, call, paste0(must, if (null_ok) " (or NULL)"), hint)
}

# A formula, or one written as a string ("y ~ x") as lm() takes it, read in
# `env`.  sides = 2 asks for a response, 1 for a one-sided formula (~ g),
# NA for either.
check_formula <- function(x, env = parent.frame(), sides = 2L, strings = TRUE, null_ok = FALSE,
                          hint = NULL, arg = rlang::caller_arg(x), call = rlang::caller_env()) {
  if (null_ok && is.null(x)) return(NULL)
  if (strings && isTRUE(checkmate::check_string(x))) {
    x <- tryCatch(stats::as.formula(x, env = env), error = function(e) {
      abort_check(x, arg, call, sprintf("cannot be read as a formula: %s", conditionMessage(e)),
                  hint, show_value = FALSE)
    })
  }
  if (!isTRUE(checkmate::check_formula(x))) {
    abort_check(x, arg, call, paste0("must be a formula", if (null_ok) " (or NULL)"),
                hint)
  }
  if (identical(as.integer(sides), 2L) && length(x) != 3L) {
    abort_check(x, arg, call, "must have a response (y ~ ...)", hint)
  }
  if (identical(as.integer(sides), 1L) && length(x) != 2L) {
    abort_check(x, arg, call, "must be a one-sided formula (~ ...)", hint)
  }
  x
}

# One directory path; with must_exist, of a directory that exists.
check_dir <- function(x, must_exist = FALSE, null_ok = FALSE, hint = NULL,
                      arg = rlang::caller_arg(x), call = rlang::caller_env()) {
  if (null_ok && is.null(x)) return(NULL)
  if (!isTRUE(checkmate::check_string(x, min.chars = 1L))) {
    abort_check(x, arg, call, sprintf("must be the path of one directory%s",
                                      if (null_ok) " (or NULL)" else ""), hint)
  }
  if (file.exists(x) && !dir.exists(x)) {
    abort_check(x, arg, call, sprintf("names a file, not a directory: '%s'", x), hint,
                show_value = FALSE)
  }
  if (must_exist && !isTRUE(checkmate::check_directory_exists(x))) {
    abort_check(x, arg, call, sprintf("names a directory that does not exist: '%s'", x), hint,
                show_value = FALSE)
  }
  x
}

# A list whose elements all have names (an empty list passes).
check_named_list <- function(x, null_ok = FALSE, what = "a named list", hint = NULL,
                             arg = rlang::caller_arg(x), call = rlang::caller_env()) {
  if (null_ok && is.null(x)) return(NULL)
  if (isTRUE(checkmate::check_list(x, names = "named")) || identical(x, list())) return(x)
  abort_check(x, arg, call, sprintf("must be %s%s", what, if (null_ok) " (or NULL)" else ""), hint)
}

# The arguments in `...` the function running in `call` does not take: an
# error naming each (and the argument a misspelt one resembles).  `known` is
# that function's own arguments unless given; names in `allowed` pass (the
# caller hands them on).
check_dots_none <- function(..., known = NULL, allowed = character(),
                            call = rlang::caller_env()) {
  if (!...length()) return(invisible(NULL))
  if (is.null(known)) known <- setdiff(names(formals(frame_function(call))), "...")
  reject_dots(check_fun_name(call), known, ..., allowed = allowed)
}
