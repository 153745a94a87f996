# Helpers for the tiled functions' tests.

# The whole-image result, or the error message when the whole-image call
# fails, so that failures are compared too.
# The error message without the name of the function in front, which
# differs between a tiled function and its whole-image twin.
outcome <- function(expr) tryCatch(expr, error = function(e) sub("^\\[[A-Za-z]+\\] ", "", conditionMessage(e)))

# A reader over a matrix that fails unless asked for consecutive windows
# inside the image, as a file reader needs. With portable = TRUE its read
# function carries the matrix to the workers.
strictReader <- function(x, portable = FALSE) {
  imageReader(function(rows, cols) {
    stopifnot(all(diff(rows) == 1L), all(diff(cols) == 1L), rows[1] >= 1L, cols[1] >= 1L,
              rows[length(rows)] <= nrow(x), cols[length(cols)] <= ncol(x))
    x[rows, cols, drop = FALSE]
  }, nrow(x), ncol(x), portable = portable)
}

randomImage <- function(nrow, ncol) {
  x <- matrix(stats::rnorm(nrow * ncol), nrow, ncol)
  x[sample(length(x), 3)] <- c(NA, NaN, Inf)
  x
}

# A writer that records its calls in `log`, an environment; with failOn, its
# write fails on the band that starts at that result row.
recordingWriter <- function(log, failOn = 0L, portable = FALSE) {
  note <- function(text) log$calls <- c(log$calls, text)
  imageWriter(start = function(nrow, ncol, rowOffset, colOffset) {
    note(sprintf("start %d %d %d %d", nrow, ncol, rowOffset, colOffset))
  }, write = function(block, rows, cols) {
    if (rows[1] == failOn) stop("disk full")
    note(sprintf("write %d:%d %d:%d", rows[1], rows[length(rows)], cols[1], cols[length(cols)]))
  }, finish = function() "finished", abort = function() note("abort"), portable = portable)
}

# Every tiled kernel against its whole-image call on one image size and band
# height; blur for each sigma with every border, with and without na.rm,
# from a matrix, a reader and a portable reader, and for a sigma per axis
# with truncate and na.policy.
# Every border, with and without na.rm; the constant border with a number
# and with NA.
allBlurCases <- rbind(expand.grid(border = c("reflect", "mirror", "nearest", "wrap", "valid"), value = 0,
                                  stringsAsFactors = FALSE),
                      data.frame(border = "constant", value = c(2.5, NA)))
# Sigmas per axis (rows, then columns) with their truncate and na.policy.
axisBlurCases <- list(list(sigma = c(0.6, 1.9), truncate = 2.5, naPolicy = "only"),
                      list(sigma = c(2.4, 0.3), truncate = 4, naPolicy = "omit"),
                      list(sigma = c(0, 1.2), truncate = 1, naPolicy = "all"))

