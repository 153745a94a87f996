# Tiled runs against whole-image runs: identical results, under the
# sequential plan and a multisession plan, for tile sizes that do not divide
# the image and tiles smaller than the blur radius; readers, writers and the
# terra round trip.

# Runs code under a future plan and puts the previous plan back.
underPlan <- function(strategy, code, ...) {
  previous <- future::plan(strategy, ...)
  on.exit(future::plan(previous), add = TRUE)
  code
}

# The whole-image result, or the error message when the whole-image call
# fails, so that failures are compared too.
outcome <- function(expr) tryCatch(expr, error = function(e) conditionMessage(e))

# A reader over a matrix that fails unless asked for consecutive windows
# inside the image, as a file reader needs.
strictReader <- function(x) {
  imageReader(function(rows, cols) {
    stopifnot(all(diff(rows) == 1L), all(diff(cols) == 1L), rows[1] >= 1L, cols[1] >= 1L,
              rows[length(rows)] <= nrow(x), cols[length(cols)] <= ncol(x))
    x[rows, cols, drop = FALSE]
  }, nrow(x), ncol(x))
}

randomImage <- function(nrow, ncol) {
  x <- matrix(stats::rnorm(nrow * ncol), nrow, ncol)
  x[sample(length(x), 3)] <- c(NA, NaN, Inf)
  x
}

# Every tiled kernel against its whole-image call on one image size and tile
# size; blur for each sigma in both modes, from a matrix and from a reader.
expectTiledIdentical <- function(nrow, ncol, tileRows, tileCols, sigmas) {
  label <- sprintf("%d x %d image, %d x %d tiles", nrow, ncol, tileRows, tileCols)
  x <- randomImage(nrow, ncol)
  labels <- matrix(sample(c(-1:6, NA), nrow * ncol, replace = TRUE), nrow, ncol)
  values <- matrix(as.double(sample(-1000:1000, nrow * ncol, replace = TRUE)), nrow, ncol)
  expect_identical(tiledLabelMoments(labels, NULL, tileRows, tileCols), labelMoments(labels), label = label)
  expect_identical(tiledLabelMoments(strictReader(labels), 4L, tileRows, tileCols), labelMoments(labels, 4L),
                   label = label)
  expect_identical(tiledLabelSums(labels, values, NULL, tileRows, tileCols), labelSums(labels, values),
                   label = label)
  expect_identical(tiledLabelSums(strictReader(labels), strictReader(values), 9L, tileRows, tileCols),
                   labelSums(labels, values, 9L), label = label)

  for (sigma in sigmas) for (wrap in c(TRUE, FALSE)) {
    caseLabel <- sprintf("%s, sigma %g, wrap %s", label, sigma, wrap)
    whole <- outcome(gaussianBlur(x, sigma, wrap))
    expect_identical(outcome(tiledGaussianBlur(x, sigma, wrap, tileRows, tileCols)), whole, label = caseLabel)
    expect_identical(outcome(tiledGaussianBlur(strictReader(x), sigma, wrap, tileRows, tileCols)), whole,
                     label = caseLabel)
  }
  ties <- round(x * 2) / 2
  expect_identical(tiledBreakTies(strictReader(ties), 1e-3, tileRows, tileCols),
                   breakTies(ties, 1e-3), label = label)
  mask <- x > -0.5
  windows <- list(c(1L, nrow, 1L, ncol), c(2L, nrow - 1L, 3L, ncol), c(3L, 2L, 1L, ncol))
  for (w in windows) {
    whole <- samplePixels(mask, 0.4, 42, rowStart = w[1], rowEnd = w[2], colStart = w[3], colEnd = w[4])
    expect_identical(tiledSamplePixels(strictReader(mask), 0.4, 42, w[1], w[2], w[3], w[4], tileRows, tileCols),
                     whole, label = paste(label, "window", paste(w, collapse = " ")))
  }
}

test_that("tileGrid covers the image once, band by band, with smaller last tiles", {
  cases <- list(c(7, 10, 3, 4), c(6, 8, 3, 4), c(1, 1, 5, 5), c(5, 0, 2, 2))
  for (case in cases) {
    grid <- tileGrid(case[1], case[2], case[3], case[4])
    covered <- matrix(0L, case[1], case[2])
    for (k in seq_len(nrow(grid))) {
      rows <- grid$rowOffset[k] + seq_len(grid$nrow[k])
      cols <- grid$colOffset[k] + seq_len(grid$ncol[k])
      covered[rows, cols] <- covered[rows, cols] + 1L
    }
    label <- paste(case, collapse = " ")
    expect_true(all(covered == 1L), label = label)
    expect_identical(order(grid$rowOffset, grid$colOffset), seq_len(nrow(grid)), label = label)
    expect_true(all(grid$nrow <= case[3] & grid$ncol <= case[4]), label = label)
  }
  expect_identical(tileGrid(7, 10, 3, 4),
                   data.frame(rowOffset = rep(c(0L, 3L, 6L), each = 3), colOffset = rep(c(0L, 4L, 8L), 3),
                              nrow = rep(c(3L, 3L, 1L), each = 3), ncol = rep(c(4L, 4L, 2L), 3)))
})

