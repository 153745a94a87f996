# Gaussian blur: worked values, the exact order of operations (checked on
# bits against a slow scalar evaluation written here, and the per-axis
# routine against the model of its definition in helper-blur-model.R), the
# routine's wrap and valid modes, its failures and the kinds of missing
# values. The other borders and na.rm against padded images, and the
# previous release's bits, are in test-borders.R.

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

# One case of the per-axis routine: the image, the sigma and radius of each
# axis (rows, then columns), the border of each axis and the missing-value
# arguments.
axesCase <- function(x, sigma, radius, borders, value = 0, naRm = FALSE, naPolicy = "all") {
  list(x = x, sigma = sigma, radius = radius, borders = borders, value = value, naRm = naRm, naPolicy = naPolicy)
}

axesCases <- function() {
  set.seed(17)
  image <- matrix(round(rnorm(7 * 9), 3), 7, 9)
  holes <- image
  holes[cbind(c(1, 4, 7, 2), c(1, 9, 5, 4))] <- NA   # a corner, two edges, the inside
  borders <- names(modelBorders)
  pairs <- expand.grid(row = borders, col = borders, stringsAsFactors = FALSE)
  policies <- rep_len(names(modelPolicies), nrow(pairs))
  # Every pair of borders, with sigmas 0.8 and 1.4 at truncate 2 (radii 2
  # and 3), on the image as it is and with missing values left out.
  everyPair <- unlist(lapply(seq_len(nrow(pairs)), function(k) {
    b <- c(pairs$row[k], pairs$col[k])
    list(axesCase(image, c(0.8, 1.4), c(2, 3), b, value = 2.5),
         axesCase(holes, c(0.8, 1.4), c(2, 3), b, value = -1, naRm = TRUE, naPolicy = policies[k]))
  }), recursive = FALSE)
  tiny <- matrix(c(1, -0, 4, 2, 8, 16, -3, 0.5, 9, 7, -0, 6), 3, 4)
  tinyHoles <- tiny
  tinyHoles[c(1, 12)] <- NA
  nanHoles <- image
  nanHoles[c(3, 30, 63)] <- NaN
  block <- image
  block[2:6, 2:8] <- NA
  infinite <- image
  infinite[4, 5] <- Inf
  c(everyPair, list(
    # radii larger than the image along both axes, every border that pads
    axesCase(tiny, c(2, 1.5), c(6, 5), c("reflect", "mirror")),
    axesCase(tiny, c(2, 1.5), c(6, 5), c("mirror", "reflect")),
    axesCase(tiny, c(2, 1.5), c(6, 5), c("wrap", "nearest")),
    axesCase(tiny, c(1.5, 2), c(5, 6), c("constant", "wrap"), value = 3),
    axesCase(tinyHoles, c(2, 1.5), c(6, 5), c("reflect", "constant"), value = NA, naRm = TRUE),
    # a single row and a single column mirror onto themselves
    axesCase(matrix(c(1, 5, 2, 8, 3, 4), 1), c(1, 1), c(3, 3), c("mirror", "mirror")),
    axesCase(matrix(c(1, 5, 2, 8, 3), 5), c(0.6, 2), c(2, 6), c("mirror", "reflect")),
    # radius 0 on an axis: sigma 1 there is one weight of exactly 1, and
    # small or uneven radii for the weights of one sigma
    axesCase(image, c(1, 1.3), c(0, 4), c("reflect", "reflect")),
    axesCase(image, c(1.2, 1), c(1, 0), c("nearest", "valid")),
    axesCase(image, c(0.7, 0.7), c(1, 4), c("wrap", "wrap")),
    axesCase(holes, c(0.3, 2.2), c(1, 4), c("valid", "mirror"), naRm = TRUE, naPolicy = "omit"),
    # a missing constant is missing padding: na.rm leaves it out
    axesCase(image, c(0.9, 1.1), c(3, 3), c("constant", "constant"), value = NA),
    axesCase(image, c(0.9, 1.1), c(3, 3), c("constant", "constant"), value = NA, naRm = TRUE),
    axesCase(holes, c(0.9, 1.1), c(3, 3), c("constant", "nearest"), value = NA, naRm = TRUE, naPolicy = "only"),
    # NaN alone keeps its kind, and a window without values is NA
    axesCase(nanHoles, c(1, 1), c(3, 3), c("reflect", "wrap")),
    axesCase(nanHoles, c(1, 1), c(3, 3), c("reflect", "wrap"), naRm = TRUE, naPolicy = "omit"),
    axesCase(block, c(0.5, 0.5), c(1, 2), c("nearest", "reflect"), naRm = TRUE),
    axesCase(block, c(0.5, 0.5), c(1, 2), c("nearest", "reflect"), naRm = TRUE, naPolicy = "only"),
    # an infinite pixel: 0 * Inf where a weight underflows
    axesCase(infinite, c(0.1, 0.3), c(1, 2), c("wrap", "valid")),
    axesCase(infinite, c(0.1, 0.3), c(1, 2), c("wrap", "valid"), naRm = TRUE),
    # -0 kept by "only", made +0 by every sum
    axesCase(tinyHoles, c(0.5, 0.5), c(1, 1), c("wrap", "wrap"), naRm = TRUE, naPolicy = "only"),
    axesCase(tinyHoles, c(0.5, 0.5), c(1, 1), c("wrap", "wrap"), naRm = TRUE, naPolicy = "omit")
  ))
}

