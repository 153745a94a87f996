# Rasters in and out as terra has them: filename, overwrite and wopt on the
# functions that return an image, in memory or band by band as terra would
# process the raster; SpatRasters and file names in the tiled functions;
# every layer; terra's default cell type.

sameGeometry <- function(a, b) {
  terra::compareGeom(a, b, stopOnError = FALSE) && identical(names(a), names(b))
}

fileSum <- function(file) unname(tools::md5sum(file))

test_that("filename, overwrite and wopt write the in-memory result, or run band by band when terra would", {
  skip_if_not_installed("terra")
  fixture <- terraFixture(40L, 30L)
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(c(fixture$file, directory), recursive = TRUE))
  input <- terra::rast(fixture$file)
  functions <- list(
    blur = function(...) gaussianBlur(input, 1.5, ...),
    valid = function(...) gaussianBlur(input, 1.5, "valid", ...),
    ties = function(...) breakTies(input, 0.25, ...)
  )
  # The cell type each function gives a file when wopt names none:
  # breakTies() keeps its jitter in doubles, the blur takes terra's type.
  defaultType <- c(blur = NA, valid = NA, ties = "FLT8S")
  temporary <- normalizePath(terra::terraOptions(print = FALSE)$tempdir)
  # Each case: terra's options, the arguments, where the result must be,
  # and whether the file holds doubles (else what writeRaster() gives).
  cases <- list(
    list(what = "in memory", options = list(), file = FALSE, wopt = list()),
    list(what = "in memory, to a file", options = list(), file = TRUE, wopt = list(datatype = "FLT8S")),
    list(what = "in memory, to a file of terra's type", options = list(), file = TRUE, wopt = list()),
    list(what = "todisk, to a file", options = list(todisk = TRUE), file = TRUE, wopt = list(datatype = "FLT8S")),
    list(what = "todisk, to a file of terra's type", options = list(todisk = TRUE), file = TRUE, wopt = list()),
    list(what = "todisk, a temporary file", options = list(todisk = TRUE), file = FALSE,
         wopt = list(datatype = "FLT8S")),
    list(what = "todisk in wopt", options = list(), file = TRUE, wopt = list(todisk = TRUE, datatype = "FLT8S")),
    list(what = "todisk, DEFLATE", options = list(todisk = TRUE), file = TRUE,
         wopt = list(datatype = "FLT8S", gdal = "COMPRESS=DEFLATE"))
  )
  for (name in names(functions)) {
    whole <- functions[[name]]()
    expect_true(terra::inMemory(whole), label = name)
    for (k in seq_along(cases)) {
      case <- cases[[k]]
      label <- paste(name, case$what)
      target <- if (case$file) file.path(directory, sprintf("%s-%d.tif", name, k)) else ""
      result <- withTerraOptions(case$options, functions[[name]](filename = target, wopt = case$wopt))
      expect_true(sameGeometry(result, whole), label = label)
      onDisk <- case$file || isTRUE(case$options$todisk)
      source <- terra::sources(result)
      expect_identical(nzchar(source), onDisk, label = label)
      if (case$file) expect_identical(normalizePath(source), normalizePath(target), label = label)
      if (onDisk && !case$file) expect_identical(dirname(normalizePath(source)), temporary, label = label)
      written <- if (is.null(case$wopt$datatype)) defaultType[[name]] else case$wopt$datatype
      if (identical(written, "FLT8S") || !onDisk) {
        expect_identical(layerCells(result), layerCells(whole), label = label)
        if (onDisk) expect_match(terra::describe(source), "Type=Float64", fixed = TRUE, all = FALSE, label = label)
      } else {
        # terra's own type: the file reads back as writeRaster() writes the
        # in-memory result.
        reference <- file.path(directory, sprintf("reference-%s-%d.tif", name, k))
        terra::writeRaster(whole, reference)
        expect_identical(layerCells(result), layerCells(terra::rast(reference)), label = label)
        expect_match(terra::describe(target), "Type=Float32", fixed = TRUE, all = FALSE, label = label)
      }
      if (onDisk && !case$file) unlink(source)
    }
  }
  expect_false(any(grepl("partial|layer", list.files(directory, all.files = TRUE))))
})

