# Zarr out of terraWriter(), read back by terra, GDAL and Python's zarr;
# its resume, its refusals, and a Zarr read by the tiled functions.

# volcano placed in UTM with a few missing cells, as a GeoTIFF of doubles.
zarrFixture <- function(directory) {
  x <- volcano + 0.25
  x[c(5, 300, 2000)] <- c(NA, NaN, NA)
  raster <- terra::rast(x, crs = "EPSG:32760", extent = c(301000, 301000 + 10 * ncol(x), 5001000, 5001000 + 10 * nrow(x)))
  names(raster) <- "height"
  file <- file.path(directory, "volcano.tif")
  terra::writeRaster(raster, file, datatype = "FLT8S")
  list(x = x, file = file, raster = terra::rast(file))
}

# A result's cells as a Zarr stores them: row by row, missing values as NaN.
asStored <- function(cells) {
  cells <- as.vector(t(cells))
  cells[is.na(cells)] <- NaN
  cells
}

# The array `array` of a Zarr as Python reads it through zarr, through
# zarr's consolidated metadata and through xarray, with every Python warning
# an error: what each says (dtype and shape; zarr its chunks, xarray the
# dimensions) and the cells of each, row by row as doubles.
pythonZarrReaders <- function(path, array) {
  outs <- tempfile(c("zarr", "consolidated", "xarray"), fileext = ".f64")
  on.exit(unlink(outs))
  said <- runPython(c("import sys, warnings", "import zarr, xarray", "warnings.simplefilter('error')",
                      "path, name = sys.argv[1], sys.argv[2]",
                      "arrays = [zarr.open(path, mode='r')[name], zarr.open_consolidated(path, mode='r')[name]]",
                      "for k, a in enumerate(arrays):",
                      "    a[:].astype('<f8').tofile(sys.argv[3 + k])",
                      "    print(a.dtype.str, a.shape[0], a.shape[1], a.chunks[0], a.chunks[1])",
                      "d = xarray.open_zarr(path)[name]",
                      "d.values.astype('<f8').tofile(sys.argv[5])",
                      "print(d.dtype.str, d.shape[0], d.shape[1], ' '.join(d.dims))"),
                    c(path, array, outs))
  cells <- lapply(outs, function(out) if (file.exists(out)) readBin(out, "double", file.size(out) / 8))
  list(said = said, cells = cells)
}

# The Zarr reads alike in zarr, its consolidated metadata and xarray, as
# `said` (zarr's line) and `cells` say, every metadata file is ASCII, and
# GDAL opens it without a warning.
expectReadersAgree <- function(path, array, said, cells, label = array) {
  meta <- list.files(path, pattern = "^\\.z", recursive = TRUE, all.files = TRUE, full.names = TRUE)
  expect_true(all(vapply(meta, function(file) all(readBin(file, "raw", file.size(file)) < as.raw(128)), logical(1))),
              label = label)
  expect_true(".zmetadata" %in% basename(meta), label = label)
  if (haveCommand("gdalinfo")) {
    info <- suppressWarnings(system2("gdalinfo", shQuote(path), stdout = TRUE, stderr = TRUE, env = "LD_PRELOAD="))
    expect_false(any(grepl("Warning|ERROR", info)), label = label)
  }
  if (!havePythonModule("zarr") || !havePythonModule("xarray")) return(invisible(NULL))
  python <- pythonZarrReaders(path, array)
  parts <- strsplit(said, " ")[[1]]
  expect_identical(python$said, c(said, said, paste(c(parts[1:3], "Y X"), collapse = " ")), label = label)
  for (k in 1:3) expect_identical(python$cells[[k]], cells, label = paste(label, k))
}

