#' Per-label pixel counts and coordinate sums of a large label image
#'
#' Computes what the whole-image label moments compute, reading the label
#' image band by band, running the bands under the current `future` plan
#' (see [tiles]) and adding the band results in band order. Each band is
#' given its 0-based position as offsets, so its coordinate sums are in the
#' coordinates of the whole image.
#'
#' Pixel counts and coordinate sums are integers, so the added band results
#' equal the whole-image result exactly as long as every sum stays below
#' \eqn{2^{53}}, where doubles stop holding every integer; beyond it the
#' changed order of addition can change the rounding.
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
  bandMoments(labels, nLabels, tileRows)
})

# The moments of bands, offsets added to each band's position: what
# labelMoments() gives for a raster that does not fit in memory.
bandMoments <- function(labels, nLabels, tileRows, rowOffset = 0, colOffset = 0) {
  input <- labelInput(labels, "labels")
  source <- onlyLayer(list(layers = input$sources), "labels")
  nLabels <- labelCount(nLabels, labels)
  tileRows <- checkArg(tileRows, "positiveCount", "tileRows")
  height <- bandHeight(source$nrow, tileRows, source$ncol, 0)
  perBand <- runTiled(list(labels = source), planBands(source$nrow, height, source$ncol), bandWindow,
                      momentsBand, args = list(nLabels = nLabels, rowOffset = rowOffset, colOffset = colOffset))
  stopOnNotWhole(perBand)
  addInOrder(matrix(0, nLabels, 3L), lapply(perBand, `[[`, "moments"))
}

momentsBand <- function(blocks, band, args) {
  notWhole <- notWholeLabels(blocks$labels)
  if (notWhole$count > 0) return(list(notWhole = notWhole))
  list(moments = .Call(`_quilvane_labelMoments`, blocks$labels, args$nLabels,
                       as.double(band$rowOffset) + args$rowOffset, as.double(band$colOffset) + args$colOffset),
       notWhole = notWhole)
}

#' Per-label sums of a large image
#'
#' Computes what [labelSums()] computes for a label image and an image of
#' values of the same size, reading both band by band, running the bands
#' under the current `future` plan (see [tiles]) and adding the band sums in
#' band order. The bands do not depend on the plan, so the result has the
#' same bits under every plan.
#'
#' Adding per-band sums changes the order in which the values of a label are
#' added, so the result equals the whole-image result only up to the
#' rounding that the changed order brings: exactly for integer-valued data
#' whose sums stay below \eqn{2^{53}}, and otherwise, for finite values,
#' within the bound of any order of summation: for a label with `n` pixels
#' and values `v`,
#' `abs(tiled - whole) <= n * .Machine$double.eps * sum(abs(v))`
#' (each of the two sums is within about `(n - 1) * .Machine$double.eps / 2
#' * sum(abs(v))` of the exact sum). Where a label meets both `NA` and
#' `NaN`, which of the two it ends with may differ as well.
#'
#' @param labels The label image: an integer matrix, a single-layer
#'   `SpatRaster` or an [imageReader()] returning integer windows.
#' @param values The values: a numeric matrix, a `SpatRaster` of one or more
#'   layers (the result is then a matrix, as [labelSums()] gives it) or an
#'   [imageReader()], of the size of `labels`. Two `SpatRaster`s must have
#'   the same geometry.
#' With `na.rm = TRUE` missing values are skipped in every band, as
#' [labelSums()] skips them.
#'
#' @inheritParams tiledLabelMoments
#' @param na.rm Whether to skip missing values.
#' @return A double vector of length `nLabels`, as [labelSums()] returns it.
#' @seealso [labelSums()], the whole-image sums; [tiledLabelStats()];
#'   [tiles], [imageReader()].
#' @examples
#' bands <- matrix(as.integer(volcano %/% 20) - 3L, nrow(volcano))
#' identical(tiledLabelSums(bands, volcano, tileRows = 25), labelSums(bands, volcano))
#' @export
tiledLabelSums <- function(labels, values, nLabels = NULL, na.rm = FALSE, tileRows = 1024L) userFacing("tiledLabelSums", {
  labelIn <- labelInput(labels, "labels")
  labelSource <- onlyLayer(list(layers = labelIn$sources), "labels")
  valueIn <- labelInput(values, "values")
  checkSameGeometry(labelIn$raster, valueIn$raster)
  for (valueSource in valueIn$sources) {
    checkSameDim(c(labelSource$nrow, labelSource$ncol), c(valueSource$nrow, valueSource$ncol))
  }
  nLabels <- labelCount(nLabels, labels)
  na.rm <- checkArg(na.rm, "flag", "na.rm")
  tileRows <- checkArg(tileRows, "positiveCount", "tileRows")
  inputs <- c(list(labels = labelSource), valueInputs(valueIn$sources))
  height <- bandHeight(labelSource$nrow, tileRows, length(inputs) * labelSource$ncol, 0)
  perBand <- runTiled(inputs, planBands(labelSource$nrow, height, labelSource$ncol), bandWindow, sumsBand,
                      args = list(nLabels = nLabels, na.rm = na.rm))
  stopOnNotWhole(perBand)
  sums <- lapply(seq_along(valueIn$sources), function(k) {
    addInOrder(double(nLabels), lapply(perBand, function(b) b$sums[[k]]))
  })
  if (length(sums) == 1L) return(sums[[1L]])
  matrix(unlist(sums, use.names = FALSE), nLabels, length(sums), dimnames = list(NULL, valueIn$names))
})

