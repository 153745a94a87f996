# Label statistics against what an R or Python user would otherwise write.
#
# Run with `make bench` (installs the R peers) or, with quilvane installed,
#   Rscript bench/labels.R
# The script pins itself, and so every peer it starts, to one core
# (QUILVANE_BENCH_CORES, default the first core it may run on): every figure
# here is single-threaded. Sections (QUILVANE_BENCH_LABELS, default all of
# them, comma-separated):
#   sums    labelSums() and labelMoments() against rowsum(), tapply(),
#           collapse and data.table (bench::mark, memory allocated in R);
#   exact   the exact label sums (`_quilvane_labelExactSums`) against the
#           sequential ones (`_quilvane_labelSums`), both by .Call, on 2e7
#           values at 1e3 and 1e6 labels, labels in runs (an image of
#           cells) and at random;
#   table   labelStats() of count, mean, sd, min, max and bounding box on a
#           2048 x 2048 image of 5000 square cells with 4 channels, against
#           scikit-image's regionprops_table and scipy.ndimage
#           (bench/labels_peers.py through /usr/bin/python3), whose tables
#           are compared with quilvane's;
#   median  labelStats() with the median against the same call with the
#           mean, on the table's image.
# The timed sections run their cases in interleaved rounds after one
# untimed round and give the median of QUILVANE_BENCH_REPS rounds (default
# 5) and every round. Where the installed quilvane lacks a routine or
# labelStats() lacks `stats`, the section says so and measures what exists.
suppressPackageStartupMessages(library(quilvane))

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
source(file.path(dirname(script), "common.R"))
source(file.path(dirname(script), "label-helpers.R"))
peersScript <- normalizePath(file.path(dirname(script), "labels_peers.py"))

sections <- strsplit(Sys.getenv("QUILVANE_BENCH_LABELS", "sums,exact,table,median"), ",")[[1]]
reps <- as.integer(Sys.getenv("QUILVANE_BENCH_REPS", "5"))
invisible(pinTo())
cat("## labels:", format(Sys.time(), tz = "UTC", usetz = TRUE), "\n#", machineLine(), "\n")
cat(sprintf("# git %s, sections %s, medians of %d\n",
            paste(system2("git", c("-C", dirname(script), "rev-parse", "--short", "HEAD"), stdout = TRUE), collapse = ""),
            paste(sections, collapse = ","), reps))

# ---- sums: the R idioms ------------------------------------------------------------
if ("sums" %in% sections) {
  suppressPackageStartupMessages(library(bench))
  set.seed(1)
  n <- 5e7
  values <- runif(n)
  for (nLabels in c(1e3L, 1e6L)) {
    # About half of the elements are background, scattered at random.
    labels <- sample.int(nLabels, n, replace = TRUE)
    labels[runif(n) < 0.5] <- 0L
    peers <- list(
      quote(labelSums(labels, values, nLabels)),
      quote(rowsum(values, labels)),
      quote(tapply(values, labels, sum))
    )
    if (has("collapse")) peers <- c(peers, quote(collapse::fsum(values, labels)))
    if (has("data.table")) {
      dt <- data.table::data.table(g = labels, v = values)
      peers <- c(peers, quote(dt[, sum(v), keyby = g]))
    }
    marks <- bench::mark(exprs = peers, iterations = 3, check = FALSE, filter_gc = FALSE)
    report(sprintf("labelSums, %g labels, %g elements, half background", nLabels, n), marks)
  }
  rm(labels, values)
  if (exists("dt")) rm(dt)
  invisible(gc())

  # A 4096 x 4096 label image of 1e4 square objects (41 x 41 pixels, with
  # background gaps between them), numbered in random order.
  side <- 4096L
  cells <- 100L
  cellSize <- side %/% cells
  cellOf <- (seq_len(side) - 1L) %/% cellSize
  inCell <- ((seq_len(side) - 1L) %% cellSize) < cellSize - 5L & cellOf < cells
  ids <- matrix(sample.int(cells * cells), cells)
  image <- matrix(0L, side, side)
  image[inCell, inCell] <- ids[cellOf[inCell] + 1L, cellOf[inCell] + 1L]
  nObjects <- cells * cells
  intensity <- matrix(runif(side * side), side)

  momentsIdiom <- function(labels, nLabels) {
    index <- which(labels >= 1L & labels <= nLabels)
    zero <- index - 1
    rowsum(cbind(1, zero %% nrow(labels), zero %/% nrow(labels)), labels[index])
  }
  stopifnot(all(abs(momentsIdiom(image, nObjects) - labelMoments(image, nObjects)) == 0))

  marks <- bench::mark(
    labelMoments(image, nObjects),
    momentsIdiom(image, nObjects),
    iterations = 5, check = FALSE, filter_gc = FALSE)
  report("labelMoments, 4096 x 4096 image, 1e4 objects", marks)

  peers <- list(quote(labelSums(image, intensity, nObjects)), quote(rowsum(as.vector(intensity), image)))
  if (has("collapse")) peers <- c(peers, quote(collapse::fsum(as.vector(intensity), image)))
  marks <- bench::mark(exprs = peers, iterations = 5, check = FALSE, filter_gc = FALSE)
  report("labelSums, 4096 x 4096 image, 1e4 objects", marks)
  rm(image, intensity, ids, inCell, cellOf)
  invisible(gc())
}

