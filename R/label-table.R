#' A table of labelled objects: counts, centroids, sums and means
#'
#' The quick path from a segmentation to a table of its objects, as
#' `regionprops` gives it in image toolkits and `terra::zonal()` for
#' rasters: one row per label `1..nLabels`, labels without pixels included,
#' with the label's pixel count, its centroid and, given `values`, the sum
#' and mean of its values. Everything comes from one pass of the label
#' moments and one of the label sums per layer, so the table is exactly
#' reproducible.
#'
#' The centroid is given in 1-based image coordinates, the row and column
#' of the matrix (fractional in general): `row = rowSum / n + 1`, with the
#' 0-based coordinate sums of [labelMoments()], and likewise `col`. For a
#' `terra::SpatRaster` it is also given in map coordinates of cell centres,
#' as terra places them: `x = xmin + (col - 0.5) * xres` and
#' `y = ymax - (row - 0.5) * yres`.
#'
#' `sum` is the label sum of [labelSums()] and `mean` is `sum / n`. With
#' `na.rm = TRUE` missing values are skipped: `sum` adds the others and
#' `mean` divides by their number, while `n` stays the label's pixel count.
#' A label without pixels (or, with `na.rm = TRUE`, without non-missing
#' values) has `NA` as its mean, and one without pixels `NA` as its
#' centroid.
#'
#' @section Labels that are not counted:
#' Labels are the ids `1..nLabels` of the objects; `0` (the background),
#' negative labels, `NA` and labels above `nLabels` belong to no object.
#' So that no cell is lost unnoticed, the table comes with a message (class
#' `quilvane_uncounted_labels`, whose field `uncounted` counts the cells
#' with label 0, a negative label, `NA` and a label above `nLabels`) when
#' cells carry a negative label or one above `nLabels`, and, for a
#' `SpatRaster`, label 0: terra counts zone 0 (`terra::zonal()`, and
#' `terra::classify()` numbers classes from 0), so add 1 to such classes.
#' `NA` is no data and is not told; in a matrix, 0 is the background of
#' image toolkits and is not told either. `suppressMessages()` quiets it.
#'
#' Labels must be whole numbers: a fractional label (such as a raster of
#' values given as labels) is an error. With `nLabels = NULL`, labels whose
#' first labels hold no cell (at least two of them, and at least a tenth of
#' all) give a warning, as values given as labels do
#' (`labelStats(elevation, zones)`, the order of `terra::zonal()`): give
#' `nLabels` when the empty labels are meant.
#'
#' @section Rasters:
#' A `SpatRaster` of labels and one of values must have the same geometry
#' (rows and columns, extent, resolution and coordinate reference system, as
#' `terra::compareGeom()` compares them; a raster without one takes the
#' other's). A factor raster of labels adds a column, named after its active
#' category, with the category of each label. Layers of the same name give
#' columns made unique as `make.unique()` makes them (`sum_elevation`,
#' `sum_elevation.1`). A file-backed `SpatRaster` that terra would not hold
#' in memory is read band by band through [tiledLabelStats()] under the
#' current `future` plan: `n`, the centroids and, for whole-number values,
#' the sums and means are identical to those of the whole image; sums of
#' fractions are those of [tiledLabelStats()], within the bound that
#' [tiledLabelSums()] documents.
#'
#' @param labels Integer matrix of labels, or a single-layer `SpatRaster` or
#'   3-d array; numeric and logical values are converted to integer.
#' @param values `NULL`, or values of the same pixels: a numeric matrix, or
#'   a `SpatRaster` or 3-d array of one or more layers.
#' @param nLabels Number of labels, the number of rows of the table: a
#'   single whole number >= 0. `NULL`, the default, takes the largest label
#'   present.
#' @param na.rm Whether `sum` and `mean` skip missing values.
#' @return A data frame with one row per label and the columns `label`,
#'   for a factor raster its category, `n` (pixel count), `row` and `col`
#'   (centroid), for a `SpatRaster` `x` and `y`, and with `values` `sum` and
#'   `mean`; for values of several layers, `sum_<layer>` and `mean_<layer>`
#'   for each layer. A missing sum or mean is `NA`.
#' @seealso [tiledLabelStats()], the same table read band by band;
#'   [labelMoments()] and [labelSums()], the sums it is made of.
#' @examples
#' labels <- matrix(c(1L, 1L, 0L,
#'                    1L, 0L, 2L), nrow = 2, byrow = TRUE)
#' values <- matrix(c(1, 2, 9,
#'                    3, 9, NA), nrow = 2, byrow = TRUE)
#' # Label 1 covers (1, 1), (1, 2) and (2, 1): centroid row 4/3, column 4/3,
#' # sum 6 and mean 2; label 2 is one missing value, label 3 has no pixels.
#' labelStats(labels, values, nLabels = 3)
#' # Skipping missing values: label 2 sums to 0 and has no mean.
#' labelStats(labels, values, nLabels = 3, na.rm = TRUE)
#'
#' # The volcano's 20 m elevation bands as objects
#' bands <- matrix(as.integer(volcano %/% 20) - 3L, nrow(volcano))
#' labelStats(bands, volcano)
#' @examplesIf requireNamespace("terra", quietly = TRUE)
#' # On a raster, the centroids also in map coordinates
#' r <- terra::rast(bands, extent = terra::ext(0, 610, 0, 870))
#' labelStats(r)[, c("label", "n", "x", "y")]
#' @export
labelStats <- function(labels, values = NULL, nLabels = NULL, na.rm = FALSE) userFacing("labelStats", {
  if (goesBandByBand(list(labels, values))) return(tiledLabelStats(labels, values, nLabels, na.rm))
  labelImage <- imageLayers(labels, "labels")
  layer <- onlyLayer(labelImage, "labels")
  checkWholeLabels(layer)
  valueImage <- if (!is.null(values)) imageLayers(values, "values")
  if (!is.null(valueImage)) {
    checkSameGeometry(labels, values)
    checkSameShape(layer, valueImage$layers[[1L]])
  }
  given <- !is.null(nLabels)
  nLabels <- labelCount(nLabels, layer)
  na.rm <- checkArg(na.rm, "flag", "na.rm")
  moments <- .Call(`_quilvane_labelMoments`, layer, nLabels, 0, 0)
  perLayer <- if (!is.null(valueImage)) {
    lapply(valueImage$layers, function(v) valueSums(layer, v, nLabels, na.rm))
  }
  geometry <- if (labelImage$form == "raster") {
    rasterGeometry(labelImage$raster)
  } else if (!is.null(valueImage) && valueImage$form == "raster") {
    rasterGeometry(valueImage$raster)
  }
  tableOf(moments, perLayer, layerNames(valueImage), geometry, labels, uncountedCells(layer, nLabels), given)
})

