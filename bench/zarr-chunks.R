# One band of the Zarr form, cut into chunks, encoded, compressed and
# written: the chunks cut and encoded in R (the sink's writeRows() before
# the native packing, kept below as `inR`) against the sink's writeRows()
# of today, which packs them through zarrBandChunks() (the native routine
# packZarrChunk), then writes and renames them the same way. A band of 256 rows of
# 8192 doubles (two chunks of 4096 columns, 16 MiB), smooth as a blur's
# result, and the last band of a result (100 rows, the chunks filled), per
# codec. The chunks go to /dev/shm so that the disk does not count. One
# core: run pinned, e.g.
#   taskset -c 12 Rscript bench/zarr-chunks.R
# Environment: QUILVANE_BENCH_ROUNDS (default 7), QUILVANE_BENCH_COLS (8192).

suppressPackageStartupMessages(library(quilvane))
rounds <- as.integer(Sys.getenv("QUILVANE_BENCH_ROUNDS", "7"))
ncol <- as.integer(Sys.getenv("QUILVANE_BENCH_COLS", "8192"))
height <- 256L
width <- quilvane:::zarrChunkCols(ncol)
cores <- as.integer(system("nproc", intern = TRUE))
codecs <- c("zstd", "zlib", "none")

set.seed(1)
smooth <- function(nrow) {
  x <- matrix(stats::runif(ncol * nrow), ncol, nrow)
  # Cells of a blur's result vary slowly: a running mean along each row.
  x <- apply(x, 2, function(v) stats::filter(v, rep(1 / 9, 9), circular = TRUE))
  x
}
bands <- list(full = list(cells = smooth(height), rows = seq_len(height)),
              last = list(cells = smooth(100L), rows = height * 3L + seq_len(100L)))

dir <- tempfile("zarr-chunks-", tmpdir = if (dir.exists("/dev/shm")) "/dev/shm" else tempdir())
refOf <- function(codec) {
  dir.create(file.path(dir, "out.zarr", "out"), recursive = TRUE, showWarnings = FALSE)
  structure(list(storeDir = dir, array = file.path("out.zarr", "out"), chunks = c(height, width), ncol = ncol,
                 size = 8L, codec = codec, level = 1L), class = "quilvane_zarr_chunks")
}

# The cutting in R: each chunk's columns picked from the band's cells in
# one copy, a chunk at the edge filled with NaN, missing values as NaN,
# the bytes little-endian, compressed, written and renamed.
inR <- function(ref, band) {
  cells <- band$cells
  rows <- band$rows
  i <- (rows[1] - 1) %/% height
  for (j in seq_len(ceiling(ref$ncol / width)) - 1L) {
    first <- j * width + 1L
    last <- min(ref$ncol, first + width - 1L)
    chunk <- if (width == ref$ncol) cells else {
      cells[rep((seq_along(rows) - 1) * ref$ncol, each = last - first + 1L) + (first:last)]
    }
    if (last - first + 1L < width || length(rows) < height) {
      full <- matrix(NaN, width, height)
      full[seq_len(last - first + 1L), seq_along(rows)] <- chunk
      chunk <- full
    }
    chunk <- as.vector(chunk)
    if (anyNA(chunk)) chunk[is.na(chunk)] <- NaN
    bytes <- writeBin(chunk, raw())
    packed <- switch(ref$codec, none = bytes, zstd = qs2::zstd_compress_raw(bytes, ref$level),
                     zlib = memCompress(bytes, "gzip"))
    temporary <- file.path(ref$storeDir, ref$array, sprintf(".%d.%d.%d.part", i, j, Sys.getpid()))
    writeBin(packed, temporary)
    file.rename(temporary, file.path(ref$storeDir, ref$array, sprintf("%d.%d", i, j)))
  }
}

packed <- function(ref, band) {
  sink <- quilvane:::openSink.quilvane_zarr_chunks(ref, list())
  sink$writeRows(band$cells, band$rows, seq_len(ncol))
}

packOnly <- function(ref, band) {
  for (j in seq_len(ceiling(ncol / width)) - 1L) {
    .Call("_quilvane_packZarrChunk", band$cells, ncol, length(band$rows), j * width + 1L, width, height, 8L)
  }
}

ways <- list(`in R` = inR, packed = packed, `pack only` = packOnly)
results <- list()
for (round in seq_len(rounds)) {
  for (codec in codecs) {
    ref <- refOf(codec)
    for (bandName in names(bands)) {
      for (way in names(ways)) {
        if (way == "pack only" && codec != "none") next
        gc(verbose = FALSE)
        t <- system.time(ways[[way]](ref, bands[[bandName]]))[["elapsed"]]
        results[[length(results) + 1L]] <- data.frame(codec = codec, band = bandName, way = way, seconds = t)
      }
    }
  }
}
unlink(dir, recursive = TRUE)
all <- do.call(rbind, results)
table <- aggregate(seconds ~ codec + band + way, all, median)
table$ms <- round(table$seconds * 1000, 1)
table$seconds <- NULL
cat(sprintf("Zarr chunks of one band, %d x %d doubles (chunks %d x %d); medians of %d rounds; cores %d (nproc)\n",
            height, ncol, height, width, rounds, cores))
print(table[order(table$codec, table$band, table$way), ], row.names = FALSE)
