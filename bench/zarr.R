# Zarr out of the tiled blur: tiledGaussianBlur(terraReader(input), sigma =
# 4, output = terraWriter("out.zarr", datatype = "FLT8S")) from the LZW
# GeoTIFF of doubles that bench/tiles.R makes (8192^2 by default), against
# the uncompressed GeoTIFF form of the same run (workers write their rows at
# their place in the file), under multisession workers. The sinks:
#   tif   out.tif, gdal = "COMPRESS=NONE" (the "offsets" form);
#   zstd  out.zarr, the default: zstd level 1 (qs2);
#   zstd3 out.zarr, gdal = "ZSTD_LEVEL=3";
#   zlib  out.zarr, gdal = "COMPRESS=ZLIB" (R's memCompress, level 6);
#   none  out.zarr, gdal = "COMPRESS=NONE".
# Each case runs in a fresh Rscript with its workers started and warmed
# (quilvane and terra loaded) before the clock starts, and is checked
# against the whole-image blur. The machine is shared: compare the figures
# of one run, as ratios to the GeoTIFF's.
#
# Run with `make bench-zarr` or, with quilvane installed,
#   Rscript bench/zarr.R
# Environment:
#   QUILVANE_BENCH_DIR      where the input file is made once and kept
#                           (default /tmp/quilvane-bench);
#   QUILVANE_BENCH_SIZE     its size (default 8192);
#   QUILVANE_BENCH_WORKERS  worker counts (default "4,8", as far as the
#                           machine, or the cores this process may run on,
#                           has the cores);
#   QUILVANE_BENCH_SINKS    the sinks (default "tif,zstd,zstd3,zlib,none");
#   QUILVANE_BENCH_REPEATS  runs of each case (default 2).

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))

benchDir <- Sys.getenv("QUILVANE_BENCH_DIR", "/tmp/quilvane-bench")
size <- as.integer(Sys.getenv("QUILVANE_BENCH_SIZE", "8192"))
cores <- as.integer(system("nproc", intern = TRUE))
workerCounts <- as.integer(strsplit(Sys.getenv("QUILVANE_BENCH_WORKERS", "4,8"), ",")[[1]])
workerCounts <- workerCounts[workerCounts <= cores]
repeats <- as.integer(Sys.getenv("QUILVANE_BENCH_REPEATS", "2"))
sinks <- list(
  tif = list(extension = "tif", gdal = "COMPRESS=NONE"),
  zstd = list(extension = "zarr", gdal = character(0)),
  zstd3 = list(extension = "zarr", gdal = "ZSTD_LEVEL=3"),
  zlib = list(extension = "zarr", gdal = "COMPRESS=ZLIB"),
  none = list(extension = "zarr", gdal = "COMPRESS=NONE")
)
chosen <- strsplit(Sys.getenv("QUILVANE_BENCH_SINKS", paste(names(sinks), collapse = ",")), ",")[[1]]
cases <- expand.grid(sink = chosen, workers = workerCounts, run = seq_len(repeats), stringsAsFactors = FALSE)
sigma <- 4

# ---- one case, in its own process ----------------------------------------------
args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 1L) {
  suppressPackageStartupMessages(library(quilvane))
  terra::terraOptions(progress = 0)
  case <- cases[as.integer(args), ]
  input <- inputFile(size, benchDir)
  workDir <- tempfile("quilvane-bench-", tmpdir = benchDir)
  dir.create(workDir)
  future::plan(future::multisession, workers = case$workers)
  warmWorkers(case$workers)
  sink <- sinks[[case$sink]]
  output <- file.path(workDir, paste0("out.", sink$extension))
  writerArgs <- c(list(output, datatype = "FLT8S"), if (length(sink$gdal)) list(gdal = sink$gdal))
  before <- proc.time()[["elapsed"]]
  reader <- terraReader(input)
  tiledGaussianBlur(reader, sigma = sigma, output = do.call(terraWriter, c(writerArgs, list(like = reader))))
  elapsed <- proc.time()[["elapsed"]] - before
  bytes <- sum(file.size(list.files(output, recursive = TRUE, full.names = TRUE, all.files = TRUE)), na.rm = TRUE)
  if (!dir.exists(output)) bytes <- file.size(output)
  reference <- sub("\\.tif$", sprintf("-blur-%g.f64", sigma), input)
  same <- if (file.exists(reference)) {
    identical(as.vector(terra::as.matrix(terra::rast(output), wide = TRUE)), readBin(reference, "double", size * size))
  } else NA
  cat(sprintf("RESULT %.3f %.0f %s\n", elapsed, bytes, same))
  future::plan(future::sequential)
  unlink(workDir, recursive = TRUE)
  quit(save = "no")
}

# ---- the driver -----------------------------------------------------------------
suppressPackageStartupMessages(library(quilvane))
terra::terraOptions(progress = 0)
input <- inputFile(size, benchDir)
reference <- sub("\\.tif$", sprintf("-blur-%g.f64", sigma), input)
if (!file.exists(reference)) {
  writeBin(as.vector(gaussianBlur(terra::as.matrix(terra::rast(input), wide = TRUE), sigma)), paste0(reference, ".partial"))
  file.rename(paste0(reference, ".partial"), reference)
}
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
cat(sprintf("%d cases, %d^2 doubles, sigma %g, multisession; nproc %d (of %s on the machine); %s\n",
            nrow(cases), size, sigma, cores, system("nproc --all", intern = TRUE),
            format(Sys.time(), tz = "UTC", usetz = TRUE)))
rows <- lapply(seq_len(nrow(cases)), function(k) {
  out <- system2(file.path(R.home("bin"), "Rscript"), c(script, k), stdout = TRUE, stderr = FALSE)
  line <- grep("^RESULT ", out, value = TRUE)
  if (length(line) != 1L) {
    cat(sprintf("case %d failed:\n", k), out, sep = "\n")
    return(data.frame(elapsed_s = NA, MB = NA, identical = NA))
  }
  fields <- strsplit(sub("^RESULT ", "", line), " ")[[1]]
  row <- data.frame(elapsed_s = as.numeric(fields[1]), MB = round(as.numeric(fields[2]) / 1e6),
                    identical = as.logical(fields[3]))
  cat(sprintf("%3d %-6s %d workers: %.2f s\n", k, cases$sink[k], cases$workers[k], row$elapsed_s))
  row
})
results <- cbind(cases, do.call(rbind, rows))
groups <- split(results, list(results$sink, results$workers), drop = TRUE)
best <- do.call(rbind, lapply(groups, function(g) {
  data.frame(sink = g$sink[1], workers = g$workers[1], cores = cores, elapsed_s = min(g$elapsed_s),
             MB = max(g$MB), identical = all(g$identical))
}))
tif <- best$elapsed_s[best$sink == "tif"][match(best$workers, best$workers[best$sink == "tif"])]
best$ratio_to_tif <- signif(best$elapsed_s / tif, 3)
cat("\n## best of", repeats, "runs\n")
print(best[order(best$workers, best$sink), c("sink", "workers", "cores", "elapsed_s", "ratio_to_tif", "MB", "identical")],
      row.names = FALSE)
