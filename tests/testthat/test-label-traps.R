# Inputs that used to give a silent wrong table: each now gives the right
# answer or an error that says what to do. And file-backed rasters that do
# not fit in memory, read band by band with the whole-image results.

elevRaster <- function() terra::rast(system.file("ex/elev.tif", package = "terra"))

messageOf <- function(expr) {
  found <- NULL
  withCallingHandlers(expr, message = function(m) {
    found <<- m
    invokeRestart("muffleMessage")
  })
  found
}

notWholeText <- function(count, example) {
  sprintf(paste("labels must be whole numbers, the ids 1, 2, ... of the objects, but %s cell(s) are not",
                "(such as %s): round() them, or classify() the values into classes first"), count, example)
}

test_that("the traps of terra's example rasters give right tables or clear errors", {
  skip_if_not_installed("terra")
  elev <- elevRaster()
  patches <- terra::patches(elev > 400)
  missing <- sum(is.na(terra::values(elev)))
  classes <- terra::classify(elev, c(0, 300, 400, 600))
  covers <- classes + 1
  levels(covers) <- data.frame(id = 1:3, cover = c("low", "mid", "high"))

  # Two layers of the same name keep both columns, made unique.
  twice <- labelStats(patches, c(elev, elev * 2))
  expect_identical(names(twice)[7:10], c("sum_elevation", "mean_elevation", "sum_elevation.1", "mean_elevation.1"))
  expect_identical(twice$sum_elevation.1, labelStats(patches, elev * 2)$sum)
  expect_identical(twice$sum_elevation, labelStats(patches, elev)$sum)

  # A factor raster gives its categories, and missing sums are NA, not NaN.
  table <- labelStats(covers, elev)
  expect_identical(names(table)[1:3], c("label", "cover", "n"))
  expect_identical(table$cover, c("low", "mid", "high"))
  expect_identical(table$n, c(1413, 1978, 1217))
  everything <- labelStats(terra::rast(elev, vals = 1L), elev)
  expect_identical(everything$sum, NA_real_)
  expect_identical(everything$mean, NA_real_)
  # Sums are doubles; terra 1.9 gives an integer raster's values() as
  # integers, whose sum() is an integer.
  expect_identical(labelStats(terra::rast(elev, vals = 1L), elev, na.rm = TRUE)$sum,
                   sum(as.double(terra::values(elev)), na.rm = TRUE))
  projected <- elev
  terra::crs(projected) <- "EPSG:3857"
  stretched <- elev
  terra::ext(stretched) <- as.vector(terra::ext(elev)) + c(0, 0.5, 0, 0)

  # Class 0 of a classification is told, with the counts of every reason.
  told <- messageOf(table <- labelStats(classes, elev))
  expect_s3_class(told, "quilvane_uncounted_labels")
  expect_identical(told$uncounted, c(zero = 1413L, negative = 0L, missing = missing, above = 0L))
  expect_identical(conditionMessage(told), paste(
    "labels: 1413 cell(s) are not counted (1413 with label 0, the background); the labels 1..nLabels number",
    "the objects, so add 1 to labels that start at 0, or give a larger nLabels\n"))
  expect_identical(table$n, c(1978, 1217))

  errors <- list(
    list(call = quote(labelStats(elev / 100, elev)), message = notWholeText(4549, "1.41")),
    list(call = quote(labelSums(elev / 100, elev)), message = notWholeText(4549, "1.41")),
    list(call = quote(labelMoments(elev / 100)), message = notWholeText(4549, "1.41")),
    list(call = quote(tiledLabelStats(elev / 100, elev, tileRows = 7)), message = notWholeText(4549, "1.41")),
    list(call = quote(tiledLabelMoments(elev / 100, tileRows = 7)), message = notWholeText(4549, "1.41")),
    list(call = quote(labelStats(patches, terra::shift(elev, 1, 1))),
         message = paste("labels and values must be rasters of the same geometry, but they differ in extent:",
                         "terra::resample() or terra::project() values onto labels first")),
    list(call = quote(labelSums(patches, terra::shift(elev, 1, 1))),
         message = paste("labels and values must be rasters of the same geometry, but they differ in extent:",
                         "terra::resample() or terra::project() values onto labels first")),
    list(call = quote(tiledLabelSums(patches, stretched)),
         message = paste("labels and values must be rasters of the same geometry, but they differ in extent and",
                         "resolution: terra::resample() or terra::project() values onto labels first")),
    list(call = quote(labelStats(patches, terra::aggregate(elev, 2))),
         message = "labels and values must have the same dim (labels is 90 x 95, values is 45 x 48)"),
    list(call = quote(labelStats(patches, projected)),
         message = paste("labels and values must be rasters of the same geometry, but they differ in coordinate",
                         "reference system: terra::resample() or terra::project() values onto labels first"))
  )
  for (case in errors) {
    condition <- catchCondition(eval(case$call))
    expect_s3_class(condition, "simpleError")
    expect_identical(conditionMessage(condition), sprintf("[%s] %s", deparse(case$call[[1]]), case$message),
                     label = deparse(case$call))
  }

  # Swapped arguments, in the order of terra::zonal(): a warning, not a
  # silent table of 547 rows.
  condition <- catchCondition(labelStats(elev, patches))
  expect_s3_class(condition, "simpleWarning")
  expect_identical(conditionMessage(condition), paste(
    "[labelStats] labels: no cell carries the labels 1 to 140, and the first label present is 141; were labels and values",
    "swapped? Labels number the objects 1, 2, ...; give nLabels to keep the empty labels without this warning"))
  expect_null(catchCondition(labelStats(elev, patches, nLabels = 547)))
})

