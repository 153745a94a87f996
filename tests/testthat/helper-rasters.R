# Raster fixtures for the tests of the raster sources and writers.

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

# The three ways a file is written, by name and options; doubles, so that
# the files hold every bit of the results they are compared with.
writerForms <- list(
  offsets = list(name = "out.tif", options = list(datatype = "FLT8S", gdal = "COMPRESS=NONE"), compression = NA),
  pieces = list(name = "out.tif", options = list(datatype = "FLT8S"), compression = "LZW"),
  vrt = list(name = "out.vrt", options = list(datatype = "FLT8S"), compression = NA)
)

cellsOf <- function(file) terra::as.matrix(terra::rast(file), wide = TRUE)

# Cells read back through terra against the cells written. terra gives a
# missing cell as its missing value, NA in terra 1.7 and NaN for doubles in
# terra 1.9: either is a missing cell, and the comparison takes them as the
# same; every other cell is compared bit for bit.
expectCellsIdentical <- function(object, expected, label = NULL) {
  asMissing <- function(cells) {
    cells[is.na(cells)] <- NA
    cells
  }
  expect_identical(asMissing(object), asMissing(expected), label = label)
}

# The cells of a one-layer SpatRaster as a matrix without dimnames.
rasterCells <- function(raster) {
  cells <- terra::as.matrix(raster, wide = TRUE)
  dimnames(cells) <- NULL
  cells
}

withOptions <- function(values, expr) {
  old <- options(values)
  on.exit(options(old))
  expr
}

# terra's options set for one expression.
withTerraOptions <- function(values, expr) {
  if (length(values) == 0L) return(expr)
  previous <- terra::terraOptions(print = FALSE)[names(values)]
  do.call(terra::terraOptions, values)
  on.exit(do.call(terra::terraOptions, previous))
  expr
}

# The cells of every layer, as a list of matrices without dimnames.
layerCells <- function(raster) lapply(seq_len(terra::nlyr(raster)), function(k) rasterCells(raster[[k]]))
