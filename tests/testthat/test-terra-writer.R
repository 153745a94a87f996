# The files terraWriter() writes, against terra::writeRaster() of the whole
# result with the same options, as GDAL, libtiff and rasterio read them.

writerImage <- function() {
  set.seed(5)
  x <- matrix(round(stats::runif(40 * 30) * 200, 2), 40, 30)
  x[3, 4] <- NA
  x
}

# Each case: the options, and the form the writer takes for them (the two
# fast forms only where they write exactly what GDAL writes).
optionCases <- list(
  list(what = "uncompressed doubles", datatype = "FLT8S", wopt = list(gdal = "COMPRESS=NONE"), form = "offsets"),
  list(what = "a missing-value flag", datatype = "FLT8S", wopt = list(NAflag = -9999, gdal = "COMPRESS=NONE"),
       form = "offsets"),
  list(what = "BIGTIFF=YES", datatype = "FLT8S", wopt = list(gdal = c("COMPRESS=NONE", "BIGTIFF=YES")),
       form = "offsets"),
  list(what = "scale and offset", datatype = "INT2S", wopt = list(scale = 0.01, offset = 100, gdal = "COMPRESS=NONE"),
       form = "gdal"),
  list(what = "JPEG", datatype = "INT1U", wopt = list(gdal = "COMPRESS=JPEG"), form = "gdal"),
  list(what = "BLOCKYSIZE", datatype = "INT1U", wopt = list(gdal = c("COMPRESS=LZW", "BLOCKYSIZE=16")), form = "gdal"),
  list(what = "TFW=YES", datatype = "FLT8S", wopt = list(gdal = c("COMPRESS=NONE", "TFW=YES")), form = "gdal"),
  list(what = "PROFILE=GeoTIFF", datatype = "FLT8S", wopt = list(gdal = c("COMPRESS=NONE", "PROFILE=GeoTIFF")),
       form = "gdal"),
  list(what = "PROFILE=BASELINE", datatype = "FLT4S", wopt = list(gdal = c("COMPRESS=LZW", "PROFILE=BASELINE")),
       form = "gdal"),
  list(what = "ENDIANNESS=BIG", datatype = "FLT8S", wopt = list(gdal = c("COMPRESS=LZW", "ENDIANNESS=BIG")),
       form = "gdal"),
  list(what = "LZW integers with a flag", datatype = "INT2S", wopt = list(NAflag = -99), form = "strips"),
  list(what = "DEFLATE floats", datatype = "FLT4S", wopt = list(gdal = c("COMPRESS=DEFLATE", "PREDICTOR=3")),
       form = "strips")
)

test_that("every option set gives the file terra writes, as GDAL, libtiff and rasterio read it", {
  skip_if_not_installed("terra")
  x <- writerImage()
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE))
  for (k in seq_along(optionCases)) {
    case <- optionCases[[k]]
    ours <- file.path(directory, sprintf("case%02d.tif", k))
    reference <- file.path(directory, sprintf("reference%02d.tif", k))
    terra::writeRaster(terra::rast(x), reference, datatype = case$datatype, wopt = case$wopt)
    writer <- do.call(terraWriter, c(list(ours, datatype = case$datatype), case$wopt))
    expect_identical(writer$form, case$form, label = case$what)
    tiledBreakTies(x, 0, tileRows = 8L, output = writer)
    expect_identical(cellsOf(ours), cellsOf(reference), label = case$what)
    expect_identical(isBigTiff(ours), isTRUE("BIGTIFF=YES" %in% case$wopt$gdal), label = case$what)
    # Statistics, where GDAL keeps them, are those of the finished file.
    range <- suppressWarnings(terra::minmax(terra::rast(ours)))
    expect_false(any(is.nan(range)), label = case$what)
    if ("TFW=YES" %in% case$wopt$gdal) {
      expect_identical(readLines(sub("tif$", "tfw", ours)), readLines(sub("tif$", "tfw", reference)))
    }
    if (haveCommand("gdalinfo")) expect_identical(gdalChecksum(ours), gdalChecksum(reference), label = case$what)
    if (haveCommand("tiffinfo")) expect_true(tiffDecodes(ours), label = case$what)
    if (haveRasterio()) expect_identical(rasterioSummary(ours), rasterioSummary(reference), label = case$what)
  }
  # Beside each file, what GDAL writes beside the reference (the world file
  # asked for, statistics where a profile keeps them out of the header),
  # and nothing else.
  expect_identical(sub("^case", "", sort(list.files(directory, pattern = "^case"))),
                   sub("^reference", "", sort(list.files(directory, pattern = "^reference"))))
})