test_that("an existing file is refused without overwrite and kept; bad output arguments leave no file", {
  skip_if_not_installed("terra")
  fixture <- terraFixture(20L, 15L)
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(c(fixture$file, directory), recursive = TRUE))
  input <- terra::rast(fixture$file)
  existing <- file.path(directory, "existing.tif")
  terra::writeRaster(input, existing)
  before <- fileSum(existing)
  exact <- layerCells(gaussianBlur(input, 1))
  for (options in list(list(), list(todisk = TRUE))) {
    label <- if (length(options)) "on disk" else "in memory"
    withTerraOptions(options, {
      for (call in list(quote(gaussianBlur(input, 1, filename = existing)),
                        quote(breakTies(input, 0.1, filename = existing)))) {
        expect_error(eval(call), sprintf("the output file %s exists; use overwrite = TRUE to replace it",
                                         normalizePath(existing)), fixed = TRUE, label = label)
        expect_identical(fileSum(existing), before, label = label)
      }
      replaced <- gaussianBlur(input, 1, filename = existing, overwrite = TRUE, wopt = list(datatype = "FLT8S"))
      expect_identical(layerCells(replaced), exact, label = label)
      terra::writeRaster(input, existing, overwrite = TRUE)
      before <- fileSum(existing)
    })
  }
  target <- file.path(directory, "new.tif")
  cases <- list(
    list(quote(gaussianBlur(volcano, 1, filename = target)),
         "filename is only for a terra SpatRaster image (image is a double matrix of 87 x 61, whose result is returned, not written): leave filename = \"\", or give terra::rast(image)"),
    list(quote(breakTies(array(0, c(2, 2, 2)), 1, filename = target)),
         "filename is only for a terra SpatRaster image (image is a 3-d double array of 2 x 2 x 2"),
    list(quote(gaussianBlur(input, 1, filename = NA_character_)),
         "filename must be a single file name, or \"\" for none (it is a character vector of length 1)"),
    list(quote(gaussianBlur(input, 1, filename = c(target, target))),
         "filename must be a single file name, or \"\" for none (it is a character vector of length 2)"),
    list(quote(breakTies(input, 1, filename = target, overwrite = NA)), "overwrite must be TRUE or FALSE"),
    list(quote(gaussianBlur(input, 1, filename = target, wopt = "FLT8S")),
         "wopt must be a list of named write options, as terra's wopt, such as list(datatype = \"FLT8S\") (it is a character vector of length 1)"),
    list(quote(gaussianBlur(input, 1, filename = file.path(directory, "nowhere", "x.tif"))), "does not exist"),
    list(quote(gaussianBlur(input, -1, filename = target)), "sigma must be one or two finite numbers >= 0"),
    list(quote(breakTies(input, "a", filename = target)), "epsilon must be")
  )
  for (options in list(list(), list(todisk = TRUE))) {
    withTerraOptions(options, for (case in cases) {
      expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
    })
  }
  # A cell type that terra does not know (it would only warn, and write
  # another), in memory and band by band.
  for (options in list(list(), list(todisk = TRUE))) {
    withTerraOptions(options, {
      expect_error(gaussianBlur(input, 1, filename = target, wopt = list(datatype = "FLT16")),
                   "wopt$datatype must be one of terra's cell types, \"INT1U\",", fixed = TRUE)
      expect_error(tiledBreakTies(input, 1, output = terraWriter(target, datatype = "FLT16")),
                   "\"INT8S\", \"FLT4S\", \"FLT8S\" (it is \"FLT16\")",
                   fixed = TRUE)
    })
  }
  expect_identical(list.files(directory, all.files = TRUE, no.. = TRUE), "existing.tif")
})