# ---- exact: the exact sums against the sequential ones ---------------------------
if ("exact" %in% sections) {
  sequentialSums <- get("_quilvane_labelSums", asNamespace("quilvane"))
  if (!hasRoutine("_quilvane_labelExactSums")) {
    cat("\n## exact sums: this quilvane has no _quilvane_labelExactSums; the sequential sums alone\n")
  }
  exactSums <- if (hasRoutine("_quilvane_labelExactSums")) get("_quilvane_labelExactSums", asNamespace("quilvane"))
  set.seed(2)
  rows <- 4000L
  cols <- 5000L
  # runif() alone gives multiples of 2^-32, whose sums of up to 2^21 values
  # are exact in doubles whatever the order: the second draw fills in every
  # bit of the significand.
  values <- runif(rows * cols) + runif(rows * cols) * 2^-32
  # Cells tiling the image: `grid` cells per side, numbered in random order,
  # so that labels come in runs of a cell's height down each column.
  runsOf <- function(gridRows, gridCols) {
    ids <- matrix(sample.int(gridRows * gridCols), gridRows)
    ids[(seq_len(rows) - 1L) %/% (rows %/% gridRows) + 1L, (seq_len(cols) - 1L) %/% (cols %/% gridCols) + 1L]
  }
  layouts <- list(
    "1e3 labels, cells of 160 x 125" = function() runsOf(25L, 40L),
    "1e3 labels, random" = function() sample.int(1000L, rows * cols, replace = TRUE),
    "1e6 labels, cells of 4 x 5" = function() runsOf(1000L, 1000L),
    "1e6 labels, random" = function() sample.int(1000000L, rows * cols, replace = TRUE))
  for (layout in names(layouts)) {
    labels <- layouts[[layout]]()
    nLabels <- max(labels)
    cases <- list(sequential = function() {
      .Call(sequentialSums, labels, values, nLabels)
      NULL
    })
    if (!is.null(exactSums)) {
      cases$exact <- function() {
        .Call(exactSums, labels, values, nLabels, FALSE)
        NULL
      }
    }
    times <- timeRounds(cases, reps)
    reportRounds(sprintf("label sums by .Call, 2e7 values, %s", layout), times)
    if (!is.null(exactSums)) {
      a <- .Call(sequentialSums, labels, values, nLabels)
      b <- .Call(exactSums, labels, values, nLabels, FALSE)
      cat(sprintf("# exact / sequential %.2fx; largest relative difference of the sums %.3g, %d of %d sums differ\n",
                  median(times[, "exact"]) / median(times[, "sequential"]), max(abs(a - b) / abs(b)),
                  sum(a != b), length(a)))
    }
  }
  rm(labels, values)
  invisible(gc())
}

