# Tiled blur benchmark: raster file to raster file, and in memory.
#
# File to file: tiledGaussianBlur(terraReader(input), sigma = 4, tileRows =
# 2048, output = terraWriter(output, like = reader)) on GeoTIFFs of doubles,
# LZW-compressed and striped one row per strip as terra writes them, into
# the three forms of terraWriter():
#   a  uncompressed GeoTIFF (gdal = "COMPRESS=NONE"): workers write their
#      rows at their place in the file;
#   b  LZW GeoTIFF, terra's default: workers write LZW pieces, and one
#      future joins them into the file by copying their compressed strips;
#   d  the same file with gdal = "BLOCKYSIZE=1" (terra's own strips, an
#      option the strip copy does not take), written by one future through
#      GDAL from uncompressed pieces, compressing with GDAL's threads;
#   c  a .vrt: workers write LZW pieces, which the VRT joins.
# Each is measured against
#   - the floor, the same work without tiles, in one process and with the
#     same GDAL options: m <- terra::as.matrix(r, wide = TRUE);
#     b <- gaussianBlur(m, 4); terra::writeRaster(terra::rast(b, ...), ...);
#   - the sequential tiled run, and multisession, multicore and cluster (on
#     localhost) plans with 2, 4 and 8 workers, as far as the machine has
#     the cores.
# In memory: a 16384 x 16384 matrix blurred whole, tiled under the
# sequential plan and tiled under multicore and multisession plans, at
# sigma 1 and 4.
#
# Every case runs in a fresh Rscript, so that the peak resident memory of
# the calling session (VmHWM of /proc/self/status) is the case's own. The
# workers of a parallel plan are started and warmed (quilvane and terra
# loaded, terra's progress bars off) before the clock starts; every worker
# records its own VmHWM at the end of each batch, in a side file. The
# calling session's CPU time (user + system of the session itself, from
# proc.time()) is reported as a share of the elapsed time. Each case runs
# once: the cases take seconds, and the machine is shared, so compare
# figures of one run only.
#
# Run with `make bench-tiles` or, with quilvane installed,
#   Rscript bench/tiles.R
# Environment:
#   QUILVANE_BENCH_DIR      where the input files are made once and kept
#                           (default /tmp/quilvane-bench);
#   QUILVANE_BENCH_SIZE     the size of most file cases (default 8192);
#   QUILVANE_BENCH_LARGE    the size of the headline cases (default 16384;
#                           0 leaves them out);
#   QUILVANE_BENCH_PLANS    plans to measure (default
#                           "multisession,multicore,cluster");
#   QUILVANE_BENCH_SINKS    sinks of the parallel cases (default "a,b,c,d");
#   QUILVANE_BENCH_WORKERS  worker counts (default "2,4,8", as far as the
#                           machine has the cores);
#   QUILVANE_BENCH_MEMORY   0 leaves the in-memory cases out;
#   QUILVANE_BENCH_BATCHES  batches per worker (the engine's option
#                           quilvane.batchesPerWorker; default its own);
#   QUILVANE_BENCH_BASELINES  0 leaves out the floor and the sequential
#                           runs (then there are no ratios).

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))

benchDir <- Sys.getenv("QUILVANE_BENCH_DIR", "/tmp/quilvane-bench")
size <- as.integer(Sys.getenv("QUILVANE_BENCH_SIZE", "8192"))
large <- as.integer(Sys.getenv("QUILVANE_BENCH_LARGE", "16384"))
plans <- strsplit(Sys.getenv("QUILVANE_BENCH_PLANS", "multisession,multicore,cluster"), ",")[[1]]
parallelSinks <- strsplit(Sys.getenv("QUILVANE_BENCH_SINKS", "a,b,c,d"), ",")[[1]]
withMemory <- Sys.getenv("QUILVANE_BENCH_MEMORY", "1") != "0"
batches <- Sys.getenv("QUILVANE_BENCH_BATCHES", "")
withBaselines <- Sys.getenv("QUILVANE_BENCH_BASELINES", "1") != "0"
cores <- parallel::detectCores()
workerCounts <- as.integer(strsplit(Sys.getenv("QUILVANE_BENCH_WORKERS", "2,4,8"), ",")[[1]])
workerCounts <- workerCounts[workerCounts <= cores]
sigma <- 4

