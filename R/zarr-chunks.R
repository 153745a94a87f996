# The chunks of the Zarr form, cut from a band and packed by the native
# routine packZarrChunk (src/zarr_chunks.cpp), then compressed as
# by the array's codec; openSink.quilvane_zarr_chunks() writes them. The
# bytes are those of the cutting in R that the Zarr form did before
# (tests/testthat/test-zarr-chunks.R keeps it as the reference): the chunk's
# cells row by row, little-endian doubles or floats, missing values as NaN,
# a chunk at the result's right or bottom edge filled with NaN to its full
# size. The routine does in one pass what R did in four (pick the columns,
# fill, replace missing values, encode): about 2 ms of a 4096-wide chunk of
# 256 rows against 30-45 ms (bench/zarr-chunks.R).

# The bytes of the chunk of a band whose first column is `first`, as the
# file of that chunk holds them. `cells`, `rows` and `cols` are those of the
# Zarr sink's writeRows(): the band's cells row by row, a chunk's height of
# rows or fewer (the last band), across the whole result; `ref` is the
# sink's portable description (`chunks`, `ncol`, `size`, `codec`, `level`).
zarrChunkBytes <- function(cells, rows, first, ref) {
  bytes <- .Call(`_quilvane_packZarrChunk`, cells, as.integer(ref$ncol), length(rows), as.integer(first),
                 as.integer(ref$chunks[2]), as.integer(ref$chunks[1]), as.integer(ref$size))
  switch(ref$codec,
         none = bytes,
         zstd = qs2::zstd_compress_raw(bytes, ref$level),
         zlib = memCompress(bytes, "gzip"),
         stop(sprintf("unknown Zarr codec \"%s\"", ref$codec), call. = FALSE))
}

# Every chunk of a band, in the order of their column index j (0, 1, ...),
# named "i.j" as their files are, with the same arguments as the Zarr sink's
# writeRows() and its description `ref`.
zarrBandChunks <- function(cells, rows, cols, ref) {
  height <- ref$chunks[1]
  width <- ref$chunks[2]
  if (length(cells) != length(rows) * length(cols)) {
    stop(sprintf("%d cells are not rows %d..%d of %d columns", length(cells), rows[1], rows[length(rows)],
                 length(cols)), call. = FALSE)
  }
  if ((rows[1] - 1) %% height != 0 || length(rows) > height || length(cols) != ref$ncol || cols[1] != 1L) {
    stop(sprintf("rows %d..%d are not a row of Zarr chunks of %d rows across the result", rows[1],
                 rows[length(rows)], height), call. = FALSE)
  }
  i <- (rows[1] - 1) %/% height
  j <- seq_len(ceiling(ref$ncol / width)) - 1L
  chunks <- lapply(j, function(j) zarrChunkBytes(cells, rows, j * width + 1L, ref))
  names(chunks) <- sprintf("%d.%d", i, j)
  chunks
}