test_that("options GDAL refuses are an error before any band, naming the option", {
  skip_if_not_installed("terra")
  x <- writerImage()
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE))
  bandsRead <- 0L
  reader <- imageReader(function(rows, cols) {
    bandsRead <<- bandsRead + 1L
    x[rows, cols, drop = FALSE]
  }, nrow(x), ncol(x))
  # Refused by GDAL with an error, or with only a warning and a file of
  # empty strips.
  cases <- list(
    list(name = "out.tif", options = list(datatype = "INT2S", gdal = c("COMPRESS=LZW", "PREDICTOR=3")),
         names = "PREDICTOR=3"),
    list(name = "out.tif", options = list(gdal = "COMPRESS=JPEG"), names = "JPEG"),
    list(name = "out.vrt", options = list(gdal = "COMPRESS=WEBP"), names = "WEBP")
  )
  for (case in cases) {
    target <- file.path(directory, case$name)
    failure <- tryCatch(tiledBreakTies(reader, 0, tileRows = 8L,
                                       output = do.call(terraWriter, c(list(target), case$options))),
                        error = identity)
    label <- paste(case$options$gdal, collapse = " ")
    expect_s3_class(failure, "error")
    expect_match(conditionMessage(failure), case$names, fixed = TRUE, label = label)
    expect_match(conditionMessage(failure), "change or remove the option", fixed = TRUE, label = label)
    expect_false(grepl("resume", conditionMessage(failure)), label = label)
    expect_identical(bandsRead, 0L, label = label)
    # Nothing is left that would refuse the corrected call.
    expect_identical(list.files(directory, all.files = TRUE, no.. = TRUE), character(0), label = label)
    tiledBreakTies(reader, 0, tileRows = 8L, output = terraWriter(target, datatype = "FLT8S"))
    expectCellsIdentical(cellsOf(target), x, label = label)
    unlink(file.path(directory, c(case$name, "out.pieces")), recursive = TRUE)
    bandsRead <- 0L
  }
})

test_that("a surprise in the byte layer falls back to GDAL's write of the pieces, with a message", {
  skip_if_not_installed("terra")
  x <- writerImage()
  directory <- tempfile()
  dir.create(directory)
  namespace <- asNamespace("quilvane")
  saved <- list(layOutStrips = layOutStrips, joinStrips = joinStrips)
  on.exit({
    for (name in names(saved)) utils::assignInNamespace(name, saved[[name]], namespace)
    unlink(directory, recursive = TRUE)
  })
  surprise <- function(...) stop("the header holds a tag it should not")
  for (name in names(saved)) utils::assignInNamespace(name, surprise, namespace)
  cases <- list(list(options = list(datatype = "FLT8S", gdal = "COMPRESS=NONE"), message = "written through GDAL instead"),
                list(options = list(datatype = "FLT8S"), message = "GDAL writes the file from them instead"))
  for (case in cases) {
    target <- file.path(directory, "out.tif")
    writer <- do.call(terraWriter, c(list(target, overwrite = TRUE), case$options))
    expect_message(tiledBreakTies(x, 0, tileRows = 8L, output = writer), case$message, fixed = TRUE)
    expectCellsIdentical(cellsOf(target), x, label = case$message)
    expect_identical(list.files(directory), "out.tif")
  }
  expect_identical(unname(byteLayerCheckedWith), c("1.7.3", "3.6.2"))
})

