# Exact per-label sums, the band table and its merge: against exact rational
# arithmetic (Python's fractions.Fraction, whose float() rounds once, ties to
# even), against themselves after a shuffle of the pixels and a re-cut into
# bands merged in any order, and their special values, errors and empty
# cases.

exactSums <- function(labels, values, nLabels, naRm = FALSE) {
  .Call("_quilvane_labelExactSums", labels, values, nLabels, naRm)
}
bandStats <- function(labels, layers, nLabels, rowOffset = 0, colOffset = 0, naRm = FALSE, squares = TRUE) {
  .Call("_quilvane_labelBandStats", labels, layers, nLabels, rowOffset, colOffset, naRm, squares)
}
mergeStats <- function(parts, nLabels, naRm = FALSE, finish = TRUE) {
  .Call("_quilvane_labelMergeStats", parts, nLabels, naRm, finish)
}

haveOracle <- function() file.exists("/usr/bin/python3")

# The exact sum, mean and sample variance of the values of each label
# 1..nLabels, each rounded once to the nearest double (ties to even; beyond
# the range +-Inf); NaN where a label has too few values for one. The data
# cross as little-endian binary, so no value is rounded on the way.
oracle <- function(labels, values, nLabels) {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  writeBin(as.integer(labels), file.path(dir, "labels"), endian = "little")
  writeBin(as.double(values), file.path(dir, "values"), endian = "little")
  out <- runPython(c(
    "import sys, array",
    "from fractions import Fraction",
    "d = sys.argv[1]; n = int(sys.argv[2])",
    "labels = array.array('i'); values = array.array('d')",
    "labels.frombytes(open(d + '/labels', 'rb').read())",
    "values.frombytes(open(d + '/values', 'rb').read())",
    "if sys.byteorder != 'little': labels.byteswap(); values.byteswap()",
    "s1 = [Fraction(0)] * (n + 1); s2 = [Fraction(0)] * (n + 1); k = [0] * (n + 1)",
    "for l, v in zip(labels, values):",
    "    if 1 <= l <= n:",
    "        f = Fraction(v); s1[l] += f; s2[l] += f * f; k[l] += 1",
    "edge = Fraction(2) ** 1024 - Fraction(2) ** 970",
    "def rounded(f):",
    "    if abs(f) >= edge: return float('inf') if f > 0 else float('-inf')",
    "    return float(f)",
    "out = array.array('d')",
    "for l in range(1, n + 1):",
    "    c = k[l]",
    "    out.append(rounded(s1[l]))",
    "    out.append(rounded(s1[l] / c) if c > 0 else float('nan'))",
    "    out.append(rounded((c * s2[l] - s1[l] * s1[l]) / (c * (c - 1))) if c > 1 else float('nan'))",
    "if sys.byteorder != 'little': out.byteswap()",
    "open(d + '/out', 'wb').write(out.tobytes())"),
    c(dir, nLabels))
  result <- readBin(file.path(dir, "out"), "double", 3 * nLabels, endian = "little")
  if (length(result) != 3 * nLabels) stop(paste(out, collapse = "\n"))
  m <- matrix(result, 3)
  list(sum = m[1, ], mean = m[2, ], var = m[3, ])
}

# Hard values, each group under its own label: a wide dynamic range, small
# integers, cancellation, subnormals, sums near and beyond the double
# range, integers around 2^52 and 2^53 whose sums are rounding ties, many
# equal values, means that are ties in the subnormal range, values near
# 1e8 (a variance lost to cancellation in naive formulas) and a pair.
hardGroups <- function() {
  tiny <- 2^-1074
  big <- .Machine$double.xmax
  list(
    wide = rnorm(300) * 10^runif(300, -300, 300),
    small = as.double(-5:5),
    cancel = c(1e16, 1, -1e16),
    subnormal = c(tiny, 3 * tiny, -tiny, .Machine$double.xmin, -2^-1060, 7 * tiny),
    nearRange = c(1.7e308, 1.7e308, -1.7e308),
    overflow = c(1.7e308, 1.7e308),
    negativeOverflow = c(-1.7e308, -1.7e308, 1),
    overflowTie = c(big, 2^970),
    tie53 = c(2^53, 1),
    tie53up = c(2^53, 1, 2),
    tie52 = c(2^52, 0.5),
    tie52up = c(2^52 + 1, 0.5),
    equal = rep(0.1, 1000),
    meanTieDown = c(tiny, 0),
    meanTieUp = c(3 * tiny, 0),
    belowNormal = c(.Machine$double.xmin, -tiny),
    near1e8 = 1e8 + rnorm(200),
    pair = c(1e8 + 1, 1e8 + 2),
    mixed = c(1e300, -1e-300, 1, -1e300, 1e-300, 2^-1000)
  )
}

