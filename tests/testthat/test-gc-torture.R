# Every routine under gctorture, where each allocation runs the garbage
# collector: an R object the library forgets to protect is then collected
# while still in use, and the result differs from the normal run (or the
# process fails).

test_that("results under gctorture equal the normal run", {
  skip_on_cran()
  for (routine in names(registeredRoutines())) {
    baseline <- validArguments(routine)
    # The same arguments in other storage types, so that the coercions and
    # their fresh copies are exercised too.
    coerced <- lapply(baseline, function(a) if (is.matrix(a)) matrix(as.integer(a), nrow(a)) else TRUE)
    argumentSets <- list(baseline, coerced)
    expected <- lapply(argumentSets, function(args) {
      tryCatch(callRoutine(routine, args), error = conditionMessage)
    })
    gctorture(TRUE)
    observed <- lapply(argumentSets, function(args) {
      tryCatch(callRoutine(routine, args), error = conditionMessage)
    })
    gctorture(FALSE)
    expect_identical(observed, expected, label = routine)
  }
})
