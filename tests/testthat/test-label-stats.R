# Per-label sums and moments: worked examples, accumulation order and the
# treatment of labels that do not count.

exampleLabels <- matrix(c(1L, 0L, 2L, 1L, 2L, 3L), nrow = 2)

test_that("labelSums gives the worked example through .Call and the R function", {
  values <- c(0.5, 100, 1, 2, 4, 8)
  expect_identical(.Call("_quilvane_labelSums", exampleLabels, values, 2L), c(2.5, 5))
  expect_identical(labelSums(exampleLabels, values, 2), c(2.5, 5))
  expect_identical(labelSums(exampleLabels, values), c(2.5, 5, 8))
})

test_that("labelSums(exact = FALSE) adds in index order, from +0, and keeps the NA/NaN kind by position", {
  cases <- list(
    list(labels = c(1L, 1L, 1L), values = c(1e16, 1, -1e16), n = 1L, expected = 0),
    list(labels = c(1L, 1L), values = c(-0, -0), n = 1L, expected = 0),
    list(labels = c(1L, 1L), values = c(NaN, NA), n = 1L, expected = NA_real_),
    list(labels = c(1L, 1L), values = c(NA, NaN), n = 1L, expected = NaN),
    list(labels = c(1L, 2L, 1L), values = c(NA, 5, 1), n = 2L, expected = c(NA, 5)),
    list(labels = c(2L, 0L, -1L, NA, 7L), values = c(1, NA, NaN, NA, 2), n = 3L, expected = c(0, 1, 0)),
    list(labels = exampleLabels, values = 1:6, n = 0L, expected = double(0)),
    list(labels = integer(0), values = double(0), n = 2L, expected = c(0, 0))
  )
  for (case in cases) {
    result <- labelSums(case$labels, case$values, case$n, exact = FALSE)
    label <- paste(deparse(case$values), collapse = "")
    expect_identical(bits(result), bits(case$expected), label = label)
    expect_null(attributes(result), label = label)
  }
  # Surplus values are ignored by the routine; the R function asks for the
  # same length.
  expect_identical(routineLabelSums(c(1L, 2L), c(1, 2, 3, 4), 2L), c(1, 2))
})

test_that("labelSums gives exact sums rounded once, in any order, whole and tiled", {
  # Sums whose plain sequential sum loses or keeps bits by order; the exact
  # sum is rounded once (ties to even), and NA wins over NaN.
  cases <- list(
    list(values = c(1e16, 1, -1e16), expected = 1),
    list(values = c(1, 1e100, 1, -1e100), expected = 2),
    list(values = c(0.1, 0.2, 0.3), expected = 0.6),
    list(values = c(2^53, 1, 1), expected = 2^53 + 2),
    list(values = c(2^53, 1), expected = 2^53),
    list(values = c(2^53, 1, 2^-60), expected = 2^53 + 2),
    list(values = c(.Machine$double.xmax, .Machine$double.xmax, -.Machine$double.xmax), expected = .Machine$double.xmax),
    list(values = c(-0, -0), expected = 0),
    list(values = c(NaN, NA), expected = NA_real_),
    list(values = c(NA, NaN), expected = NA_real_),
    list(values = c(NaN, 1), expected = NaN),
    list(values = c(Inf, 1), expected = Inf),
    list(values = c(-Inf, -Inf), expected = -Inf),
    list(values = c(Inf, -Inf), expected = NaN),
    list(values = double(0), expected = 0)
  )
  for (case in cases) {
    label <- paste(deparse(case$values), collapse = "")
    labels <- rep(1L, length(case$values))
    for (order in list(seq_along(labels), rev(seq_along(labels)))) {
      expect_identical(bits(labelSums(labels, case$values[order], 1L)), bits(case$expected), label = label)
      expect_identical(bits(tiledLabelSums(matrix(labels, ncol = 1), matrix(case$values[order], ncol = 1), 1L,
                                           tileRows = 1L)),
                       bits(case$expected), label = label)
    }
  }
  # Fractions of every size: shuffled pixels and bands of any height give
  # the bits of the whole image.
  set.seed(31)
  labels <- matrix(sample(c(0:9, NA), 61 * 17, replace = TRUE), 61, 17)
  values <- matrix(runif(61 * 17, -1, 1) * 10^runif(61 * 17, -8, 8), 61, 17)
  whole <- labelSums(labels, values, 9L)
  shuffle <- sample(length(labels))
  expect_identical(labelSums(labels[shuffle], values[shuffle], 9L), whole)
  for (tileRows in c(1L, 7L, 97L)) {
    expect_identical(tiledLabelSums(labels, values, 9L, tileRows = tileRows), whole, label = tileRows)
  }
  expect_false(identical(labelSums(labels[shuffle], values[shuffle], 9L, exact = FALSE),
                         labelSums(labels, values, 9L, exact = FALSE)))
})

