# File to file against the Python user's pipeline: the tiled blur of a
# GeoTIFF of doubles (LZW, one row per strip, as terra writes it) at sigma 4
# with the reflect border,
#   tiledGaussianBlur(terraReader(input), 4, border = "reflect",
#                     output = terraWriter(out, like = reader, datatype = "FLT8S", ...))
# into an uncompressed GeoTIFF (gdal = "COMPRESS=NONE"), an LZW GeoTIFF
# (terra's default) and a Zarr store (out.zarr, zstd level 1; left out with
# a message where terraWriter() cannot write one), against bench/io_dask.py:
# dask's map_overlap(scipy.ndimage.gaussian_filter, depth = 12, truncate =
# 3, mode = "reflect": the same 25 taps) over rasterio windows, written by
# da.store under a lock, or by to_zarr in the chunks of quilvane's store
# with zstd level 1, under dask's threads scheduler, run through
# /usr/bin/python3 (left out with a message where numpy, scipy, dask,
# rasterio, zarr or numcodecs is missing).
#
# For each worker count: plan(multisession, workers = N) (future runs a
# plan of one worker in the calling session), started and warmed (quilvane
# and terra loaded in every worker) before any clock; dask with N threads,
# BLAS on one thread, warmed up in its own process before its clock. Both
# run on the cores this process may run on: pin it, and hold the bench
# lock for the run alone,
#   flock /work/bench.lock taskset -c 0-8 Rscript bench/io-dask.R
# The systems take turns within each repetition of each output, the one
# that goes first alternating (quilvane, dask; dask, quilvane; ...); each
# case's figure is the median of its repetitions. Beside every run: the
# 1-minute load average at its start, and the cores that other processes
# kept busy on this process's cores while it ran (the busy time of those
# cores in /proc/stat less the CPU time of this session, its workers and
# its children), to tell a disturbed run.
#
# The calling session's peak resident memory (VmHWM of /proc/self/status,
# reset before each quilvane run by writing 5 to /proc/self/clear_refs) is
# recorded per run, at the timed size and at the sizes of
# QUILVANE_BENCH_MEMORY_SIZES (quilvane only, one run each). Once per output
# and size, the two systems' outputs of the first repetition are compared
# cell by cell, with their layouts and sizes (io_dask.py compare).
#
# The cold case (QUILVANE_BENCH_COLD rounds): in a fresh R process each
# round, quilvane loaded, the clock runs over plan(multisession, workers =
# N) and the first call into the uncompressed GeoTIFF; then the same call
# twice more on the same workers, warm.
#
# Every run is printed as it ends and, with QUILVANE_BENCH_RESULTS, appended
# to that CSV file, so that cases run in several invocations (each holding
# the lock for minutes only) make one table:
#   Rscript bench/io-dask.R summary results.csv
# Environment:
#   QUILVANE_BENCH_DIR      where the input files are made once and kept
#                           (default /tmp/quilvane-bench);
#   QUILVANE_BENCH_SIZE     the timed size (default 8192);
#   QUILVANE_BENCH_WORKERS  worker counts (default "1,2,4,8", as far as
#                           nproc allows: one core is the calling session's);
#   QUILVANE_BENCH_OUTPUTS  outputs (default "tif-none,tif-lzw,zarr");
#   QUILVANE_BENCH_REPS     repetitions per case (default 3);
#   QUILVANE_BENCH_MEMORY_SIZES  further sizes whose session peaks are
#                           recorded, quilvane only (default 4096; "" none);
#   QUILVANE_BENCH_LARGE    a size added to those (e.g. 16384; default 0);
#   QUILVANE_BENCH_COLD     rounds of the cold case (default 3; 0 none), of
#                           the largest worker count;
#   QUILVANE_BENCH_CHECK    0 to leave out the comparison of the outputs;
#   QUILVANE_BENCH_DASK_ROWS  rows of dask's full-width chunks (default: the
#                           multiple of quilvane's band height nearest 512);
#   QUILVANE_BENCH_RESULTS  a CSV file the runs are appended to.

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
args <- commandArgs(TRUE)
source(file.path(dirname(script), "common.R"))

envInts <- function(name, default) {
  text <- Sys.getenv(name, default)
  if (!nzchar(text)) return(integer(0))
  as.integer(strsplit(text, ",")[[1]])
}

