#' Break ties between positive pixel values
#'
#' Returns a copy of `image` in which every strictly positive value `v` is
#' replaced by `u * epsilon + v`, where `u` in \eqn{[0, 1)} is the pixel's
#' coordinate variate. Equal positive values (plateaus, saturated regions)
#' thereby become distinct, while zero background, negative values, `NA` and
#' `NaN` keep their exact bit patterns. The product and the sum are rounded
#' separately, so results are bit-for-bit reproducible.
#'
#' A pixel's variate is a fixed hash of its absolute position, never a draw
#' from R's random number generator: repeated calls give identical results
#' and `set.seed()` has no effect (see [quilvane-package] for how a call
#' meets `.Random.seed`). The absolute position of the pixel in
#' 0-based row `r` and column `c` of `image` is `(rowOffset + r, colOffset +
#' c)`, with both sums wrapping modulo \eqn{2^{32}}.
#'
#' @section Tiles:
#' To process a large image tile by tile, pass each tile's 0-based position
#' in the whole image (the row and column of its top-left pixel, counted from
#' 0) as `rowOffset` and `colOffset`. Every pixel then gets exactly the value
#' it gets when the whole image is processed with both offsets 0, whatever
#' the tiling.
#'
#' @section Layers:
#' A `terra::SpatRaster` is jittered layer by layer and a 3-d array slice by
#' slice, every layer with the same variates (they depend on the position
#' only). The result is a `SpatRaster` with the input's extent, resolution,
#' coordinate reference system and layer names, or an array of the input's
#' dim and dimnames.
#'
#' @param image Numeric matrix, 3-d array or `SpatRaster`; integer and
#'   logical values are converted to double. A matrix keeps its attributes
#'   (such as dimnames).
#' @param epsilon Scale of the jitter, a single number. `0` leaves every
#'   value unchanged, a negative value moves positive values down, `NaN`
#'   turns them into `NaN`.
#' @param rowOffset,colOffset Single whole numbers from \eqn{-2^{31} + 1} to
#'   \eqn{2^{31} - 1}, added to the 0-based row and column index of every
#'   pixel to give its absolute position.
#' @param filename,overwrite,wopt As in terra, for a `SpatRaster`: the file
#'   to write the result to (`""` for none), whether it may replace an
#'   existing file, and terra's write options; as for [gaussianBlur()],
#'   whose details say when the raster is processed in memory and when band
#'   by band through the tiled twin, here [tiledBreakTies()]. The file
#'   holds 8-byte doubles (`"FLT8S"`) unless `wopt` gives another
#'   `datatype`, since single precision (terra's default, `"FLT4S"`) rounds
#'   most jittered values back to their ties. A narrower `datatype` asked
#'   for is written, with a warning when it rounds ties back together:
#'   the count of positive cells that then share a value with another, and
#'   for a raster written band by band, with another of their row (the
#'   workers count the ties row by row, band by band). A non-empty `filename` for a matrix or an array is an error.
#'   As for [gaussianBlur()], the file is written under a temporary name
#'   and gets its own only once it is complete and checked; a symbolic link
#'   at the name is refused.
#' @return A double matrix of the same size and attributes as `image`; for
#'   a `SpatRaster` or an array, one of the same form (a `SpatRaster` on the
#'   file written when there is one).
#' @seealso [tiledBreakTies()], the same jitter band by band;
#'   [samplePixels()], which draws from the same kind of variates.
#' @examples
#' image <- matrix(c(1, 0, 2, -1, 1, 1), nrow = 2)
#' print(breakTies(image, 1e-6), digits = 17)
#'
#' # The right half of the image, processed on its own with its offset,
#' # gets exactly the values it gets as part of the whole.
#' whole <- breakTies(volcano, 0.01)
#' right <- breakTies(volcano[, 31:61], 0.01, colOffset = 30L)
#' identical(right, whole[, 31:61])
#'
#' # A raster written to a file keeps the jitter: doubles by default
#' if (requireNamespace("terra", quietly = TRUE)) {
#'   plateau <- terra::rast(matrix(c(1, 1, 1, 1, 2, 2), 2))
#'   file <- tempfile(fileext = ".tif")
#'   jittered <- breakTies(plateau, 1e-9, filename = file)
#'   print(terra::datatype(jittered))                # "FLT8S"
#'   print(anyDuplicated(terra::values(jittered)))   # 0: every tie broken
#'   unlink(file)
#' }
#' @export
breakTies <- function(image, epsilon, rowOffset = 0L, colOffset = 0L, filename = "", overwrite = FALSE,
                      wopt = list()) userFacing("breakTies", {
  # A raster's cells are read only once it is known to be processed in
  # memory; any other image is checked first.
  layers <- if (!inherits(image, "SpatRaster")) imageLayers(image, "image")
  epsilon <- checkArg(epsilon, "number", "epsilon")
  rowOffset <- checkArg(rowOffset, "pixelOffset", "rowOffset")
  colOffset <- checkArg(colOffset, "pixelOffset", "colOffset")
  # The jitter is far below single precision for most values: a file keeps
  # it in doubles unless wopt asks for another cell type.
  if (is.list(wopt) && is.null(wopt$datatype)) wopt$datatype <- "FLT8S"
  out <- rasterOutput(image, filename, overwrite, wopt)
  if (!is.null(out) && !out$inMemory) {
    writer <- rasterWriter(out)
    tiledAdvice("tiledBreakTies", writer)
    result <- tiledBreakTies(image, epsilon, output = writer, rowOffset = rowOffset, colOffset = colOffset)
    warnTiesRoundedByRow(image, epsilon, rowOffset, colOffset, out$wopt$datatype)
    return(result)
  }
  if (is.null(layers)) layers <- imageLayers(image, "image")
  jittered <- lapply(layers$layers, function(layer) {
    .Call(`_quilvane_breakTies`, layer, rowOffset, colOffset, epsilon)
  })
  if (!is.null(out) && nzchar(out$filename)) warnTiesRounded(layers$layers, jittered, out$wopt$datatype)
  writeResult(restoreLayers(jittered, layers, keepDimnames = TRUE), out)
})

