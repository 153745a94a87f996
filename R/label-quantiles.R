# Exact per-label medians and type-7 quantiles in bounded memory: the R half
# of src/label_ranks.cpp (`_quilvane_labelRankBins`).
#
# The values of a label are never held together. Each wanted rank of a label
# (the one or two order statistics that stats::median() needs, the two that
# each type-7 quantile needs) starts with the interval [minimum, maximum] of
# the label's values and its rank among them. A pass reads every band once:
# per open interval, the routine counts the band's values of the label in it
# in bins of order keys, with each bin's smallest and largest value, or, for
# an interval that holds few values, gathers the values themselves. The bands'
# bins are added, each rank narrows to the bin that holds it, and a rank is
# known when its interval holds one value (its bin's min equals its max), when
# it is the first or the last value of its bin, or from the sorted gather.
#
# Bins. A value's bin is set by the mean of its key's place in the
# interval's range of keys and its value's place in [lo, hi] (see
# src/label_ranks.cpp): bins spread over the binades for values over many
# decades and over the numbers for values within a few, and a bins pass
# narrows a rank's range of keys bins / 2 times at least.
#
# Memory. A request (an open interval, shared by the ranks of one label and
# layer that fall in it) serving k statistics (k = ceiling(ranks / 2): the
# median and each quantile need at most two neighbouring ranks) is gathered
# when it holds at most G k values, and otherwise gets
# min(B k, max(16, values / 8)) bins: about 8 values a bin, so that the
# next pass mostly gathers. B and G are set per pass from the statistics S
# still open in all layers, so that the pass's rows stay within
# rankMemory = 2^30 bytes: B = floor(2^30 / (28 S)) within 16..4096 and
# G = floor(2^30 / (12 S)) within 32..64 (a bin row is 28 bytes: target,
# bin and count as integers, min and max as doubles; a gathered value 12).
# A few larger intervals, at most 2^16 values in all, are gathered too. So
# a pass's band results hold at most max(2^30, 16 * 28 * S) bytes of bins
# and max(2^30, 32 * 12 * S) + 2^16 * 12 bytes of gathered values, plus,
# in a tiled run, the rows of labels cut by a band edge once more per band.
# For 85,000 labels x 8 layers x (median + 2 quantiles), S = 2.04 million
# (B = 18, G = 43): at most 2^30 bytes (1.07 GB) of bins or of gathered
# values per pass, and about 64 bytes of state per rank (at most 2 ranks
# per statistic: 0.26 GB), with the merge of one layer's rows at a time on
# top. The workers' scratch is sized by the targets of the labels they
# meet.
# Typical data needs one bins pass and one gather; a rank is known after at
# most 22 bins passes (64-bit keys, narrowed 8 times at the least by 16
# bins).
#
# The order is the order keys' total order, -0 below +0: where a label holds
# both zeros, which one a rank gets is fixed by the values alone, the same
# in every band layout. stats::median() and stats::quantile() treat the two
# as equal, and so does identical().

rankMemory <- 2^30
rankBinBytes <- 28
rankValueBytes <- 12
rankBinsPerStatistic <- c(least = 16, most = 4096)
rankGatherPerStatistic <- c(least = 32, most = 64)
rankValuesPerBin <- 8
# The routine's limit: 1.5 MB of scratch for a target in a band.
rankMostBins <- 2^16
rankGatherLarger <- 4096
rankGatherExtra <- 2^16
# More bins passes than the 64-bit keys allow (each narrows 8 times at least)
# mean that the band results contradict each other.
rankPassLimit <- 24L

# The band function of a pass: what one band contributes to each layer's
# targets. `labels` is the band's integer label matrix (or vector), `layers`
# the list of its layers, one per layer of values, double or integer: a
# value matrix, or a slice of a 3-d array as list(values, slice), read by
# the routine where it lies; `targets` is what labelOrderStats() gave
# runPass(). A layer without targets contributes NULL.
labelRankBand <- function(labels, layers, targets) {
  lapply(seq_along(targets$layers), function(k) {
    t <- targets$layers[[k]]
    if (is.null(t)) return(NULL)
    layer <- layers[[k]]
    if (is.list(layer)) {
      .Call(`_quilvane_labelRankBins`, labels, layer$values, layer$slice, targets$nLabels, t$bounds, t$mode)
    } else {
      .Call(`_quilvane_labelRankBins`, labels, layer, 1L, targets$nLabels, t$bounds, t$mode)
    }
  })
}

