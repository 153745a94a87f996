# The byte layer of the GeoTIFF writer: striped TIFFs read and patched as
# bytes, behind two entry points:
#   layOutStrips()  lays out an uncompressed GeoTIFF whose rows the workers
#                   write at fixed offsets;
#   joinStrips()    joins pieces compressed alike into one GeoTIFF by
#                   copying their strips behind one header.
# Both write the header through terra (GDAL), then point its strip arrays
# where the rows are. They check every tag they rely on and fail at the
# first surprise (a layout GDAL did not write as expected), and the writer
# then falls back to GDAL's own write of the pieces (the laid-out form to
# the fallback of R/write-forms.R's table, before any band; the joined form
# at its join, R/write-joined.R), so that a surprise is never an error of a
# run.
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

# Creates the GeoTIFF without any cells (GDAL's SPARSE_OK), in strips of
# `stripRows` rows, and gives every strip its place in one run of rows after
# the header, so that row r starts (r - 1) rows after row 1 whatever strip
# it is in: new StripOffsets and StripByteCounts arrays are appended and
# their directory entries pointed at them, since GDAL writes the empty
# arrays with the narrowest type that holds zeros. Returns the byte offset
# of row 1 and the checksum of the header up to it.
layOutStrips <- function(place, path, wopt, big, stripRows = defaultStripRows(place$nrow, place$ncol, 8)) {
  raster <- placedRaster(place, 1, place$nrow)
  cellBytes <- 8
  # No cells are written, so there is no progress to show.
  wopt$progress <- 0
  wopt$gdal <- c(replaceOptions(wopt$gdal, c("COMPRESS", "BLOCKYSIZE", "SPARSE_OK", "BIGTIFF", "TILED")),
                 "COMPRESS=NONE", sprintf("BLOCKYSIZE=%d", as.integer(stripRows)), "SPARSE_OK=TRUE",
                 if (big) "BIGTIFF=YES" else "BIGTIFF=NO")
  nStrips <- ceiling(place$nrow / stripRows)
  failOnWarning({
    terra::writeStart(raster, path, overwrite = TRUE, wopt = wopt)
    terra::writeStop(raster)
  }, sprintf("cannot write the header of %s", path), path, errors = TRUE)
  layout <- tiffLayout(path)
  value <- function(tag) layout$entries$value[layout$entries$tag == tag]
  if (!identical(layout$big, big) || any(c(322, 323) %in% layout$entries$tag) || !identical(value(259), 1) ||
      !identical(value(258), 64) || !identical(value(278), as.numeric(stripRows)) ||
      !identical(layout$entries$count[layout$entries$tag == 273], as.numeric(nStrips))) {
    stop(sprintf("GDAL did not lay out %s as uncompressed strips of %d rows of doubles", path, as.integer(stripRows)))
  }
  rowBytes <- place$ncol * cellBytes
  rows <- pmin(stripRows, place$nrow - (seq_len(nStrips) - 1) * stripRows)
  dataStart <- failOnWarning({
    dropStatistics(path, layout)
    pointStrips(path, layout, rows * rowBytes)
  }, sprintf("cannot lay out %s", path))
  # The file ends at the last row, whose bytes the workers fill in.
  withFile(path, "r+b", function(con) failOnWarning({
    seek(con, dataStart + place$nrow * rowBytes - 1, rw = "write")
    writeBin(as.raw(0), con)
    close(con)
  }, sprintf("cannot lay out %s", path), path))
  list(dataStart = dataStart, headerHash = bytesHash(path, 0, dataStart))
}

# GDAL's strip height for a striped GeoTIFF when it is not told one, as
# terra::writeRaster() writes its files: strips of about 8 KiB (libtiff's
# default strip size), at least one row and at most the raster's rows.
# Measured with GDAL 3.6.2 on writeRaster()'s files of every cell type
# (uncompressed and LZW alike): floor(8192 / bytes of a row), so that 10
# doubles a row give strips of 102 rows, 100 bytes 81, 1000 bytes 8, 8192
# bytes or more 1.
defaultStripRows <- function(nrow, ncol, cellBytes) {
  as.integer(max(1, min(nrow, floor(8192 / (ncol * cellBytes)))))
}

cellBytes <- function(datatype) {
  c(INT1U = 1, INT1S = 1, INT2U = 2, INT2S = 2, INT4U = 4, INT4S = 4, INT8U = 8, INT8S = 8, FLT4S = 4,
    FLT8S = 8)[[datatype]]
}

