# Tiled runs against whole-image runs in one process: identical results for
# band heights that do not divide the image and bands thinner than the blur
# radius; readers, writers, band heights, errors and the terra round trip.
# The runs under parallel plans are in test-tiles-plans.R.

# Runs code under a future plan and puts the previous plan back.
underPlan <- function(strategy, code, ...) {
  previous <- future::plan(strategy, ...)
  on.exit(future::plan(previous), add = TRUE)
  code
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
    expectTiledIdentical(17L, 23L, 5L, 4L, sigmas = c(0.3, 1, 2.5, 4, 0, 1e-170, 0.1))
    expectTiledIdentical(31L, 12L, 31L, 5L, sigmas = c(1.7))
    expectTiledIdentical(3L, 2L, 1L, 1L, sigmas = c(1, 0.01))
    for (case in list(c(40, 30, 7), c(9, 300, 2), c(64, 3, 64))) {
      expectLabelSumsWithinBound(case[1], case[2], case[3])
    }
  })
})

test_that("a radius larger than the image costs what the whole-image blur costs, with the same bits", {
  # Each band reads its rows modulo the image size (or reflected) and all
  # columns, never a halo of columns: at sigma 1000 (radius 3000) a band of
  # 7 rows of the 100 x 100 image reads 6007 rows of 100 columns.
  set.seed(41)
  x <- matrix(rnorm(100 * 100), 100, 100)
  cases <- list(list(sigma = 1000, border = "wrap", tileRows = 7L),
                list(sigma = c(40, 3), border = "mirror", tileRows = 9L),
                list(sigma = c(2, 45), border = "reflect", tileRows = 30L),
                list(sigma = 60, border = "constant", tileRows = 40L))
  for (case in cases) {
    label <- paste(case$border, paste(case$sigma, collapse = "/"))
    expect_identical(tiledGaussianBlur(strictReader(x), case$sigma, case$border, na.rm = TRUE,
                                       tileRows = case$tileRows),
                     gaussianBlur(x, case$sigma, case$border, na.rm = TRUE), label = label)
  }
})

test_that("readers are asked for consecutive windows only and must return them whole", {
  x <- matrix(as.double(1:30), 5, 6)
  # A blur halo wraps around the edges and is read in pieces.
  asked <- list()
  handle <- list(read = function(rows, cols) {
    asked[[length(asked) + 1L]] <<- list(rows, cols)
    x[rows, cols, drop = FALSE]
  }, close = function() NULL)
  expect_identical(readWindow(handle, c(5L, 1L, 2L, 5L), c(6L, 1L)), x[c(5, 1, 2, 5), c(6, 1), drop = FALSE])
  expect_identical(asked, list(list(1:2, 1L), list(1:2, 6L), list(5L, 1L), list(5L, 6L)))
  # A full-width band in wrap mode is one read of the unique rows and columns.
  asked <- list()
  expect_identical(readWindow(handle, c(2:5, 1L), c(6L, 1:6, 1L)), x[c(2:5, 1), c(6, 1:6, 1)])
  expect_identical(asked, list(list(1:5, 1:6)))

  bad <- imageReader(function(rows, cols) x[rows, cols], 5, 6)
  expect_error(tiledLabelMoments(bad, 1L, tileRows = 1L),
               "band 1 (rows 1..1): the reader must return a 1 x 6 matrix for rows 1..1 and columns 1..6",
               fixed = TRUE)
})