#' A table of labelled objects of a large image, band by band
#'
#' Gives the table of [labelStats()] for a label image, and optionally
#' values, read band by band from matrices or readers (a [terraReader()]
#' included) and run under the current `future` plan (see [tiles]). The
#' pixel counts and coordinate sums of the bands are integers and add up
#' exactly, so `n`, `row`, `col`, `x` and `y` are identical to those of the
#' whole-image table (as long as every sum stays below \eqn{2^{53}}). `sum`
#' and `mean` add per-band sums, which changes the order of addition: they
#' equal the whole-image ones exactly for integer-valued values and
#' otherwise up to the rounding that [tiledLabelSums()] documents.
#'
#' When `labels` or `values` is a [terraReader()], its geometry gives the
#' `x` and `y` columns (that of `labels` first).
#'
#' The checks and messages of [labelStats()] apply band by band; a
#' `SpatRaster` may be given directly, its layers read from their files by
#' path in each worker (as [terraReader()] reads them) or, in memory, as
#' matrices.
#'
#' @inheritParams labelStats
#' @param labels The label image: an integer matrix, a single-layer
#'   `SpatRaster` or an [imageReader()] (such as a [terraReader()])
#'   returning label windows.
#' @param values `NULL`, or the values: a numeric matrix, a `SpatRaster` of
#'   one or more layers or an [imageReader()], of the size of `labels`.
#' @param nLabels Number of labels. Defaults, for a matrix or a
#'   `SpatRaster`, to the largest label present as in the whole-image call;
#'   it must be given for a reader.
#' @param tileRows Largest number of rows in a band.
#' @return The data frame of [labelStats()].
#' @seealso [labelStats()], [tiledLabelMoments()], [tiledLabelSums()],
#'   [tiles].
#' @examples
#' bands <- matrix(as.integer(volcano %/% 20) - 3L, nrow(volcano))
#' # volcano holds whole metres, so even the sums are identical
#' identical(tiledLabelStats(bands, volcano, tileRows = 20), labelStats(bands, volcano))
#' @export
tiledLabelStats <- function(labels, values = NULL, nLabels = NULL, na.rm = FALSE, tileRows = 1024L) userFacing("tiledLabelStats", {
  labelIn <- labelInput(labels, "labels")
  labelSource <- onlyLayer(list(layers = labelIn$sources), "labels")
  valueIn <- if (!is.null(values)) labelInput(values, "values")
  checkSameGeometry(labelIn$raster, valueIn$raster)
  for (valueSource in valueIn$sources) {
    checkSameDim(c(labelSource$nrow, labelSource$ncol), c(valueSource$nrow, valueSource$ncol))
  }
  given <- !is.null(nLabels)
  nLabels <- labelCount(nLabels, labels)
  na.rm <- checkArg(na.rm, "flag", "na.rm")
  tileRows <- checkArg(tileRows, "positiveCount", "tileRows")
  inputs <- c(list(labels = labelSource), valueInputs(valueIn$sources))
  height <- bandHeight(labelSource$nrow, tileRows, length(inputs) * labelSource$ncol, 0)
  perBand <- runTiled(inputs, planBands(labelSource$nrow, height, labelSource$ncol), bandWindow, statsBand,
                      args = list(nLabels = nLabels, na.rm = na.rm))
  stopOnNotWhole(perBand)
  moments <- addInOrder(matrix(0, nLabels, 3L), lapply(perBand, `[[`, "moments"))
  perLayer <- lapply(seq_along(valueIn$sources), function(k) {
    list(sum = addInOrder(double(nLabels), lapply(perBand, function(b) b$values[[k]]$sum)),
         count = if (na.rm) addInOrder(double(nLabels), lapply(perBand, function(b) b$values[[k]]$count)))
  })
  uncounted <- Reduce(`+`, lapply(perBand, `[[`, "uncounted"), uncountedCells(integer(0), nLabels))
  suffixes <- if (length(perLayer) > 1L) valueIn$names %||% as.character(seq_along(perLayer))
  geometry <- labelSource$geometry %||% valueIn$sources[[1L]]$geometry
  tableOf(moments, perLayer, suffixes, geometry, labelIn$raster, uncounted, given)
})