# Warns when the cell type of the file rounds broken ties back together:
# the positive cells that share their input value and their written value
# (rounded to `datatype` as GDAL stores it) with another, against those
# that share their input value and their jittered double.
warnTiesRounded <- function(inputs, jittered, datatype) {
  if (identical(datatype, "FLT8S")) return(invisible(NULL))
  # A tie is a pair of equal values in one input tie; both numbers make
  # one key.
  tied <- function(input, values) {
    key <- complex(real = input, imaginary = values)
    sum(duplicated(key) | duplicated(key, fromLast = TRUE))
  }
  before <- 0
  after <- 0
  for (k in seq_along(inputs)) {
    positive <- which(inputs[[k]] > 0 & !is.na(jittered[[k]]))
    input <- as.double(inputs[[k]][positive])
    values <- jittered[[k]][positive]
    before <- before + tied(input, values)
    after <- after + tied(input, roundedTo(values, datatype))
  }
  tiesRoundedWarning(before, after, datatype)
}

tiesRoundedWarning <- function(before, after, datatype, byRow = FALSE) {
  if (after > before) {
    warning(sprintf(paste0("%.0f positive cells share their value with another%s once written as %s (%.0f in the result%s): ",
                           "the jitter is finer than %s holds; wopt = list(datatype = \"FLT8S\") keeps it"),
                    after, if (byRow) " of their row" else "", datatype, before,
                    if (byRow) "; counted within each row, as the raster was written band by band" else "",
                    datatype), call. = FALSE)
  }
  invisible(NULL)
}

