# Every routine under gctorture, where each allocation runs the garbage
# collector: an R object the library forgets to protect is then collected
# while still in use, and the result differs from the normal run (or the
# process fails).

# The calls run in a child R that has only quilvane loaded: a collection
# there walks a small heap, so the tortured calls take seconds rather than
# the minute they take beside testthat, and an object left unprotected is
# collected all the same.
tortureInChild <- c(
  'loadNamespace("quilvane")',
  'callRoutine <- function(routine, args) {',
  '  tryCatch(do.call(.Call, c(list(routine, PACKAGE = "quilvane"), unname(args))), error = conditionMessage)',
  '}',
  'result <- lapply(input, function(case) {',
  '  expected <- lapply(case$argumentSets, function(args) callRoutine(case$routine, args))',
  '  gctorture(TRUE)',
  '  observed <- lapply(case$argumentSets, function(args) callRoutine(case$routine, args))',
  '  gctorture(FALSE)',
  '  list(expected = expected, observed = observed)',
  '})')

test_that("results under gctorture equal the normal run", {
  skip_on_cran()
  routines <- names(registeredRoutines())
  cases <- lapply(routines, function(routine) {
    baseline <- validArguments(routine)
    # The same arguments in other storage types, so that the coercions and
    # their fresh copies are exercised too.
    coerced <- lapply(baseline, function(a) if (is.matrix(a)) matrix(as.integer(a), nrow(a)) else TRUE)
    list(routine = routine, argumentSets = list(baseline, coerced))
  })
  outcome <- runInChild(tortureInChild, cases)
  expect_null(outcome$crashed, label = paste("the tortured calls crashed:", paste(outcome$output, collapse = "\n")))
  if (!is.null(outcome$crashed)) return()
  for (i in seq_along(routines)) {
    expect_identical(outcome[[i]]$observed, outcome[[i]]$expected, label = routines[[i]])
    # The normal run in the child is the one in this session.
    expect_identical(outcome[[i]]$expected,
                     lapply(cases[[i]]$argumentSets, function(args) {
                       tryCatch(callRoutine(routines[[i]], args), error = conditionMessage)
                     }), label = routines[[i]])
  }
})