test_that("uncounted labels are told by reason, NA and a matrix's background never", {
  cases <- list(
    list(labels = matrix(c(0L, 1L, 2L, NA), 2), nLabels = NULL, told = NULL),
    list(labels = matrix(c(0, 1, 2, NA), 2), nLabels = 1L, told = c(zero = 1L, negative = 0L, missing = 1L, above = 1L)),
    list(labels = matrix(c(-3L, 1L, -1L, 2L), 2), nLabels = NULL, told = c(zero = 0L, negative = 2L, missing = 0L, above = 0L)),
    list(labels = matrix(c(1L, 1L, 5L, 9L), 2), nLabels = 4L, told = c(zero = 0L, negative = 0L, missing = 0L, above = 2L))
  )
  for (case in cases) {
    label <- deparse(case$labels)
    values <- matrix(as.double(seq_along(case$labels)), 2)
    for (f in list(labelStats, function(...) tiledLabelStats(..., tileRows = 1L))) {
      told <- messageOf(table <- f(case$labels, values, case$nLabels))
      expect_identical(told$uncounted, case$told, label = label)
      expect_identical(table$n, labelMoments(case$labels, case$nLabels)[, 1], label = label)
    }
  }
  # A leading gap warns only where nLabels was left to the labels and the
  # values look like the ids of fewer objects.
  expect_warning(labelStats(matrix(c(3L, 4L, 5L), 1), matrix(c(1, 1, 2), 1)),
                 "no cell carries the labels 1 to 2, and the first label present is 3")
  for (call in list(quote(labelStats(matrix(c(3L, 4L, 5L), 1), matrix(c(1, 1, 2), 1), nLabels = 5)),
                    quote(labelStats(matrix(c(3L, 4L), 1))), quote(labelStats(matrix(2:3, 1))),
                    quote(labelStats(matrix(c(3L, 30L), 1), matrix(c(1, 2), 1))))) {
    expect_null(catchCondition(eval(call)), label = deparse(call))
  }
  # Fractional labels: the count and the smallest, however the image is cut;
  # ids beyond the integer range are told as such.
  beyondText <- function(count, example) {
    sprintf(paste("labels must be ids in the integer range, up to 2147483647, but %s cell(s) are beyond it (such as",
                  "%s): number the objects 1, 2, ... (match(x, sort(unique(x))) does)"), count, example)
  }
  cases <- list(
    list(labels = matrix(c(1, 2.5, 1, -0.25, 3e9, 2), 2), message = notWholeText(2, "-0.25")),
    list(labels = matrix(c(1, 3e9, 1, -3e9, 3e9, 2), 2), message = beyondText(3, "3e+09")),
    list(labels = matrix(c(1, Inf, 1, 2, NaN, 2), 2), message = beyondText(1, "Inf"))
  )
  for (case in cases) {
    labels <- case$labels
    for (call in list(quote(labelSums(labels, labels)), quote(labelStats(labels)),
                      quote(tiledLabelSums(labels, labels, 3L, tileRows = 1L)),
                      quote(tiledLabelStats(strictReader(labels), nLabels = 3L, tileRows = 1L)))) {
      expect_identical(conditionMessage(catchCondition(eval(call))),
                       sprintf("[%s] %s", deparse(call[[1]]), case$message), label = deparse(call))
    }
  }
})