# The groups as labels and values in a random order, with background
# (label 0 and labels beyond nLabels) that must not count.
hardData <- function() {
  groups <- hardGroups()
  labels <- rep(seq_along(groups), lengths(groups))
  values <- unlist(groups, use.names = FALSE)
  noise <- 60
  labels <- c(labels, sample(c(0L, -3L, NA, length(groups) + 1L), noise, replace = TRUE))
  values <- c(values, sample(c(NaN, NA, Inf, 1e308, 5), noise, replace = TRUE))
  order <- sample(length(labels))
  list(labels = as.integer(labels[order]), values = values[order], nLabels = length(groups),
       names = names(groups))
}

# A label image holding data: nrow x ncol pixels, the data's elements at
# random pixels, every other pixel background 0 with a value that would
# show if counted.
asImage <- function(data, nrow, ncol) {
  n <- nrow * ncol
  stopifnot(n >= length(data$labels))
  at <- sample(n, length(data$labels))
  labels <- matrix(0L, nrow, ncol)
  values <- matrix(1e300, nrow, ncol)
  labels[at] <- data$labels
  values[at] <- data$values
  list(labels = labels, values = values)
}

# The band tables of image cut into full-width bands of `height` rows.
bandsOf <- function(labels, layers, nLabels, height, squares = TRUE) {
  starts <- seq(1, nrow(labels), by = height)
  lapply(starts, function(r) {
    rows <- r:min(nrow(labels), r + height - 1)
    bandStats(labels[rows, , drop = FALSE], lapply(layers, function(l) l[rows, , drop = FALSE]), nLabels,
              rowOffset = r - 1, squares = squares)
  })
}

# Folds band tables one at a time, in the given order, into a running
# table, as a caller that keeps memory small does.
foldParts <- function(parts, nLabels) {
  running <- mergeStats(parts[1], nLabels, finish = FALSE)
  for (part in parts[-1]) running <- mergeStats(list(running, part), nLabels, finish = FALSE)
  running
}

test_that("exact sums, means and variances equal the exact rational ones rounded once", {
  skip_if_not(haveOracle(), "needs /usr/bin/python3")
  set.seed(20270102)
  data <- hardData()
  expected <- oracle(data$labels, data$values, data$nLabels)
  names(expected$sum) <- data$names
  sums <- exactSums(data$labels, data$values, data$nLabels, naRm = FALSE)
  # The noise holds no counted element, so naRm changes nothing here.
  expect_identical(bits(sums), unname(bits(expected$sum)))
  expect_identical(exactSums(data$labels, data$values, data$nLabels, naRm = TRUE), sums)
  # Worked values the oracle agrees with.
  expect_identical(unname(expected$sum[c("cancel", "nearRange", "overflow", "negativeOverflow", "overflowTie",
                                         "tie53", "tie53up", "tie52", "tie52up")]),
                   c(1, 1.7e308, Inf, -Inf, Inf, 2^53, 2^53 + 4, 2^52, 2^52 + 2))

  image <- asImage(data, 211, 13)
  whole <- mergeStats(list(bandStats(image$labels, list(image$values), data$nLabels)), data$nLabels)
  layer <- whole$layers[[1]]
  expect_identical(bits(layer$sum), bits(sums))
  expect_identical(bits(layer$mean), bits(expected$mean))
  expect_identical(bits(layer$var[lengths(hardGroups()) > 1]), bits(expected$var[lengths(hardGroups()) > 1]))
  expect_identical(layer$valid, as.double(lengths(hardGroups())))
  # The mean of two values whose sum overflows is still the exact mean.
  expect_identical(layer$mean[data$names == "overflow"], 1.7e308)
})