benchDir <- Sys.getenv("QUILVANE_BENCH_DIR", "/tmp/quilvane-bench")
size <- as.integer(Sys.getenv("QUILVANE_BENCH_SIZE", "8192"))
sigma <- 4
python <- "/usr/bin/python3"
daskScript <- normalizePath(file.path(dirname(script), "io_dask.py"))
resultsFile <- Sys.getenv("QUILVANE_BENCH_RESULTS", "")

outputs <- list(
  "tif-none" = list(extension = "tif", gdal = "COMPRESS=NONE", name = "uncompressed GeoTIFF"),
  "tif-lzw" = list(extension = "tif", gdal = character(0), name = "LZW GeoTIFF"),
  "zarr" = list(extension = "zarr", gdal = character(0), name = "Zarr, zstd 1")
)

blurInto <- function(input, target, kind) {
  reader <- quilvane::terraReader(input)
  chosen <- outputs[[kind]]
  writer <- do.call(quilvane::terraWriter, c(list(target, like = reader, datatype = "FLT8S"),
                                             if (length(chosen$gdal) > 0L) list(gdal = chosen$gdal)))
  quilvane::tiledGaussianBlur(reader, sigma, border = "reflect", output = writer)
}

# ---- the cold case, one round in this fresh process --------------------------------
if (length(args) >= 1L && args[1] == "cold-round") {
  n <- as.integer(args[2])
  input <- args[3]
  work <- args[4]
  suppressPackageStartupMessages(library(quilvane))
  terra::terraOptions(progress = 0)
  target <- function(k) file.path(work, sprintf("cold-%d.tif", k))
  cold <- system.time({
    future::plan(future::multisession, workers = n)
    blurInto(input, target(0L), "tif-none")
  })[["elapsed"]]
  warm <- vapply(1:2, function(k) system.time(blurInto(input, target(k), "tif-none"))[["elapsed"]], 0)
  cat(sprintf("cold %.3f warm %.3f %.3f\n", cold, warm[1], warm[2]))
  # Where the cold call's time goes, in another fresh plan of this process:
  # the workers started, the packages loaded in each (one future per
  # worker, all at once), then the first call.
  future::plan(future::sequential)
  unlink(target(0L))
  plan <- system.time(future::plan(future::multisession, workers = n))[["elapsed"]]
  up <- system.time(future::value(lapply(seq_len(n), function(i) future::future(Sys.getpid(), seed = NULL))))[["elapsed"]]
  load <- system.time(inside <- future::value(lapply(seq_len(n), function(i) future::future({
    own <- system.time(suppressPackageStartupMessages(library(quilvane)))[["elapsed"]]
    terra <- system.time(loadNamespace("terra"))[["elapsed"]]
    file <- system.time(terra::rast(input))[["elapsed"]]
    c(Sys.getpid(), own, terra, file)
  }, seed = NULL))))[["elapsed"]]
  pids <- vapply(inside, `[`, 0, 1)
  inside <- do.call(rbind, inside)
  first <- system.time(blurInto(input, target(0L), "tif-none"))[["elapsed"]]
  cat(sprintf("split plan %.3f up %.3f load %.3f first %.3f workers %d\n", plan, up, load, first, length(unique(pids))))
  cat(sprintf("in the workers, longest: library(quilvane) %.2f s, then terra's namespace %.2f s, the first rast() %.2f s\n",
              max(inside[, 2]), max(inside[, 3]), max(inside[, 4])))
  future::plan(future::sequential)
  unlink(target(0:2))
  quit(save = "no")
}

