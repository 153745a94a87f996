# What the label functions ask of their labels before the routines see them,
# and what they say about the cells the routines leave out. The routines
# take label ids 1..nLabels and pass over everything else (0, negative ids,
# NA and ids above nLabels) without a trace; these checks keep that from
# hiding a mistake: labels that are not whole numbers, rasters that do not
# line up, values passed as labels, a class 0 that the background swallows.

# Labels are whole numbers in the integer range (NA allowed): the routines
# would truncate 1.7 to 1 and turn 3e9 into NA. Gives the labels as the
# routines take them: whole doubles as integers, converted once here.
checkWholeLabels <- function(labels, name = "labels") {
  if (is.integer(labels) || is.logical(labels)) return(invisible(labels))
  found <- notWholeLabels(labels)
  if (found$count > 0 || found$beyond > 0) stop(notWholeMessage(found, name), call. = FALSE)
  invisible(found$labels %||% labels)
}

# The number of cells whose label is not a whole number, and the smallest
# of them, and likewise of whole labels beyond the integer range (infinite
# ones included), which do not depend on how the image was cut into bands:
# what a band reports back to the session (the first four elements). Where
# every label of doubles is whole, `labels` holds them as integers.
notWholeLabels <- function(labels) {
  if (is.integer(labels) || is.logical(labels)) {
    return(list(count = 0, example = NA_real_, beyond = 0, beyondExample = NA_real_))
  }
  # Most label images hold whole numbers only: one comparison with their
  # integer conversion settles it.
  asInteger <- suppressWarnings(as.integer(labels))
  if (identical(is.na(asInteger), is.na(labels)) && all(asInteger == labels, na.rm = TRUE)) {
    dim(asInteger) <- dim(labels)
    return(list(count = 0, example = NA_real_, beyond = 0, beyondExample = NA_real_, labels = asInteger))
  }
  present <- !is.na(labels)
  whole <- present & (is.infinite(labels) | labels == trunc(labels))
  fractional <- present & !whole
  beyond <- whole & !(abs(labels) <= .Machine$integer.max)
  count <- sum(fractional)
  beyondCount <- sum(beyond)
  list(count = count, example = if (count > 0) min(labels[fractional]) else NA_real_,
       beyond = beyondCount, beyondExample = if (beyondCount > 0) labels[beyond][which.max(abs(labels[beyond]))] else NA_real_)
}

# Fractional labels are told first: they are most often values given as
# labels. Whole labels beyond the integer range are ids that the routines
# cannot hold.
notWholeMessage <- function(found, name = "labels") {
  if (found$count > 0) {
    return(sprintf(paste("%s must be whole numbers, the ids 1, 2, ... of the objects, but %.0f cell(s) are not",
                         "(such as %s): round() them, or classify() the values into classes first"),
                   name, found$count, format(found$example, digits = 15)))
  }
  sprintf(paste("%s must be ids in the integer range, up to %d, but %.0f cell(s) are beyond it (such as %s):",
                "number the objects 1, 2, ... (match(x, sort(unique(x))) does)"),
          name, .Machine$integer.max, found$beyond, format(found$beyondExample, digits = 15))
}

# Labels are one layer: a label image of several (a multi-band file read
# whole) is refused before any of it is read, with the way to pick one.
checkLabelLayers <- function(x, name = "labels") {
  count <- if (inherits(x, "SpatRaster")) {
    terra::nlyr(x)
  } else if (inherits(x, "quilvane_reader")) {
    length(x$sources %||% list(x$source))
  } else if (is.array(x) && length(dim(x)) == 3L) {
    dim(x)[3L]
  } else {
    1L
  }
  if (count != 1L) {
    stop(sprintf(paste("%s must be a single layer, but it has %d: pick one with terraReader(x, layer = k)",
                       "or x[[k]]"), name, count),
         call. = FALSE)
  }
  invisible(x)
}

# The one layer of adapted labels (imageLayers(), pixelLayers() or
# labelInput()).
labelLayer <- function(image) (image$layers %||% image$sources)[[1L]]

# The labels and values of rasters cover the same cells: the same number of
# rows and columns, extent, resolution and coordinate reference system, as
# terra::compareGeom() compares them. Anything else than two SpatRasters is
# compared by its dim alone, elsewhere.
checkSameGeometry <- function(labels, values, labelsName = "labels", valuesName = "values") {
  if (!inherits(labels, "SpatRaster") || !inherits(values, "SpatRaster")) return(invisible(NULL))
  # Rasters of other sizes get the message of checkSameDim(), which gives both.
  if (!identical(dim(labels)[1:2], dim(values)[1:2])) return(invisible(NULL))
  aspects <- list(
    extent = list(rowcol = FALSE, ext = TRUE, res = FALSE, crs = FALSE),
    resolution = list(rowcol = FALSE, ext = FALSE, res = TRUE, crs = FALSE),
    "coordinate reference system" = list(rowcol = FALSE, ext = FALSE, res = FALSE, crs = TRUE)
  )
  # A raster without a coordinate reference system (one made from a
  # matrix) is taken to be in that of the other.
  if (!nzchar(terra::crs(labels)) || !nzchar(terra::crs(values))) aspects[[3L]]$crs <- FALSE
  differs <- vapply(aspects, function(aspect) {
    same <- suppressWarnings(suppressMessages(
      terra::compareGeom(labels, values, lyrs = FALSE, crs = aspect$crs, ext = aspect$ext,
                         rowcol = aspect$rowcol, res = aspect$res, stopOnError = FALSE)))
    !isTRUE(same)
  }, logical(1))
  differs[[3L]] <- differs[[3L]] && aspects[[3L]]$crs
  if (any(differs)) {
    stop(sprintf(paste("%s and %s must be rasters of the same geometry, but they differ in %s:",
                       "terra::resample() or terra::project() %s onto %s first"),
                 labelsName, valuesName, paste(names(aspects)[differs], collapse = " and "),
                 valuesName, labelsName),
         call. = FALSE)
  }
  invisible(NULL)
}