test_that("a written file that does not check out in GDAL is an error, and the target is not created", {
  skip_if_not_installed("terra")
  x <- writerImage()
  directory <- tempfile()
  dir.create(directory)
  namespace <- asNamespace("quilvane")
  saved <- writeFromPieces
  on.exit({
    utils::assignInNamespace("writeFromPieces", saved, namespace)
    unlink(directory, recursive = TRUE)
  })
  # GDAL's write of the file from the pieces goes wrong in three ways.
  cases <- list(
    list(write = function(files, path, place, wopt) {
      terra::writeRaster(terra::rast(matrix(1, 3, 3)), path, wopt = wopt)
    }, error = "it has 3 x 3 cells, not 40 x 30"),
    list(write = function(files, path, place, wopt) {
      wopt$datatype <- "FLT4S"
      saved(files, path, place, wopt)
    }, error = "its cells are Float32, not Int16"),
    list(write = function(files, path, place, wopt) {
      wopt$scale <- 1
      wopt$offset <- 0
      saved(files, path, place, wopt)
    }, error = "its scale and offset are 1 and 0, not 0.01 and 100")
  )
  for (case in cases) {
    utils::assignInNamespace("writeFromPieces", case$write, namespace)
    target <- file.path(directory, "out.tif")
    writer <- terraWriter(target, datatype = "INT2S", scale = 0.01, offset = 100, gdal = "COMPRESS=NONE")
    expect_error(tiledBreakTies(x, 0, tileRows = 8L, output = writer), case$error, fixed = TRUE)
    expect_false(file.exists(target), label = case$error)
    unlink(file.path(directory, "out.tif.partial"), recursive = TRUE)
  }
})

test_that("a GeoTIFF is a BigTIFF when the whole file could pass 4 GB, header and strip arrays included", {
  skip_if_not_installed("terra")
  # 40e6 rows of 12 doubles, one per strip: 3.84e9 bytes of data, whose
  # offsets in a classic TIFF wrap after row 38,905,900 once GDAL's strip
  # arrays and ours stand before them.
  cases <- data.frame(
    what = c("8192^2 doubles", "23000^2 doubles", "20M x 26 doubles", "4.199e9 bytes in one strip",
             "a small file with BIGTIFF=YES", "a small file with BIGTIFF=NO", "40e6 x 12 doubles, a row per strip",
             "40e6 x 12 doubles, 85 rows per strip"),
    bigtiff = c(NA, NA, "IF_SAFER", NA, "YES", "NO", NA, NA),
    bytes = c(8 * 8192^2, 8 * 23000^2, 8 * 2e7 * 26, 4.199e9 - 2^20, 1e3, 1e3, 8 * 40e6 * 12, 8 * 40e6 * 12),
    strips = c(8192, 23000, 2e7, 1, 1, 1, 40e6, ceiling(40e6 / 85)),
    big = c(FALSE, TRUE, TRUE, FALSE, TRUE, FALSE, TRUE, FALSE), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    bigtiff <- if (is.na(cases$bigtiff[k])) NULL else cases$bigtiff[k]
    expect_identical(needsBigTiff(bigtiff, cases$bytes[k], cases$strips[k]), cases$big[k], label = cases$what[k])
  }
  for (strips in list(c(8 * 23000^2, 23000), c(8 * 40e6 * 12, 40e6))) {
    expect_error(needsBigTiff("NO", strips[1], strips[2]), "the option BIGTIFF=NO cannot hold this file", fixed = TRUE)
  }
  # A 23000 x 23000 file of doubles, laid out sparse: GDAL takes it, and
  # reads it back as a BigTIFF of that size.
  path <- tempfile(fileext = ".tif")
  on.exit(unlink(path))
  place <- resultPlace(NULL, 23000, 23000, 0, 0)
  laid <- layOutStrips(place, path, list(datatype = "FLT8S"), needsBigTiff(NULL, 8 * 23000^2, 23000))
  expect_true(tiffLayout(path)$big)
  expect_identical(file.size(path), laid$dataStart + 8 * 23000^2)
  expect_identical(dim(terra::rast(path))[1:2], c(23000, 23000))
})