# A runPass() over images in memory: the label matrix and the list of value
# matrices (or 3-d arrays, a layer per slice) cut into bands of `rows` rows
# (a vector of heights, used in turn until every row is in a band). The
# default is one band for the whole image, or bands of fewer than 2^31
# pixels for a larger one, where the slices of an array are read in place.
# The bands are taken in order and the band function's results returned as
# a list.
matrixPasses <- function(labels, layers, rows = NULL) {
  nrow <- nrow(labels)
  ncol <- ncol(labels)
  layers <- unlist(lapply(layers, function(x) {
    d <- dim(x)
    if (length(d) != 3L) return(list(x))
    lapply(seq_len(d[3L]), function(k) list(values = x, slice = k))
  }), recursive = FALSE)
  if (is.null(rows)) rows <- max(1, floor((2^31 - 1) / max(ncol, 1)))
  heights <- rep_len(rows, max(1, ceiling(nrow / min(rows))))
  ends <- pmin(cumsum(heights), nrow)
  ends <- ends[c(TRUE, ends[-1] > ends[-length(ends)])]
  starts <- c(1, ends[-length(ends)] + 1)
  function(bandFunction, targets) {
    if (length(starts) == 1) return(list(bandFunction(labels, layers, targets)))
    lapply(seq_along(starts), function(b) {
      r <- seq(starts[b], ends[b])
      bandFunction(labels[r, , drop = FALSE], lapply(layers, function(v) {
        if (is.list(v)) v$values[r, , v$slice] else v[r, , drop = FALSE]
      }), targets)
    })
  }
}

# A runPass() through the tiled engine: `inputs` are runTiled()'s sources
# (labels, values1, values2, ..., as tiledLabelStats() names them) and
# `bands` its planned bands. The band function and the targets travel to the
# workers as the run's arguments, once per batch.
tiledPasses <- function(inputs, bands) {
  function(bandFunction, targets) {
    runTiled(inputs, bands, bandWindow, rankBand, args = list(bandFunction = bandFunction, targets = targets))
  }
}

rankBand <- function(blocks, band, args) {
  args$bandFunction(blocks$labels, unname(blocks[valueBlockNames(blocks)]), args$targets)
}

# Per layer, the medians and type-7 quantiles of each label's non-missing
# values, identical to stats::median() and
# stats::quantile(type = 7, names = FALSE) of those values (as doubles for an
# integer layer).
#
# runPass(bandFunction, targets) runs bandFunction(labels, layers, targets)
# over every band of the image (labels: the band's integer labels; layers:
# the list of the band's value matrices, in the order of the columns of
# count) and returns the list of its results, in any order. count, minimum
# and maximum are matrices with one row per label and one column per layer
# (a vector for one layer): the number of non-missing values of each label
# and their smallest and largest (anything where the count is 0). probs: the
# probabilities of the quantiles; median: whether to compute the median;
# memory: the bytes of band results a pass may ask for (see Memory above).
#
# Returns one element per layer, list(median = <nLabels doubles, or NULL>,
# quantiles = <nLabels x length(probs) matrix>), NA for a label without
# values, and the attribute "passes": one row per pass with the targets
# binned and gathered, the statistics they serve, the rows of bins and the
# gathered values the bands returned and their size in bytes.
labelOrderStats <- function(runPass, count, minimum, maximum, probs = numeric(0), median = TRUE,
                            memory = rankMemory) {
  if (!is.function(runPass)) stop("runPass must be a function of a band function and targets", call. = FALSE)
  count <- statsMatrix(count, "count")
  minimum <- statsMatrix(minimum, "minimum")
  maximum <- statsMatrix(maximum, "maximum")
  if (!identical(dim(minimum), dim(count)) || !identical(dim(maximum), dim(count))) {
    stop("count, minimum and maximum must have the same shape", call. = FALSE)
  }
  if (anyNA(count) || any(count < 0 | count != floor(count))) {
    stop("count must hold whole numbers >= 0", call. = FALSE)
  }
  some <- count > 0
  if (anyNA(minimum[some]) || anyNA(maximum[some]) || any(minimum[some] > maximum[some])) {
    stop("minimum and maximum must be numbers with minimum <= maximum where count > 0", call. = FALSE)
  }
  probs <- checkedProbs(probs)
  if (!is.logical(median) || length(median) != 1 || is.na(median)) {
    stop("median must be TRUE or FALSE", call. = FALSE)
  }
  if (!is.numeric(memory) || length(memory) != 1 || is.na(memory) || memory <= 0) {
    stop("memory must be a number of bytes above 0", call. = FALSE)
  }
  nLabels <- nrow(count)
  layers <- lapply(seq_len(ncol(count)), function(k) {
    wantedRanks(count[, k], minimum[, k], maximum[, k], probs, median)
  })

  passes <- list()
  repeat {
    open <- vapply(layers, function(state) any(!state$done), logical(1))
    if (!any(open)) break
    if (length(passes) >= rankPassLimit) {
      stop("the bands' values do not settle the ranks: do count, minimum and maximum describe them?", call. = FALSE)
    }
    requests <- lapply(layers, function(state) if (any(!state$done)) rankRequests(state))
    requests <- requestModes(requests, memory)
    targets <- list(nLabels = nLabels, layers = lapply(requests, function(r) {
      if (!is.null(r)) list(bounds = cbind(r$label, r$lo, r$hi), mode = r$bins)
    }))
    results <- runPass(labelRankBand, targets)
    passes[[length(passes) + 1]] <- passSize(requests, results)
    for (k in which(open)) {
      perBand <- lapply(results, `[[`, k)
      layers[[k]] <- narrowedRanks(layers[[k]], requests[[k]], perBand)
    }
  }

  result <- lapply(seq_along(layers), function(k) {
    orderStatistics(layers[[k]], count[, k], probs, median)
  })
  attr(result, "passes") <- do.call(rbind, c(list(passRow(0, 0, 0, 0, 0, 0)[0, ]), passes))
  result
}