# How many cells of a band carry a label that no row counts, by reason: 0
# (the background), negative, NA and above nLabels, as the band routine
# counted them on its pass over the labels.
bandUncounted <- function(part) {
  counts <- attr(part, "uncounted", exact = TRUE)
  cellCounts(counts[1L], counts[2L], counts[3L], counts[4L])
}

# Counts of cells by reason, integers while they fit.
cellCounts <- function(zero, negative, missing, above) {
  counts <- c(zero = zero, negative = negative, missing = missing, above = above)
  if (all(counts <= .Machine$integer.max)) storage.mode(counts) <- "integer"
  counts
}

# Tells what the table leaves out. NA is no data, silently; negative labels
# and labels above nLabels are never background, so their cells are always
# told; label 0 is told for a SpatRaster, where terra counts zone 0 (its
# classify() numbers classes from 0) while the routines take it for the
# background.
tellUncounted <- function(uncounted, nLabels, raster) {
  told <- c(zero = raster, negative = TRUE, missing = FALSE, above = TRUE)
  parts <- c(
    if (raster && uncounted[["zero"]] > 0) sprintf("%.0f with label 0, the background", uncounted[["zero"]]),
    if (uncounted[["negative"]] > 0) sprintf("%.0f with a negative label", uncounted[["negative"]]),
    if (uncounted[["above"]] > 0) sprintf("%.0f with a label above nLabels = %d", uncounted[["above"]], nLabels))
  if (length(parts) == 0L) return(invisible(NULL))
  text <- sprintf(paste("labels: %s cell(s) are not counted (%s); the labels 1..nLabels number the objects,",
                        "so add 1 to labels that start at 0, or give a larger nLabels"),
                  format(sum(uncounted[told]), scientific = FALSE),
                  paste(parts, collapse = ", "))
  message(structure(class = c("quilvane_uncounted_labels", "message", "condition"),
                    list(message = paste0(text, "\n"), call = NULL, uncounted = uncounted)))
}

# Values given as labels (labelStats(elevation, zones), the order of
# terra::zonal()) make a label per value: a table of hundreds of labels,
# the first far above 1, whose "values" are the small whole ids of fewer
# objects. Classes that start above 1 (5 to 10) or skip ids (10, 20, 30)
# have a gap too, but their values are measurements, not such ids. So the
# warning needs both: with nLabels taken from the largest label, at least 2
# empty labels first and at least a tenth of all, and values of the first
# layer that are whole numbers from 0 or 1 up to fewer than the labels
# present. `values` holds the labels' min, max and sum of that layer.
warnSwapped <- function(counts, values) {
  present <- which(counts > 0)
  if (length(present) == 0L || is.null(values)) return(invisible(NULL))
  gap <- present[1L] - 1L
  if (gap < 2L || gap < length(counts) / 10) return(invisible(NULL))
  used <- counts > 0 & !is.na(values$min) & !is.na(values$max)
  if (!any(used)) return(invisible(NULL))
  whole <- function(x) all(is.finite(x) & x == trunc(x))
  smallest <- min(values$min[used])
  largest <- max(values$max[used])
  looksLikeIds <- whole(values$min[used]) && whole(values$max[used]) && whole(values$sum[used]) &&
    smallest %in% c(0, 1) && largest < length(present)
  if (!looksLikeIds) return(invisible(NULL))
  warning(sprintf(paste("labels: no cell carries the labels 1 to %d, and the first label present is %d;",
                        "were labels and values swapped? Labels number the objects 1, 2, ...;",
                        "give nLabels to keep the empty labels without this warning"),
                  gap, present[1L]),
          call. = FALSE)
}

# The levels of a factor raster of labels: their ids and names, the column
# named after the active category, as terra::zonal() names its zone column.
# NULL for any other labels.
labelLevels <- function(raster) {
  if (!inherits(raster, "SpatRaster") || !terra::is.factor(raster)[1L]) return(NULL)
  levels <- terra::levels(raster)[[1L]]
  if (!is.data.frame(levels) || ncol(levels) < 2L || nrow(levels) == 0L) return(NULL)
  ids <- levels[[1L]]
  list(ids = ids, names = as.character(levels[[2L]]), column = names(levels)[2L])
}

# The labels the table has rows for: every label 1..nLabels when nLabels
# was given; otherwise those that hold a cell, as terra::zonal() and
# regionprops_table give them, and for a factor raster every level as well
# (one row per level, none for the ids between them).
tableRowIds <- function(counts, nLabelsGiven, levels = NULL) {
  if (nLabelsGiven) return(seq_along(counts))
  ids <- which(counts > 0)
  if (!is.null(levels)) {
    ids <- sort(union(ids, levels$ids[!is.na(levels$ids) & levels$ids >= 1 & levels$ids <= length(counts)]))
  }
  as.integer(ids)
}

# The largest label of a raster, read by terra (by chunks where the raster
# does not fit in memory), for a default nLabels.
rasterLabelCount <- function(raster) {
  largest <- terra::global(raster, "max", na.rm = TRUE)[1L, 1L]
  if (is.na(largest) || largest < 0) 0 else trunc(largest)
}
