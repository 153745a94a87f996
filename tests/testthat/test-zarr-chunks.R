# The chunks of the Zarr form packed by the native routine: zarrBandChunks()
# and zarrChunkBytes() give, chunk by chunk, the bytes of the cutting in R
# the Zarr sink did before (kept below as the reference), and the sink
# writes them, for full chunks and for partial ones
# at the right and bottom edges, for every codec and both cell types.

# The sink's description for a result of `ncol` columns in chunks of
# `chunks` (rows, columns), as sinkBegin() gives it, writing under `dir`.
chunkRef <- function(dir, ncol, chunks, size, codec, level = 1L) {
  dir.create(file.path(dir, "out.zarr", "out"), recursive = TRUE, showWarnings = FALSE)
  structure(list(storeDir = dir, array = file.path("out.zarr", "out"), chunks = chunks, ncol = ncol,
                 size = size, codec = codec, level = level),
            class = "quilvane_zarr_chunks")
}

# The reference: the cutting in R of the Zarr form before the native
# routine. A band of `nrows` rows across the result (its cells row by row)
# cut into its row of chunks, left to right, each chunk's cells row by row
# as little-endian numbers of ref$size bytes, NaN for a missing value, a
# chunk at the right or bottom edge filled to its full size with NaN, then
# compressed by the array's codec; named "i.j" as their files are.
referenceChunks <- function(cells, rows, ref) {
  nrows <- length(rows)
  height <- ref$chunks[1]
  width <- ref$chunks[2]
  bytesOf <- function(chunk) {
    if (anyNA(chunk)) chunk[is.na(chunk)] <- NaN
    bytes <- writeBin(chunk, raw(), size = ref$size, endian = "little")
    switch(ref$codec, none = bytes, zstd = qs2::zstd_compress_raw(bytes, ref$level),
           zlib = memCompress(bytes, "gzip"))
  }
  j <- seq_len(ceiling(ref$ncol / width)) - 1L
  chunks <- lapply(j, function(j) {
    first <- j * width + 1L
    last <- min(ref$ncol, first + width - 1L)
    picked <- cells[rep((seq_len(nrows) - 1) * ref$ncol, each = last - first + 1L) + (first:last)]
    full <- matrix(NaN, width, height)
    full[seq_len(last - first + 1L), seq_len(nrows)] <- picked
    bytesOf(as.vector(full))
  })
  names(chunks) <- sprintf("%d.%d", (rows[1] - 1) %/% height, j)
  chunks
}

# The files the sink's writeRows() writes for one band, by chunk name.
writtenChunks <- function(ref, cells, rows) {
  sink <- openSink(ref, list(rowOffset = rows[1] - 1, nrow = length(rows), firstBand = 1L))
  sink$writeRows(cells, rows, seq_len(ref$ncol))
  folder <- file.path(ref$storeDir, ref$array)
  names <- list.files(folder)
  stats::setNames(lapply(file.path(folder, names), function(f) readBin(f, "raw", file.size(f))), names)
}

test_that("every chunk has the bytes of the cutting in R, and the sink writes them", {
  set.seed(11)
  special <- c(NA, NaN, -NaN, Inf, -Inf, -0, 2^-1074, 1e300, -1e-300, .Machine$double.xmax, 1 / 3)
  band <- function(nrow, ncol) {
    x <- matrix(cumsum(stats::runif(nrow * ncol)) / 7, ncol, nrow)
    n <- min(length(x), length(special))
    x[sample(length(x), n)] <- special[seq_len(n)]
    x
  }
  codecs <- c("none", "zlib", if (requireNamespace("qs2", quietly = TRUE)) "zstd")
  shapes <- list(
    # rows of the band, columns of the result, chunk rows and columns
    list(name = "one full-width chunk", rows = 1:6, ncol = 9, chunks = c(6L, 9L)),
    list(name = "the last band, shorter than a chunk", rows = 13:16, ncol = 9, chunks = c(6L, 9L)),
    list(name = "chunks narrower than the result", rows = 7:12, ncol = 12, chunks = c(6L, 4L)),
    list(name = "a partial chunk at the right edge", rows = 1:6, ncol = 10, chunks = c(6L, 4L)),
    list(name = "partial at the right and bottom edges", rows = 7:9, ncol = 10, chunks = c(6L, 4L)),
    list(name = "one row, one column of chunk", rows = 3L, ncol = 3, chunks = c(1L, 1L))
  )
  cases <- expand.grid(shape = seq_along(shapes), codec = codecs, size = c(8L, 4L), matrix = c(TRUE, FALSE),
                       stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    shape <- shapes[[case$shape]]
    dir <- tempfile("chunks-")
    ref <- chunkRef(dir, shape$ncol, shape$chunks, case$size, case$codec)
    cells <- band(length(shape$rows), shape$ncol)
    # The band as the blur hands it over (one column per row) or as a plain
    # vector of the same cells.
    if (!case$matrix) dim(cells) <- NULL
    label <- sprintf("%s, %s, size %d, %s", shape$name, case$codec, case$size, if (case$matrix) "matrix" else "vector")
    expected <- referenceChunks(cells, shape$rows, ref)
    observed <- zarrBandChunks(cells, shape$rows, seq_len(shape$ncol), ref)
    expect_identical(observed, expected, label = label)
    written <- writtenChunks(ref, cells, shape$rows)
    expect_identical(written[order(names(written))], expected[order(names(expected))], label = label)
    first <- (seq_along(observed) - 1L) * shape$chunks[2] + 1L
    expect_identical(lapply(first, function(f) zarrChunkBytes(cells, shape$rows, f, ref)), unname(observed),
                     label = label)
    unlink(dir, recursive = TRUE)
  }
})