test_that("rounding is correct at and around ties, in every binade and the subnormals", {
  skip_if_not(haveOracle(), "needs /usr/bin/python3")
  set.seed(20270105)
  n <- 3000
  # A random 53-bit significand at a random exponent, and a second value
  # at half its last place (a tie), or just off it, or below it with a
  # third value that cancels most of the first.
  exponent <- sample(-1074:970, n, replace = TRUE)
  significand <- 2^52 + floor(runif(n) * 2^52)
  a <- significand * 2^exponent
  halfPlace <- 2^(exponent - 1)
  kind <- sample(5, n, replace = TRUE)
  b <- ifelse(kind == 1, halfPlace, ifelse(kind == 2, -halfPlace, halfPlace * (1 + sample(c(-1, 1), n, TRUE) * 2^-40)))
  c3 <- ifelse(kind == 5, -a * (1 - 2^-20), 0)
  sign <- sample(c(-1, 1), n, replace = TRUE)
  values <- c(sign * a, sign * b, sign * c3)
  labels <- rep(seq_len(n), 3)
  keep <- is.finite(values)
  expected <- oracle(labels[keep], values[keep], n)
  expect_identical(bits(exactSums(labels[keep], values[keep], n)), bits(expected$sum))
  finished <- mergeStats(list(bandStats(matrix(labels[keep], 1), list(matrix(values[keep], 1)), n)), n)
  expect_identical(bits(finished$layers[[1]]$mean), bits(expected$mean))
  expect_identical(bits(finished$layers[[1]]$var), bits(expected$var))
})

test_that("millions of values of one label carry exactly", {
  # All 53 bits set: every addition carries through the digits.
  x <- (2^53 - 1) * 2^c(-1060, 0, 960)
  count <- 2^22 + 3
  for (v in x) {
    # count * v has a single rounding, the one the exact sum must have.
    expect_identical(exactSums(rep(1L, count), rep(v, count), 1L), count * v, label = format(v))
    expect_identical(exactSums(rep(1L, count), rep(-v, count), 1L), -count * v, label = format(-v))
  }
  table <- bandStats(matrix(1L, 1, count), list(matrix(x[2], 1, count)), 1L)
  expect_identical(mergeStats(list(table), 1L)$layers[[1]][c("sum", "mean", "var")],
                   list(sum = count * x[2], mean = x[2], var = 0))
})

test_that("any order of the pixels and any cut into bands give identical bits", {
  set.seed(20270103)
  data <- hardData()
  image <- asImage(data, 211, 13)
  second <- image$values
  second[] <- sample(c(-5:5, 1e-310, 2^60))
  layers <- list(image$values, second, matrix(as.integer(second * 0 + seq_along(second) %% 7L), 211))
  nLabels <- data$nLabels
  whole <- bandStats(image$labels, layers, nLabels)
  finished <- mergeStats(list(whole), nLabels)
  for (height in c(1, 7, 97)) {
    parts <- bandsOf(image$labels, layers, nLabels, height)
    shuffled <- parts[sample(length(parts))]
    label <- paste("bands of", height, "rows")
    expect_identical(mergeStats(shuffled, nLabels), finished, label = label)
    # The running fold of the bands holds the whole band's table exactly,
    # digit for digit.
    folded <- foldParts(shuffled, nLabels)
    expect_identical(folded, whole, label = label)
    expect_identical(mergeStats(list(folded), nLabels), finished, label = label)
  }
  # Shuffling the pixels moves the coordinates, never the layer statistics.
  order <- sample(length(image$labels))
  moved <- bandStats(matrix(image$labels[order], 211), lapply(layers, function(l) matrix(l[order], 211)), nLabels)
  expect_identical(mergeStats(list(moved), nLabels)$layers, finished$layers)
  expect_identical(exactSums(image$labels[order], image$values[order], nLabels),
                   exactSums(image$labels, image$values, nLabels))
})

