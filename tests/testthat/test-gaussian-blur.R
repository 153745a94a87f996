# Gaussian blur: worked values, the exact order of operations (checked on
# bits against a slow scalar evaluation written here), the routine's wrap and
# valid modes, its failures and the kinds of missing values. The other
# borders and na.rm are in test-borders.R.

# Straight from the definition, one tap at a time over whole columns. Where a
# sum meets two NaNs it keeps the first operand's explicitly: R's own `+`
# does not promise which one survives.
blurRoutine <- function(x, sigma, wrap) .Call(quilvane:::`_quilvane_gaussianBlur`, x, sigma, wrap)

referenceBlur <- function(image, sigma, wrap) {
  storage.mode(image) <- "double"
  r <- ceiling(3 * sigma)
  n <- 2 * r + 1
  den <- (sigma + sigma) * sigma
  raw <- numeric(n)
  total <- 0
  for (t in seq_len(n)) {
    d <- t - 1 - r
    raw[t] <- exp(-(d * d) / den)
    total <- total + raw[t]
  }
  w <- raw / total
  nrow <- nrow(image)
  ncol <- ncol(image)
  outRows <- if (wrap) nrow else nrow - 2 * r
  outCols <- if (wrap) ncol else ncol - 2 * r
  firstNaN <- function(first, sum) ifelse(is.na(first), first, sum)

  rowpass <- matrix(0, outRows, ncol)
  for (c in seq_len(ncol)) {
    padded <- if (wrap) image[(seq(-r, nrow - 1 + r) %% nrow) + 1, c] else image[, c]
    acc <- numeric(outRows)
    for (t in seq_len(n)) {
      acc <- firstNaN(acc, acc + w[t] * padded[seq_len(outRows) + t - 1])
    }
    rowpass[, c] <- acc
  }
  result <- matrix(0, outRows, outCols)
  for (q in seq_len(outCols)) {
    acc <- numeric(outRows)
    for (t in seq_len(n)) {
      o <- if (wrap) ((q - 1 - r + t - 1) %% ncol) + 1 else q + t - 1
      product <- rowpass[, o] * w[t]
      acc <- firstNaN(product, product + acc)
    }
    result[, q] <- acc
  }
  result
}

# The weights for sigma 1, exactly (0.004433048175243745, 0.054005582622414484,
# 0.2420362293761143, 0.3990502796524549, ... in decimal), from the correctly
# rounded exp(-4.5), exp(-2) and exp(-0.5).
sigmaOneWeights <- c(0x1.228634ef2bf30p-8, 0x1.ba69ea654530dp-5, 0x1.efb0b0ccf0c62p-3,
                     0x1.98a0a2f2448e0p-2, 0x1.efb0b0ccf0c62p-3, 0x1.ba69ea654530dp-5,
                     0x1.228634ef2bf30p-8)

test_that("the worked values come out to the last bit", {
  skipIfExpDiffers(1, bits(sigmaOneWeights))
  impulse <- matrix(0, 7, 7)
  impulse[4, 4] <- 1
  # Every result pixel of the impulse is one rounded product of two weights.
  expect_identical(gaussianBlur(impulse, 1, "wrap"), outer(sigmaOneWeights, sigmaOneWeights))
  expect_identical(gaussianBlur(impulse, 1, "wrap")[4, 4], 0x1.462036182888fp-3)
  expect_identical(gaussianBlur(impulse, 1, "valid"), matrix(0x1.462036182888fp-3))
  # The weights sum to just below 1: one rounding step per pass, so a
  # constant 1 comes out as 1 - 2^-52.
  for (dims in list(c(1, 1), c(5, 3), c(40, 21))) {
    expect_identical(gaussianBlur(matrix(1, dims[1], dims[2]), 1, "wrap"),
                     matrix(0x1.ffffffffffffep-1, dims[1], dims[2]))
  }
  expect_identical(gaussianBlur(matrix(1, 7, 7), 1, "valid"), matrix(0x1.ffffffffffffep-1))
  expect_identical(.Call("_quilvane_gaussianBlur", matrix(1, 7, 7), 1, FALSE), matrix(0x1.ffffffffffffep-1))
})

test_that("the row pass runs down the columns first", {
  set.seed(3)
  image <- matrix(runif(30 * 20), 30, 20)
  result <- gaussianBlur(image, 1.3, "wrap")
  expect_identical(bits(result), bits(referenceBlur(image, 1.3, TRUE)))
  columnPassFirst <- t(referenceBlur(t(image), 1.3, TRUE))
  expect_gt(mean(result != columnPassFirst), 0.1)
})