sinks <- list(
  a = list(extension = "tif", gdal = "COMPRESS=NONE"),
  b = list(extension = "tif", gdal = character(0)),
  c = list(extension = "vrt", gdal = character(0)),
  d = list(extension = "tif", gdal = "BLOCKYSIZE=1")
)
# The sequential run that a parallel one is compared with: d is b's file.
baseSink <- function(sink) ifelse(sink == "d", "b", sink)

fileCases <- function(n, parallelSinks, parallelPlans, counts) {
  rbind(
    if (withBaselines) data.frame(kind = "floor", size = n, sink = c("a", "b"), plan = "sequential", workers = 1L),
    if (withBaselines) data.frame(kind = "file", size = n, sink = c("a", "b", "c"), plan = "sequential", workers = 1L),
    expand.grid(kind = "file", size = n, sink = parallelSinks, plan = parallelPlans, workers = counts,
                stringsAsFactors = FALSE)
  )
}
cases <- fileCases(size, parallelSinks, plans, workerCounts)
if (large > 0L) {
  cases <- rbind(cases, fileCases(large, intersect(parallelSinks, c("a", "b")),
                                  intersect(plans, c("multisession", "multicore")), max(workerCounts)))
}
cases$sigma <- sigma
if (withMemory) {
  memoryCases <- expand.grid(kind = "memory", size = 16384L, sink = "", plan = c("whole", "sequential"),
                             workers = 1L, sigma = c(1, 4), stringsAsFactors = FALSE)
  parallelMemory <- expand.grid(kind = "memory", size = 16384L, sink = "", plan = "multicore",
                                workers = max(workerCounts), sigma = c(1, 4), stringsAsFactors = FALSE)
  sessionMemory <- data.frame(kind = "memory", size = 16384L, sink = "", plan = "multisession",
                              workers = max(workerCounts), sigma = c(1, 4))
  cases <- rbind(cases, memoryCases, parallelMemory, sessionMemory)
}
cases$case <- seq_len(nrow(cases))

peakMiB <- function(pid = "self") {
  status <- readLines(file.path("/proc", pid, "status"))
  as.numeric(sub("^VmHWM:\\s+(\\d+) kB$", "\\1", grep("^VmHWM:", status, value = TRUE))) / 1024
}

# The whole-image blur of an input file, made once and kept beside it as raw
# doubles, so that each case's check reads it instead of blurring again.
referenceBlur <- function(input, sigma) {
  path <- sub("\\.tif$", sprintf("-blur-%g.f64", sigma), input)
  n <- terra::nrow(terra::rast(input))
  if (!file.exists(path)) {
    blurred <- gaussianBlur(terra::as.matrix(terra::rast(input), wide = TRUE), sigma)
    writeBin(as.vector(blurred), paste0(path, ".partial"))
    file.rename(paste0(path, ".partial"), path)
    return(blurred)
  }
  blurred <- readBin(path, "double", n = n * n)
  dim(blurred) <- c(n, n)
  blurred
}