test_that("labels in runs, in no order and beyond the elements' count give the same sums", {
  set.seed(20270107)
  # Enough elements for two blocks of the sort of labels in no order.
  n <- 2^22 + 5000
  labels <- sample.int(20000L, n, replace = TRUE)
  values <- rnorm(n) * 10^runif(n, -20, 20)
  inNoOrder <- exactSums(labels, values, 20000L)
  order <- order(labels)
  expect_identical(exactSums(labels[order], values[order], 20000L), inNoOrder)
  # More labels than elements: only the labels present hold a window.
  few <- seq_len(5000)
  expect_identical(exactSums(labels[few], values[few], 300000L)[1:20000], exactSums(labels[few], values[few], 20000L))
  table <- bandStats(matrix(labels[few], 1), list(matrix(values[few], 1)), 20000L)
  expect_identical(mergeStats(list(table), 20000L)$layers[[1]]$sum, exactSums(labels[few], values[few], 20000L))
})

test_that("the band table holds counts, coordinates and the bounding box in absolute coordinates", {
  labels <- matrix(c(2L, 2L, 0L,
                     5L, 2L, 0L,
                     5L, 5L, 9L), 3, byrow = TRUE)
  values <- matrix(c(1, 2, 100, 4, -0, 100, 0, 8, 100), 3, byrow = TRUE)
  table <- bandStats(labels, list(values), 5L, rowOffset = 10, colOffset = 2^31 - 3)
  c0 <- 2^31 - 3
  expect_identical(table$label, c(2L, 5L))
  expect_identical(table[c("n", "rowSum", "colSum", "rowMin", "rowMax", "colMin", "colMax")],
                   list(n = c(3, 3), rowSum = c(10 + 10 + 11, 11 + 12 + 12), colSum = c(3 * c0 + 2, 3 * c0 + 1),
                        rowMin = c(10, 11), rowMax = c(11, 12), colMin = c(c0, c0), colMax = c(c0 + 1, c0 + 1)))
  layer <- table$layers[[1]]
  expect_identical(layer[c("valid", "naCount", "nanCount", "posInfCount", "negInfCount")],
                   list(valid = c(3, 3), naCount = c(0, 0), nanCount = c(0, 0), posInfCount = c(0, 0),
                        negInfCount = c(0, 0)))
  # Label 2 holds -0, label 5 +0: each is its minimum.
  expect_identical(bits(layer$min), bits(c(-0, 0)))
  expect_identical(bits(layer$max), bits(c(2, 8)))
  # 3 and 12 as digits: 3 * 2^1074 and 12 * 2^1074 units are whole digits
  # at chunk 33 times 2^18 (1074 = 33 * 32 + 18).
  expect_identical(layer$sum, list(index = c(1L, 2L), chunk = c(33L, 33L), digit = c(3, 12) * 2^18))
  expect_null(bandStats(labels, list(values), 5L, squares = FALSE)$layers[[1]]$squares)
})

test_that("sums of squares give the exact variance, and stats::var() to its rounding", {
  set.seed(20270104)
  groups <- list(c(1e8 + rnorm(50)), c(3, 4), c(1e-300, 2e-300, -1e-300), c(2^52, 2^52 + 1, 2^52 + 3),
                 rnorm(100), rnorm(40, 5, 1e-3), c(1e200, -1e200, 1))
  labels <- rep(seq_along(groups), lengths(groups))
  values <- unlist(groups)
  m <- matrix(labels, 1)
  v <- matrix(values, 1)
  finished <- mergeStats(bandsOf(t(m), list(t(v)), length(groups), 5), length(groups))
  observed <- finished$layers[[1]]$var
  if (haveOracle()) expect_identical(bits(observed), bits(oracle(labels, values, length(groups))$var))
  ordinary <- c(2, 5, 6)
  expect_lt(max(abs(observed[ordinary] / vapply(groups[ordinary], stats::var, 0) - 1)), 1e-12)
  expect_identical(observed[2], 0.5)
})

