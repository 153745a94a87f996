# The kernels draw nothing from R's random number generator, but every
# routine call enters and leaves Rcpp's RNG scope, as any Rcpp routine does:
# .Random.seed is read on entry and written back on exit. What a caller can
# rely on follows: an existing .Random.seed is left identical, whether the
# call returns or fails, and a session without one gets one.

test_that("an existing .Random.seed is identical after every routine call", {
  set.seed(20261221)
  for (routine in names(routineTable)) {
    before <- .Random.seed
    callRoutine(routine, validArguments(routine))
    expect_identical(.Random.seed, before, label = paste(routine, "returning"))
    failing <- validArguments(routine)
    failing[1] <- list(badArgument(routine, names(failing)[1])$value)
    try(callRoutine(routine, failing), silent = TRUE)
    expect_identical(.Random.seed, before, label = paste(routine, "failing"))
  }
})

test_that("a routine call creates .Random.seed in a session without one", {
  skip_on_cran()
  code <- c(
    'loadNamespace("quilvane")',
    'result <- vapply(names(input), function(routine) {',
    '  suppressWarnings(rm(".Random.seed", envir = globalenv()))',
    '  do.call(.Call, c(list(routine, PACKAGE = "quilvane"), unname(input[[routine]])))',
    '  exists(".Random.seed", envir = globalenv(), inherits = FALSE)',
    '}, logical(1))')
  input <- lapply(stats::setNames(nm = names(routineTable)), validArguments)
  outcome <- runInChild(code, input)
  expect_identical(outcome, stats::setNames(rep(TRUE, length(input)), names(input)))
})