statsMatrix <- function(x, name) {
  if (!is.numeric(x)) stop(sprintf("%s must be a numeric matrix or vector", name), call. = FALSE)
  if (is.matrix(x)) x else matrix(x, ncol = 1)
}

# probs as stats::quantile() takes them: within 100 epsilon of [0, 1], then
# clamped to it.
checkedProbs <- function(probs) {
  eps <- 100 * .Machine$double.eps
  if (!is.numeric(probs) || anyNA(probs) || any(probs < -eps | probs > 1 + eps)) {
    stop("probs must be numbers in [0, 1]", call. = FALSE)
  }
  pmax(0, pmin(1, as.double(probs)))
}

# The ranks that the median and quantiles of each label need, as
# stats::median() and stats::quantile() compute them from the count n, each
# (label, rank) once, in the order of labels and ranks.
medianRanks <- function(n) {
  odd <- n %% 2 == 1
  low <- ifelse(odd, (n + 1) / 2, n / 2)
  list(low = low, high = ifelse(odd, low, low + 1))
}

quantileRanks <- function(n, probs) {
  index <- 1 + outer(n - 1, probs)
  list(index = index, low = floor(index), high = ceiling(index))
}

wantedRanks <- function(n, minimum, maximum, probs, median) {
  labels <- which(n > 0)
  m <- n[labels]
  ranks <- list()
  if (median) ranks <- c(ranks, medianRanks(m))
  if (length(probs)) {
    q <- quantileRanks(m, probs)
    ranks <- c(ranks, list(as.vector(q$low), as.vector(q$high)))
  }
  label <- rep_len(labels, sum(lengths(ranks)))
  rank <- unlist(ranks, use.names = FALSE)
  if (is.null(rank)) rank <- double(0)
  keep <- !duplicated(complex(real = label, imaginary = rank))
  label <- label[keep]
  rank <- rank[keep]
  o <- order(label, rank, method = "radix")
  label <- label[o]
  rank <- rank[o]
  # min() and max() do not tell -0 from +0: a zero bound is taken as the
  # zero that includes both. (Formed at run time: the byte compiler folds a
  # literal -0 into +0.)
  lo <- minimum[label]
  hi <- maximum[label]
  lo[lo == 0] <- -abs(lo[lo == 0])
  hi[hi == 0] <- abs(hi[hi == 0])
  state <- list(label = label, rank = rank, pos = rank, cnt = n[label], lo = lo, hi = hi,
                group = as.double(label), value = rep(NA_real_, length(label)), done = rep(FALSE, length(label)))
  settled(state)
}

# Two doubles that are the same number with the same sign.
sameValue <- function(a, b) a == b & (a != 0 | 1 / a == 1 / b)

# Marks the ranks whose value the interval tells: the first value of the
# interval is its lo, the last its hi, and an interval of one value is that
# value.
settled <- function(state) {
  open <- !state$done
  atLow <- open & (state$pos == 1 | sameValue(state$lo, state$hi))
  atHigh <- open & !atLow & state$pos == state$cnt
  state$value[atLow] <- state$lo[atLow]
  state$value[atHigh] <- state$hi[atHigh]
  state$done <- state$done | atLow | atHigh
  state
}