test_that("the routine warns once per counted element beyond values and gives NA", {
  expect_warning(result <- routineLabelSums(c(1L, 0L, 1L), c(1, 2), 1L),
                 "^subscript out of bounds \\(index 2 >= vector size 2\\)$")
  expect_identical(result, NA_real_)
  warnings <- character(0)
  result <- withCallingHandlers(routineLabelSums(c(0L, 2L, 5L, 1L, 2L), 1, 2L), warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_identical(warnings, c("subscript out of bounds (index 1 >= vector size 1)",
                               "subscript out of bounds (index 3 >= vector size 1)",
                               "subscript out of bounds (index 4 >= vector size 1)"))
  expect_identical(result, c(NA_real_, NA_real_))
  # Nothing is read, so nothing is said, for elements that do not count.
  expect_silent(expect_identical(routineLabelSums(c(1L, 0L, 0L), 3, 1L), 3))
  expect_silent(expect_identical(routineLabelSums(1:3, double(0), 0L), double(0)))
  # The R function refuses such values with one error, before any warning.
  expect_silent(cond <- catchCondition(labelSums(c(0L, 2L, 5L, 1L, 2L), 1, 2L)))
  expect_identical(conditionMessage(cond), "[labelSums] labels and values must have the same length (labels has 5, values has 1)")
})

test_that("a negative nLabels is R's own allocation error in the routines", {
  for (n in list(-1L, NA_integer_)) {
    cond <- catchCondition(routineLabelSums(1L, 1, n))
    expect_s3_class(cond, "simpleError")
    expect_false(inherits(cond, "C++Error"))
    expect_match(conditionMessage(cond), "negative length vectors are not allowed")
    expect_error(routineLabelMoments(matrix(1L), n), "negative length vectors are not allowed")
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
    # NA offsets are the routine's to take; the R function wants finite ones.
    moments <- if (is.finite(case$ro) && is.finite(case$co)) labelMoments else routineLabelMoments
    result <- moments(case$labels, case$n, case$ro, case$co)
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

test_that("na.rm = TRUE gives the bits of the sums with missing values set to 0", {
  cases <- list(
    list(labels = c(1L, 1L, 2L, 2L), values = c(NA, 1, NaN, 2)),
    list(labels = c(1L, 1L, 2L), values = c(NA, NaN, -0)),
    list(labels = c(1L, 1L, 1L), values = c(1e16, NA, -1e16)),
    list(labels = matrix(c(1L, 0L, 2L, 1L), 2), values = matrix(c(-0, NA, NA, -0), 2)),
    list(labels = c(3L, 1L), values = c(0.1, 0.2))
  )
  for (case in cases) {
    zeroed <- case$values
    zeroed[is.na(zeroed)] <- 0
    label <- paste(deparse(case$values), collapse = "")
    expect_identical(bits(labelSums(case$labels, case$values, na.rm = TRUE)),
                     bits(routineLabelSums(case$labels, zeroed, max(case$labels))), label = label)
    expect_identical(bits(tiledLabelSums(as.matrix(case$labels), as.matrix(case$values), na.rm = TRUE,
                                         tileRows = 1L)),
                     bits(tiledLabelSums(as.matrix(case$labels), as.matrix(zeroed), tileRows = 1L)), label = label)
  }
  # Without na.rm the missing values stay.
  expect_identical(labelSums(c(1L, 1L), c(NA, 1)), NA_real_)
})

test_that("the default nLabels is the largest label, whole labels stored as doubles included", {
  cases <- list(
    list(labels = c(0L, 3L, NA, 1L), n = 3L),
    list(labels = c(0, 2, -5), n = 2L),
    list(labels = c(NA_integer_, 0L), n = 0L),
    list(labels = integer(0), n = 0L),
    list(labels = c(TRUE, FALSE), n = 1L)
  )
  for (case in cases) {
    label <- deparse(case$labels)
    expect_identical(length(labelSums(case$labels, rep(1, length(case$labels)))), case$n, label = label)
    expect_identical(nrow(labelMoments(matrix(case$labels, 1))), case$n, label = label)
  }
})

test_that("labels and values as 3-d arrays and SpatRasters give the matrix results, layer by layer", {
  set.seed(8)
  labels <- matrix(sample(c(0:4, NA), 35, replace = TRUE), 5, 7)
  layers <- list(a = matrix(rnorm(35), 5, 7), b = matrix(c(NA, rnorm(34)), 5, 7))
  values <- array(unlist(layers), c(5, 7, 2), dimnames = list(NULL, NULL, c("a", "b")))
  expected <- cbind(a = labelSums(labels, layers$a, 4L), b = labelSums(labels, layers$b, 4L))
  expect_identical(labelSums(labels, values, 4L), expected)
  expect_identical(labelSums(array(labels, c(5, 7, 1)), values[, , "b", drop = FALSE], 4L), expected[, "b"])
  expect_identical(unname(labelSums(labels, unname(values), 4L)), unname(expected))
  expect_identical(labelMoments(array(labels, c(5, 7, 1)), 4L, 0.5, 2), labelMoments(labels, 4L, 0.5, 2))
  skip_if_not_installed("terra")
  raster <- terra::rast(values)
  names(raster) <- c("a", "b")
  labelRaster <- terra::rast(labels)
  expect_identical(labelSums(labelRaster, raster, 4L), expected)
  expect_identical(labelSums(labels, raster[["b"]], 4L, na.rm = TRUE), labelSums(labels, layers$b, 4L, na.rm = TRUE))
  expect_identical(labelMoments(labelRaster), labelMoments(labels))
})
