# Where a band's read spends its time, on one core: a full-width band of
# 256 rows of the 8192^2 LZW GeoTIFF of doubles (one row per strip, as terra
# writes it) of bench/common.R's inputFile(), read
#   gdal      by GDAL itself, GDALRasterIO into a new buffer (the C program
#             bench/read_path_gdal.c, compiled here against libgdal);
#   rasterio  by rasterio's windowed read (bench/read_path.py, through
#             /usr/bin/python3), as a Python user reads it;
#   cpp       by the call quilvane makes on terra's C++ object (readCells());
#   public    by terra::readValues();
#   rows      through quilvane's reader handle, row by row (readRows(), what
#             the tiled blur reads when its sink takes rows);
#   columns   through the handle's read(), turned into columns (the layout
#             of every other kernel), and as the reader did it before the
#             native cellsByColumn ("1 MB pieces");
#   cached    the same window read again through the handle: its strips are
#             in GDAL's block cache, so this is terra's and R's share of a
#             read without the decode;
#   halo      the band with the 12 halo rows on each side that sigma 4
#             reads, right after the band above it (its top halo rows are
#             cached then);
#   tiles 512 consecutive bands with their halo from a copy of the input in
#             LZW tiles of 512 x 512;
# and the costs around a read: opening the raster (terra::rast()),
# readStart() and readStop(), and opening the handle as a batch does.
# GDAL's block cache is set to quilvane's 64 MB for all of them (gdal and
# rasterio also at GDAL's default, "default").
#
# Every method reads windows that share no row with any other read of the
# run, except the cached and halo ones, which are meant to. The methods
# alternate round by round; each figure is the median of the rounds (11 by
# default), in milliseconds.
#
# Run with quilvane installed, on one core:
#   taskset -c 5 Rscript bench/read-path.R
# Environment: QUILVANE_BENCH_DIR (where the input is made once and kept),
# QUILVANE_BENCH_REPS (rounds, default 11), QUILVANE_BENCH_SIZE (default
# 8192), QUILVANE_BENCH_ROWS (band rows, default 256).

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
source(file.path(dirname(script), "common.R"))
suppressPackageStartupMessages(library(quilvane))
terra::terraOptions(progress = 0)

# QUILVANE_BENCH_SECTION=blur times one tiled blur of the input into an LZW
# GeoTIFF under the sequential plan (one worker: the session itself),
#   tiledGaussianBlur(terraReader(input), 4, border = "reflect",
#                     output = terraWriter(out, like = reader, datatype = "FLT8S"))
# and prints its elapsed seconds and the seconds of R's collections in it:
# run it in turns with two builds (before and after a change), as
#   for i in 1 2 3 4 5; do for lib in before after; do
#     R_LIBS=$lib QUILVANE_BENCH_SECTION=blur taskset -c 5 Rscript bench/read-path.R
#   done; done
if (identical(Sys.getenv("QUILVANE_BENCH_SECTION"), "blur")) {
  input <- inputFile(as.integer(Sys.getenv("QUILVANE_BENCH_SIZE", "8192")))
  # QUILVANE_BENCH_INPUT=tiles reads the copy in tiles of 512 x 512 that
  # the main section makes.
  if (identical(Sys.getenv("QUILVANE_BENCH_INPUT"), "tiles")) input <- sub("\\.tif$", "-tiles512.tif", input)
  out <- tempfile(fileext = ".tif")
  reader <- terraReader(input)
  collected <- gc.time()[1]
  elapsed <- system.time(tiledGaussianBlur(reader, 4, border = "reflect",
                                           output = terraWriter(out, like = reader, datatype = "FLT8S")))[["elapsed"]]
  cat(sprintf("blur of %s by %s: %.2f s, collections %.2f s (%s, git %s, nproc %s)\n", basename(input), .libPaths()[1], elapsed,
              gc.time()[1] - collected, format(Sys.time(), tz = "UTC", usetz = TRUE),
              system2("git", c("-C", dirname(script), "rev-parse", "--short", "HEAD"), stdout = TRUE),
              system2("nproc", stdout = TRUE)))
  unlink(out)
  quit(save = "no")
}

