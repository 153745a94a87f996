# Per-label medians and type-7 quantiles by passes over bands
# (labelOrderStats() over matrixPasses()): identical to stats::median() and
# stats::quantile() of each label's values, whatever the bands and the order
# of the pixels, in the number of passes and the memory stated in
# R/label-quantiles.R.

orderStatsOf <- asNamespace("quilvane")$labelOrderStats
passesOver <- asNamespace("quilvane")$matrixPasses

# What a person would compute: split each layer's non-missing values by label.
expectedStats <- function(labels, layer, nLabels, probs) {
  values <- split(as.double(layer), factor(labels, seq_len(nLabels)))
  values <- lapply(values, function(v) v[!is.na(v)])
  medians <- vapply(values, function(v) if (length(v)) stats::median(v) else NA_real_, double(1), USE.NAMES = FALSE)
  quantiles <- vapply(values, function(v) {
    if (length(v)) stats::quantile(v, probs, type = 7, names = FALSE) else rep(NA_real_, length(probs))
  }, double(length(probs)), USE.NAMES = FALSE)
  list(median = medians, quantiles = matrix(quantiles, nLabels, length(probs), byrow = TRUE))
}

# count, minimum and maximum per label and layer, as the caller's first pass
# gives them.
firstPassStats <- function(labels, layers, nLabels) {
  perLayer <- function(f, empty) {
    vapply(layers, function(layer) {
      values <- split(as.double(layer), factor(labels, seq_len(nLabels)))
      vapply(values, function(v) {
        v <- v[!is.na(v)]
        if (length(v)) f(v) else empty
      }, double(1), USE.NAMES = FALSE)
    }, double(nLabels))
  }
  list(count = perLayer(length, 0), minimum = perLayer(min, NA_real_), maximum = perLayer(max, NA_real_))
}

orderStatsIn <- function(labels, layers, nLabels, probs, rows = NULL) {
  s <- firstPassStats(labels, layers, nLabels)
  orderStatsOf(passesOver(labels, layers, rows), matrix(s$count, nLabels), matrix(s$minimum, nLabels),
               matrix(s$maximum, nLabels), probs, TRUE)
}

negativeZero <- -abs(0)
probs <- c(0, 0.1, 0.25, 0.5, 2 / 3, 0.9, 1)

# Images of 40 labels (label 0 and labels above 40 not counted) whose value
# layers show each kind of data; label 41 and up are left out, labels 38 to
# 40 are empty, 36 holds one pixel and 37 two.
fixtureImage <- function(nrow = 120, ncol = 90) {
  set.seed(20270102)
  n <- nrow * ncol
  labels <- sample(c(0:35, 41:43), n, replace = TRUE, prob = c(5, 1:35, 1, 1, 1))
  single <- sample(which(labels == 0), 3)
  labels[single] <- c(36L, 37L, 37L)
  layers <- list(
    doubles = runif(n, -1, 1),
    ties = sample(c(-2, 0.5, 3), n, replace = TRUE),
    uint16 = sample(0:65535, n, replace = TRUE),
    decades = sample(c(-1, 1), n, replace = TRUE) * 10^runif(n, -300, 300),
    zeros = sample(c(negativeZero, 0, -1, 1), n, replace = TRUE, prob = c(4, 4, 1, 1)),
    infinite = sample(c(-Inf, Inf, 0, 1, 2), n, replace = TRUE),
    missing = ifelse(runif(n) < 0.2, sample(c(NA, NaN), n, replace = TRUE), rnorm(n)),
    integers = ifelse(runif(n) < 0.1, NA_integer_, sample(-5:5, n, replace = TRUE)))
  list(labels = matrix(as.integer(labels), nrow),
       layers = lapply(layers, function(v) matrix(v, nrow)))
}