test_that("cells an integer type cannot hold are written as terra writes them, with one warning per call", {
  skip_if_not_installed("terra")
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE))
  set.seed(12)
  x <- matrix(round(stats::runif(24 * 10) * 500 - 100, 1), 24, 10)
  x[1, ] <- c(-1e10, -129, -0.5, 3.7, 255.2, 256, 32767.6, 65536, 2^31, Inf)
  x[2, 1:3] <- c(NA, -Inf, 2147483647)
  limits <- list(INT1U = c(0, 255), INT2U = c(0, 65535), INT2S = c(-32768, 32767), INT4S = c(-2^31, 2^31 - 1))
  layers <- c(terra::rast(x), terra::rast(x[24:1, ]))
  writes <- list(
    `in memory` = list(layers = 1, run = function(f, datatype) breakTies(terra::rast(x), 0, filename = f,
                                                                          wopt = list(datatype = datatype))),
    strips = list(layers = 1, run = function(f, datatype) tiledBreakTies(x, 0, tileRows = 5L,
                                                                         output = terraWriter(f, datatype = datatype))),
    gdal = list(layers = 1, run = function(f, datatype) {
      tiledBreakTies(x, 0, tileRows = 5L, output = terraWriter(f, datatype = datatype, gdal = "BLOCKYSIZE=4"))
    }),
    vrt = list(layers = 1, run = function(f, datatype) {
      tiledBreakTies(x, 0, tileRows = 5L, output = terraWriter(sub("tif$", "vrt", f), datatype = datatype))
    }),
    `two layers` = list(layers = 2, run = function(f, datatype) tiledBreakTies(layers, 0, tileRows = 5L,
                                                                               output = terraWriter(f, datatype = datatype))),
    # terra checks the values as stored: (x - offset) / scale.
    `scaled, in memory` = list(layers = 1, scale = 10, offset = 100, run = function(f, datatype) {
      breakTies(terra::rast(x), 0, filename = f, wopt = list(datatype = datatype, scale = 10, offset = 100))
    }),
    `scaled, through GDAL` = list(layers = 1, scale = 10, offset = 100, run = function(f, datatype) {
      tiledBreakTies(x, 0, tileRows = 5L, output = terraWriter(f, datatype = datatype, scale = 10, offset = 100))
    })
  )
  for (datatype in names(limits)) {
    for (name in names(writes)) {
      write <- writes[[name]]
      stored <- if (is.null(write$scale)) x else (x - write$offset) / write$scale
      outside <- sum(stored < limits[[datatype]][1] | stored > limits[[datatype]][2], na.rm = TRUE)
      label <- paste(datatype, name)
      target <- file.path(directory, sprintf("%s-%s.tif", datatype, gsub(" ", "-", name)))
      reference <- file.path(directory, "reference.tif")
      warned <- list()
      written <- withCallingHandlers(writes[[name]]$run(target, datatype), warning = function(w) {
        warned[[length(warned) + 1L]] <<- w
        invokeRestart("muffleWarning")
      })
      image <- if (writes[[name]]$layers == 2) layers else terra::rast(x)
      suppressWarnings(terra::writeRaster(image, reference, datatype = datatype, overwrite = TRUE,
                                          scale = if (is.null(write$scale)) 1 else write$scale,
                                          offset = if (is.null(write$offset)) 0 else write$offset))
      expect_identical(layerCells(written), layerCells(terra::rast(reference)), label = label)
      expect_length(warned, 1L)
      expect_s3_class(warned[[1]], "quilvane_outside_warning")
      expect_match(conditionMessage(warned[[1]]),
                   sprintf("%d cells lie outside the range of %s (%s to %s) and are written as missing values",
                           outside * writes[[name]]$layers, datatype,
                           format(limits[[datatype]][1], scientific = FALSE), format(limits[[datatype]][2], scientific = FALSE)),
                   fixed = TRUE, label = label)
      if (haveCommand("gdalinfo") && name != "vrt") {
        expect_identical(gdalChecksum(target), gdalChecksum(reference), label = label)
      }
    }
  }
})

test_that("the probe row holds data: .img and SPARSE_OK=TRUE write; a refused option is named with GDAL's words", {
  skip_if_not_installed("terra")
  x <- writerImage()
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE))
  for (case in list(list(name = "out.img", gdal = character(0)), list(name = "sparse.tif", gdal = "SPARSE_OK=TRUE"))) {
    target <- file.path(directory, case$name)
    reference <- file.path(directory, paste0("reference-", case$name))
    tiledBreakTies(x, 0, tileRows = 8L, output = terraWriter(target, datatype = "FLT8S", gdal = case$gdal))
    terra::writeRaster(terra::rast(x), reference, datatype = "FLT8S", gdal = case$gdal)
    expectCellsIdentical(cellsOf(target), x, label = case$name)
    if (haveCommand("gdalinfo")) expect_identical(gdalChecksum(target), gdalChecksum(reference), label = case$name)
  }
  target <- file.path(directory, "refused.tif")
  failure <- tryCatch(tiledBreakTies(x, 0, tileRows = 8L,
                                     output = terraWriter(target, gdal = c("TILED=NO", "COMPRESS=JPEG"))),
                      error = identity)
  expect_match(conditionMessage(failure), "JPEGSetupEncode", fixed = TRUE)
  expect_match(conditionMessage(failure), "change or remove the option \"COMPRESS=JPEG\", then run the call again",
               fixed = TRUE)
  expect_false(file.exists(target))
})

