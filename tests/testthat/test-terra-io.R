# Raster files in and out of the tiled functions.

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
    expect_identical(reader$source$access, if (case$portable) "portable" else "caller", label = case$what)
    # Whatever the route, the cells are those that terra reads for the layer.
    cells <- terra::as.matrix(reader$raster, wide = TRUE)
    dimnames(cells) <- NULL
    blurred <- tiledGaussianBlur(reader, 1, tileRows = 16L)
    expect_identical(rasterCells(blurred), gaussianBlur(cells, 1), label = case$what)
    expect_true(terra::compareGeom(blurred, reader$raster, stopOnError = FALSE), label = case$what)
    expect_identical(names(blurred), names(reader$raster), label = case$what)
  }
  expect_identical(terra::gdalCache(), cacheBefore)
  # A portable reader travels as the normalised path and the file's band.
  ref <- terraReader(terra::rast(fixture$file)[[2]])$source$ref
  expect_identical(unclass(ref)[c("path", "band")], list(path = normalizePath(fixture$file), band = 2L))
  handle <- openSource(ref)
  expect_identical(handle$read(5:9, 3:7), fixture$x[5:9, 3:7])
  handle$close()
})

test_that("a reader reads every layer by default, as terra::rast() does, and the tiled blur writes them all", {
  skip_if_not_installed("terra")
  logo <- system.file("ex/logo.tif", package = "terra")
  skip_if_not(file.exists(logo), "terra's example file ex/logo.tif is not there")
  raster <- terra::rast(logo)
  cases <- list(
    list(layer = NULL, names = c("red", "green", "blue")),
    list(layer = 2, names = "green"),
    list(layer = c("blue", "red"), names = c("blue", "red"))
  )
  for (case in cases) {
    reader <- if (is.null(case$layer)) terraReader(logo) else terraReader(logo, case$layer)
    label <- paste(case$names, collapse = " ")
    expect_identical(reader$nlyr, length(case$names), label = label)
    expect_identical(names(reader$raster), case$names, label = label)
    # A reader of one layer is a source as before.
    expect_identical(is.null(reader$source), length(case$names) > 1L, label = label)
  }
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE))
  # An RGB blur to a file: three bands named as the input's, with the cells
  # terra writes for the whole-image blur (terra's default cell type both).
  target <- file.path(directory, "blurred.tif")
  written <- tiledGaussianBlur(terraReader(logo), 3, output = target)
  whole <- gaussianBlur(raster, 3, filename = file.path(directory, "whole.tif"))
  expect_identical(names(terra::rast(target)), c("red", "green", "blue"))
  expect_identical(layerCells(terra::rast(target)), layerCells(whole))
  expect_identical(layerCells(written), layerCells(whole))
  # In memory, and through a writer like the reader, every layer has the
  # bits of the layer blurred alone.
  perLayer <- lapply(layerCells(raster), gaussianBlur, sigma = 3)
  inMemory <- tiledGaussianBlur(terraReader(logo), 3, tileRows = 20L)
  expect_identical(names(inMemory), c("red", "green", "blue"))
  expect_identical(layerCells(inMemory), perLayer)
  liked <- tiledGaussianBlur(terraReader(logo), 3, tileRows = 20L,
                             output = terraWriter(file.path(directory, "liked.tif"), like = terraReader(logo),
                                                  datatype = "FLT8S"))
  expect_identical(layerCells(liked), perLayer)
  # The functions that take one layer say which argument picks it.
  expect_error(tiledLabelMoments(terraReader(logo)), "layer", fixed = TRUE)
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
    list(quote(terraReader(fixture$file, 0)), "layer must be a single whole number from 1 to 2147483647"),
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
  expected <- gaussianBlur(fixture$x, 1, border = "valid")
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
      written <- tiledGaussianBlur(image, 1, border = "valid", tileRows = 10L, output = writer)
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

test_that("bands go from file to file row by row with the whole-image bits, for every border", {
  skip_if_not_installed("terra")
  fixture <- terraFixture()
  on.exit(unlink(fixture$file))
  holes <- fixture$x
  holes[c(1, 2, 30, 60), c(1, 20, 45)] <- NA
  holesFile <- tempfile(fileext = ".tif")
  on.exit(unlink(holesFile), add = TRUE)
  terra::writeRaster(terra::rast(holes), holesFile, datatype = "FLT8S")
  # The window read row by row: in one run inside the image, in runs
  # repeated through the border at its edges, and from readers that give
  # columns only (an imageReader()), turned.
  images <- list(file = function() terraReader(holesFile),
                 memory = function() terraReader(terra::rast(holes)),
                 reader = function() imageReader(function(rows, cols) holes[rows, cols, drop = FALSE], 60L, 45L))
  cases <- expand.grid(border = c("reflect", "mirror", "nearest", "wrap", "constant", "valid"),
                       form = c("offsets", "pieces"), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    border <- cases$border[k]
    form <- writerForms[[cases$form[k]]]
    expected <- gaussianBlur(holes, c(2, 1.5), border = border, value = 0.5, na.rm = TRUE)
    for (what in names(images)) {
      target <- file.path(tempfile(), form$name)
      dir.create(dirname(target))
      writer <- do.call(terraWriter, c(list(target), form$options))
      tiledGaussianBlur(images[[what]](), c(2, 1.5), border = border, value = 0.5, na.rm = TRUE, tileRows = 7L,
                        output = writer)
      expect_identical(cellsOf(target), expected, label = paste(border, cases$form[k], what))
      unlink(dirname(target), recursive = TRUE)
    }
  }
})

