# The joined form (compressed GeoTIFFs from pieces): the copy of a piece's
# strips with its checksum (copyCheckedRanges()), and the pieces placed in
# the file while the run goes on, which leave the file's bytes as the join
# at the finish writes them.

copyRoutine <- function(source, span, ranges, target, chunk = 2^22) {
  .Call("_quilvane_copyCheckedRanges", as.double(span), as.double(ranges), chunk, source, target)
}

test_that("the copy's chunk hashes are digest's xxhash64 of each chunk, and the ranges land where they are sent", {
  source <- tempfile()
  target <- tempfile()
  on.exit(unlink(c(source, target)))
  set.seed(3)
  bytes <- as.raw(sample(0:255, 3 * 2^20 + 77, replace = TRUE))
  writeBin(bytes, source)
  xx <- function(b) digest::digest(b, algo = "xxhash64", serialize = FALSE)
  # span (offset, size), chunk, ranges (from, size, to), one per column.
  cases <- list(
    list(span = c(0, 0), chunk = 2^22, ranges = numeric(0)),
    list(span = c(5, 1), chunk = 2^22, ranges = c(5, 1, 0)),
    list(span = c(0, 31), chunk = 2^22, ranges = c(0, 31, 3)),
    list(span = c(1, 32), chunk = 2^22, ranges = c(1, 32, 0)),
    list(span = c(2, 33), chunk = 2^22, ranges = c(2, 10, 100, 20, 13, 0)),
    list(span = c(0, length(bytes)), chunk = 2^20, ranges = c(10, 2^20, 0, 2^21 + 5, 2^20 + 72, 2^20)),
    list(span = c(7, 1000), chunk = 64, ranges = c(7, 1000, 7)))
  for (case in cases) {
    label <- paste(case$span, collapse = "+")
    writeBin(raw(0), target)
    hashes <- copyRoutine(source, case$span, case$ranges, target, case$chunk)
    first <- case$span[1] + seq(0, max(0, case$span[2] - 1), by = case$chunk)
    expected <- vapply(first, function(at) {
      xx(bytes[seq_len(min(case$chunk, case$span[1] + case$span[2] - at)) + at])
    }, character(1))
    if (case$span[2] == 0) expected <- xx(raw(0))
    expect_identical(hashes, expected, label = label)
    ranges <- matrix(case$ranges, 3)
    written <- readBin(target, "raw", 2^23)
    want <- raw(if (ncol(ranges)) max(ranges[3, ] + ranges[2, ]) else 0)
    for (j in seq_len(ncol(ranges))) want[ranges[3, j] + seq_len(ranges[2, j])] <- bytes[ranges[1, j] + seq_len(ranges[2, j])]
    expect_identical(written, want, label = label)
  }
  # The store's checksum of a whole piece, from the copy's hashes.
  hashes <- copyRoutine(source, c(0, length(bytes)), numeric(0), target)
  expect_identical(quilvane:::chunksHash(hashes, length(bytes)), quilvane:::bytesHash(source, 0, length(bytes)))
})

test_that("the copy refuses a range outside the span, a missing file and other bad arguments, naming them", {
  source <- tempfile()
  target <- tempfile()
  on.exit(unlink(c(source, target)))
  writeBin(as.raw(1:100), source)
  writeBin(raw(0), target)
  cases <- list(
    list(args = list(source, c(10, 20), c(5, 10, 0), target),
         error = sprintf("the range of 10 bytes from byte 5 is not inside bytes 10 to 30 of %s", source)),
    list(args = list(source, c(10, 20), c(20, 11, 0), target),
         error = sprintf("the range of 11 bytes from byte 20 is not inside bytes 10 to 30 of %s", source)),
    list(args = list(source, c(0, 10), c(0, 10), target),
         error = "ranges must be whole numbers of bytes from 0 to 2^53, three per range: its first byte, its size and its place in the target"),
    list(args = list(source, c(0, -1), numeric(0), target),
         error = "span must be two whole numbers of bytes from 0 to 2^53: the offset and the size"),
    list(args = list(source, c(0, 10), numeric(0), target, 0),
         error = "chunk must be a whole number of bytes from 1 to 2^30"),
    list(args = list(file.path(tempdir(), "none"), c(0, 10), numeric(0), target),
         error = sprintf("cannot open %s: No such file or directory", file.path(tempdir(), "none"))),
    list(args = list(source, c(0, 10), c(0, 10, 0), file.path(tempdir(), "none")),
         error = sprintf("cannot open %s: No such file or directory", file.path(tempdir(), "none"))),
    list(args = list(NA_character_, c(0, 10), numeric(0), target), error = "source must be a file name, not NA or empty"),
    list(args = list(source, c(0, 10), numeric(0), ""), error = "target must be a file name, not NA or empty"))
  for (case in cases) {
    expect_error(do.call(copyRoutine, case$args), case$error, fixed = TRUE, class = "C++Error", label = case$error)
  }
  # Nothing was written by the calls that failed.
  expect_identical(file.size(target), 0)
})