# ---- table and median: the table of cells ----------------------------------------
tableStats <- c("n", "mean", "sd", "min", "max", "bbox")
if (any(c("table", "median") %in% sections)) {
  set.seed(3)
  side <- 2048L
  channels <- 4L
  cells <- squareCells(side, side, 26L, 2L, 5000L)
  # Values as a 16-bit microscope gives them: whole numbers, a level per
  # cell and channel plus noise.
  levels <- matrix(round(runif(5001 * channels, 200, 40000)), 5001)
  values <- array(0, c(side, side, channels))
  for (k in seq_len(channels)) values[, , k] <- levels[cells + 1L, k] + floor(runif(side * side, 0, 2000))
  quilvaneTable <- function(stats) {
    if (tableTakesStats()) labelStats(cells, values, stats = stats) else labelStats(cells, values)
  }
}

if ("table" %in% sections) {
  title <- sprintf("table of %s, %d x %d, 5000 square cells, %d channels",
                   if (tableTakesStats()) paste(tableStats, collapse = ", ") else "n, centroid, sum, mean (this labelStats() takes no stats)",
                   side, side, channels)
  exchange <- tempfile("quilvane-labels-")
  dir.create(exchange)
  writeLines(paste(side, side, channels), file.path(exchange, "shape.txt"))
  writeBin(as.vector(cells), file.path(exchange, "labels.i32"), size = 4L)
  writeBin(as.vector(values), file.path(exchange, "values.f64"))
  cases <- list(quilvane = function() {
    quilvaneTable(tableStats)
    NULL
  })
  notes <- character(0)
  if (hasPythonModules(c("numpy", "scipy.ndimage", "skimage.measure"))) {
    for (peer in c("skimage", "ndimage")) {
      local({
        p <- peer
        cases[[p]] <<- function() {
          out <- runPython(peersScript, c(exchange, p, 1L))
          notes <<- unique(c(notes, out$notes))
          out$seconds
        }
      })
    }
  } else {
    cat("\n/usr/bin/python3 lacks numpy, scipy or scikit-image: no Python peers\n")
  }
  times <- timeRounds(cases, reps)
  medians <- reportRounds(title, times)
  if (length(notes) > 0L) cat("# Python:", notes, "\n")
  for (peer in setdiff(colnames(times), "quilvane")) {
    cat(sprintf("# %s / quilvane: %.1fx\n", peer, medians[[peer]] / medians[["quilvane"]]))
  }

  # The peers' tables against quilvane's, on the columns both have.
  q <- quilvaneTable(tableStats)
  for (peer in setdiff(colnames(times), "quilvane")) {
    path <- file.path(exchange, paste0(peer, ".csv"))
    if (!file.exists(path)) next
    p <- utils::read.csv(path)
    at <- match(p$label, q$label)
    shared <- intersect(setdiff(names(p), "label"), names(q))
    worst <- vapply(shared, function(column) {
      a <- q[[column]][at]
      b <- p[[column]]
      max(abs(a - b) / pmax(abs(b), 1), na.rm = TRUE)
    }, 0)
    cat(sprintf("# %s: %d labels; columns compared %s; largest relative difference %.3g (%s)\n", peer, nrow(p),
                paste(shared, collapse = " "), max(worst), names(worst)[which.max(worst)]))
  }
  unlink(exchange, recursive = TRUE)
}

if ("median" %in% sections) {
  if (!tableTakesStats()) {
    cat("\n## median: this labelStats() takes no stats; nothing to measure\n")
  } else {
    cases <- list(
      mean = function() {
        quilvaneTable(c("n", "mean"))
        NULL
      },
      median = function() {
        quilvaneTable(c("n", "median"))
        NULL
      },
      "mean and median" = function() {
        quilvaneTable(c("n", "mean", "median"))
        NULL
      })
    times <- timeRounds(cases, reps)
    medians <- reportRounds(sprintf("labelStats(stats = ...) on the table's image, %d channels", channels), times)
    cat(sprintf("# median / mean %.2fx; with the mean, the median adds %.2fx the mean's time\n",
                medians[["median"]] / medians[["mean"]],
                (medians[["mean and median"]] - medians[["mean"]]) / medians[["mean"]]))
  }
}

cat("\n")
print(sessionInfo()[c("R.version", "platform", "running")][[1]]$version.string)
