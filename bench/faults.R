# A worker lost half way through a tiled run, and the resume that finishes
# the file.
#
# tiledGaussianBlur(terraReader(input), sigma = 4, output =
# terraWriter(output, like = reader, ...)) on the cached LZW GeoTIFF of
# doubles (made as bench/tiles.R makes it), into
#   a  an uncompressed GeoTIFF (gdal = "COMPRESS=NONE");
#   b  an LZW GeoTIFF, terra's default,
# under multicore and multisession plans with 2, 4 and 8 workers, as far as
# the machine has the cores. Every case, in a fresh Rscript:
#   1. the clean run, into a file of its own;
#   2. the same call into another file, while a watcher (this script again,
#      started in the background) reads the run's manifest and, once half
#      of the bands are recorded as finished, kills one worker with
#      SIGKILL: one that is running, among the children of the session
#      (multicore forks) or the worker processes collected before the run
#      (multisession). The run must fail with "a worker was lost"; the time
#      to the error and the share of the bands kept in the manifest are
#      reported;
#   3. the plan set again (future does not replace a lost multisession
#      worker; multicore forks anew for every future anyway), warmed, and
#      the same call with resume = TRUE, whose file must have the clean
#      run's cells, identical();
#   4. the time lost: time to the error plus the resume, less the clean run,
#      and that as a ratio to the clean run.
# Workers are started and warmed (quilvane and terra loaded, terra's
# progress bars off) before any clock starts. Each case runs once: cases
# take seconds and the machine is shared, so compare figures of one run.
#
# Run with `make bench-faults` or, with quilvane installed,
#   Rscript bench/faults.R
# Environment:
#   QUILVANE_BENCH_DIR      where the input files are made once and kept
#                           (default /tmp/quilvane-bench);
#   QUILVANE_BENCH_SIZE     the size of the input (default 8192);
#   QUILVANE_BENCH_PLANS    plans to measure (default "multicore,multisession");
#   QUILVANE_BENCH_SINKS    sinks (default "a,b");
#   QUILVANE_BENCH_WORKERS  worker counts (default "2,4,8", as far as the
#                           machine has the cores).

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
args <- commandArgs(trailingOnly = TRUE)

# ---- the watcher ------------------------------------------------------------------
# Rscript faults.R watch <partial> <session pid> <worker pids or ""> <report>
# Polls the manifest of the run in <partial>; once half of the bands are
# finished, kills one worker and writes when, which process, and the share
# of bands finished then. Without worker pids, the workers are the R
# children of the session (forks). It gives up when the run is gone.
if (length(args) >= 1L && args[1] == "watch") {
  partial <- args[2]
  session <- args[3]
  given <- as.integer(strsplit(args[4], ",")[[1]])
  reportFile <- args[5]
  manifest <- file.path(partial, "manifest.rds")
  # pid and state of the candidate workers, the youngest last.
  candidates <- function() {
    out <- if (length(given) > 0L) {
      suppressWarnings(system2("ps", c("-o", "pid=,stat=,comm=", "-p", paste(given, collapse = ",")),
                               stdout = TRUE, stderr = FALSE))
    } else {
      suppressWarnings(system2("ps", c("-o", "pid=,stat=,comm=", "--sort=start_time", "--ppid", session),
                               stdout = TRUE, stderr = FALSE))
    }
    fields <- strsplit(trimws(out), "[[:space:]]+")
    fields <- Filter(function(f) length(f) == 3L && f[3] == "R" && f[1] != Sys.getpid(), fields)
    data.frame(pid = as.integer(vapply(fields, `[`, "", 1)), state = vapply(fields, `[`, "", 2))
  }
  seen <- FALSE
  deadline <- Sys.time() + 600
  repeat {
    if (Sys.time() > deadline) break
    held <- if (file.exists(manifest)) tryCatch(readRDS(manifest), error = function(e) NULL)
    if (!is.null(held)) {
      seen <- TRUE
      nBands <- nrow(held$fingerprint$bands)
      done <- sum(held$finished$lastBand - held$finished$firstBand + 1L)
      if (done >= nBands / 2) {
        workers <- candidates()
        # A worker in the middle of a band, rather than one between futures.
        running <- workers[substr(workers$state, 1L, 1L) %in% c("R", "D"), ]
        pick <- if (nrow(running) > 0L) running else workers
        if (nrow(pick) > 0L) {
          victim <- pick$pid[nrow(pick)]
          tools::pskill(victim, tools::SIGKILL)
          writeLines(sprintf("%.3f %d %.4f", as.numeric(Sys.time()), victim, done / nBands), reportFile)
          quit(save = "no")
        }
      }
    } else if (seen && !dir.exists(partial)) {
      break
    }
    Sys.sleep(0.02)
  }
  writeLines("none", reportFile)
  quit(save = "no")
}

