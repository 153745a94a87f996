# Every argument check of the exported functions, in one table: a call with
# one bad argument, and the error it must give before any work. Each error
# names the argument and says what it must be.

badArgument <- function(call, error) list(call = call, error = error)

argumentCases <- list(
  # ---- the shared rules
  badArgument(quote(tileGrid(-1, 5, 2, 2)), "nrow must be a single whole number >= 0"),
  badArgument(quote(tileGrid(5, 5, 0, 2)), "tileRows must be a single whole number from 1 to 2147483647"),
  badArgument(quote(imageReader(function(rows, cols) NULL, 5, 5, portable = NA)), "portable must be TRUE or FALSE")
  # ---- gaussianBlur and tiledGaussianBlur

  # ---- label functions

  # ---- breakTies, samplePixels and their tiled twins
)

test_that("every bad argument gets an error that names it, before any work", {
  for (case in argumentCases) {
    label <- paste(deparse(case$call), collapse = " ")
    expect_error(eval(case$call), case$error, fixed = TRUE, label = label)
  }
})
