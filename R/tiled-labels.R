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
#' @param labels The label image: an integer matrix or an [imageReader()]
#'   returning integer windows.
#' @param nLabels Number of labels. Defaults, for a matrix, to the largest
#'   label present as in the whole-image call; it must be given for a
#'   reader.
#' @param tileRows Largest number of rows in a band.
#' @return A double matrix with `nLabels` rows and the columns pixel count,
#'   row sum and column sum, as [labelMoments()] returns it.
#' @seealso [labelMoments()], the whole-image moments; [tiledLabelStats()];
#'   [tiles], [imageReader()].
#' @examples
#' bands <- matrix(as.integer(volcano %/% 20) - 3L, nrow(volcano))
#' identical(tiledLabelMoments(bands, tileRows = 25), labelMoments(bands))
#' @export
tiledLabelMoments <- function(labels, nLabels = NULL, tileRows = 1024L) {
  source <- asSource(labels, "labels")
  nLabels <- labelCount(nLabels, labels)
  tileRows <- checkArg(tileRows, "positiveCount", "tileRows")
  height <- bandHeight(source$nrow, tileRows, source$ncol, 0)
  perBand <- runTiled(list(labels = source), planBands(source$nrow, height, source$ncol), bandWindow,
                      momentsBand, args = list(nLabels = nLabels))
  addInOrder(matrix(0, nLabels, 3L), perBand)
}

momentsBand <- function(blocks, band, args) {
  .Call(`_quilvane_labelMoments`, blocks$labels, args$nLabels, as.double(band$rowOffset),
        as.double(band$colOffset))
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
#' @param labels The label image: an integer matrix or an [imageReader()]
#'   returning integer windows.
#' @param values The values: a numeric matrix or an [imageReader()], of the
#'   size of `labels`.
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
tiledLabelSums <- function(labels, values, nLabels = NULL, na.rm = FALSE, tileRows = 1024L) {
  labelSource <- asSource(labels, "labels")
  valueSource <- asSource(values, "values")
  checkSameDim(c(labelSource$nrow, labelSource$ncol), c(valueSource$nrow, valueSource$ncol))
  nLabels <- labelCount(nLabels, labels)
  na.rm <- checkArg(na.rm, "flag", "na.rm")
  tileRows <- checkArg(tileRows, "positiveCount", "tileRows")
  height <- bandHeight(labelSource$nrow, tileRows, 2 * labelSource$ncol, 0)
  perBand <- runTiled(list(labels = labelSource, values = valueSource),
                      planBands(labelSource$nrow, height, labelSource$ncol), bandWindow, sumsBand,
                      args = list(nLabels = nLabels, na.rm = na.rm))
  addInOrder(double(nLabels), perBand)
}

sumsBand <- function(blocks, band, args) sumsOf(blocks$labels, blocks$values, args$nLabels, args$na.rm)

# Adds the band results to `total` one after the other, in band order, so
# that the rounding does not depend on how the bands were batched.
addInOrder <- function(total, perBand) {
  for (value in perBand) total <- total + value
  total
}