test_that("a packed chunk is its cells in C order, NaN for missing values and for fill", {
  # Two rows of three columns; the chunk of columns 2..4 of a 3-row chunk:
  # columns 2, 3 and fill, then a row of fill.
  cells <- c(1, NA, 3, -0, 5, Inf)
  packed <- .Call("_quilvane_packZarrChunk", cells, 3L, 2L, 2L, 3L, 3L, 8L)
  expect_identical(bits(readBin(packed, "double", 9, endian = "little")),
                   bits(c(NaN, 3, NaN, 5, Inf, NaN, NaN, NaN, NaN)))
  # Floats: the double rounded to nearest; beyond the float range, infinite.
  packed <- .Call("_quilvane_packZarrChunk", c(1 / 3, 1e300, -1e-50, NA), 2L, 2L, 1L, 2L, 2L, 4L)
  expect_identical(packed, writeBin(c(1 / 3, 1e300, -1e-50, NaN), raw(), size = 4L, endian = "little"))
  expect_identical(cells, c(1, NA, 3, -0, 5, Inf))
})

test_that("cells and shapes that do not fit are refused, naming the argument", {
  pack <- function(cells = as.double(1:6), ncol = 3L, nrow = 2L, first = 1L, width = 3L, height = 2L, size = 8L) {
    .Call("_quilvane_packZarrChunk", cells, ncol, nrow, first, width, height, size)
  }
  cases <- list(
    list(quote(pack(cells = as.double(1:5))), "cells (length 5) are not 2 rows of 3 columns"),
    list(quote(pack(nrow = 3L, height = 3L)), "cells (length 6) are not 3 rows of 3 columns"),
    list(quote(pack(nrow = 3L)), "nrow must be a whole number from 0 to height"),
    list(quote(pack(nrow = -1L)), "nrow must be a whole number from 0 to height"),
    list(quote(pack(first = 4L)), "first must be a column from 1 to ncol"),
    list(quote(pack(first = 0L)), "first must be a column from 1 to ncol"),
    list(quote(pack(ncol = 0L)), "ncol must be a whole number from 1 to 2^31 - 1"),
    list(quote(pack(width = 0L)), "width must be a whole number from 1 to 2^31 - 1"),
    list(quote(pack(height = NA_integer_)), "height must be a whole number from 1 to 2^31 - 1"),
    list(quote(pack(size = 2L)), "size must be 4 or 8")
  )
  for (case in cases) {
    expect_identical(conditionMessage(catchCondition(eval(case[[1]]))), case[[2]], label = deparse(case[[1]]))
  }
  ref <- list(ncol = 3L, chunks = c(2L, 3L), size = 8L, codec = "none")
  expect_error(zarrBandChunks(as.double(1:6), 2:3, 1:3, ref),
               "rows 2..3 are not a row of Zarr chunks of 2 rows across the result", fixed = TRUE)
  expect_error(zarrBandChunks(as.double(1:5), 1:2, 1:3, ref), "5 cells are not rows 1..2 of 3 columns", fixed = TRUE)
})
