# Every argument check of the exported functions, in one table: a call with
# one bad argument, and the error it must give before any work. Each error
# names the argument and says what it must be.

badArgument <- function(call, error) list(call = call, error = error)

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
              'sigma must be small enough that the padded image fits in memory: border "mirror" pads the 1 x 1 image by ceiling(3 * sigma) = 805306368 pixels on every side')

  # ---- label functions

  # ---- breakTies, samplePixels and their tiled twins
)

test_that("every bad argument gets an error that names it, before any work", {
  for (case in argumentCases) {
    label <- paste(deparse(case$call), collapse = " ")
    expect_error(eval(case$call), case$error, fixed = TRUE, label = label)
  }
})
