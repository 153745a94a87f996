# The table of cells, file to file at scale: a label GeoTIFF and a
# multi-band GeoTIFF of channels, made by bench/labels-scale-data.R, read
# band by band.
#
#   taskset -c 0-8 Rscript bench/labels-scale.R [FOLDER]
# (or `make bench-labels-scale`). FOLDER holds labels.tif, channels.tif and
# made.txt (default /work/bench-data/labels-20000x22000). Each round, the
# cases in turn:
#   read        the same bands as the table, read by terra under
#               plan(multisession, workers = W) through quilvane's engine,
#               nothing computed: the reading time;
#   table       tiledLabelStats(labels, channels, nLabels, stats = ...)
#               under plan(multisession, workers = W);
#   dask        bench/labels_dask.py: rasterio windows of full-width bands,
#               scipy.ndimage per band, a tree of merges, W workers;
#   sequential  the same tiledLabelStats() under plan(sequential), in a
#               fresh R process (this script with --sequential-once).
# The multisession workers are started and warmed (quilvane and terra
# loaded) before each round's clock and stopped after its parallel cases.
# Memory: the calling session's peak resident size (VmHWM, reset before each
# case through /proc/PID/clear_refs; the sequential case's own process) and
# the largest peak of its workers;
# dask's process and its largest worker. The first round's tables of
# quilvane and dask are compared at the end.
# Environment:
#   QUILVANE_BENCH_CORES   the cores to pin to (default 0-8 where nproc
#                          allows, else all of them);
#   QUILVANE_BENCH_WORKERS W (default 8);
#   QUILVANE_BENCH_REPS    rounds (default 3);
#   QUILVANE_BENCH_CASES   the cases to run (default read,table,dask,sequential);
#   QUILVANE_BENCH_DASK_ROWS     rows of dask's bands (default 512);
#   QUILVANE_BENCH_DASK_SCHEDULER  processes or threads (default threads).
suppressPackageStartupMessages(library(quilvane))
terra::terraOptions(progress = 0)

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
source(file.path(dirname(script), "common.R"))
source(file.path(dirname(script), "label-helpers.R"))
daskScript <- normalizePath(file.path(dirname(script), "labels_dask.py"))

args <- commandArgs(trailingOnly = TRUE)
folder <- if (length(args) > 0L) args[1] else "/work/bench-data/labels-20000x22000"
workers <- as.integer(Sys.getenv("QUILVANE_BENCH_WORKERS", "8"))
reps <- as.integer(Sys.getenv("QUILVANE_BENCH_REPS", "3"))
cases <- strsplit(Sys.getenv("QUILVANE_BENCH_CASES", "read,table,dask,sequential"), ",")[[1]]
daskRows <- Sys.getenv("QUILVANE_BENCH_DASK_ROWS", "512")
daskScheduler <- Sys.getenv("QUILVANE_BENCH_DASK_SCHEDULER", "threads")
cores <- Sys.getenv("QUILVANE_BENCH_CORES", if (parallel::detectCores() >= 9L) "0-8" else "")
invisible(pinTo(if (nzchar(cores)) cores else affinity()))

made <- readLines(file.path(folder, "made.txt"))
nLabels <- as.integer(sub("^cells ", "", grep("^cells ", made, value = TRUE)))
labelsPath <- file.path(folder, "labels.tif")
channelsPath <- file.path(folder, "channels.tif")
labels <- terra::rast(labelsPath)
channels <- terra::rast(channelsPath)
stats <- c("n", "mean", "sd", "min", "max", "bbox")
takesStats <- tableTakesStats()

cat("## labels-scale:", format(Sys.time(), tz = "UTC", usetz = TRUE), "\n#", machineLine(), "\n")
cat(sprintf("# git %s; %s: %d x %d, %d cells, %d channels; files %.2f GB; workers %d, rounds %d\n",
            paste(system2("git", c("-C", dirname(script), "rev-parse", "--short", "HEAD"), stdout = TRUE), collapse = ""),
            folder, terra::nrow(labels), terra::ncol(labels), nLabels, terra::nlyr(channels),
            sum(file.size(c(labelsPath, channelsPath))) / 1e9, workers, reps))
