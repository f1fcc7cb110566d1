# The registered routines called by name, and their validated R wrappers,
# against the conformance vectors.

run_fortran_rblock <- function(case) {
  a <- case$args
  inp <- case$input
  .Fortran("rblock", ncolr = a$ncolr, r = inp$R, ldr = a$ldr, nrow = a$nrow,
           ncolx = a$ncolx, x = inp$X, ldx = a$ldx, v = inp$v, w = inp$w,
           z = inp$z, y = inp$y, NAOK = TRUE, PACKAGE = "tolvane")
}

run_fortran_rstrup <- function(case) {
  a <- case$args
  inp <- case$input
  .Fortran("rstrup", reserved = 0L, ncol = a$ncol, r = inp$R, ldr = a$ldr,
           lastrow = case$lastrow, v = inp$v, w = inp$w, z = inp$z,
           NAOK = TRUE, PACKAGE = "tolvane")
}

# Under another BLAS the rounding differs: compare to a tolerance where the
# values are determined by the data (see the C++ conformance test), exactly
# where the arrays must come out unchanged.
expect_case_output <- function(case, got, name, exact) {
  want <- case$output[[name]]
  given <- case$input[[name]]
  label <- sprintf("case %d %s: %s", case$number, case$name, name)
  if (exact) {
    expect_true(same_bits(got, want), label = label)
    return(invisible())
  }
  unchanged <- mapply(function(a, b) same_bits(a, b), given, want)
  unchanged[length(want) - 0:2] <- TRUE  # guard elements
  expect_true(same_bits(got[unchanged], want[unchanged]), label = paste(label, "(unchanged part)"))
  determined <- name == "R" || (case$routine == "rstrup") ||
    (name != "X" && case$args$nrow >= case$args$ncolr)
  if (determined) {
    finite <- !unchanged & is.finite(want)
    scale <- max(1e-300, abs(c(given, want))[is.finite(c(given, want))])
    tol <- 256 * .Machine$double.eps * scale * (length(want) + 8)
    expect_true(all(abs(got[finite] - want[finite]) <= tol), label = paste(label, "(values)"))
    expect_true(all(is.nan(got[!unchanged & is.nan(want)])), label = paste(label, "(NaN)"))
  }
}

test_that(".Fortran('rblock') by name reproduces every conformance case", {
  exact <- reference_blas()
  for (case in Filter(function(c) c$routine == "rblock", read_vectors())) {
    printed <- capture.output(got <- run_fortran_rblock(case))
    expect_identical(length(printed) > 0, "intpr nchar=33 ndata=0" %in% case$calls)
    for (name in c("R", "X", "v", "w", "z", "y")) {
      field <- c(R = "r", X = "x", v = "v", w = "w", z = "z", y = "y")[[name]]
      expect_case_output(case, got[[field]], name, exact)
    }
  }
})

test_that(".Fortran('rstrup') by name reproduces every conformance case", {
  exact <- reference_blas()
  for (case in Filter(function(c) c$routine == "rstrup", read_vectors())) {
    got <- run_fortran_rstrup(case)
    expect_case_output(case, got$r, "R", exact)
    for (name in c("v", "w", "z")) expect_case_output(case, got[[name]], name, exact)
  }
})

test_that("the mismatch diagnostic reaches the console and nothing changes", {
  R <- diag(3)
  X <- matrix(1, 2, 1)
  printed <- capture.output(
    out <- .Fortran("rblock", ncolr = 3L, r = R, ldr = 3L, nrow = 2L, ncolx = 1L,
                    x = X, ldx = 2L, v = double(2), w = double(3), z = c(1, 2, 3),
                    y = c(4, 5), PACKAGE = "tolvane"))
  expect_equal(trimws(printed), "ncol(X) incompatible with ncol(R)")
  expect_identical(out$r, R)
  expect_identical(out$x, X)
  expect_identical(out$z, c(1, 2, 3))
  expect_identical(out$y, c(4, 5))
})

test_that("rblock() folds copies and matches the least-squares fit", {
  set.seed(2)
  X <- matrix(rnorm(60), 20, 3)
  y <- rnorm(20)
  R0 <- matrix(0, 3, 3)
  z0 <- numeric(3)
  x_before <- X
  f <- rblock(R0, z0, X, y)
  expect_identical(X, x_before)
  expect_identical(R0, matrix(0, 3, 3))
  expect_equal(crossprod(f$R), crossprod(X), tolerance = 1e-13)
  expect_equal(backsolve(f$R, f$z), unname(coef(lm(y ~ X - 1))), tolerance = 1e-12)
  # residual sum of squares from the transformed responses
  expect_equal(sum(f$y^2), sum(resid(lm(y ~ X - 1))^2), tolerance = 1e-12)

  # intercept mode, in two blocks
  g <- rblock(matrix(0, 4, 4), numeric(4), X[1:8, ], y[1:8])
  g <- rblock(g$R, g$z, X[9:20, ], y[9:20])
  expect_equal(backsolve(g$R, g$z), unname(coef(lm(y ~ X))), tolerance = 1e-12)
})

test_that("rblock() coerces integer and logical input", {
  f <- rblock(matrix(0L, 2, 2), c(0L, 0L), matrix(c(1L, 2L, 3L, TRUE, FALSE, TRUE), 3), 1:3)
  g <- rblock(matrix(0, 2, 2), c(0, 0), matrix(c(1, 2, 3, 1, 0, 1), 3), c(1, 2, 3))
  expect_identical(f, g)
})

test_that("rstrup() re-triangularises after a column is deleted", {
  set.seed(3)
  X <- matrix(rnorm(50), 10, 5)
  y <- rnorm(10)
  f <- rblock(matrix(0, 5, 5), numeric(5), X, y)
  h <- rstrup(f$R[, -2], c(1, 3, 4, 5), f$z)
  expect_lt(max(abs(h$R[lower.tri(h$R)])), 1e-14)
  expect_equal(crossprod(h$R), crossprod(f$R[, -2]), tolerance = 1e-13)
  expect_equal(sum(h$z^2), sum(f$z^2), tolerance = 1e-14)
  expect_equal(backsolve(h$R[1:4, ], h$z[1:4]), unname(coef(lm(y ~ X[, -2] - 1))),
               tolerance = 1e-12)
})