test_that("a cell type the installed terra does not write is refused before any band, naming those it writes", {
  skip_if_not_installed("terra")
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE))
  taken <- quilvane:::terraTakes()
  # Each of terra's cell types: the installed terra writes a file of that
  # type exactly when it is taken.
  probe <- terra::rast(matrix(1, 2, 2))
  for (datatype in quilvane:::terraDatatypes) {
    file <- file.path(directory, paste0(datatype, ".tif"))
    suppressWarnings(terra::writeRaster(probe, file, datatype = datatype))
    expect_identical(identical(terra::datatype(terra::rast(file)), datatype), datatype %in% taken, label = datatype)
  }
  refused <- setdiff(quilvane:::terraDatatypes, taken)
  skip_if(length(refused) == 0L, "the installed terra writes every cell type")
  x <- matrix(as.double(1:60), 10, 6)
  bandsRead <- 0L
  counting <- imageReader(function(rows, cols) {
    bandsRead <<- bandsRead + 1L
    x[rows, cols, drop = FALSE]
  }, nrow(x), ncol(x))
  message <- sprintf("is \"%s\", which terra %s does not write; it writes %s", refused[1],
                     as.character(utils::packageVersion("terra")), paste0("\"", taken, "\"", collapse = ", "))
  input <- terra::rast(x)
  target <- file.path(directory, "out.tif")
  for (options in list(list(), list(todisk = TRUE))) {
    withTerraOptions(options, {
      expect_error(gaussianBlur(input, 1, filename = target, wopt = list(datatype = refused[1])),
                   paste("wopt$datatype", message), fixed = TRUE)
      expect_error(breakTies(input, 0.1, filename = target, wopt = list(datatype = refused[1])),
                   paste("wopt$datatype", message), fixed = TRUE)
    })
  }
  expect_error(tiledGaussianBlur(counting, 1, output = terraWriter(target, datatype = refused[1])),
               paste("datatype", message), fixed = TRUE)
  expect_identical(bandsRead, 0L)
  expect_false(file.exists(target))
})

test_that("the tiled functions take SpatRasters and give them back, placed, named and with the whole-image bits", {
  skip_if_not_installed("terra")
  fixture <- terraFixture(37L, 26L)
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(c(fixture$file, directory), recursive = TRUE))
  onDisk <- terra::rast(fixture$file)[["plain"]]
  inMemory <- onDisk * 1
  names(inMemory) <- "plain"
  runs <- list(
    blur = list(tiled = function(x, ...) tiledGaussianBlur(x, 1.5, tileRows = 7L, ...),
                whole = function(x) gaussianBlur(x, 1.5)),
    valid = list(tiled = function(x, ...) tiledGaussianBlur(x, c(1, 2), "valid", tileRows = 7L, ...),
                 whole = function(x) gaussianBlur(x, c(1, 2), "valid")),
    map = list(tiled = function(x, ...) tiledGaussianBlur(x, 3, units = "map", tileRows = 7L, ...),
               whole = function(x) gaussianBlur(x, 3, units = "map")),
    ties = list(tiled = function(x, ...) tiledBreakTies(x, 0.5, tileRows = 7L, colOffset = 3L, ...),
                whole = function(x) breakTies(x, 0.5, colOffset = 3L))
  )
  inputs <- list(`on disk` = onDisk, `in memory` = inMemory, reader = terraReader(onDisk))
  for (run in names(runs)) {
    for (input in names(inputs)) {
      label <- paste(run, input)
      whole <- runs[[run]]$whole(onDisk)
      result <- runs[[run]]$tiled(inputs[[input]])
      expect_s4_class(result, "SpatRaster")
      expect_true(sameGeometry(result, whole), label = label)
      expect_identical(layerCells(result), layerCells(whole), label = label)
      target <- file.path(directory, paste0(gsub(" ", "-", label), ".tif"))
      written <- runs[[run]]$tiled(inputs[[input]], output = terraWriter(target, datatype = "FLT8S"))
      expect_identical(normalizePath(terra::sources(written)), normalizePath(target), label = label)
      expect_true(sameGeometry(written, whole), label = label)
      expect_identical(layerCells(written), layerCells(whole), label = label)
    }
  }
  mask <- onDisk > 0
  maskFile <- file.path(directory, "mask.tif")
  terra::writeRaster(mask, maskFile, datatype = "INT1U")
  picked <- tiledSamplePixels(rasterCells(mask) == 1, 0.3, 7, tileRows = 5L)
  for (input in list(terra::rast(maskFile), mask, terraReader(maskFile))) {
    expect_identical(tiledSamplePixels(input, 0.3, 7, tileRows = 5L), picked)
  }
})

