# The routine table: every registered routine with its arguments in R order,
# the conversion its entry wrapper applies to each, and the order of those
# conversions (the wrappers convert from the last argument to the first, so
# that of several bad arguments the last one is reported). It drives the
# binding tests, the failure paths under gctorture, the result-sharing and
# RNG tests, the gctorture run of valid calls and the hostile-input campaign,
# so a routine added to the library is added here once.
#
# Each argument has a value the routine accepts (valid) and a bad value that
# only this argument of the routine can produce, with the condition it gets:
#  - a scalar at position k gets a vector of length k, reported as
#    "[extent=k]";
#  - a matrix gets a plain vector of its own type ("Not a matrix.", one matrix
#    per routine);
#  - a vector gets a type of its own that R cannot coerce; a list argument
#    (kind "vector list") is taken only as a list;
#  - a file name (kind "scalar string") is a scalar that takes no other type
#    than character.

# A band table of one label with one layer, as _quilvane_labelBandStats
# gives it for the values 1 and 2 at rows 0 and 1 of column 0: the sum 3 is
# 3 * 2^1074 units, digit 3 * 2^18 at chunk 33; the sum of squares 5 is
# 5 * 2^2148 units, digit 5 * 2^4 at chunk 67.
routineBandTable <- list(
  label = 1L, n = 2, rowSum = 1, colSum = 0, rowMin = 0, rowMax = 1, colMin = 0, colMax = 0,
  layers = list(list(valid = 2, naCount = 0, nanCount = 0, posInfCount = 0, negInfCount = 0, min = 1, max = 2,
                     sum = list(index = 1L, chunk = 33L, digit = 3 * 2^18),
                     squares = list(index = 1L, chunk = 67L, digit = 5 * 2^4))))

# The file of 64 bytes that the routine table's positioned writes write into.
routineWriteTarget <- local({
  path <- tempfile("routine-write-", fileext = ".bin")
  writeBin(raw(64), path)
  path
})

# The 64 fixed bytes that the routine table's checked copy reads, and the
# file it copies them into.
routineCopySource <- local({
  path <- tempfile("routine-copy-source-", fileext = ".bin")
  writeBin(as.raw(seq(3, by = 7, length.out = 64) %% 256), path)
  path
})
routineCopyTarget <- local({
  path <- tempfile("routine-copy-target-", fileext = ".bin")
  writeBin(raw(0), path)
  path
})

# One 2 x 3 band of cells row by row (1, 2, 3 in its first row), cut into
# Zarr chunks by the table's _quilvane_packZarrChunk and turned into
# columns by its _quilvane_cellsByColumn.
routineChunkCells <- as.double(1:6)

registeredRoutines <- function() getDLLRegisteredRoutines("quilvane")$.Call

callRoutine <- function(routine, args) do.call(.Call, c(list(routine, PACKAGE = "quilvane"), unname(args)))

argument <- function(kind, valid, bad = NULL, message = NULL) {
  list(kind = kind, valid = valid, bad = bad, message = message)
}

