#' A table of labelled objects: counts, centroids, boxes and statistics
#'
#' The quick path from a segmentation to a table of its objects, as
#' `regionprops_table` gives it in image toolkits and `terra::zonal()` for
#' rasters: one row per label, with the columns asked for in `stats` and
#' `probs`. All layers of `values` go through in one pass over the labels,
#' and every statistic is exact or rounded once from exact sums, so the
#' table has the same bits however the image is cut into bands
#' ([tiledLabelStats()]), in whatever order its pixels come, under every
#' `future` plan.
#'
#' @section Statistics:
#' `stats` names the columns; `NULL` gives `c("n", "centroid")` and, with
#' `values`, `c("sum", "mean")`. Each statistic of values is computed per
#' layer; for values of several layers its columns are `<stat>_<layer>`
#' (`mean_DAPI`, `q90_DAPI`), for the layers in order, after the columns of
#' the labels.
#'
#' | `stats` | columns | definition |
#' |---|---|---|
#' | `"n"` | `n` | the number of cells of the label |
#' | `"centroid"` | `row`, `col`; for a raster `x`, `y` | the mean 1-based row and column of its cells; `x`, `y` the map coordinates of that point, as terra places cell centres |
#' | `"bbox"` | `rowMin`, `rowMax`, `colMin`, `colMax`; for a raster `xmin`, `xmax`, `ymin`, `ymax` | the first and last 1-based row and column that hold the label; the outer edges of those cells in map coordinates |
#' | `"sum"` | `sum` | the exact sum of its values, rounded once |
#' | `"mean"` | `mean` | that exact sum divided by the number of values, rounded once |
#' | `"min"`, `"max"` | `min`, `max` | as `min()` and `max()` |
#' | `"var"` | `var` | the sample variance (denominator `n - 1`, as `stats::var()`), from the exact sums of the values and of their squares, rounded once; `NA` below 2 values |
#' | `"sd"` | `sd` | `sqrt(var)` |
#' | `"median"` | `median` | as `stats::median()`, bit for bit |
#' | `probs` | `q10`, `q90`, ... (`"q"` and `100 * p` as `format()` prints it) | as `stats::quantile(type = 7)`, bit for bit |
#'
#' `var` is within `1e-12` (relative) of `stats::var()` on ordinary data
#' and within `1e-10` of the exact variance where the mean dwarfs the
#' spread (`1e8 + rnorm()`), where `stats::var()` itself loses digits.
#'
#' With `na.rm = TRUE` the statistics of values skip `NA` and `NaN` and use
#' the other values, while `n` stays the label's number of cells; without
#' it a label with a missing value has `NA` for every statistic of values.
#' A label without values (no cell, or only missing values skipped) has
#' `NA` statistics of values, and a label without cells `NA` as its
#' centroid and box.
#'
#' The median and the quantiles are found in further passes over the
#' labels and values, which narrow each wanted rank of a label down to its
#' value: a pass counts the label's values in at most 32 bins of its open
#' interval, or gathers them once at most 64 are left. Typical data needs
#' one pass of bins and one that gathers, and never more than 17. The
#' values of a label are never held together: what a band sends back is,
#' per label, layer and statistic, at most 32 bins of 28 bytes (896 bytes)
#' or 64 values of 12 bytes; a band of labels of a few thousand pixels
#' sends back about 40 values per statistic in the last pass.
#'
#' @section Rows:
#' With `nLabels` given the table has a row for every label `1..nLabels`,
#' those without cells included. With `nLabels = NULL` it has a row for each
#' label that holds a cell, in increasing order, as `terra::zonal()` and
#' `regionprops_table` give them; for a factor raster of labels, one row per
#' level (with id `1..nLabels`), named in a column after the active
#' category, as `terra::zonal()` names its zones.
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
#' Labels must be whole numbers in the integer range: a fractional label
#' (such as a raster of values given as labels) is an error, and so is an
#' id beyond \eqn{2^{31} - 1}. Values given as labels in the order of
#' `terra::zonal()` (`labelStats(elevation, zones)`) give a warning: with
#' `nLabels = NULL`, labels whose first labels hold no cell (at least two of
#' them, and at least a tenth of all) while the values are small whole ids
#' of fewer objects. Give `nLabels` when the labels are meant.
#'
#' @section Rasters and files:
#' A `SpatRaster` of labels and one of values must have the same geometry
#' (rows and columns, extent, resolution and coordinate reference system, as
#' `terra::compareGeom()` compares them; a raster without one takes the
#' other's). Labels must be a single layer: pick one of a multi-band file
#' with `x[[k]]` or `terraReader(x, layer = k)`. Layers of the same name
#' give columns made unique as `make.unique()` makes them (`sum_elevation`,
#' `sum_elevation.1`). Integer cells (16-bit microscopy channels, say) are
#' read as integers, not turned into doubles. A file-backed `SpatRaster`
#' that terra would not hold in memory is read band by band through
#' [tiledLabelStats()] under the current `future` plan, with the same
#' table.
#'
#' @param labels Integer matrix of labels, or a single-layer `SpatRaster` or
#'   3-d array; numeric and logical values are converted to integer.
#' @param values `NULL`, or values of the same pixels: a numeric matrix, or
#'   a `SpatRaster` or 3-d array of one or more layers.
#' @param nLabels Number of labels: a single whole number >= 0, the table
#'   then has a row for every label `1..nLabels`. `NULL`, the default, takes
#'   the largest label present and gives rows for the labels present (see
#'   Rows).
#' @param na.rm Whether the statistics of values skip missing values.
#' @param stats `NULL`, or the statistics to give, some of `"n"`,
#'   `"centroid"`, `"bbox"`, `"sum"`, `"mean"`, `"min"`, `"max"`, `"var"`,
#'   `"sd"` and `"median"` (see Statistics); the columns come in this order
#'   of `stats`, those of the labels first.
#' @param probs `NULL`, or probabilities from 0 to 1 whose quantiles of the
#'   values of each label to give (type 7, as `stats::quantile()`).
#' @return A data frame with one row per label: `label`, for a factor
#'   raster its category, and the columns of `stats` and `probs`. A missing
#'   statistic is `NA`.
#' @seealso [tiledLabelStats()], the same table read band by band;
#'   [labelMoments()] and [labelSums()].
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
#' # The volcano's 20 m elevation classes (5 to 10) as objects: their size,
#' # box, spread and quartiles
#' classes <- matrix(as.integer(volcano %/% 20) + 1L, nrow(volcano))
#' labelStats(classes, volcano, stats = c("n", "bbox", "mean", "sd", "median"),
#'            probs = c(0.25, 0.75))
#' @examplesIf requireNamespace("terra", quietly = TRUE)
#' # On a raster, the centroids also in map coordinates
#' r <- terra::rast(classes, extent = terra::ext(0, 610, 0, 870))
#' labelStats(r)[, c("label", "n", "x", "y")]
#' @export
labelStats <- function(labels, values = NULL, nLabels = NULL, na.rm = FALSE, stats = NULL, probs = NULL) userFacing("labelStats", {
  request <- statsRequest(stats, probs, !is.null(values))
  na.rm <- checkArg(na.rm, "flag", "na.rm")
  checkLabelLayers(labels)
  if (goesBandByBand(list(labels, values))) {
    return(tiledLabelStats(labels, values, nLabels, na.rm, stats, probs))
  }
  checkSameGeometry(labels, values)
  labelImage <- tableLayers(labels, "labels")
  layer <- labelLayer(labelImage)
  layer <- checkWholeLabels(layer)
  valueImage <- if (!is.null(values)) tableLayers(values, "values", stacked = TRUE)
  if (!is.null(valueImage$sliceDim)) {
    checkSameDim(dim(layer), valueImage$sliceDim)
  } else if (!is.null(valueImage)) {
    checkSameShape(layer, valueImage$layers[[1L]])
  }
  levels <- labelLevels(labelImage$raster)
  given <- !is.null(nLabels)
  nLabels <- tableLabelCount(nLabels, layer, levels)
  layers <- valueImage$layers %||% list()
  part <- bandStats(layer, layers, nLabels, 0, 0, na.rm, request$squares)
  uncounted <- bandUncounted(part)
  merged <- mergeStats(list(part), nLabels, na.rm, finish = TRUE)
  rm(part)
  geometry <- if (labelImage$form == "raster") {
    rasterGeometry(labelImage$raster)
  } else if (!is.null(valueImage) && valueImage$form == "raster") {
    rasterGeometry(valueImage$raster)
  }
  ids <- tableRowsOf(merged, given, levels, labelImage$form == "raster", uncounted)
  ranks <- if (request$ranks) rankStats(matrixPasses(layer, layers), ids, merged, request)
  statsTable(merged, ranks, request, ids, layerNames(valueImage), geometry, levels)
})