# The same warning for a raster written band by band, whose cells are
# never all in one place: the workers count, band by band, the ties within
# each row of the band (the rule of warnTiesRounded() applied to one row at
# a time, which does not depend on where the bands are cut), from the input
# and its jitter recomputed there.
warnTiesRoundedByRow <- function(image, epsilon, rowOffset, colOffset, datatype) {
  if (identical(datatype, "FLT8S")) return(invisible(NULL))
  sources <- layerSources(image)
  if (is.null(sources)) sources <- list(asSource(image))
  counts <- c(0, 0)
  for (source in sources) {
    height <- bandHeight(source$nrow, 1024L, source$ncol, 0)
    # The write's run has already said how the image reaches the workers.
    bands <- suppressMessages(runTiled(list(image = source), planBands(source$nrow, height, source$ncol), bandWindow,
                                       tiesInRows, args = list(epsilon = epsilon, rowOffset = rowOffset,
                                                               colOffset = colOffset, datatype = datatype)))
    for (band in bands) counts <- counts + band
  }
  tiesRoundedWarning(counts[1], counts[2], datatype, byRow = TRUE)
}

# A band's count of positive cells tied with another of their row, by the
# input value and the jittered double, and by the input value and the
# value as written: c(before, after).
tiesInRows <- function(blocks, band, args) {
  input <- blocks$image
  jittered <- .Call(`_quilvane_breakTies`, input, keyOffset(band$rowOffset, args$rowOffset),
                    keyOffset(band$colOffset, args$colOffset), args$epsilon)
  written <- matrix(roundedTo(as.vector(jittered), args$datatype), nrow(jittered))
  tied <- function(input, values) {
    key <- complex(real = input, imaginary = values)
    sum(duplicated(key) | duplicated(key, fromLast = TRUE))
  }
  counts <- c(0, 0)
  for (i in seq_len(nrow(input))) {
    positive <- which(input[i, ] > 0 & !is.na(jittered[i, ]))
    row <- as.double(input[i, positive])
    counts <- counts + c(tied(row, jittered[i, positive]), tied(row, written[i, positive]))
  }
  counts
}

# Doubles as a file of `datatype` stores them: single precision rounded to
# nearest, integers truncated towards zero (as terra writes them).
roundedTo <- function(values, datatype) {
  if (identical(datatype, "FLT4S")) {
    return(readBin(writeBin(values, raw(), size = 4L), "double", n = length(values), size = 4L))
  }
  trunc(values)
}