# Writes one GeoTIFF from pieces compressed alike, without decoding them:
# GDAL writes the header with no strips (SPARSE_OK), the pieces' strips are
# copied behind it, and the header's strips point at them, each compressed
# on its own. The file's strips are `stripRows` high; each piece is written
# with strips of that height from the strip boundary at or above its first
# row (the rows above its own filled with NA), so that every strip of a
# piece that holds only its own rows is a strip of the file. A strip that
# holds the rows of two or more pieces (where a piece starts or ends inside
# it) is written anew from the rows the pieces hold, as a file of that one
# strip with the same options. `pieces` gives each piece's file (in the
# target's directory) and its rows of the result, `rows` (0-based first,
# and the end).
#
# `ahead` is what placeAhead() copied into the target while the run went
# on: the header and the ranges of the first pieces, at the places this
# join gives them. Where they are the join's own first ranges, at the same
# places behind a header of the same size, they stay, and only the rest is
# copied; otherwise the header is written anew and everything copied.
# copy(files, target, starts, from, sizes, placed) copies the ranges left,
# `placed` naming the pieces whose ranges are in place already.
joinStrips <- function(pieces, target, place, wopt, bigtiff, stripRows,
                       copy = function(files, target, starts, from, sizes, placed) {
                         copyPiecesAt(files, target, starts, from, sizes)
                       }, ahead = NULL) {
  files <- file.path(dirname(target), vapply(pieces, function(piece) piece$file, character(1)))
  first <- vapply(pieces, function(piece) piece$rows[1], numeric(1))
  end <- vapply(pieces, function(piece) piece$rows[2], numeric(1))
  if (!identical(first, c(0, end[-length(end)])) || end[length(end)] != place$nrow) {
    stop("the pieces do not hold the rows of the result one after the other")
  }
  nStrips <- ceiling(place$nrow / stripRows)
  stripEnd <- function(k) min((k + 1) * stripRows, place$nrow)
  # The source of every strip of the file: a piece's strip, or NA where it
  # is written anew.
  from <- data.frame(file = rep(NA_character_, nStrips), offset = NA_real_, count = NA_real_)
  for (p in seq_along(pieces)) {
    top <- floor(first[p] / stripRows)
    # A piece placed ahead was read then, and is as it was (checkPlacedAhead()).
    table <- ahead$tables[[files[p]]] %||% stripTable(files[p])
    if (nrow(table) != ceiling(end[p] / stripRows) - top) {
      stop(sprintf("the piece %s does not hold strips of %d rows from row %.0f on", basename(files[p]), stripRows,
                   top * stripRows))
    }
    k <- top + seq_len(nrow(table)) - 1
    own <- k * stripRows >= first[p] & vapply(k, stripEnd, numeric(1)) <= end[p]
    from$file[k[own] + 1] <- files[p]
    from$offset[k[own] + 1] <- table$offset[own]
    from$count[k[own] + 1] <- table$count[own]
  }
  shared <- which(is.na(from$file)) - 1
  stripWopt <- wopt
  stripWopt$gdal <- c(stripOptions(wopt$gdal, stripRows), "BIGTIFF=NO")
  stripWopt$progress <- 0
  strips <- file.path(dirname(target), "strip-0.tif")
  if (length(shared) > 0L) {
    writeSharedStrips(strips, files, first, end, shared, stripRows, place, stripWopt)
    table <- stripTable(strips)
    if (nrow(table) != length(shared)) stop("GDAL did not write the shared rows as one strip per strip of the file")
    from$file[shared + 1] <- strips
    from$offset[shared + 1] <- table$offset
    from$count[shared + 1] <- table$count
  }
  # Runs of strips that lie one after the other in one file are copied as
  # one range; the pieces' own headers are left behind.
  run <- cumsum(c(TRUE, from$file[-1] != from$file[-nStrips] |
                    from$offset[-1] != from$offset[-nStrips] + from$count[-nStrips]))
  ranges <- data.frame(file = from$file[!duplicated(run)], from = tapply(from$offset, run, min),
                       size = tapply(from$offset + from$count, run, max) - tapply(from$offset, run, min))
  big <- needsBigTiff(bigtiff, sum(ranges$size), nStrips)
  # The ranges follow the header one after the other, each copied to a
  # place known before any is copied, so that copy() may copy them side by
  # side.
  startsBehind <- function(headerSize) headerSize + c(0, cumsum(ranges$size))[seq_len(nrow(ranges))]
  done <- rangesInPlace(ahead, ranges, big, startsBehind)
  if (done == 0L) {
    layout <- writeJoinedHeader(target, place, wopt, big, stripRows)
    headerSize <- file.size(target)
  } else {
    layout <- tiffLayout(target)
    headerSize <- ahead$headerSize
  }
  checkJoinedHeader(layout, big, files[1], stripRows)
  starts <- startsBehind(headerSize)
  left <- setdiff(seq_len(nrow(ranges)), seq_len(done))
  copy(ranges$file[left], target, starts[left], ranges$from[left], ranges$size[left],
       unique(ranges$file[seq_len(done)]))
  expected <- starts[length(starts)] + ranges$size[nrow(ranges)]
  if (!identical(file.size(target), expected)) {
    cause <- writeFailureCause(target)
    stop(structure(class = c("quilvane_write_error", "error", "condition"),
                   list(message = sprintf("cannot copy the pieces into %s: %s", target,
                                          if (is.null(cause)) "the copy is short" else cause), call = NULL)))
  }
  offsets <- starts[run] + from$offset - ranges$from[run]
  failOnWarning(pointStrips(target, layout, from$count, offsets), sprintf("cannot write the header of %s", target))
  unlink(strips)
  invisible(target)
}