#' A table of labelled objects of a large image, band by band
#'
#' Gives the table of [labelStats()] for a label image, and optionally
#' values, read band by band from matrices or readers (a [terraReader()]
#' included) and run under the current `future` plan (see [tiles]). Each
#' band reads its labels once for all layers of values and sends back the
#' statistics of the labels it holds (their counts, coordinate sums, boxes,
#' extremes and exact sums), which the calling session merges exactly as
#' they come. So every column is identical to that of the whole-image
#' table, for every `tileRows`, batch and plan.
#'
#' When `labels` or `values` is a [terraReader()], its geometry gives the
#' `x`, `y` and box columns (that of `labels` first).
#'
#' The checks and messages of [labelStats()] apply, before any band is
#' read; a `SpatRaster` may be given directly, its layers read from their
#' files by path in each worker (as [terraReader()] reads them) or, in
#' memory, as matrices.
#'
#' @inheritParams labelStats
#' @param labels The label image: an integer matrix, a single-layer
#'   `SpatRaster` or an [imageReader()] (such as a [terraReader()] of one
#'   layer) returning label windows.
#' @param values `NULL`, or the values: a numeric matrix, a 3-d array or a
#'   `SpatRaster` of one or more layers or an [imageReader()] (a
#'   [terraReader()] of one or more layers), of the size of `labels`.
#' @param nLabels Number of labels. Defaults, for a matrix or a
#'   `SpatRaster`, to the largest label present as in the whole-image call;
#'   it must be given for a reader.
#' @param tileRows Largest number of rows in a band.
#' @return The data frame of [labelStats()].
#' @seealso [labelStats()], [tiledLabelMoments()], [tiledLabelSums()],
#'   [tiles].
#' @examples
#' classes <- matrix(as.integer(volcano %/% 20) + 1L, nrow(volcano))
#' noisy <- volcano + stats::runif(length(volcano))
#' identical(tiledLabelStats(classes, noisy, stats = c("n", "mean", "sd"), tileRows = 20),
#'           labelStats(classes, noisy, stats = c("n", "mean", "sd")))
#' @export
tiledLabelStats <- function(labels, values = NULL, nLabels = NULL, na.rm = FALSE, stats = NULL, probs = NULL,
                            tileRows = 1024L) userFacing("tiledLabelStats", {
  request <- statsRequest(stats, probs, !is.null(values))
  na.rm <- checkArg(na.rm, "flag", "na.rm")
  tileRows <- checkArg(tileRows, "positiveCount", "tileRows")
  task <- labelTask(labels, values, tileRows)
  levels <- labelLevels(task$labelRaster)
  given <- !is.null(nLabels)
  nLabels <- tableLabelCount(nLabels, labels, levels)
  folded <- foldBands(task, nLabels, na.rm, request$squares)
  # The fold's tables are finished layer by layer into the columns of the
  # table; the median and the quantiles need every layer's counts and
  # extremes at once.
  finished <- finishFold(folded$parts, nLabels, na.rm)
  folded$parts <- NULL
  merged <- finished$merged
  if (request$ranks) {
    merged$layers <- lapply(seq_len(finished$nLayers), finished$layer)
    layerAt <- function(k) merged$layers[[k]]
  } else {
    layerAt <- finished$layer
  }
  # Only the first layer tells whether labels and values look swapped.
  swapped <- merged
  if (!given && !request$ranks && finished$nLayers > 0L) swapped$layers <- list(finished$layer(1L, keep = TRUE))
  ids <- tableRowsOf(swapped, given, levels, inherits(task$labelRaster, "SpatRaster"), folded$uncounted)
  rm(swapped)
  ranks <- if (request$ranks) rankStats(tiledPasses(task$inputs, taskBands(task)), ids, merged, request)
  statsTable(merged, ranks, request, ids, task$suffixes, task$geometry, levels, layerAt, finished$nLayers)
})

