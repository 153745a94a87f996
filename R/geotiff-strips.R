# The byte layer of the GeoTIFF writer: striped TIFFs read and patched as
# bytes, behind two entry points:
#   layOutStrips()  lays out an uncompressed GeoTIFF whose rows the workers
#                   write at fixed offsets;
#   joinStrips()    joins pieces compressed alike into one GeoTIFF by
#                   copying their strips behind one header.
# Both write the header through terra (GDAL), then point its strip arrays
# where the rows are. They check every tag they rely on and fail at the
# first surprise (a layout GDAL did not write as expected), and the writer
# then falls back to GDAL's own write of the pieces (terra-writer.R), so
# that a surprise is never an error of a run.
# Checked with terra 1.7.3 and GDAL 3.6.2: the headers GDAL writes for
# SPARSE_OK files, their StripOffsets and StripByteCounts entries (SHORT or
# LONG for empty strips, LONG8 in a BigTIFF), and the GDAL metadata tag
# 42112 of statistics written before any row.
byteLayerCheckedWith <- c(terra = "1.7.3", gdal = "3.6.2")

# Whether a TIFF of `dataBytes` of strips and `nStrips` strips must be a
# BigTIFF, as GDAL's BIGTIFF option says or, without one (IF_NEEDED,
# IF_SAFER), from the size of the whole file: the strips, every offset
# table and room for the header. The header holds two pairs of strip
# arrays: GDAL's own, written empty (StripOffsets as LONGs, StripByteCounts
# as SHORTs or LONGs), and the pair this layer appends and points the
# header at (LONGs), so up to 16 bytes per strip, all of it before the
# strips of a laid-out file (40e6 rows of 12 doubles, one per strip, end
# 6.4e8 bytes later than their data alone, past 2^32). GDAL refuses a
# classic uncompressed TIFF above 4.2e9 bytes, and the 32-bit offsets of a
# classic TIFF wrap past 2^32.
needsBigTiff <- function(bigtiff, dataBytes, nStrips) {
  if (identical(bigtiff, "YES")) return(TRUE)
  whole <- dataBytes + 4 * 4 * nStrips + 2^20
  if (identical(bigtiff, "NO")) {
    if (whole > 4.2e9) {
      stop(sprintf(paste("the option BIGTIFF=NO cannot hold this file (about %.3g bytes): a classic TIFF",
                         "ends at 4 GiB; remove the option or use BIGTIFF=YES"), whole), call. = FALSE)
    }
    return(FALSE)
  }
  whole > 4.2e9
}

# Creates the GeoTIFF without any cells (GDAL's SPARSE_OK), one row per
# strip, and gives every strip its place in one run of rows after the
# header: new StripOffsets and StripByteCounts arrays are appended and their
# directory entries pointed at them, since GDAL writes the empty arrays with
# the narrowest type that holds zeros. Returns the byte offset of row 1 and
# the checksum of the header up to it.
layOutStrips <- function(place, path, wopt, big) {
  raster <- placedRaster(place, 1, place$nrow)
  cellBytes <- 8
  # No cells are written, so there is no progress to show.
  wopt$progress <- 0
  wopt$gdal <- c(replaceOptions(wopt$gdal, c("COMPRESS", "BLOCKYSIZE", "SPARSE_OK", "BIGTIFF", "TILED")),
                 "COMPRESS=NONE", "BLOCKYSIZE=1", "SPARSE_OK=TRUE", if (big) "BIGTIFF=YES" else "BIGTIFF=NO")
  failOnWarning({
    terra::writeStart(raster, path, overwrite = TRUE, wopt = wopt)
    terra::writeStop(raster)
  }, sprintf("cannot write the header of %s", path), path, errors = TRUE)
  layout <- tiffLayout(path)
  value <- function(tag) layout$entries$value[layout$entries$tag == tag]
  if (!identical(layout$big, big) || any(c(322, 323) %in% layout$entries$tag) || !identical(value(259), 1) ||
      !identical(value(258), 64) || !identical(value(278), 1) ||
      !identical(layout$entries$count[layout$entries$tag == 273], as.numeric(place$nrow))) {
    stop(sprintf("GDAL did not lay out %s as uncompressed rows of doubles", path))
  }
  rowBytes <- place$ncol * cellBytes
  dataStart <- failOnWarning({
    dropStatistics(path, layout)
    pointStrips(path, layout, rep(rowBytes, place$nrow))
  }, sprintf("cannot lay out %s", path))
  # The file ends at the last row, whose bytes the workers fill in.
  con <- file(path, "r+b")
  failOnWarning({
    seek(con, dataStart + place$nrow * rowBytes - 1, rw = "write")
    writeBin(as.raw(0), con)
    close(con)
  }, sprintf("cannot lay out %s", path), path)
  list(dataStart = dataStart, headerHash = bytesHash(path, 0, dataStart))
}

