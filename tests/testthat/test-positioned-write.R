# Positioned writes of the uncompressed GeoTIFF form: writeCellsAt() writes
# the bytes that the connection writes of the form's sink (kept below as
# the reference) write, byte for byte, and nothing outside its range;
# allocateExtents() allocates a laid-out file's rows ahead of the writes and
# tells a file system that cannot; every refusal and failure is an R error
# naming its cause, with no descriptor left open.

# A file of `size` bytes of a fixed pattern, so that bytes written outside
# the range show.
patternFile <- function(size) {
  path <- tempfile("positioned-", fileext = ".bin")
  writeBin(as.raw(seq_len(size) %% 251), path)
  path
}

fileBytes <- function(path) readBin(path, "raw", file.size(path))

# The file's descriptors open in this process, where /proc tells them.
openDescriptors <- function() {
  if (!dir.exists("/proc/self/fd")) return(NA_integer_)
  length(list.files("/proc/self/fd"))
}

# The reference: the connection writes that the uncompressed GeoTIFF form
# made before writeCellsAt(), as its sink's write (a column-major block,
# through forRowChunks()) and writeRows (cells row by row) made them. The
# file opened at the place of row rows[1], the connection handed to write().
writeRowsAt <- function(ref, rows, write) {
  con <- file(ref$path, "r+b")
  on.exit(close(con))
  seek(con, ref$dataStart + (rows[1] - 1) * ref$rowBytes, rw = "write")
  write(con)
  invisible(NULL)
}

# Doubles as terra stores them: the missing-value flag for NA and NaN.
writeFlagged <- function(cells, con, naflag) {
  if (anyNA(cells)) cells[is.na(cells)] <- naflag
  writeBin(cells, con, size = 8L, endian = "little")
}

connectionWrite <- function(path, cells, offset, naflag) {
  ref <- list(path = path, dataStart = offset, rowBytes = 8, naflag = naflag)
  if (is.matrix(cells)) {
    writeRowsAt(ref, 1L, function(con) {
      quilvane:::forRowChunks(cells, function(rowCells, first, n) writeFlagged(rowCells, con, naflag))
    })
  } else {
    writeRowsAt(ref, 1L, function(con) writeFlagged(cells, con, naflag))
  }
}

test_that("the bytes are those of the connection writes, for every kind of cell", {
  set.seed(7)
  # A band with every kind of cell the flag and the byte order must keep:
  # NA, NaN, the negative NaN of 0 / 0, infinities, -0, the smallest
  # subnormal and the largest double.
  special <- c(NA, NaN, -NaN, 0 / 0, Inf, -Inf, -0, 0, 2^-1074, .Machine$double.xmax, -1.5, 1 / 3)
  wide <- matrix(stats::runif(300 * 700), 300, 700)
  wide[sample(length(wide), 500)] <- NA
  wide[sample(length(wide), 500)] <- NaN
  cases <- list(
    list(name = "a band with NA, NaN, Inf and -0", cells = matrix(special, 3, 4), naflag = -9999),
    list(name = "the same band row by row", cells = as.vector(t(matrix(special, 3, 4))), naflag = -9999),
    list(name = "the flag NaN", cells = matrix(special, 4, 3), naflag = NaN),
    list(name = "the flag NA", cells = matrix(special, 2, 6), naflag = NA_real_),
    list(name = "the flag -0", cells = matrix(special, 6, 2), naflag = -0),
    list(name = "one row", cells = matrix(special, 1, 12), naflag = -1e300),
    list(name = "one column", cells = matrix(special, 12, 1), naflag = 1),
    # More rows than forRowChunks() transposes at a time (187 of 700 cells).
    list(name = "300 x 700, written in chunks of rows", cells = wide, naflag = -3.4e38),
    # More cells row by row than the routine encodes at a time (131072).
    list(name = "the 300 x 700 band row by row", cells = as.vector(t(wide)), naflag = -3.4e38),
    list(name = "an empty band", cells = matrix(0, 0, 5), naflag = -9999)
  )
  for (case in cases) {
    bytes <- 8 * length(case$cells)
    for (offset in c(0, 13)) {
      expected <- patternFile(offset + bytes + 40)
      observed <- patternFile(offset + bytes + 40)
      connectionWrite(expected, case$cells, offset, case$naflag)
      written <- writeCellsAt(observed, case$cells, offset, case$naflag)
      label <- sprintf("%s at byte %d", case$name, offset)
      expect_identical(written, bytes, label = label)
      expect_identical(fileBytes(observed), fileBytes(expected), label = label)
      unlink(c(expected, observed))
    }
  }
})