#' Sample pixels of a mask reproducibly
#'
#' Selects a random subset of the set (`TRUE`) pixels of `mask` inside a
#' rectangular window: each set pixel is selected, independently of all
#' others, when its variate `u` in \eqn{[0, 1)} satisfies `u < prob`. The
#' variate is a fixed hash of the pixel's absolute position and of `seed`,
#' never a draw from R's random number generator: the same seed gives the
#' same selection on every call, and `set.seed()` has no effect (see
#' [quilvane-package] for how a call meets `.Random.seed`).
#'
#' Only elements equal to `TRUE` are eligible; `FALSE` and `NA` never are.
#' An integer or double mask is first converted to logical (non-zero values
#' become `TRUE`, `NA` and `NaN` become `NA`). `prob = 0` selects nothing,
#' and `prob = 1` selects every set pixel of the window; a `prob` below 0 or
#' above 1, `NA` or `NaN` is an error.
#'
#' The window is `rowStart:rowEnd` by `colStart:colEnd`, 1-based and counted
#' in rows and columns of `mask` (not in absolute coordinates). An empty
#' range (a start after its end, or an `NA` bound) gives an empty result. A
#' window with both ranges non-empty must lie inside the mask; one that does
#' not is an error.
#'
#' The seed must be finite (`Inf`, `-Inf`, `NaN` and `NA` are errors). It is
#' truncated toward zero to a whole number and taken modulo \eqn{2^{64}}, so
#' `3.2` and `3.9` draw the same sample, and so do \eqn{2^{63}} and
#' \eqn{-2^{63}}. Seeds of \eqn{2^{64}} and more act as seed `0`, and seeds
#' below \eqn{-2^{63}} as seed \eqn{-2^{63}}. Seed `-1` draws the very
#' variates that [breakTies()] uses.
#'
#' @section Tiles:
#' The absolute position of the pixel in 0-based row `r` and column `c` of
#' `mask` is `(rowOffset + r, colOffset + c)`, with both sums wrapping modulo
#' \eqn{2^{32}}. To sample a large mask tile by tile, pass each tile's
#' 0-based position in the whole mask (the row and column of its top-left
#' pixel, counted from 0) as `rowOffset` and `colOffset`: with the same
#' `prob` and `seed`, every pixel is then selected in its tile exactly when
#' it is selected in the whole mask, whatever the tiling. The indices
#' returned are relative to the tile passed in.
#'
#' @section SpatRaster:
#' A single-layer `terra::SpatRaster` mask (or a 3-d array of one slice) is
#' sampled as the matrix of its cells. For a `SpatRaster` the result holds
#' terra's cell numbers, which count the cells row by row, sorted; for a
#' matrix or an array, column-major indices.
#'
#' @param mask Logical matrix of eligible pixels, or a single-layer
#'   `SpatRaster` or 3-d array; integer and double values are converted to
#'   logical.
#' @param prob Selection probability of every set pixel, a single number
#'   from 0 to 1.
#' @param seed Number that chooses the sample, a single finite number.
#' @param rowOffset,colOffset Single whole numbers from \eqn{-2^{31} + 1} to
#'   \eqn{2^{31} - 1}, added to the 0-based row and column index of every
#'   pixel to give its absolute position.
#' @param rowStart,rowEnd First and last row of the window, 1-based and
#'   inclusive. Default (`NULL` end): all rows.
#' @param colStart,colEnd First and last column of the window, 1-based and
#'   inclusive. Default (`NULL` end): all columns.
#' @return An integer vector of the 1-based linear (column-major) indices
#'   into `mask` of the selected pixels, in increasing order; `integer(0)`
#'   when none is selected. For a `SpatRaster`, terra's cell numbers.
#' @seealso [tiledSamplePixels()], the same sample band by band;
#'   [breakTies()], which jitters values with the same kind of variates.
#' @examples
#' mask <- matrix(TRUE, 3, 4)
#' samplePixels(mask, prob = 0.5, seed = 42)
#' samplePixels(mask, prob = 0.5, seed = 7, rowOffset = 10L, colOffset = 20L,
#'              rowStart = 2L, rowEnd = 3L, colStart = 2L)
#'
#' # A quarter of the volcano's pixels above 160 m, sampled from the whole
#' # grid and from its right half on its own: the same pixels.
#' high <- volcano > 160
#' whole <- samplePixels(high, 0.25, seed = 1)
#' right <- samplePixels(high[, 31:61], 0.25, seed = 1, colOffset = 30L)
#' wholeInRight <- whole[whole > 30 * nrow(volcano)] - 30L * nrow(volcano)
#' identical(right, wholeInRight)
#' @export
samplePixels <- function(mask, prob, seed, rowOffset = 0L, colOffset = 0L,
                         rowStart = 1L, rowEnd = NULL, colStart = 1L, colEnd = NULL) userFacing("samplePixels", {
  if (missing(seed)) {
    stop("seed is missing: give a single finite number, the key of the sample (the same seed draws the same pixels)",
         call. = FALSE)
  }
  image <- imageLayers(mask, "mask")
  layer <- onlyLayer(image, "mask")
  prob <- checkArg(prob, "prob", "prob")
  seed <- checkArg(seed, "seed", "seed")
  rowOffset <- checkArg(rowOffset, "pixelOffset", "rowOffset")
  colOffset <- checkArg(colOffset, "pixelOffset", "colOffset")
  if (is.null(rowEnd)) rowEnd <- nrow(layer)
  if (is.null(colEnd)) colEnd <- ncol(layer)
  picked <- .Call(`_quilvane_samplePixels`, layer, rowOffset, colOffset,
                  rowStart, rowEnd, colStart, colEnd, prob, seed)
  if (image$form == "raster") cellNumbers(picked, nrow(layer), ncol(layer)) else picked
})