test_that("a file name as output is written by terraWriter() with terra's defaults", {
  skip_if_not_installed("terra")
  fixture <- terraFixture(25L, 18L)
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(c(fixture$file, directory), recursive = TRUE))
  input <- terra::rast(fixture$file)[[2]]
  whole <- gaussianBlur(input, 1)
  reference <- file.path(directory, "reference.tif")
  terra::writeRaster(whole, reference)
  for (image in list(input, fixture$x)) {
    target <- file.path(directory, "out.tif")
    written <- tiledGaussianBlur(image, 1, tileRows = 6L, output = target)
    expect_identical(normalizePath(terra::sources(written)), normalizePath(target))
    expect_identical(rasterCells(written), rasterCells(terra::rast(reference)))
    if (haveCommand("gdalinfo")) expect_identical(gdalChecksum(target), gdalChecksum(reference))
    if (haveRasterio()) expect_identical(rasterioSummary(target), rasterioSummary(reference))
    expect_error(tiledGaussianBlur(image, 1, output = target), "exists; use overwrite = TRUE", fixed = TRUE)
    unlink(target)
  }
  cases <- list(
    list(quote(tiledGaussianBlur(data.frame(a = 1:3), 1)),
         "image must be a matrix, a terra SpatRaster or an imageReader() such as terraReader() (it is a data.frame of 3 x 1); for a raster file, give terraReader(\"file.tif\") or terra::rast(\"file.tif\")"),
    list(quote(tiledBreakTies(fixture$file, 1)), "image must be a matrix, a terra SpatRaster or an imageReader() such as terraReader() (it is a character vector of length 1)"),
    list(quote(tiledSamplePixels(terra::rast(fixture$file), 0.5, 1)),
         "mask must be a single layer: the SpatRaster has 2 layers; give one of them, x[[k]]"),
    list(quote(tiledSamplePixels(terraReader(fixture$file, 1:2), 0.5, 1)),
         "mask must be a single layer: the terraReader() reads 2 layers; give terraReader(x, layer = ) one of them"),
    list(quote(tiledGaussianBlur(input, 1, output = c("a.tif", "b.tif"))),
         "output must be NULL, a file name or an imageWriter() such as terraWriter() (it is a character vector of length 2)"),
    list(quote(tiledGaussianBlur(terra::rast(fixture$file), 1, output = imageWriter(function(block, rows, cols) NULL))),
         "output must be NULL, a file name or a terraWriter() for an image of 2 layers (it is a quilvane_writer of length 6): an imageWriter() takes one layer at a time"),
    list(quote(tiledGaussianBlur(terra::rast(fixture$file), 1, output = file.path(directory, "x.vrt"))),
         "a result of 2 layers is written as one file, not as a .vrt of pieces"),
    list(quote(tiledBreakTies(terra::rast(fixture$file), 1, output = terraWriter(file.path(directory, "y.tif"), resume = TRUE))),
         "resume = TRUE resumes a run of one layer; the image has 2 layers")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  }
  expect_identical(list.files(directory, all.files = TRUE, no.. = TRUE), "reference.tif")
})