# ---- the tables, from the runs -------------------------------------------------------
summarise <- function(results) {
  results <- results[!is.na(results$seconds), ]
  med <- function(sys, kind, n, s) {
    v <- results$seconds[results$system == sys & results$output == kind & results$workers == n & results$size == s]
    if (length(v) == 0L) NA_real_ else stats::median(v)
  }
  coresOf <- function(sys, kind, n, s) {
    v <- unique(results$cores[results$system == sys & results$output == kind & results$workers == n & results$size == s])
    paste(v, collapse = "/")
  }
  timed <- results[results$system %in% c("quilvane", "dask"), ]
  for (s in sort(unique(timed$size))) {
    here <- timed[timed$size == s, ]
    counts <- sort(unique(here$workers))
    cat(sprintf("\n## %d x %d, sigma %g, file to file: medians, dask / quilvane (above 1: quilvane faster)\n", s, s, sigma))
    for (kind in names(outputs)) for (n in counts) {
      q <- med("quilvane", kind, n, s)
      d <- med("dask", kind, n, s)
      if (is.na(q) && is.na(d)) next
      k <- sum(here$system == "quilvane" & here$output == kind & here$workers == n)
      cat(sprintf("  %-22s %d workers (nproc %s): dask %6.2f s, quilvane %6.2f s: %.2f (medians of %d)\n",
                  outputs[[kind]]$name, n, coresOf("quilvane", kind, n, s), d, q, d / q, k))
    }
    cat("\nevery run, seconds (load average at its start; cores kept busy by others)\n")
    for (kind in names(outputs)) for (n in counts) for (sys in c("quilvane", "dask")) {
      r <- here[here$system == sys & here$output == kind & here$workers == n, ]
      if (nrow(r) == 0L) next
      cat(sprintf("  %-8s %-8s %d workers: %s\n", kind, sys, n,
                  paste(sprintf("%.2f (%.1f; %.1f)", r$seconds, r$load1, r$others), collapse = ", ")))
    }
    speed <- function(kind, a, b) med("quilvane", kind, a, s) / med("quilvane", kind, b, s)
    if (all(c(4L, 8L) %in% counts)) {
      cat(sprintf("quilvane, uncompressed GeoTIFF, 8 workers over 4: %.2fx (dask %.2fx)\n", speed("tif-none", 4L, 8L),
                  med("dask", "tif-none", 4L, s) / med("dask", "tif-none", 8L, s)))
    }
    if (all(c(1L, 8L) %in% counts)) {
      cat(sprintf("quilvane, LZW GeoTIFF, 8 workers over 1: %.2fx (dask %.2fx)\n", speed("tif-lzw", 1L, 8L),
                  med("dask", "tif-lzw", 1L, s) / med("dask", "tif-lzw", 8L, s)))
    }
  }
  memory <- results[results$system %in% c("quilvane", "quilvane-memory") & !is.na(results$peak_MiB), ]
  if (nrow(memory) > 0L) {
    cat("\n## calling session's peak resident MiB (VmHWM, reset before each run): largest of the runs, and at their start\n")
    print(aggregate(cbind(peak_MiB, start_MiB) ~ output + workers + size, memory, max), row.names = FALSE, right = FALSE)
  }
  dask <- results[results$system == "dask" & !is.na(results$peak_MiB), ]
  if (nrow(dask) > 0L) {
    cat("\n## dask's process peak resident MiB, largest of the runs\n")
    print(aggregate(peak_MiB ~ output + workers + size, dask, max), row.names = FALSE, right = FALSE)
  }
  cold <- results[results$system == "quilvane-cold", ]
  if (nrow(cold) > 0L) {
    warm <- results[results$system == "quilvane-warm", ]
    for (n in unique(cold$workers)) {
      cs <- cold$seconds[cold$workers == n]
      ws <- warm$seconds[warm$workers == n]
      cat(sprintf("\ncold %d-worker plan and first call, uncompressed GeoTIFF, %d x %d (nproc %s): %.2f s (%s), warm %.2f s (%s): cold / warm %.2f\n",
                  n, unique(cold$size)[1], unique(cold$size)[1], paste(unique(cold$cores), collapse = "/"),
                  stats::median(cs), paste(sprintf("%.2f", cs), collapse = " "),
                  stats::median(ws), paste(sprintf("%.2f", ws), collapse = " "), stats::median(cs) / stats::median(ws)))
      part <- function(step) stats::median(results$seconds[results$system == step & results$workers == n])
      if (any(results$system == "cold-plan")) {
        cat(sprintf("  of a cold call, in another fresh plan (medians): plan() %.2f s, then a first future on each worker %.2f s, quilvane and terra loaded in them %.2f s, the first call %.2f s\n",
                    part("cold-plan"), part("cold-up"), part("cold-load"), part("cold-first")))
      }
    }
  }
}

