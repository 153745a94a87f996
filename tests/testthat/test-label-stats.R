# Per-label sums and moments: worked examples, accumulation order and the
# treatment of labels that do not count.

exampleLabels <- matrix(c(1L, 0L, 2L, 1L, 2L, 3L), nrow = 2)

test_that("labelSums gives the worked example through .Call and the R function", {
  values <- c(0.5, 100, 1, 2, 4, 8)
  expect_identical(.Call("_quilvane_labelSums", exampleLabels, values, 2L), c(2.5, 5))
  expect_identical(labelSums(exampleLabels, values, 2), c(2.5, 5))
  expect_identical(labelSums(exampleLabels, values), c(2.5, 5, 8))
})

test_that("labelSums adds in index order, from +0, and keeps the NA/NaN kind by position", {
  cases <- list(
    list(labels = c(1L, 1L, 1L), values = c(1e16, 1, -1e16), n = 1L, expected = 0),
    list(labels = c(1L, 1L), values = c(-0, -0), n = 1L, expected = 0),
    list(labels = c(1L, 1L), values = c(NaN, NA), n = 1L, expected = NA_real_),
    list(labels = c(1L, 1L), values = c(NA, NaN), n = 1L, expected = NaN),
    list(labels = c(1L, 2L, 1L), values = c(NA, 5, 1), n = 2L, expected = c(NA, 5)),
    list(labels = c(2L, 0L, -1L, NA, 7L), values = c(1, NA, NaN, NA, 2), n = 3L, expected = c(0, 1, 0)),
    list(labels = exampleLabels, values = 1:6, n = 0L, expected = double(0)),
    list(labels = integer(0), values = double(0), n = 2L, expected = c(0, 0)),
    list(labels = c(1L, 2L), values = c(1, 2, 3, 4), n = 2L, expected = c(1, 2))
  )
  for (case in cases) {
    result <- labelSums(case$labels, case$values, case$n)
    label <- paste(deparse(case$values), collapse = "")
    expect_identical(bits(result), bits(case$expected), label = label)
    expect_null(attributes(result), label = label)
  }
})

test_that("labelSums warns once per counted element beyond values and gives NA", {
  expect_warning(result <- labelSums(c(1L, 0L, 1L), c(1, 2), 1L),
                 "^subscript out of bounds \\(index 2 >= vector size 2\\)$")
  expect_identical(result, NA_real_)
  warnings <- character(0)
  result <- withCallingHandlers(labelSums(c(0L, 2L, 5L, 1L, 2L), 1, 2L), warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_identical(warnings, c("subscript out of bounds (index 1 >= vector size 1)",
                               "subscript out of bounds (index 3 >= vector size 1)",
                               "subscript out of bounds (index 4 >= vector size 1)"))
  expect_identical(result, c(NA_real_, NA_real_))
  # Nothing is read, so nothing is said, for elements that do not count.
  expect_silent(expect_identical(labelSums(c(1L, 0L, 0L), 3, 1L), 3))
  expect_silent(expect_identical(labelSums(1:3, double(0), 0L), double(0)))
})

test_that("a negative nLabels is R's own allocation error", {
  for (n in list(-1L, NA_integer_)) {
    cond <- catchCondition(labelSums(1L, 1, n))
    expect_s3_class(cond, "simpleError")
    expect_false(inherits(cond, "C++Error"))
    expect_match(conditionMessage(cond), "negative length vectors are not allowed")
    expect_error(labelMoments(matrix(1L), n), "negative length vectors are not allowed")
  }
})

test_that("labelMoments gives the worked example and sums each coordinate as formed", {
  expected <- matrix(c(2, 2, 2, 1, 21, 23), 2)
  expect_identical(.Call("_quilvane_labelMoments", exampleLabels, 2L, 0.5, 10), expected)
  expect_identical(labelMoments(exampleLabels, 2, rowOffset = 0.5, colOffset = 10), expected)
  # (1 + 0.1) + (0 + 0.1) is the double just above 1.2; 1 + 2 * 0.1 is not.
  m <- labelMoments(matrix(1L, 2, 1), 1L, 0.1, 0)
  expect_identical(m, matrix(c(2, 0x1.3333333333334p+0, 0), 1))
  expect_false(identical(m[1, 2], 1.2))
})

test_that("labelMoments handles empty sizes, absent and ignored labels, and NA offsets", {
  cases <- list(
    list(labels = exampleLabels, n = 0L, ro = 0, co = 0, expected = matrix(0, 0, 3)),
    list(labels = matrix(1L, 0, 4), n = 2L, ro = 0, co = 0, expected = matrix(0, 2, 3)),
    list(labels = matrix(1L, 3, 0), n = 1L, ro = 0, co = 0, expected = matrix(0, 1, 3)),
    list(labels = matrix(c(0L, -1L, NA, 9L, 2L, 2L), 2), n = 3L, ro = 0, co = 0,
         expected = matrix(c(0, 2, 0, 0, 1, 0, 0, 4, 0), 3)),
    list(labels = matrix(c(1L, 1L, 0L), 1), n = 2L, ro = NA_real_, co = 1,
         expected = matrix(c(2, 0, NA, 0, 3, 0), 2)),
    list(labels = matrix(c(1L, 1L, 0L), 1), n = 2L, ro = 0, co = NaN,
         expected = matrix(c(2, 0, 0, 0, NaN, 0), 2))
  )
  for (case in cases) {
    result <- labelMoments(case$labels, case$n, case$ro, case$co)
    label <- paste(deparse(case$labels), collapse = "")
    expect_identical(dim(result), dim(case$expected), label = label)
    expect_identical(bits(result), bits(case$expected), label = label)
    expect_identical(names(attributes(result)), "dim", label = label)
  }
})

test_that("labelMoments matches a pixel-by-pixel reference on a label image", {
  set.seed(7)
  nrow <- 37
  ncol <- 23
  # Runs of labels down the columns, with background and labels out of range.
  labels <- matrix(rep(sample(c(-1L, 0L, NA, 1:12), 120, replace = TRUE),
                       times = sample(1:14, 120, replace = TRUE))[seq_len(nrow * ncol)], nrow)
  reference <- matrix(0, 10, 3)
  for (col in seq_len(ncol) - 1) for (row in seq_len(nrow) - 1) {
    l <- labels[row + 1, col + 1]
    if (!is.na(l) && l >= 1 && l <= 10) {
      reference[l, 1] <- reference[l, 1] + 1
      reference[l, 2] <- (row + 0.3) + reference[l, 2]
      reference[l, 3] <- (col + 1e6 / 3) + reference[l, 3]
    }
  }
  expect_identical(labelMoments(labels, 10L, 0.3, 1e6 / 3), reference)
})