# The header of the joined file, as GDAL writes it with no strips
# (SPARSE_OK), its statistics dropped; its layout.
writeJoinedHeader <- function(target, place, wopt, big, stripRows) {
  raster <- placedRaster(place, 1, place$nrow)
  wopt$progress <- 0
  wopt$gdal <- c(stripOptions(wopt$gdal, stripRows), "SPARSE_OK=TRUE", if (big) "BIGTIFF=YES" else "BIGTIFF=NO")
  failOnWarning({
    terra::writeStart(raster, target, overwrite = TRUE, wopt = wopt)
    terra::writeStop(raster)
  }, sprintf("cannot write the header of %s", target), target, errors = TRUE)
  layout <- tiffLayout(target)
  failOnWarning(dropStatistics(target, layout), sprintf("cannot write the header of %s", target))
  layout
}

# Compression, predictor, bits, sample format and strip height must be
# the pieces'.
checkJoinedHeader <- function(layout, big, piece, stripRows) {
  tags <- c(258, 259, 277, 317, 339)
  described <- function(entries) entries$value[match(tags, entries$tag)]
  if (!identical(layout$big, big) || !identical(described(layout$entries), described(tiffLayout(piece)$entries)) ||
      !identical(layout$entries$value[layout$entries$tag == 278], as.numeric(stripRows))) {
    stop("the pieces are not encoded as the joined file would be")
  }
  invisible(TRUE)
}

# How many of the join's first ranges placeAhead() put in place: all those
# it placed when they are the join's own (the same files, bytes and places
# behind a header of the same kind and size), else none.
rangesInPlace <- function(ahead, ranges, big, startsBehind) {
  placed <- ahead$ranges
  if (is.null(placed) || nrow(placed) == 0L || !identical(ahead$big, big) || nrow(placed) > nrow(ranges)) return(0L)
  k <- seq_len(nrow(placed))
  same <- identical(unname(ranges$file[k]), placed$file) && identical(as.numeric(ranges$from[k]), placed$from) &&
    identical(as.numeric(ranges$size[k]), placed$size) &&
    identical(as.numeric(startsBehind(ahead$headerSize)[k]), placed$start)
  if (same) nrow(placed) else 0L
}

# ---- the join ahead of the finish ----------------------------------------------------

