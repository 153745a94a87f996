# Planning a tiled run: pure functions of sizes, counts and what a kept run
# holds. None of them reads a file, a plan or an option other than the
# band budget, so that the same call plans the same bands everywhere.
#
# The contract, which the table test of test-tiles.R holds them to:
# * planBands(nrow, height, ...) gives bands of `height` rows (the last one
#   smaller) whose rows, in order, are exactly the `nrow` rows from
#   `offset` on, each band across the same `ncol` columns;
# * planBatches(nBands, nBatches) gives min(nBands, nBatches) runs of
#   consecutive bands (at least one when there are bands), of sizes that
#   differ by at most one, whose union in order is 1:nBands;
# * remainingBatches(batches, held) keeps the held batches as they are and
#   cuts every planned batch into runs of the bands no held batch covers:
#   the held and the new batches, in band order, cover 1:nBands once each;
# * bandHeight() depends on the image and the budget only, never on the
#   plan, so that results combined band by band have the same bits under
#   every plan.

# Bands of at most `height` rows covering `nrow` rows that start at 0-based
# row `offset`, each across the `ncol` columns that start at `colOffset`.
planBands <- function(nrow, height, ncol, offset = 0L, colOffset = 0L) {
  starts <- seq(0, by = height, length.out = ceiling(nrow / height))
  data.frame(rowOffset = as.integer(offset + starts), nrow = as.integer(pmin(height, nrow - starts)),
             colOffset = rep(as.integer(colOffset), length(starts)), ncol = rep(as.integer(ncol), length(starts)))
}

# Stripes of whole columns of the result instead of bands, each within the
# memory budget and at most about 16 MiB of output: R takes large vectors
# straight from the system, so that every page of a new one costs a page
# fault, while blocks of this size are recycled by the allocator from one
# stripe to the next. A stripe is one contiguous run of a column-major
# matrix. `halo` is the number of extra rows (and columns) a window reads.
planStripes <- function(nrow, ncol, halo = 0) {
  budget <- min(getOption("quilvane.bandBytes", 128e6), 2^24 * 2)
  width <- as.integer(max(1, min(ncol, floor(budget / (8 * (2 * nrow + halo)) - halo))))
  starts <- seq(0, by = width, length.out = ceiling(ncol / width))
  data.frame(rowOffset = 0L, nrow = as.integer(nrow), colOffset = as.integer(starts),
             ncol = as.integer(pmin(width, ncol - starts)))
}

# The band height: at most `tileRows`, small enough that a band's input
# windows (with `halo` extra rows each) and its output fit the budget of
# option quilvane.bandBytes, and no taller than needed to give about 32
# bands, so that a parallel plan has batches to share out.
bandHeight <- function(nrow, tileRows, inputCols, outputCols, halo = 0) {
  budget <- getOption("quilvane.bandBytes", 128e6)
  perRow <- 8 * (sum(inputCols) + outputCols)
  fit <- floor((budget - 8 * sum(inputCols) * halo) / perRow)
  as.integer(max(1, min(tileRows, fit, max(256, ceiling(nrow / 32)))))
}

# Contiguous batches of nearly equal numbers of bands.
planBatches <- function(nBands, nBatches) {
  if (nBands == 0L) return(data.frame(firstBand = integer(0), lastBand = integer(0)))
  nBatches <- max(1L, min(nBands, as.integer(nBatches)))
  first <- as.integer(floor(seq.int(0, nBatches - 1L) * nBands / nBatches) + 1)
  data.frame(firstBand = first, lastBand = c(first[-1L] - 1L, as.integer(nBands)))
}

# The batches of a resumed run: those whose bands a kept run holds already
# (held: firstBand, lastBand and a list of their pieces), and the rest of
# every planned batch, cut into runs of consecutive bands still to do.
# Returns the batches in band order and their pieces (NULL: to do).
remainingBatches <- function(batches, held) {
  if (is.null(held) || length(held$firstBand) == 0L) {
    return(list(batches = batches, pieces = vector("list", nrow(batches))))
  }
  nBands <- max(batches$lastBand)
  done <- logical(nBands)
  for (k in seq_along(held$firstBand)) done[seq.int(held$firstBand[k], held$lastBand[k])] <- TRUE
  rest <- list()
  for (k in seq_len(nrow(batches))) {
    left <- setdiff(seq.int(batches$firstBand[k], batches$lastBand[k]), which(done))
    if (length(left) == 0L) next
    for (run in splitRuns(left)) rest[[length(rest) + 1L]] <- c(run[1], run[length(run)])
  }
  rest <- do.call(rbind, c(list(matrix(integer(0), 0, 2)), rest))
  order <- order(c(held$firstBand, rest[, 1]))
  all <- data.frame(firstBand = as.integer(c(held$firstBand, rest[, 1]))[order],
                    lastBand = as.integer(c(held$lastBand, rest[, 2]))[order])
  list(batches = all, pieces = c(held$piece, vector("list", nrow(rest)))[order])
}

# How many batches a run is cut into. From matrices under forked workers,
# one batch per worker (such a run takes a second or so, of which each
# future costs the calling session tens of milliseconds); bands that come
# back to the calling session, or are read there, one per future, so that
# at most a few of them are held at a time; otherwise
# `perWorker` batches per worker.
batchCount <- function(nBands, workers, perWorker, sequential, forkedMemory, sendsBands) {
  if (forkedMemory) return(workers)
  if (sequential || !sendsBands) return(perWorker * workers)
  nBands
}

# The extra rows a band's windows read beyond its own, which the band
# budget must leave room for: the window of a middle band (a first or last
# one may read fewer rows at the image's edge) less the band.
windowHalo <- function(window, bands, args) {
  if (nrow(bands) == 0L) return(0)
  middle <- bands[ceiling(nrow(bands) / 2), , drop = FALSE]
  max(0, length(window(middle, args)$rows) - middle$nrow)
}

# Runs of consecutive numbers in a sorted vector without repeats.
splitRuns <- function(i) {
  unname(split(i, cumsum(c(TRUE, diff(i) != 1L))))
}
