#' Per-label pixel counts and coordinate sums of a large label image
#'
#' Computes what the whole-image label moments compute, reading the label
#' image band by band and running the bands under the current `future` plan
#' (see [tiles]). Each band sends back the counts and coordinate sums of
#' the labels it holds, in the coordinates of the whole image, and the
#' calling session merges them exactly as they come.
#'
#' Pixel counts and coordinate sums are integers, and the merged sums are
#' exact, so the result equals the whole-image result of [labelMoments()],
#' whose sums are exact below \eqn{2^{53}}.
#'
#' @param labels The label image: an integer matrix, a single-layer
#'   `SpatRaster` (read from its file by path in each worker, as
#'   [terraReader()] reads it, or, in memory, as a matrix) or an
#'   [imageReader()] returning integer windows. Labels must be whole
#'   numbers.
#' @param nLabels Number of labels. Defaults, for a matrix or a
#'   `SpatRaster`, to the largest label present as in the whole-image call;
#'   it must be given for a reader.
#' @param tileRows Largest number of rows in a band.
#' @return A double matrix with `nLabels` rows and the columns pixel count,
#'   row sum and column sum, as [labelMoments()] returns it.
#' @seealso [labelMoments()], the whole-image moments; [tiledLabelStats()];
#'   [tiles], [imageReader()].
#' @examples
#' bands <- matrix(as.integer(volcano %/% 20) - 3L, nrow(volcano))
#' identical(tiledLabelMoments(bands, tileRows = 25), labelMoments(bands))
#' @export
tiledLabelMoments <- function(labels, nLabels = NULL, tileRows = 1024L) userFacing("tiledLabelMoments", {
  tileRows <- checkArg(tileRows, "positiveCount", "tileRows")
  task <- labelTask(labels, NULL, tileRows)
  nLabels <- labelCount(nLabels, labels)
  merged <- mergeStats(foldBands(task, nLabels, FALSE, FALSE)$parts, nLabels, FALSE, finish = TRUE)
  matrix(c(merged$n, merged$rowSum, merged$colSum), nLabels, 3L)
})

# The moments of bands with a user's offsets added to each band's position:
# what labelMoments() gives for a raster that does not fit in memory. Whole
# offsets keep every coordinate a whole number, so the bands' exact sums
# serve; fractional ones are added to each coordinate as it is formed, as
# labelMoments() adds them, band by band in band order.
bandMoments <- function(labels, nLabels, tileRows, rowOffset = 0, colOffset = 0) {
  task <- labelTask(labels, NULL, tileRows)
  offsets <- c(rowOffset, colOffset)
  if (all(offsets == trunc(offsets) & offsets >= 0) && all(offsets + c(task$nrow, task$ncol) < 2^31)) {
    nLabels <- labelCount(nLabels, labels)
    folded <- foldBands(task, nLabels, FALSE, FALSE, rowOffset, colOffset)
    merged <- mergeStats(folded$parts, nLabels, FALSE, finish = TRUE)
    return(matrix(c(merged$n, merged$rowSum, merged$colSum), nLabels, 3L))
  }
  nLabels <- labelCount(nLabels, labels)
  perBand <- runTiled(task$inputs, taskBands(task), bandWindow, momentsBand, args = list(nLabels = nLabels, rowOffset = rowOffset, colOffset = colOffset))
  stopOnNotWhole(lapply(perBand, `[[`, "notWhole"))
  addInOrder(matrix(0, nLabels, 3L), lapply(perBand, `[[`, "moments"))
}

momentsBand <- function(blocks, band, args) {
  notWhole <- notWholeLabels(blocks$labels)
  if (notWhole$count > 0 || notWhole$beyond > 0) return(list(notWhole = notWhole[1:4]))
  list(moments = .Call(`_quilvane_labelMoments`, notWhole$labels %||% blocks$labels, args$nLabels,
                       as.double(band$rowOffset) + args$rowOffset, as.double(band$colOffset) + args$colOffset),
       notWhole = notWhole[1:4])
}

