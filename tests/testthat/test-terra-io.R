# Raster files in and out of the tiled functions.

# A two-layer GeoTIFF of doubles, placed and with a crs, so that a result's
# geometry can be checked; the second layer is `x`.
terraFixture <- function(nrow = 60L, ncol = 45L) {
  set.seed(11)
  x <- matrix(stats::rnorm(nrow * ncol), nrow, ncol)
  file <- tempfile(fileext = ".tif")
  raster <- terra::rast(list(terra::rast(2 * x), terra::rast(x)))
  terra::ext(raster) <- c(1000, 1000 + 2 * ncol, 5000, 5000 + 2 * nrow)
  terra::crs(raster) <- "EPSG:3857"
  names(raster) <- c("double", "plain")
  terra::writeRaster(raster, file, datatype = "FLT8S")
  list(x = x, file = file)
}

# The three ways a file is written, by name and options.
writerForms <- list(
  offsets = list(name = "out.tif", options = list(gdal = "COMPRESS=NONE"), compression = NA),
  pieces = list(name = "out.tif", options = list(), compression = "LZW"),
  vrt = list(name = "out.vrt", options = list(), compression = NA)
)

cellsOf <- function(file) terra::as.matrix(terra::rast(file), wide = TRUE)

withOptions <- function(values, expr) {
  old <- options(values)
  on.exit(options(old))
  expr
}

test_that("a raster layer is read by number or name, by the workers where it is a file", {
  skip_if_not_installed("terra")
  fixture <- terraFixture()
  on.exit(unlink(fixture$file))
  fresh <- function() terra::rast(fixture$file)
  cases <- list(
    list(what = "file name, layer number", reader = function() terraReader(fixture$file, 2), portable = TRUE),
    list(what = "file name, layer name", reader = function() terraReader(fixture$file, "plain"), portable = TRUE),
    list(what = "file-backed raster", reader = function() terraReader(fresh(), 2L), portable = TRUE),
    list(what = "one layer of it", reader = function() terraReader(fresh()[["plain"]]), portable = TRUE),
    list(what = "renamed layer", reader = function() {
      r <- fresh()
      names(r) <- c("a", "b")
      terraReader(r, "b")
    }, portable = TRUE),
    list(what = "in memory", reader = function() terraReader(terra::rast(fixture$x)), portable = FALSE),
    list(what = "computed", reader = function() terraReader(fresh() * 1, 2), portable = FALSE),
    list(what = "missing-value flag", reader = function() {
      r <- fresh()
      terra::NAflag(r) <- -99
      terraReader(r, 2)
    }, portable = FALSE),
    list(what = "scale and offset", reader = function() {
      r <- fresh()
      terra::scoff(r) <- cbind(c(1, 1), c(0, 0.5))
      terraReader(r, 2)
    }, portable = FALSE),
    list(what = "window", reader = function() {
      r <- fresh()
      terra::window(r) <- terra::ext(1000, 1060, 5000, 5080)
      terraReader(r, 2)
    }, portable = FALSE),
    list(what = "extent", reader = function() {
      r <- fresh()
      terra::ext(r) <- c(0, 45, 0, 60)
      terraReader(r, 2)
    }, portable = FALSE),
    list(what = "crs", reader = function() {
      r <- fresh()
      terra::crs(r) <- "EPSG:4326"
      terraReader(r, 2)
    }, portable = FALSE)
  )
  cacheBefore <- terra::gdalCache()
  for (case in cases) {
    reader <- case$reader()
    expect_identical(reader$source$access, if (case$portable) "portable" else "session", label = case$what)
    # Whatever the route, the cells are those that terra reads for the layer.
    cells <- terra::as.matrix(reader$raster, wide = TRUE)
    dimnames(cells) <- NULL
    expect_identical(tiledGaussianBlur(reader, 1, tileRows = 16L), gaussianBlur(cells, 1), label = case$what)
  }
  expect_identical(terra::gdalCache(), cacheBefore)
  # A portable reader travels as the normalised path and the file's band.
  ref <- terraReader(terra::rast(fixture$file)[[2]])$source$ref
  expect_identical(unclass(ref)[c("path", "band")], list(path = normalizePath(fixture$file), band = 2L))
  handle <- openSource(ref)
  expect_identical(handle$read(5:9, 3:7), fixture$x[5:9, 3:7])
  handle$close()
})