test_that("missing and infinite values follow R's sum(), min() and max()", {
  # Each case: one label's values, naRm, and sum, mean, var, min, max.
  cases <- list(
    list(c(1, NA, 3), FALSE, c(NA, NA, NA, NA, NA)),
    list(c(1, NA, 3), TRUE, c(4, 2, 2, 1, 3)),
    list(c(NaN, 1, 3), FALSE, c(NaN, NaN, NaN, NaN, NaN)),
    list(c(NaN, NA), FALSE, c(NA, NA, NA, NA, NA)),
    list(c(NA, NaN), FALSE, c(NA, NA, NA, NA, NA)),
    list(c(NaN, NA), TRUE, c(0, NA, NA, NA, NA)),
    list(c(Inf, 1), FALSE, c(Inf, Inf, NaN, 1, Inf)),
    list(c(-Inf, 1, 2), TRUE, c(-Inf, -Inf, NaN, -Inf, 2)),
    list(c(Inf, -Inf), FALSE, c(NaN, NaN, NaN, -Inf, Inf)),
    list(c(Inf, NaN), FALSE, c(NaN, NaN, NaN, NaN, NaN)),
    list(c(Inf, NA), TRUE, c(Inf, Inf, NA, Inf, Inf)),
    list(c(-0, -0), FALSE, c(0, 0, 0, -0, -0)),
    list(c(-0, 0), FALSE, c(0, 0, 0, -0, 0)),
    list(c(1.7e308, 1.7e308), FALSE, c(Inf, 1.7e308, 0, 1.7e308, 1.7e308)),
    list(5, FALSE, c(5, 5, NA, 5, 5))
  )
  for (case in cases) {
    label <- paste(deparse(case[[1]]), "naRm", case[[2]])
    values <- case[[1]]
    n <- length(values)
    expect_identical(bits(exactSums(rep(1L, n), values, 1L, case[[2]])), bits(case[[3]][1]), label = label)
    # Two bands, values shuffled: the merge meets them in any order.
    labels <- matrix(1L, n, 1)
    for (order in list(seq_len(n), rev(seq_len(n)))) {
      parts <- bandsOf(labels, list(matrix(values[order], n, 1)), 1L, 1)
      layer <- mergeStats(rev(parts), 1L, naRm = case[[2]])$layers[[1]]
      expect_identical(bits(unlist(layer[c("sum", "mean", "var", "min", "max")])), bits(case[[3]]), label = label)
    }
  }
  # An empty label, and one with no value at all, sums to +0.
  expect_identical(bits(exactSums(c(2L, 2L), c(-0, -0), 2L)), bits(c(0, 0)))
})

test_that("integer layers are read as they are, their NA as missing", {
  labels <- matrix(c(1L, 1L, 2L, 2L, 2L, 0L), 2)
  counts <- matrix(c(65535L, NA, 3L, -7L, .Machine$integer.max, 1L), 2)
  asDouble <- matrix(as.double(counts), 2)
  fromInt <- bandStats(labels, list(counts), 2L)
  expect_identical(fromInt, bandStats(labels, list(asDouble), 2L))
  expect_identical(fromInt$layers[[1]]$naCount, c(1, 0))
  layer <- mergeStats(list(fromInt), 2L, naRm = TRUE)$layers[[1]]
  expect_identical(layer$sum, c(65535, 3 - 7 + .Machine$integer.max))
  expect_identical(layer$min, c(65535, -7))
})

test_that("a 3-d array of layers is read slice by slice, as the list of its slices", {
  set.seed(20270108)
  labels <- matrix(sample(0:6, 9 * 7, replace = TRUE), 9)
  doubles <- array(rnorm(9 * 7 * 3) * 10^runif(9 * 7 * 3, -30, 30), c(9, 7, 3))
  doubles[c(2, 70, 150)] <- c(NA, NaN, -Inf)
  integers <- array(c(sample(-50:50, 9 * 7 * 2, replace = TRUE)), c(9, 7, 2))
  integers[5] <- NA
  slices <- function(x) lapply(seq_len(dim(x)[3]), function(k) x[, , k])
  for (squares in c(TRUE, FALSE)) {
    bySlice <- bandStats(labels, c(slices(doubles), list(labels * 2.5), slices(integers)), 6L, 3, 4,
                         squares = squares)
    expect_identical(bandStats(labels, list(doubles, labels * 2.5, integers), 6L, 3, 4, squares = squares), bySlice,
                     label = paste("squares", squares))
  }
  # A single slice, and an array of none, which adds no layer.
  expect_identical(bandStats(labels, list(doubles[, , 2, drop = FALSE]), 6L), bandStats(labels, slices(doubles)[2], 6L))
  expect_identical(bandStats(labels, list(doubles[, , 0], integers), 6L), bandStats(labels, slices(integers), 6L))
  # The slices' values, not the array's rows and columns, must match the labels'.
  expect_identical(bandStats(t(labels), list(array(doubles, c(7, 9, 3))), 6L)$layers,
                   bandStats(t(labels), slices(doubles), 6L)$layers)
  expect_identical(bandStats(matrix(0L, 0, 4), list(array(0, c(0, 4, 2))), 3L)$layers,
                   bandStats(matrix(0L, 0, 4), list(double(0), double(0)), 3L)$layers)
})