test_that("medians and quantiles are those of stats::median() and stats::quantile() per label", {
  image <- fixtureImage()
  result <- orderStatsIn(image$labels, image$layers, 40L, probs)
  expect_identical(storage.mode(image$layers$uint16), "integer")
  for (k in seq_along(image$layers)) {
    expected <- expectedStats(image$labels, image$layers[[k]], 40L, probs)
    expect_identical(result[[k]], expected, label = names(image$layers)[k])
  }
  # The empty labels are NA, the labels of one and two values their value and
  # the mean of the two.
  doubles <- image$layers$doubles
  expect_identical(result[[1]]$median[38:40], rep(NA_real_, 3))
  expect_identical(result[[1]]$median[36], doubles[image$labels == 36L])
  expect_identical(result[[1]]$median[37], mean(doubles[image$labels == 37L]))
  expect_identical(result[[1]]$quantiles[37, c(1, 7)], range(doubles[image$labels == 37L]))
})

test_that("bands of any height and shuffled pixels give identical results", {
  image <- fixtureImage()
  whole <- orderStatsIn(image$labels, image$layers, 40L, probs)
  set.seed(3)
  shuffle <- sample(length(image$labels))
  shuffled <- list(labels = matrix(image$labels[shuffle], nrow(image$labels)),
                   layers = lapply(image$layers, function(v) matrix(v[shuffle], nrow(v))))
  cases <- list(list(image, 1), list(image, 7), list(image, 97), list(image, c(5, 1, 30)), list(shuffled, NULL),
                list(shuffled, 7))
  for (case in cases) {
    banded <- orderStatsIn(case[[1]]$labels, case[[1]]$layers, 40L, probs, rows = case[[2]])
    expect_identical(unclass(banded)[seq_along(whole)], unclass(whole)[seq_along(whole)],
                     label = paste("bands of", paste(case[[2]], collapse = ", "), "rows"))
  }
})

test_that("passes through the tiled engine give the whole image's results", {
  ns <- asNamespace("quilvane")
  image <- fixtureImage(60, 40)
  whole <- orderStatsIn(image$labels, image$layers, 40L, probs)
  inputs <- c(list(labels = ns$asSource(image$labels, "labels")),
              ns$valueInputs(lapply(image$layers, ns$asSource, "values")))
  s <- firstPassStats(image$labels, image$layers, 40L)
  for (rows in c(1L, 7L, 97L)) {
    runPass <- ns$tiledPasses(inputs, ns$planBands(60L, rows, 40L))
    tiled <- orderStatsOf(runPass, s$count, s$minimum, s$maximum, probs, TRUE)
    expect_identical(unclass(tiled)[seq_along(whole)], unclass(whole)[seq_along(whole)], label = rows)
  }
})

# Large labels, so that the bins do the narrowing, with the passes each kind
# of data takes.
test_that("large labels are exact after the stated number of passes", {
  set.seed(11)
  n <- 300 * 200
  labels <- matrix(sample(1:3, n, replace = TRUE, prob = c(8, 1, 1)), 300)
  cases <- list(
    list(name = "doubles", layer = rnorm(n), passes = 2),
    list(name = "uint16", layer = sample(0:65535, n, replace = TRUE), passes = 2),
    list(name = "small integers", layer = sample(0:200, n, replace = TRUE), passes = 1),
    list(name = "ties", layer = sample(c(1, 2, 2, 2, 3), n, replace = TRUE), passes = 1),
    list(name = "decades", layer = sample(c(-1, 1), n, replace = TRUE) * 10^runif(n, -300, 300), passes = 2),
    # Values that crowd into a sliver of their range.
    list(name = "clustered", layer = c(1e300, 1 + runif(n - 1) * 2^-40), passes = 2))
  for (case in cases) {
    layer <- matrix(case$layer, 300)
    s <- firstPassStats(labels, list(layer), 3L)
    for (rows in list(NULL, 37)) {
      result <- orderStatsOf(passesOver(labels, list(layer), rows), s$count, s$minimum, s$maximum, probs, TRUE)
      expect_identical(result[[1]], expectedStats(labels, layer, 3L, probs), label = case$name)
      expect_lte(nrow(attr(result, "passes")), case$passes, label = case$name)
    }
  }
})