test_that("tiled kernels equal the whole-image kernels under the sequential plan", {
  set.seed(20261220)
  underPlan(future::sequential, {
    # sigma 2.5 and 4 have radii 8 and 12, beyond the tile size; at sigma 4
    # the valid mode has nothing left of 17 rows, in both runs.
    expectTiledIdentical(17L, 23L, 5L, 4L, sigmas = c(0.3, 1, 2.5, 4, 0, -0.2, NaN, NA))
    expectTiledIdentical(31L, 12L, 31L, 5L, sigmas = c(1.7))
    expectTiledIdentical(3L, 2L, 1L, 1L, sigmas = c(1, 0.01))
  })
})

test_that("tiled kernels equal the whole-image kernels under a multisession plan", {
  # Starting worker sessions takes seconds; R CMD check leaves it to the
  # suite's own runs, whose workers find the package through R_LIBS.
  skip_on_cran()
  set.seed(1)
  underPlan(future::multisession, workers = 2, {
    expectTiledIdentical(19L, 14L, 6L, 5L, sigmas = c(2))
  })
})

test_that("readers are asked for consecutive windows only and must return them whole", {
  x <- matrix(as.double(1:30), 5, 6)
  # A blur halo wraps around the edges and is read in pieces.
  asked <- list()
  reader <- imageReader(function(rows, cols) {
    asked[[length(asked) + 1L]] <<- list(rows, cols)
    x[rows, cols, drop = FALSE]
  }, 5, 6)
  expect_identical(readPixels(reader, c(5L, 1L, 2L, 5L), c(6L, 1L)), x[c(5, 1, 2, 5), c(6, 1), drop = FALSE])
  expect_identical(asked, list(list(1:2, 1L), list(1:2, 6L), list(5L, 1L), list(5L, 6L)))

  bad <- imageReader(function(rows, cols) x[rows, cols], 5, 6)
  expect_error(tiledLabelMoments(bad, 1L, tileRows = 1L, tileCols = 6L),
               "the reader must return a 1 x 6 matrix for rows 1..1 and columns 1..6", fixed = TRUE)
})

test_that("a writer receives the tiles band by band, then finish, or abort on failure", {
  x <- matrix(as.double(1:35), 5, 7)
  calls <- character(0)
  record <- function(fail = FALSE) {
    imageWriter(start = function(nrow, ncol, rowOffset, colOffset) {
      calls <<- c(calls, sprintf("start %d %d %d %d", nrow, ncol, rowOffset, colOffset))
    }, write = function(block, rows, cols) {
      if (fail && length(calls) == 3L) stop("disk full")
      calls <<- c(calls, sprintf("write %d:%d %d:%d", rows[1], rows[length(rows)], cols[1], cols[length(cols)]))
    }, finish = function() "finished", abort = function() calls <<- c(calls, "abort"))
  }
  expect_identical(tiledLabelMoments(matrix(1L, 5, 7), 1L, tileRows = 3L, tileCols = 4L), cbind(35, 70, 105))
  expect_identical(tiledBreakTies(x, 0, tileRows = 3L, tileCols = 4L, output = record()), "finished")
  expect_identical(calls, c("start 5 7 0 0", "write 1:3 1:4", "write 1:3 5:7", "write 4:5 1:4", "write 4:5 5:7"))
  calls <- character(0)
  expect_error(tiledBreakTies(x, 0, tileRows = 3L, tileCols = 4L, output = record(fail = TRUE)), "disk full")
  expect_identical(calls, c("start 5 7 0 0", "write 1:3 1:4", "write 1:3 5:7", "abort"))
  calls <- character(0)
  tiledGaussianBlur(matrix(0, 9, 10), 0.5, wrap = FALSE, tileRows = 4L, output = record())
  expect_identical(calls[1:2], c("start 5 6 2 2", "write 1:4 1:4"))
})