test_that("a blur to a Zarr reads back in terra, GDAL and zarr bit for bit, placed as its input, under both plans", {
  skip_if_not_installed("terra")
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE))
  fixture <- zarrFixture(directory)
  blurred <- gaussianBlur(fixture$raster, 2, na.rm = TRUE)
  expected <- rasterCells(blurred)
  reference <- file.path(directory, "reference.tif")
  terra::writeRaster(blurred, reference, datatype = "FLT8S")
  plans <- list(sequential = function() future::plan(future::sequential))
  if (identical(Sys.getenv("QUILVANE_PLAN_TESTS"), "true")) {
    plans$multisession <- function() future::plan(future::multisession, workers = 2)
  }
  cases <- list(list(gdal = "COMPRESS=ZSTD", compressor = "zstd"), list(gdal = c("COMPRESS=ZSTD", "ZSTD_LEVEL=3"), compressor = "zstd"),
                list(gdal = "COMPRESS=ZLIB", compressor = "zlib"), list(gdal = "COMPRESS=NONE", compressor = NA))
  for (plan in names(plans)) {
    previous <- plans[[plan]]()
    for (case in cases) {
      if (case$compressor %in% "zstd") skip_if_not_installed("qs2")
      label <- sprintf("%s, %s", plan, paste(case$gdal, collapse = " "))
      target <- file.path(directory, "blurred.zarr")
      written <- tiledGaussianBlur(terraReader(fixture$file), 2, na.rm = TRUE, tileRows = 20L,
                                   output = terraWriter(target, datatype = "FLT8S", overwrite = TRUE, gdal = case$gdal))
      back <- terra::rast(target)
      expect_identical(rasterCells(back), expected, label = label)
      # Missing cells read back as NA, as terra reads a file's missing cells.
      expect_true(all(is.na(rasterCells(back)) == is.na(expected)) && !any(is.nan(rasterCells(back))), label = label)
      expect_identical(as.vector(terra::ext(back)), as.vector(terra::ext(fixture$raster)), label = label)
      expect_identical(terra::res(back), terra::res(fixture$raster), label = label)
      expect_true(terra::crs(back, describe = TRUE)$code == "32760", label = label)
      expect_identical(rasterCells(written), expected, label = label)
      # The layout: chunks of a band's 20 rows across the 61 columns, the
      # last one padded, zstd or zlib as asked.
      meta <- readLines(file.path(target, "blurred", ".zarray"))
      expect_match(meta, "\"chunks\":[20,61]", fixed = TRUE, label = label)
      expect_match(meta, if (is.na(case$compressor)) "\"compressor\":null" else sprintf("\"id\":\"%s\"", case$compressor),
                   fixed = TRUE, label = label)
      expect_identical(sort(list.files(file.path(target, "blurred"))), sprintf("%d.0", 0:4), label = label)
      expect_identical(list.files(directory), c("blurred.zarr", "reference.tif", "volcano.tif"), label = label)
      if (haveCommand("gdalinfo")) expect_identical(gdalChecksum(target), gdalChecksum(reference), label = label)
      expectReadersAgree(target, "blurred", "<f8 87 61 20 61", asStored(expected), label = label)
    }
    future::plan(previous)
  }
  # FLT4S rounds as terra::writeRaster() does, and the whole-image function
  # writes a Zarr through the tiled one.
  single <- file.path(directory, "single.zarr")
  writtenSingle <- gaussianBlur(fixture$raster, 2, na.rm = TRUE, filename = single, wopt = list(datatype = "FLT4S"))
  floats <- file.path(directory, "floats.tif")
  terra::writeRaster(blurred, floats, datatype = "FLT4S")
  expect_identical(rasterCells(terra::rast(single)), cellsOf(floats))
  expect_identical(normalizePath(terra::sources(writtenSingle)), normalizePath(single))
  expect_match(readLines(file.path(single, "single", ".zarray")), "\"dtype\":\"<f4\"", fixed = TRUE)
  expectReadersAgree(single, "single", "<f4 87 61 87 61", asStored(cellsOf(floats)))
})