test_that("classes that start above 1 or skip ids give their rows without a warning", {
  skip_if_not_installed("terra")
  classes <- matrix(as.integer(volcano %/% 20) + 1L, nrow(volcano))
  cover <- matrix(c(10L, 20L, 30L)[(volcano %/% 40) - 1L], nrow(volcano))
  cases <- list(
    list(labels = classes, cells = classes, ids = 5:10),
    list(labels = cover, cells = cover, ids = c(10L, 20L, 30L)),
    list(labels = terra::rast(cover), cells = cover, ids = c(10L, 20L, 30L))
  )
  for (case in cases) {
    condition <- catchCondition(table <- labelStats(case$labels, volcano))
    expect_null(condition, label = class(case$labels)[1])
    expect_identical(table$label, case$ids)
    expect_identical(table$n, vapply(case$ids, function(id) as.double(sum(case$cells == id)), numeric(1)))
    expect_identical(tiledLabelStats(case$labels, volcano, tileRows = 9L), table)
  }
  # Given nLabels, every label has its row.
  expect_identical(nrow(labelStats(cover, volcano, nLabels = 30L)), 30L)
})

test_that("a factor raster of labels gives one row per level, as terra::zonal()", {
  skip_if_not_installed("terra")
  cover <- terra::rast(matrix(c(10L, 20L, 30L)[(volcano %/% 40) - 1L], nrow(volcano)))
  levels(cover) <- data.frame(id = c(10L, 20L, 30L, 40L), cover = c("grass", "shrub", "forest", "water"))
  table <- labelStats(cover, terra::rast(volcano))
  expect_identical(names(table), c("label", "cover", "n", "row", "col", "x", "y", "sum", "mean"))
  expect_identical(table$label, c(10L, 20L, 30L, 40L))
  expect_identical(table$cover, c("grass", "shrub", "forest", "water"))
  zonal <- terra::zonal(terra::rast(volcano), cover, "sum")
  expect_identical(table$sum[1:3], as.double(zonal[[2]]))
  expect_identical(table$n[4], 0)
  expect_identical(tiledLabelStats(cover, terra::rast(volcano), tileRows = 13L), table)
})

test_that("labels of several layers are refused, with the way to pick one", {
  skip_if_not_installed("terra")
  two <- terra::rast(list(terra::rast(matrix(1:6, 2)), terra::rast(matrix(6:1, 2))))
  file <- tempfile(fileext = ".tif")
  on.exit(unlink(file))
  terra::writeRaster(two, file, datatype = "INT4S")
  message <- "labels must be a single layer, but it has 2: pick one with terraReader(x, layer = k) or x[[k]]"
  calls <- list(quote(labelStats(two)), quote(labelSums(two, two)), quote(labelMoments(two)),
                quote(tiledLabelStats(two)), quote(tiledLabelSums(terraReader(file, layer = 1:2), two, 6L)),
                quote(tiledLabelMoments(terra::rast(file))), quote(labelStats(array(1L, c(2, 3, 2)))))
  for (call in calls) {
    condition <- catchCondition(eval(call))
    expect_s3_class(condition, "simpleError")
    expect_identical(conditionMessage(condition), sprintf("[%s] %s", deparse(call[[1]]), message), label = deparse(call))
  }
  expect_identical(labelStats(two[[2]])[1:4], labelStats(matrix(6:1, 2)))
  expect_identical(tiledLabelStats(terraReader(file, layer = 2), nLabels = 6L), labelStats(two[[2]], nLabels = 6L))
})

test_that("fitsInMemory follows terra's verdict and its options", {
  skip_if_not_installed("terra")
  elev <- elevRaster()
  expect_true(quilvane:::fitsInMemory(elev))
  expect_true(quilvane:::fitsInMemory(elev, copies = 3L))
  old <- terra::terraOptions(print = FALSE)
  on.exit(terra::terraOptions(todisk = old$todisk))
  terra::terraOptions(todisk = TRUE)
  expect_false(quilvane:::fitsInMemory(elev))
  for (case in list(list(x = matrix(1), copies = 1L, message = "x must be a terra SpatRaster (it is matrix)"),
                    list(x = elev, copies = 0L, message = "copies must be a single whole number from 1 to 2147483647, not 0"))) {
    expect_identical(conditionMessage(catchCondition(quilvane:::fitsInMemory(case$x, case$copies))), case$message)
  }
})