# While the run goes on, the pieces that follow, from the top of the file
# down, the ones already copied (`pieces`: the batches' pieces in batch
# order, NULL for those not ended yet) have their strips copied into the
# joined file `target` behind its header, checked against their records as
# the join checks them, so that the finish copies only what is left
# (joinStrips()). It places a piece only where its rows begin at the
# file's strip boundary and end at one (or at the last row), so that every
# strip it holds is its own, and only where the file is sure to be a
# classic TIFF or a BigTIFF whatever the pieces' sizes (the header is
# written before they are known), and never under a file size limit.
# `ahead` is the state so far (NULL before the first piece), returned with
# what was placed; `off`, when set, says why placing stopped.
placeAhead <- function(ahead, pieces, target, place, wopt, bigtiff, stripRows) {
  if (!is.null(ahead$off)) return(ahead)
  if (is.null(ahead)) {
    # A write past the file size limit (ulimit -f) ends the process that
    # makes it: the pieces are then joined by the workers at the finish, so
    # that the limit ends a worker, which the run reports, and never the
    # calling session.
    if (is.finite(fileSizeLimit())) return(list(off = "a file size limit is set"))
    big <- sureBigTiff(bigtiff, place, wopt$datatype, stripRows)
    if (is.na(big)) return(list(off = "the file may or may not need a BigTIFF"))
    # A kept file of an earlier run is written over: nothing of it is
    # trusted.
    layout <- writeJoinedHeader(target, place, wopt, big, stripRows)
    ahead <- list(big = big, layout = layout, headerSize = file.size(target), rows = 0, placed = 0L, stamps = list(),
                  tables = list(),
                  ranges = data.frame(file = character(0), from = numeric(0), size = numeric(0), start = numeric(0),
                                      stringsAsFactors = FALSE))
  }
  while (ahead$placed < length(pieces) && !is.null(pieces[[ahead$placed + 1L]])) {
    piece <- pieces[[ahead$placed + 1L]]
    rows <- piece$rows
    if (!identical(as.numeric(rows[1]), ahead$rows) || rows[1] %% stripRows != 0 ||
        (rows[2] %% stripRows != 0 && rows[2] != place$nrow)) {
      ahead$off <- "a piece that shares a strip with the next"
      return(ahead)
    }
    file <- file.path(dirname(target), piece$file)
    if (ahead$placed == 0L) checkJoinedHeader(ahead$layout, ahead$big, file, stripRows)
    # Taken before anything of the piece is read: a write after it shows.
    stamp <- fileStamp(file)
    table <- stripTable(file)
    if (nrow(table) != ceiling(rows[2] / stripRows) - rows[1] / stripRows) {
      stop(sprintf("the piece %s does not hold strips of %d rows from row %.0f on", basename(file), stripRows, rows[1]))
    }
    run <- cumsum(c(TRUE, table$offset[-1] != table$offset[-nrow(table)] + table$count[-nrow(table)]))
    from <- as.numeric(tapply(table$offset, run, min))
    size <- as.numeric(tapply(table$offset + table$count, run, max)) - from
    end <- ahead$headerSize + sum(ahead$ranges$size)
    start <- end + c(0, cumsum(size))[seq_along(size)]
    copyPiecesAt(rep(file, length(size)), target, start, from, size, checked = stats::setNames(list(piece), file))
    if (!identical(file.size(target), end + sum(size))) stop(sprintf("the copy of %s into %s is short", file, target))
    ahead$ranges <- rbind(ahead$ranges, data.frame(file = file, from = from, size = size, start = start,
                                                   stringsAsFactors = FALSE))
    ahead$stamps[[file]] <- list(piece = piece, stamp = stamp)
    ahead$tables[[file]] <- table
    ahead$rows <- as.numeric(rows[2])
    ahead$placed <- ahead$placed + 1L
  }
  ahead
}

# The size and the times of last change of a file (to the nanosecond where
# the file system keeps them): a write changes its ctime at least.
fileStamp <- function(path) {
  info <- file.info(path, extra_cols = FALSE)
  c(size = info$size, mtime = as.numeric(info$mtime), ctime = as.numeric(info$ctime))
}

# At the finish, the pieces placed ahead are as they were when they were
# read for their copy and check: the same size and times of change, or
# else, where a write touched them, the checksum of their record. A piece
# that changed is refused as the join refuses it (quilvane_piece_changed),
# although the file holds the bytes it had, so that the finish tells every
# piece that changed before it.
checkPlacedAhead <- function(ahead) {
  for (file in names(ahead$stamps)) {
    kept <- ahead$stamps[[file]]
    if (identical(fileStamp(file), kept$stamp)) next
    piece <- kept$piece
    size <- file.size(file)
    if (is.na(size) || size < piece$offset + piece$size ||
        !identical(bytesHash(file, piece$offset, piece$size), piece$hash)) {
      stop(pieceChanged(basename(file), dirname(file)))
    }
  }
  invisible(TRUE)
}