test_that("a resume after a failed band writes only the missing chunks, and a damaged chunk again", {
  skip_if_not_installed("terra")
  set.seed(9)
  x <- matrix(stats::rnorm(60 * 20), 60, 20)
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE))
  target <- file.path(directory, "out.zarr")
  run <- function(reader, ...) {
    tiledGaussianBlur(reader, 1, tileRows = 5L, output = terraWriter(target, datatype = "FLT8S", gdal = "COMPRESS=ZLIB", ...))
  }
  # Rows 50 on fail: the batches of bands 1..9 finish, the last does not,
  # and no target appears.
  expect_error(run(failingReader(x, 50L)), "disk gone")
  expect_false(file.exists(target))
  partial <- paste0(target, ".partial")
  finished <- readRDS(file.path(partial, "manifest.rds"))$finished
  parts <- lapply(finished$piece, function(piece) vapply(piece$parts, function(part) part$file, character(1)))
  expect_identical(unlist(parts), file.path("out.zarr", "out", sprintf("%d.0", 0:8)))
  # The kept chunks are set back in time; a chunk of the second batch is
  # damaged.
  old <- as.POSIXct("2001-01-01", tz = "UTC")
  Sys.setFileTime(file.path(partial, unlist(parts)), old)
  damaged <- file.path(partial, parts[[2]][1])
  bytes <- readBin(damaged, "raw", file.size(damaged))
  bytes[length(bytes)] <- xor(bytes[length(bytes)], as.raw(1))
  writeBin(bytes, damaged)
  Sys.setFileTime(damaged, old)
  expect_message(run(failingReader(x, 0L), resume = TRUE), "are missing or damaged: they are computed again")
  expect_identical(rasterCells(terra::rast(target)), gaussianBlur(x, 1))
  expectReadersAgree(target, "out", "<f8 60 20 5 20", asStored(gaussianBlur(x, 1)))
  # Only the damaged batch's chunks and the missing ones were written again.
  chunks <- sprintf("%d.0", 0:11)
  expect_identical(sort(list.files(file.path(target, "out"))), sort(chunks))
  kept <- basename(unlist(parts[-2]))
  expect_identical(file.mtime(file.path(target, "out", chunks)) == old, chunks %in% kept)
  expect_identical(list.files(directory), "out.zarr")
})