test_that("a failed run keeps its finished bands, and resume = TRUE computes only the others", {
  skip_if_not_installed("terra")
  fixture <- terraFixture(60L, 40L)
  on.exit(unlink(fixture$file))
  x <- fixture$x
  like <- terraReader(fixture$file, 2)
  # A reader that fails in the bands whose windows hold row `row`; the
  # code is the same for every row, as a resumed call's reader would be.
  failingAt <- function(row) {
    force(row)
    imageReader(function(rows, cols) {
      if (row %in% rows) stop("disk gone")
      x[rows, cols, drop = FALSE]
    }, nrow(x), ncol(x), portable = TRUE)
  }
  run <- function(reader, target, sigma = 1, ...) {
    writer <- do.call(terraWriter, c(list(target, like = like), utils::modifyList(settings$options, list(...))))
    tiledGaussianBlur(reader, sigma, tileRows = 5L, output = writer)
  }
  manifestOf <- function(partial) readRDS(file.path(partial, "manifest.rds"))
  for (form in names(writerForms)) {
    settings <- writerForms[[form]]
    directory <- tempfile()
    dir.create(directory)
    target <- file.path(directory, settings$name)
    partial <- paste0(target, ".partial")
    elsewhere <- tempfile()
    dir.create(elsewhere)
    clean <- run(failingAt(0L), file.path(elsewhere, settings$name))

    failure <- tryCatch(run(failingAt(31L), target), error = identity)
    expect_s3_class(failure, "quilvane_run_error")
    expect_match(conditionMessage(failure), "band 6 (rows 26..30): disk gone", fixed = TRUE, label = form)
    expect_match(conditionMessage(failure), "bands not finished (of 12): 4..6 (rows 16..30), 7..9 (rows 31..45), 10..12 (rows 46..60)\n", fixed = TRUE)
    expect_identical(list.files(directory), basename(partial), label = form)
    kept <- manifestOf(partial)
    expect_identical(kept$finished$lastBand, 3L, label = form)

    # Calls that cannot go on from what is kept fail before any work and
    # leave it as it is.
    refusals <- list(
      list(call = function() run(failingAt(0L), target), error = "holds an unfinished run: use resume = TRUE"),
      list(call = function() run(failingAt(0L), target, sigma = 1.5, resume = TRUE),
           error = "made by another call (its kernel arguments differ)"),
      list(call = function() run(failingAt(0L), target, resume = TRUE, datatype = "FLT4S"),
           error = "(its write options differ)"),
      list(call = function() tiledBreakTies(x, 0, tileRows = 5L, output = terraWriter(target, resume = TRUE)),
           error = "(its sources, kernel, kernel arguments, write options differ)")
    )
    for (refusal in refusals) {
      expect_error(refusal$call(), refusal$error, fixed = TRUE, label = form)
      expect_identical(manifestOf(partial), kept, label = form)
      expect_false(file.exists(target))
    }

    # A second failure while resuming keeps what both runs finished; the
    # last resume gives the file a clean run gives.
    expect_error(run(failingAt(50L), target, resume = TRUE), "bands not finished (of 12): 10..12 (rows 46..60)",
                 fixed = TRUE, label = form)
    expect_identical(sort(manifestOf(partial)$finished$lastBand), c(3L, 6L, 9L), label = form)
    resumed <- run(failingAt(0L), target, resume = TRUE)
    expect_identical(terra::as.matrix(resumed, wide = TRUE), gaussianBlur(x, 1), label = form)
    expect_identical(terra::as.matrix(resumed, wide = TRUE), terra::as.matrix(clean, wide = TRUE), label = form)
    for (property in list(function(r) as.vector(terra::ext(r)), terra::res, terra::crs, names)) {
      expect_identical(property(resumed), property(clean), label = form)
    }
    expect_identical(list.files(directory), if (form == "vrt") c("out.pieces", "out.vrt") else "out.tif", label = form)

    # overwrite = TRUE without resume starts again; a resume with nothing
    # kept is a clean run.
    expect_error(run(failingAt(31L), target, overwrite = TRUE), "disk gone", label = form)
    expect_identical(cellsOf(target), gaussianBlur(x, 1), label = form)
    run(2 * x, target, overwrite = TRUE)
    expect_false(dir.exists(partial), label = form)
    expect_identical(cellsOf(target), gaussianBlur(2 * x, 1), label = form)
    run(x, target, overwrite = TRUE, resume = TRUE)
    expect_identical(cellsOf(target), gaussianBlur(x, 1), label = form)

    # A directory of that name that is not ours is neither used nor removed.
    unlink(target)
    dir.create(partial)
    writeLines("notes", file.path(partial, "notes.txt"))
    for (flags in list(list(), list(resume = TRUE), list(overwrite = TRUE))) {
      expect_error(do.call(run, c(list(x, target), flags)), "is not the work of an unfinished run", label = form)
      expect_identical(list.files(partial), "notes.txt", label = form)
    }
    unlink(c(directory, elsewhere), recursive = TRUE)
  }
})

