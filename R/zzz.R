# Methods for generics of suggested packages (sandwich, generics, car,
# emmeans, ...), which tolvane does not import, are registered by NAMESPACE
# directives such as S3method(sandwich::vcovHC, foldlm), which roxygen2 writes
# from the @exportS3Method tag beside each method: R registers each when its
# package is loaded, now or later, so nothing here waits for a package.
# (sandwich 3.0's vcovCL is not a generic; its method serves the versions
# where it is.)

# (.onLoad() runs as the package loads, before the coverage run traces its
# functions: covr is told not to count it.)
# nocov start
.onLoad <- function(libname, pkgname) {
  # Pass caches of fits still running when the session ends (R/pass_cache.R).
  reg.finalizer(cache_registry, cache_cleanup_at_exit, onexit = TRUE)
}
# nocov end