test_that("targets and options a Zarr cannot take are refused before any work, and nothing is removed", {
  skip_if_not_installed("terra")
  x <- matrix(as.double(1:200), 20, 10)
  bandsRead <- 0L
  counting <- imageReader(function(rows, cols) {
    bandsRead <<- bandsRead + 1L
    x[rows, cols, drop = FALSE]
  }, nrow(x), ncol(x))
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE))
  target <- file.path(directory, "out.zarr")
  write <- function(...) tiledGaussianBlur(counting, 1, tileRows = 5L, output = terraWriter(target, datatype = "FLT8S", ...))
  # A folder that is not ours, even a Zarr, with or without overwrite.
  dir.create(target)
  writeLines("{\"zarr_format\": 2}", file.path(target, ".zgroup"))
  writeLines("thesis", file.path(target, "thesis.txt"))
  for (overwrite in c(FALSE, TRUE)) {
    expect_error(write(overwrite = overwrite), sprintf("the folder %s exists and is not a Zarr written by this package: nothing of it is removed",
                                                       target), fixed = TRUE)
  }
  expect_identical(sort(list.files(target, all.files = TRUE, no.. = TRUE)), c(".zgroup", "thesis.txt"))
  unlink(target, recursive = TRUE)
  # A file: replaced only with overwrite = TRUE, as the other forms do; a
  # Zarr of ours likewise.
  writeLines("old", target)
  expect_error(write(), "exists; use overwrite = TRUE to replace it", fixed = TRUE)
  expect_identical(bandsRead, 0L)
  write(overwrite = TRUE)
  bandsRead <- 0L
  expect_error(write(), "exists; use overwrite = TRUE to replace it", fixed = TRUE)
  expect_identical(bandsRead, 0L)
  write(overwrite = TRUE, gdal = "COMPRESS=NONE")
  expect_identical(rasterCells(terra::rast(target)), gaussianBlur(x, 1))
  expect_identical(list.files(directory), "out.zarr")
  # Options, each named in its error, at terraWriter().
  refused <- list(
    list(args = list(gdal = "COMPRESS=BLOSC"), message = "does not take the option \"COMPRESS=BLOSC\""),
    list(args = list(gdal = "COMPRESS=LZ4"), message = "does not take the option \"COMPRESS=LZ4\""),
    list(args = list(gdal = c("COMPRESS=ZSTD", "BLOCKSIZE=5,5")), message = "does not take the option \"BLOCKSIZE=5,5\""),
    list(args = list(gdal = "ZSTD_LEVEL=30"), message = "\"ZSTD_LEVEL=30\" is not a zstd level"),
    list(args = list(gdal = c("COMPRESS=ZLIB", "ZLIB_LEVEL=9")), message = "\"ZLIB_LEVEL=9\" is not taken"),
    list(args = list(gdal = c("COMPRESS=NONE", "ZSTD_LEVEL=3")), message = "\"ZSTD_LEVEL=3\" is for COMPRESS=ZSTD"),
    list(args = list(NAflag = -9999), message = "does not take the write option NAflag"),
    list(args = list(datatype = "INT2S"), message = "a Zarr is written with cells of type \"FLT8S\" or \"FLT4S\", not \"INT2S\"")
  )
  for (case in refused) {
    args <- utils::modifyList(list(file.path(directory, "other.zarr"), datatype = "FLT8S"), case$args)
    expect_error(do.call(terraWriter, args), case$message, fixed = TRUE, label = case$message)
  }
  # A single row or column, whose extent no reader could tell.
  for (shape in list(c(1L, 10L), c(10L, 1L))) {
    bandsRead <- 0L
    one <- matrix(as.double(seq_len(prod(shape))), shape[1], shape[2])
    reader <- imageReader(function(rows, cols) {
      bandsRead <<- bandsRead + 1L
      one[rows, cols, drop = FALSE]
    }, shape[1], shape[2])
    expect_error(tiledGaussianBlur(reader, 1, output = terraWriter(file.path(directory, "line.zarr"), datatype = "FLT8S")),
                 sprintf("a result of %d row%s and %d column%s cannot be written as a Zarr", shape[1],
                         if (shape[1] == 1L) "" else "s", shape[2], if (shape[2] == 1L) "" else "s"), fixed = TRUE)
    expect_identical(bandsRead, 0L)
    expect_identical(list.files(directory), "out.zarr")
  }
  # zstd, the default, needs qs2: asked for without it, an error names it;
  # by default the chunks are then compressed with zlib.
  original <- quilvane:::haveZstd
  assignInNamespace("haveZstd", function() FALSE, "quilvane")
  on.exit(assignInNamespace("haveZstd", original, "quilvane"), add = TRUE)
  expect_error(terraWriter(file.path(directory, "other.zarr"), gdal = "COMPRESS=ZSTD"),
               "COMPRESS=ZSTD for a Zarr needs the qs2 package", fixed = TRUE)
  expect_error(terraWriter(file.path(directory, "other.zarr"), gdal = "ZSTD_LEVEL=2"),
               "COMPRESS=ZSTD for a Zarr needs the qs2 package", fixed = TRUE)
  expect_message(writer <- terraWriter(file.path(directory, "other.zarr")), "qs2 package")
  expect_identical(writer$sink$codec$codec, "zlib")
  # One layer per Zarr.
  layers <- terra::rast(list(terra::rast(x), terra::rast(2 * x)))
  expect_error(tiledGaussianBlur(layers, 1, output = file.path(directory, "two.zarr")), "one layer per Zarr", fixed = TRUE)
  expect_identical(list.files(directory), "out.zarr")
})