test_that("every layer goes through the tiled path into one file, names kept, each layer the whole-image one", {
  skip_if_not_installed("terra")
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE))
  logo <- terra::rast(system.file("ex/logo.tif", package = "terra"))
  file <- file.path(directory, "logo.tif")
  terra::writeRaster(logo, file, datatype = "FLT8S")
  input <- terra::rast(file)
  whole <- gaussianBlur(input, 2)
  expect_identical(names(whole), c("red", "green", "blue"))
  # The three layers read by name and number, in the order asked for.
  reader <- terraReader(file, layer = c("blue", "red"))
  expect_identical(names(reader$raster), c("blue", "red"))
  expect_identical(vapply(reader$sources, function(source) source$ref$band, integer(1)), c(3L, 1L))
  expect_identical(vapply(terraReader(input, layer = 3:2)$sources, function(source) source$ref$band, integer(1)),
                   c(3L, 2L))
  expect_error(terraReader(file, c("red", "nope")), "the raster has no layer named 'nope'", fixed = TRUE)
  expect_error(terraReader(file, c(1, 4)), "the raster has no layer 4 (it has 3)", fixed = TRUE)
  expect_error(terraReader(file, numeric(0)), "layer must be layer numbers or layer names", fixed = TRUE)
  expect_output(print(reader), "layers 'blue', 'red' of", fixed = TRUE)

  runs <- list(
    `SpatRaster to a file` = function() tiledGaussianBlur(input, 2, tileRows = 10L,
                                                          output = terraWriter(file.path(directory, "a.tif"),
                                                                               datatype = "FLT8S")),
    `reader to a file` = function() tiledGaussianBlur(terraReader(file, 1:3), 2, tileRows = 10L,
                                                      output = terraWriter(file.path(directory, "b.tif"),
                                                                           datatype = "FLT8S")),
    `in memory` = function() tiledGaussianBlur(input * 1, 2, tileRows = 10L),
    `gaussianBlur on disk` = function() withTerraOptions(list(todisk = TRUE), {
      gaussianBlur(input, 2, filename = file.path(directory, "c.tif"), wopt = list(datatype = "FLT8S"))
    })
  )
  for (run in names(runs)) {
    result <- runs[[run]]()
    expect_true(sameGeometry(result, whole), label = run)
    expect_identical(layerCells(result), layerCells(whole), label = run)
  }
  if (haveCommand("gdalinfo")) {
    info <- system2("gdalinfo", shQuote(file.path(directory, "a.tif")), stdout = TRUE, env = "LD_PRELOAD=")
    expect_identical(trimws(grep("Description = ", info, value = TRUE)),
                     paste("Description =", c("red", "green", "blue")))
    expect_length(grep("Type=Float64", info), 3L)
  }
  jittered <- tiledBreakTies(terraReader(file, 2:3), 0.5, tileRows = 9L, output = file.path(directory, "d.tif"))
  reference <- file.path(directory, "reference.tif")
  terra::writeRaster(breakTies(input[[2:3]], 0.5), reference)
  expect_identical(layerCells(jittered), layerCells(terra::rast(reference)))
  expect_identical(names(jittered), c("green", "blue"))
  # Nothing of the layers' scratch files is left (GDAL may keep statistics
  # of the input beside it).
  expect_setequal(grep("aux.xml$", list.files(directory, all.files = TRUE, no.. = TRUE), value = TRUE, invert = TRUE),
                  c("logo.tif", paste0(c("a", "b", "c", "d"), ".tif"), "reference.tif"))
})