# ---- one case, in its own process ----------------------------------------------
args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 1L) {
  suppressPackageStartupMessages(library(quilvane))
  terra::terraOptions(progress = 0)
  case <- cases[as.integer(args), ]
  if (nzchar(batches)) options(quilvane.batchesPerWorker = as.integer(batches))
  workDir <- tempfile("quilvane-bench-", tmpdir = benchDir)
  dir.create(workDir)
  peakPrefix <- file.path(workDir, "peak-")
  # The session's peak is taken before any check of the result, which needs
  # memory of its own.
  report <- function(elapsed, cpu, sessionPeak, extra = "", same = NA) {
    files <- setdiff(Sys.glob(paste0(peakPrefix, "*")), paste0(peakPrefix, Sys.getpid()))
    peaks <- vapply(files, function(f) as.numeric(readLines(f, warn = FALSE)[1]), 0)
    workerPeak <- if (length(peaks) == 0L) NA else max(peaks)
    cat(sprintf("RESULT %.3f %.3f %.1f %.1f %s %s\n", elapsed, cpu, sessionPeak, workerPeak, same, extra))
  }
  # Workers record their peak, in a file of their own, at the end of every
  # batch: a source's close() is the last thing a batch does with the
  # raster. The peak only grows, so the last record is the peak.
  recordPeaks <- bquote(trace("releaseGdalCache", where = asNamespace("quilvane"), print = FALSE,
                              exit = quote(cat(.(peakMiB)(), "\n",
                                               file = paste0(.(peakPrefix), Sys.getpid())))))
  startPlan <- function() {
    n <- case$workers
    switch(case$plan,
           multisession = future::plan(future::multisession, workers = n),
           multicore = future::plan(future::multicore, workers = n),
           cluster = future::plan(future::cluster, workers = rep("localhost", n)))
    if (case$plan == "multicore") {
      eval(recordPeaks)
      return(invisible())
    }
    # n futures at once land on the n workers, one each.
    warm <- lapply(seq_len(n), function(i) {
      future::future({
        suppressPackageStartupMessages(library(quilvane))
        terra::terraOptions(progress = 0)
        suppressMessages(eval(recordPeaks))
        Sys.sleep(1)
        Sys.getpid()
      }, globals = list(recordPeaks = recordPeaks), seed = NULL)
    })
    pids <- vapply(warm, future::value, 0)
    if (length(unique(pids)) != n) stop("the warm-up did not reach every worker")
  }
  timed <- function(expr) {
    before <- proc.time()
    force(expr)
    after <- proc.time()
    c(elapsed = (after - before)[["elapsed"]],
      cpu = (after - before)[["user.self"]] + (after - before)[["sys.self"]])
  }

  if (case$kind == "floor") {
    input <- inputFile(case$size)
    output <- file.path(workDir, "floor.tif")
    gdal <- sinks[[case$sink]]$gdal
    parts <- numeric(3)
    before <- proc.time()
    t0 <- proc.time()[["elapsed"]]
    r <- terra::rast(input)
    m <- terra::as.matrix(r, wide = TRUE)
    t1 <- proc.time()[["elapsed"]]
    b <- gaussianBlur(m, sigma = case$sigma)
    rm(m)
    t2 <- proc.time()[["elapsed"]]
    out <- terra::rast(b, extent = terra::ext(r), crs = terra::crs(r))
    rm(b)
    terra::writeRaster(out, output, datatype = "FLT8S", gdal = gdal, names = names(r))
    t3 <- proc.time()[["elapsed"]]
    after <- proc.time()
    report(t3 - t0, (after - before)[["user.self"]] + (after - before)[["sys.self"]], peakMiB(),
           extra = sprintf("read=%.2f blur=%.2f write=%.2f", t1 - t0, t2 - t1, t3 - t2))
  } else if (case$kind == "file") {
    input <- inputFile(case$size)
    if (case$plan != "sequential") startPlan()
    output <- file.path(workDir, paste0("out.", sinks[[case$sink]]$extension))
    gdal <- sinks[[case$sink]]$gdal
    writerArgs <- if (length(gdal) > 0L) list(gdal = gdal) else list()
    spent <- timed({
      reader <- terraReader(input)
      writer <- do.call(terraWriter, c(list(output, like = reader), writerArgs))
      tiledGaussianBlur(reader, sigma = case$sigma, tileRows = 2048L, output = writer)
    })
    sessionPeak <- peakMiB()
    # Every result against the whole-image blur, at the smaller size only.
    same <- if (case$size <= 8192L) {
      identical(terra::as.matrix(terra::rast(output), wide = TRUE), referenceBlur(input, case$sigma))
    } else NA
    report(spent[["elapsed"]], spent[["cpu"]], sessionPeak, same = same)
  } else {
    set.seed(1)
    image <- stats::runif(case$size * case$size)
    dim(image) <- c(case$size, case$size)
    if (case$plan %in% c("multisession", "multicore")) startPlan()
    spent <- timed(result <- if (case$plan == "whole") {
      gaussianBlur(image, case$sigma)
    } else {
      tiledGaussianBlur(image, case$sigma, tileRows = 2048L)
    })
    sessionPeak <- peakMiB()
    same <- if (case$plan == "whole") NA else identical(result, gaussianBlur(image, case$sigma))
    report(spent[["elapsed"]], spent[["cpu"]], sessionPeak, same = same)
  }
  future::plan(future::sequential)
  unlink(workDir, recursive = TRUE)
  quit(save = "no")
}