# Whether the joined file is a BigTIFF (TRUE) or a classic TIFF (FALSE) for
# any size of its pieces, as needsBigTiff() decides at the join; NA where
# the pieces' size decides. A strip compressed by LZW is at most 1.5 times
# its cells' bytes (a code of up to 12 bits for each byte), and by the
# other compressions less; 2 times and 1 KiB a strip bound them all.
sureBigTiff <- function(bigtiff, place, datatype, stripRows) {
  if (identical(bigtiff, "YES")) return(TRUE)
  if (identical(bigtiff, "NO")) return(FALSE)
  nStrips <- ceiling(place$nrow / stripRows)
  most <- 2 * place$nrow * place$ncol * cellBytes(datatype) + 1024 * nStrips
  if (!needsBigTiff(bigtiff, most, nStrips)) FALSE else NA
}

# Writes the strips `shared` (0-based) of the result, which hold the rows
# of two or more pieces each (files holding rows first..end of the result,
# written from the strip boundary above their first row), one under the
# other as one GeoTIFF in strips of the same height, so that its strips are
# those strips of the file: one write through GDAL for them all. The rows
# are read back from the pieces as GDAL decodes them, and stored again as
# they were.
writeSharedStrips <- function(path, files, first, end, shared, stripRows, place, wopt) {
  opened <- vector("list", length(files))
  on.exit(for (raster in opened) if (!is.null(raster)) terra::readStop(raster))
  cells <- list()
  for (k in shared) {
    top <- k * stripRows
    bottom <- min(top + stripRows, place$nrow)
    for (p in which(first < bottom & end > top)) {
      if (is.null(opened[[p]])) {
        opened[[p]] <- openWritten(files[p])
        terra::readStart(opened[[p]])
      }
      rows <- c(max(first[p], top), min(end[p], bottom))
      local <- rows[1] - floor(first[p] / stripRows) * stripRows
      cells[[length(cells) + 1L]] <- terra::readValues(opened[[p]], row = local + 1, nrows = rows[2] - rows[1],
                                                       col = 1, ncols = place$ncol)
    }
  }
  cells <- unlist(cells)
  raster <- placedRaster(place, 1, length(cells) / place$ncol)
  terra::values(raster) <- cells
  failOnWarning(terra::writeRaster(raster, path, overwrite = TRUE, wopt = wopt),
                sprintf("cannot write the strips %s", path), path, errors = TRUE)
  invisible(path)
}

# Copies `sizes[k]` bytes of each file from its byte `from[k]` on (all of
# it by default) into `target` from byte `starts[k]` on; the target may be
# written by other processes elsewhere at once. A megabyte at a time:
# larger buffers are large allocations, which make R collect its garbage
# (16 MiB buffers copied 5 times slower than file.append(); 1 MiB ones at
# half its speed).
# A file that `checked` names (by its path) is a piece whose size and
# checksum its worker recorded (pieceRecord()): it is read whole, once, in
# the chunks of its checksum, by copyCheckedRanges(), which writes each
# chunk's bytes of its ranges into the target and gives the chunks' hashes,
# and the checksum of what was read must be the recorded one (an error of
# class quilvane_piece_changed otherwise), so that the join reads each
# piece once, for the copy and the check; a piece none of whose strips is
# copied (its rows all lie in strips shared with others) is read for its
# check alone.
copyPiecesAt <- function(files, target, starts, from = rep(0, length(files)), sizes = file.size(files),
                         checked = list()) {
  for (file in names(checked)) {
    copyChecked(file, checked[[file]], target, which(files == file), starts, from, sizes)
  }
  rest <- which(!files %in% names(checked))
  if (length(rest) == 0L) return(invisible(target))
  con <- file(target, "r+b")
  on.exit(close(con))
  for (k in rest) {
    what <- sprintf("cannot copy %s into %s", files[k], target)
    withFile(files[k], "rb", function(source) failOnWarning({
      seek(source, from[k], rw = "read")
      seek(con, starts[k], rw = "write")
      left <- sizes[k]
      while (left > 0) {
        bytes <- readBin(source, raw(), min(2^20, left))
        if (length(bytes) == 0L) break
        writeBin(bytes, con)
        left <- left - length(bytes)
      }
      flush(con)
    }, what, target))
  }
  invisible(target)
}