test_that("a writer receives the bands in order, then finish, or abort on failure", {
  x <- matrix(as.double(1:35), 5, 7)
  log <- new.env()
  expect_identical(tiledLabelMoments(matrix(1L, 5, 7), 1L, tileRows = 3L), cbind(35, 70, 105))
  expect_identical(tiledBreakTies(x, 0, tileRows = 3L, output = recordingWriter(log)), "finished")
  expect_identical(log$calls, c("start 5 7 0 0", "write 1:3 1:7", "write 4:5 1:7"))
  log$calls <- NULL
  expect_error(tiledBreakTies(x, 0, tileRows = 3L, output = recordingWriter(log, failOn = 4L)),
               "band 2 (rows 4..5): disk full", fixed = TRUE)
  expect_identical(log$calls, c("start 5 7 0 0", "write 1:3 1:7", "abort"))
  log$calls <- NULL
  tiledGaussianBlur(matrix(0, 9, 10), 0.5, "valid", tileRows = 4L, output = recordingWriter(log))
  expect_identical(log$calls, c("start 5 6 2 2", "write 1:4 1:6", "write 5:5 1:6"))

  # A failing reader aborts the writer too, and a portable writer is called
  # in this session under the sequential plan.
  log$calls <- NULL
  failing <- imageReader(function(rows, cols) if (rows[1] > 3L) stop("read error") else x[rows, cols], 5, 7)
  expect_error(tiledBreakTies(failing, 0, tileRows = 3L, output = recordingWriter(log, portable = TRUE)),
               "band 2 (rows 4..5): read error", fixed = TRUE)
  expect_identical(log$calls, c("start 5 7 0 0", "write 1:3 1:7", "abort"))
})

test_that("bands are as tall as tileRows and the memory budget allow", {
  previous <- options(quilvane.bandBytes = NULL)
  on.exit(options(previous))
  log <- new.env()
  rowsWritten <- function(...) {
    log$calls <- NULL
    tiledBreakTies(matrix(1, 10, 20), 0, ..., output = recordingWriter(log))
    sub("write ([0-9:]+) .*", "\\1", log$calls[-1])
  }
  # One band of 10 x 20 input and output doubles takes 3200 bytes.
  cases <- list(
    list(budget = NULL, tileRows = 1024L, rows = "1:10"),
    list(budget = NULL, tileRows = 4L, rows = c("1:4", "5:8", "9:10")),
    list(budget = 8 * 40 * 3, tileRows = 1024L, rows = c("1:3", "4:6", "7:9", "10:10")),
    list(budget = 8 * 40 * 3, tileRows = 2L, rows = c("1:2", "3:4", "5:6", "7:8", "9:10")),
    list(budget = 1, tileRows = 1024L, rows = sprintf("%d:%d", 1:10, 1:10))
  )
  for (case in cases) {
    options(quilvane.bandBytes = case$budget)
    expect_identical(rowsWritten(tileRows = case$tileRows), case$rows,
                     label = sprintf("budget %s, tileRows %d", format(case$budget), case$tileRows))
  }
})

test_that("batches and the batches left by a kept run cover every band once, in order", {
  # Each case: bands, batches asked for, the bands a kept run holds (first,
  # last), and the batches expected after them, held ones included.
  cases <- list(
    list(nBands = 0L, nBatches = 4L, held = NULL, first = integer(0), last = integer(0)),
    list(nBands = 3L, nBatches = 8L, held = NULL, first = 1:3, last = 1:3),
    list(nBands = 10L, nBatches = 4L, held = NULL, first = c(1L, 3L, 6L, 8L), last = c(2L, 5L, 7L, 10L)),
    list(nBands = 10L, nBatches = 1L, held = NULL, first = 1L, last = 10L),
    # A resumed run: the held batches stay whole, the rest of every planned
    # batch is cut into runs of the bands still to do.
    list(nBands = 10L, nBatches = 4L, held = rbind(c(3L, 5L)), first = c(1L, 3L, 6L, 8L), last = c(2L, 5L, 7L, 10L)),
    list(nBands = 10L, nBatches = 2L, held = rbind(c(2L, 3L), c(8L, 9L)),
         first = c(1L, 2L, 4L, 6L, 8L, 10L), last = c(1L, 3L, 5L, 7L, 9L, 10L)),
    list(nBands = 6L, nBatches = 3L, held = rbind(c(1L, 2L), c(3L, 4L), c(5L, 6L)), first = c(1L, 3L, 5L),
         last = c(2L, 4L, 6L))
  )
  for (case in cases) {
    label <- sprintf("%d bands in %d batches, %d held", case$nBands, case$nBatches, NROW(case$held))
    batches <- planBatches(case$nBands, case$nBatches)
    held <- if (!is.null(case$held)) {
      list(firstBand = case$held[, 1], lastBand = case$held[, 2],
           piece = lapply(seq_len(nrow(case$held)), function(k) list(file = sprintf("piece-%d", k))))
    }
    left <- remainingBatches(batches, held)
    expect_identical(left$batches, data.frame(firstBand = case$first, lastBand = case$last), label = label)
    covered <- unlist(Map(seq.int, left$batches$firstBand, left$batches$lastBand))
    expect_identical(as.integer(covered), seq_len(case$nBands), label = label)
    # The held batches keep their pieces; the others have none yet.
    isHeld <- left$batches$firstBand %in% held$firstBand
    expect_identical(vapply(left$pieces, is.null, logical(1)), !isHeld, label = label)
    expect_identical(left$pieces[isHeld], if (is.null(held)) list() else held$piece[order(held$firstBand)],
                     label = label)
  }
})