test_that("empty bands, absent labels and nLabels 0 give empty or zero results", {
  empty <- bandStats(matrix(0L, 0, 5), list(double(0), integer(0)), 4L, rowOffset = 7)
  expect_identical(empty$label, integer(0))
  expect_identical(empty$n, double(0))
  expect_identical(empty$layers[[2]]$sum, list(index = integer(0), chunk = integer(0), digit = double(0)))
  background <- bandStats(matrix(c(0L, 9L, NA, -1L), 2), list(matrix(1, 2, 2), matrix(2L, 2, 2)), 4L)
  expect_identical(background$layers[[1]][1:7], empty$layers[[1]][1:7])
  finished <- mergeStats(list(empty, background), 3L)
  expect_identical(finished[c("n", "rowSum", "rowMin")], list(n = c(0, 0, 0), rowSum = c(0, 0, 0),
                                                               rowMin = rep(NA_real_, 3)))
  expect_identical(finished$layers[[1]][c("valid", "sum", "mean", "var")],
                   list(valid = c(0, 0, 0), sum = c(0, 0, 0), mean = rep(NA_real_, 3), var = rep(NA_real_, 3)))
  # A band without pixels changes nothing in a merge.
  band <- bandStats(matrix(c(1L, 2L), 1), list(matrix(c(3, 4), 1), matrix(c(5L, 6L), 1)), 2L)
  expect_identical(mergeStats(list(empty, band), 2L, finish = FALSE), mergeStats(list(band), 2L, finish = FALSE))
  expect_identical(mergeStats(list(), 2L)$n, c(0, 0))
  expect_identical(exactSums(c(1L, 2L), c(1, 2), 0L), double(0))
  expect_identical(bandStats(matrix(1L), list(), 0L)$label, integer(0))
  expect_identical(bandStats(matrix(3L), list(), 5L)$layers, list())
})