test_that("typical cells take one pass of bins and one gather, in the memory stated", {
  set.seed(5)
  # 400 cells of about 400 pixels each, four double channels.
  labels <- matrix(sample(0:400, 400^2, replace = TRUE), 400)
  layers <- lapply(1:4, function(k) matrix(rlnorm(400^2, k), 400))
  s <- firstPassStats(labels, layers, 400L)
  for (wanted in list(list(probs = numeric(0), statistics = 1), list(probs = c(0.25, 0.75), statistics = 3))) {
    result <- orderStatsOf(passesOver(labels, layers), s$count, s$minimum, s$maximum, wanted$probs, TRUE)
    passes <- attr(result, "passes")
    expect_identical(nrow(passes), 2L)
    # The first pass bins every label and layer; the second gathers.
    expect_identical(passes$binned[1], 400 * 4)
    expect_identical(passes$binned[2], 0)
    expect_lte(passes$statistics[1], 400 * 4 * wanted$statistics)
    # The bins within the pass's share of memory (2^30 bytes), at most 64
    # gathered values per statistic and 2^16 more; a bin row is 28 bytes, a
    # gathered value 12.
    expect_true(all(passes$binRows <= 2^30 / 28))
    expect_true(all(passes$gatheredValues <= 64 * passes$statistics + 2^16))
    expect_true(all(passes$bytes <= 28 * passes$binRows + 12 * passes$gatheredValues + 4096 * 4))
    for (k in 1:4) expect_identical(result[[k]], expectedStats(labels, layers[[k]], 400L, wanted$probs))
  }
})

test_that("each pass keeps to its share of memory", {
  set.seed(8)
  labels <- matrix(sample(0:40, 300 * 200, replace = TRUE), 300)
  layers <- list(matrix(rnorm(300 * 200), 300), matrix(runif(300 * 200), 300))
  s <- firstPassStats(labels, layers, 40L)
  # Shares far below what the passes would ask for: the bins per statistic
  # fall to their least (16) and the gathers to theirs (32).
  for (memory in c(2^12, 2^16, 2^20)) {
    result <- orderStatsOf(passesOver(labels, layers, 50), s$count, s$minimum, s$maximum, c(0.2, 0.8), TRUE,
                           memory = memory)
    passes <- attr(result, "passes")
    expect_true(all(passes$binRows <= pmax(memory / 28, 16 * passes$statistics) * 6), label = memory)
    expect_true(all(passes$gatheredValues <= pmax(memory / 12, 32 * passes$statistics) + 2^16), label = memory)
    expect_gt(passes$binned[1], 0)
    for (k in 1:2) expect_identical(result[[k]], expectedStats(labels, layers[[k]], 40L, c(0.2, 0.8)))
  }
})

test_that("the routine bins and gathers a band's values of each target", {
  labels <- c(1L, 1L, 2L, 1L, 0L, 3L, 1L, NA, 9L)
  values <- c(3, negativeZero, 5, 0, 9, 7, NaN, 1, 1)
  targets <- rbind(c(1, -1, 4), c(2, 5, 5), c(1, 0, 3))
  result <- .Call("_quilvane_labelRankBins", labels, values, 1L, 3L, targets, c(4L, 0L, 1L))
  # Target 1 holds -0, 0 and 3 in 4 bins from -1 to 4: the zeros in bin 2
  # (key fraction 1/4, value fraction 1/5, mean 0.225 of 4 bins), 3 in bin 4.
  # Target 3, one bin from 0 to 3, holds 0 and 3.
  expect_identical(result[c("target", "bin", "count")], list(target = c(1L, 1L, 3L), bin = c(2L, 4L, 1L),
                                                            count = c(2L, 1L, 2L)))
  expect_identical(1 / result$min, c(-Inf, 1 / 3, Inf))
  expect_identical(result$max, c(0, 3, 3))
  expect_identical(result[c("gathered", "value")], list(gathered = 2L, value = 5))
  # Integer values are read as they are, NA left out.
  ints <- .Call("_quilvane_labelRankBins", labels, c(5L, 4L, 1L, NA, 0L, 2L, 3L, 1L, 1L), 1L, 3L, targets,
                c(0L, 0L, 0L))
  expect_identical(ints[c("gathered", "value")], list(gathered = c(1L, 1L, 3L), value = c(4, 3, 3)))
  # A slice of a 3-d array is read where it lies: the same bins as the
  # slice cut out, for doubles and integers.
  for (stack in list(array(c(values * 2, values, values / 4), c(3, 3, 3)),
                     array(c(9:1, 5L, 4L, 1L, NA, 0L, 2L, 3L, 1L, 1L), c(3, 3, 2)))) {
    for (k in seq_len(dim(stack)[3])) {
      expect_identical(.Call("_quilvane_labelRankBins", labels, stack, k, 3L, targets, c(4L, 0L, 1L)),
                       .Call("_quilvane_labelRankBins", labels, as.vector(stack[, , k]), 1L, 3L, targets,
                             c(4L, 0L, 1L)))
    }
  }
})

