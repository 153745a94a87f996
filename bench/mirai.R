# What a plan costs the tiled engine, mirai's daemons against future's own
# workers: future.mirai::mirai_multisession against multisession and
# multicore, with the same number of workers.
#
#   per future  the round trip of a trivial future (future(NULL), then
#               value()), the median of 50 after 5 unmeasured, on workers
#               started and warm: what every batch pays beside its bands;
#   cold start  from setting the plan up (workers not started yet) to the
#               first result of a small tiled call, file to file:
#               tiledGaussianBlur(terraReader(input), 2, output =
#               terraWriter(out, datatype = "FLT8S", gdal = "COMPRESS=NONE")) on a 1024 x 1024
#               LZW GeoTIFF of doubles, in bands of 64 rows: what a short
#               job pays to start its workers, each loading quilvane and
#               terra;
#   warm call   the same call again on the same workers.
# Every case runs in a fresh Rscript with quilvane loaded before the plan
# is set (so that the workers' sockets take its "no-delay" option); the
# plans take turns within each round (interleaved rounds), so the shared
# machine's load falls on all of them alike. Every figure is printed beside
# the cores the run was given (its CPU affinity, nproc): pin the run, and
# hold the shared lock for it,
#   flock /work/bench.lock taskset -c 0-8 make bench-mirai
# or, with quilvane and future.mirai installed,
#   taskset -c 0-8 Rscript bench/mirai.R
# Environment:
#   QUILVANE_BENCH_DIR      where the input file is made once and kept
#                           (default /tmp/quilvane-bench);
#   QUILVANE_BENCH_WORKERS  worker counts (default "2,8", as far as the
#                           cores allow);
#   QUILVANE_BENCH_ROUNDS   rounds (default 5).

scriptFile <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
args <- commandArgs(trailingOnly = TRUE)

# One case in this process: set the plan, time the first tiled result, the
# trivial futures and the call again; prints one line of figures.
runCase <- function(plan, workers, input) {
  suppressPackageStartupMessages(library(quilvane))
  terra::terraOptions(progress = 0)
  out <- tempfile(fileext = ".tif")
  blur <- function() {
    reader <- terraReader(input)
    tiledGaussianBlur(reader, 2, tileRows = 64,
                      output = terraWriter(out, like = reader, datatype = "FLT8S", gdal = "COMPRESS=NONE",
                                         overwrite = TRUE))
  }
  strategy <- switch(plan,
    multisession = future::multisession,
    multicore = future::multicore,
    mirai_multisession = future.mirai::mirai_multisession)
  # Sys.time() for microseconds: proc.time() counts milliseconds.
  now <- function() as.numeric(Sys.time())
  started <- now()
  future::plan(strategy, workers = workers)
  result <- blur()
  cold <- now() - started
  expected <- gaussianBlur(terra::rast(input), 2)
  if (!identical(terra::values(result), terra::values(expected))) stop(plan, ": the tiled result differs")
  trip <- function() {
    t0 <- now()
    future::value(future::future(NULL, seed = NULL))
    now() - t0
  }
  for (i in 1:5) trip()
  perFuture <- stats::median(vapply(1:50, function(i) trip(), 0))
  t0 <- now()
  blur()
  warm <- now() - t0
  future::plan(future::sequential)
  unlink(out)
  cat(sprintf("RESULT %s %d %.6f %.4f %.4f\n", plan, workers, perFuture, cold, warm))
}

if (length(args) && args[[1]] == "case") {
  runCase(args[[2]], as.integer(args[[3]]), args[[4]])
  quit(save = "no")
}

source(file.path(dirname(scriptFile), "common.R"))
if (!has("future.mirai")) stop("bench/mirai.R needs future.mirai (make bench-mirai installs it)")
cores <- as.integer(system("nproc", intern = TRUE))
benchDir <- Sys.getenv("QUILVANE_BENCH_DIR", "/tmp/quilvane-bench")
workerCounts <- as.integer(strsplit(Sys.getenv("QUILVANE_BENCH_WORKERS", "2,8"), ",")[[1]])
workerCounts <- workerCounts[workerCounts <= cores]
rounds <- as.integer(Sys.getenv("QUILVANE_BENCH_ROUNDS", "5"))
plans <- c("multisession", "mirai_multisession", "multicore")
input <- inputFile(1024L, benchDir)

cat(sprintf("cores (nproc): %d; R %s; future %s, future.mirai %s, mirai %s, parallelly %s, terra %s\n",
            cores, getRversion(), packageVersion("future"), packageVersion("future.mirai"),
            packageVersion("mirai"), packageVersion("parallelly"), packageVersion("terra")))
rscript <- file.path(R.home("bin"), "Rscript")
rows <- list()
for (round in seq_len(rounds)) {
  for (workers in workerCounts) for (plan in plans) {
    output <- system2(rscript, c(shQuote(scriptFile), "case", plan, workers, shQuote(input)),
                      stdout = TRUE, stderr = TRUE)
    line <- grep("^RESULT ", output, value = TRUE)
    if (length(line) != 1L) stop(plan, " with ", workers, " workers failed:\n", paste(output, collapse = "\n"))
    fields <- strsplit(line, " ")[[1]]
    rows[[length(rows) + 1L]] <- data.frame(round = round, plan = plan, workers = workers,
                                            perFuture = as.numeric(fields[4]), cold = as.numeric(fields[5]),
                                            warm = as.numeric(fields[6]))
  }
}
results <- do.call(rbind, rows)

cat("\n## Medians of", rounds, "interleaved rounds\n\n")
cat("| plan | workers | cores | per future | cold start | warm call |\n|---|---|---|---|---|---|\n")
for (workers in workerCounts) for (plan in plans) {
  r <- results[results$plan == plan & results$workers == workers, ]
  cat(sprintf("| %s | %d | %d | %.2f ms (%.2f-%.2f) | %.2f s (%.2f-%.2f) | %.3f s (%.3f-%.3f) |\n",
              plan, workers, cores, 1000 * median(r$perFuture), 1000 * min(r$perFuture), 1000 * max(r$perFuture),
              median(r$cold), min(r$cold), max(r$cold), median(r$warm), min(r$warm), max(r$warm)))
}
