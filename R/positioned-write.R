# Positioned writes of the uncompressed GeoTIFF form, through the native
# routines of src/positioned_write.cpp:
#   allocateExtents()  allocates the extents of the laid-out file's rows with
#                      fallocate(), once, in the calling session, after
#                      layOutStrips() and before any worker writes;
#   writeCellsAt()     a band's cells written into the laid-out file at their
#                      byte offset with pwrite() (the sink of
#                      R/write-laid-out.R): little-endian doubles, the
#                      file's missing-value flag in place of NA and NaN, the
#                      bytes the sink wrote before through an R connection
#                      (tests/testthat/test-positioned-write.R keeps that
#                      write as the reference).
# On ext4 a write into allocated extents holds the file's inode lock for a
# fraction of the time a write into the sparse file does, so that workers
# writing into one file hardly wait for each other (bench/write-probe.R).

# Writes `cells` into the file `path` from byte `offset` on, row by row:
# `cells` is a band as a column-major matrix (the `write` of a sink), or a
# plain vector of cells already row by row (its `writeRows`). The file must
# exist and hold the whole range: nothing is written outside it. Returns the
# number of bytes written, invisibly.
writeCellsAt <- function(path, cells, offset, naflag) {
  dims <- dim(cells)
  byRow <- length(dims) != 2L
  # A vector of cells row by row is written as one run of cells.
  nrow <- if (byRow) 1L else dims[1]
  invisible(.Call(`_quilvane_writeCellsAt`, cells, nrow, byRow, as.double(naflag), path.expand(path),
                  as.double(offset)))
}

# Allocates `bytes` bytes of the file `path` from byte `offset` on, where
# they are not allocated yet (a resumed file keeps its bytes). Returns ""
# when the range is allocated, or why the file system did not allocate it
# (it has no fallocate()); the writes then go ahead in the sparse file,
# which allocationMessage() says once. A full disk is an error.
allocateExtents <- function(path, offset, bytes) {
  .Call(`_quilvane_allocateExtents`, as.double(c(offset, bytes)), path.expand(path))
}

# The message of a laid-out file whose extents could not be allocated.
allocationMessage <- function(path, reason) {
  sprintf(paste("the file system of %s does not allocate a file's extents ahead of its writes (%s):",
                "the workers write their rows into a sparse file, which is slower when several write at once"),
          dirname(path), reason)
}