test_that("tiny, zero, negative and missing sigma behave as the weights make them", {
  x <- matrix(c(1, -0, 3, 4, -5, 6, 7, 8, 9, 10, -0, 12), 3)
  plusZero <- x
  plusZero[plusZero == 0] <- 0
  cases <- list(
    # weights (0, 1, 0): a copy, with -0 turned into +0
    list(sigma = 0.01, wrap = TRUE, expected = plusZero),
    list(sigma = 0.01, wrap = FALSE, expected = matrix(x[2, 2:3], 1)),
    # a single weight of 1
    list(sigma = -0.2, wrap = TRUE, expected = plusZero),
    list(sigma = -0.2, wrap = FALSE, expected = plusZero),
    # the only raw weight is 0 / 0
    list(sigma = 0, wrap = TRUE, expected = matrix(NaN, 3, 4)),
    list(sigma = -0, wrap = FALSE, expected = matrix(NaN, 3, 4)),
    list(sigma = 1e-170, wrap = FALSE, expected = matrix(NaN, 1, 2)),
    list(sigma = -1e-170, wrap = FALSE, expected = matrix(NaN, 3, 4)),
    # missing in, missing out, whatever the border
    list(sigma = NA_real_, wrap = TRUE, expected = matrix(NA_real_, 3, 4)),
    list(sigma = NA_real_, wrap = FALSE, expected = matrix(NA_real_, 3, 4)),
    list(sigma = NaN, wrap = FALSE, expected = matrix(NaN, 3, 4))
  )
  withNA <- x
  withNA[2, 3] <- NA
  for (case in cases) {
    label <- paste("sigma", case$sigma, "wrap", case$wrap)
    result <- blurRoutine(x, case$sigma, case$wrap)
    expect_identical(bits(result), bits(case$expected), label = label)
    expect_identical(dim(result), dim(case$expected), label = label)
    if (anyNA(case$expected)) {
      # A NaN weight wins over NA pixels: it is every product's first operand.
      expect_identical(bits(blurRoutine(withNA, case$sigma, case$wrap)), bits(case$expected), label = label)
    }
  }
  expect_identical(blurRoutine(matrix(-0), -0.2, FALSE), matrix(0))
  # An infinite pixel meets zero weights: 0 * Inf is NaN around it.
  inf <- matrix(1, 3, 3)
  inf[2, 2] <- Inf
  expected <- matrix(NaN, 3, 3)
  expected[2, 2] <- Inf
  expect_identical(bits(gaussianBlur(inf, 0.01, "wrap")), bits(expected))
})

test_that("no result pixel is -0", {
  # Products of -0 and of tiny negative pixels are -0; every sum starts at +0.
  image <- matrix(rep_len(c(-0, -1e-310, -4.9e-324, -0, -0, -1e-320), 81), 9, 9)
  for (wrap in c(TRUE, FALSE)) {
    for (sigma in c(0.01, -0.2, 0.34, 1)) {
      result <- blurRoutine(image, sigma, wrap)
      expect_false(any(bits(result) == bits(-0)), label = paste(sigma, wrap))
    }
  }
})

test_that("NA and NaN keep their kind by position in each pass", {
  # Row pass: the topmost missing value of the window survives; column pass:
  # the rightmost. sigma 1 reaches 3 pixels.
  kinds <- function(m) ifelse(is.nan(m), "NaN", ifelse(is.na(m), "NA", "num"))
  cases <- list(
    list(first = NA, second = NaN, byRow = TRUE),
    list(first = NaN, second = NA, byRow = TRUE),
    list(first = NA, second = NaN, byRow = FALSE),
    list(first = NaN, second = NA, byRow = FALSE)
  )
  for (case in cases) {
    image <- matrix(1, 20, 20)
    expected <- matrix("num", 20, 20)
    if (case$byRow) {
      # first at row 5, second at row 7, both in column 10
      image[5, 10] <- case$first
      image[7, 10] <- case$second
      expected[2:8, 7:13] <- kinds(case$first)
      expected[9:10, 7:13] <- kinds(case$second)
    } else {
      # first at column 5, second at column 7, both in row 10
      image[10, 5] <- case$first
      image[10, 7] <- case$second
      expected[7:13, 2:3] <- kinds(case$first)
      expected[7:13, 4:10] <- kinds(case$second)
    }
    for (wrap in c(TRUE, FALSE)) {
      result <- gaussianBlur(image, 1, if (wrap) "wrap" else "valid")
      want <- if (wrap) expected else expected[4:17, 4:17]
      expect_identical(kinds(result), want, label = paste(case$first, case$second, case$byRow, wrap))
    }
  }
})

test_that("a radius larger than the image wraps around as often as needed", {
  image <- matrix(c(1, 2, 4, 8, 16, 32), 2)
  for (sigma in c(1, 2, 3.4)) {
    expect_identical(gaussianBlur(image, sigma, "wrap"), referenceBlur(image, sigma, TRUE), label = sigma)
  }
  expect_identical(gaussianBlur(matrix(5), 2, "wrap"), referenceBlur(matrix(5), 2, TRUE))
})

test_that("the blur equals the scalar evaluation on random images of random sizes", {
  set.seed(20240611)
  special <- c(NA, NaN, Inf, -Inf, -0)
  for (case in 1:60) {
    sigma <- sample(c(0.3, 0.5, 0.9, 1, 1.7, 2.2), 1)
    wrap <- case %% 2 == 0
    r <- ceiling(3 * sigma)
    minSize <- if (wrap) 1 else 2 * r + 1
    nrow <- sample(minSize:(minSize + 45), 1)
    ncol <- sample(minSize:(minSize + 45), 1)
    image <- matrix(rnorm(nrow * ncol), nrow, ncol)
    if (case %% 3 == 0) {
      spots <- sample(length(image), sample(1:4, 1))
      image[spots] <- sample(special, length(spots), replace = TRUE)
    }
    label <- sprintf("case %d: %d x %d, sigma %g, wrap %s", case, nrow, ncol, sigma, wrap)
    expect_identical(bits(gaussianBlur(image, sigma, if (wrap) "wrap" else "valid")),
                     bits(referenceBlur(image, sigma, wrap)),
                     label = label)
  }
})