test_that("bad raster arguments are errors before any work", {
  skip_if_not_installed("terra")
  fixture <- terraFixture()
  existing <- tempfile(fileext = ".tif")
  file.create(existing)
  notADirectory <- tempfile()
  file.create(notADirectory)
  on.exit(unlink(c(fixture$file, existing, notADirectory)))
  cases <- list(
    list(quote(terraReader(file.path(tempdir(), "no-such-raster.tif"))), "does not exist"),
    list(quote(terraReader(fixture$file, 3)), "the raster has no layer 3 (it has 2)"),
    list(quote(terraReader(fixture$file, "nope")), "the raster has no layer named 'nope'"),
    list(quote(terraReader(fixture$file, 0)), "layer must be a positive whole number"),
    list(quote(terraReader(42)), "x must be a terra SpatRaster or the name of a raster file"),
    list(quote(terraWriter(file.path(tempdir(), "no-such-directory", "out.tif"))), "does not exist"),
    list(quote(terraWriter(file.path(notADirectory, "out.tif"))), "does not exist"),
    list(quote(terraWriter(existing)), "exists; use overwrite = TRUE to replace it"),
    list(quote(terraWriter(tempdir(), overwrite = TRUE)), "is a directory"),
    list(quote(terraWriter(tempfile(fileext = ".tif"), like = matrix(1))), "like must be NULL")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  # The target is checked again when the run starts, before any band.
  late <- tempfile(fileext = ".tif")
  writer <- terraWriter(late)
  file.create(late)
  on.exit(unlink(late), add = TRUE)
  expect_error(tiledGaussianBlur(terraReader(fixture$file, 2), 1, output = writer), "exists", fixed = TRUE)
  expect_identical(file.size(late), 0)
})

test_that("every form of the writer gives the whole-image result, placed like its input", {
  skip_if_not_installed("terra")
  fixture <- terraFixture()
  on.exit(unlink(fixture$file))
  reader <- terraReader(fixture$file, "plain")
  expected <- gaussianBlur(fixture$x, 1, wrap = FALSE)
  # The valid-mode result sits 3 cells (of 2 units) inside the input.
  placed <- c(xmin = 1006, xmax = 1084, ymin = 5006, ymax = 5114)
  for (form in names(writerForms)) {
    for (likeCase in c("like", "input", "none")) {
      directory <- tempfile()
      dir.create(directory)
      target <- file.path(directory, writerForms[[form]]$name)
      writer <- do.call(terraWriter, c(list(target, like = if (likeCase == "like") terra::rast(fixture$file)[[2]]),
                                       writerForms[[form]]$options))
      image <- if (likeCase == "none") fixture$x else reader
      label <- paste(form, likeCase)
      written <- tiledGaussianBlur(image, 1, wrap = FALSE, tileRows = 10L, output = writer)
      expect_s4_class(written, "SpatRaster")
      expect_identical(cellsOf(target), expected, label = label)
      back <- terra::rast(target)
      if (likeCase == "none") {
        expect_identical(as.vector(terra::ext(back)), c(xmin = 0, xmax = 39, ymin = 0, ymax = 54), label = label)
      } else {
        expect_identical(as.vector(terra::ext(back)), placed, label = label)
        expect_identical(terra::crs(back), terra::crs(terra::rast(fixture$file)), label = label)
        expect_identical(names(back), "plain", label = label)
      }
      # A header laid out before its rows were written claims no statistics.
      expect_false(any(grepl("STATISTICS_M(IN|AX)IMUM=nan", terra::describe(target), ignore.case = TRUE)),
                   label = label)
      compression <- regmatches(terra::describe(target), regexpr("COMPRESSION=[A-Z]+", terra::describe(target)))
      expect_identical(sub("COMPRESSION=", "", compression),
                       if (is.na(writerForms[[form]]$compression)) character(0) else writerForms[[form]]$compression,
                       label = label)
      # Only the file, and for a virtual raster the pieces it joins, remain.
      expect_identical(list.files(directory),
                       if (form == "vrt") c("out.pieces", "out.vrt") else "out.tif", label = label)
      unlink(directory, recursive = TRUE)
    }
  }
})

test_that("a failed run leaves nothing under the target's name, and a replaced file only when done", {
  skip_if_not_installed("terra")
  set.seed(5)
  x <- matrix(stats::rnorm(60 * 40), 60, 40)
  failing <- imageReader(function(rows, cols) {
    if (rows[length(rows)] > 45L) stop("disk gone")
    x[rows, cols, drop = FALSE]
  }, nrow(x), ncol(x))
  for (form in names(writerForms)) {
    directory <- tempfile()
    dir.create(directory)
    target <- file.path(directory, writerForms[[form]]$name)
    writer <- function(overwrite = FALSE) {
      do.call(terraWriter, c(list(target, overwrite = overwrite), writerForms[[form]]$options))
    }
    expect_error(tiledGaussianBlur(failing, 1, tileRows = 10L, output = writer()), "disk gone", label = form)
    expect_identical(list.files(directory, all.files = TRUE, no.. = TRUE), character(0), label = form)
    tiledGaussianBlur(x, 1, tileRows = 10L, output = writer())
    before <- cellsOf(target)
    expect_error(tiledGaussianBlur(failing, 1, tileRows = 10L, output = writer(overwrite = TRUE)), "disk gone",
                 label = form)
    expect_identical(cellsOf(target), before, label = form)
    tiledGaussianBlur(2 * x, 1, tileRows = 10L, output = writer(overwrite = TRUE))
    expect_identical(cellsOf(target), gaussianBlur(2 * x, 1), label = form)
    unlink(directory, recursive = TRUE)
  }
})

test_that("the uncompressed GeoTIFF lays its rows out where its header says", {
  skip_if_not_installed("terra")
  # Sizes around a strip of one row: a single row, a single column, and a
  # width whose rows pass 64 KB, beyond the 16-bit counts GDAL writes for
  # empty strips.
  for (size in list(c(1L, 7L), c(9L, 1L), c(5L, 8200L))) {
    x <- matrix(seq_len(prod(size)) / 7, size[1], size[2])
    target <- tempfile(fileext = ".tif")
    tiledBreakTies(x, 0, tileRows = 2L, output = terraWriter(target, gdal = "COMPRESS=NONE"))
    expect_identical(cellsOf(target), x, label = paste(size, collapse = " x "))
    unlink(target)
  }
})

test_that("rows land at their place in a classic TIFF and in a BigTIFF", {
  skip_if_not_installed("terra")
  x <- matrix(stats::runif(12 * 9), 12, 9)
  for (big in c(FALSE, TRUE)) {
    path <- tempfile(fileext = ".tif")
    start <- layOutStrips(resultPlace(NULL, 12, 9, 0, 0), path, "FLT8S", character(0), list(), big = big)
    expect_identical(tiffLayout(path)$big, big)
    ref <- structure(list(path = path, dataStart = start, rowBytes = 8 * 9), class = "quilvane_terra_offsets")
    # Two writers, as two workers would be, the later rows first.
    for (rows in list(8:12, 1:7)) {
      writer <- openSink(ref, list(index = 1L, rowOffset = rows[1] - 1L, nrow = length(rows)))
      writer$write(x[rows, , drop = FALSE], rows, 1:9)
      writer$close()
    }
    expect_identical(cellsOf(path), x, label = if (big) "BigTIFF" else "TIFF")
    unlink(path)
  }
})

test_that("workers read and write raster files themselves under parallel plans", {
  skip_if_not_installed("terra")
  skip_if(!identical(Sys.getenv("QUILVANE_PLAN_TESTS"), "true"), "plan tests run in the default build only")
  fixture <- terraFixture(90L, 70L)
  on.exit(unlink(fixture$file))
  oldPlan <- future::plan()
  on.exit(future::plan(oldPlan), add = TRUE)
  expected <- gaussianBlur(fixture$x, 1.5, wrap = FALSE)
  plans <- list(multisession = future::multisession, multicore = future::multicore)
  if (!future::supportsMulticore()) plans$multicore <- NULL
  for (planName in names(plans)) {
    future::plan(plans[[planName]], workers = 2)
    # A compressed GeoTIFF is joined from compressed pieces by copying their
    # strips, or, with quilvane.joinStrips = FALSE, written again by GDAL.
    for (form in c(names(writerForms), "rewritten")) {
      settings <- writerForms[[if (form == "rewritten") "pieces" else form]]
      directory <- tempfile()
      dir.create(directory)
      target <- file.path(directory, settings$name)
      reader <- terraReader(fixture$file, 2)
      writer <- withOptions(list(quilvane.joinStrips = form != "rewritten"),
                              do.call(terraWriter, c(list(target, like = reader), settings$options)))
      label <- paste(planName, form)
      expect_silent(tiledGaussianBlur(reader, 1.5, wrap = FALSE, tileRows = 8L, output = writer))
      expect_identical(cellsOf(target), expected, label = label)
      # A header laid out before its rows were written claims no statistics.
      expect_false(any(grepl("STATISTICS_M(IN|AX)IMUM=nan", terra::describe(target), ignore.case = TRUE)),
                   label = label)
      compression <- regmatches(terra::describe(target), regexpr("COMPRESSION=[A-Z]+", terra::describe(target)))
      expect_identical(sub("COMPRESSION=", "", compression),
                       if (is.na(settings$compression)) character(0) else settings$compression, label = label)
      unlink(directory, recursive = TRUE)
    }
    # An in-memory raster goes the other way, and says so.
    expect_message(inMemory <- tiledGaussianBlur(terraReader(terra::rast(fixture$x)), 1.5, tileRows = 8L),
                   "read in the calling session")
    expect_identical(inMemory, gaussianBlur(fixture$x, 1.5))
  }
})