test_that("bad arguments get R errors that name them", {
  call <- function(labels = 1:2, values = c(1, 2), slice = 1L, nLabels = 2L, targets = rbind(c(1, 0, 2)),
                   mode = 0L) {
    tryCatch(.Call("_quilvane_labelRankBins", labels, values, slice, nLabels, targets, mode),
             error = conditionMessage)
  }
  sliceMessage <- "slice must be 1, or for a 3-d array of values from 1 to its number of slices"
  cases <- list(
    list(call(slice = 2L), sliceMessage),
    list(call(slice = NA_integer_), sliceMessage),
    list(call(values = array(1, c(1, 2, 3)), slice = 0L), sliceMessage),
    list(call(values = array(1, c(1, 2, 3)), slice = 4L), sliceMessage),
    list(call(values = array(1, c(2, 2, 1))), "values' slices must have the length of labels"),
    list(call(nLabels = -1L), "nLabels must be >= 0"),
    list(call(nLabels = NA_integer_), "nLabels must be >= 0"),
    list(call(values = 1), "values must have the length of labels"),
    list(call(targets = matrix(1, 1, 2)), "targets must have 3 columns: label, lo and hi"),
    list(call(mode = c(0L, 0L)), "mode must have one element per row of targets"),
    list(call(targets = rbind(c(3, 0, 1))), "targets' labels must be whole numbers from 1 to nLabels"),
    list(call(targets = rbind(c(1.5, 0, 1))), "targets' labels must be whole numbers from 1 to nLabels"),
    list(call(targets = rbind(c(NA, 0, 1))), "targets' labels must be whole numbers from 1 to nLabels"),
    list(call(targets = rbind(c(1, 2, 1))), "targets' lo and hi must be numbers, not NA or NaN, with lo <= hi"),
    list(call(targets = rbind(c(1, 0, negativeZero))), "targets' lo and hi must be numbers, not NA or NaN, with lo <= hi"),
    list(call(targets = rbind(c(1, NaN, 1))), "targets' lo and hi must be numbers, not NA or NaN, with lo <= hi"),
    list(call(mode = -1L), "mode must be 0 (gather) or a number of bins from 1 to 2^16"),
    list(call(mode = 2L^16 + 1L), "mode must be 0 (gather) or a number of bins from 1 to 2^16"),
    list(call(mode = NA_integer_), "mode must be 0 (gather) or a number of bins from 1 to 2^16"))
  for (case in cases) expect_identical(case[[1]], case[[2]])
  # The R side refuses statistics that do not describe the bands.
  labels <- matrix(c(1L, 1L, 2L), 1)
  layer <- matrix(c(1, 5, 2), 1)
  expect_error(orderStatsOf(passesOver(labels, list(layer)), c(3, 1), c(1, 2), c(5, 2), 0.5),
               "the bands' values of a label do not match its count, minimum and maximum", fixed = TRUE)
  expect_error(orderStatsOf(passesOver(labels, list(layer)), c(2, 1), c(1, 2), c(5, 2), 1.5),
               "probs must be numbers in [0, 1]", fixed = TRUE)
  expect_error(orderStatsOf(passesOver(labels, list(layer)), c(2, 1), c(1, 2), c(5, 2), 0.5, memory = 0),
               "memory must be a number of bytes above 0", fixed = TRUE)
  expect_error(orderStatsOf(passesOver(labels, list(layer)), c(2, 1), c(5, 2), c(1, 2), 0.5),
               "minimum and maximum must be numbers with minimum <= maximum where count > 0", fixed = TRUE)
})