# ---- where a run's time goes: Rprof in the session and in every worker --------------
# Rscript bench/io-dask.R profile KIND N: one warm run unprofiled, then one
# with Rprof (5 ms) in the session and in each worker. Prints the session's
# time by step of the run and the workers' time by what they did, in
# seconds summed over the workers, with the workers' idle time beside it,
# and the functions under which the samples of no rule ran.
# A sample counts for the first rule (a pattern) that one of its calls
# matches.
profileShares <- function(file, rules) {
  lines <- readLines(file)
  interval <- as.numeric(sub("^.*sample.interval=([0-9]+).*$", "\\1", lines[1])) / 1e6
  stacks <- lines[-1]
  stacks <- stacks[!grepl("^#", stacks)]
  calls <- lapply(stacks, function(s) gsub("\"", "", strsplit(s, " ")[[1]]))
  what <- vapply(calls, function(cs) {
    for (rule in names(rules)) if (any(grepl(rules[[rule]], cs))) return(rule)
    "other"
  }, "")
  shares <- tapply(rep(interval, length(what)), what, sum)
  # The functions under which the samples of no rule ran, by total time.
  rest <- unlist(lapply(calls[what == "other"], unique))
  attr(shares, "other") <- if (length(rest)) table(rest) * interval else NULL
  shares
}

sumShares <- function(list) {
  keys <- unique(unlist(lapply(list, names)))
  setNames(vapply(keys, function(k) sum(vapply(list, function(x) if (k %in% names(x)) x[[k]] else 0, 0)), 0), keys)
}

showShares <- function(shares) {
  shares <- sort(c(shares), decreasing = TRUE)
  cat(sprintf("  %6.2f s  %s\n", shares, names(shares)), sep = "")
}

showOther <- function(list) {
  rest <- sumShares(lapply(list, function(x) { o <- attr(x, "other"); if (is.null(o)) numeric(0) else c(o) }))
  if (length(rest)) {
    cat("  of \"other\", by total time:", paste(sprintf("%s %.2f", names(head(sort(rest, decreasing = TRUE), 14)),
                                                           head(sort(rest, decreasing = TRUE), 14)), collapse = ", "), "\n")
  }
}

# Worker-side rules first: under a plan of one worker the session runs the
# batches itself. Names as Rprof gives them (terra's as terra::writeStop).
workerRules <- list(
  "finish: pieces copied into the file, with their checksums" = "^(copyPiecesAt|copyChecked|checkPieces)$",
  "each piece's checksum as it is written" = "^(pieceRecord|bytesHash)$",
  "blur" = "^blurMatrix$",
  "reading (GDAL's decode, terra's copy)" = "(readWindow|openInput|readRows)$",
  "writing (GDAL's encode and write of the piece, the rows, the chunks)" =
    "(writeRows|writeCellsAt|writeValues|writeStart|writeStop|writer\\$close)$",
  "collections between bands" = "^collectBand$",
  "opening rasters" = "(rast|new_CppObject_xp)$",
  "futures' transport" = "^(recvData|sendData)")
sessionRules <- c(list(
  "finish: join, copies, checksums (waiting on workers)" = "^(copyInWorkers|awaitValue|joinOrWrite)$"),
  workerRules, list(
  "finish: checks and rename in the session" = "^(finishRun|endRun)$",
  "bands: waiting for the workers" = "^(resolved|value|Sys.sleep)$",
  "bands: sending futures" = "^(launchBatch|future|workerFuture)$",
  "bands: other" = "^executeWithFutures$",
  "plan and begin: layout, store" = "^(planRun|beginRun)$",
  "the call's set-up" = "^(terraReader|terraWriter|tiledGaussianBlur)$"))

# The steps of a run in the calling session, by the clock: each function's
# entries and exits stamped through trace().
runSteps <- c("planRun", "beginRun", "executeWithFutures", "executeSequentially", "finishRun", "checkPieces",
              "joinOrWrite", "placeFile", "endRun")