test_that("terraWriter() gives the file the cell type writeRaster() gives, bit for bit, in every form", {
  skip_if_not_installed("terra")
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE))
  set.seed(18)
  # Results of full precision, a missing cell, integers beyond a float's 24
  # bits, and values that round to the float limits.
  x <- matrix(stats::rnorm(31 * 24) * 1e3, 31, 24)
  x[4, 5] <- NA
  x[7, ] <- 2^24 + 1:24
  x[9, 1:2] <- c(3.4028235677973366e38, -1e-46)
  integers <- matrix(as.double(sample(-50:50, 31 * 24, replace = TRUE)), 31, 24)
  cases <- list(
    list(what = "terra's defaults", wopt = list(), form = "strips"),
    list(what = "uncompressed", wopt = list(gdal = "COMPRESS=NONE"), form = "strips"),
    list(what = "ZSTD with a predictor", wopt = list(gdal = c("COMPRESS=ZSTD", "PREDICTOR=3")), form = "strips"),
    list(what = "terraOptions datatype FLT8S", options = list(datatype = "FLT8S"), wopt = list(), form = "strips"),
    list(what = "through GDAL", wopt = list(gdal = c("COMPRESS=LZW", "BLOCKYSIZE=4")), form = "gdal")
  )
  for (image in list(x, integers)) {
    for (k in seq_along(cases)) {
      case <- cases[[k]]
      label <- case$what
      ours <- file.path(directory, sprintf("ours-%d.tif", k))
      reference <- file.path(directory, sprintf("reference-%d.tif", k))
      withTerraOptions(if (is.null(case$options)) list() else case$options, {
        writer <- do.call(terraWriter, c(list(ours), case$wopt))
        expect_identical(writer$form, case$form, label = label)
        expect_identical(writer$sink$datatype, terra::terraOptions(print = FALSE)$datatype, label = label)
        suppressMessages(tiledBreakTies(image, 0, tileRows = 5L, output = writer))
        terra::writeRaster(terra::rast(image), reference, wopt = case$wopt)
      })
      expect_identical(cellsOf(ours), cellsOf(reference), label = label)
      if (haveCommand("gdalinfo")) expect_identical(gdalChecksum(ours), gdalChecksum(reference), label = label)
      if (haveRasterio()) expect_identical(rasterioSummary(ours), rasterioSummary(reference), label = label)
      unlink(c(ours, reference))
    }
  }
})

test_that("breakTies() keeps its jitter in the file it writes, and warns when the type asked for rounds it away", {
  skip_if_not_installed("terra")
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE))
  # A plateau of 1000s with a few zeros: a jitter of 1e-6 is far below
  # single precision there.
  plateau <- matrix(1000, 40, 30)
  plateau[1:3, 1] <- 0
  input <- terra::rast(plateau)
  inMemory <- rasterCells(breakTies(input, 1e-6))
  tiedPositive <- function(cells) {
    values <- cells[plateau > 0]
    sum(duplicated(values) | duplicated(values, fromLast = TRUE))
  }
  expect_identical(tiedPositive(inMemory), 0L)
  for (options in list(list(), list(todisk = TRUE))) {
    label <- if (length(options)) "on disk" else "in memory"
    target <- file.path(directory, "ties.tif")
    written <- withTerraOptions(options, breakTies(input, 1e-6, filename = target))
    expect_identical(rasterCells(written), inMemory, label = label)
    expect_match(terra::describe(target), "Type=Float64", fixed = TRUE, all = FALSE, label = label)
    unlink(target)
  }
  expect_warning(rounded <- breakTies(input, 1e-6, filename = target, wopt = list(datatype = "FLT4S")),
                 "1197 positive cells share their value with another once written as FLT4S (0 in the result)",
                 fixed = TRUE)
  expect_identical(tiedPositive(rasterCells(rounded)), 1197L)
  # Band by band, the workers count the ties within each row: here every
  # positive cell is tied with one of its row.
  unlink(target)
  expect_warning(rounded <- withTerraOptions(list(todisk = TRUE),
                                             breakTies(input, 1e-6, filename = target, wopt = list(datatype = "FLT4S"))),
                 paste0("1197 positive cells share their value with another of their row once written as FLT4S ",
                        "(0 in the result; counted within each row, as the raster was written band by band)"),
                 fixed = TRUE)
  expect_identical(tiedPositive(rasterCells(rounded)), 1197L)
  # Ties across rows only (each column holds one value of its own, so no
  # row holds a value twice) are not counted there.
  rows <- terra::rast(matrix(rep(1000 + seq_len(30), each = 40), 40, 30))
  unlink(target)
  expect_no_warning(withTerraOptions(list(todisk = TRUE),
                                     breakTies(rows, 1e-6, filename = target, wopt = list(datatype = "FLT4S"))))
})