# The layers of an image argument of the whole-image table, as
# imageLayers() gives them, except that a SpatRaster's layers of an integer
# cell type (16-bit microscopy channels, say) come as integer matrices, read
# one layer at a time: the routines read them as they are, and the layers
# are never all doubles at once. With stacked = TRUE a double or integer
# 3-d array is not cut into slices: `layers` is the array itself, which the
# band routine reads slice by slice where it lies, `count` the number of
# slices and `sliceDim` their dim.
tableLayers <- function(x, name, stacked = FALSE) {
  d <- dim(x)
  if (stacked && is.array(x) && length(d) == 3L && d[3L] >= 1L && (is.double(x) || is.integer(x))) {
    return(list(layers = list(x), form = "array", names = dimnames(x)[[3]], dimnames = dimnames(x),
                count = d[3L], sliceDim = d[1:2]))
  }
  if (!inherits(x, "SpatRaster")) return(imageLayers(x, name))
  requireTerra("this function")
  types <- terra::datatype(x)
  layers <- lapply(seq_len(terra::nlyr(x)), function(k) {
    cells <- terra::as.matrix(x[[k]], wide = TRUE)
    if (types[k] %in% integerCellTypes) storage.mode(cells) <- "integer"
    cells
  })
  list(layers = layers, form = "raster", names = names(x), raster = x, byRow = FALSE)
}