ioBenchStamps <- new.env()
ioBenchStamp <- function(step, edge) {
  ioBenchStamps$log <- rbind(ioBenchStamps$log, data.frame(step = step, edge = edge, t = proc.time()[["elapsed"]]))
}
traceSteps <- function() {
  for (f in runSteps) {
    suppressMessages(trace(f, tracer = bquote(ioBenchStamp(.(f), "in")), exit = bquote(ioBenchStamp(.(f), "out")),
                           where = asNamespace("quilvane"), print = FALSE))
  }
}
showSteps <- function(start, end) {
  log <- ioBenchStamps$log
  cat(sprintf("the session's steps by the clock, of %.2f s:", end - start))
  for (f in intersect(runSteps, log$step)) {
    ins <- log$t[log$step == f & log$edge == "in"]
    outs <- log$t[log$step == f & log$edge == "out"]
    cat(sprintf(" %s %.2f s (from %.2f);", f, sum(outs[seq_along(ins)] - ins), min(ins) - start))
  }
  cat("\n")
}

if (length(args) >= 1L && args[1] == "profile") {
  kind <- args[2]
  n <- as.integer(args[3])
  benchDir <- Sys.getenv("QUILVANE_BENCH_DIR", "/tmp/quilvane-bench")
  suppressPackageStartupMessages(library(quilvane))
  terra::terraOptions(progress = 0)
  input <- inputFile(size, benchDir)
  work <- tempfile("quilvane-profile-", tmpdir = benchDir)
  dir.create(work)
  target <- file.path(work, paste0("out.", outputs[[kind]]$extension))
  future::plan(future::multisession, workers = n)
  invisible(warmWorkers(n))
  blurInto(input, target, kind)
  unlink(target, recursive = TRUE)
  # n futures at once, one per worker (each sleeps, so that none takes two).
  onEveryWorker <- function(fun) {
    fs <- lapply(seq_len(n), function(i) future::future({
      out <- fun()
      Sys.sleep(1)
      out
    }, seed = NULL, globals = list(fun = fun, work = work)))
    lapply(fs, future::value)
  }
  onEveryWorker(function() Rprof(file.path(work, sprintf("worker-%d.out", Sys.getpid())), interval = 0.005))
  traceSteps()
  gc(verbose = FALSE)
  Rprof(file.path(work, "session.out"), interval = 0.005)
  start <- proc.time()[["elapsed"]]
  blurInto(input, target, kind)
  end <- proc.time()[["elapsed"]]
  elapsed <- end - start
  Rprof(NULL)
  onEveryWorker(function() Rprof(NULL))
  cat(sprintf("## profile: %s, %d^2, %d workers, nproc %d, load %s: %.2f s\n", kind, size, n,
              length(parallel::mcaffinity()), readLines("/proc/loadavg"), elapsed))
  showSteps(start, end)
  cat("Rprof samples CPU time: what follows leaves out the time a process waits.\n")
  session <- profileShares(file.path(work, "session.out"), sessionRules)
  cat("the session, CPU seconds (sampled):\n")
  showShares(session)
  showOther(list(session))
  files <- list.files(work, "^worker-.*\\.out$", full.names = TRUE)
  perWorker <- lapply(files, profileShares, rules = c(workerRules, list("batch, other" = "^runBatch$")))
  workers <- sumShares(perWorker)
  cat(sprintf("the workers, CPU seconds summed over %d (sampled; not sampled, mostly idle: %.2f of %.2f)\n", n,
              n * elapsed - sum(workers), n * elapsed))
  showShares(workers)
  showOther(perWorker)
  future::plan(future::sequential)
  # QUILVANE_BENCH_KEEP: a folder that keeps the profiles for a closer look.
  keep <- Sys.getenv("QUILVANE_BENCH_KEEP", "")
  if (nzchar(keep)) {
    dir.create(keep, showWarnings = FALSE, recursive = TRUE)
    file.copy(c(file.path(work, "session.out"), files), keep, overwrite = TRUE)
  }
  unlink(work, recursive = TRUE)
  quit(save = "no")
}

if (length(args) >= 1L && args[1] == "summary") {
  files <- args[-1]
  summarise(do.call(rbind, lapply(files, utils::read.csv, stringsAsFactors = FALSE)))
  quit(save = "no")
}

# ---- the run's setting -------------------------------------------------------------------
suppressPackageStartupMessages(library(quilvane))
terra::terraOptions(progress = 0)