test_that("an interrupted gaussianBlur() or breakTies() run says how their tiled twin resumes it", {
  skip_if_not_installed("terra")
  target <- file.path(tempdir(), "interrupted.tif")
  kept <- "3 of 5 bands are finished and kept in %s.partial: %s"
  cases <- list(
    list(called = "gaussianBlur", twin = "tiledGaussianBlur", writer = terraWriter(target),
         advice = sprintf("tiledGaussianBlur() with the same arguments and output = terraWriter(\"%s\", datatype = \"FLT4S\", resume = TRUE) computes only the others; the same gaussianBlur() call with overwrite = TRUE starts again",
                          target)),
    list(called = "breakTies", twin = "tiledBreakTies",
         writer = terraWriter(target, datatype = "FLT8S", gdal = "COMPRESS=DEFLATE"),
         advice = sprintf("tiledBreakTies() with the same arguments and output = terraWriter(\"%s\", datatype = \"FLT8S\", gdal = \"COMPRESS=DEFLATE\", resume = TRUE) computes only the others; the same breakTies() call with overwrite = TRUE starts again",
                          target)),
    # The tiled functions themselves take resume = TRUE.
    list(called = "tiledGaussianBlur", twin = NULL, advice = "the same call with resume = TRUE computes only the others")
  )
  for (case in cases) {
    interrupted <- structure(class = c("quilvane_run_interrupted", "interrupt", "condition"),
                             list(message = sprintf(kept, target, "the same call with resume = TRUE computes only the others"),
                                  call = NULL))
    caught <- tryCatch(quilvane:::userFacing(case$called, {
      if (!is.null(case$twin)) quilvane:::tiledAdvice(case$twin, case$writer)
      stop(interrupted)
    }), interrupt = identity)
    expect_s3_class(caught, "quilvane_run_interrupted")
    expect_identical(conditionMessage(caught), sprintf(kept, target, case$advice), label = case$called)
  }
})

test_that("a format of several files is written in memory with all of them, as terra writes it", {
  skip_if_not_installed("terra")
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE))
  input <- terra::rast(matrix(as.double(1:600), 30, 20))
  # RST holds no doubles: the in-memory blur is written as floats there,
  # and compared with the floats terra writes.
  datatypes <- c(grd = "FLT8S", envi = "FLT8S", rst = "FLT4S")
  for (extension in names(datatypes)) {
    ours <- file.path(directory, "ours")
    reference <- file.path(directory, "reference")
    dir.create(ours)
    dir.create(reference)
    datatype <- datatypes[[extension]]
    written <- gaussianBlur(input, 1, filename = file.path(ours, paste0("x.", extension)), wopt = list(datatype = datatype))
    terra::writeRaster(gaussianBlur(input, 1), file.path(reference, paste0("x.", extension)), datatype = datatype)
    expect_identical(list.files(ours, all.files = TRUE, no.. = TRUE), list.files(reference, all.files = TRUE, no.. = TRUE),
                     label = extension)
    expect_identical(rasterCells(written), rasterCells(terra::rast(file.path(reference, paste0("x.", extension)))),
                     label = extension)
    unlink(c(ours, reference), recursive = TRUE)
  }
})