test_that("portable readers and writers travel with what they use", {
  # A reader made at the top level takes the objects it names along.
  image <- matrix(as.double(1:60), 6, 10)
  assign("quilvanePortableImage", image, envir = globalenv())
  on.exit(rm("quilvanePortableImage", envir = globalenv()))
  read <- eval(quote(function(rows, cols) quilvanePortableImage[rows, cols, drop = FALSE]), globalenv())
  reader <- imageReader(read, 6, 10, portable = TRUE)
  rm("quilvanePortableImage", envir = globalenv())
  on.exit()
  expect_identical(tiledGaussianBlur(reader, 1, tileRows = 4L), gaussianBlur(image, 1))
  # A portable writer's folder comes from its enclosing environment.
  folder <- tempfile()
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE), add = TRUE)
  writer <- local({
    where <- folder
    imageWriter(function(block, rows, cols) saveRDS(block, file.path(where, sprintf("%04d.rds", rows[1]))),
                finish = function() sort(list.files(folder, full.names = TRUE)), portable = TRUE)
  })
  files <- tiledGaussianBlur(image, 1, tileRows = 4L, output = writer)
  expect_identical(basename(files), c("0001.rds", "0005.rds"))
  expect_identical(do.call(rbind, lapply(files, readRDS)), gaussianBlur(image, 1))
})

test_that("progress is reported once per band", {
  # Progress is signalled only where progressr is enabled (by default in
  # interactive sessions).
  previous <- options(progressr.enable = TRUE)
  on.exit(options(previous))
  updates <- 0
  withCallingHandlers(
    tiledLabelSums(matrix(1L, 7, 5), matrix(1, 7, 5), 1L, tileRows = 2L),
    progression = function(p) if (identical(p$type, "update")) updates <<- updates + p$amount)
  expect_identical(updates, 4)
})