routineTable <- list(
  "_quilvane_gaussianBlur" = list(
    arguments = list(
      image = argument("matrix double", matrix(as.double(1:64), 8)),
      sigma = argument("scalar double", 1),
      wrap = argument("scalar bool", TRUE)),
    conversionOrder = c("wrap", "sigma", "image")),
  "_quilvane_gaussianBlurAxes" = list(
    arguments = list(
      image = argument("matrix double", matrix(as.double(1:64), 8)),
      sigmaRow = argument("scalar double", 1),
      sigmaCol = argument("scalar double", 0.5),
      radiusRow = argument("scalar int", 3L),
      radiusCol = argument("scalar int", 2L),
      borderRow = argument("scalar int", 2L),
      borderCol = argument("scalar int", 0L),
      value = argument("scalar double", 0),
      naRm = argument("scalar bool", FALSE),
      naPolicy = argument("scalar int", 0L),
      byRow = argument("scalar bool", FALSE)),
    conversionOrder = c("byRow", "naPolicy", "naRm", "value", "borderCol", "borderRow", "radiusCol", "radiusRow",
                        "sigmaCol", "sigmaRow", "image")),
  "_quilvane_labelMoments" = list(
    arguments = list(
      labels = argument("matrix int", matrix(c(1L, 2L, 0L, 1L), 2)),
      nLabels = argument("scalar int", 2L),
      rowOffset = argument("scalar double", 0),
      colOffset = argument("scalar double", 0)),
    conversionOrder = c("colOffset", "rowOffset", "nLabels", "labels")),
  "_quilvane_labelSums" = list(
    arguments = list(
      labels = argument("vector int", c(1L, 2L, 1L), "x",
                        "Not compatible with requested type: [type=character; target=integer]."),
      values = argument("vector double", c(1, 2, 4), list(1),
                        "Not compatible with requested type: [type=list; target=double]."),
      nLabels = argument("scalar int", 2L)),
    conversionOrder = c("nLabels", "values", "labels")),
  "_quilvane_labelExactSums" = list(
    arguments = list(
      labels = argument("vector int", c(1L, 2L, 1L), "x",
                        "Not compatible with requested type: [type=character; target=integer]."),
      values = argument("vector double", c(1, 2, 4), list(1),
                        "Not compatible with requested type: [type=list; target=double]."),
      nLabels = argument("scalar int", 2L),
      naRm = argument("scalar bool", FALSE)),
    conversionOrder = c("naRm", "nLabels", "values", "labels")),
  "_quilvane_labelBandStats" = list(
    arguments = list(
      labels = argument("matrix int", matrix(c(1L, 2L, 0L, 1L), 2)),
      layers = argument("vector list",
                        list(matrix(c(1, 2, 3, 4), 2), matrix(5:8, 2), array(c(9, 10, 11, 12, 13:16), c(2, 2, 2))), "x",
                        "Not compatible with requested type: [type=character; target=list]."),
      nLabels = argument("scalar int", 2L),
      rowOffset = argument("scalar double", 0),
      colOffset = argument("scalar double", 0),
      naRm = argument("scalar bool", FALSE),
      squares = argument("scalar bool", TRUE)),
    conversionOrder = c("squares", "naRm", "colOffset", "rowOffset", "nLabels", "layers", "labels")),
  "_quilvane_labelMergeStats" = list(
    arguments = list(
      parts = argument("vector list", list(routineBandTable, routineBandTable), 1,
                       "Not compatible with requested type: [type=double; target=list]."),
      nLabels = argument("scalar int", 2L),
      naRm = argument("scalar bool", FALSE),
      finish = argument("scalar bool", TRUE)),
    conversionOrder = c("finish", "naRm", "nLabels", "parts")),
  "_quilvane_labelFoldStats" = list(
    arguments = list(
      parts = argument("vector list", list(routineBandTable, routineBandTable), 1,
                       "Not compatible with requested type: [type=double; target=list]."),
      nLabels = argument("scalar int", 2L),
      naRm = argument("scalar bool", FALSE),
      finish = argument("scalar bool", FALSE)),
    conversionOrder = c("finish", "naRm", "nLabels", "parts")),
  "_quilvane_labelRankBins" = list(
    arguments = list(
      labels = argument("vector int", c(1L, 2L, 1L), "x",
                        "Not compatible with requested type: [type=character; target=integer]."),
      values = argument("vector double", c(1, 2, 4), list(1),
                        "Not compatible with requested type: [type=list; target=double]."),
      slice = argument("scalar int", 1L),
      nLabels = argument("scalar int", 2L),
      targets = argument("matrix double", rbind(c(1, 0, 4), c(2, 2, 2))),
      mode = argument("vector int", c(2L, 0L), list(1),
                      "Not compatible with requested type: [type=list; target=integer].")),
    conversionOrder = c("mode", "targets", "nLabels", "slice", "values", "labels")),
  "_quilvane_breakTies" = list(
    arguments = list(
      image = argument("matrix double", matrix(as.double(1:16), 4)),
      rowOffset = argument("scalar int", 0L),
      colOffset = argument("scalar int", 0L),
      epsilon = argument("scalar double", 1)),
    conversionOrder = c("epsilon", "colOffset", "rowOffset", "image")),
  "_quilvane_samplePixels" = list(
    arguments = list(
      mask = argument("matrix logical", matrix(TRUE, 4, 4)),
      rowOffset = argument("scalar int", 0L),
      colOffset = argument("scalar int", 0L),
      rowStart = argument("scalar int", 1L),
      rowEnd = argument("scalar int", 4L),
      colStart = argument("scalar int", 1L),
      colEnd = argument("scalar int", 4L),
      prob = argument("scalar double", 0.5),
      seed = argument("scalar double", 1)),
    conversionOrder = c("seed", "prob", "colEnd", "colStart", "rowEnd", "rowStart", "colOffset", "rowOffset",
                        "mask")),
  "_quilvane_writeCellsAt" = list(
    arguments = list(
      cells = argument("vector double", c(1, NA, -0, Inf), list(1),
                       "Not compatible with requested type: [type=list; target=double]."),
      nrow = argument("scalar int", 2L),
      byRow = argument("scalar bool", FALSE),
      naflag = argument("scalar double", -9999),
      path = argument("scalar string", routineWriteTarget),
      offset = argument("scalar double", 8)),
    conversionOrder = c("offset", "path", "naflag", "byRow", "nrow", "cells")),
  "_quilvane_allocateExtents" = list(
    arguments = list(
      range = argument("vector double", c(0, 64), list(1),
                       "Not compatible with requested type: [type=list; target=double]."),
      path = argument("scalar string", routineWriteTarget)),
    conversionOrder = c("path", "range")),
  "_quilvane_packZarrChunk" = list(
    arguments = list(
      cells = argument("vector double", routineChunkCells, list(1),
                       "Not compatible with requested type: [type=list; target=double]."),
      ncol = argument("scalar int", 3L),
      nrow = argument("scalar int", 2L),
      first = argument("scalar int", 2L),
      width = argument("scalar int", 2L),
      height = argument("scalar int", 3L),
      size = argument("scalar int", 8L)),
    conversionOrder = c("size", "height", "width", "first", "nrow", "ncol", "cells")),
  "_quilvane_copyCheckedRanges" = list(
    arguments = list(
      span = argument("vector double", c(8, 40), list(1),
                      "Not compatible with requested type: [type=list; target=double]."),
      ranges = argument("vector double", c(10, 4, 2), list(1),
                        "Not compatible with requested type: [type=list; target=double]."),
      chunk = argument("scalar double", 16),
      source = argument("scalar string", routineCopySource),
      target = argument("scalar string", routineCopyTarget)),
    conversionOrder = c("target", "source", "chunk", "ranges", "span")),
  "_quilvane_cellsByColumn" = list(
    arguments = list(
      cells = argument("vector double", routineChunkCells, list(1),
                       "Not compatible with requested type: [type=list; target=double]."),
      nrow = argument("scalar int", 2L),
      ncol = argument("scalar int", 3L)),
    conversionOrder = c("ncol", "nrow", "cells"))
)