large <- as.integer(Sys.getenv("QUILVANE_BENCH_LARGE", "0"))
memorySizes <- setdiff(unique(c(envInts("QUILVANE_BENCH_MEMORY_SIZES", "4096"), if (large > 0L) large)), size)
reps <- as.integer(Sys.getenv("QUILVANE_BENCH_REPS", "3"))
coldRounds <- as.integer(Sys.getenv("QUILVANE_BENCH_COLD", "3"))
check <- Sys.getenv("QUILVANE_BENCH_CHECK", "1") != "0"
mask <- parallel::mcaffinity()
cores <- length(mask)
workerCounts <- envInts("QUILVANE_BENCH_WORKERS", "1,2,4,8")
skipped <- workerCounts[workerCounts > max(1L, cores - 1L)]
workerCounts <- setdiff(workerCounts, skipped)
kinds <- strsplit(Sys.getenv("QUILVANE_BENCH_OUTPUTS", paste(names(outputs), collapse = ",")), ",")[[1]]
stopifnot(all(kinds %in% names(outputs)))

sh <- function(cmd, args) paste(suppressWarnings(system2(cmd, args, stdout = TRUE, stderr = TRUE)), collapse = " ")
commit <- sh("git", c("-C", dirname(script), "rev-parse", "--short", "HEAD"))
cat("## io-dask:", format(Sys.time(), tz = "UTC", usetz = TRUE), "\n")
cat(sprintf("nproc %d (parallel::detectCores() %d); %s; git %s; load %s\n", cores, parallel::detectCores(),
            sh("taskset", c("-p", Sys.getpid())), commit, sh("cat", "/proc/loadavg")))
cat(sprintf("size %d, sigma %g, workers %s, outputs %s, medians of %d\n", size, sigma,
            paste(workerCounts, collapse = ","), paste(kinds, collapse = ","), reps))
if (length(skipped) > 0L) cat(sprintf("left out: %s workers (a core each, and one for this session, of nproc %d)\n",
                                      paste(skipped, collapse = ","), cores))

inputs <- lapply(setNames(nm = c(size, memorySizes)), inputFile, benchDir = benchDir)
workDir <- tempfile("quilvane-io-", tmpdir = benchDir)
dir.create(workDir)

# ---- load and CPU time, to tell a disturbed run ------------------------------------------
load1 <- function() as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
# Busy seconds of the cores of `mask` (user, nice, system, irq, softirq,
# steal) since boot.
busySeconds <- function() {
  stat <- readLines("/proc/stat")
  lines <- stat[grepl(sprintf("^cpu(%s) ", paste(mask - 1L, collapse = "|")), stat)]
  fields <- do.call(rbind, lapply(strsplit(lines, " +"), function(f) as.numeric(f[2:9])))
  sum(fields[, c(1, 2, 3, 6, 7, 8)]) / 100
}
# CPU seconds of this session, its ended children (dask's process) and the
# plan's workers.
workerPids <- integer(0)
ownSeconds <- function() {
  own <- sum(proc.time()[c(1, 2, 4, 5)], na.rm = TRUE)
  for (pid in workerPids) {
    stat <- tryCatch(readLines(sprintf("/proc/%d/stat", pid)), error = function(e) NULL, warning = function(w) NULL)
    if (is.null(stat)) next
    fields <- strsplit(sub("^.*\\) ", "", stat), " ")[[1]]
    own <- own + sum(as.numeric(fields[12:13])) / 100
  }
  own
}
# Runs `expr` and returns its seconds, the load at its start and the cores
# that others kept busy on ours meanwhile.
clocked <- function(expr) {
  load <- load1()
  busy0 <- busySeconds()
  own0 <- ownSeconds()
  seconds <- system.time(value <- expr)[["elapsed"]]
  others <- ((busySeconds() - busy0) - (ownSeconds() - own0)) / seconds
  list(seconds = seconds, load1 = load, others = max(0, others), value = value)
}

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
  problem <- tryCatch({
    blurInto(small, target, "zarr")
    if (!identical(as.integer(dim(terra::rast(target))[1:2]), c(64L, 64L))) stop("the store read back has another size")
    NULL
  }, error = function(e) conditionMessage(e))
  unlink(c(small, target), recursive = TRUE)
  problem
}
quilvaneKinds <- kinds
if ("zarr" %in% kinds) {
  problem <- zarrProbe()
  if (!is.null(problem)) {
    cat("quilvane: terraWriter() does not write a .zarr store here, no quilvane Zarr row:\n  ",
        gsub("\n", "\n   ", problem), "\n", sep = "")
    quilvaneKinds <- setdiff(quilvaneKinds, "zarr")
  }
}