test_that("bad arguments are refused with clear errors", {
  mask <- matrix(TRUE, 4, 5)
  cases <- list(
    list(quote(tileGrid(3, 4, 0)), "tileRows must be a single whole number from 1 to 2147483647"),
    list(quote(tileGrid(-1, 4, 2)), "nrow must be a single whole number >= 0"),
    list(quote(tiledLabelMoments(1:4)),
         "labels must be a matrix, a terra SpatRaster or an imageReader() such as terraReader() (it is an integer vector of length 4)"),
    list(quote(tiledLabelMoments(strictReader(matrix(1L, 2, 2)))), "nLabels must be given when labels is an imageReader()"),
    list(quote(tiledLabelSums(matrix(1L, 2, 2), matrix(1, 2, 3))),
         "labels and values must have the same dim (labels is 2 x 2, values is 2 x 3)"),
    list(quote(tiledSamplePixels(mask, 0.5, 1, rowEnd = 5L)), "the window must lie inside the mask"),
    list(quote(tiledGaussianBlur(matrix(0, 4, 4), 1, wrap = NA)), "wrap must be TRUE or FALSE"),
    list(quote(tiledGaussianBlur(matrix(0, 4, 4), Inf)), "sigma must be one or two finite numbers >= 0"),
    list(quote(tiledGaussianBlur(matrix(0, 0, 4), 1)), "image is smaller than the blur kernel"),
    list(quote(tiledBreakTies(matrix(0, 2, 2), 1e-6, output = 42)),
         "output must be NULL, a file name or an imageWriter() such as terraWriter() (it is a double vector of length 1)"),
    list(quote(tiledBreakTies(matrix(0, 2, 2), 1e-6, tileRows = 0)), "tileRows must be a single whole number from 1 to 2147483647"),
    list(quote(tiledGaussianBlur(matrix(0, 2, 2), 1, tileCols = 4)), "unused argument (tileCols = 4)"),
    list(quote(tiledLabelSums(matrix(1L, 2, 2), matrix(1, 2, 2), tileRows = 1.5)),
         "tileRows must be a single whole number from 1 to 2147483647"),
    list(quote(tiledSamplePixels(mask, 0.5, 1, tileRows = NA)), "tileRows must be a single whole number from 1 to 2147483647"),
    list(quote(imageReader(function(rows, cols) NULL, 2, 2, portable = NA)), "portable must be TRUE or FALSE"),
    list(quote(imageWriter(function(block, rows, cols) NULL, portable = "yes")), "portable must be TRUE or FALSE")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  }
  expect_identical(tiledSamplePixels(mask, 0.5, 1, rowStart = 3L, rowEnd = 2L), integer(0))
  # Images without pixels have no bands, and the results of the whole image.
  for (size in list(c(0L, 5L), c(3L, 0L))) {
    labels <- matrix(1L, size[1], size[2])
    values <- matrix(1, size[1], size[2])
    label <- paste(size, collapse = " x ")
    expect_identical(tiledLabelMoments(labels, 2L), labelMoments(labels, 2L), label = label)
    expect_identical(tiledLabelSums(labels, values, 2L), labelSums(labels, values, 2L), label = label)
    expect_identical(tiledBreakTies(values, 1), breakTies(values, 1), label = label)
    expect_identical(tiledSamplePixels(labels == 1L, 0.5, 1), integer(0), label = label)
  }
  # Bad sizes are refused before the writer is started.
  log <- new.env()
  expect_error(tiledGaussianBlur(matrix(0, 4, 4), 1, tileRows = 0, output = recordingWriter(log)), "tileRows")
  expect_error(tiledGaussianBlur(matrix(0, 4, 4), 2, "valid", output = recordingWriter(log)),
               "image is smaller than the blur kernel")
  expect_null(log$calls)
  # Both blurs refuse the same sigmas with the same error, each under its
  # own name.
  for (sigma in list(-1, NA, 2^29, "1")) {
    expect_identical(outcome(tiledGaussianBlur(matrix(0, 4, 4), sigma)), outcome(gaussianBlur(matrix(0, 4, 4), sigma)))
  }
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
  expect_identical(rasterCells(tiledBreakTies(reader, 0, tileRows = 5L)), x)
  expect_identical(tiledLabelMoments(terraReader(labelFile), 5L, tileRows = 6L),
                   labelMoments(labels, 5L))

  written <- tiledGaussianBlur(reader, 1, "valid", tileRows = 6L,
                               output = terraWriter(output, like = reader, datatype = "FLT8S"))
  expect_s4_class(written, "SpatRaster")
  back <- terra::rast(output)
  expect_identical(terra::as.matrix(back, wide = TRUE), gaussianBlur(x, 1, "valid"))
  # The valid-mode result sits 3 cells inside the input.
  expect_identical(as.vector(terra::ext(back)), c(xmin = 103, xmax = 114, ymin = 53, ymax = 70))
})
