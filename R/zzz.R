# S3 methods for generics of suggested packages (sandwich, generics), which
# tolvane does not import: each is registered when its package is loaded,
# now or later, so that sandwich::vcovHC(fit) or broom::tidy(fit) finds it.
#
# Any file can add its own: define a list named `suggested_methods_<topic>`
# whose elements are list(package, generic, class), and the method
# `<generic>.<class>` beside it; .onLoad() registers every such list.

# (sandwich 3.0's vcovCL is not a generic yet; its method is registered for
# the versions where it is.)
suggested_methods_inference <- list(
  list("sandwich", "vcovHC", "foldlm"),
  list("sandwich", "vcovCL", "foldlm"),
  list("generics", "tidy", "foldlm"),
  list("generics", "glance", "foldlm"),
  list("generics", "augment", "foldlm")
)

# Registers `<generic>.<class>` from this namespace for `package`'s generic
# once that package is loaded (at once if it is loaded already).
register_suggested <- function(package, generic, class, ns = topenv()) {
  method <- get(paste0(generic, ".", class), envir = ns, inherits = FALSE)
  register <- function(...) {
    registerS3method(generic, class, method, envir = asNamespace(package))
  }
  if (isNamespaceLoaded(package)) register()
  setHook(packageEvent(package, "onLoad"), register)
  invisible(NULL)
}

.onLoad <- function(libname, pkgname) {
  ns <- topenv()
  # Pass caches of fits still running when the session ends (R/glm_cache.R).
  reg.finalizer(cache_registry, cache_cleanup_at_exit, onexit = TRUE)
  for (name in ls(ns, pattern = "^suggested_methods_", all.names = TRUE)) {
    for (m in get(name, envir = ns)) register_suggested(m[[1L]], m[[2L]], m[[3L]], ns)
  }
}