expectTiledIdentical <- function(nrow, ncol, tileRows, tileCols, sigmas, blurCases = allBlurCases,
                                 axisCases = axisBlurCases) {
  label <- sprintf("%d x %d image, %d-row bands", nrow, ncol, tileRows)
  x <- randomImage(nrow, ncol)
  labels <- matrix(sample(c(-1:6, NA), nrow * ncol, replace = TRUE), nrow, ncol)
  values <- matrix(as.double(sample(-1000:1000, nrow * ncol, replace = TRUE)), nrow, ncol)
  expect_identical(tiledLabelMoments(labels, NULL, tileRows), labelMoments(labels), label = label)
  expect_identical(tiledLabelMoments(strictReader(labels, portable = TRUE), 4L, tileRows),
                   labelMoments(labels, 4L), label = label)
  expect_identical(tiledLabelSums(labels, values, NULL, tileRows = tileRows),
                   labelSums(labels, values),
                   label = label)
  expect_identical(tiledLabelSums(strictReader(labels), strictReader(values, portable = TRUE), 9L,
                                  tileRows = tileRows),
                   labelSums(labels, values, 9L), label = label)
  values[sample(length(values), 2)] <- NA
  expect_identical(tiledLabelStats(labels, values, NULL, TRUE, tileRows = tileRows),
                   labelStats(labels, values, na.rm = TRUE), label = label)
  expect_identical(tiledLabelStats(strictReader(labels, portable = TRUE), strictReader(values), 9L,
                                   tileRows = tileRows),
                   labelStats(labels, values, 9L), label = label)

  for (sigma in sigmas) for (k in seq_len(nrow(blurCases))) for (naRm in c(FALSE, TRUE)) {
    border <- blurCases$border[k]
    value <- blurCases$value[k]
    caseLabel <- sprintf("%s, sigma %g, %s %s, na.rm %s", label, sigma, border, format(value), naRm)
    whole <- outcome(gaussianBlur(x, sigma, border, value, naRm))
    expect_identical(outcome(tiledGaussianBlur(x, sigma, border, value, naRm, tileRows = tileRows)), whole,
                     label = caseLabel)
    expect_identical(outcome(tiledGaussianBlur(strictReader(x), sigma, border, value, naRm, tileRows = tileRows)),
                     whole, label = caseLabel)
    expect_identical(outcome(tiledGaussianBlur(strictReader(x, portable = TRUE), sigma, border, value, naRm,
                                               tileRows = tileRows)),
                     whole, label = caseLabel)
  }
  for (case in axisCases) for (k in seq_len(nrow(blurCases))) {
    border <- blurCases$border[k]
    value <- blurCases$value[k]
    caseLabel <- sprintf("%s, sigma %s, truncate %g, %s %s, na.rm, %s", label, paste(case$sigma, collapse = "/"),
                         case$truncate, border, format(value), case$naPolicy)
    whole <- outcome(gaussianBlur(x, case$sigma, border, value, TRUE, case$truncate, case$naPolicy))
    expect_identical(outcome(tiledGaussianBlur(strictReader(x), case$sigma, border, value, TRUE, case$truncate,
                                               case$naPolicy, tileRows = tileRows)),
                     whole, label = caseLabel)
  }
  ties <- round(x * 2) / 2
  expect_identical(tiledBreakTies(strictReader(ties), 1e-3, tileRows),
                   breakTies(ties, 1e-3), label = label)
  expect_identical(tiledBreakTies(ties, 1e-3, tileRows), breakTies(ties, 1e-3), label = label)
  mask <- x > -0.5
  windows <- list(c(1L, nrow, 1L, ncol), c(2L, nrow - 1L, 3L, ncol), c(3L, 2L, 1L, ncol))
  for (w in windows) {
    whole <- samplePixels(mask, 0.4, 42, rowStart = w[1], rowEnd = w[2], colStart = w[3], colEnd = w[4])
    windowLabel <- paste(label, "window", paste(w, collapse = " "))
    expect_identical(tiledSamplePixels(strictReader(mask, portable = TRUE), 0.4, 42, w[1], w[2], w[3], w[4],
                                       tileRows),
                     whole, label = windowLabel)
    expect_identical(tiledSamplePixels(mask, 0.4, 42, w[1], w[2], w[3], w[4], tileRows), whole,
                     label = windowLabel)
  }
}

# Label sums of non-integer values against the whole-image sums, within the
# bound the help page states: n * eps * sum(|v|) for a label of n pixels.
expectLabelSumsWithinBound <- function(nrow, ncol, tileRows) {
  labels <- matrix(sample(1:4, nrow * ncol, replace = TRUE), nrow, ncol)
  values <- matrix(stats::runif(nrow * ncol, -1, 1) * 10^stats::runif(nrow * ncol, -3, 3), nrow, ncol)
  tiled <- tiledLabelSums(labels, values, 4L, tileRows = tileRows)
  whole <- labelSums(labels, values, 4L)
  n <- tabulate(labels, 4L)
  bound <- n * .Machine$double.eps * labelSums(labels, abs(values), 4L)
  expect_true(all(abs(tiled - whole) <= bound), label = sprintf("%d x %d, %d-row bands", nrow, ncol, tileRows))
  tiled
}

# A portable reader of x that fails in the bands holding row `row`; its code
# is the same for every row, as a resumed call's reader must be.
failingReader <- function(x, row) {
  force(x)
  force(row)
  imageReader(function(rows, cols) {
    if (row %in% rows) stop("disk gone")
    x[rows, cols, drop = FALSE]
  }, nrow(x), ncol(x), portable = TRUE)
}