cat(sprintf("# table: %s\n", if (takesStats) paste(stats, collapse = ", ") else
  "this tiledLabelStats() takes no stats: n, centroid, sum and mean"))

tableCall <- function() {
  if (takesStats) {
    suppressMessages(tiledLabelStats(labels, channels, nLabels = nLabels, stats = stats))
  } else {
    suppressMessages(tiledLabelStats(labels, channels, nLabels = nLabels))
  }
}

# The table's reading alone: the bands tiledLabelStats() plans, read through
# the same engine, sources and plan, given to a band function that keeps
# nothing.
readOnly <- function() {
  q <- asNamespace("quilvane")
  if (exists("labelTask", q) && exists("taskBands", q)) {
    task <- q$labelTask(labels, channels, 1024L)
    q$runTiled(task$inputs, q$taskBands(task), q$bandWindow, keepNothing)
    return(invisible(NULL))
  }
  labelIn <- q$labelInput(labels, "labels")
  valueIn <- q$labelInput(channels, "values")
  inputs <- c(list(labels = labelIn$sources[[1L]]), q$valueInputs(valueIn$sources))
  source <- labelIn$sources[[1L]]
  height <- q$bandHeight(source$nrow, 1024L, length(inputs) * source$ncol, 0)
  q$runTiled(inputs, q$planBands(source$nrow, height, source$ncol), q$bandWindow, keepNothing)
  invisible(NULL)
}
# Made in the base environment, so that nothing travels with it to the
# workers.
keepNothing <- eval(quote(function(blocks, band, args) NULL), baseenv())

# One timed case in this session: seconds, the session's peak and the
# largest peak among `pids`.
measured <- function(f, pids = integer(0)) {
  gc(verbose = FALSE)
  resetPeak()
  for (pid in pids) resetPeak(pid)
  start <- proc.time()[["elapsed"]]
  value <- f()
  seconds <- proc.time()[["elapsed"]] - start
  list(seconds = seconds, session = processMemory()[["peak"]],
       worker = if (length(pids) > 0L) max(vapply(pids, function(p) processMemory(p)[["peak"]], 0)) else NA_real_,
       value = value)
}

# The sequential case runs in a fresh R process of its own (this script,
# called with --sequential-once), so that the memory it leaves behind does
# not count in the peaks of the session's later cases.
if ("--sequential-once" %in% args) {
  m <- measured(tableCall)
  cat(sprintf("sequential-once: %.3f %.1f\n", m$seconds, m$session))
  quit(save = "no")
}
sequentialOnce <- function() {
  out <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), shQuote(folder), "--sequential-once"),
                 stdout = TRUE, stderr = TRUE)
  line <- grep("^sequential-once: ", out, value = TRUE)
  if (length(line) != 1L) {
    cat("the sequential case failed:", out, sep = "\n")
    return(list(seconds = NA_real_, session = NA_real_, worker = NA_real_))
  }
  v <- as.numeric(strsplit(sub("^sequential-once: ", "", line), " ")[[1]])
  list(seconds = v[1], session = v[2], worker = NA_real_)
}

rows <- list()
record <- function(case, round, m) {
  rows[[length(rows) + 1L]] <<- data.frame(case = case, round = round, seconds = m$seconds,
                                           session_MiB = m$session, worker_MiB = m$worker)
  cat(sprintf("  round %d, %s: %.2f s, session %.0f MiB, worker %.0f MiB\n", round, case, m$seconds, m$session,
              m$worker))
}
withDask <- "dask" %in% cases &&
  hasPythonModules(c("numpy", "scipy.ndimage", "dask", "rasterio"))
