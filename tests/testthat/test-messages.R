# Errors and warnings name the exported function the user called, say what
# was passed, and never show an internal helper's call.

test_that("every error names the function that was called and what it was given", {
  mask <- matrix(TRUE, 3, 4)
  cases <- list(
    list(quote(gaussianBlur(matrix(1, 4, 4), -1)), "^\\[gaussianBlur\\] sigma must be .*, not -1$"),
    list(quote(gaussianBlur(matrix(1, 4, 4), 1, border = "foo")), '^\\[gaussianBlur\\] border must be .*, not "foo"$'),
    list(quote(gaussianBlur(array(0, c(4, 4, 1, 3)), 1)),
         "^\\[gaussianBlur\\] image must be .*, not a 4 x 4 x 1 x 3 double array; .*drop the z dimension"),
    list(quote(gaussianBlur(1:10, 1)), "^\\[gaussianBlur\\] image .*, not an integer vector of length 10; .*give it a dim"),
    list(quote(gaussianBlur(matrix(0, 3, 3), 5, "valid")),
         "^\\[gaussianBlur\\] image is smaller than the blur kernel: the image is 3 x 3, the kernel 31 x 31"),
    list(quote(tiledGaussianBlur(matrix(0, 5, 2), c(0, 1), "valid")),
         "^\\[tiledGaussianBlur\\] image is smaller than the blur kernel: the image is 5 x 2, the kernel 1 x 7"),
    list(quote(tiledGaussianBlur(list(), 1)), "^\\[tiledGaussianBlur\\] image must be .*terraReader"),
    list(quote(tiledGaussianBlur(matrix(0, 4, 4), 1, tileRows = 0)), "^\\[tiledGaussianBlur\\] tileRows must be .*, not 0$"),
    list(quote(samplePixels(mask, 0.5)), "^\\[samplePixels\\] seed is missing: give a single finite number"),
    list(quote(tiledSamplePixels(mask, 0.5)), "^\\[tiledSamplePixels\\] seed is missing"),
    list(quote(samplePixels(mask, 2, 1)), "^\\[samplePixels\\] prob must be .*, not 2$"),
    # An error of the routine itself is named too.
    list(quote(samplePixels(mask, 1, 0, rowStart = 0L)), "^\\[samplePixels\\] window rows 0 to 3"),
    list(quote(breakTies(matrix(1, 2, 2), "a")), "^\\[breakTies\\] epsilon must be"),
    list(quote(labelSums(1:3, 1:2)), "^\\[labelSums\\] labels and values must have the same length"),
    list(quote(labelMoments(matrix(0.5, 2, 2))), "^\\[labelMoments\\] "),
    list(quote(tileGrid(-1, 2, 1, 1)), "^\\[tileGrid\\] ")
  )
  for (case in cases) {
    cond <- catchCondition(eval(case[[1]]))
    label <- deparse(case[[1]])
    expect_s3_class(cond, "error")
    expect_match(conditionMessage(cond), case[[2]], label = label)
    expect_null(conditionCall(cond), label = label)
  }
})

test_that("a warning names the function too, and keeps its class", {
  w <- catchCondition(gaussianBlur(matrix(0, 4, 4), 1, wrap = TRUE))
  expect_s3_class(w, "warning")
  expect_match(conditionMessage(w), "^\\[gaussianBlur\\] wrap is deprecated")
  expect_null(conditionCall(w))
})

test_that("a function run by another leaves the name to the one the user called", {
  skip_if_not_installed("terra")
  file <- tempfile(fileext = ".tif")
  on.exit(unlink(file))
  terra::writeRaster(terra::rast(matrix(1, 6, 5)), file)
  raster <- terra::rast(file)
  old <- terra::terraOptions(print = FALSE)$todisk
  terra::terraOptions(todisk = TRUE)
  on.exit(terra::terraOptions(todisk = old), add = TRUE)
  # Band by band through the tiled blur, whose own checks find the fault.
  cond <- catchCondition(gaussianBlur(raster, 5, "valid"))
  expect_match(conditionMessage(cond), "^\\[gaussianBlur\\] image is smaller than the blur kernel")
  # The next call is named afresh.
  expect_match(conditionMessage(catchCondition(tiledGaussianBlur(raster, -1))), "^\\[tiledGaussianBlur\\] sigma")
})
