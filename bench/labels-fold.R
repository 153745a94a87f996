# The calling session's share of a tiled table at scale, on one core: the
# fold of the bands' tables and the table made from it, without the
# workers, the reading or the files of bench/labels-scale.R.
#
#   taskset -c 10 Rscript bench/labels-fold.R
# The bands are those of the scale data (bench/labels-scale-data.R): a grid
# of 278 x 306 cells of about 72 rows numbered 1..85,000 at random, 20,000
# rows in bands of 80, each band holding the cells of the grid rows it
# meets (with 20 rows either side for the cells' jitter), 8 integer
# channels of 16-bit values, the statistics n, mean, sd, min, max and bbox.
# A band's table is made once per size by the band routine, on cells of 50
# pixels, and given the band's labels; it goes into the fold's sink as the
# workers send it. Printed: the seconds and the peak resident size above
# the start of each step (the fold, the labels' own columns, the layers finished into the data frame),
# medians of the rounds.
# Environment: QUILVANE_BENCH_REPS rounds (default 3).
suppressPackageStartupMessages(library(quilvane))
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
source(file.path(dirname(script), "label-helpers.R"))
q <- asNamespace("quilvane")
reps <- as.integer(Sys.getenv("QUILVANE_BENCH_REPS", "3"))

nLabels <- 85000L
gridRows <- 278L
gridCols <- 306L
rows <- 20000L
bandRows <- 80L
nChannels <- 8L
set.seed(85000)
cellOf <- matrix(c(sample(nLabels), rep(NA_integer_, gridRows * gridCols - nLabels)), gridRows, byrow = TRUE)
pitch <- rows / gridRows
bandLabels <- lapply(seq(0L, rows - 1L, by = bandRows), function(first) {
  meets <- seq(max(1L, floor((first - 20) / pitch) + 1L), min(gridRows, floor((first + bandRows + 19) / pitch) + 1L))
  ids <- cellOf[meets, ]
  sort(ids[!is.na(ids)])
})
templates <- list()
bandTable <- function(labels) {
  key <- as.character(length(labels))
  if (is.null(templates[[key]])) {
    k <- length(labels)
    cells <- matrix(rep(seq_len(k), each = 50L), 50L)
    levels <- matrix(sample(1000:50000, k * nChannels, TRUE), k)
    layers <- lapply(seq_len(nChannels), function(j) {
      matrix(as.integer(rep(levels[, j], each = 50L) + sample(0:2000, 50L * k, TRUE)), 50L)
    })
    part <- q$bandStats(cells, layers, k, 0, 0, FALSE, TRUE)
    templates[[key]] <<- if (exists("foldStats", q)) q$foldStats(list(part), k) else part
  }
  part <- templates[[key]]
  part$label <- labels
  part
}
notWhole <- q$notWholeLabels(matrix(1L))[1:4]
bands <- lapply(bandLabels, function(labels) list(part = bandTable(labels), notWhole = notWhole))
request <- q$statsRequest(c("n", "mean", "sd", "min", "max", "bbox"), NULL, TRUE)

step <- function(f) {
  gc(verbose = FALSE)
  start <- processMemory()[["current"]]
  resetPeak()
  t0 <- proc.time()[["elapsed"]]
  value <- f()
  c(seconds = proc.time()[["elapsed"]] - t0, peak = processMemory()[["peak"]] - start)
}

cat("## labels-fold:", format(Sys.time(), tz = "UTC", usetz = TRUE), "\n#", machineLine(), "\n")
cat(sprintf("# git %s; %d bands of %d rows, %d to %d labels each (%.1f MB as sent); %d channels\n",
            paste(system2("git", c("-C", dirname(script), "rev-parse", "--short", "HEAD"), stdout = TRUE),
                  collapse = ""),
            length(bands), bandRows, min(lengths(bandLabels)), max(lengths(bandLabels)),
            sum(vapply(bands, function(b) as.numeric(object.size(b)), 0)) / 1e6, nChannels))
results <- list()
for (round in seq_len(reps)) {
  folded <- NULL
  merged <- NULL
  fold <- step(function() {
    sink <- q$foldStatsSink(nLabels)
    for (band in bands) q$sinkWrite(sink, band)
    folded <<- q$endFold(q$sinkFinish(sink), nLabels, FALSE, nChannels, TRUE)
  })
  size <- sum(vapply(folded$parts, function(p) as.numeric(object.size(p)), 0)) / 1e6
  # As tiledLabelStats() ends: the fold's table finished layer by layer
  # into the data frame's columns.
  finished <- NULL
  finish <- step(function() {
    finished <<- q$finishFold(folded$parts, nLabels, FALSE)
    folded$parts <<- NULL
  })
  frame <- step(function() {
    ids <- q$tableRowsOf(finished$merged, TRUE, NULL, FALSE, folded$uncounted)
    q$statsTable(finished$merged, NULL, request, ids, as.character(seq_len(nChannels)), NULL, NULL,
                 finished$layer, finished$nLayers)
  })
  results[[round]] <- c(fold, finish, frame, size)
  cat(sprintf(paste("  round %d: fold %.2f s, peak +%.0f MiB; shape %.2f s, +%.0f MiB;",
                    "layers and table %.2f s, +%.0f MiB; fold's tables %.1f MB\n"),
              round, fold[1], fold[2], finish[1], finish[2], frame[1], frame[2], size))
  rm(folded, merged, finished)
}
m <- apply(do.call(rbind, results), 2, median)
cat(sprintf(paste("# medians of %d: fold %.2f s (+%.0f MiB), shape %.2f s (+%.0f MiB),",
                  "layers and table %.2f s (+%.0f MiB); fold's tables %.1f MB\n"),
            reps, m[1], m[2], m[3], m[4], m[5], m[6], m[7]))
