# File to file against the Python user's pipeline: the tiled blur of a
# GeoTIFF of doubles (LZW, one row per strip, as terra writes it) at sigma 4
# with the reflect border,
#   tiledGaussianBlur(terraReader(input), 4, border = "reflect",
#                     output = terraWriter(out, like = reader, datatype = "FLT8S", ...))
# into an uncompressed GeoTIFF (gdal = "COMPRESS=NONE"), an LZW GeoTIFF
# (terra's default) and a Zarr store (out.zarr; left out with a message where
# terraWriter() cannot write one), against bench/io_dask.py: dask's
# map_overlap(scipy.ndimage.gaussian_filter, depth = 12) over rasterio
# windows, written by da.store under a lock, or by to_zarr, under dask's
# threads scheduler, run through /usr/bin/python3 (left out with a message
# where numpy, scipy, dask, rasterio, zarr or numcodecs is missing).
#
# For 1, 2, 4 and 8 workers (as far as the cores this process may run on
# allow): quilvane's sequential plan for 1, a multisession plan of N workers
# otherwise, started and warmed (quilvane and terra loaded) before any
# clock; dask with N threads, BLAS on one thread, warmed up in its own
# process before its clock. The systems are interleaved (quilvane, dask,
# quilvane, dask, ...) and each case's figure is the median of the
# repetitions. All in one run, so compare its figures as ratios.
#
# The calling session's peak resident memory (VmHWM of /proc/self/status,
# reset before each quilvane case by writing 5 to /proc/self/clear_refs) is
# recorded per case at the timed size and at the sizes of
# QUILVANE_BENCH_MEMORY_SIZES, to show whether it grows with the image.
# Finally the uncompressed outputs of the two systems are compared (the
# largest absolute difference, near the borders and away from them).
#
# Run with `make bench-io` or, with quilvane installed, pinned to the cores
# it may use:
#   taskset -c 0-8 Rscript bench/io-dask.R
# Environment:
#   QUILVANE_BENCH_DIR      where the input files are made once and kept
#                           (default /tmp/quilvane-bench);
#   QUILVANE_BENCH_SIZE     the timed size (default 8192);
#   QUILVANE_BENCH_MEMORY_SIZES  further sizes whose session peaks are
#                           recorded, quilvane only, one run each (default
#                           4096);
#   QUILVANE_BENCH_LARGE    a size added to those (e.g. 16384; default 0,
#                           none);
#   QUILVANE_BENCH_WORKERS  worker counts (default "1,2,4,8", as far as
#                           nproc allows);
#   QUILVANE_BENCH_REPS     repetitions per case (default 3);
#   QUILVANE_BENCH_DASK_ROWS  rows of dask's full-width chunks (default 512).

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
source(file.path(dirname(script), "common.R"))
suppressPackageStartupMessages(library(quilvane))
terra::terraOptions(progress = 0)

benchDir <- Sys.getenv("QUILVANE_BENCH_DIR", "/tmp/quilvane-bench")
size <- as.integer(Sys.getenv("QUILVANE_BENCH_SIZE", "8192"))
large <- as.integer(Sys.getenv("QUILVANE_BENCH_LARGE", "0"))
memorySizes <- as.integer(strsplit(Sys.getenv("QUILVANE_BENCH_MEMORY_SIZES", "4096"), ",")[[1]])
memorySizes <- setdiff(unique(c(memorySizes, if (large > 0L) large)), size)
reps <- as.integer(Sys.getenv("QUILVANE_BENCH_REPS", "3"))
daskRows <- as.integer(Sys.getenv("QUILVANE_BENCH_DASK_ROWS", "512"))
cores <- as.integer(system2("nproc", stdout = TRUE))
workerCounts <- as.integer(strsplit(Sys.getenv("QUILVANE_BENCH_WORKERS", "1,2,4,8"), ",")[[1]])
skipped <- workerCounts[workerCounts > cores]
workerCounts <- workerCounts[workerCounts <= cores]
sigma <- 4
python <- "/usr/bin/python3"
daskScript <- normalizePath(file.path(dirname(script), "io_dask.py"))

outputs <- list(
  "tif-none" = list(extension = "tif", gdal = "COMPRESS=NONE"),
  "tif-lzw" = list(extension = "tif", gdal = character(0)),
  "zarr" = list(extension = "zarr", gdal = character(0))
)