notCompatible <- c("Rcpp::not_compatible", "C++Error", "error", "condition")
notMatrix <- c("Rcpp::not_a_matrix", "C++Error", "error", "condition")

# One argument set that the routine accepts.
validArguments <- function(routine) lapply(routineTable[[routine]]$arguments, `[[`, "valid")

# The bad value of one argument, with the message and class it gets.
badArgument <- function(routine, name) {
  arguments <- routineTable[[routine]]$arguments
  a <- arguments[[name]]
  position <- match(name, names(arguments))
  if (startsWith(a$kind, "scalar")) {
    return(list(value = rep(a$valid, position),
                message = sprintf("Expecting a single value: [extent=%d].", position), class = notCompatible))
  }
  if (startsWith(a$kind, "matrix")) {
    return(list(value = as.vector(a$valid), message = "Not a matrix.", class = notMatrix))
  }
  list(value = a$bad, message = a$message, class = notCompatible)
}

# A routine's valid arguments with some replaced, given by name.
argumentsWith <- function(routine, ...) {
  args <- validArguments(routine)
  replacements <- list(...)
  args[names(replacements)] <- replacements
  args
}

# The class vector and message of the condition a call signals, or NULL.
signalledCondition <- function(routine, args) {
  cond <- tryCatch({
    callRoutine(routine, args)
    NULL
  }, condition = function(cond) cond)
  if (is.null(cond)) NULL else list(message = conditionMessage(cond), class = class(cond))
}