test_that("a Zarr is read by the workers by path, and a resume finds a rewritten chunk", {
  skip_if_not_installed("terra")
  skip_if_not_installed("qs2")
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE))
  fixture <- zarrFixture(directory)
  input <- file.path(directory, "input.zarr")
  tiledGaussianBlur(terraReader(fixture$file), 0, tileRows = 30L, output = terraWriter(input, datatype = "FLT8S"))
  expectReadersAgree(input, "input", "<f8 87 61 30 61", asStored(fixture$x))
  for (image in list(terraReader(input), terra::rast(input))) {
    source <- if (inherits(image, "SpatRaster")) quilvane:::rasterSource(image) else image$source
    expect_identical(source$access, "portable")
    expect_identical(source$ref$path, normalizePath(input))
    out <- file.path(directory, "out.tif")
    written <- tiledGaussianBlur(image, 2, tileRows = 20L, output = terraWriter(out, datatype = "FLT8S", overwrite = TRUE))
    expect_identical(rasterCells(written), rasterCells(gaussianBlur(fixture$raster, 2)))
    expect_true(quilvane:::sameCrs(terra::crs(written), terra::crs(fixture$raster)))
  }
  # A chunk rewritten with its size and time of change kept: the
  # fingerprint of the input differs.
  before <- quilvane:::sourceFingerprint(terraReader(input)$source)
  chunk <- file.path(input, "input", "1.0")
  time <- file.mtime(chunk)
  bytes <- readBin(chunk, "raw", file.size(chunk))
  writeBin(bytes, chunk)
  Sys.setFileTime(chunk, time)
  expect_false(identical(quilvane:::sourceFingerprint(terraReader(input)$source), before))
})

test_that("a result wider than a chunk is cut into chunks of equal width, and rows written as rows give the same chunks", {
  skip_if_not_installed("terra")
  set.seed(3)
  x <- matrix(stats::rnorm(6 * 4097), 6, 4097)
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE))
  target <- file.path(directory, "wide.zarr")
  tiledGaussianBlur(x, 1, tileRows = 4L, output = terraWriter(target, datatype = "FLT8S", gdal = "COMPRESS=NONE"))
  expected <- gaussianBlur(x, 1)
  expect_identical(rasterCells(terra::rast(target)), expected)
  expect_match(readLines(file.path(target, "wide", ".zarray")), "\"chunks\":[4,2049]", fixed = TRUE)
  # Every chunk is stored whole: the bottom and right ones padded with NaN.
  expect_identical(file.size(file.path(target, "wide", c("0.0", "0.1", "1.0", "1.1"))), rep(8 * 4 * 2049, 4))
  corner <- readBin(file.path(target, "wide", "1.1"), "double", 4 * 2049)
  expect_identical(corner[c(2048, 2049, 2049 + 2048, 2049 * 2, 2049 * 2 + 1)],
                   c(expected[5, 4097], NaN, expected[6, 4097], NaN, NaN))
  expectReadersAgree(target, "wide", "<f8 6 4097 4 2049", asStored(expected))
  # The workers' writer takes a band as a matrix or its cells row by row
  # (one column per row of the result), and writes the same chunks.
  block <- matrix(c(1.5, NA, -2, 4, NaN, 0.25, 7, 8, 9, 10, 11, 12, 13, 14), 2, 7)
  chunksOf <- function(how) {
    store <- file.path(directory, how)
    dir.create(file.path(store, "z", "a"), recursive = TRUE)
    ref <- structure(list(storeDir = store, array = file.path("z", "a"), chunks = c(3L, 4L), ncol = 7L, size = 8L,
                          codec = "zlib", level = 6L), class = "quilvane_zarr_chunks")
    sink <- quilvane:::openSink(ref, list(rowOffset = 3L, nrow = 2L))
    if (how == "rows") sink$writeRows(t(block), 4:5, 1:7) else sink$write(block, 4:5, 1:7)
    piece <- sink$close()
    expect_identical(vapply(piece$parts, function(part) part$file, ""), file.path("z", "a", c("1.0", "1.1")))
    lapply(file.path(store, "z", "a", c("1.0", "1.1")), function(file) {
      readBin(memDecompress(readBin(file, "raw", file.size(file)), "gzip"), "double", 12)
    })
  }
  byRows <- chunksOf("rows")
  expect_identical(byRows, chunksOf("block"))
  expect_identical(byRows[[1]], c(1.5, -2, NaN, 7, NaN, 4, 0.25, 8, NaN, NaN, NaN, NaN))
  expect_identical(byRows[[2]], c(9, 11, 13, NaN, 10, 12, 14, NaN, NaN, NaN, NaN, NaN))
})
