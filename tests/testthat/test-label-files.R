# The label table of images as users have them in files: a label mask and
# channels of 16-bit cells in a multi-band TIFF, a tiled TIFF and an
# OME-TIFF-like file whose channels are pages. Each gives the table of the
# same cells in memory, whole, tiled and band by band.

# A mask of 16 cells (squares of 6 x 4, background 0) and three
# channels of whole numbers up to 60000.
cellImages <- function(nrow = 37L, ncol = 29L) {
  labels <- matrix(0L, nrow, ncol)
  id <- 0L
  for (top in seq(2L, nrow - 6L, by = 8L)) for (left in seq(2L, ncol - 5L, by = 6L)) {
    id <- id + 1L
    labels[top:(top + 5L), left:(left + 3L)] <- id
  }
  set.seed(51)
  channels <- array(sample(0:60000, nrow * ncol * 3, replace = TRUE), c(nrow, ncol, 3),
                    dimnames = list(NULL, NULL, c("DAPI", "CD3", "CD8")))
  list(labels = labels, channels = channels)
}

writeCells <- function(x, file, ...) {
  raster <- terra::rast(x, extent = terra::ext(0, ncol(x), 0, nrow(x)))
  if (length(dim(x)) == 3L) names(raster) <- dimnames(x)[[3]]
  terra::writeRaster(raster, file, datatype = "INT2U", ...)
  file
}

# Pages written by tifffile, as microscopes write OME-TIFFs: one page per
# channel (axes CYX), no georeference.
writePages <- function(channels, file) {
  pages <- aperm(channels, c(3, 1, 2))
  raw <- tempfile()
  on.exit(unlink(raw))
  writeBin(as.vector(aperm(pages, c(3, 2, 1))), raw, size = 2L)
  runPython(c("import sys, numpy, tifffile",
              "shape = tuple(int(s) for s in sys.argv[3:6])",
              "pages = numpy.fromfile(sys.argv[1], dtype='<u2').reshape(shape)",
              "tifffile.imwrite(sys.argv[2], pages, photometric='minisblack', metadata={'axes': 'CYX'})"),
            c(raw, file, dim(pages)))
  file
}

mapColumns <- c("x", "y", "xmin", "xmax", "ymin", "ymax")

withoutMap <- function(table) unname(table[!names(table) %in% mapColumns])

test_that("labels and channels from TIFF files give the table of the same cells in memory", {
  skip_if_not_installed("terra")
  images <- cellImages()
  stats <- quilvane:::labelStatNames
  probs <- c(0.1, 0.9)
  expected <- labelStats(images$labels, images$channels, stats = stats, probs = probs)
  expect_identical(expected$label, 1:16)
  dir <- tempfile("cells")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  labelFile <- writeCells(images$labels, file.path(dir, "mask.tif"))
  forms <- list(
    "multi-band" = function() writeCells(images$channels, file.path(dir, "bands.tif")),
    tiled = function() writeCells(images$channels, file.path(dir, "tiled.tif"),
                                  gdal = c("TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16")),
    pages = function() {
      skip_if_not(havePythonModule("tifffile"), "python3-tifffile is not installed")
      writePages(images$channels, file.path(dir, "cells.ome.tif"))
    }
  )
  # The mask's background is told once per table, as for any raster.
  told <- catchCondition(labelStats(terra::rast(labelFile)))
  expect_s3_class(told, "quilvane_uncounted_labels")
  expect_identical(told$uncounted, c(zero = sum(images$labels == 0L), negative = 0L, missing = 0L, above = 0L))
  for (form in names(forms)) suppressMessages({
    file <- forms[[form]]()
    # As a user opens them; the pages of a TIFF are its layers.
    labels <- terra::rast(labelFile)
    channels <- suppressWarnings(terra::rast(file))
    expect_identical(terra::nlyr(channels), 3, label = form)
    # The workers read every layer from its file themselves.
    sources <- quilvane:::labelInput(channels, "values")$sources
    expect_identical(vapply(sources, `[[`, "", "access"), rep("portable", 3), label = form)
    whole <- labelStats(labels, channels, stats = stats, probs = probs)
    expect_identical(withoutMap(whole), unname(expected), label = form)
    expect_identical(tiledLabelStats(labels, channels, stats = stats, probs = probs, tileRows = 7L), whole,
                     label = form)
    # terra warns that the pages have no georeference, as it does for rast().
    reader <- suppressWarnings(terraReader(file, layer = 1:3))
    expect_identical(tiledLabelStats(terraReader(labelFile), reader, 16L, stats = stats,
                                     probs = probs, tileRows = 5L),
                     whole, label = form)
    # Too large for memory: band by band, with the same table.
    withTerraOptions(list(todisk = TRUE), {
      expect_identical(labelStats(labels, channels, stats = stats, probs = probs), whole, label = form)
    })
  })
})

test_that("integer channels reach the routines as integers", {
  skip_if_not_installed("terra")
  images <- cellImages()
  file <- writeCells(images$channels, tempfile(fileext = ".tif"))
  on.exit(unlink(file))
  layers <- quilvane:::tableLayers(terra::rast(file), "values")$layers
  expect_identical(vapply(layers, typeof, ""), rep("integer", 3))
  expect_identical(layers[[2]], images$channels[, , 2])
  # Doubles stay doubles.
  expect_identical(typeof(quilvane:::tableLayers(terra::rast(file) / 2, "values")$layers[[1]]), "double")
})