# For each routine, calls whose result shows which parameter each argument
# reached: values that a swap of two arguments (of the same type too) would
# send to another parameter, with the result they must give. Where the
# expected result is that of another call of the same routine, the two calls
# put the same argument values in different parameters.
mappingProbes <- function() {
  tiny <- 2^-1074
  # Samples of a 3 x 3 mask placed at absolute rows 4..6, columns 6..8, as
  # the sampling of those pixels of a larger mask at offset 0 gives them.
  inLarge <- .Call("_quilvane_samplePixels", matrix(TRUE, 6, 8), 0L, 0L, 4L, 6L, 6L, 8L, 0.5, 7)
  largeRow <- (inLarge - 1L) %% 6L + 1L
  largeCol <- (inLarge - 1L) %/% 6L + 1L
  probeImage <- matrix(c(3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7), 6, 5)
  probeHoles <- probeImage
  probeHoles[c(1, 9, 28)] <- NA
  # The band table with an NA at row 2 besides the values 1 and 2.
  withMissing <- routineBandTable
  withMissing[c("n", "rowSum", "rowMax")] <- list(3, 3, 2)
  withMissing$layers[[1]]$naCount <- 1
  routineNoDigits <- list(index = integer(0), chunk = integer(0), digit = double(0))
  list(
    list(routine = "_quilvane_gaussianBlur",
         args = argumentsWith("_quilvane_gaussianBlur", image = matrix(0, 8, 8), sigma = 1, wrap = FALSE),
         expected = matrix(0, 2, 2)),
    # Sigmas, radii and borders that differ per axis, a constant that shows,
    # missing values left out with one policy and the image stored by rows:
    # the model of the blur (helper-blur-model.R) says what each gives.
    list(routine = "_quilvane_gaussianBlurAxes",
         args = argumentsWith("_quilvane_gaussianBlurAxes", image = probeImage, sigmaRow = 0.7, sigmaCol = 1.3,
                              radiusRow = 1L, radiusCol = 3L, borderRow = 5L, borderCol = 4L, value = 10),
         expected = modelBlur(probeImage, 0.7, 1.3, 1, 3, "constant", "nearest", 10)),
    list(routine = "_quilvane_gaussianBlurAxes",
         args = argumentsWith("_quilvane_gaussianBlurAxes", image = probeHoles, sigmaRow = 1.3, sigmaCol = 0.7,
                              radiusRow = 2L, radiusCol = 1L, borderRow = 1L, borderCol = 3L, naRm = TRUE,
                              naPolicy = 1L),
         expected = modelBlur(probeHoles, 1.3, 0.7, 2, 1, "valid", "mirror", 0, TRUE, "only")),
    list(routine = "_quilvane_gaussianBlurAxes",
         args = argumentsWith("_quilvane_gaussianBlurAxes", image = t(probeHoles), sigmaRow = 1.3, sigmaCol = 0.7,
                              radiusRow = 2L, radiusCol = 1L, borderRow = 0L, borderCol = 2L, naRm = TRUE,
                              naPolicy = 2L, byRow = TRUE),
         expected = t(modelBlur(probeHoles, 1.3, 0.7, 2, 1, "wrap", "reflect", 0, TRUE, "omit"))),
    list(routine = "_quilvane_labelMoments",
         args = argumentsWith("_quilvane_labelMoments", labels = matrix(1L), nLabels = 2L, rowOffset = 10,
                              colOffset = 20),
         expected = matrix(c(1, 0, 10, 0, 20, 0), 2)),
    list(routine = "_quilvane_labelSums",
         args = argumentsWith("_quilvane_labelSums", labels = c(1L, 2L), values = c(10, 20), nLabels = 1L),
         expected = 10),
    list(routine = "_quilvane_labelExactSums",
         args = argumentsWith("_quilvane_labelExactSums", labels = c(1L, 2L, 1L), values = c(10, 20, NA),
                              nLabels = 1L, naRm = TRUE),
         expected = 10),
    list(routine = "_quilvane_labelExactSums",
         args = argumentsWith("_quilvane_labelExactSums", labels = c(2L, 1L), values = c(10, 20), nLabels = 2L),
         expected = c(20, 10)),
    # Offsets that differ per axis, one label of two and no squares.
    list(routine = "_quilvane_labelBandStats",
         args = argumentsWith("_quilvane_labelBandStats", labels = matrix(c(2L, 3L), 1), layers = list(matrix(c(5, 6), 1)),
                              nLabels = 2L, rowOffset = 10, colOffset = 20, squares = FALSE),
         expected = structure(list(label = 2L, n = 1, rowSum = 10, colSum = 20, rowMin = 10, rowMax = 10, colMin = 20,
                         colMax = 20,
                         layers = list(list(valid = 1, naCount = 0, nanCount = 0, posInfCount = 0, negInfCount = 0,
                                            min = 5, max = 5, sum = list(index = 1L, chunk = 33L, digit = 5 * 2^18),
                                            squares = NULL))),
                              # label 3 is above nLabels
                              uncounted = c(0, 0, 0, 1))),
    # A 3-d array of two slices: two layers, read where they lie.
    list(routine = "_quilvane_labelBandStats",
         args = argumentsWith("_quilvane_labelBandStats", labels = matrix(c(2L, 3L), 1),
                              layers = list(array(c(5, 6, 7, 8), c(1, 2, 2))), nLabels = 2L, squares = FALSE),
         expected = structure(list(label = 2L, n = 1, rowSum = 0, colSum = 0, rowMin = 0, rowMax = 0, colMin = 0, colMax = 0,
                         layers = lapply(c(5, 7), function(x) {
                           list(valid = 1, naCount = 0, nanCount = 0, posInfCount = 0, negInfCount = 0, min = x,
                                max = x, sum = list(index = 1L, chunk = 33L, digit = x * 2^18), squares = NULL)
                         })), uncounted = c(0, 0, 0, 1))),
    # A table merged with itself and handed on, not finished.
    list(routine = "_quilvane_labelMergeStats",
         args = argumentsWith("_quilvane_labelMergeStats", parts = list(routineBandTable), nLabels = 1L,
                              finish = FALSE),
         expected = routineBandTable),
    # Finished over three labels, with an NA that naRm removes.
    list(routine = "_quilvane_labelMergeStats",
         args = argumentsWith("_quilvane_labelMergeStats",
                              parts = list(withMissing), nLabels = 3L, naRm = TRUE),
         expected = list(n = c(3, 0, 0), rowSum = c(3, 0, 0), colSum = c(0, 0, 0), rowMin = c(0, NA, NA),
                         rowMax = c(2, NA, NA), colMin = c(0, NA, NA), colMax = c(0, NA, NA),
                         layers = list(list(valid = c(2, 0, 0), sum = c(3, 0, 0), mean = c(1.5, NA, NA),
                                            var = c(0.5, NA, NA), min = c(1, NA, NA), max = c(2, NA, NA))))),
    # Folded: the sums 3 and 5 as doubles, the NA among the special counts.
    list(routine = "_quilvane_labelFoldStats",
         args = argumentsWith("_quilvane_labelFoldStats", parts = list(withMissing), nLabels = 3L),
         expected = list(label = 1L, n = 3, rowSum = 3, colSum = 0, rowMin = 0, rowMax = 2, colMin = 0, colMax = 0,
                         layers = list(list(min = 1, max = 2, sum = 3, sumDigits = routineNoDigits, squares = 5,
                                            squareDigits = routineNoDigits,
                                            special = list(index = 1L, naCount = 1, nanCount = 0, posInfCount = 0,
                                                           negInfCount = 0))))),
    # Its layer finished alone, the NA removed.
    list(routine = "_quilvane_labelFoldStats",
         args = argumentsWith("_quilvane_labelFoldStats", parts = list(withMissing), nLabels = 3L, naRm = TRUE,
                              finish = TRUE),
         expected = list(layers = list(list(valid = c(2, 0, 0), sum = c(3, 0, 0), mean = c(1.5, NA, NA),
                                            var = c(0.5, NA, NA), min = c(1, NA, NA), max = c(2, NA, NA))))),
    # Label 2's values from 10 to 30 gathered, label 1's binned in two bins
    # of 1 to 4 (1 and 2 in the first, 4 in the second).
    list(routine = "_quilvane_labelRankBins",
         args = argumentsWith("_quilvane_labelRankBins", labels = c(2L, 1L, 2L, 1L, 3L, 1L), values = c(10, 1, 30, 2, 20, 4),
                              nLabels = 3L, targets = rbind(c(1, 1, 4), c(2, 10, 30)), mode = c(2L, 0L)),
         expected = list(target = c(1L, 1L), bin = 1:2, count = c(2L, 1L), min = c(1, 4), max = c(2, 4),
                         gathered = c(2L, 2L), value = c(10, 30))),
    list(routine = "_quilvane_breakTies",
         args = argumentsWith("_quilvane_breakTies", image = matrix(tiny), rowOffset = 3L, colOffset = 5L,
                              epsilon = 1),
         expected = .Call("_quilvane_breakTies", matrix(tiny, 4, 6), 0L, 0L, 1)[4, 6, drop = FALSE]),
    list(routine = "_quilvane_breakTies",
         args = argumentsWith("_quilvane_breakTies", image = matrix(3), epsilon = 0),
         expected = matrix(3)),
    list(routine = "_quilvane_samplePixels",
         args = argumentsWith("_quilvane_samplePixels", mask = matrix(TRUE, 5, 6), rowStart = 2L, rowEnd = 3L,
                              colStart = 4L, colEnd = 7L),
         error = "window rows 2 to 3, columns 4 to 7 is not inside the 5 x 6 mask"),
    list(routine = "_quilvane_samplePixels",
         args = argumentsWith("_quilvane_samplePixels", mask = matrix(TRUE, 3, 3), rowOffset = 3L,
                              colOffset = 5L, rowStart = 1L, rowEnd = 3L, colStart = 1L, colEnd = 3L,
                              prob = 0.5, seed = 7),
         expected = (largeCol - 6L) * 3L + (largeRow - 3L)),
    list(routine = "_quilvane_samplePixels",
         args = argumentsWith("_quilvane_samplePixels", prob = 0, seed = 3),
         expected = integer(0)),
    list(routine = "_quilvane_samplePixels",
         args = argumentsWith("_quilvane_samplePixels", prob = 1, seed = 0),
         expected = 1:16),
    # Bytes 8..47 of the source in chunks of 16 (the last of 8): their
    # hashes; a range outside the span names its first byte and size, the
    # span and the source.
    list(routine = "_quilvane_copyCheckedRanges",
         args = validArguments("_quilvane_copyCheckedRanges"),
         expected = vapply(c(8, 24, 40), function(at) {
           bytes <- readBin(routineCopySource, "raw", 64)[at + seq_len(min(16, 48 - at))]
           digest::digest(bytes, algo = "xxhash64", serialize = FALSE)
         }, character(1))),
    list(routine = "_quilvane_copyCheckedRanges",
         args = argumentsWith("_quilvane_copyCheckedRanges", span = c(4, 20), ranges = c(2, 9, 30)),
         error = sprintf("the range of 9 bytes from byte 2 is not inside bytes 4 to 24 of %s", routineCopySource)),
    # The cells' length, the offset and the path each show in the refusal
    # of a range past the file's end; nrow in that of an uneven band.
    list(routine = "_quilvane_writeCellsAt",
         args = argumentsWith("_quilvane_writeCellsAt", cells = c(1, 2, 3, 4, 5, 6), nrow = 3L, offset = 24),
         error = sprintf("48 bytes at byte 24 do not fit in %s, of 64 bytes", routineWriteTarget)),
    list(routine = "_quilvane_writeCellsAt",
         args = argumentsWith("_quilvane_writeCellsAt", cells = c(1, 2, 3), nrow = 2L),
         error = "cells (length 3) are not 2 rows of equal length"),
    list(routine = "_quilvane_writeCellsAt",
         args = argumentsWith("_quilvane_writeCellsAt", cells = c(1, 2), nrow = 1L, byRow = TRUE, offset = 0),
         expected = 16),
    list(routine = "_quilvane_allocateExtents",
         args = argumentsWith("_quilvane_allocateExtents", range = c(60, 8)),
         error = sprintf("8 bytes at byte 60 do not fit in %s, of 64 bytes", routineWriteTarget)),
    list(routine = "_quilvane_allocateExtents",
         args = argumentsWith("_quilvane_allocateExtents", range = c(8, 56)),
         expected = ""),
    # Columns 2..3 of both rows, then a row of fill; column 3 and fill as
    # floats; the whole band as one chunk of 3 x 2.
    list(routine = "_quilvane_packZarrChunk",
         args = validArguments("_quilvane_packZarrChunk"),
         expected = writeBin(c(2, 3, 5, 6, NaN, NaN), raw(), size = 8L, endian = "little")),
    list(routine = "_quilvane_packZarrChunk",
         args = argumentsWith("_quilvane_packZarrChunk", first = 3L, size = 4L),
         expected = writeBin(c(3, NaN, 6, NaN, NaN, NaN), raw(), size = 4L, endian = "little")),
    list(routine = "_quilvane_packZarrChunk",
         args = argumentsWith("_quilvane_packZarrChunk", first = 1L, width = 3L, height = 2L),
         expected = writeBin(routineChunkCells, raw(), size = 8L, endian = "little")),
    # Two rows of three (1, 2, 3 first) and the same cells as three rows of
    # two, by columns; a length that is not the rows of the columns.
    list(routine = "_quilvane_cellsByColumn",
         args = validArguments("_quilvane_cellsByColumn"),
         expected = matrix(c(1, 4, 2, 5, 3, 6), 2)),
    list(routine = "_quilvane_cellsByColumn",
         args = argumentsWith("_quilvane_cellsByColumn", nrow = 3L, ncol = 2L),
         expected = matrix(c(1, 3, 5, 2, 4, 6), 3)),
    list(routine = "_quilvane_cellsByColumn",
         args = argumentsWith("_quilvane_cellsByColumn", nrow = 4L),
         error = "cells (length 6) are not 4 rows of 3 columns")
  )
}