# terra's cell types whose values all fit R's integers.
integerCellTypes <- c("INT1U", "INT1S", "INT2U", "INT2S", "INT4S")

# The statistics asked for, checked before any work: the columns of the
# labels (`shape`), the statistics of values, the quantiles, and what the
# passes must gather for them (squares for var and sd, ranks for the median
# and quantiles).
statsRequest <- function(stats, probs, hasValues) {
  if (is.character(stats) && !anyNA(stats) && length(stats) >= 1L && !all(stats %in% labelStatNames)) {
    unknown <- setdiff(stats, labelStatNames)
    stop(sprintf("stats must be names of statistics, some of %s; %s %s not one",
                 paste0('"', labelStatNames, '"', collapse = ", "), paste0('"', unknown, '"', collapse = ", "),
                 if (length(unknown) > 1L) "are" else "is"),
         call. = FALSE)
  }
  stats <- checkArg(stats, "labelStatNames", "stats")
  probs <- checkArg(probs, "probs", "probs")
  if (is.null(stats)) stats <- c("n", "centroid", if (hasValues) c("sum", "mean"))
  shape <- intersect(stats, c("n", "centroid", "bbox"))
  ofValues <- setdiff(stats, shape)
  if (!hasValues && length(ofValues) > 0L) {
    stop(sprintf('stats %s %s values: give values, or ask only for "n", "centroid" and "bbox"',
                 paste0('"', ofValues, '"', collapse = ", "), if (length(ofValues) > 1L) "need" else "needs"),
         call. = FALSE)
  }
  if (!hasValues && length(probs) > 0L) {
    stop("probs needs values: quantiles are of the values of each label; give values, or leave probs NULL",
         call. = FALSE)
  }
  list(shape = shape, values = ofValues, probs = probs, squares = any(c("var", "sd") %in% ofValues),
       ranks = "median" %in% ofValues || length(probs) > 0L)
}

# The medians and quantiles of the values of the labels `ids`, per layer,
# found by the passes of labelOrderStats() over the bands that runPass()
# runs: the labels of a layer with a missing value that counts (they have NA
# in the table) and those without a row take no part.
rankStats <- function(runPass, ids, merged, request) {
  nLabels <- length(merged$n)
  wanted <- logical(nLabels)
  wanted[ids] <- TRUE
  perLayer <- function(f) matrix(unlist(lapply(merged$layers, f), use.names = FALSE), nLabels)
  count <- perLayer(function(layer) ifelse(wanted & !layer$missing, layer$valid, 0))
  some <- count > 0
  minimum <- perLayer(function(layer) layer$min)
  maximum <- perLayer(function(layer) layer$max)
  minimum[!some] <- 0
  maximum[!some] <- 0
  labelOrderStats(runPass, count, minimum, maximum, probs = request$probs %||% numeric(0),
                  median = "median" %in% request$values)
}

# nLabels of the table: as the other label functions take it, and for a
# factor raster of labels its largest level too, so that every level has
# its row.
tableLabelCount <- function(nLabels, labels, levels) {
  given <- !is.null(nLabels)
  nLabels <- labelCount(nLabels, labels)
  if (!given && !is.null(levels)) {
    ids <- levels$ids[!is.na(levels$ids) & levels$ids >= 1 & levels$ids <= .Machine$integer.max]
    if (length(ids) > 0L) nLabels <- max(nLabels, as.integer(max(ids)))
  }
  nLabels
}