test_that("bad arguments get R errors that name them", {
  cls <- c("Rcpp::exception", "C++Error", "error", "condition")
  m <- matrix(1L, 2, 2)
  good <- bandStats(m, list(matrix(1, 2, 2)), 1L)
  noSquares <- bandStats(m, list(matrix(1, 2, 2)), 1L, squares = FALSE)
  wrongChunk <- good
  wrongChunk$layers[[1]]$sum$chunk <- 67L
  unsorted <- bandStats(matrix(1:2, 1), list(matrix(1, 1, 2)), 2L)
  unsorted$label <- c(2L, 1L)
  nLabelsMessage <- "nLabels must be a whole number >= 0 (not negative or NA)"
  cases <- list(
    list(quote(exactSums(1L, 1, -1L)), nLabelsMessage),
    list(quote(exactSums(1L, 1, NA_integer_)), nLabelsMessage),
    list(quote(exactSums(1:3, c(1, 2), 3L)), "values (length 2) is shorter than labels (length 3)"),
    list(quote(bandStats(m, list(), -2L)), nLabelsMessage),
    list(quote(bandStats(m, list(matrix(1, 2, 2), 1:3), 1L)), "layers[[2]] has 3 values, labels 4"),
    list(quote(bandStats(m, list(array(1, c(2, 3, 2))), 1L)), "layers[[1]] is an array of slices of 6 values, labels 4"),
    list(quote(bandStats(m, list(matrix(1, 2, 2), array(1:8, c(4, 1, 2)), array(1L, c(2, 2, 0, 1))), 1L)),
         "layers[[3]] has 0 values, labels 4"),
    list(quote(bandStats(m, list(c("a", "b", "c", "d")), 1L)),
         "layers[[1]] must be a double or integer vector or matrix, not character"),
    list(quote(bandStats(m, list(matrix(1, 2, 2), matrix(TRUE, 2, 2)), 1L)),
         "layers[[2]] must be a double or integer vector or matrix, not logical"),
    list(quote(bandStats(m, list(), 1L, rowOffset = 0.5)), "rowOffset must be a whole number from 0 to 2^31 - 1"),
    list(quote(bandStats(m, list(), 1L, colOffset = -1)), "colOffset must be a whole number from 0 to 2^31 - 1"),
    list(quote(bandStats(m, list(), 1L, rowOffset = 2^31)), "rowOffset must be a whole number from 0 to 2^31 - 1"),
    list(quote(bandStats(m, list(), 1L, colOffset = NaN)), "colOffset must be a whole number from 0 to 2^31 - 1"),
    list(quote(mergeStats(list(good), NA_integer_)), nLabelsMessage),
    list(quote(mergeStats(list(good, 1), 1L)), "parts[[2]] must be a band table (a list)"),
    list(quote(mergeStats(list(good, good[-2]), 1L)), "parts[[2]]$n must be a double vector of length 1"),
    list(quote(mergeStats(list(good, bandStats(m, list(), 1L)), 1L)), "parts[[2]] has 0 layers, parts[[1]] 1"),
    list(quote(mergeStats(list(good, noSquares), 1L)), "parts[[2]] has no sums of squares, parts[[1]] has"),
    list(quote(mergeStats(list(wrongChunk), 1L)), "parts[[1]]$layers[[1]]$sum$chunk must hold whole numbers from 0 to 66"),
    list(quote(mergeStats(list(unsorted), 2L)), "parts[[1]]$label must hold increasing labels from 1 to nLabels (2)"),
    list(quote(mergeStats(list(good), 0L)), "parts[[1]]$label must hold increasing labels from 1 to nLabels (0)")
  )
  for (case in cases) {
    cond <- catchCondition(eval(case[[1]]))
    label <- deparse(case[[1]])
    expect_identical(conditionMessage(cond), case[[2]], label = label)
    expect_identical(class(cond), cls, label = label)
  }
})

foldStats <- function(parts, nLabels, naRm = FALSE, finish = FALSE) {
  .Call("_quilvane_labelFoldStats", parts, nLabels, naRm, finish)
}

test_that("fold tables hold the bands' statistics exactly, however they are grouped", {
  set.seed(20270108)
  data <- hardData()
  image <- asImage(data, 211, 13)
  # Whole numbers whose sums are doubles, whole numbers beyond 2^53 whose
  # sums are not, a camera's counts as integers, and the hard values: a
  # label's sum is a double in some bands and digits in others.
  wide <- matrix(sample(c(0, 1, 3, 2^53 + c(2, 4), -2^60), length(image$labels), TRUE), 211)
  counts <- matrix(sample(0:65535, length(image$labels), TRUE), 211)
  layers <- list(image$values, wide, counts)
  nLabels <- data$nLabels
  whole <- bandStats(image$labels, layers, nLabels)
  for (naRm in c(FALSE, TRUE)) {
    finished <- mergeStats(list(whole), nLabels, naRm)
    for (height in c(1, 9, 97)) {
      parts <- bandsOf(image$labels, layers, nLabels, height)
      label <- paste("bands of", height, "rows, naRm", naRm)
      # Bands folded one at a time, then in blocks of neighbouring bands,
      # labels present in some bands only.
      running <- foldStats(parts[1], nLabels)
      for (part in parts[-1]) running <- foldStats(list(running, part), nLabels)
      blocks <- split(parts, ceiling(seq_along(parts) / 4))
      byBlock <- lapply(blocks, foldStats, nLabels = nLabels)
      expect_identical(foldStats(sample(byBlock), nLabels), running, label = label)
      expect_identical(running, foldStats(list(whole), nLabels), label = label)
      expect_identical(mergeStats(list(running), nLabels, naRm), finished, label = label)
      expect_identical(mergeStats(c(unname(byBlock), parts[1]), nLabels, naRm),
                       mergeStats(c(parts, parts[1]), nLabels, naRm), label = label)
      # Handed on as a band table, digit for digit.
      expect_identical(mergeStats(unname(byBlock), nLabels, finish = FALSE), whole, label = label)
      # The layers finished alone are those of the whole merge.
      expect_identical(foldStats(unname(byBlock), nLabels, naRm, finish = TRUE)$layers,
                       lapply(finished$layers, function(layer) layer[c("valid", "sum", "mean", "var", "min", "max")]),
                       label = label)
    }
  }
})

