# A call that fails must leave nothing behind: no preserved copy of a coerced
# argument, whether the failure passes through the entry frame (a conversion
# error) or leaves through R's own error mechanism (an allocation R refuses,
# a warning turned into an error).

usedMegabytes <- function() {
  invisible(gc())
  sum(gc()[, 2])
}

test_that("failing calls with large coerced arguments do not grow memory", {
  labels <- as.double(rep(1:3, length.out = 1e5))
  values <- rep(1L, 1e5)
  image <- matrix(labels, 100)
  failingCalls <- function() {
    for (i in 1:100) {
      try(routineLabelSums(labels, values, -1L), silent = TRUE)
      try(routineLabelMoments(image, -1L), silent = TRUE)
      try(.Call("_quilvane_labelSums", labels, values, "x"), silent = TRUE)
    }
    oldOptions <- options(warn = 2)
    on.exit(options(oldOptions))
    for (i in 1:100) try(routineLabelSums(c(labels, 1e10), values, 2L), silent = TRUE)
    for (i in 1:100) try(routineLabelSums(labels[1:10], values[1:2], 3L), silent = TRUE)
  }
  failingCalls()  # first use of try(), options() and so on allocates
  before <- usedMegabytes()
  failingCalls()
  # A leak would keep 0.8 MB per failing call alive: about 400 MB here.
  expect_lt(usedMegabytes() - before, 5)
})

test_that("an R error inside a routine still reaches the caller as R's error", {
  cond <- catchCondition(routineLabelSums(as.double(1:10), 1:10, -1L))
  expect_match(conditionMessage(cond), "negative length vectors are not allowed")
  op <- options(warn = 2)
  on.exit(options(op))
  cond <- tryCatch(routineLabelSums(c(1L, 1L), 1, 1L), error = function(e) e)
  expect_match(conditionMessage(cond), "(converted from warning) subscript out of bounds (index 1 >= vector size 1)",
               fixed = TRUE)
})
