# Running one function over partitions: in turn in this process, or shared
# out over the workers of a cluster.  Whatever the means, the results come
# back as a list in partition order.

# FUN(part, ...) runs for each partition and returns its result (errors come
# back as values, see fold_partition()).  Errors raised here are the
# cluster's own: a worker that died or cannot be reached.
run_partitions <- function(parts, FUN, cluster, ...) {
  if (is.null(cluster)) return(lapply(parts, FUN, ...))
  worker_failed <- function(e) {
    stop(sprintf("a cluster worker failed: %s", conditionMessage(e)), call. = FALSE)
  }
  loaded <- tryCatch(
    unlist(parallel::clusterCall(cluster, requireNamespace, "tolvane", quietly = TRUE)),
    error = worker_failed)
  if (!all(loaded)) {
    stop(sprintf("the tolvane package cannot be loaded on cluster worker(s) %s",
                 paste(which(!loaded), collapse = ", ")), call. = FALSE)
  }
  tryCatch(parallel::clusterApplyLB(cluster, parts, FUN, ...), error = worker_failed)
}

check_cluster <- function(cluster) {
  if (is.null(cluster)) return(NULL)
  if (!inherits(cluster, "cluster")) {
    arg_fail("cluster", "must be a cluster from the parallel package (makeCluster())")
  }
  if (length(cluster) == 0L) arg_fail("cluster", "has no workers")
  cluster
}