test_that("a fold table keeps a sum as a double exactly where it is one", {
  labels <- matrix(rep(1:6, each = 2), 2)
  # Label 1: 2^60 and 1, then -1, a double only once merged; 2: 0.1 and
  # 0.2, whose exact sum is no double; 3: 2^60 twice, whose square sum is
  # one; 4: 1e-300, whose square is below the doubles; 5: the largest
  # double, whose square is above them; 6: -0 alone, whose sum is +0.
  first <- list(matrix(c(2^60, 1, 0.1, 0.2, 2^60, 2^60, 1e-300, 1e-300, .Machine$double.xmax, 0, -0, -0), 2))
  second <- list(matrix(c(-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, -0, -0), 2))
  bands <- list(bandStats(labels, first, 6L), bandStats(labels, second, 6L, rowOffset = 2))
  a <- foldStats(bands[1], 6L)
  b <- foldStats(bands, 6L)
  expect_identical(unique(a$layers[[1]]$sumDigits$index), 1:2)
  expect_identical(bits(b$layers[[1]]$sum), bits(c(2^60, 0, 2^61, 2e-300, .Machine$double.xmax, 0)))
  expect_identical(unique(b$layers[[1]]$sumDigits$index), 2L)
  expect_identical(unique(b$layers[[1]]$squareDigits$index), c(1L, 2L, 4L, 5L))
  expect_identical(b$layers[[1]]$squares[c(3, 6)], c(2^121, 0))
  expect_identical(b$layers[[1]]$special$index, integer(0))
  expect_identical(foldStats(list(a, bands[[2]]), 6L), b)
  expect_identical(mergeStats(list(b), 6L), mergeStats(bands, 6L))
})

test_that("bad fold tables get R errors that name the element", {
  cls <- c("Rcpp::exception", "C++Error", "error", "condition")
  good <- foldStats(list(bandStats(matrix(1:2, 1), list(matrix(c(NA, 1), 1)), 2L)), 2L)
  good$layers[[1]]$sumDigits <- list(index = 1L, chunk = 0L, digit = 1)
  setAt <- function(x, path, value) {
    if (length(path) == 1L) {
      x[path[[1L]]] <- list(value)
      return(x)
    }
    x[[path[[1L]]]] <- setAt(x[[path[[1L]]]], path[-1L], value)
    x
  }
  layer <- list("layers", 1L)
  cases <- list(
    list(c(layer, "sum"), c(Inf, 1), "parts[[1]]$layers[[1]]$sum must hold finite numbers"),
    list(c(layer, "squares"), c(0, NaN), "parts[[1]]$layers[[1]]$squares must hold finite numbers"),
    list(c(layer, "special"), NULL,
         "parts[[1]]$layers[[1]]$special must be a list of index, naCount, nanCount, posInfCount and negInfCount"),
    list(c(layer, "special", "index"), 3L,
         "parts[[1]]$layers[[1]]$special$index must hold increasing positions from 1 to 2"),
    list(c(layer, "special", "naCount"), 2,
         "parts[[1]]$layers[[1]]$special must hold no more missing values than a label has cells"),
    list(c(layer, "special", "nanCount"), 0.5,
         "parts[[1]]$layers[[1]]$special$nanCount must hold whole numbers from 0 to 2^53"),
    list(c(layer, "sumDigits", "chunk"), 67L,
         "parts[[1]]$layers[[1]]$sumDigits$chunk must hold whole numbers from 0 to 66")
  )
  for (case in cases) {
    cond <- catchCondition(foldStats(list(setAt(good, case[[1]], case[[2]])), 2L))
    expect_identical(conditionMessage(cond), case[[3]], label = case[[3]])
    expect_identical(class(cond), cls, label = case[[3]])
  }
  expect_identical(mergeStats(list(good), 2L)$layers[[1]]$sum, c(NA, 1 + 2^-1074))
})