source(file.path(dirname(script), "common.R"))

benchDir <- Sys.getenv("QUILVANE_BENCH_DIR", "/tmp/quilvane-bench")
size <- as.integer(Sys.getenv("QUILVANE_BENCH_SIZE", "8192"))
plans <- strsplit(Sys.getenv("QUILVANE_BENCH_PLANS", "multicore,multisession"), ",")[[1]]
sinkNames <- strsplit(Sys.getenv("QUILVANE_BENCH_SINKS", "a,b"), ",")[[1]]
cores <- parallel::detectCores()
workerCounts <- as.integer(strsplit(Sys.getenv("QUILVANE_BENCH_WORKERS", "2,4,8"), ",")[[1]])
workerCounts <- workerCounts[workerCounts <= cores]
sigma <- 4

sinks <- list(
  a = list(label = "uncompressed", gdal = "COMPRESS=NONE"),
  b = list(label = "LZW", gdal = character(0))
)
cases <- expand.grid(sink = sinkNames, plan = plans, workers = workerCounts, stringsAsFactors = FALSE)
cases <- cases[order(cases$sink, cases$plan, cases$workers), ]
rownames(cases) <- NULL

# ---- one case, in its own process ----------------------------------------------
if (length(args) == 1L) {
  suppressPackageStartupMessages(library(quilvane))
  terra::terraOptions(progress = 0)
  case <- cases[as.integer(args), ]
  input <- inputFile(size, benchDir)
  workDir <- tempfile("quilvane-faults-", tmpdir = benchDir)
  dir.create(workDir)
  gdal <- sinks[[case$sink]]$gdal
  writerArgs <- if (length(gdal) > 0L) list(gdal = gdal) else list()

  # Sets the plan and warms its workers; returns the pids of multisession
  # workers (multicore forks a new process for every future).
  startPlan <- function() {
    n <- case$workers
    switch(case$plan,
           multisession = future::plan(future::multisession, workers = n),
           multicore = future::plan(future::multicore, workers = n))
    if (case$plan == "multicore") return(integer(0))
    warmWorkers(n)
  }
  blur <- function(output, ...) {
    reader <- terraReader(input)
    writer <- do.call(terraWriter, c(list(output, like = reader, ...), writerArgs))
    tiledGaussianBlur(reader, sigma = sigma, output = writer)
  }
  elapsedSince <- function(t0) (proc.time() - t0)[["elapsed"]]

  pids <- startPlan()
  clean <- file.path(workDir, "clean.tif")
  t0 <- proc.time()
  blur(clean)
  cleanTime <- elapsedSince(t0)

  target <- file.path(workDir, "out.tif")
  partial <- paste0(target, ".partial")
  watchReport <- file.path(workDir, "watch.txt")
  watcher <- paste(shQuote(file.path(R.home("bin"), "Rscript")), shQuote(script), "watch", shQuote(partial),
                   Sys.getpid(), shQuote(paste(pids, collapse = ",")), shQuote(watchReport))
  system(paste(watcher, ">/dev/null 2>&1"), wait = FALSE)
  started <- Sys.time()
  t0 <- proc.time()
  failure <- tryCatch({
    blur(target)
    NULL
  }, error = identity)
  failTime <- elapsedSince(t0)
  waitUntil <- Sys.time() + 60
  while (!file.exists(watchReport) && Sys.time() < waitUntil) Sys.sleep(0.05)
  watched <- if (file.exists(watchReport)) strsplit(readLines(watchReport), " ")[[1]] else "none"
  killedAt <- if (length(watched) == 3L) as.numeric(watched[1]) - as.numeric(started) else NA
  doneAtKill <- if (length(watched) == 3L) as.numeric(watched[3]) else NA
  lost <- inherits(failure, "quilvane_run_error") && grepl("a worker was lost", conditionMessage(failure), fixed = TRUE)
  if (!lost) {
    cat("the run did not fail with a lost worker:",
        if (is.null(failure)) "it finished" else conditionMessage(failure), "\n")
  }
  keptShare <- resumeTime <- NA
  same <- NA
  nBands <- NA_integer_
  if (file.exists(file.path(partial, "manifest.rds"))) {
    kept <- readRDS(file.path(partial, "manifest.rds"))
    nBands <- nrow(kept$fingerprint$bands)
    keptShare <- sum(kept$finished$lastBand - kept$finished$firstBand + 1L) / nBands
    startPlan()
    t0 <- proc.time()
    blur(target, resume = TRUE)
    resumeTime <- elapsedSince(t0)
    same <- identical(terra::as.matrix(terra::rast(target), wide = TRUE),
                      terra::as.matrix(terra::rast(clean), wide = TRUE))
  }
  cat(sprintf("RESULT %.3f %.3f %.3f %.4f %.4f %.3f %s %s %d\n", cleanTime, killedAt, failTime, doneAtKill,
              keptShare, resumeTime, lost, same, nBands))
  future::plan(future::sequential)
  unlink(workDir, recursive = TRUE)
  quit(save = "no")
}

