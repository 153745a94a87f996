# Stored fixtures: fixed inputs for every kernel and a digest of the bytes of
# each result, so that a build whose results drift by one bit from the stored
# ones fails, even where it agrees with itself. The digests and the blur
# weights live in tests/testthat/fixtures/; tools/write-fixtures.R writes
# them afresh from the installed build (only after a deliberate change of
# results, on a machine whose exp() gives the stored weights).

# 64-bit FNV-1a over a raw vector, as 16 hexadecimal digits. The state is
# four 16-bit limbs in R integers, lowest first, so every step is exact:
# multiplying by the FNV prime 2^40 + 435 is 435 times the state plus the
# state shifted up by 40 bits (two limbs and 8 bits), carried limb by limb
# and cut to 64 bits.
fnv1a64 <- function(bytes) {
  h <- c(0x2325L, 0x8422L, 0x9ce4L, 0xcbf2L)
  for (b in as.integer(bytes)) {
    h[1] <- bitwXor(h[1], b)
    t <- h * 435L + c(0L, 0L, h[1] * 256L, h[2] * 256L)
    t2 <- t[2] + bitwShiftR(t[1], 16L)
    t3 <- t[3] + bitwShiftR(t2, 16L)
    t4 <- t[4] + bitwShiftR(t3, 16L)
    h <- bitwAnd(c(t[1], t2, t3, t4), 0xffffL)
  }
  paste(sprintf("%04x", rev(h)), collapse = "")
}

# The digest of a result: its dim (when it has one) and then its elements,
# both as little-endian bytes, so that the type, the shape and every bit of
# every element count. (writeBin() takes no matrix, hence as.vector().)
resultDigest <- function(x) {
  fnv1a64(c(writeBin(as.integer(dim(x)), raw(), endian = "little"),
            writeBin(as.vector(x), raw(), endian = "little")))
}

# 0, 1, ..., n - 1 as doubles: the inputs below are made from it with
# integer arithmetic and exact or correctly rounded operations only, so they
# are the same on every machine.
counter <- function(n) as.double(seq_len(n) - 1)

# The blur weights for sigma as the kernel forms them: one rounded operation
# at a time, exp() from the C library (through R's exp), a sequential sum
# and a true division for each weight.
blurWeights <- function(sigma) {
  r <- ceiling(3 * sigma)
  d <- as.double(seq(-r, r))
  raw <- exp(-(d * d) / ((sigma + sigma) * sigma))
  total <- 0
  for (v in raw) total <- total + v
  raw / total
}