# The open intervals of a layer, one per group of open ranks: the label, the
# interval and its count and the statistics it serves; request holds, for
# each open rank (open), its request.
rankRequests <- function(state) {
  open <- which(!state$done)
  group <- state$group[open]
  first <- !duplicated(group)
  request <- match(group, group[first])
  ranks <- tabulate(request, sum(first))
  statistics <- ceiling(ranks / 2)
  list(open = open, request = request, label = as.double(state$label[open][first]), lo = state$lo[open][first],
       hi = state$hi[open][first], cnt = state$cnt[open][first], statistics = statistics)
}

# The mode of each request of every layer, for the pass (see Memory above):
# 0 (gather) or its number of bins. `requests` has an element per layer,
# NULL for a layer without open ranks.
requestModes <- function(requests, memory = rankMemory) {
  present <- which(!vapply(requests, is.null, logical(1)))
  statistics <- sum(unlist(lapply(requests[present], `[[`, "statistics")))
  gatherEach <- perStatistic(rankGatherPerStatistic, rankValueBytes, statistics, memory)
  binsEach <- perStatistic(rankBinsPerStatistic, rankBinBytes, statistics, memory)
  gather <- lapply(requests[present], function(r) r$cnt <= gatherEach * r$statistics)
  # A few larger intervals left (the rest of a pass that settled most
  # ranks) are gathered as well, rather than read again in one more pass.
  larger <- Map(function(r, g) !g & r$cnt <= rankGatherLarger * r$statistics, requests[present], gather)
  takeLarger <- sum(unlist(Map(function(r, l) r$cnt[l], requests[present], larger))) <= rankGatherExtra
  for (j in seq_along(present)) {
    r <- requests[[present[j]]]
    bins <- pmin(binsEach * r$statistics, pmax(rankBinsPerStatistic[["least"]], ceiling(r$cnt / rankValuesPerBin)),
                 rankMostBins)
    r$bins <- as.integer(ifelse(gather[[j]] | (takeLarger & larger[[j]]), 0, bins))
    requests[[present[j]]] <- r
  }
  requests
}

# As many per statistic as `memory` holds for `statistics` statistics of
# `bytes` each, within `range`.
perStatistic <- function(range, bytes, statistics, memory) {
  fit <- floor(memory / (bytes * max(statistics, 1)))
  min(max(fit, range[["least"]]), range[["most"]])
}

bandsDisagree <- function() {
  stop("the bands' values of a label do not match its count, minimum and maximum", call. = FALSE)
}

# The ranks of a layer after a pass: each rank of a binned request moves to
# the bin that holds it, each rank of a gathered one takes its value.
narrowedRanks <- function(state, requests, perBand) {
  perBand <- Filter(Negate(is.null), perBand)
  field <- function(name) {
    if (length(perBand) == 1) return(perBand[[1]][[name]])
    unlist(lapply(perBand, `[[`, name), use.names = FALSE)
  }
  open <- requests$open
  request <- requests$request
  binned <- requests$bins[request] > 0

  if (any(binned)) {
    bins <- mergedBins(field("target"), field("bin"), field("count"), field("min"), field("max"), requests$bins,
                       length(perBand) > 1)
    # The rows are in the order of the requests: each request's rows
    # follow the rows of the requests before it.
    rows <- tabulate(bins$target, length(requests$cnt))
    last <- cumsum(rows)
    cs <- cumsum(bins$count)
    csFrom0 <- c(0, cs)
    before <- csFrom0[last - rows + 1]
    asked <- requests$bins > 0
    if (any(csFrom0[last + 1][asked] - before[asked] != requests$cnt[asked])) bandsDisagree()
    r <- open[binned]
    g <- before[request[binned]] + state$pos[r]
    row <- findInterval(g - 1, cs) + 1L
    state$pos[r] <- g - (cs[row] - bins$count[row])
    state$cnt[r] <- bins$count[row]
    state$lo[r] <- bins$min[row]
    state$hi[r] <- bins$max[row]
    state$group[r] <- row
  }

  if (any(!binned)) {
    target <- field("gathered")
    value <- field("value")
    gathered <- tabulate(target, length(requests$cnt))
    if (any(gathered[requests$bins == 0] != requests$cnt[requests$bins == 0])) bandsDisagree()
    # Ties of -0 and +0 are broken by the sign, 1 / x, where there are any.
    o <- if (any(value == 0)) {
      order(target, value, 1 / value, method = "radix")
    } else {
      order(target, value, method = "radix")
    }
    value <- value[o]
    r <- open[!binned]
    at <- c(0, cumsum(gathered))[request[!binned]] + state$pos[r]
    state$value[r] <- value[at]
    state$done[r] <- TRUE
  }
  settled(state)
}