reps <- as.integer(Sys.getenv("QUILVANE_BENCH_REPS", "11"))
size <- as.integer(Sys.getenv("QUILVANE_BENCH_SIZE", "8192"))
rows <- as.integer(Sys.getenv("QUILVANE_BENCH_ROWS", "256"))
halo <- 12L
python <- "/usr/bin/python3"
input <- inputFile(size)

sh <- function(cmd, args) paste(suppressWarnings(system2(cmd, args, stdout = TRUE, stderr = TRUE)), collapse = " ")
cat("## read-path:", format(Sys.time(), tz = "UTC", usetz = TRUE), "\n")
cat(sprintf("nproc %s; %s; git %s; load %s\n", sh("nproc", character(0)), sh("taskset", c("-p", Sys.getpid())),
            sh("git", c("-C", dirname(script), "rev-parse", "--short", "HEAD")), sh("cat", "/proc/loadavg")))
cat(sprintf("quilvane %s, terra %s, GDAL %s; %d x %d, bands of %d rows, medians of %d rounds\n",
            utils::packageVersion("quilvane"), utils::packageVersion("terra"), terra::gdal(), size, size, rows, reps))

# ---- the peers, in their own processes ------------------------------------------
gdalProgram <- file.path(tempdir(), "read_path_gdal")
config <- function(flag) strsplit(sh("gdal-config", flag), " ")[[1]]
built <- nzchar(Sys.which("gdal-config")) &&
  system2("cc", c("-O2", "-o", gdalProgram, file.path(dirname(script), "read_path_gdal.c"), config("--cflags"),
                  config("--libs")), stdout = FALSE, stderr = FALSE) == 0
if (!built) cat("gdal: no C compiler or gdal-config here, no gdal rows\n")
withRasterio <- file.exists(python) && system2(python, c("-c", shQuote("import rasterio")), stdout = FALSE, stderr = FALSE) == 0
if (!withRasterio) cat("rasterio: /usr/bin/python3 has no rasterio, no rasterio rows\n")

# A peer's timings of `n` reads starting at row `first` (0-based), GDAL's
# cache at `cache` MB (NULL: GDAL's default): the open and the median of
# the reads after the fourth (the first four fill a cache of 64 MB, whose
# later reads reuse its blocks, as a worker's reads do).
peer <- function(command, args, first, cache, n = 8L) {
  env <- if (!is.null(cache)) sprintf("GDAL_CACHEMAX=%d", cache) else character(0)
  out <- system2(command, c(args, input, rows, n, first), stdout = TRUE, env = env)
  ms <- function(what) as.numeric(sub(sprintf("^%s ", what), "", grep(sprintf("^%s ", what), out, value = TRUE)))
  c(open = ms("open"), read = stats::median(ms("read")[-(1:4)]))
}

# ---- terra and quilvane, in this process ------------------------------------------
# A read's time, R's collections that its allocations set off included (a
# full one costs about 0.1 s with terra loaded: the medians leave out the
# rounds they fall in).
clock <- function(expr) {
  start <- proc.time()[["elapsed"]]
  force(expr)
  1000 * (proc.time()[["elapsed"]] - start)
}
reader <- terraReader(input)
ref <- reader$source$ref
openHandle <- function() quilvane:::openSource(ref)
slot <- if (utils::packageVersion("terra") >= "1.8-6") "pntr" else "ptr"

# Windows that no read of the last thousand rows read touched (GDAL's 64 MB
# hold 1024 strips of 8192 doubles): each read takes the next block of two
# bands and their halo.
nextRow <- local({
  row <- 1L
  function() {
    at <- row
    row <<- row + 2L * (rows + halo) + 40L
    if (row + 2L * (rows + halo) > size) row <<- 1L
    at
  }
})
cols <- seq_len(size)

