# Every registered routine, called with thousands of argument sets drawn from
# a fixed seed: every R type, empty and odd shapes, missing and non-finite
# values, numbers at the ends of the 32-bit range. A call must either return
# or signal an R error or warning, and must leave its arguments untouched.
# Routines are taken from the routine table, so new ones are covered without
# editing this file. Under the sanitizer build this is the campaign that
# finds reads outside a vector.

scalarPool <- list(
  0, 1, -1, 2, 3, 0.5, -0.5, 1 / 3, -1 / 3, 7.9, -0, 1e-300, .Machine$double.xmin,
  NA_real_, NaN, Inf, -Inf, 1e10, -1e10, 2^31 - 1, -2^31, 2^31, 2^32 + 5, 2^53, 2^63, 2^64, 1e300, -1e300,
  0L, 1L, 2L, -1L, NA_integer_, .Machine$integer.max, -.Machine$integer.max,
  TRUE, FALSE, NA, 1 + 2i, as.raw(3), "1", NULL, list(1), character(0), double(0), 1:2,
  factor("b", levels = c("a", "b"))
)

randomElements <- function(n) {
  kind <- sample(4, 1)
  switch(kind,
    sample(c(-2:5, NA), n, replace = TRUE),
    sample(c(0, 1, -0, 0.5, 2.5, NA, NaN, Inf, -Inf, 1e300, -1e-300), n, replace = TRUE),
    runif(n, -3, 3),
    sample(c(TRUE, FALSE, NA), n, replace = TRUE))
}

randomMatrixLike <- function() {
  nrow <- sample(0:7, 1)
  ncol <- sample(0:7, 1)
  n <- nrow * ncol
  shape <- sample(12, 1)
  switch(shape,
    matrix(as.double(randomElements(n)), nrow, ncol),
    matrix(as.integer(suppressWarnings(as.integer(randomElements(n)))), nrow, ncol),
    matrix(as.logical(randomElements(n)), nrow, ncol),
    matrix(as.double(randomElements(n)), nrow, ncol,
           dimnames = list(letters[seq_len(nrow)], LETTERS[seq_len(ncol)])),
    matrix(complex(real = runif(n)), nrow, ncol),
    matrix(as.raw(sample(0:3, n, replace = TRUE)), nrow, ncol),
    matrix(as.character(randomElements(n)), nrow, ncol),
    array(as.double(randomElements(8)), c(2, 2, 2)),
    as.double(randomElements(sample(0:30, 1))),
    data.frame(a = seq_len(3)),
    sample(list(NULL, function(x) x, globalenv(), list(1, 2), factor(c("a", "b")), "x"), 1)[[1]],
    structure(as.double(randomElements(4)), dim = c(2, 2), class = "myClass"))
}

hostileArgument <- function(baseline) {
  if (is.matrix(baseline) && runif(1) < 0.85) return(randomMatrixLike())
  if (runif(1) < 0.9) return(sample(scalarPool, 1)[[1]])
  randomMatrixLike()
}

callsPerRoutine <- 2000

test_that("no argument set crashes a routine or changes its arguments", {
  routines <- registeredRoutines()
  expect_gt(length(routines), 0)
  oldLimit <- mem.maxVSize()
  # A huge size argument then fails as an R allocation error instead of
  # taking the machine's memory.
  mem.maxVSize(2048)
  on.exit(mem.maxVSize(oldLimit), add = TRUE)
  set.seed(20261220)
  for (routine in names(routines)) {
    nArgs <- routines[[routine]]$numParameters
    baseline <- validArguments(routine)
    problems <- character(0)
    outcomes <- c(returned = 0, error = 0)
    for (callIndex in seq_len(callsPerRoutine)) {
      args <- baseline
      for (k in sample(nArgs, sample(nArgs, 1))) {
        replacement <- hostileArgument(baseline[[k]])
        args[k] <- list(replacement)
      }
      copies <- lapply(args, function(a) if (is.environment(a) || is.function(a)) a else unserialize(serialize(a, NULL)))
      outcome <- tryCatch(withCallingHandlers({
        callRoutine(routine, args)
        "returned"
      }, warning = function(w) invokeRestart("muffleWarning")), error = function(e) "error")
      outcomes[outcome] <- outcomes[outcome] + 1
      for (k in seq_len(nArgs)) {
        if (!identical(args[[k]], copies[[k]])) {
          problems <- c(problems, sprintf("call %d changed argument %d", callIndex, k))
        }
      }
    }
    expect_identical(problems, character(0), label = routine)
    # Both outcomes occur, so the campaign reaches the kernels and not only
    # the argument conversion.
    expect_true(all(outcomes > 0), label = paste(routine, paste(names(outcomes), outcomes, collapse = " ")))
  }
})

# Band tables handed to the merge are R lists that a caller can change at
# will: every element, at any depth, replaced by a hostile value, an edge
# value of its own kind, or removed. The merge must refuse the table with an
# R error or merge it, and never read outside a vector.
tableEdges <- list(
  0L, -1L, 1L, 2L, 3L, NA_integer_, .Machine$integer.max, 66L, 67L, 134L, 135L, c(1L, 1L), integer(0), 2:1,
  0, -1, 0.5, NaN, NA_real_, Inf, 2^53, 2^53 - 1, -(2^53 - 1), 2^64, 1e300, -0, double(0), c(1, 2, 3),
  NULL, list(), list(index = 1L, chunk = 70L, digit = 1), list(index = 5L, chunk = 1L, digit = 1)
)

leafPaths <- function(x, prefix = integer(0)) {
  if (!is.list(x) || length(x) == 0) return(list(prefix))
  c(list(prefix)[length(prefix) > 0],
    unlist(lapply(seq_along(x), function(i) leafPaths(x[[i]], c(prefix, i))), recursive = FALSE))
}

test_that("no mangled band table crashes the merge or changes its arguments", {
  set.seed(20270106)
  labels <- matrix(c(1L, 2L, 2L, 0L, 3L, 1L), 2)
  layers <- list(matrix(c(1, -2.5, NA, 4, 1e300, -0), 2), matrix(c(7L, NA, 3L, 0L, -1L, 5L), 2))
  table <- .Call("_quilvane_labelBandStats", labels, layers, 3L, 4, 0, FALSE, TRUE)
  other <- .Call("_quilvane_labelBandStats", labels[2:1, ], layers, 3L, 0, 9, FALSE, TRUE)
  paths <- leafPaths(table)
  outcomes <- c(returned = 0, error = 0)
  problems <- character(0)
  for (i in seq_len(1500)) {
    mangled <- table
    for (k in seq_len(sample(3, 1))) {
      path <- sample(paths, 1)[[1]]
      replacement <- if (runif(1) < 0.6) sample(tableEdges, 1)[[1]] else hostileArgument(0)
      # Closures and environments do not survive the copy below unchanged.
      if (is.function(replacement) || is.environment(replacement)) next
      if (length(path) > 0) try(mangled[[path]] <- replacement, silent = TRUE)
    }
    parts <- sample(list(mangled, other))
    copies <- unserialize(serialize(parts, NULL))
    outcome <- tryCatch({
      .Call("_quilvane_labelMergeStats", parts, sample(c(3L, 5L), 1), runif(1) < 0.5, runif(1) < 0.5)
      "returned"
    }, error = function(e) "error")
    outcomes[outcome] <- outcomes[outcome] + 1
    if (!identical(parts, copies)) problems <- c(problems, sprintf("call %d changed its parts", i))
  }
  expect_identical(problems, character(0))
  expect_true(all(outcomes > 0), label = paste(names(outcomes), outcomes, collapse = " "))
})