test_that("a format of several files gets all of them under the target's name, from the tiled writer too", {
  skip_if_not_installed("terra")
  x <- writerImage()
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE))
  for (extension in c("grd", "envi")) {
    target <- file.path(directory, paste0("out.", extension))
    written <- tiledBreakTies(x, 0, tileRows = 8L, output = terraWriter(target, datatype = "FLT8S"))
    expectCellsIdentical(rasterCells(written), x, label = extension)
    reference <- file.path(directory, "reference")
    dir.create(reference)
    terra::writeRaster(terra::rast(x), file.path(reference, basename(target)), datatype = "FLT8S")
    expect_identical(list.files(directory, all.files = TRUE, no.. = TRUE),
                     sort(c(list.files(reference, all.files = TRUE, no.. = TRUE), "reference")), label = extension)
    unlink(list.files(directory, full.names = TRUE, all.files = TRUE, no.. = TRUE), recursive = TRUE)
  }
})

test_that("the layer's name, given as names = or not at all, is the one writeRaster() gives, in every form", {
  skip_if_not_installed("terra")
  x <- writerImage()
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE))
  # Besides the usual forms, a tiled DEFLATE GeoTIFF, which GDAL writes from
  # the pieces.
  forms <- c(writerForms, list(gdal = list(name = "out.tif", options = list(datatype = "FLT8S",
                                                                            gdal = c("COMPRESS=DEFLATE", "TILED=YES")))))
  for (form in names(forms)) for (name in list(NULL, "height")) {
    settings <- forms[[form]]
    label <- paste(form, if (is.null(name)) "without a name" else name)
    target <- file.path(directory, settings$name)
    wopt <- c(settings$options, if (!is.null(name)) list(names = name))
    tiledBreakTies(x, 0, tileRows = 8L, output = do.call(terraWriter, c(list(target, overwrite = TRUE), wopt)))
    reference <- file.path(directory, "reference.tif")
    terra::writeRaster(terra::rast(x), reference, overwrite = TRUE,
                       wopt = c(settings$options, if (!is.null(name)) list(names = name)))
    expect_identical(names(terra::rast(target)), names(terra::rast(reference)), label = label)
    expect_identical(cellsOf(target), cellsOf(reference), label = label)
  }
})

test_that("the strip forms cut the file's strips as writeRaster() does for every cell type, to the byte", {
  skip_if_not_installed("terra")
  set.seed(8)
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE))
  # Bands of 3 rows: pieces start inside strips, and several pieces share
  # one strip (a whole image of 40 rows of 30 bytes is one strip).
  cases <- rbind(expand.grid(datatype = c("INT1U", "INT2S", "INT4S", "FLT4S", "FLT8S"), ncol = c(30, 700),
                             gdal = c("COMPRESS=LZW", "COMPRESS=NONE"), stringsAsFactors = FALSE))
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    label <- paste(case$datatype, case$ncol, case$gdal)
    x <- matrix(round(stats::runif(40 * case$ncol) * 100), 40, case$ncol)
    x[2, 3] <- NA
    ours <- file.path(directory, "ours.tif")
    reference <- file.path(directory, "reference.tif")
    writer <- terraWriter(ours, datatype = case$datatype, gdal = case$gdal, overwrite = TRUE)
    expect_identical(writer$form, if (case$datatype == "FLT8S" && case$gdal == "COMPRESS=NONE") "offsets" else "strips",
                     label = label)
    expect_silent(tiledBreakTies(x, 0, tileRows = 3L, output = writer))
    terra::writeRaster(terra::rast(x), reference, datatype = case$datatype, gdal = case$gdal, overwrite = TRUE)
    expect_identical(cellsOf(ours), cellsOf(reference), label = label)
    rowsPerStrip <- function(file) with(tiffLayout(file)$entries, value[tag == 278])
    expect_identical(rowsPerStrip(ours), rowsPerStrip(reference), label = label)
    expect_identical(stripTable(ours)$count, stripTable(reference)$count, label = label)
    if (writer$form == "strips") {
      # The same header and strips: only GDAL's text of the statistics,
      # which the reference holds and ours leaves blank, differs in length.
      text <- function(file) with(tiffLayout(file)$entries, count[tag == 42112])
      expect_identical(file.size(ours) - text(ours), file.size(reference) - text(reference), label = label)
    }
    if (haveCommand("tiffinfo")) expect_true(tiffDecodes(ours), label = label)
  }
})
