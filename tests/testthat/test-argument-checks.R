# Every argument check of the exported functions, in one table: a call with
# one bad argument, and the error it must give before any work. Each error
# names the argument and says what it must be.

badArgument <- function(call, error) list(call = call, error = error)

labels23 <- matrix(c(1L, 0L, 2L, 1L, 2L, 3L), 2)
values23 <- matrix(c(0.5, 100, 1, 2, 4, 8), 2)
mask23 <- labels23 > 0L

argumentCases <- list(
  # ---- the shared rules
  badArgument(quote(tileGrid(-1, 5, 2, 2)), "nrow must be a single whole number >= 0"),
  badArgument(quote(tileGrid(5, 5, 0, 2)), "tileRows must be a single whole number from 1 to 2147483647"),
  badArgument(quote(imageReader(function(rows, cols) NULL, 5, 5, portable = NA)), "portable must be TRUE or FALSE"),
  # ---- gaussianBlur and tiledGaussianBlur
  badArgument(quote(gaussianBlur(matrix(1, 4, 4), -1)),
              "sigma must be a single finite number >= 0 with ceiling(3 * sigma) < 2^30"),
  badArgument(quote(gaussianBlur(matrix(1, 4, 4), NA)),
              "sigma must be a single finite number >= 0 with ceiling(3 * sigma) < 2^30"),
  badArgument(quote(gaussianBlur(matrix(1, 4, 4), Inf)),
              "sigma must be a single finite number >= 0 with ceiling(3 * sigma) < 2^30"),
  badArgument(quote(gaussianBlur(matrix(1, 4, 4), c(1, 2))),
              "sigma must be a single finite number >= 0 with ceiling(3 * sigma) < 2^30"),
  badArgument(quote(gaussianBlur(matrix(1, 4, 4), 2^30 / 3)),
              "sigma must be a single finite number >= 0 with ceiling(3 * sigma) < 2^30"),
  badArgument(quote(gaussianBlur(matrix(1, 4, 4), 1, "periodic")),
              'border must be one of "reflect", "mirror", "nearest", "constant", "wrap" or "valid"'),
  badArgument(quote(gaussianBlur(matrix(1, 4, 4), 1, NA)),
              'border must be one of "reflect", "mirror", "nearest", "constant", "wrap" or "valid"'),
  badArgument(quote(gaussianBlur(matrix(1, 4, 4), 1, "constant", value = "0")), "value must be a single number"),
  badArgument(quote(gaussianBlur(matrix(1, 4, 4), 1, "constant", value = 1:2)), "value must be a single number"),
  badArgument(quote(gaussianBlur(matrix(1, 4, 4), 1, na.rm = NA)), "na.rm must be TRUE or FALSE"),
  badArgument(quote(gaussianBlur(matrix(1, 4, 4), 1, wrap = "yes")), "wrap must be TRUE or FALSE"),
  badArgument(quote(gaussianBlur(1:16, 1)),
              "image must be a numeric or logical matrix, a 3-d array or a terra SpatRaster (a vector without dim is not an image)"),
  badArgument(quote(gaussianBlur(matrix("a", 4, 4), 1)),
              "image must be a numeric or logical matrix, a 3-d array or a terra SpatRaster"),
  badArgument(quote(gaussianBlur(matrix(1, 4, 4), 1, "valid")), "image is smaller than the blur kernel"),
  badArgument(quote(gaussianBlur(matrix(1, 1, 1), 2^28)),
              'sigma must be small enough that the padded image fits in memory: border "reflect" pads the 1 x 1 image by ceiling(3 * sigma) = 805306368 pixels on every side'),
  badArgument(quote(gaussianBlur(matrix(1, 10, 10), 1e6, "constant")),
              'sigma must be small enough that the padded image fits in memory: border "constant" pads the 10 x 10 image by ceiling(3 * sigma) = 3000000 pixels on every side'),
  badArgument(quote(tiledGaussianBlur(matrix(1, 4, 4), -1)),
              "sigma must be a single finite number >= 0 with ceiling(3 * sigma) < 2^30"),
  badArgument(quote(tiledGaussianBlur(matrix(1, 4, 4), 1, "periodic")),
              'border must be one of "reflect", "mirror", "nearest", "constant", "wrap" or "valid"'),
  badArgument(quote(tiledGaussianBlur(matrix(1, 4, 4), 1, value = NULL)), "value must be a single number"),
  badArgument(quote(tiledGaussianBlur(matrix(1, 4, 4), 1, na.rm = "no")), "na.rm must be TRUE or FALSE"),
  badArgument(quote(tiledGaussianBlur(matrix(1, 1, 1), 2^28, "mirror")),
              'sigma must be small enough that the padded image fits in memory: border "mirror" pads the 1 x 1 image by ceiling(3 * sigma) = 805306368 pixels on every side'),

  # ---- label functions
  badArgument(quote(labelSums(labels23, t(values23))),
              "labels and values must have the same dim (labels is 2 x 3, values is 3 x 2)"),
  badArgument(quote(labelSums(1:3, c(1, 2))), "labels and values must have the same length (labels has 3, values has 2)"),
  badArgument(quote(labelSums(labels23, 1:6, nLabels = NA)), "nLabels must be a single whole number >= 0"),
  badArgument(quote(labelSums(labels23, 1:6, nLabels = -1)), "nLabels must be a single whole number >= 0"),
  badArgument(quote(labelSums(labels23, 1:6, nLabels = 1.5)), "nLabels must be a single whole number >= 0"),
  badArgument(quote(labelSums(labels23, 1:6, nLabels = 1:2)), "nLabels must be a single whole number >= 0"),
  badArgument(quote(labelSums(labels23, 1:6, na.rm = NA)), "na.rm must be TRUE or FALSE"),
  badArgument(quote(labelSums(list(1, 2), 1:2)), "labels must be a numeric or logical vector or matrix"),
  badArgument(quote(labelSums(1:3, c("a", "b", "c"))), "values must be a numeric or logical vector or matrix"),
  badArgument(quote(labelSums(array(1L, c(2, 3, 2)), array(1, c(2, 3, 2)))), "labels must have a single layer (it has 2)"),
  badArgument(quote(labelMoments(1:4)),
              "labels must be a numeric or logical matrix, a 3-d array or a terra SpatRaster (a vector without dim is not an image)"),
  badArgument(quote(labelMoments(matrix("a"))), "labels must be a numeric or logical matrix, a 3-d array or a terra SpatRaster"),
  badArgument(quote(labelMoments(labels23, NA)), "nLabels must be a single whole number >= 0"),
  badArgument(quote(labelMoments(labels23, 3, rowOffset = NA)), "rowOffset must be a single finite number"),
  badArgument(quote(labelMoments(labels23, 3, colOffset = Inf)), "colOffset must be a single finite number"),
  badArgument(quote(labelMoments(labels23, 3, rowOffset = c(0, 1))), "rowOffset must be a single finite number"),
  badArgument(quote(labelStats(labels23, t(values23))),
              "labels and values must have the same dim (labels is 2 x 3, values is 3 x 2)"),
  badArgument(quote(labelStats(1:6)),
              "labels must be a numeric or logical matrix, a 3-d array or a terra SpatRaster (a vector without dim is not an image)"),
  badArgument(quote(labelStats(labels23, 1:6)),
              "values must be a numeric or logical matrix, a 3-d array or a terra SpatRaster (a vector without dim is not an image)"),
  badArgument(quote(labelStats(labels23, nLabels = -2)), "nLabels must be a single whole number >= 0"),
  badArgument(quote(labelStats(labels23, values23, na.rm = "yes")), "na.rm must be TRUE or FALSE"),
  badArgument(quote(labelStats(array(1L, c(2, 3, 2)))), "labels must have a single layer (it has 2)"),
  badArgument(quote(tiledLabelSums(labels23, t(values23))),
              "labels and values must have the same dim (labels is 2 x 3, values is 3 x 2)"),
  badArgument(quote(tiledLabelSums(labels23, values23, NA)), "nLabels must be a single whole number >= 0"),
  badArgument(quote(tiledLabelSums(labels23, values23, na.rm = NA)), "na.rm must be TRUE or FALSE"),
  badArgument(quote(tiledLabelMoments(labels23, 1.5)), "nLabels must be a single whole number >= 0"),
  badArgument(quote(tiledLabelStats(labels23, t(values23))),
              "labels and values must have the same dim (labels is 2 x 3, values is 3 x 2)"),
  badArgument(quote(tiledLabelStats(labels23, values23, nLabels = -1)), "nLabels must be a single whole number >= 0"),
  badArgument(quote(tiledLabelStats(labels23, values23, na.rm = 1)), "na.rm must be TRUE or FALSE"),
  badArgument(quote(tiledLabelStats(imageReader(function(rows, cols) labels23[rows, cols], 2, 3))),
              "nLabels must be given when labels is an imageReader()"),
  badArgument(quote(tiledLabelStats(labels23, tileRows = 0)), "tileRows must be a single whole number from 1 to 2147483647"),

  # ---- breakTies, samplePixels and their tiled twins
  badArgument(quote(breakTies(values23, 1e-6, rowOffset = 1.5)),
              "rowOffset must be a single whole number from -2^31 + 1 to 2^31 - 1"),
  badArgument(quote(breakTies(values23, 1e-6, colOffset = NA)),
              "colOffset must be a single whole number from -2^31 + 1 to 2^31 - 1"),
  badArgument(quote(breakTies(values23, 1e-6, rowOffset = 2^31)),
              "rowOffset must be a single whole number from -2^31 + 1 to 2^31 - 1"),
  badArgument(quote(breakTies(values23, 1e-6, colOffset = -2^31)),
              "colOffset must be a single whole number from -2^31 + 1 to 2^31 - 1"),
  badArgument(quote(breakTies(values23, "x")), "epsilon must be a single number"),
  badArgument(quote(breakTies(values23, c(1, 2))), "epsilon must be a single number"),
  badArgument(quote(breakTies(1:4, 1)),
              "image must be a numeric or logical matrix, a 3-d array or a terra SpatRaster (a vector without dim is not an image)"),
  badArgument(quote(samplePixels(mask23, 1.5, 1)), "prob must be a single number from 0 to 1"),
  badArgument(quote(samplePixels(mask23, NA, 1)), "prob must be a single number from 0 to 1"),
  badArgument(quote(samplePixels(mask23, -0.1, 1)), "prob must be a single number from 0 to 1"),
  badArgument(quote(samplePixels(mask23, 0.5, NA)), "seed must be a single finite number"),
  badArgument(quote(samplePixels(mask23, 0.5, Inf)), "seed must be a single finite number"),
  badArgument(quote(samplePixels(mask23, 0.5, "1")), "seed must be a single finite number"),
  badArgument(quote(samplePixels(mask23, 0.5, 1, rowOffset = 0.5)),
              "rowOffset must be a single whole number from -2^31 + 1 to 2^31 - 1"),
  badArgument(quote(samplePixels(mask23, 0.5, 1, colOffset = NA_integer_)),
              "colOffset must be a single whole number from -2^31 + 1 to 2^31 - 1"),
  badArgument(quote(samplePixels(c(TRUE, FALSE), 0.5, 1)),
              "mask must be a numeric or logical matrix, a 3-d array or a terra SpatRaster (a vector without dim is not an image)"),
  badArgument(quote(samplePixels(array(TRUE, c(2, 3, 2)), 0.5, 1)), "mask must have a single layer (it has 2)"),
  badArgument(quote(tiledBreakTies(values23, "x")), "epsilon must be a single number"),
  badArgument(quote(tiledSamplePixels(mask23, 1.5, 1)), "prob must be a single number from 0 to 1"),
  badArgument(quote(tiledSamplePixels(mask23, 0.5, NaN)), "seed must be a single finite number"),
  badArgument(quote(tiledBreakTies(values23, 1e-3, rowOffset = 0.5)),
              "rowOffset must be a single whole number from -2^31 + 1 to 2^31 - 1"),
  badArgument(quote(tiledSamplePixels(mask23, 0.5, 1, colOffset = NA)),
              "colOffset must be a single whole number from -2^31 + 1 to 2^31 - 1")
)

# The layers of a SpatRaster go through the same checks.
if (requireNamespace("terra", quietly = TRUE)) {
  argumentCases <- c(argumentCases, list(
    badArgument(quote(labelMoments(terra::rast(array(1, c(2, 3, 2))))), "labels must have a single layer (it has 2)"),
    badArgument(quote(samplePixels(terra::rast(array(1, c(2, 3, 2))), 0.5, 1)),
                "mask must have a single layer (it has 2)"),
    badArgument(quote(labelSums(terra::rast(labels23), terra::rast(t(values23)))),
                "labels and values must have the same dim (labels is 2 x 3, values is 3 x 2)")
  ))
}

test_that("every bad argument gets an error that names it, before any work", {
  for (case in argumentCases) {
    label <- paste(deparse(case$call), collapse = " ")
    expect_error(eval(case$call), case$error, fixed = TRUE, label = label)
  }
})