# The rows of the table, after what it says about the labels: the cells it
# leaves out (a message whose field `uncounted` has the counts) and a
# warning where the labels look like values.
tableRowsOf <- function(merged, nLabelsGiven, levels, raster, uncounted) {
  if (!nLabelsGiven && length(merged$layers) > 0L) warnSwapped(merged$n, merged$layers[[1L]])
  tellUncounted(uncounted, length(merged$n), raster)
  tableRowIds(merged$n, nLabelsGiven, levels)
}

# Column suffixes of the layers of several: their names, or their numbers.
layerNames <- function(image) {
  count <- image$count %||% length(image$layers)
  if (is.null(image) || count < 2L) return(NULL)
  if (is.null(image$names)) as.character(seq_len(count)) else image$names
}

# Column names made unique as R's data.frame() makes them: a second layer
# named "elevation" gives the columns sum_elevation.1 and mean_elevation.1.
uniqueSuffixes <- function(suffixes) if (is.null(suffixes)) NULL else make.unique(suffixes)

# Column names of the quantiles: "q" and 100 p as format() prints it.
quantileNames <- function(probs) paste0("q", vapply(100 * probs, format, character(1)))

# The table of the labels `ids` from the merged statistics (dense vectors
# over 1..nLabels), the ranks' medians and quantiles, and a raster's
# geometry for map coordinates.
# layerAt(k) gives layer k of the merged statistics, nLayers their number:
# by default from merged$layers, or finished one at a time (finishFold()).
statsTable <- function(merged, ranks, request, ids, suffixes, geometry, levels = NULL,
                       layerAt = function(k) merged$layers[[k]], nLayers = length(merged$layers)) {
  n <- merged$n[ids]
  empty <- n == 0
  atCells <- function(x) {
    x <- x[ids]
    x[empty] <- NA_real_
    x
  }
  table <- data.frame(label = ids)
  if (!is.null(levels)) {
    name <- levels$column
    if (name %in% c("label", "n", "row", "col", "x", "y")) name <- "category"
    table[[name]] <- levels$names[match(ids, levels$ids)]
  }
  for (stat in request$shape) {
    switch(stat,
      n = {
        table$n <- n
      },
      centroid = {
        table$row <- atCells(merged$rowSum / merged$n + 1)
        table$col <- atCells(merged$colSum / merged$n + 1)
        if (!is.null(geometry)) {
          centres <- cellCentres(geometry, table$row, table$col)
          table$x <- centres$x
          table$y <- centres$y
        }
      },
      bbox = {
        table$rowMin <- atCells(merged$rowMin + 1)
        table$rowMax <- atCells(merged$rowMax + 1)
        table$colMin <- atCells(merged$colMin + 1)
        table$colMax <- atCells(merged$colMax + 1)
        if (!is.null(geometry)) {
          table$xmin <- geometry$xmin + (table$colMin - 1) * geometry$xres
          table$xmax <- geometry$xmin + table$colMax * geometry$xres
          table$ymin <- geometry$ymax - table$rowMax * geometry$yres
          table$ymax <- geometry$ymax - (table$rowMin - 1) * geometry$yres
        }
      })
  }
  suffixes <- uniqueSuffixes(suffixes)
  for (k in seq_len(nLayers)) {
    layer <- layerAt(k)
    suffix <- if (is.null(suffixes)) "" else paste0("_", suffixes[k])
    # Statistics of values: NA for a label without values, and, without
    # na.rm, for one with a missing value.
    none <- layer$missing[ids] | layer$valid[ids] == 0
    ofValues <- function(x) {
      x <- x[ids]
      x[none] <- NA_real_
      x
    }
    for (stat in request$values) {
      column <- switch(stat,
        sum = {
          sums <- layer$sum[ids]
          # A missing sum is NA whichever kind of NaN made it.
          sums[is.na(sums) | layer$missing[ids]] <- NA_real_
          sums
        },
        mean = ofValues(layer$mean),
        min = ofValues(layer$min),
        max = ofValues(layer$max),
        var = ofValues(layer$var),
        sd = sqrt(ofValues(layer$var)),
        median = ranks[[k]]$median[ids])
      table[[paste0(stat, suffix)]] <- column
    }
    if (length(request$probs) > 0L) {
      names <- paste0(quantileNames(request$probs), suffix)
      for (j in seq_along(names)) table[[names[j]]] <- ranks[[k]]$quantiles[ids, j]
    }
  }
  table
}