test_that("the per-axis routine is the model of its definition, bit for bit, stored either way", {
  for (case in axesCases()) {
    label <- sprintf("%d x %d, sigma %s, radius %s, %s, value %s, na.rm %s, %s", nrow(case$x), ncol(case$x),
                     paste(case$sigma, collapse = "/"), paste(case$radius, collapse = "/"),
                     paste(case$borders, collapse = "/"), format(case$value), case$naRm, case$naPolicy)
    expected <- modelBlur(case$x, case$sigma[1], case$sigma[2], case$radius[1], case$radius[2], case$borders[1],
                          case$borders[2], case$value, case$naRm, case$naPolicy)
    for (byRow in c(FALSE, TRUE)) {
      result <- routineBlurAxes(case$x, case$sigma[1], case$sigma[2], case$radius[1], case$radius[2],
                                case$borders[1], case$borders[2], case$value, case$naRm, case$naPolicy, byRow)
      expect_identical(bits(result), bits(expected), label = paste(label, "byRow", byRow))
      expect_identical(dim(result), dim(expected), label = paste(label, "byRow", byRow))
    }
  }
})

test_that("gaussianBlur() takes a sigma per axis, truncate and na.policy to the routine", {
  set.seed(23)
  x <- matrix(round(rnorm(11 * 8), 2), 11, 8)
  x[c(1, 40, 88)] <- NA
  cases <- list(
    # sigma, truncate, border, na.rm, na.policy, and what the routine gets:
    # sigmas and radii per axis
    list(c(0.8, 1.6), 3, "reflect", FALSE, "all", c(0.8, 1.6), c(3, 5)),
    list(c(1.6, 0.8), 2.5, "mirror", TRUE, "only", c(1.6, 0.8), c(4, 2)),
    list(1.25, 4, "nearest", TRUE, "omit", c(1.25, 1.25), c(5, 5)),
    list(c(1, 0.5), 0, "wrap", TRUE, "all", c(1, 0.5), c(0, 0)),
    list(c(0.9, 1.1), 1.5, "valid", TRUE, "only", c(0.9, 1.1), c(2, 2)),
    # an axis whose 2 sigma^2 is 0 is not blurred: sigma 1, radius 0
    list(c(0, 1.2), 3, "constant", TRUE, "all", c(1, 1.2), c(0, 4)),
    list(c(1.2, 1e-170), 3, "reflect", FALSE, "all", c(1.2, 1), c(4, 0))
  )
  for (case in cases) {
    label <- paste(deparse(case[1:5]), collapse = "")
    result <- gaussianBlur(x, case[[1]], case[[3]], 2, case[[4]], case[[2]], case[[5]])
    expected <- modelBlur(x, case[[6]][1], case[[6]][2], case[[7]][1], case[[7]][2], case[[3]], case[[3]], 2,
                          case[[4]], case[[5]])
    expect_identical(bits(result), bits(expected), label = label)
    expect_identical(dim(result), dim(expected), label = label)
  }
})

test_that("sigma in map units is sigma_y / yres along rows and sigma_x / xres along columns", {
  skip_if_not_installed("terra")
  set.seed(5)
  x <- matrix(rnorm(12 * 15), 12, 15)
  # cells 10 wide and 20 high
  raster <- terra::rast(x, extent = terra::ext(0, 150, 0, 240), crs = "EPSG:32632")
  cells <- function(r) terra::as.matrix(r, wide = TRUE)
  cases <- list(
    list(sigma = 20, units = "map", inCells = c(1, 2)),
    list(sigma = c(30, 5), units = "map", inCells = c(1.5, 0.5)),
    list(sigma = c(1.5, 0.5), units = "cells", inCells = c(1.5, 0.5))
  )
  for (case in cases) {
    for (border in c("reflect", "valid")) {
      label <- paste(paste(case$sigma, collapse = "/"), case$units, border)
      result <- gaussianBlur(raster, case$sigma, border, units = case$units)
      expect_identical(cells(result), gaussianBlur(x, case$inCells, border), label = label)
      # valid cuts each axis' radius from its sides of the extent
      r <- if (border == "valid") ceiling(3 * case$inCells) else c(0, 0)
      expect_identical(unname(as.vector(terra::ext(result))), c(0, 150, 0, 240) + c(10, -10, 20, -20) * r[c(2, 2, 1, 1)],
                       label = label)
    }
  }
})

# A child R process that blurs a large image and reports how the blur
# ended: the class of the condition it caught, or "finished".
interruptedBlur <- c(
  'loadNamespace("quilvane")',
  'x <- matrix(1, input$n, input$n)',
  'writeLines("started", input$started)',
  'start <- proc.time()[["elapsed"]]',
  'ended <- tryCatch({',
  '  quilvane::gaussianBlur(x, input$sigma, "wrap")',
  '  "finished"',
  '}, interrupt = function(cond) class(cond))',
  'result <- list(ended = ended, seconds = proc.time()[["elapsed"]] - start)')

test_that("a long blur ends with R's interrupt condition soon after SIGINT", {
  skip_on_cran()
  skip_on_os("windows")
  # About 15 s of work on one core (12001 taps per pass at 2000 x 2000); the
  # routine looks for an interrupt every few tens of milliseconds.
  child <- startChild(interruptedBlur, list(n = 2000, sigma = 2000))
  on.exit(child$kill())
  child$waitFor("started")
  Sys.sleep(1)
  tools::pskill(child$pid, tools::SIGINT)
  outcome <- child$result()
  expect_identical(outcome$ended, c("interrupt", "condition"))
  expect_lt(outcome$seconds, 8)
})