# The same run with the pieces placed ahead and without: the file's bytes
# are the same, and the pieces were placed where they could be.
joinedCases <- function() {
  set.seed(17)
  wide <- matrix(stats::runif(40 * 1100), 40, 1100)
  counts <- matrix(stats::runif(128 * 128) * 1000, 128, 128)
  narrow <- matrix(stats::rnorm(60 * 20), 60, 20)
  list(
    # One row per strip: every piece is placed ahead.
    list(label = "doubles, LZW", x = wide, tileRows = 5L, options = list(datatype = "FLT8S"), placed = 4L),
    list(label = "doubles, BigTIFF", x = wide, tileRows = 5L, options = list(datatype = "FLT8S", gdal = "BIGTIFF=YES"),
         placed = 4L),
    list(label = "floats, LZW with the floating-point predictor", x = wide, tileRows = 5L,
         options = list(datatype = "FLT4S", gdal = c("COMPRESS=LZW", "PREDICTOR=3")), placed = 4L),
    # Strips of 32 rows, bands of 32 rows.
    list(label = "16-bit integers, DEFLATE", x = counts, tileRows = 32L,
         options = list(datatype = "INT2U", gdal = c("COMPRESS=DEFLATE", "PREDICTOR=2")), placed = 4L),
    # Strips of 51 rows, bands of 5: every piece shares a strip, none is
    # placed ahead.
    list(label = "doubles in strips shared by pieces", x = narrow, tileRows = 5L, options = list(datatype = "FLT8S"),
         placed = 0L))
}

test_that("pieces placed while the run goes on give the bytes of the join at the finish", {
  skip_if_not_installed("terra")
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE))
  for (case in joinedCases()) {
    md5 <- c()
    for (ahead in c(FALSE, TRUE)) {
      target <- file.path(directory, sprintf("out-%s.tif", ahead))
      writer <- do.call(terraWriter, c(list(target), case$options))
      withOptions(list(quilvane.joinAhead = ahead), tiledGaussianBlur(case$x, 1, tileRows = case$tileRows, output = writer))
      md5[[as.character(ahead)]] <- unname(tools::md5sum(target))
      placed <- writer$sink$state$ahead$placed
      expect_identical(if (is.null(placed)) 0L else placed, if (ahead) case$placed else 0L, label = case$label)
      expect_identical(writer$sink$state$form$name, "strips", label = case$label)
    }
    expect_identical(md5[["TRUE"]], md5[["FALSE"]], label = case$label)
    unlink(file.path(directory, "*"))
  }
})