# ---- the driver -----------------------------------------------------------------
suppressPackageStartupMessages(library(quilvane))
terra::terraOptions(progress = 0)
for (n in unique(cases$size[cases$kind != "memory"])) inputFile(n)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
cat(sprintf("%d cases on %d cores (parallel::detectCores()), %s\n", nrow(cases), cores, format(Sys.time(), tz = "UTC", usetz = TRUE)))
rows <- lapply(seq_len(nrow(cases)), function(k) {
  out <- system2(file.path(R.home("bin"), "Rscript"), c(script, k), stdout = TRUE, stderr = FALSE)
  line <- grep("^RESULT ", out, value = TRUE)
  if (length(line) != 1L) {
    cat(sprintf("case %d failed:\n", k), out, sep = "\n")
    return(data.frame(elapsed_s = NA, session_cpu_s = NA, session_peak_MiB = NA, worker_peak_MiB = NA,
                      identical = NA, parts = "failed"))
  }
  fields <- strsplit(sub("^RESULT ", "", line), " ")[[1]]
  fields[fields == "NA"] <- NA
  row <- data.frame(elapsed_s = as.numeric(fields[1]), session_cpu_s = as.numeric(fields[2]),
                    session_peak_MiB = as.numeric(fields[3]), worker_peak_MiB = as.numeric(fields[4]),
                    identical = as.logical(fields[5]), parts = paste(fields[-(1:5)], collapse = " "))
  cat(sprintf("%3d %-6s %5d %-2s %-12s %d workers: %.2f s\n", k, cases$kind[k], cases$size[k], cases$sink[k],
              cases$plan[k], cases$workers[k], row$elapsed_s))
  row
})
results <- cbind(cases, do.call(rbind, rows))
results$cores <- ifelse(results$plan %in% c("sequential", "whole"), NA, cores)
results$session_cpu_pct <- round(100 * results$session_cpu_s / results$elapsed_s, 1)

# Ratios within this run: a tiled file run against the floor and against the
# sequential tiled run with the same sink; an in-memory run against the
# whole-image blur and the sequential tiled run.
key <- function(r, plan, kind = r$kind) paste(kind, r$size, r$sink, plan, r$sigma)
sequentialTime <- setNames(results$elapsed_s, key(results, results$plan))
floors <- results[results$kind == "floor", ]
floorTime <- if (nrow(floors) > 0L) setNames(floors$elapsed_s, key(floors, "sequential")) else c(none = NA)
baseKey <- paste(results$kind, results$size, baseSink(results$sink), "sequential", results$sigma)
results$speedup <- round(sequentialTime[baseKey] / results$elapsed_s, 2)
floorSink <- ifelse(results$sink == "a", "a", "b")
results$ratio_to_floor <- ifelse(results$kind == "file" & results$plan == "sequential",
                                 round(results$elapsed_s / floorTime[paste("floor", results$size, floorSink,
                                                                           "sequential", results$sigma)], 2),
                                 NA)
results$ratio_to_whole <- ifelse(results$kind == "memory",
                                 round(results$elapsed_s / sequentialTime[key(results, "whole")], 2), NA)

show <- function(title, rows, columns) {
  cat(sprintf("\n## %s\n", title))
  print(rows[, columns], row.names = FALSE, right = FALSE)
}
common <- c("size", "sink", "plan", "workers", "cores", "elapsed_s")
memoryColumns <- c("session_cpu_pct", "session_peak_MiB", "worker_peak_MiB", "identical")
show("floor: whole-file read, whole-image blur, write (seconds)", results[results$kind == "floor", ],
     c("size", "sink", "elapsed_s", "session_peak_MiB", "parts"))
show("file to file, sequential", results[results$kind == "file" & results$plan == "sequential", ],
     c(common, "ratio_to_floor", memoryColumns))
show("file to file, parallel (speed-up against the sequential tiled run with the same sink)",
     results[results$kind == "file" & results$plan != "sequential", ], c(common, "speedup", memoryColumns))
if (withMemory) {
  show(sprintf("in memory, %d x %d", 16384L, 16384L), results[results$kind == "memory", ],
       c("sigma", "plan", "workers", "cores", "elapsed_s", "ratio_to_whole", "speedup", memoryColumns))
}
budget <- getOption("quilvane.bandBytes", 128e6) / 2^20
cat(sprintf("\nBand budget %.0f MiB: a worker's target is at most %.0f MiB (twice the budget plus 250 MB).\n",
            budget, 2 * budget + 250e6 / 2^20))
print(sessionInfo())