test_that("a kept run is matched to its sources by path, size and time of change, or by content", {
  skip_if_not_installed("terra")
  fixture <- terraFixture(20L, 10L)
  on.exit(unlink(fixture$file))
  ofFile <- function() sourceFingerprint(terraReader(fixture$file, 2)$source)
  before <- ofFile()
  expect_identical(before[c("path", "band")], list(path = normalizePath(fixture$file), band = 2L))
  expect_identical(ofFile(), before)
  Sys.setFileTime(fixture$file, Sys.time() + 10)
  expect_false(identical(ofFile(), before))
  ofMatrix <- function(x) sourceFingerprint(asSource(x))
  x <- fixture$x
  y <- x
  y[7] <- y[7] + 2^-40
  expect_identical(ofMatrix(x), ofMatrix(x + 0))
  expect_false(identical(ofMatrix(x), ofMatrix(y)))
  expect_false(identical(ofMatrix(x), ofMatrix(t(x))))
})

test_that("the uncompressed GeoTIFF lays its rows out where its header says", {
  skip_if_not_installed("terra")
  # Sizes around a strip of one row: a single row, a single column, and a
  # width whose rows pass 64 KB, beyond the 16-bit counts GDAL writes for
  # empty strips.
  for (size in list(c(1L, 7L), c(9L, 1L), c(5L, 8200L))) {
    x <- matrix(seq_len(prod(size)) / 7, size[1], size[2])
    target <- tempfile(fileext = ".tif")
    tiledBreakTies(x, 0, tileRows = 2L, output = terraWriter(target, datatype = "FLT8S", gdal = "COMPRESS=NONE"))
    expect_identical(cellsOf(target), x, label = paste(size, collapse = " x "))
    unlink(target)
  }
})

test_that("rows land at their place in a classic TIFF and in a BigTIFF", {
  skip_if_not_installed("terra")
  x <- matrix(stats::runif(12 * 9), 12, 9)
  for (big in c(FALSE, TRUE)) {
    path <- tempfile(fileext = ".tif")
    start <- layOutStrips(resultPlace(NULL, 12, 9, 0, 0), path, list(datatype = "FLT8S"), big = big)$dataStart
    expect_identical(tiffLayout(path)$big, big)
    ref <- structure(list(path = path, dataStart = start, rowBytes = 8 * 9, naflag = NaN),
                     class = "quilvane_terra_offsets")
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
  skip_if(!identical(Sys.getenv("QUILVANE_PLAN_TESTS"), "true"), "plan tests run with QUILVANE_PLAN_TESTS=true (the default and current variants of make test)")
  fixture <- terraFixture(90L, 70L)
  on.exit(unlink(fixture$file))
  oldPlan <- future::plan()
  on.exit(future::plan(oldPlan), add = TRUE)
  expected <- gaussianBlur(fixture$x, 1.5, border = "valid")
  plans <- list(multisession = future::multisession, multicore = future::multicore)
  if (!future::supportsMulticore()) plans$multicore <- NULL
  for (planName in names(plans)) {
    future::plan(plans[[planName]], workers = 2)
    # A compressed GeoTIFF is joined from compressed pieces by copying their
    # strips, or, with strips of 8 rows, written again by GDAL.
    for (form in c(names(writerForms), "rewritten")) {
      settings <- writerForms[[if (form == "rewritten") "pieces" else form]]
      if (form == "rewritten") settings$options <- list(datatype = "FLT8S", gdal = c("COMPRESS=LZW", "BLOCKYSIZE=8"))
      directory <- tempfile()
      dir.create(directory)
      target <- file.path(directory, settings$name)
      reader <- terraReader(fixture$file, 2)
      writer <- do.call(terraWriter, c(list(target, like = reader), settings$options))
      label <- paste(planName, form)
      expect_silent(tiledGaussianBlur(reader, 1.5, border = "valid", tileRows = 8L, output = writer))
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
    expect_identical(rasterCells(inMemory), gaussianBlur(fixture$x, 1.5))
  }
})