# The bands' bins of one layer added: one row per bin that holds a value, in
# the order of targets and bins, with the count, the smallest and the
# largest value over all bands. Ties of +0 and -0 are broken by the sign
# (1 / x) so that the result does not depend on the order of the bands.
mergedBins <- function(target, bin, count, min, max, binsAsked, severalBands) {
  count <- as.double(count)
  if (!severalBands) return(list(target = target, count = count, min = min, max = max))
  base <- c(0, cumsum(as.double(binsAsked)))
  slot <- base[target] + bin
  o <- order(slot, min, 1 / min, method = "radix")
  sortedSlot <- slot[o]
  n <- length(sortedSlot)
  starts <- which(c(TRUE, sortedSlot[-1] != sortedSlot[-n]))
  ends <- c(starts[-1] - 1L, n)
  cs <- cumsum(count[o])
  oMax <- order(slot, max, 1 / max, decreasing = c(FALSE, TRUE, TRUE), method = "radix")
  list(target = target[o][starts], count = diff(c(0, cs[ends])), min = min[o][starts], max = max[oMax][starts])
}

passRow <- function(binned, gathered, statistics, bins, values, bytes) {
  data.frame(binned = binned, gathered = gathered, statistics = statistics, binRows = bins,
             gatheredValues = values, bytes = bytes)
}

passSize <- function(requests, results) {
  present <- Filter(Negate(is.null), requests)
  counts <- unlist(lapply(results, function(band) lapply(band, function(r) {
    if (!is.null(r)) c(length(r$target), length(r$gathered))
  })), use.names = FALSE)
  counts <- matrix(c(counts, 0, 0), 2)
  passRow(sum(vapply(present, function(r) sum(r$bins > 0), 0)),
          sum(vapply(present, function(r) sum(r$bins == 0), 0)),
          sum(vapply(present, function(r) sum(r$statistics), 0)),
          sum(counts[1, ]), sum(counts[2, ]), as.numeric(utils::object.size(results)))
}

# The mean of two values as stats::median() takes it, mean(c(a, b)). R's
# mean() adds in long double and corrects the quotient once. Where a + b is
# exact in doubles (the error term of Knuth's two-sum is 0), finite and not
# zero and its half is exact, the long double steps are exact too and give
# (a + b) / 2; every other pair, zeros among them (mean(c(-0, -0)) is +0),
# goes to mean() itself.
meanOfTwo <- function(a, b) {
  s <- a + b
  bb <- s - a
  exact <- is.finite(s) & (a - (s - bb)) + (b - bb) == 0 & a != 0 & b != 0 & (s / 2) * 2 == s
  exact[is.na(exact)] <- FALSE
  result <- s / 2
  other <- which(!exact)
  result[other] <- vapply(other, function(i) mean(c(a[i], b[i])), double(1))
  result
}

# The median and quantiles of each label from the values of its ranks, with
# the arithmetic of stats::median() and of stats::quantile()'s type 7.
orderStatistics <- function(state, n, probs, median) {
  nLabels <- length(n)
  key <- complex(real = state$label, imaginary = state$rank)
  valueAt <- function(label, rank) state$value[match(complex(real = label, imaginary = rank), key)]
  labels <- which(n > 0)
  m <- n[labels]
  medians <- NULL
  if (median) {
    medians <- rep(NA_real_, nLabels)
    r <- medianRanks(m)
    a <- valueAt(labels, r$low)
    odd <- r$low == r$high
    medians[labels[odd]] <- a[odd]
    even <- which(!odd)
    medians[labels[even]] <- meanOfTwo(a[even], valueAt(labels[even], r$high[even]))
  }
  quantiles <- matrix(NA_real_, nLabels, length(probs))
  if (length(probs) && length(labels)) {
    q <- quantileRanks(m, probs)
    label <- rep_len(labels, length(q$index))
    qs <- valueAt(label, as.vector(q$low))
    xHigh <- valueAt(label, as.vector(q$high))
    i <- which(as.vector(q$index) > as.vector(q$low) & xHigh != qs)
    h <- (as.vector(q$index) - as.vector(q$low))[i]
    qs[i] <- (1 - h) * qs[i] + h * xHigh[i]
    quantiles[labels, ] <- qs
  }
  list(median = medians, quantiles = quantiles)
}