memoryMiB <- function(field) {
  status <- readLines("/proc/self/status")
  as.numeric(sub(sprintf("^%s:\\s+(\\d+) kB$", field), "\\1", grep(sprintf("^%s:", field), status, value = TRUE))) / 1024
}
# Sets VmHWM back to the current resident size; FALSE where the kernel
# does not let it (then each case's peak is the session's so far).
resetPeak <- function() {
  ok <- tryCatch({
    writeLines("5", "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  ok && memoryMiB("VmHWM") <= memoryMiB("VmRSS") + 1
}

sh <- function(cmd, args) paste(suppressWarnings(system2(cmd, args, stdout = TRUE, stderr = TRUE)), collapse = " ")
cat("## io-dask:", format(Sys.time(), tz = "UTC", usetz = TRUE), "\n")
cat(sprintf("nproc %d (parallel::detectCores() %d); %s; git %s; load %s\n", cores, parallel::detectCores(),
            sh("taskset", c("-p", Sys.getpid())), sh("git", c("-C", dirname(script), "rev-parse", "--short", "HEAD")),
            sh("cat", "/proc/loadavg")))
cat(sprintf("size %d, sigma %g, workers %s, medians of %d\n", size, sigma, paste(workerCounts, collapse = ","), reps))
if (length(skipped) > 0L) cat(sprintf("left out: %s workers (more than nproc %d)\n", paste(skipped, collapse = ","), cores))

inputs <- lapply(setNames(nm = c(size, memorySizes)), inputFile)
workDir <- tempfile("quilvane-io-", tmpdir = benchDir)
dir.create(workDir)

# ---- which systems and outputs can run here ----------------------------------------
daskModules <- "import numpy, scipy.ndimage, dask.array, rasterio, zarr, numcodecs"
withDask <- file.exists(python) &&
  system2(python, c("-c", shQuote(daskModules)), stdout = FALSE, stderr = FALSE) == 0
if (!withDask) cat("dask: /usr/bin/python3 lacks one of numpy, scipy, dask, rasterio, zarr, numcodecs: no dask column\n")

# A Zarr output is measured only where a small run into a .zarr name writes
# a store that terra reads back.
zarrProbe <- function() {
  small <- file.path(workDir, "probe.tif")
  terra::writeRaster(terra::rast(matrix(stats::runif(64 * 64), 64, 64)), small, datatype = "FLT8S")
  target <- file.path(workDir, "probe.zarr")
  reader <- terraReader(small)
  problem <- tryCatch({
    tiledGaussianBlur(reader, sigma, border = "reflect", output = terraWriter(target, like = reader, datatype = "FLT8S"))
    if (!identical(as.integer(dim(terra::rast(target))[1:2]), c(64L, 64L))) stop("the store read back has another size")
    NULL
  }, error = function(e) conditionMessage(e))
  unlink(c(small, target), recursive = TRUE)
  problem
}
problem <- zarrProbe()
quilvaneOutputs <- names(outputs)
if (!is.null(problem)) {
  cat("quilvane: terraWriter() does not write a .zarr store here, no quilvane Zarr row:\n  ",
      gsub("\n", "\n   ", problem), "\n", sep = "")
  quilvaneOutputs <- setdiff(quilvaneOutputs, "zarr")
}

# ---- the two systems -----------------------------------------------------------------
startPlan <- function(n) {
  if (n == 1L) return(future::plan(future::sequential))
  future::plan(future::multisession, workers = n)
  invisible(warmWorkers(n))
}

outputPath <- function(system, kind, n) file.path(workDir, sprintf("%s-%s-%d.%s", system, kind, n, outputs[[kind]]$extension))
# Only the uncompressed outputs of the timed size are kept, for the check at
# the end.
dropOutput <- function(target, kind, n) if (kind != "tif-none" || n != size) unlink(target, recursive = TRUE)

runQuilvane <- function(kind, n, input) {
  n0 <- terra::nrow(terra::rast(input))
  target <- outputPath("quilvane", kind, n0)
  unlink(target, recursive = TRUE)
  gc(verbose = FALSE)
  peakOk <- resetPeak()
  startMiB <- memoryMiB("VmRSS")
  spec <- outputs[[kind]]
  elapsed <- tryCatch(system.time({
    reader <- terraReader(input)
    writer <- do.call(terraWriter, c(list(target, like = reader, datatype = "FLT8S"),
                                     if (length(spec$gdal) > 0L) list(gdal = spec$gdal)))
    tiledGaussianBlur(reader, sigma, border = "reflect", output = writer)
  })[["elapsed"]], error = function(e) {
    cat(sprintf("quilvane %s, %d workers failed: %s\n", kind, n, conditionMessage(e)))
    NA_real_
  })
  peak <- if (peakOk) memoryMiB("VmHWM") else NA
  dropOutput(target, kind, n0)
  data.frame(system = "quilvane", output = kind, workers = n, size = n0, seconds = elapsed, peak_MiB = peak,
             start_MiB = startMiB)
}

runDask <- function(kind, n, input) {
  n0 <- terra::nrow(terra::rast(input))
  target <- outputPath("dask", kind, n0)
  unlink(target, recursive = TRUE)
  # numpy's OpenBLAS on one thread, without this machine's core-type
  # settings, for this command alone.
  out <- suppressWarnings(system2("env", c("-u", "OPENBLAS_CORETYPE", "-u", "OPENBLAS_L2_SIZE", "OPENBLAS_NUM_THREADS=1",
                                           "OMP_NUM_THREADS=1", "MKL_NUM_THREADS=1", python, shQuote(daskScript),
                                           shQuote(input), shQuote(target), kind, n, 1, daskRows),
                                  stdout = TRUE, stderr = TRUE))
  seconds <- grep("^[0-9.]+$", out, value = TRUE)
  peak <- sub("^# peak resident MiB: ", "", grep("^# peak resident MiB: ", out, value = TRUE))
  if (length(seconds) != 1L) {
    cat(sprintf("dask %s, %d workers failed:\n", kind, n), out, sep = "\n")
    seconds <- NA
  }
  dropOutput(target, kind, n0)
  data.frame(system = "dask", output = kind, workers = n, size = n0,
             seconds = as.numeric(seconds), peak_MiB = if (length(peak) == 1L) as.numeric(peak) else NA,
             start_MiB = NA)
}

# ---- the run ---------------------------------------------------------------------------
# The parallel plans first: the sequential runs work in this session, and
# the memory they leave with it would count in the later cases' peaks.
rows <- list()
for (n in sort(workerCounts, decreasing = TRUE)) {
  startPlan(n)
  for (rep in seq_len(reps)) {
    for (kind in names(outputs)) {
      if (kind %in% quilvaneOutputs) rows[[length(rows) + 1L]] <- runQuilvane(kind, n, inputs[[as.character(size)]])
      if (withDask) rows[[length(rows) + 1L]] <- runDask(kind, n, inputs[[as.character(size)]])
      cat(sprintf("  %d workers, repetition %d, %s done\n", n, rep, kind))
    }
  }
  for (s in memorySizes) {
    for (kind in quilvaneOutputs) rows[[length(rows) + 1L]] <- runQuilvane(kind, n, inputs[[as.character(s)]])
  }
  future::plan(future::sequential)
}
results <- do.call(rbind, rows)
results$rep <- ave(seq_len(nrow(results)), results$system, results$output, results$workers, results$size,
                   FUN = seq_along)

# ---- tables ------------------------------------------------------------------------------
timed <- results[results$size == size, ]
medians <- aggregate(seconds ~ system + output + workers, timed, median, na.action = na.pass)
cell <- function(sys, kind, n) {
  v <- medians$seconds[medians$system == sys & medians$output == kind & medians$workers == n]
  if (length(v) == 0L) NA_real_ else v
}
table <- do.call(rbind, lapply(names(outputs), function(kind) {
  q <- vapply(workerCounts, function(n) cell("quilvane", kind, n), 0)
  d <- vapply(workerCounts, function(n) cell("dask", kind, n), 0)
  out <- rbind(q, d, q / d)
  colnames(out) <- paste0(workerCounts, if (length(workerCounts)) " workers")
  data.frame(output = kind, system = c("quilvane", "dask", "quilvane/dask"), round(out, 3), check.names = FALSE)
}))
cat(sprintf("\n## %d x %d, sigma %g, file to file: median seconds of %d (nproc %d)\n", size, size, sigma, reps, cores))
print(table, row.names = FALSE, right = FALSE)

cat("\n## every repetition (seconds)\n")
spread <- aggregate(seconds ~ system + output + workers, timed,
                    function(x) paste(sprintf("%.2f", x), collapse = " "), na.action = na.pass)
print(spread[order(spread$output, spread$system, spread$workers), ], row.names = FALSE, right = FALSE)

cat(sprintf("\n## calling session's peak resident memory, MiB (VmHWM, reset per case; at the start of the case); dask: its process's peak\n"))
memory <- aggregate(cbind(peak_MiB, start_MiB) ~ system + output + workers + size, results, max, na.action = na.pass)
memory <- memory[order(memory$system != "quilvane", memory$output, memory$workers, memory$size), ]
print(memory, row.names = FALSE, right = FALSE)

top <- max(workerCounts)
speedup <- function(sys) cell(sys, "tif-lzw", 1L) / cell(sys, "tif-lzw", top)
cat(sprintf("\nLZW GeoTIFF, %d workers over sequential (nproc %d): quilvane %.2fx, dask %.2fx\n",
            top, cores, speedup("quilvane"), speedup("dask")))
cat(sprintf("Zarr, quilvane / dask at %d workers (nproc %d): %.2f\n", top, cores,
            cell("quilvane", "zarr", top) / cell("dask", "zarr", top)))
parallelPeaks <- memory[memory$system == "quilvane" & memory$workers > 1L, ]
if (nrow(parallelPeaks) > 0L) {
  byPeak <- aggregate(peak_MiB ~ size, parallelPeaks, max)
  cat(sprintf("Session peak under multisession, largest per size: %s\n",
              paste(sprintf("%d: %.0f MiB", byPeak$size, byPeak$peak_MiB), collapse = "; ")))
}

# ---- the two systems compute the same blur -------------------------------------------
a <- outputPath("quilvane", "tif-none", size)
b <- outputPath("dask", "tif-none", size)
if (file.exists(a) && file.exists(b)) {
  q <- terra::as.matrix(terra::rast(a), wide = TRUE)
  d <- terra::as.matrix(terra::rast(b), wide = TRUE)
  inner <- (13L):(size - 12L)
  cat(sprintf("\nquilvane against dask, uncompressed outputs: max |difference| %.3g in all, %.3g beyond 12 pixels of the borders\n",
              max(abs(q - d)), max(abs(q[inner, inner] - d[inner, inner]))))
  rm(q, d)
}
unlink(workDir, recursive = TRUE)
cat("\n")
print(sessionInfo())