# Labels and two layers of values in files: whole-number elevations, whose
# sums add up exactly in any order, and fractions, whose band sums are those
# of the tiled twins.
labelFiles <- function() {
  elev <- elevRaster()
  labels <- terra::classify(elev, c(0, 300, 400, 600)) + 1
  labels <- terra::writeRaster(labels, tempfile(fileext = ".tif"), datatype = "INT4S", names = "zone")
  set.seed(18)
  fractions <- terra::rast(elev, vals = stats::runif(terra::ncell(elev)) * 10^stats::runif(terra::ncell(elev), -3, 3))
  values <- terra::writeRaster(c(elev, fractions), tempfile(fileext = ".tif"), datatype = "FLT8S",
                               names = c("elevation", "fraction"))
  list(labels = labels, values = values)
}

bandByBandCases <- function(files, withFractions = TRUE) {
  whole <- files$values[["elevation"]]
  cases <- list(
    stats = function() labelStats(files$labels, whole),
    statsNaRm = function() labelStats(files$labels, whole, na.rm = TRUE),
    sums = function() labelSums(files$labels, whole, 3L),
    moments = function() labelMoments(files$labels, rowOffset = 0.5, colOffset = 2)
  )
  if (withFractions) cases$layers <- function() labelStats(files$labels, files$values, nLabels = 3L)
  cases
}

test_that("file-backed rasters that do not fit in memory go band by band, with the in-memory results", {
  skip_if_not_installed("terra")
  files <- labelFiles()
  on.exit(unlink(c(terra::sources(files$labels), terra::sources(files$values))), add = TRUE)
  # Bands of a few rows, so that the fractions add up in another order.
  withOptions(list(quilvane.bandBytes = 8 * 95 * 6), {
    inMemory <- lapply(bandByBandCases(files), function(f) f())
    # The same inputs in memory make the same bands.
    tiledLayers <- tiledLabelStats(files$labels * 1, files$values * 1, 3L)
    tiledSums <- tiledLabelSums(files$labels * 1, files$values * 1, 3L)
    # Sums of fractions are exact: the bands give the whole image's bits.
    expect_identical(tiledLayers, inMemory$layers)
    old <- terra::terraOptions(print = FALSE)
    on.exit(terra::terraOptions(todisk = old$todisk), add = TRUE)
    terra::terraOptions(todisk = TRUE)
    bandByBand <- lapply(bandByBandCases(files), function(f) f())
    for (name in setdiff(names(inMemory), "layers")) {
      expect_identical(bandByBand[[name]], inMemory[[name]], label = name)
    }
    layers <- bandByBand$layers
    expect_identical(layers[1:7], inMemory$layers[1:7])
    expect_identical(layers, tiledLayers)
    expect_identical(labelSums(files$labels, files$values, 3L), tiledSums)
    expect_identical(tiledSums[, "elevation"], inMemory$sums)
  })
})

test_that("the tiled label twins take SpatRasters, from files and in memory", {
  skip_if_not_installed("terra")
  files <- labelFiles()
  on.exit(unlink(c(terra::sources(files$labels), terra::sources(files$values))), add = TRUE)
  inMemoryLabels <- files$labels * 1
  elevation <- files$values[["elevation"]]
  for (labels in list(files$labels, inMemoryLabels)) {
    expect_identical(tiledLabelStats(labels, elevation, tileRows = 7L), labelStats(labels, elevation))
    expect_identical(tiledLabelSums(labels, files$values[[1:2]], 3L, tileRows = 90L),
                     labelSums(labels, files$values[[1:2]], 3L))
    expect_identical(tiledLabelMoments(labels, tileRows = 7L), labelMoments(labels))
  }
})

test_that("band by band under a multisession plan gives the in-memory results", {
  skip_if(!identical(Sys.getenv("QUILVANE_PLAN_TESTS"), "true"), "plan tests run with QUILVANE_PLAN_TESTS=true (the default and current variants of make test)")
  skip_on_cran()
  skip_if_not_installed("terra")
  files <- labelFiles()
  on.exit(unlink(c(terra::sources(files$labels), terra::sources(files$values))), add = TRUE)
  withOptions(list(quilvane.bandBytes = 8 * 95 * 6), {
    inMemory <- lapply(bandByBandCases(files, withFractions = FALSE), function(f) f())
    previous <- future::plan(future::multisession, workers = 2)
    on.exit(future::plan(previous), add = TRUE)
    old <- terra::terraOptions(print = FALSE)
    on.exit(terra::terraOptions(todisk = old$todisk), add = TRUE)
    terra::terraOptions(todisk = TRUE)
    for (name in names(inMemory)) {
      expect_identical(bandByBandCases(files, withFractions = FALSE)[[name]](), inMemory[[name]], label = name)
    }
  })
})