if ("dask" %in% cases && !withDask) cat("/usr/bin/python3 lacks numpy, scipy, dask or rasterio: no dask case\n")
exchange <- tempfile("quilvane-scale-")
dir.create(exchange)
firstTable <- NULL

for (round in seq_len(reps)) {
  if (any(c("read", "table") %in% cases)) {
    future::plan(future::multisession, workers = workers)
    pids <- warmWorkers(workers)
    if ("read" %in% cases) record("read", round, measured(readOnly, pids))
    if ("table" %in% cases) {
      m <- measured(tableCall, pids)
      if (is.null(firstTable)) firstTable <- m$value
      record("table", round, m)
    }
    future::plan(future::sequential)
  }
  if (withDask) {
    out <- runPython(daskScript, c(labelsPath, channelsPath, nLabels, workers, 1L,
                                   file.path(exchange, "dask.csv"), daskRows, daskScheduler))
    peaks <- as.numeric(sub(".*: ", "", grep("MiB", out$notes, value = TRUE)))
    # Under the threads scheduler there are no worker processes.
    record("dask", round, list(seconds = out$seconds, session = peaks[1],
                               worker = if (daskScheduler == "processes") peaks[2] else NA_real_))
    if (round == 1L) file.copy(file.path(exchange, "dask.csv"), file.path(exchange, "dask-first.csv"))
  }
  if ("sequential" %in% cases) record("sequential", round, sequentialOnce())
}
results <- do.call(rbind, rows)

medians <- aggregate(cbind(seconds, session_MiB, worker_MiB) ~ case, results,
                     function(x) c(median = median(x), max = max(x)), na.action = na.pass)
summary <- data.frame(case = medians$case, median_s = signif(medians$seconds[, "median"], 3),
                      session_peak_MiB = round(medians$session_MiB[, "max"]),
                      worker_peak_MiB = round(medians$worker_MiB[, "max"]),
                      rounds = tapply(results$seconds, results$case,
                                      function(x) paste(sprintf("%.2f", x), collapse = " "))[medians$case])
cat(sprintf("\n## %d x %d, %d cells, %d channels, file to file; W = %d; medians of %d\n# %s\n",
            terra::nrow(labels), terra::ncol(labels), nLabels, terra::nlyr(channels), workers, reps, machineLine()))
print(summary, row.names = FALSE, right = FALSE)
m <- setNames(summary$median_s, summary$case)
ratio <- function(a, b) if (all(c(a, b) %in% names(m))) sprintf("%.2f", m[[a]] / m[[b]]) else "-"
cat(sprintf("# table / read %s; sequential / table %s; dask / table %s\n", ratio("table", "read"),
            ratio("sequential", "table"), ratio("dask", "table")))

# quilvane's table against dask's, on the columns both have.
daskPath <- file.path(exchange, "dask-first.csv")
if (!is.null(firstTable) && file.exists(daskPath)) {
  p <- utils::read.csv(daskPath)
  p <- p[p$n > 0, ]
  # dask numbers the channels; the table names them after the layers.
  parts <- regmatches(names(p), regexec("^([a-z]+)_([0-9]+)$", names(p)))
  for (k in which(lengths(parts) == 3L)) {
    names(p)[k] <- paste0(parts[[k]][2], "_", names(channels)[as.integer(parts[[k]][3])])
  }
  at <- match(p$label, firstTable$label)
  shared <- intersect(setdiff(names(p), "label"), names(firstTable))
  worst <- vapply(shared, function(column) {
    a <- firstTable[[column]][at]
    b <- p[[column]]
    max(abs(a - b) / pmax(abs(b), 1), na.rm = TRUE)
  }, 0)
  cat(sprintf("# dask against quilvane: %d labels with pixels; columns %s; largest relative difference %.3g (%s)\n",
              nrow(p), paste(shared, collapse = " "), max(worst), names(worst)[which.max(worst)]))
}
unlink(exchange, recursive = TRUE)
cat("\n")
print(sessionInfo()[c("R.version", "platform", "running")][[1]]$version.string)