# The ranges `ks` of one piece copied from a whole read of it, checked
# against its record (size and checksum).
copyChecked <- function(file, record, target, ks, starts, from, sizes) {
  size <- file.size(file)
  if (is.na(size) || size < record$offset + record$size) stop(pieceChanged(basename(file), dirname(file)))
  hashes <- failOnWarning(copyCheckedRanges(file, record$offset, record$size, from[ks], sizes[ks], starts[ks], target),
                          sprintf("cannot copy %s into %s", file, target), target, errors = TRUE)
  if (!identical(chunksHash(hashes, record$size), record$hash)) stop(pieceChanged(basename(file), dirname(file)))
  invisible(TRUE)
}

# Bytes `from` .. `from + sizes - 1` of `source` written into `target` from
# byte `to` on, out of one read of its bytes `offset` .. `offset + size - 1`
# in the store's checksum chunks (src/piece_copy.cpp); the chunks' hashes.
copyCheckedRanges <- function(source, offset, size, from, sizes, to, target) {
  .Call(`_quilvane_copyCheckedRanges`, as.double(c(offset, size)), as.double(rbind(from, sizes, to)),
        as.double(hashChunkBytes), path.expand(source), path.expand(target))
}

# The checksum of `size` bytes from the hashes of their chunks, as
# hashChunks() combines them; a read that ended early has fewer hashes, and
# no checksum.
chunksHash <- function(hashes, size) {
  if (length(hashes) != max(1, ceiling(size / hashChunkBytes))) return(NA_character_)
  if (length(hashes) == 1L) hashes else digest::digest(paste(hashes, collapse = ""), algo = "xxhash64", serialize = FALSE)
}

# Creation options for strips of `stripRows` rows, so that pieces and the
# joined file cut their strips at the same rows.
stripOptions <- function(gdal, stripRows) {
  c(replaceOptions(gdal, c("BLOCKYSIZE", "SPARSE_OK", "BIGTIFF", "TILED", "NUM_THREADS")),
    sprintf("BLOCKYSIZE=%d", as.integer(stripRows)))
}

# Points the header's StripOffsets and StripByteCounts at strips of the
# given sizes. Given their `offsets` (a join), each array GDAL wrote is
# filled in place where its type holds the values (GDAL writes the empty
# arrays with the narrowest type that holds zeros: SHORT byte counts hold
# strips below 64 KiB), so that the file is no larger than GDAL's own; an
# array whose type does not is appended, wider, and its entry pointed at
# it. Without `offsets` (a layout) both arrays are appended and the strips
# are to be laid one after the other from a 4096-byte boundary after them;
# returns where the first strip starts.
pointStrips <- function(path, layout, counts, offsets = NULL) {
  n <- length(counts)
  wordBytes <- if (layout$big) 8 else 4
  fieldBytes <- if (layout$big) 8 else 4
  typeBytes <- c(`3` = 2, `4` = 4, `16` = 8)
  entries <- lapply(c(273, 279), function(tag) {
    entry <- layout$entries[layout$entries$tag == tag, ]
    if (nrow(entry) != 1L || entry$count != n) stop(sprintf("%s does not have %d strips", path, n))
    entry
  })
  values <- list(offsets, counts)
  inPlace <- vapply(1:2, function(k) {
    size <- typeBytes[as.character(entries[[k]]$type)]
    !is.null(offsets) && !is.na(size) && max(values[[k]]) < 256^size
  }, logical(1))
  appended <- which(!inPlace)
  arrays <- ceiling(file.size(path) / 16) * 16
  dataStart <- ceiling((arrays + length(appended) * n * wordBytes) / 4096) * 4096
  if (is.null(offsets)) values[[1]] <- offsets <- dataStart + c(0, cumsum(counts[-n]))
  con <- file(path, "r+b")
  on.exit(close(con))
  for (k in which(inPlace)) {
    entry <- entries[[k]]
    size <- typeBytes[[as.character(entry$type)]]
    seek(con, if (n * size <= fieldBytes) entry$valueAt else entry$value, rw = "write")
    writeBin(littleEndian(values[[k]], size), con)
  }
  for (j in seq_along(appended)) {
    k <- appended[j]
    at <- arrays + (j - 1) * n * wordBytes
    seek(con, at, rw = "write")
    writeBin(littleEndian(values[[k]], wordBytes), con)
    seek(con, entries[[k]]$typeAt, rw = "write")
    writeBin(littleEndian(if (layout$big) 16 else 4, 2), con)
    seek(con, entries[[k]]$valueAt, rw = "write")
    writeBin(littleEndian(if (n == 1) values[[k]] else at, wordBytes), con)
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

