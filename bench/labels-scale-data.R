# The synthetic segmentation of bench/labels-scale.R: a label image of
# Voronoi-like cells and a multi-band image of 16-bit channels, written
# once into a folder outside the repository and kept there.
#
#   Rscript bench/labels-scale-data.R [FOLDER]
# Environment (the defaults are the full size):
#   QUILVANE_SCALE_ROWS, QUILVANE_SCALE_COLS   image size (20000 x 22000);
#   QUILVANE_SCALE_CELLS                        number of cells (85000);
#   QUILVANE_SCALE_CHANNELS                     channels (8).
# FOLDER defaults to /work/bench-data/labels-ROWSxCOLS. It receives
#   labels.tif    INT4S, the cells numbered 1..CELLS in random order, 0 the
#                 background (each cell's outline, where the nearest and the
#                 next nearest seed are within a pixel of each other);
#   channels.tif  INT2U, CHANNELS bands, each a level per cell and channel
#                 plus uniform noise, band-interleaved so that a band is
#                 read without the others;
# both uncompressed, one row per strip (terra's layout), written band by
# band of rows. At the full size that is 1.8 GB and 7 GB: check
# `df -h` first.
#
# The cells: seeds on a jittered grid of about sqrt(CELLS) x sqrt(CELLS)
# places (the grid's shape follows the image's), each pixel given to its
# nearest seed among the nine places around its own; places beyond CELLS
# stay background, as holes among the cells.
suppressPackageStartupMessages(library(terra))
terraOptions(progress = 0)

rows <- as.integer(Sys.getenv("QUILVANE_SCALE_ROWS", "20000"))
cols <- as.integer(Sys.getenv("QUILVANE_SCALE_COLS", "22000"))
nCells <- as.integer(Sys.getenv("QUILVANE_SCALE_CELLS", "85000"))
nChannels <- as.integer(Sys.getenv("QUILVANE_SCALE_CHANNELS", "8"))
args <- commandArgs(trailingOnly = TRUE)
folder <- if (length(args) > 0L) args[1] else sprintf("/work/bench-data/labels-%dx%d", rows, cols)
dir.create(folder, recursive = TRUE, showWarnings = FALSE)

set.seed(20000)
gridRows <- max(1L, as.integer(round(sqrt(nCells * rows / cols))))
gridCols <- as.integer(ceiling(nCells / gridRows))
pitchY <- rows / gridRows
pitchX <- cols / gridCols
places <- gridRows * gridCols
# Seed of place (i, j), 0-based, at k = i + j * gridRows + 1.
seedY <- ((seq_len(places) - 1L) %% gridRows + 0.5 + runif(places, -0.35, 0.35)) * pitchY
seedX <- ((seq_len(places) - 1L) %/% gridRows + 0.5 + runif(places, -0.35, 0.35)) * pitchX
cellId <- sample.int(places)
cellId[cellId > nCells] <- 0L
levels <- matrix(round(runif((nCells + 1) * nChannels, 300, 50000)), nCells + 1)
levels[1L, ] <- 100

# The labels of rows `r` (1-based), row by row as terra writes them.
labelsOf <- function(r) {
  h <- length(r)
  y <- rep(r - 0.5, each = cols)
  x <- rep(seq_len(cols) - 0.5, times = h)
  gi <- rep(floor((r - 0.5) / pitchY), each = cols)
  gj <- rep(floor((seq_len(cols) - 0.5) / pitchX), times = h)
  best <- second <- rep(Inf, h * cols)
  bestPlace <- integer(h * cols)
  for (di in -1:1) for (dj in -1:1) {
    ci <- gi + di
    cj <- gj + dj
    valid <- ci >= 0 & ci < gridRows & cj >= 0 & cj < gridCols
    k <- ifelse(valid, ci + cj * gridRows + 1, 1)
    d2 <- (y - seedY[k])^2 + (x - seedX[k])^2
    d2[!valid] <- Inf
    nearer <- d2 < best
    second <- ifelse(nearer, best, pmin(second, d2))
    bestPlace[nearer] <- k[nearer]
    best[nearer] <- d2[nearer]
  }
  labels <- cellId[bestPlace]
  labels[sqrt(second) - sqrt(best) < 1] <- 0L
  labels
}

geometry <- function(layers) {
  rast(nrows = rows, ncols = cols, nlyrs = layers, xmin = 0, xmax = cols, ymin = 0, ymax = rows, crs = "EPSG:3857")
}
labelsPath <- file.path(folder, "labels.tif")
channelsPath <- file.path(folder, "channels.tif")
options <- c("COMPRESS=NONE", "BIGTIFF=YES")
labelRaster <- geometry(1L)
names(labelRaster) <- "cell"
channelRaster <- geometry(nChannels)
names(channelRaster) <- sprintf("ch%d", seq_len(nChannels))
writeStart(labelRaster, paste0(labelsPath, ".partial.tif"), overwrite = TRUE,
           wopt = list(datatype = "INT4S", gdal = options, NAflag = -2147483648))
writeStart(channelRaster, paste0(channelsPath, ".partial.tif"), overwrite = TRUE,
           wopt = list(datatype = "INT2U", gdal = c(options, "INTERLEAVE=BAND"), NAflag = 65535))

started <- proc.time()[["elapsed"]]
bandRows <- 200L
for (first in seq(1L, rows, by = bandRows)) {
  r <- first:min(rows, first + bandRows - 1L)
  labels <- labelsOf(r)
  writeValues(labelRaster, labels, first, length(r))
  channels <- vapply(seq_len(nChannels), function(k) {
    pmin(levels[labels + 1L, k] + floor(runif(length(labels), 0, 2000)), 65534)
  }, numeric(length(labels)))
  writeValues(channelRaster, channels, first, length(r))
  if (first %% 2000L == 1L) cat(sprintf("rows %d of %d, %.0f s\n", max(r), rows, proc.time()[["elapsed"]] - started))
}
labelRaster <- writeStop(labelRaster)
channelRaster <- writeStop(channelRaster)
file.rename(paste0(labelsPath, ".partial.tif"), labelsPath)
file.rename(paste0(channelsPath, ".partial.tif"), channelsPath)
writeLines(c(sprintf("rows %d", rows), sprintf("cols %d", cols), sprintf("cells %d", nCells),
             sprintf("channels %d", nChannels), sprintf("grid %d x %d", gridRows, gridCols)),
           file.path(folder, "made.txt"))
cat(sprintf("%s: %d x %d, %d cells on a %d x %d grid, %d channels, %.0f s\n", folder, rows, cols, nCells,
            gridRows, gridCols, nChannels, proc.time()[["elapsed"]] - started))