test_that("a resume after a failed run writes the placed pieces again, whatever became of the file in the store", {
  skip_if_not_installed("terra")
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE))
  case <- joinedCases()[[1]]
  x <- case$x
  clean <- file.path(directory, "clean.tif")
  tiledGaussianBlur(x, 1, tileRows = 5L, output = terraWriter(clean, datatype = "FLT8S"))
  for (damage in c("none", "overwritten", "cut short")) {
    target <- file.path(directory, "out.tif")
    # Row 38, which bands 7 and 8 read, fails: the first three pieces are
    # placed.
    writer <- terraWriter(target, datatype = "FLT8S")
    expect_error(tiledGaussianBlur(failingReader(x, 38L), 1, tileRows = 5L, output = writer),
                 class = "quilvane_run_error", label = damage)
    expect_identical(writer$sink$state$ahead$placed, 3L, label = damage)
    inside <- file.path(paste0(target, ".partial"), basename(target))
    size <- file.size(inside)
    if (damage == "overwritten") writeBin(as.raw(rep(7, size)), inside)
    if (damage == "cut short") writeBin(readBin(inside, "raw", size %/% 2), inside)
    resumed <- terraWriter(target, datatype = "FLT8S", resume = TRUE)
    tiledGaussianBlur(failingReader(x, 0L), 1, tileRows = 5L, output = resumed)
    # Every row was placed ahead again, the kept pieces among them.
    expect_identical(resumed$sink$state$ahead$rows, 40, label = damage)
    expect_identical(unname(tools::md5sum(target)), unname(tools::md5sum(clean)), label = damage)
    unlink(c(target, paste0(target, ".aux.xml")))
  }
})

test_that("a piece changed after it was placed is refused at the finish; one only touched is not", {
  skip_if_not_installed("terra")
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE))
  x <- joinedCases()[[1]]$x
  clean <- file.path(directory, "clean.tif")
  tiledGaussianBlur(x, 1, tileRows = 5L, output = terraWriter(clean, datatype = "FLT8S"))
  for (change in c("a byte flipped", "written again as it was")) {
    target <- file.path(directory, "out.tif")
    partial <- paste0(target, ".partial")
    # Once the last band is done, the first piece, long placed, is
    # rewritten.
    trace("finishRun", where = asNamespace("quilvane"), print = FALSE, tracer = bquote({
      path <- file.path(.(partial), "piece-000001.tif")
      bytes <- readBin(path, "raw", file.size(path))
      if (.(change) == "a byte flipped") bytes[length(bytes) - 8] <- xor(bytes[length(bytes) - 8], as.raw(1))
      Sys.sleep(0.01)
      writeBin(bytes, path)
    }))
    writer <- terraWriter(target, datatype = "FLT8S")
    outcome <- tryCatch(tiledGaussianBlur(x, 1, tileRows = 5L, output = writer), error = identity)
    untrace("finishRun", where = asNamespace("quilvane"))
    expect_identical(writer$sink$state$ahead$placed, 4L, label = change)
    if (change == "a byte flipped") {
      expect_s3_class(outcome, "quilvane_piece_changed")
      expect_match(conditionMessage(outcome), "the piece piece-000001.tif in .* changed after it was written",
                   label = change)
      expect_false(file.exists(target), label = change)
      unlink(partial, recursive = TRUE)
    } else {
      expect_identical(unname(tools::md5sum(target)), unname(tools::md5sum(clean)), label = change)
      unlink(target)
    }
  }
})

test_that("the pieces placed before one that shares a strip stay, and the finish joins the rest", {
  skip_if_not_installed("terra")
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE))
  # 51 doubles a row: strips of 20 rows, bands of 4. The first run keeps
  # two pieces of 20 rows; the resume cuts the 40 rows left into three
  # batches (16, 12 and 12 rows), whose pieces share strips.
  set.seed(2)
  x <- matrix(stats::runif(80 * 51), 80, 51)
  clean <- file.path(directory, "clean.tif")
  withOptions(list(quilvane.joinAhead = FALSE),
              tiledGaussianBlur(x, 1, tileRows = 4L, output = terraWriter(clean, datatype = "FLT8S")))
  target <- file.path(directory, "out.tif")
  writer <- terraWriter(target, datatype = "FLT8S")
  expect_error(tiledGaussianBlur(failingReader(x, 50L), 1, tileRows = 4L, output = writer), class = "quilvane_run_error")
  expect_identical(writer$sink$state$ahead$placed, 2L)
  resumed <- terraWriter(target, datatype = "FLT8S", resume = TRUE)
  withOptions(list(quilvane.batchesPerWorker = 3L),
              tiledGaussianBlur(failingReader(x, 0L), 1, tileRows = 4L, output = resumed))
  expect_identical(resumed$sink$state$ahead[c("placed", "rows", "off")],
                   list(placed = 2L, rows = 40, off = "a piece that shares a strip with the next"))
  expect_identical(unname(tools::md5sum(target)), unname(tools::md5sum(clean)))
})