test_that("progress is reported once per tile", {
  # Progress is signalled only where progressr is enabled (by default in
  # interactive sessions).
  previous <- options(progressr.enable = TRUE)
  on.exit(options(previous))
  updates <- 0
  withCallingHandlers(
    tiledLabelSums(matrix(1L, 7, 5), matrix(1, 7, 5), 1L, tileRows = 2L, tileCols = 3L),
    progression = function(p) if (identical(p$type, "update")) updates <<- updates + p$amount)
  expect_identical(updates, 8)
})

test_that("bad arguments are refused with clear errors", {
  mask <- matrix(TRUE, 4, 5)
  cases <- list(
    list(quote(tileGrid(3, 4, 0)), "tileRows must be a positive whole number"),
    list(quote(tileGrid(-1, 4, 2)), "nrow must be a non-negative whole number"),
    list(quote(tiledLabelMoments(1:4)), "labels must be a matrix or an imageReader()"),
    list(quote(tiledLabelMoments(strictReader(matrix(1L, 2, 2)))), "nLabels must be given when labels is an imageReader()"),
    list(quote(tiledLabelSums(matrix(1L, 2, 2), matrix(1, 2, 3))), "labels and values must have the same size"),
    list(quote(tiledSamplePixels(mask, 0.5, 1, rowEnd = 5L)), "the window must lie inside the mask"),
    list(quote(tiledGaussianBlur(matrix(0, 4, 4), 1, wrap = NA)), "wrap must be TRUE or FALSE"),
    list(quote(tiledGaussianBlur(matrix(0, 4, 4), Inf)), "sigma must be finite"),
    list(quote(tiledGaussianBlur(matrix(0, 0, 4), 1)), "image is smaller than the blur kernel"),
    list(quote(tiledBreakTies(matrix(0, 2, 2), 1e-6, output = "file.tif")), "output must be NULL or an imageWriter()")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  }
  expect_identical(tiledSamplePixels(mask, 0.5, 1, rowStart = 3L, rowEnd = 2L), integer(0))
  # A sigma that the blur refuses gives the blur's own error.
  expect_identical(conditionMessage(catchCondition(tiledGaussianBlur(matrix(0, 4, 4), -1))),
                   conditionMessage(catchCondition(gaussianBlur(matrix(0, 4, 4), -1))))
})

test_that("sampled indices of a mask beyond the 32-bit range are exact doubles", {
  # A reader serves a mask of 2^31 + 2^16 pixels without storing it; only
  # the last column is set, sampled in a window of the last two columns.
  nrow <- 65536L
  ncol <- 32769L
  reader <- imageReader(function(rows, cols) {
    matrix(rep(cols == ncol, each = length(rows)), length(rows), length(cols))
  }, nrow, ncol)
  last <- samplePixels(matrix(TRUE, 8L, 1L), 0.5, 3, colOffset = ncol - 1L)
  expect_gt(length(last), 0L)
  picked <- tiledSamplePixels(reader, 0.5, 3, rowStart = 1L, rowEnd = 8L, colStart = ncol - 1L,
                              tileRows = 3L)
  expect_type(picked, "double")
  expect_identical(picked, last + (ncol - 1) * nrow)
})

test_that("a GeoTIFF goes through a terra reader and writer unchanged", {
  skip_if_not_installed("terra")
  set.seed(7)
  x <- matrix(stats::rnorm(23 * 17), 23, 17)
  labels <- matrix(sample(0:5, 23 * 17, replace = TRUE), 23, 17)
  input <- tempfile(fileext = ".tif")
  labelFile <- tempfile(fileext = ".tif")
  output <- tempfile(fileext = ".tif")
  on.exit(unlink(c(input, labelFile, output)))
  terra::writeRaster(terra::rast(x, extent = terra::ext(100, 117, 50, 73)), input, datatype = "FLT8S")
  terra::writeRaster(terra::rast(labels), labelFile, datatype = "INT4S")
  reader <- terraReader(input)
  expect_identical(readPixels(reader, 3:7, 2:4), x[3:7, 2:4])
  expect_identical(tiledLabelMoments(terraReader(labelFile), 5L, tileRows = 6L, tileCols = 5L),
                   labelMoments(labels, 5L))

  written <- tiledGaussianBlur(reader, 1, wrap = FALSE, tileRows = 6L, tileCols = 5L,
                               output = terraWriter(output, like = reader))
  expect_s4_class(written, "SpatRaster")
  back <- terra::rast(output)
  expect_identical(terra::as.matrix(back, wide = TRUE), gaussianBlur(x, 1, wrap = FALSE))
  # The valid-mode result sits 3 cells inside the input.
  expect_identical(as.vector(terra::ext(back)), c(xmin = 103, xmax = 114, ymin = 53, ymax = 70))
})