# Writes one GeoTIFF from pieces compressed alike, without decoding them:
# GDAL writes the header with no strips (SPARSE_OK), the pieces are appended
# to it whole, and the header's strips point at the pieces' strips, each
# compressed on its own. The pieces' own headers stay in the file unread;
# they are a small part of it.
joinStrips <- function(files, target, place, wopt, bigtiff, copy = copyPiecesAt) {
  tables <- lapply(files, stripTable)
  counts <- unlist(lapply(tables, function(table) table$count))
  if (length(counts) != place$nrow) stop("the pieces do not hold one strip per row of the result")
  big <- needsBigTiff(bigtiff, sum(file.size(files)), length(counts))
  raster <- placedRaster(place, 1, place$nrow)
  wopt$progress <- 0
  wopt$gdal <- c(stripOptions(wopt$gdal), "SPARSE_OK=TRUE", if (big) "BIGTIFF=YES" else "BIGTIFF=NO")
  failOnWarning({
    terra::writeStart(raster, target, overwrite = TRUE, wopt = wopt)
    terra::writeStop(raster)
  }, sprintf("cannot write the header of %s", target), target, errors = TRUE)
  layout <- tiffLayout(target)
  # Compression, predictor, bits and sample format must be the pieces'.
  tags <- c(258, 259, 277, 317, 339)
  described <- function(entries) entries$value[match(tags, entries$tag)]
  if (!identical(layout$big, big) || !identical(described(layout$entries), described(tiffLayout(files[1])$entries))) {
    stop("the pieces are not encoded as the joined file would be")
  }
  failOnWarning(dropStatistics(target, layout), sprintf("cannot write the header of %s", target))
  # The pieces follow the header one after the other, each copied whole to
  # a place known before any is copied, so that copy() may copy them side
  # by side.
  sizes <- file.size(files)
  starts <- file.size(target) + c(0, cumsum(sizes))[seq_along(files)]
  copy(files, target, starts)
  expected <- starts[length(starts)] + sizes[length(sizes)]
  if (!identical(file.size(target), expected)) {
    cause <- writeFailureCause(target)
    stop(structure(class = c("quilvane_write_error", "error", "condition"),
                   list(message = sprintf("cannot copy the pieces into %s: %s", target,
                                          if (is.null(cause)) "the copy is short" else cause), call = NULL)))
  }
  offsets <- unlist(Map(function(table, start) start + table$offset, tables, starts), use.names = FALSE)
  failOnWarning(pointStrips(target, layout, counts, offsets), sprintf("cannot write the header of %s", target))
  invisible(target)
}

# Copies each file whole into `target` from byte `starts[k]` on; the target
# may be written by other processes elsewhere at once. A megabyte at a time:
# larger buffers are large allocations, which make R collect its garbage
# (16 MiB buffers copied 5 times slower than file.append(); 1 MiB ones at
# half its speed).
copyPiecesAt <- function(files, target, starts) {
  con <- file(target, "r+b")
  on.exit(close(con))
  for (k in seq_along(files)) {
    what <- sprintf("cannot copy %s into %s", files[k], target)
    failOnWarning({
      from <- file(files[k], "rb")
      seek(con, starts[k], rw = "write")
      repeat {
        bytes <- readBin(from, raw(), 2^20)
        if (length(bytes) == 0L) break
        writeBin(bytes, con)
      }
      close(from)
      flush(con)
    }, what, target)
  }
  invisible(target)
}

# Creation options for one row per strip, so that pieces and the joined file
# cut their strips at the same rows.
stripOptions <- function(gdal) {
  c(replaceOptions(gdal, c("BLOCKYSIZE", "SPARSE_OK", "BIGTIFF", "TILED", "NUM_THREADS")), "BLOCKYSIZE=1")
}

# Appends StripOffsets and StripByteCounts arrays for strips of the given
# sizes and points the directory entries at them. Without `offsets` the
# strips are to be laid one after the other from a 4096-byte boundary after
# the arrays; returns where the first strip starts.
pointStrips <- function(path, layout, counts, offsets = NULL) {
  n <- length(counts)
  wordBytes <- if (layout$big) 8 else 4
  arrays <- ceiling(file.size(path) / 16) * 16
  dataStart <- ceiling((arrays + 2 * n * wordBytes) / 4096) * 4096
  if (is.null(offsets)) offsets <- dataStart + c(0, cumsum(counts[-n]))
  con <- file(path, "r+b")
  on.exit(close(con))
  seek(con, arrays, rw = "write")
  writeBin(littleEndian(offsets, wordBytes), con)
  writeBin(littleEndian(counts, wordBytes), con)
  for (k in 1:2) {
    entry <- layout$entries[layout$entries$tag == c(273, 279)[k], ]
    if (nrow(entry) != 1L || entry$count != n) stop(sprintf("%s does not have %d strips", path, n))
    seek(con, entry$typeAt, rw = "write")
    writeBin(littleEndian(if (layout$big) 16 else 4, 2), con)
    seek(con, entry$valueAt, rw = "write")
    at <- arrays + (k - 1) * n * wordBytes
    writeBin(littleEndian(if (n == 1) c(offsets, counts)[k] else at, wordBytes), con)
  }
  dataStart
}

