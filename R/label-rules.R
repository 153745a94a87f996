# What the label functions ask of their labels before the routines see them,
# and what they say about the cells the routines leave out. The routines
# take label ids 1..nLabels and pass over everything else (0, negative ids,
# NA and ids above nLabels) without a trace; these checks keep that from
# hiding a mistake: labels that are not whole numbers, rasters that do not
# line up, values passed as labels, a class 0 that the background swallows.

# Labels are whole numbers in the integer range (NA allowed): the routines
# would truncate 1.7 to 1 and turn 3e9 into NA.
checkWholeLabels <- function(labels, name = "labels") {
  if (is.integer(labels) || is.logical(labels)) return(invisible(labels))
  found <- notWholeLabels(labels)
  if (found$count > 0) stop(notWholeMessage(found, name), call. = FALSE)
  invisible(labels)
}

# The number of cells whose label is not a whole number in the integer
# range, and the smallest of them, which does not depend on how the image
# was cut into bands: what a band reports back to the session.
notWholeLabels <- function(labels) {
  if (is.integer(labels) || is.logical(labels)) return(list(count = 0, example = NA_real_))
  bad <- !is.na(labels) & !(is.finite(labels) & labels == trunc(labels) &
                              abs(labels) <= .Machine$integer.max)
  count <- sum(bad)
  list(count = count, example = if (count > 0) min(labels[bad]) else NA_real_)
}

notWholeMessage <- function(found, name = "labels") {
  sprintf(paste("%s must be whole numbers, the ids 1, 2, ... of the objects, but %.0f cell(s) are not",
                "(such as %s): round() them, or classify() the values into classes first"),
          name, found$count, format(found$example, digits = 15))
}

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

# How many cells carry a label that no row counts, by reason: 0 (the
# background), negative, NA and above nLabels.
uncountedCells <- function(labels, nLabels) {
  missing <- is.na(labels)
  c(zero = sum(labels == 0, na.rm = TRUE), negative = sum(labels < 0, na.rm = TRUE),
    missing = sum(missing), above = sum(labels >= nLabels + 1, na.rm = TRUE))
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

# With nLabels taken from the largest label, objects numbered 1, 2, ... hold
# label 1; labels whose first object is far above 1 are most often values
# given as labels (labelStats(elevation, zones)), which would give a row per
# value. Far: at least 2 empty labels first, and at least a tenth of all,
# so that a small image that misses label 1 by chance is not warned about.
warnLeadingGap <- function(counts) {
  present <- which(counts > 0)
  if (length(present) == 0L) return(invisible(NULL))
  gap <- present[1L] - 1L
  if (gap < 2L || gap < length(counts) / 10) return(invisible(NULL))
  warning(sprintf(paste("labels: no cell carries the labels 1 to %d, and the first label present is %d;",
                        "were labels and values swapped? Labels number the objects 1, 2, ...;",
                        "give nLabels to keep the empty labels without this warning"),
                  present[1L] - 1L, present[1L]),
          call. = FALSE)
}

# The category names of a factor raster's labels, for the table: a column
# named after the active category, as terra::zonal() names its zone column.
labelCategories <- function(raster, labelIds) {
  if (!inherits(raster, "SpatRaster") || !terra::is.factor(raster)[1L]) return(NULL)
  levels <- terra::levels(raster)[[1L]]
  if (!is.data.frame(levels) || ncol(levels) < 2L) return(NULL)
  structure(list(as.character(levels[[2L]])[match(labelIds, levels[[1L]])]), names = names(levels)[2L])
}

# The largest label of a raster, read by terra (by chunks where the raster
# does not fit in memory), for a default nLabels.
rasterLabelCount <- function(raster) {
  largest <- terra::global(raster, "max", na.rm = TRUE)[1L, 1L]
  if (is.na(largest) || largest < 0) 0 else trunc(largest)
}