# ---- the driver -----------------------------------------------------------------
suppressPackageStartupMessages(library(quilvane))
terra::terraOptions(progress = 0)
invisible(inputFile(size, benchDir))
cat(sprintf("%d cases at %d x %d on %d cores (parallel::detectCores()), %s\n", nrow(cases), size, size, cores,
            format(Sys.time(), tz = "UTC", usetz = TRUE)))
rows <- lapply(seq_len(nrow(cases)), function(k) {
  out <- system2(file.path(R.home("bin"), "Rscript"), c(script, k), stdout = TRUE, stderr = FALSE)
  line <- grep("^RESULT ", out, value = TRUE)
  if (length(line) != 1L) {
    cat(sprintf("case %d failed:\n", k), out, sep = "\n")
    return(data.frame(clean_s = NA, killed_at_s = NA, error_at_s = NA, done_at_kill = NA, kept = NA,
                      resume_s = NA, worker_lost = NA, identical = NA, bands = NA))
  }
  f <- strsplit(sub("^RESULT ", "", line), " ")[[1]]
  f[f == "NA"] <- NA
  row <- data.frame(clean_s = as.numeric(f[1]), killed_at_s = as.numeric(f[2]), error_at_s = as.numeric(f[3]),
                    done_at_kill = as.numeric(f[4]), kept = as.numeric(f[5]), resume_s = as.numeric(f[6]),
                    worker_lost = as.logical(f[7]), identical = as.logical(f[8]), bands = as.integer(f[9]))
  cat(sprintf("%2d %s %-12s %d workers: clean %.2f s, error at %.2f s, resume %.2f s\n", k, cases$sink[k],
              cases$plan[k], cases$workers[k], row$clean_s, row$error_at_s, row$resume_s))
  row
})
results <- cbind(cases, cores = cores, do.call(rbind, rows))
results$sink <- vapply(results$sink, function(s) sprintf("%s (%s)", s, sinks[[s]]$label), "")
results$lost_s <- round(results$error_at_s + results$resume_s - results$clean_s, 2)
results$lost_ratio <- round(results$lost_s / results$clean_s, 2)
results$kept_pct <- round(100 * results$kept, 1)
results$done_at_kill_pct <- round(100 * results$done_at_kill, 1)
options(width = 200)
cat(sprintf("\n## %d x %d: clean run, one worker killed (SIGKILL) half way, resume (seconds)\n", size, size))
print(results[, c("sink", "plan", "workers", "cores", "clean_s", "killed_at_s", "done_at_kill_pct", "error_at_s",
                  "kept_pct", "resume_s", "lost_s", "lost_ratio", "worker_lost", "identical", "bands")],
      row.names = FALSE, right = FALSE)
print(sessionInfo())