# The fixed cases: kernel, case name, blur sigmas (NA for the other
# kernels; every blur case takes its weights from the sigmas 1, 2 and 4 at
# truncate 3 or less, whose exp() values the stored weights cover) and the
# call that makes the result.
fixtureCases <- function() {
  blurImage <- function(nrow, ncol, mult, mod, scale) {
    matrix((counter(nrow * ncol) * mult) %% mod / scale - 3, nrow, ncol)
  }
  oldBlur <- function(image, sigma, wrap) .Call("_quilvane_gaussianBlur", image, sigma, wrap)
  withHoles <- function(image, every) {
    image[counter(length(image)) %% every == 3] <- NA
    image
  }
  labelImage <- function(nrow, ncol) {
    matrix(as.integer((counter(nrow) %o% rep(3, ncol) + rep(5, nrow) %o% counter(ncol)) %% 9) - 1L, nrow, ncol)
  }
  exactRoutine <- function(name, ...) .Call(paste0("_quilvane_", name), ..., PACKAGE = "quilvane")
  exactLayers <- function(nrow, ncol) {
    n <- counter(nrow * ncol)
    list(matrix((n * 37) %% 101 / 8 * 2^(n %% 61 - 30) - 3, nrow, ncol),
         matrix(as.integer((n * 53) %% 211) - 100L, nrow, ncol))
  }
  maskImage <- function(nrow, ncol) matrix(counter(nrow * ncol) %% 7 < 4, nrow, ncol)
  tieImage <- function(nrow, ncol, scale) matrix((counter(nrow * ncol) %% 5 - 1) / scale, nrow, ncol)
  k <- counter(1000)
  list(
    list("gaussianBlur", "17 x 13, wrap, sigma 1", 1, function() oldBlur(blurImage(17, 13, 37, 101, 8), 1, TRUE)),
    list("gaussianBlur", "17 x 13, valid, sigma 1", 1, function() oldBlur(blurImage(17, 13, 37, 101, 8), 1, FALSE)),
    list("gaussianBlur", "70 x 9, wrap, sigma 2", 2, function() oldBlur(blurImage(70, 9, 53, 211, 10), 2, TRUE)),
    list("gaussianBlur", "29 x 31, valid, sigma 4", 4, function() oldBlur(blurImage(29, 31, 29, 89, 3), 4, FALSE)),
    list("gaussianBlur", "5 x 3, wrap, sigma 4", 4, function() oldBlur(blurImage(5, 3, 7, 11, 10), 4, TRUE)),
    list("gaussianBlurAxes", "23 x 17, reflect, sigma 1 and 2", c(1, 2),
         function() gaussianBlur(blurImage(23, 17, 37, 101, 8), c(1, 2), "reflect")),
    list("gaussianBlurAxes", "19 x 21, mirror, sigma 4 and 2, truncate 2", c(4, 2),
         function() gaussianBlur(blurImage(19, 21, 53, 211, 10), c(4, 2), "mirror", truncate = 2)),
    list("gaussianBlurAxes", "5 x 3, nearest, sigma 4", 4,
         function() gaussianBlur(blurImage(5, 3, 7, 11, 10), 4, "nearest")),
    list("gaussianBlurAxes", "holes, constant NA, na.rm, sigma 1", 1,
         function() gaussianBlur(withHoles(blurImage(17, 13, 37, 101, 8), 7), 1, "constant", NA, na.rm = TRUE)),
    list("gaussianBlurAxes", "holes, valid, na.rm, only, sigma 2 and 1, truncate 1.5", c(2, 1),
         function() gaussianBlur(withHoles(blurImage(29, 31, 29, 89, 3), 5), c(2, 1), "valid", na.rm = TRUE,
                                 truncate = 1.5, na.policy = "only")),
    list("gaussianBlurAxes", "holes by rows, wrap and constant 2.5, na.rm, omit, sigma 1 and 4", c(1, 4),
         function() .Call("_quilvane_gaussianBlurAxes", t(withHoles(blurImage(30, 20, 53, 211, 10), 11)), 1, 4,
                          3L, 12L, 0L, 5L, 2.5, TRUE, 2L, TRUE)),
    list("labelRankBins", "23 x 19, 8 labels, bins and gathers", NA, function() {
      labels <- labelImage(23, 19)
      values <- (counter(23 * 19) * 37) %% 101 / 8 - 3
      targets <- rbind(c(1, -3, 9.5), c(2, 0, 5), c(3, -3, 9.5), c(5, 1, 1.125), c(7, -1, 10))
      r <- .Call("_quilvane_labelRankBins", labels, values, 1L, 8L, targets, c(16L, 0L, 5L, 0L, 64L))
      c(r$target, r$bin, r$count, r$min, r$max, r$gathered, r$value)
    }),
    list("labelRankBins", "medians and quartiles of 8 labels in bands of 5 rows", NA, function() {
      labels <- labelImage(23, 19)
      values <- matrix((counter(23 * 19) * 53) %% 211 / 10 - 4, 23)
      f <- factor(labels, 1:8)
      count <- tabulate(labels, 8)
      minimum <- vapply(split(values, f), function(v) if (length(v)) min(v) else NA_real_, 0)
      maximum <- vapply(split(values, f), function(v) if (length(v)) max(v) else NA_real_, 0)
      ns <- asNamespace("quilvane")
      r <- ns$labelOrderStats(ns$matrixPasses(labels, list(values), 5), count, minimum, maximum, c(0.25, 0.75))
      c(r[[1]]$median, r[[1]]$quantiles)
    }),
    list("labelSums", "1000 values, 13 labels", NA,
         function() labelSums(as.integer((k * 7) %% 17) - 2L, (k * 31) %% 97 / 10 - 4, 13L, exact = FALSE)),
    list("labelSums", "large and small values, 3 labels", NA,
         function() labelSums(as.integer(k %% 4), (k %% 3 - 1) * 2^53 + k / 7, 3L, exact = FALSE)),
    list("labelSums", "labels beyond nLabels", NA,
         function() labelSums(labelImage(23, 19), counter(23 * 19) / 3, 4L, exact = FALSE)),
    list("labelExactSums", "1000 values over a wide range, 13 labels", NA,
         function() exactRoutine("labelExactSums", as.integer((k * 7) %% 17) - 2L,
                                 ((k * 31) %% 97 / 10 - 4) * 2^((k * 13) %% 401 - 200), 13L, FALSE)),
    list("labelExactSums", "large and small values cancelling, 3 labels", NA,
         function() exactRoutine("labelExactSums", as.integer(k %% 4), (k %% 3 - 1) * 2^53 + k / 7, 3L, TRUE)),
    list("labelBandStats", "23 x 19, 7 labels, a double and an integer layer", NA,
         function() unlist(exactRoutine("labelBandStats", labelImage(23, 19), exactLayers(23, 19), 7L, 5, 3, FALSE,
                                        TRUE))),
    list("labelMergeStats", "23 x 19 in bands of 5 rows, finished", NA,
         function() {
           bands <- lapply(seq(1, 23, by = 5), function(r) {
             rows <- r:min(23, r + 4)
             exactRoutine("labelBandStats", labelImage(23, 19)[rows, , drop = FALSE],
                          lapply(exactLayers(23, 19), function(l) l[rows, , drop = FALSE]), 7L, r - 1, 0, FALSE, TRUE)
           })
           unlist(exactRoutine("labelMergeStats", rev(bands), 7L, FALSE, TRUE))
         }),
    list("labelFoldStats", "23 x 19 in bands of 5 rows, folded in two blocks, and finished", NA,
         function() {
           bands <- lapply(seq(1, 23, by = 5), function(r) {
             rows <- r:min(23, r + 4)
             exactRoutine("labelBandStats", labelImage(23, 19)[rows, , drop = FALSE],
                          lapply(exactLayers(23, 19), function(l) l[rows, , drop = FALSE]), 7L, r - 1, 0, FALSE, TRUE)
           })
           blocks <- list(exactRoutine("labelFoldStats", bands[1:2], 7L, FALSE, FALSE),
                          exactRoutine("labelFoldStats", bands[3:5], 7L, FALSE, FALSE))
           c(unlist(exactRoutine("labelFoldStats", blocks, 7L, FALSE, FALSE)),
             unlist(exactRoutine("labelFoldStats", rev(blocks), 7L, TRUE, TRUE)))
         }),
    list("labelMoments", "23 x 19, 7 labels", NA, function() labelMoments(labelImage(23, 19), 7L)),
    list("labelMoments", "offsets 0.5 and 10", NA, function() labelMoments(labelImage(23, 19), 7L, 0.5, 10)),
    list("labelMoments", "offsets 1e6 / 3 and -2.25", NA,
         function() labelMoments(labelImage(41, 7), 8L, 1e6 / 3, -2.25)),
    list("samplePixels", "40 x 30, prob 0.3, seed 42", NA, function() samplePixels(maskImage(40, 30), 0.3, 42)),
    list("samplePixels", "window, offsets, seed -1", NA,
         function() samplePixels(maskImage(40, 30), 0.75, -1, 100L, -7L, 5L, 33L, 2L, 29L)),
    list("samplePixels", "all set, seed 2^40", NA, function() samplePixels(matrix(TRUE, 64, 8), 0.5, 2^40)),
    list("breakTies", "24 x 20 ties, epsilon 1e-6", NA, function() breakTies(tieImage(24, 20, 1), 1e-6)),
    list("breakTies", "offsets near the int range, epsilon 0.5", NA,
         function() breakTies(tieImage(24, 20, 1), 0.5, 2147483000L, -2147483000L)),
    list("breakTies", "fractional values, epsilon 1e-3", NA,
         function() breakTies(tieImage(9, 70, 3), 1e-3, 12L, 34L)),
    # The byte routines: their bytes, as packed or as the file holds them
    # afterwards.
    list("packZarrChunk", "37 x 11 band, columns 5..12 of a 40-row chunk, doubles", NA,
         function() .Call("_quilvane_packZarrChunk", chunkCells(37, 11), 11L, 37L, 5L, 8L, 40L, 8L)),
    list("packZarrChunk", "37 x 11 band, one full chunk, floats", NA,
         function() .Call("_quilvane_packZarrChunk", chunkCells(37, 11), 11L, 37L, 1L, 11L, 37L, 4L)),
    list("cellsByColumn", "37 x 11 band row by row, by columns", NA,
         function() .Call("_quilvane_cellsByColumn", chunkCells(37, 11), 37L, 11L)),
    list("cellsByColumn", "the same cells as 11 x 37", NA,
         function() .Call("_quilvane_cellsByColumn", chunkCells(37, 11), 11L, 37L)),
    list("writeCellsAt", "9 x 7 band by columns at byte 8, flag -9999", NA,
         function() writtenBytes(function(path) {
           .Call("_quilvane_writeCellsAt", matrix(chunkCells(9, 7), 9), 9L, FALSE, -9999, path, 8)
         })),
    list("writeCellsAt", "the same cells row by row at byte 13, flag NA", NA,
         function() writtenBytes(function(path) {
           .Call("_quilvane_writeCellsAt", chunkCells(9, 7), 1L, TRUE, NA_real_, path, 13)
         })),
    list("allocateExtents", "bytes 100 to 599 of a written file, kept", NA,
         function() writtenBytes(function(path) .Call("_quilvane_allocateExtents", c(100, 500), path))),
    list("copyCheckedRanges", "bytes 50..249 of a written file in chunks of 64, two ranges copied back into it", NA,
         function() {
           hashes <- NULL
           bytes <- writtenBytes(function(path) {
             source <- tempfile("fixture-source-", fileext = ".bin")
             on.exit(unlink(source))
             file.copy(path, source)
             hashes <<- .Call("_quilvane_copyCheckedRanges", c(50, 200), c(60, 70, 300, 200, 50, 5), 64, source, path)
           })
           c(bytes, charToRaw(paste(hashes, collapse = " ")))
         })
  )
}

# Cells for the byte routines, with NA, NaN, -0 and infinities among them.
chunkCells <- function(nrow, ncol) {
  x <- (counter(nrow * ncol) * 37) %% 101 / 8 - 3
  x[c(2, 17, 31, 40, 59)] <- c(NA, NaN, -0, Inf, -Inf)
  x
}

# The bytes of a file of 600 fixed bytes after write(path).
writtenBytes <- function(write) {
  path <- tempfile("fixture-", fileext = ".bin")
  on.exit(unlink(path))
  writeBin(as.raw(counter(600) %% 251), path)
  write(path)
  readBin(path, "raw", 600)
}

# Skips the calling test where this platform's exp() gives other blur
# weights for sigma than the expected ones (bit patterns from bits()):
# the blur's bits are only defined up to the C library's exp().
skipIfExpDiffers <- function(sigma, expectedBits) {
  platform <- bits(blurWeights(sigma))
  if (!identical(platform, expectedBits)) {
    testthat::skip(sprintf("this platform's exp() gives other blur weights for sigma %g (taps %s differ)",
                           sigma, paste(which(platform != expectedBits) - 1L, collapse = ", ")))
  }
}

fixturePath <- function(...) testthat::test_path("fixtures", ...)