# quilvane's band height at a size (the rows of its Zarr chunks, which are
# at most 4096 columns wide); dask's bands are a multiple of it near 512
# rows, so that the rechunk into the store's chunks only cuts them.
layoutOf <- function(n) {
  height <- quilvane:::bandHeight(n, 1024L, n, n, halo = 2L * ceiling(3 * sigma))
  width <- as.integer(ceiling(n / ceiling(n / 4096L)))
  rows <- as.integer(Sys.getenv("QUILVANE_BENCH_DASK_ROWS", height * max(1L, round(512 / height))))
  list(chunks = c(height, width), daskRows = rows)
}

# ---- the two systems -----------------------------------------------------------------
startPlan <- function(n) {
  future::plan(future::multisession, workers = n)
  workerPids <<- if (n > 1L) warmWorkers(n) else integer(0)
  invisible(NULL)
}

outputPath <- function(system, kind, n) file.path(workDir, sprintf("%s-%s-%d.%s", system, kind, n, outputs[[kind]]$extension))

# `system`: "quilvane-memory" for the runs at the further sizes, which count
# for the memory table only.
runQuilvane <- function(kind, n, input, system = "quilvane") {
  n0 <- terra::nrow(terra::rast(input))
  target <- outputPath("quilvane", kind, n0)
  unlink(target, recursive = TRUE)
  gc(verbose = FALSE)
  peakOk <- resetPeak()
  startMiB <- memoryMiB("VmRSS")
  run <- clocked(tryCatch({
    blurInto(input, target, kind)
    TRUE
  }, error = function(e) {
    cat(sprintf("quilvane %s, %d workers failed: %s\n", kind, n, conditionMessage(e)))
    FALSE
  }))
  peak <- if (peakOk) memoryMiB("VmHWM") else NA
  data.frame(system = system, output = kind, workers = n, size = n0,
             seconds = if (run$value) run$seconds else NA_real_, peak_MiB = peak, start_MiB = startMiB,
             load1 = run$load1, others = run$others, target = target)
}

runDask <- function(kind, n, input) {
  n0 <- terra::nrow(terra::rast(input))
  target <- outputPath("dask", kind, n0)
  unlink(target, recursive = TRUE)
  layout <- layoutOf(n0)
  # numpy's OpenBLAS on one thread, without this machine's core-type
  # settings, for this command alone. The process times itself after its
  # imports and warm-up; the load and the others' cores are of the whole
  # process.
  run <- clocked(suppressWarnings(system2("env", c("-u", "OPENBLAS_CORETYPE", "-u", "OPENBLAS_L2_SIZE",
                                                   "OPENBLAS_NUM_THREADS=1", "OMP_NUM_THREADS=1", "MKL_NUM_THREADS=1",
                                                   python, shQuote(daskScript), shQuote(input), shQuote(target), kind,
                                                   n, 1, layout$daskRows, layout$chunks),
                                          stdout = TRUE, stderr = TRUE)))
  out <- run$value
  seconds <- grep("^[0-9.]+$", out, value = TRUE)
  peak <- sub("^# peak resident MiB: ", "", grep("^# peak resident MiB: ", out, value = TRUE))
  if (length(seconds) != 1L) {
    cat(sprintf("dask %s, %d workers failed:\n", kind, n), out, sep = "\n")
    seconds <- NA
  }
  data.frame(system = "dask", output = kind, workers = n, size = n0,
             seconds = as.numeric(seconds), peak_MiB = if (length(peak) == 1L) as.numeric(peak) else NA,
             start_MiB = NA, load1 = run$load1, others = run$others, target = target)
}

# The two outputs cell by cell, with their layouts and sizes.
compareOutputs <- function(kind, a, b) {
  if (!file.exists(a) || !file.exists(b)) return(invisible(NULL))
  out <- suppressWarnings(system2(python, c(shQuote(daskScript), "compare", kind, shQuote(a), shQuote(b)),
                                  stdout = TRUE, stderr = TRUE))
  cat(paste0("    ", out), sep = "\n")
}