test_that("valid mode needs the full kernel in both directions", {
  image <- matrix(seq_len(7 * 9), 7, 9)
  expect_identical(dim(gaussianBlur(image, 1, "valid")), c(1L, 3L))
  expect_identical(gaussianBlur(image, 1, "valid"), referenceBlur(image, 1, FALSE))
  tooSmall <- list(
    list(matrix(1, 6, 9), 1, FALSE),
    list(matrix(1, 9, 6), 1, FALSE),
    list(matrix(1, 0, 0), 1, TRUE),
    list(matrix(1, 0, 5), 0.5, TRUE),
    list(matrix(1, 5, 0), 0.5, FALSE),
    list(matrix(1, 0, 3), NA, TRUE)
  )
  for (case in tooSmall) {
    cond <- catchCondition(blurRoutine(case[[1]], case[[2]], case[[3]]))
    expect_identical(conditionMessage(cond), "image is smaller than the blur kernel")
    expect_identical(class(cond), c("Rcpp::exception", "C++Error", "error", "condition"))
    expect_identical(conditionCall(cond), quote(blurRoutine(case[[1]], case[[2]], case[[3]])))
    # The R function refuses the same images before the routine, for every
    # border (an empty image has nothing to pad from).
    if (!is.na(case[[2]])) {
      for (border in if (case[[3]]) c("wrap", "reflect", "constant") else "valid") {
        expect_error(gaussianBlur(case[[1]], case[[2]], border), "image is smaller than the blur kernel",
                     fixed = TRUE)
      }
    }
  }
})

test_that("a kernel length that cannot exist is the length error, before anything else", {
  # ceiling(3 * sigma) from -2^30 to -1 and from 2^30 on (infinity included)
  # has no representable 2r + 1.
  for (sigma in c(-1 / 3, -1, -3.5e8, -4e8, -Inf, 3.58e8, 7.2e8, 1e300, Inf)) {
    for (image in list(matrix(1, 3, 3), matrix(1, 0, 0))) {
      cond <- catchCondition(blurRoutine(image, sigma, FALSE))
      expect_identical(conditionMessage(cond), "cannot create std::vector larger than max_size()",
                       label = format(sigma))
      expect_identical(class(cond), c("std::length_error", "C++Error", "error", "condition"))
    }
  }
  expect_identical(blurRoutine(matrix(2), -0.3333333, FALSE), matrix(2))
})

test_that("the routine converts wrap, then sigma, then image", {
  notCompatible <- c("Rcpp::not_compatible", "C++Error", "error", "condition")
  cases <- list(
    list(quote(blurRoutine(1:4, "a", TRUE)),
         "Not compatible with requested type: [type=character; target=double]."),
    list(quote(blurRoutine(1:4, 1, NULL)), "Expecting a single value: [extent=0]."),
    list(quote(blurRoutine(1:4, double(0), TRUE)), "Expecting a single value: [extent=0]."),
    list(quote(blurRoutine(matrix(1, 3, 3), 1, "yes")),
         "Not compatible with requested type: [type=character; target=logical]."),
    list(quote(blurRoutine(1:4, 1, TRUE)), "Not a matrix.")
  )
  for (case in cases) {
    cond <- catchCondition(eval(case[[1]]))
    expect_identical(conditionMessage(cond), case[[2]], label = deparse(case[[1]]))
  }
  image <- matrix(c(3L, 1L, 4L, 1L, 5L, 9L, 2L, 6L, 5L), 3, dimnames = list(letters[1:3], NULL))
  copy <- image
  # Any wrap other than FALSE or 0 means wrap-around borders.
  for (wrap in list(NA, 2.5, NaN, TRUE)) {
    expect_identical(blurRoutine(image, 0.3, wrap), referenceBlur(image, 0.3, TRUE))
  }
  expect_identical(blurRoutine(image, 0.3, 0), referenceBlur(image, 0.3, FALSE))
  expect_identical(gaussianBlur(image > 2, 0.3, "wrap"), referenceBlur(image > 2, 0.3, TRUE))
  expect_identical(attributes(gaussianBlur(image, 0.3)), list(dim = c(3L, 3L)))
  expect_identical(attributes(blurRoutine(image, 0.3, TRUE)), list(dim = c(3L, 3L)))
  expect_identical(image, copy)
  counts <- vapply(getDLLRegisteredRoutines("quilvane")$.Call, function(r) r$numParameters, integer(1))
  expect_identical(counts[["_quilvane_gaussianBlur"]], 3L)
  expect_identical(names(counts)[1], "_quilvane_gaussianBlur")
})