# The routines as direct .Call callers reach them, with the arguments the R
# functions refuse (NA or out-of-range scalars, values shorter than labels):
# the tests of the routines' own semantics call these.
routineLabelSums <- function(labels, values, nLabels) .Call("_quilvane_labelSums", labels, values, nLabels)
routineLabelExactSums <- function(labels, values, nLabels, naRm = FALSE) {
  .Call("_quilvane_labelExactSums", labels, values, nLabels, naRm)
}
routineLabelMoments <- function(labels, nLabels, rowOffset = 0, colOffset = 0) {
  .Call("_quilvane_labelMoments", labels, nLabels, rowOffset, colOffset)
}
routineLabelRankBins <- function(labels, values, nLabels, targets, mode, slice = 1L) {
  .Call("_quilvane_labelRankBins", labels, values, slice, nLabels, targets, mode)
}
routineBreakTies <- function(image, epsilon, rowOffset = 0L, colOffset = 0L) {
  .Call("_quilvane_breakTies", image, rowOffset, colOffset, epsilon)
}
routineSamplePixels <- function(mask, prob, seed, rowOffset = 0L, colOffset = 0L, rowStart = 1L,
                                rowEnd = nrow(mask), colStart = 1L, colEnd = ncol(mask)) {
  .Call("_quilvane_samplePixels", mask, rowOffset, colOffset, rowStart, rowEnd, colStart, colEnd, prob, seed)
}