rows <- list()
record <- function(row) {
  row$rep <- sum(vapply(rows, function(r) r$system == row$system && r$output == row$output &&
                          r$workers == row$workers && r$size == row$size, TRUE)) + 1L
  row$cores <- cores
  row$commit <- commit
  row$time <- format(Sys.time(), "%Y-%m-%dT%H:%M:%SZ", tz = "UTC")
  rows[[length(rows) + 1L]] <<- row
  cat(sprintf("  %-8s %-8s %2d workers, %5d^2, run %d: %7.3f s  load %.1f, others %.1f cores%s\n",
              row$output, row$system, row$workers, row$size, row$rep, row$seconds, row$load1, row$others,
              if (!is.na(row$peak_MiB)) sprintf(", peak %.0f MiB", row$peak_MiB) else ""))
  if (nzchar(resultsFile)) {
    keep <- row[setdiff(names(row), "target")]
    utils::write.table(keep, resultsFile, append = file.exists(resultsFile), sep = ",", row.names = FALSE,
                       col.names = !file.exists(resultsFile), qmethod = "double")
  }
  row
}

# ---- the run ---------------------------------------------------------------------------
# The parallel plans first: the runs of one worker work in this session,
# and the memory they leave with it would count in the later cases' peaks.
compared <- character(0)
turn <- 0L
for (n in sort(workerCounts, decreasing = TRUE)) {
  if (reps == 0L && length(memorySizes) == 0L) next
  startPlan(n)
  for (rep in seq_len(reps)) {
    for (kind in kinds) {
      turn <- turn + 1L
      systems <- c(if (kind %in% quilvaneKinds) "quilvane", if (withDask) "dask")
      if (turn %% 2L == 0L) systems <- rev(systems)
      done <- list()
      for (sys in systems) {
        row <- if (sys == "quilvane") runQuilvane(kind, n, inputs[[1]]) else runDask(kind, n, inputs[[1]])
        done[[sys]] <- record(row)
      }
      if (check && length(done) == 2L && !kind %in% compared) {
        compared <- c(compared, kind)
        cat(sprintf("  %s, %d^2: quilvane's output (first) against dask's\n", kind, size))
        compareOutputs(kind, done$quilvane$target, done$dask$target)
      }
      for (r in done) unlink(r$target, recursive = TRUE)
    }
  }
  for (s in memorySizes) {
    for (kind in quilvaneKinds) {
      row <- record(runQuilvane(kind, n, inputs[[as.character(s)]], system = "quilvane-memory"))
      unlink(row$target, recursive = TRUE)
    }
  }
  future::plan(future::sequential)
  workerPids <- integer(0)
}

# ---- the cold case ----------------------------------------------------------------------
if (coldRounds > 0L && length(workerCounts) > 0L) {
  n <- max(workerCounts)
  rscript <- file.path(R.home("bin"), "Rscript")
  for (round in seq_len(coldRounds)) {
    load <- load1()
    out <- suppressWarnings(system2(rscript, c(shQuote(script), "cold-round", n, shQuote(inputs[[1]]), shQuote(workDir)),
                                    stdout = TRUE, stderr = TRUE))
    times <- regmatches(out, regexec("^cold ([0-9.]+) warm ([0-9.]+) ([0-9.]+)$", out))
    times <- Filter(length, times)
    if (length(times) != 1L) {
      cat("cold round failed:\n", out, sep = "\n")
      next
    }
    t <- as.numeric(times[[1]][2:4])
    cat(sprintf("  cold round %d, %s\n", round, grep("^in the workers", out, value = TRUE)))
    split <- Filter(length, regmatches(out, regexec("^split plan ([0-9.]+) up ([0-9.]+) load ([0-9.]+) first ([0-9.]+) ", out)))
    if (length(split) == 1L) t <- c(t, as.numeric(split[[1]][2:5]))
    steps <- c("quilvane-cold", "quilvane-warm", "quilvane-warm", "cold-plan", "cold-up", "cold-load", "cold-first")
    for (k in seq_along(t)) {
      record(data.frame(system = steps[k], output = "tif-none", workers = n, size = size, seconds = t[k],
                        peak_MiB = NA, start_MiB = NA, load1 = load, others = NA, target = ""))
    }
  }
}

results <- do.call(rbind, lapply(rows, function(r) r[setdiff(names(r), "target")]))
if (!is.null(results)) summarise(results)
unlink(workDir, recursive = TRUE)
cat("\n")
print(sessionInfo())