test_that("the cells are read, never changed", {
  cells <- matrix(c(1, NA, NaN, 4), 2)
  copy <- cells
  path <- patternFile(64)
  on.exit(unlink(path))
  writeCellsAt(path, cells, 0, -9999)
  expect_identical(cells, copy)
})

test_that("allocation keeps the file's bytes and size, and allocates the range", {
  path <- tempfile("sparse-", fileext = ".bin")
  on.exit(unlink(path))
  # A sparse file of 4 MiB as the layout leaves one, with a written band.
  con <- file(path, "wb")
  seek(con, 4 * 2^20 - 1, rw = "write")
  writeBin(as.raw(0), con)
  close(con)
  writeCellsAt(path, matrix(c(1, NA, 3, 4), 2), 2^20, -9999)
  before <- fileBytes(path)
  expect_identical(allocateExtents(path, 0, 4 * 2^20), "")
  expect_identical(fileBytes(path), before)
  expect_identical(file.size(path), 4 * 2^20)
  skip_if(Sys.which("stat") == "", "no stat to count the file's blocks")
  blocks <- as.numeric(system2("stat", c("-c", "%b", shQuote(path)), stdout = TRUE))
  expect_gte(blocks * 512, 4 * 2^20)
  # A resumed file, already allocated, is allocated again as it is.
  expect_identical(allocateExtents(path, 0, 4 * 2^20), "")
  expect_identical(fileBytes(path), before)
})

test_that("refusals name their cause, write nothing and leave no descriptor open", {
  path <- patternFile(64)
  link <- tempfile("link-")
  folder <- tempfile("folder-")
  dir.create(folder)
  file.symlink(path, link)
  on.exit(unlink(c(path, link, folder), recursive = TRUE))
  before <- fileBytes(path)
  cells <- c(1, 2, 3, 4)
  cases <- list(
    list(quote(writeCellsAt(path, cells, 40, -9999)), sprintf("32 bytes at byte 40 do not fit in %s, of 64 bytes", path)),
    list(quote(writeCellsAt(path, cells, 65, -9999)), sprintf("32 bytes at byte 65 do not fit in %s, of 64 bytes", path)),
    list(quote(writeCellsAt(path, cells, -8, -9999)), "offset must be a whole number of bytes from 0 to 2^53"),
    list(quote(writeCellsAt(path, cells, 0.5, -9999)), "offset must be a whole number of bytes from 0 to 2^53"),
    list(quote(writeCellsAt(path, cells, NA, -9999)), "offset must be a whole number of bytes from 0 to 2^53"),
    list(quote(writeCellsAt(path, cells, 2^60, -9999)), "offset must be a whole number of bytes from 0 to 2^53"),
    list(quote(writeCellsAt(NA_character_, cells, 0, -9999)), "path must be a file name, not NA or empty"),
    list(quote(writeCellsAt("", cells, 0, -9999)), "path must be a file name, not NA or empty"),
    list(quote(writeCellsAt(file.path(folder, "none.bin"), cells, 0, -9999)),
         sprintf("cannot open %s: No such file or directory", file.path(folder, "none.bin"))),
    list(quote(writeCellsAt(folder, cells, 0, -9999)), sprintf("cannot open %s: Is a directory", folder)),
    # A link is not followed: the laid-out file is the store's own.
    list(quote(writeCellsAt(link, cells, 0, -9999)), sprintf("cannot open %s: Too many levels of symbolic links", link)),
    list(quote(allocateExtents(path, 60, 8)), sprintf("8 bytes at byte 60 do not fit in %s, of 64 bytes", path)),
    list(quote(allocateExtents(path, 0, -1)), "bytes must be a whole number from 0 to 2^53"),
    list(quote(allocateExtents(link, 0, 8)), sprintf("cannot open %s: Too many levels of symbolic links", link))
  )
  descriptors <- openDescriptors()
  for (case in cases) {
    cond <- catchCondition(eval(case[[1]]))
    expect_identical(conditionMessage(cond), case[[2]], label = deparse(case[[1]]))
    expect_s3_class(cond, "error")
  }
  expect_identical(openDescriptors(), descriptors)
  expect_identical(fileBytes(path), before)
  # A band whose cells are not rows of equal length, through the routine.
  expect_error(.Call("_quilvane_writeCellsAt", cells[1:3], 2L, FALSE, -9999, path, 0),
               "cells (length 3) are not 2 rows of equal length", fixed = TRUE)
})