#' Per-label sums of a large image
#'
#' Computes what [labelSums()] computes for a label image and an image of
#' values of the same size, reading both band by band, running the bands
#' under the current `future` plan (see [tiles]). Each band reads its labels
#' once for all layers and sends back the exact sums of the labels it holds,
#' which the calling session merges exactly as they come and rounds once at
#' the end. So the result is identical to that of `labelSums(exact = TRUE)`,
#' for every `tileRows`, batch and plan, and for values of any kind: a
#' label's sum is its exact sum rounded once, `NA` where it meets an `NA`
#' (even if it meets a `NaN` too), `NaN` where it meets a `NaN` or both
#' infinities.
#'
#' @param labels The label image: an integer matrix, a single-layer
#'   `SpatRaster` or an [imageReader()] returning integer windows.
#' @param values The values: a numeric matrix, a 3-d array or a `SpatRaster`
#'   of one or more layers (the result is then a matrix, as [labelSums()]
#'   gives it) or an [imageReader()] (a [terraReader()] of one or more
#'   layers), of the size of `labels`. Two `SpatRaster`s must have the same
#'   geometry.
#' @inheritParams tiledLabelMoments
#' @param na.rm Whether to skip missing values (`NA` and `NaN`) in every
#'   band, as [labelSums()] skips them.
#' @return A double vector of length `nLabels`, as [labelSums()] returns it.
#' @seealso [labelSums()], the whole-image sums; [tiledLabelStats()];
#'   [tiles], [imageReader()].
#' @examples
#' bands <- matrix(as.integer(volcano %/% 20) - 3L, nrow(volcano))
#' identical(tiledLabelSums(bands, volcano, tileRows = 25), labelSums(bands, volcano))
#' @export
tiledLabelSums <- function(labels, values, nLabels = NULL, na.rm = FALSE, tileRows = 1024L) userFacing("tiledLabelSums", {
  na.rm <- checkArg(na.rm, "flag", "na.rm")
  tileRows <- checkArg(tileRows, "positiveCount", "tileRows")
  task <- labelTask(labels, values, tileRows)
  nLabels <- labelCount(nLabels, labels)
  merged <- mergeStats(foldBands(task, nLabels, na.rm, FALSE)$parts, nLabels, na.rm, finish = TRUE)
  sums <- lapply(merged$layers, `[[`, "sum")
  if (length(sums) == 1L) return(sums[[1L]])
  matrix(unlist(sums, use.names = FALSE), nLabels, length(sums), dimnames = list(NULL, task$names))
})

# A tiled label run's inputs, checked before any band is read: the label
# layer and the layers of values as sources for runTiled(), with the
# label raster (for its levels), the layer names and the geometry of the
# map coordinates.
labelTask <- function(labels, values, tileRows) {
  checkLabelLayers(labels)
  labelIn <- labelInput(labels, "labels")
  labelSource <- labelLayer(labelIn)
  valueIn <- if (!is.null(values)) labelInput(values, "values")
  checkSameGeometry(labelIn$raster, valueIn$raster)
  for (valueSource in valueIn$sources) {
    checkSameDim(c(labelSource$nrow, labelSource$ncol), c(valueSource$nrow, valueSource$ncol))
  }
  inputs <- c(list(labels = labelSource), valueInputs(valueIn$sources))
  count <- length(valueIn$sources)
  list(inputs = inputs, nrow = labelSource$nrow, ncol = labelSource$ncol, tileRows = tileRows,
       labelRaster = labelIn$raster, names = valueIn$names,
       suffixes = if (count > 1L) valueIn$names %||% as.character(seq_len(count)),
       geometry = labelSource$geometry %||% if (count > 0L) valueIn$sources[[1L]]$geometry)
}

# The bands of a task, each of the height that keeps all its windows within
# the band budget.
taskBands <- function(task) {
  height <- bandHeight(task$nrow, task$tileRows, length(task$inputs) * task$ncol, 0)
  planBands(task$nrow, height, task$ncol)
}