statsBand <- function(blocks, band, args) {
  notWhole <- notWholeLabels(blocks$labels)
  if (notWhole$count > 0) return(list(notWhole = notWhole))
  list(moments = .Call(`_quilvane_labelMoments`, blocks$labels, args$nLabels, as.double(band$rowOffset),
                       as.double(band$colOffset)),
       values = lapply(blocks[valueBlockNames(blocks)], function(v) {
         valueSums(blocks$labels, v, args$nLabels, args$na.rm)
       }),
       notWhole = notWhole,
       uncounted = uncountedCells(blocks$labels, args$nLabels))
}

# The table, with what it says about the labels: the cells it leaves out
# (a message whose field `uncounted` has the counts), a warning where the
# labels look like values, and a factor raster's category names.
tableOf <- function(moments, perLayer, suffixes, geometry, labels, uncounted, nLabelsGiven) {
  nLabels <- nrow(moments)
  if (!nLabelsGiven) warnLeadingGap(moments[, 1L])
  raster <- inherits(labels, "SpatRaster")
  tellUncounted(uncounted, nLabels, raster)
  categories <- if (raster) labelCategories(labels, seq_len(nLabels))
  statsTable(moments, perLayer, suffixes, geometry, categories)
}

# The sums of one layer of values and, where missing values are skipped,
# the number of the others per label, which the mean divides by.
valueSums <- function(labels, values, nLabels, na.rm) {
  list(sum = sumsOf(labels, values, nLabels, na.rm),
       count = if (na.rm) .Call(`_quilvane_labelSums`, labels, as.double(!is.na(values)), nLabels))
}

# Column suffixes of the layers of several: their names, or their numbers.
layerNames <- function(image) {
  if (is.null(image) || length(image$layers) < 2L) return(NULL)
  if (is.null(image$names)) as.character(seq_along(image$layers)) else image$names
}

# Column names made unique as R's data.frame() makes them: a second layer
# named "elevation" gives the columns sum_elevation.1 and mean_elevation.1.
uniqueSuffixes <- function(suffixes) if (is.null(suffixes)) NULL else make.unique(suffixes)

# The table from the moments (count, 0-based row and column sums), the sums
# of each layer of values (`perLayer`, with counts of non-missing values
# where they were skipped) and a raster's geometry for map coordinates.
statsTable <- function(moments, perLayer, suffixes, geometry, categories = NULL) {
  n <- moments[, 1L]
  empty <- n == 0
  centroid <- function(sums) {
    at <- sums / n + 1
    at[empty] <- NA_real_
    at
  }
  table <- data.frame(label = seq_len(nrow(moments)))
  if (!is.null(categories)) {
    name <- names(categories)
    if (name %in% c("label", "n", "row", "col", "x", "y")) name <- "category"
    table[[name]] <- categories[[1L]]
  }
  table$n <- n
  table$row <- centroid(moments[, 2L])
  table$col <- centroid(moments[, 3L])
  if (!is.null(geometry)) {
    centres <- cellCentres(geometry, table$row, table$col)
    table$x <- centres$x
    table$y <- centres$y
  }
  suffixes <- uniqueSuffixes(suffixes)
  for (k in seq_along(perLayer)) {
    sums <- perLayer[[k]]$sum
    # A missing sum is NA in the table, whichever kind of NaN made it.
    sums[is.na(sums)] <- NA_real_
    count <- perLayer[[k]]$count %||% n
    mean <- sums / count
    mean[count == 0] <- NA_real_
    suffix <- if (is.null(suffixes)) "" else paste0("_", suffixes[k])
    table[[paste0("sum", suffix)]] <- sums
    table[[paste0("mean", suffix)]] <- mean
  }
  table
}
