# The whole-image functions with terra's filename = on a raster file: in
# memory when terra would hold the raster, band by band otherwise.
#
# On the LZW inputs of bench/tiles.R (doubles, one row per strip), sigma 4,
# every output in terra's defaults (LZW, terraOptions()'s datatype, FLT4S):
#   write     r <- terra::rast(input); terra::writeRaster(gaussianBlur(r, 4), output)
#   memory    gaussianBlur(r, 4, filename = output), in memory as terra says
#   tiled     tiledGaussianBlur(r, 4, output = output), the explicit tiled form
#   disk      gaussianBlur(r, 4, filename = output) with terraOptions(todisk =
#             TRUE), which takes the tiled path
# The disk case also under multisession plans (workers started and warmed,
# quilvane and terra loaded, before the clock starts; a multisession
# worker's start costs seconds of its own) and under multicore.
#
# Every case runs in a fresh Rscript and once: compare the figures of one
# run only, as ratios. After the clock, each output is compared cell by cell
# with the `write` case's file (the FLT4S cells terra writes).
#
# Run with `make bench-rasters` or, with quilvane installed,
#   Rscript bench/raster-functions.R
# Environment:
#   QUILVANE_BENCH_DIR      where the inputs are made once and kept (default
#                           /tmp/quilvane-bench);
#   QUILVANE_BENCH_SIZES    image sizes (default "4096,8192");
#   QUILVANE_BENCH_WORKERS  worker counts of the parallel cases (default "4").

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))

benchDir <- Sys.getenv("QUILVANE_BENCH_DIR", "/tmp/quilvane-bench")
sizes <- as.integer(strsplit(Sys.getenv("QUILVANE_BENCH_SIZES", "4096,8192"), ",")[[1]])
workerCounts <- as.integer(strsplit(Sys.getenv("QUILVANE_BENCH_WORKERS", "4"), ",")[[1]])
# The cores this process may run on (nproc honours taskset), which the
# parallel figures are printed beside.
cores <- as.integer(system2("nproc", stdout = TRUE))
sigma <- 4

cases <- do.call(rbind, lapply(sizes, function(n) {
  rbind(data.frame(size = n, how = c("write", "memory", "tiled", "disk"), plan = "sequential", workers = 1L),
        expand.grid(size = n, how = "disk", plan = c("multisession", "multicore"), workers = workerCounts,
                    stringsAsFactors = FALSE))
}))
cases$case <- seq_len(nrow(cases))

# ---- one case, in its own process ----------------------------------------------
args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 1L) {
  suppressPackageStartupMessages(library(quilvane))
  terra::terraOptions(progress = 0)
  case <- cases[as.integer(args), ]
  input <- inputFile(case$size, benchDir)
  output <- file.path(benchDir, sprintf("raster-functions-%d-%s-%s-%d.tif", case$size, case$how, case$plan,
                                        case$workers))
  unlink(output)
  if (case$plan == "multisession") {
    future::plan(future::multisession, workers = case$workers)
    warmWorkers(case$workers)
  } else if (case$plan == "multicore") {
    future::plan(future::multicore, workers = case$workers)
  }
  if (case$how == "disk") terra::terraOptions(todisk = TRUE)
  r <- terra::rast(input)
  before <- proc.time()[["elapsed"]]
  result <- switch(case$how,
    write = terra::writeRaster(gaussianBlur(r, sigma), output),
    memory = gaussianBlur(r, sigma, filename = output),
    tiled = tiledGaussianBlur(r, sigma, output = output),
    disk = gaussianBlur(r, sigma, filename = output))
  elapsed <- proc.time()[["elapsed"]] - before
  terra::terraOptions(todisk = FALSE)
  future::plan(future::sequential)
  onFile <- identical(normalizePath(terra::sources(result)), normalizePath(output))
  cat(sprintf("RESULT %.3f %s %.1f\n", elapsed, onFile, file.size(output) / 2^20))
  quit(save = "no")
}

# ---- the driver -----------------------------------------------------------------
suppressPackageStartupMessages(library(quilvane))
terra::terraOptions(progress = 0)
for (n in sizes) inputFile(n, benchDir)
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
cat(sprintf("%d cases on %d cores (nproc), %s\n", nrow(cases), cores,
            format(Sys.time(), tz = "UTC", usetz = TRUE)))
outputOf <- function(k) {
  file.path(benchDir, sprintf("raster-functions-%d-%s-%s-%d.tif", cases$size[k], cases$how[k], cases$plan[k],
                              cases$workers[k]))
}
rows <- lapply(seq_len(nrow(cases)), function(k) {
  out <- system2(file.path(R.home("bin"), "Rscript"), c(script, k), stdout = TRUE, stderr = FALSE)
  line <- grep("^RESULT ", out, value = TRUE)
  if (length(line) != 1L) {
    cat(sprintf("case %d failed:\n", k), out, sep = "\n")
    return(data.frame(elapsed_s = NA, on_file = NA, MiB = NA))
  }
  fields <- strsplit(sub("^RESULT ", "", line), " ")[[1]]
  cat(sprintf("%3d %5d %-6s %-12s %d workers: %s s\n", k, cases$size[k], cases$how[k], cases$plan[k],
              cases$workers[k], fields[1]))
  data.frame(elapsed_s = as.numeric(fields[1]), on_file = as.logical(fields[2]), MiB = as.numeric(fields[3]))
})
results <- cbind(cases, do.call(rbind, rows))
results$cores <- ifelse(results$plan == "sequential", NA, cores)
# Cells against the write case's file, and the ratios of this run.
results$same_cells <- vapply(seq_len(nrow(results)), function(k) {
  reference <- which(results$size == results$size[k] & results$how == "write")
  if (k == reference || !file.exists(outputOf(k))) return(NA)
  identical(terra::values(terra::rast(outputOf(k)), mat = FALSE),
            terra::values(terra::rast(outputOf(reference)), mat = FALSE))
}, logical(1))
timeOf <- function(size, how, plan = "sequential") {
  results$elapsed_s[results$size == size & results$how == how & results$plan == plan][1]
}
results$to_write <- round(results$elapsed_s / mapply(timeOf, results$size, "write"), 2)
results$to_tiled <- round(results$elapsed_s / mapply(timeOf, results$size, "tiled"), 2)
results$speedup <- round(mapply(timeOf, results$size, "disk") / results$elapsed_s, 2)
print(results[, c("size", "how", "plan", "workers", "cores", "elapsed_s", "to_write", "to_tiled", "speedup",
                  "MiB", "on_file", "same_cells")], row.names = FALSE, right = FALSE)
unlink(vapply(seq_len(nrow(cases)), outputOf, ""))
print(sessionInfo())