# A file system mounted for one test, or NULL where mounting is not possible
# (not root, no mount, no loop device); unmount() removes it.
mountFor <- function(type, size) {
  directory <- tempfile(paste0(type, "-"))
  dir.create(directory)
  image <- NULL
  status <- if (type == "tmpfs") {
    suppressWarnings(system2("mount", c("-t", "tmpfs", "-o", paste0("size=", size), "tmpfs", shQuote(directory)),
                             stdout = FALSE, stderr = FALSE))
  } else {
    image <- tempfile("image-")
    made <- suppressWarnings(system2("mkfs.ext2", c("-q", "-F", shQuote(image), size), stdout = FALSE, stderr = FALSE))
    if (!identical(made, 0L)) made else {
      suppressWarnings(system2("mount", c("-o", "loop", shQuote(image), shQuote(directory)), stdout = FALSE,
                               stderr = FALSE))
    }
  }
  if (!identical(status, 0L)) {
    unlink(c(directory, image), recursive = TRUE)
    return(NULL)
  }
  list(dir = directory, image = image)
}

unmount <- function(mounted) {
  if (!identical(system2("umount", shQuote(mounted$dir), stdout = FALSE, stderr = FALSE), 0L)) {
    system2("umount", c("-l", shQuote(mounted$dir)), stdout = FALSE, stderr = FALSE)
  }
  unlink(c(mounted$dir, mounted$image), recursive = TRUE)
}

sparseFile <- function(path, size) {
  con <- file(path, "wb")
  seek(con, size - 1, rw = "write")
  writeBin(as.raw(0), con)
  close(con)
  path
}

test_that("a full disk is an error of the allocation and of the write, with no descriptor left open", {
  disk <- mountFor("tmpfs", "1m")
  if (is.null(disk)) skip("cannot mount a tmpfs here (the test needs root)")
  on.exit(unmount(disk))
  path <- sparseFile(file.path(disk$dir, "laid-out.bin"), 4 * 2^20)
  descriptors <- openDescriptors()
  cond <- catchCondition(allocateExtents(path, 0, 4 * 2^20))
  expect_identical(conditionMessage(cond),
                   sprintf("cannot allocate 4194304 bytes at byte 0 of %s: No space left on device", path))
  band <- matrix(1, 64, 4096)
  cond <- catchCondition(for (k in 0:7) writeCellsAt(path, band, k * 2^21, -9999))
  expect_match(conditionMessage(cond), sprintf("^cannot write [0-9]+ bytes at byte [0-9]+ of %s: No space left on device$", path))
  expect_identical(openDescriptors(), descriptors)
})

test_that("a file system without fallocate() says so, and the writes go ahead", {
  skip_if(Sys.which("mkfs.ext2") == "", "no mkfs.ext2")
  disk <- mountFor("ext2", "4M")
  if (is.null(disk)) skip("cannot mount an ext2 image here (the test needs root and a loop device)")
  on.exit(unmount(disk))
  path <- sparseFile(file.path(disk$dir, "laid-out.bin"), 2^16)
  reason <- allocateExtents(path, 0, 2^16)
  expect_identical(reason, "fallocate(): Operation not supported")
  expect_identical(allocationMessage(path, reason),
                   paste0("the file system of ", disk$dir, " does not allocate a file's extents ahead of its writes ",
                          "(fallocate(): Operation not supported): the workers write their rows into a sparse file, ",
                          "which is slower when several write at once"))
  cells <- matrix(c(1, NA, -0, Inf), 2)
  expected <- sparseFile(tempfile(), 2^16)
  on.exit(unlink(expected), add = TRUE)
  connectionWrite(expected, cells, 4096, -9999)
  writeCellsAt(path, cells, 4096, -9999)
  expect_identical(fileBytes(path), fileBytes(expected))
})