# GDAL stores the statistics of a raster in the header's metadata (tag
# 42112, an XML text). A header written before any row holds NaN for them,
# which readers would show as the file's range. The statistics items are
# blanked with spaces, which keeps the text's length and place, so that
# readers compute the statistics of the finished file instead.
dropStatistics <- function(path, layout) {
  entry <- layout$entries[layout$entries$tag == 42112 & layout$entries$type == 2, ]
  if (nrow(entry) != 1L) return(invisible(path))
  at <- if (entry$count <= (if (layout$big) 8 else 4)) entry$valueAt else entry$value
  con <- file(path, "r+b")
  on.exit(close(con))
  seek(con, at, rw = "read")
  bytes <- readBin(con, "raw", entry$count)
  text <- rawToChar(bytes[bytes != as.raw(0)])
  items <- gregexpr('<Item name="STATISTICS_[A-Z_]+"[^>]*>[^<]*</Item>', text)
  regmatches(text, items) <- list(strrep(" ", attr(items[[1]], "match.length")[items[[1]] > 0]))
  seek(con, at, rw = "write")
  writeBin(charToRaw(text), con)
  invisible(path)
}

# The offsets and sizes of a TIFF's strips.
stripTable <- function(path, layout = tiffLayout(path)) {
  con <- file(path, "rb")
  on.exit(close(con))
  values <- function(tag) {
    entry <- layout$entries[layout$entries$tag == tag, ]
    if (entry$count == 1) return(entry$value)
    size <- c(`3` = 2, `4` = 4, `16` = 8)[[as.character(entry$type)]]
    # Values that fit the field (two SHORTs in a TIFF, as GDAL writes the
    # byte counts of an uncompressed piece of two rows) stand in it.
    seek(con, if (entry$count * size <= (if (layout$big) 8 else 4)) entry$valueAt else entry$value)
    bytes <- matrix(as.numeric(readBin(con, "raw", entry$count * size)), size)
    colSums(bytes * 256^(seq_len(size) - 1))
  }
  data.frame(offset = values(273), count = values(279))
}

# The directory entries of the first image of a little-endian TIFF or
# BigTIFF: tag, type, count, the value (or offset of the values) and where
# the type and value fields lie in the file.
tiffLayout <- function(path) {
  con <- file(path, "rb")
  on.exit(close(con))
  unsigned <- function(bytes) {
    b <- readBin(con, "raw", bytes)
    sum(as.numeric(b) * 256^(seq_len(bytes) - 1))
  }
  if (!identical(readBin(con, "raw", 2L), charToRaw("II"))) stop(sprintf("%s is not a little-endian TIFF", path))
  big <- unsigned(2) == 43
  first <- if (big) {
    unsigned(4)
    unsigned(8)
  } else {
    unsigned(4)
  }
  wordBytes <- if (big) 8 else 4
  seek(con, first)
  n <- unsigned(if (big) 8 else 2)
  entries <- data.frame(tag = numeric(n), type = numeric(n), count = numeric(n), typeAt = numeric(n),
                        valueAt = numeric(n), value = numeric(n))
  for (i in seq_len(n)) {
    entries$tag[i] <- unsigned(2)
    entries$typeAt[i] <- seek(con)
    entries$type[i] <- unsigned(2)
    entries$count[i] <- unsigned(wordBytes)
    entries$valueAt[i] <- seek(con)
    # A short inline value sits in the low bytes of the field.
    field <- as.numeric(readBin(con, "raw", wordBytes))
    # A single SHORT or LONG sits in the low bytes of the field; anything
    # longer than the field is stored elsewhere, at the offset it holds.
    used <- if (entries$count[i] == 1 && entries$type[i] %in% c(3, 4)) 2 * (entries$type[i] - 2) else wordBytes
    entries$value[i] <- sum(field[seq_len(used)] * 256^(seq_len(used) - 1))
  }
  list(big = big, entries = entries)
}

# Whole numbers below 2^53 as unsigned little-endian integers of `bytes`.
littleEndian <- function(x, bytes) {
  digits <- vapply(seq_len(bytes) - 1, function(k) (x %/% 256^k) %% 256, numeric(length(x)))
  as.raw(t(matrix(digits, length(x), bytes)))
}

