# How a worker reads a raster file's bands: the cells of a window row by
# row and by columns, the SpatRaster it keeps between batches, and GDAL's
# block cache while it reads.

# A 37 x 29 layer of `datatype` with missing cells, written in strips
# (terra's default) or in 16 x 16 tiles; `cells` as terra reads them, as
# doubles.
readerFixture <- function(datatype, tiled = FALSE) {
  set.seed(5)
  integer <- startsWith(datatype, "INT")
  x <- matrix(if (integer) as.double(sample(0:100, 37 * 29, TRUE)) else stats::rnorm(37 * 29), 37, 29)
  x[c(1, 40, 37 * 29)] <- NA
  file <- tempfile(fileext = ".tif")
  gdal <- if (tiled) c("TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16") else character(0)
  terra::writeRaster(terra::rast(x), file, datatype = datatype, gdal = gdal)
  # terra 1.9 gives an integer layer's cells as integers; the reader gives
  # doubles of the same values.
  cells <- unname(terra::as.matrix(terra::rast(file), wide = TRUE))
  storage.mode(cells) <- "double"
  list(file = file, cells = cells)
}

test_that("a window is read as terra reads it, by columns and row by row, at the edges and inside", {
  skip_if_not_installed("terra")
  # Halos padded at the top and the bottom edge (repeated and reversed rows),
  # a band inside, columns whole or a run of them.
  windows <- list(list(rows = c(2L, 1L, 1:6), cols = 1:29),
                  list(rows = c(33:37, 37L, 36L), cols = 1:29),
                  list(rows = 10:25, cols = 1:29),
                  list(rows = 10:25, cols = 7:20))
  cases <- expand.grid(datatype = c("INT1U", "INT2S", "INT4S", "FLT4S", "FLT8S"), tiled = c(FALSE, TRUE),
                       chunk = c(NA, 29 * 2), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    fixture <- readerFixture(case$datatype, case$tiled)
    label <- sprintf("%s, %s, %s", case$datatype, if (case$tiled) "tiles" else "strips",
                     if (is.na(case$chunk)) "one read" else "blocks of 2 rows")
    old <- options(quilvane.columnReadCells = if (!is.na(case$chunk)) case$chunk)
    handle <- openSource(terraReader(fixture$file)$source$ref)
    for (w in windows) {
      expected <- fixture$cells[w$rows, w$cols, drop = FALSE]
      byColumn <- readWindow(handle, w$rows, w$cols)
      byRow <- readWindow(handle, w$rows, w$cols, byRow = TRUE)
      expect_true(is.double(byColumn) && is.double(byRow), label = label)
      expectCellsIdentical(byColumn, expected, label = label)
      expectCellsIdentical(byRow, t(expected), label = label)
    }
    handle$close()
    options(old)
    unlink(fixture$file)
  }
})

test_that("cellsByColumn moves the bits of every cell, missing values and their payloads included", {
  cells <- c(1.5, NA, NaN, -0, Inf, -Inf, 2^-1074, .Machine$double.xmax)
  for (shape in list(c(2L, 4L), c(4L, 2L), c(1L, 8L), c(8L, 1L))) {
    byColumn <- .Call("_quilvane_cellsByColumn", cells, shape[1], shape[2])
    expect_identical(bits(byColumn), bits(t(matrix(cells, shape[2], shape[1]))))
  }
  # Taller and wider than the routine's tiles of 16 x 64 cells, with ragged
  # ends.
  cells <- as.double(seq_len(70 * 150))
  expect_identical(.Call("_quilvane_cellsByColumn", cells, 70L, 150L), t(matrix(cells, 150, 70)))
  expect_identical(.Call("_quilvane_cellsByColumn", numeric(0), 0L, 3L), matrix(0, 0, 3))
})

test_that("a worker takes its kept raster again only for the same layer of the same, unchanged file", {
  skip_if_not_installed("terra")
  first <- readerFixture("FLT8S")
  second <- readerFixture("INT2S", tiled = TRUE)
  on.exit(unlink(c(first$file, second$file)))
  refOf <- function(file) terraReader(file)$source$ref
  readAll <- function(ref) {
    handle <- openSource(ref)
    on.exit(handle$close())
    readWindow(handle, seq_len(37), seq_len(29))
  }
  expectCellsIdentical(readAll(refOf(first$file)), first$cells)
  kept <- keptRasters$entries[[keptRasterKey(refOf(first$file))]]$raster
  expect_true(inherits(kept, "SpatRaster"))
  # The next batch takes the same SpatRaster, and gives it back on close.
  handle <- openSource(refOf(first$file))
  expect_null(keptRasters$entries[[keptRasterKey(refOf(first$file))]])
  # A second handle on the same layer while the first reads gets its own.
  other <- takeKeptRaster(refOf(first$file))$raster
  expect_false(identical(other, kept))
  handle$close()
  expect_identical(takeKeptRaster(refOf(first$file))$raster, kept)
  # Another file, and the file written anew (another type and missing-value
  # flag): each read as terra reads it afresh.
  expectCellsIdentical(readAll(refOf(second$file)), second$cells)
  expectCellsIdentical(readAll(refOf(first$file)), first$cells)
  kept <- keptRasters$entries[[keptRasterKey(refOf(first$file))]]$raster
  terra::writeRaster(terra::rast(round(first$cells * 10)), first$file, datatype = "INT2S", NAflag = -99,
                     overwrite = TRUE)
  rewritten <- unname(terra::as.matrix(terra::rast(first$file), wide = TRUE))
  storage.mode(rewritten) <- "double"
  expect_false(identical(takeKeptRaster(refOf(first$file))$raster, kept))
  expectCellsIdentical(readAll(refOf(first$file)), rewritten)
  expectCellsIdentical(rewritten, round(first$cells * 10))
  # A file that is gone is an error, as a first open of it is.
  ref <- refOf(second$file)
  expectCellsIdentical(readAll(ref), second$cells)
  unlink(second$file)
  expect_error(suppressWarnings(openSource(ref)))
})

test_that("GDAL's cache holds two rows of a file's blocks and a band while a band is read, and gets its size back", {
  skip_if_not_installed("terra")
  strips <- readerFixture("INT2S")
  tiles <- readerFixture("FLT8S", tiled = TRUE)
  on.exit(unlink(c(strips$file, tiles$file)))
  expect_identical(fileBlocks(terra::rast(strips$file))[c("cols", "bytes")], list(cols = 29, bytes = 2))
  expect_identical(fileBlocks(terra::rast(tiles$file)), list(rows = 16, cols = 16, bytes = 8))
  expect_null(fileBlocks(terra::rast(matrix(1, 2, 2))))
  before <- terra::gdalCache()
  old <- options(quilvane.gdalCache = 1)
  on.exit(options(old), add = TRUE)
  handle <- openSource(terraReader(tiles$file)$source$ref)
  expect_identical(as.numeric(terra::gdalCache()), 1)
  rows <- readWindow(handle, 1:20, 1:29, byRow = TRUE)
  # Two rows of tiles 16 high across 29 columns (at most three tiles) of
  # doubles, a band of results of the window's 20 x 29 beside them, and 8 MB
  # to spare.
  expect_identical(as.numeric(terra::gdalCache()), ceiling((2 * 16 * 48 * 8 + 8 * 20 * 29) / 2^20) + 8)
  handle$close()
  expect_identical(terra::gdalCache(), before)
  expectCellsIdentical(rows, t(tiles$cells[1:20, ]))
})