sumsBand <- function(blocks, band, args) {
  notWhole <- notWholeLabels(blocks$labels)
  if (notWhole$count > 0) return(list(notWhole = notWhole))
  list(sums = lapply(blocks[valueBlockNames(blocks)], function(v) {
         sumsOf(blocks$labels, v, args$nLabels, args$na.rm)
       }),
       notWhole = notWhole)
}

# The image argument of a tiled label function, as sources, one per layer:
# a matrix, a reader, or a SpatRaster, whose layers that come from a file
# are read by path in each worker (as terraReader() reads them) and whose
# layers in memory travel as matrices. `raster` is the SpatRaster behind it
# (for its geometry and categories), `names` its layer names.
labelInput <- function(x, name) {
  if (inherits(x, "SpatRaster")) {
    requireTerra("this function")
    geometry <- rasterGeometry(x)
    sources <- lapply(seq_len(terra::nlyr(x)), function(k) {
      layer <- x[[k]]
      if (!terra::inMemory(layer)) return(terraReader(layer)$source)
      cells <- terra::as.matrix(layer, wide = TRUE)
      newSource(nrow(cells), ncol(cells), "memory", matrix = cells,
                label = sprintf("the %s SpatRaster layer '%s' (in memory)", name, names(layer)),
                geometry = geometry)
    })
    return(list(sources = sources, raster = x, names = names(x)))
  }
  raster <- if (inherits(x, "quilvane_terra_reader")) x$raster
  list(sources = list(asSource(x, name)), raster = raster, names = NULL)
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

# Labels that are not whole numbers are an error of the whole run, raised in
# the calling session with the count over all bands (a band that finds them
# gives nothing else: the routines would truncate them).
stopOnNotWhole <- function(perBand) {
  found <- lapply(perBand, `[[`, "notWhole")
  count <- sum(vapply(found, `[[`, numeric(1), "count"))
  if (count == 0) return(invisible(NULL))
  example <- min(vapply(found, `[[`, numeric(1), "example"), na.rm = TRUE)
  stop(notWholeMessage(list(count = count, example = example)), call. = FALSE)
}

# Adds the band results to `total` one after the other, in band order, so
# that the rounding does not depend on how the bands were batched.
addInOrder <- function(total, perBand) {
  for (value in perBand) total <- total + value
  total
}