# Runs the statistics of every band and folds their results as they come
# back (the merge is exact, so neither the order nor the grouping changes a
# bit), so that the calling session holds, sized by the labels present, the
# fold's tables (compact, see foldStats()) and the bands since the last
# merge. The bands wait until they hold an eighth of the labels (at least
# 2^13 label entries) and are then merged in one call into a table of
# their own, a block, which costs the size of the bands and leaves the
# blocks before it as they are: the session never holds two tables of all
# the labels. The cells of a segmentation lie in a few neighbouring bands,
# so the blocks hold each label about once; labels spread over the whole
# image would be in every block, so the blocks are merged into one once
# they hold twice as many entries as there are labels, which keeps them
# bounded by the labels, not by the image. Labels that are not whole numbers
# stop the run here, with the count over all bands. The result's `parts`
# are the blocks, for mergeStats() or finishFold(), and `uncounted` the
# cells left out.
foldBands <- function(task, nLabels, na.rm, squares, rowOffset = 0, colOffset = 0) {
  folded <- runTiled(task$inputs, taskBands(task), bandWindow, statsBand, sink = foldStatsSink(nLabels),
                     args = list(nLabels = nLabels, na.rm = na.rm, squares = squares,
                                 rowOffset = rowOffset, colOffset = colOffset))
  endFold(folded, nLabels, na.rm, length(task$inputs) - 1L, squares)
}

# The sink of foldBands(): each band's table waits, and the waiting tables
# are merged into a block once they hold enough labels.
foldStatsSink <- function(nLabels) {
  waitingLimit <- max(2^13, nLabels / 8)
  foldSink(function(total, band) {
    if (!is.null(band$part)) {
      total$waiting[[length(total$waiting) + 1L]] <- band$part
      total$waitingLabels <- total$waitingLabels + length(band$part$label)
      if (total$waitingLabels >= waitingLimit) total <- mergeWaiting(total, nLabels)
    }
    total$notWhole <- addNotWhole(total$notWhole, band$notWhole)
    total
  }, list(parts = list(), partLabels = 0, waiting = list(), waitingLabels = 0, notWhole = NULL))
}

# The fold's result once every band is in: the bands still waiting merged,
# the run stopped on labels that are not whole numbers, an empty table
# where no band held a label, and the cells left out, added over the blocks.
endFold <- function(folded, nLabels, na.rm, nLayers, squares) {
  folded <- mergeWaiting(folded, nLabels)
  stopOnNotWhole(list(folded$notWhole))
  if (length(folded$parts) == 0L) {
    folded$parts <- list(bandStats(matrix(0L, 0L, 0L), rep(list(matrix(0, 0L, 0L)), nLayers), nLabels, 0, 0, na.rm,
                                   squares))
  }
  counts <- Reduce(`+`, lapply(folded$parts, function(part) attr(part, "uncounted", exact = TRUE) %||% numeric(4)))
  folded$uncounted <- cellCounts(counts[1L], counts[2L], counts[3L], counts[4L])
  folded
}

# A fold's tables finished layer by layer: `merged` holds the labels' own
# columns and no layers, layer(k) finishes layer k and drops it from the
# fold's tables, so that the table of a large image is never held with
# every finished layer and the data frame at once (the fold's tables of
# 85,000 labels and 8 layers are about 30 MB, its finished layers 37 MB). A
# layer is finished once; with keep = TRUE it is kept for the next call of
# layer(k).
finishFold <- function(parts, nLabels, na.rm) {
  held <- new.env(parent = emptyenv())
  held$parts <- parts
  rm(parts)
  # The fold leaves the bands it merged as garbage: collected now, so that
  # foldStats(finish = TRUE) gives their pages back to the system.
  gc(verbose = FALSE)
  shapes <- lapply(held$parts, function(part) {
    part$layers <- list()
    part
  })
  merged <- mergeStats(shapes, nLabels, na.rm, finish = TRUE)
  rm(shapes)
  held$kept <- list()
  nLayers <- if (length(held$parts) > 0L) length(held$parts[[1L]]$layers) else 0L
  halfway <- if (nLayers >= 4L) nLayers %/% 2L + 1L else 0L
  layer <- function(k, keep = FALSE) {
    key <- as.character(k)
    if (!is.null(held$kept[[key]])) {
      finished <- held$kept[[key]]
      if (!keep) held$kept[[key]] <- NULL
      return(finished)
    }
    # What the layer before left (its finished statistics, once in the
    # table's columns) is young garbage: a collection of the young objects,
    # about a millisecond, frees it before this layer is made, so that the
    # finished layers never pile up. The fold's tables are older: half-way
    # through the layers a full collection (about 0.1 s with terra loaded)
    # gives back those of the layers done, for the columns still to come.
    gc(verbose = FALSE, full = k == halfway)
    ones <- lapply(held$parts, function(part) {
      part$layers <- part$layers[k]
      part
    })
    finished <- foldStats(ones, nLabels, na.rm, finish = TRUE)$layers[[1L]]
    rm(ones)
    finished$missing <- if (na.rm) logical(nLabels) else finished$valid < merged$n
    for (b in seq_along(held$parts)) held$parts[[b]]$layers[k] <- list(NULL)
    if (keep) held$kept[[key]] <- finished
    finished
  }
  list(merged = merged, nLayers = nLayers, layer = layer)
}