terraRound <- function() {
  times <- c()
  times["open"] <- clock(raster <- terra::rast(input))
  times["readStart+readStop"] <- clock({ terra::readStart(raster); terra::readStop(raster) })
  times["handle open+close"] <- clock(openHandle()$close())
  terra::readStart(raster)
  object <- attr(raster, slot, exact = TRUE)
  row <- nextRow()
  times["cpp"] <- clock(cells <- object$readValues(row - 1, rows, 0, size))
  row <- nextRow()
  times["public"] <- clock(cells <- terra::readValues(raster, row = row, nrows = rows, col = 1, ncols = size))
  terra::readStop(raster)
  handle <- openHandle()
  row <- nextRow()
  times["rows"] <- clock(cells <- quilvane:::readWindow(handle, row:(row + rows - 1L), cols, byRow = TRUE))
  times["cached"] <- clock(cells <- quilvane:::readWindow(handle, row:(row + rows - 1L), cols, byRow = TRUE))
  # The next band down, with its halo: the band above's last halo rows are
  # its first ones.
  below <- (row + rows - halo):(row + 2L * rows + halo - 1L)
  times["halo"] <- clock(cells <- quilvane:::readWindow(handle, below, cols, byRow = TRUE))
  row <- nextRow()
  times["columns"] <- clock(cells <- quilvane:::readWindow(handle, row:(row + rows - 1L), cols))
  handle$close()
  # The columns as the reader made them before cellsByColumn: 1 MB of rows
  # at a time through terra::readValues(), turned by matrix(byrow = TRUE)
  # and assigned into the window.
  raster <- terra::rast(input)
  terra::readStart(raster)
  row <- nextRow()
  times["columns, 1 MB pieces"] <- clock({
    window <- matrix(0, rows, size)
    chunkRows <- max(1L, 131072L %/% size)
    for (first in seq.int(1L, by = chunkRows, length.out = ceiling(rows / chunkRows))) {
      n <- min(chunkRows, rows - first + 1L)
      piece <- terra::readValues(raster, row = row + first - 1L, nrows = n, col = 1, ncols = size)
      window[first:(first + n - 1L), ] <- matrix(piece, n, size, byrow = TRUE)
    }
  })
  terra::readStop(raster)
  rm(window, piece)
  rm(cells)
  times
}

# One warm-up round of each, not counted: the first rast() of a session
# loads PROJ's database, and the first reads grow GDAL's cache.
invisible(terraRound())
results <- list()
for (round in seq_len(reps)) {
  r <- list(terra = terraRound())
  for (cache in list(64L, NULL)) {
    label <- if (is.null(cache)) "default" else sprintf("%d MB", cache)
    if (built) r[[paste("gdal", label)]] <- peer(gdalProgram, character(0), nextRow() - 1L, cache)
    if (withRasterio) r[[paste("rasterio", label)]] <- peer(python, file.path(dirname(script), "read_path.py"), nextRow() - 1L, cache)
  }
  results[[round]] <- unlist(r)
}
# Consecutive bands with their halo, as the tiled blur reads them, in a
# copy of the input in LZW tiles of 512 x 512 (gdal_translate, made once
# beside the input): neighbouring bands share rows of tiles, which GDAL's
# cache keeps or decodes again.
tiledInput <- sub("\\.tif$", "-tiles512.tif", input)
if (!file.exists(tiledInput) && nzchar(Sys.which("gdal_translate"))) {
  system2("gdal_translate", c("-q", "-co", "TILED=YES", "-co", "BLOCKXSIZE=512", "-co", "BLOCKYSIZE=512",
                              "-co", "COMPRESS=LZW", input, paste0(tiledInput, ".partial.tif")))
  file.rename(paste0(tiledInput, ".partial.tif"), tiledInput)
}
if (file.exists(tiledInput)) {
  handle <- quilvane:::openSource(terraReader(tiledInput)$source$ref)
  bands <- vapply(seq_len(16L), function(b) {
    clock(cells <- quilvane:::readWindow(handle, (b * rows - halo + 1L):((b + 1L) * rows + halo), cols, byRow = TRUE))
  }, numeric(1))
  cache <- terra::gdalCache()
  handle$close()
}

table <- do.call(rbind, results)
medians <- apply(table, 2, stats::median)
cat(sprintf("\n%-36s %9s %9s %9s\n", "ms", "median", "min", "max"))
for (name in colnames(table)) {
  cat(sprintf("%-36s %9.1f %9.1f %9.1f\n", name, medians[[name]], min(table[, name]), max(table[, name])))
}
if (file.exists(tiledInput)) {
  cat(sprintf("\ntiles of 512 x 512: %d consecutive bands of %d rows and their halo, median %.1f ms (min %.1f, max %.1f); GDAL's cache %g MB while reading\n",
              length(bands), rows, stats::median(bands), min(bands), max(bands), cache))
}
cat("\nevery round:\n")
print(round(table, 1))
