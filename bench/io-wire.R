# One case of the positioned writes against the connection writes, file to
# file: tiledGaussianBlur() of the 8192 x 8192 LZW GeoTIFF of doubles at
# sigma 4 (bench/common.R's inputFile()) into an uncompressed GeoTIFF and
# into a Zarr store, under plan(multisession, workers = N), the workers
# started and warmed before the clock. The version measured is the one on
# R_LIBS, so that a driver can interleave two builds in one run:
#   for n in 1 4 8; do for lib in before after; do
#     R_LIBS=$lib flock /work/bench.lock taskset -c 0-8 Rscript bench/io-wire.R $n $lib; done; done
# Prints one line per output: version, cores, workers, output, seconds.
args <- commandArgs(TRUE)
workers <- as.integer(args[1])
label <- if (length(args) > 1L) args[2] else "quilvane"
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
source(file.path(dirname(script), "common.R"))
suppressPackageStartupMessages({
  library(quilvane)
  library(future)
})
terra::terraOptions(progress = 0)
size <- as.integer(Sys.getenv("QUILVANE_BENCH_SIZE", "8192"))
input <- inputFile(size)
cores <- length(parallel::mcaffinity())
plan(multisession, workers = workers)
invisible(value(lapply(seq_len(workers), function(i) future({
  suppressPackageStartupMessages(library(quilvane))
  terra::rast(input)
  Sys.getpid()
}, seed = NULL))))
work <- tempfile("io-wire-", tmpdir = dirname(input))
dir.create(work)
for (kind in c("tif", "zarr")) {
  target <- file.path(work, paste0("out.", kind))
  gc(verbose = FALSE)
  seconds <- system.time({
    reader <- terraReader(input)
    writer <- if (kind == "tif") {
      terraWriter(target, like = reader, datatype = "FLT8S", gdal = "COMPRESS=NONE")
    } else {
      terraWriter(target, like = reader, datatype = "FLT8S")
    }
    tiledGaussianBlur(reader, 4, border = "reflect", output = writer)
  })[["elapsed"]]
  cat(sprintf("%s cores=%d workers=%d %s %.2f s\n", label, cores, workers, kind, seconds))
  unlink(target, recursive = TRUE)
}
unlink(work, recursive = TRUE)
plan(sequential)