# The bands waiting merged into a block of their own; the blocks merged
# into one where they hold more than twice as many entries as there are
# labels.
mergeWaiting <- function(total, nLabels) {
  if (length(total$waiting) == 0L) return(total)
  waiting <- total$waiting
  total$waiting <- list()
  total$waitingLabels <- 0
  block <- if (length(waiting) == 1L) waiting[[1L]] else foldStats(waiting, nLabels)
  rm(waiting)
  total$parts[[length(total$parts) + 1L]] <- block
  total$partLabels <- total$partLabels + length(block$label)
  rm(block)
  total$collect <- FALSE
  if (length(total$parts) > 1L && total$partLabels > 2 * nLabels) {
    parts <- total$parts
    total$parts <- list()
    total$parts <- list(foldStats(parts, nLabels))
    total$partLabels <- length(total$parts[[1L]]$label)
    # The blocks it replaces are as large: the sink collects them once it
    # holds the new one, before R's next collection lets several pile up.
    total$collect <- total$partLabels >= 2^16
  }
  total
}

statsBand <- function(blocks, band, args) {
  notWhole <- notWholeLabels(blocks$labels)
  if (notWhole$count > 0 || notWhole$beyond > 0) return(list(notWhole = notWhole[1:4]))
  labels <- notWhole$labels %||% blocks$labels
  part <- bandStats(labels, unname(blocks[valueBlockNames(blocks)]), args$nLabels,
                    band$rowOffset + args$rowOffset, band$colOffset + args$colOffset, args$na.rm, args$squares)
  # Sent back as a fold table, a third of the band table's size: less to
  # send, and less held in the calling session while it waits.
  list(part = foldStats(list(part), args$nLabels), notWhole = notWhole[1:4])
}

# A sink that folds the small results of the bands in the calling session:
# the engine hands it each band's value in band order and forgets it.
foldSink <- function(fold, initial) {
  sink <- newSink("quilvane_fold_sink", "caller", "the label statistics", fold = fold)
  sink$state$value <- initial
  sink
}

#' @export
sinkBegin.quilvane_fold_sink <- function(sink, run) invisible(NULL)

#' @export
sinkWrite.quilvane_fold_sink <- function(sink, block, rows, cols) {
  sink$state$value <- sink$fold(sink$state$value, block)
  if (isTRUE(sink$state$value$collect)) {
    sink$state$value$collect <- FALSE
    gc(verbose = FALSE)
  }
  invisible(NULL)
}

#' @export
sinkFinish.quilvane_fold_sink <- function(sink, pieces, run) sink$state$value

# The image argument of a tiled label function, as sources, one per layer:
# a matrix, a 3-d array of slices, a reader, or a SpatRaster, whose layers that come from a file
# are read by path in each worker (as terraReader() reads them) and whose
# layers in memory travel as matrices. `raster` is the SpatRaster behind it
# (for its geometry and categories), `names` its layer names.
labelInput <- function(x, name) {
  if (inherits(x, "SpatRaster")) {
    requireTerra("this function")
    geometry <- rasterGeometry(x)
    sources <- lapply(seq_len(terra::nlyr(x)), function(k) {
      layer <- x[[k]]
      if (!terra::inMemory(layer)) return(workerSource(layer, terraReader(layer)$source))
      cells <- terra::as.matrix(layer, wide = TRUE)
      newSource(nrow(cells), ncol(cells), "memory", matrix = cells,
                label = sprintf("the %s SpatRaster layer '%s' (in memory)", name, names(layer)),
                geometry = geometry)
    })
    return(list(sources = sources, raster = x, names = names(x)))
  }
  if (is.array(x) && length(dim(x)) == 3L && (is.numeric(x) || is.logical(x))) {
    image <- imageLayers(x, name)
    sources <- lapply(seq_along(image$layers), function(k) {
      newSource(dim(x)[1L], dim(x)[2L], "memory", matrix = image$layers[[k]],
                label = sprintf("slice %d of the %s array", k, name))
    })
    return(list(sources = sources, raster = NULL, names = image$names))
  }
  if (inherits(x, "quilvane_terra_reader")) {
    sources <- lapply(seq_along(x$sources), function(k) workerSource(x$raster[[k]], x$sources[[k]]))
    return(list(sources = sources, raster = x$raster, names = names(x$raster)))
  }
  list(sources = list(asSource(x, name)), raster = NULL, names = NULL)
}

# A layer that terraReader() reads in the calling session because its
# source is not a plain file: a page of a multi-page TIFF (an OME-TIFF's
# channels, which GDAL gives as subdatasets "GTIFF_DIR:2:/path/cells.tif"),
# or another GDAL subdataset of a file. The workers can open it by that
# name themselves when the subdataset opened afresh is the layer as it is
# here; any other layer keeps the reader's source.
workerSource <- function(layer, source) {
  if (source$access != "caller") return(source)
  origin <- terra::sources(layer, bands = TRUE)
  if (nrow(origin) != 1L) return(source)
  parts <- regmatches(origin$source, regexec("^([A-Za-z0-9_]+):([^:]+):(.+)$", origin$source))[[1L]]
  if (length(parts) != 4L || !file.exists(parts[4L])) return(source)
  name <- sprintf("%s:%s:%s", parts[2L], parts[3L], normalizePath(parts[4L]))
  band <- as.integer(origin$bands)
  fresh <- tryCatch(openSubdataset(name, band), error = function(e) NULL)
  same <- !is.null(fresh) && identical(dim(layer)[1:2], dim(fresh)[1:2]) &&
    identical(as.vector(terra::ext(layer)), as.vector(terra::ext(fresh))) &&
    identical(terra::crs(layer), terra::crs(fresh)) && identical(terra::NAflag(layer), terra::NAflag(fresh)) &&
    identical(unname(terra::scoff(layer)), unname(terra::scoff(fresh))) && !any(terra::window(layer))
  if (!same) return(source)
  newSource(source$nrow, source$ncol, "portable",
            ref = structure(list(name = name, band = band), class = "quilvane_terra_subdataset"),
            label = sprintf("layer %d of %s", band, name), geometry = source$geometry)
}

# A subdataset's layer. A microscopy TIFF has no georeference, which terra
# warns about every time it opens one; that says nothing here.
openSubdataset <- function(name, band) {
  withCallingHandlers(terra::rast(name, lyrs = band), warning = function(w) {
    if (grepl("unknown extent", conditionMessage(w), fixed = TRUE)) invokeRestart("muffleWarning")
  })
}

#' @export
openSource.quilvane_terra_subdataset <- function(ref) {
  requireTerra("terraReader")
  openRaster(openSubdataset(ref$name, ref$band))
}

# Sources of the layers of values, named values1, values2, ... for runTiled().
valueInputs <- function(sources) {
  if (length(sources) == 0L) return(list())
  stats::setNames(sources, paste0("values", seq_along(sources)))
}

valueBlockNames <- function(blocks) {
  names <- grep("^values[0-9]+$", names(blocks), value = TRUE)
  names[order(as.integer(substring(names, 7L)))]
}

# What the bands found of labels that are not whole numbers, added up.
addNotWhole <- function(total, found) {
  if (is.null(total)) return(found)
  if (is.null(found)) return(total)
  examples <- c(total$example, found$example)
  list(count = total$count + found$count,
       example = if (all(is.na(examples))) NA_real_ else min(examples, na.rm = TRUE),
       beyond = total$beyond + found$beyond,
       beyondExample = if (found$beyond > total$beyond) found$beyondExample else total$beyondExample)
}

# Labels that are not whole numbers are an error of the whole run, raised in
# the calling session with the count over all bands (a band that finds them
# gives nothing else: the routines would truncate them).
stopOnNotWhole <- function(found) {
  total <- Reduce(addNotWhole, found, NULL)
  if (is.null(total) || (total$count == 0 && total$beyond == 0)) return(invisible(NULL))
  stop(notWholeMessage(total), call. = FALSE)
}

# Adds the band results to `total` one after the other, in band order, so
# that the rounding does not depend on how the bands were batched.
addInOrder <- function(total, perBand) {
  for (value in perBand) total <- total + value
  total
}
