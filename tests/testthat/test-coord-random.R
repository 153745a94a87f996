# The coordinate-keyed kernels: the hash's worked values, the seed word,
# tie breaking, pixel sampling, and the property they exist for: a pixel
# draws the same variate in every tile that contains it.

allSet <- matrix(TRUE, 3, 4)

test_that("the coordinate hash gives the worked variates", {
  cases <- data.frame(
    row = c(0L, 0L, 1L, 12L, -1L),
    col = c(0L, 1L, 0L, 23L, 5L),
    top53 = c(7956156453446585, 5103132997656651, 6902232617611328, 8619396161118870, 3415914567732904),
    u = c(0x1.c4415072f63b9p-1, 0x1.22145bd91204bp-1, 0x1.8858b43547040p-1, 0x1.e9f4b8e5ca296p-1, 0x1.845832cc91d50p-2)
  )
  u <- mapply(function(r, c) variates(1, 1, r, c)[1, 1], cases$row, cases$col)
  expect_identical(u, cases$u)
  expect_identical(u * 2^53, cases$top53)
})

test_that("the seed word and stream offset follow the table for every kind of seed", {
  # Each seed's sampling variates must equal the tie-breaking variates moved
  # along by the stream offset of its seed word, pinned at every variate by
  # thresholds at the variate (out) and just above it (in).
  cases <- list(
    list(seed = 0, offset = "d1b54a32d192ed03"),
    list(seed = 1, offset = "a36a9465a325da06"),
    list(seed = 42, offset = "3973768933adcf81"),
    list(seed = 3.2, offset = "46d528cb464bb40c"),
    list(seed = 3.9, offset = "46d528cb464bb40c"),
    list(seed = -1, offset = "0000000000000000"),
    list(seed = -0.5, offset = "d1b54a32d192ed03"),
    list(seed = -0, offset = "d1b54a32d192ed03"),
    list(seed = 2^63, offset = "51b54a32d192ed03"),
    list(seed = 2^64 - 2048, offset = "2763b3a63a2ad503"),
    list(seed = 2^64, offset = "d1b54a32d192ed03"),
    list(seed = Inf, offset = "d1b54a32d192ed03"),
    list(seed = -2^63, offset = "51b54a32d192ed03"),
    list(seed = -2^63 - 2048, offset = "51b54a32d192ed03"),
    list(seed = -1e300, offset = "51b54a32d192ed03"),
    list(seed = -Inf, offset = "51b54a32d192ed03"),
    list(seed = NaN, offset = "51b54a32d192ed03"),
    list(seed = NA_real_, offset = "51b54a32d192ed03")
  )
  for (case in cases) {
    at <- offsetsOf(case$offset)
    u <- variates(3, 4, at$row, at$col)
    probs <- c(u, vapply(u, nextDouble, double(1)))
    expected <- lapply(probs, function(p) which(u < p))
    expect_identical(samplesAt(allSet, probs, case$seed), expected, label = format(case$seed, digits = 17))
  }
})

test_that("sampling gives the first worked example, variate by variate", {
  u <- c(0x1.2035eac79ae05p-1, 0x1.d8c075da19bcap-1, 0x1.1a4f55b9f8529p-1, 0x1.c89674a1f3c56p-1,
         0x1.8a4a6a185f6c0p-3, 0x1.19a3221873b04p-2, 0x1.61147a0f1f8a8p-2, 0x1.2645ac336034ap-1,
         0x1.4d5d96f802edcp-2, 0x1.4681191418accp-2, 0x1.9b75e899ec510p-3, 0x1.74c4d9e3594c7p-1)
  expect_identical(samplePixels(allSet, 0.5, 42), c(5L, 6L, 7L, 9L, 10L, 11L))
  expect_identical(.Call("_quilvane_samplePixels", allSet, 0L, 0L, 1L, 3L, 1L, 4L, 0.5, 42),
                   c(5L, 6L, 7L, 9L, 10L, 11L))
  probs <- c(u, vapply(u, nextDouble, double(1)))
  expect_identical(samplesAt(allSet, probs, 42), lapply(probs, function(p) which(u < p)))
})

test_that("sampling gives the second worked example, and the test is strict", {
  sample2 <- function(prob) samplePixels(allSet, prob, 7, rowOffset = 10L, colOffset = 20L,
                                         rowStart = 2L, rowEnd = 3L, colStart = 2L, colEnd = 4L)
  expect_identical(sample2(0.5), 5L)
  expect_identical(sample2(0x1.6c4e4ed194564p-2), integer(0))
  expect_identical(sample2(nextDouble(0x1.6c4e4ed194564p-2)), 5L)
  index <- c(5L, 6L, 8L, 9L, 11L, 12L)
  u <- c(0x1.6c4e4ed194564p-2, 0x1.2d4b87e45da2fp-1, 0x1.72787b0a64680p-1, 0x1.2350a0a036c15p-1,
         0x1.abcfd79c153cep-1, 0x1.12077a31a2cebp-1)
  for (p in c(u, vapply(u, nextDouble, double(1)))) {
    expect_identical(sample2(p), index[u < p], label = format(p, digits = 17))
  }
})

test_that("breakTies gives the worked example with two roundings", {
  image <- matrix(c(1, 0, 2, -1, 1, 1), nrow = 2)
  expected <- matrix(c(0x1.0000030cfb213p+0, 0, 0x1.000002a7342b5p+1, -1, 0x1.00001030bb62ap+0,
                       0x1.00000f4044da2p+0), nrow = 2)
  expect_identical(breakTies(image, 1e-6, rowOffset = 10L, colOffset = 20L), expected)
  expect_identical(.Call("_quilvane_breakTies", image, 10L, 20L, 1e-6), expected)
  # Seed -1 has stream offset 0: its sampling variates are these.
  expect_identical(variates(1, 1, 10L, 20L)[1, 1], 0x1.7466977ac7008p-3)
  expect_identical(samplePixels(matrix(TRUE), 0x1.7466977ac7008p-3, -1, 10L, 20L), integer(0))
  expect_identical(samplePixels(matrix(TRUE), nextDouble(0x1.7466977ac7008p-3), -1, 10L, 20L), 1L)
})

test_that("breakTies jitters only positive values and keeps every other bit pattern", {
  image <- matrix(c(1, 0, -0, -1, NaN, NA, Inf, -Inf, 1e300, 2^-1074, 5, 0.25), nrow = 3,
                  dimnames = list(c("a", "b", "c"), NULL))
  attr(image, "units") <- "m"
  original <- image
  u <- variates(3, 4, -7L, 3L)
  positive <- !is.na(image) & image > 0
  for (epsilon in list(1e-6, 0, -1e-6, NaN, 1e300, -Inf)) {
    expected <- image
    expected[positive] <- u[positive] * epsilon + image[positive]
    result <- breakTies(image, epsilon, -7L, 3L)
    label <- format(epsilon)
    expect_identical(bits(result), bits(expected), label = label)
    expect_identical(attributes(result), attributes(image), label = label)
  }
  expect_identical(image, original)
  expect_true(all(is.nan(breakTies(image, NaN)[positive])))
  expect_identical(breakTies(image, 1e-3)[7], Inf)
  # Integer and logical images arrive as doubles.
  expect_identical(breakTies(matrix(c(2L, 0L), 1), 0), matrix(c(2, 0), 1))
  expect_identical(breakTies(matrix(TRUE), 0.5, 0L, 0L), matrix(1 + 0.5 * 0x1.c4415072f63b9p-1))
})

test_that("breakTies copies images without rows or columns unchanged", {
  for (image in list(matrix(numeric(0), 0, 3, dimnames = list(NULL, c("x", "y", "z"))),
                     matrix(numeric(0), 2, 0), matrix(numeric(0), 0, 0))) {
    expect_identical(breakTies(image, 1), image)
  }
  expect_error(routineBreakTies(1:3, 1), "Not a matrix.", fixed = TRUE)
})

test_that("breakTies matches the variate formula on a tall random image", {
  # Taller than one of the kernel's column blocks, with scattered positives.
  set.seed(11)
  image <- matrix(sample(c(0, -2, 1, 3.5, NA), 2100 * 3, replace = TRUE), 2100, 3)
  u <- variates(2100, 3, 5L, -2L)
  positive <- !is.na(image) & image > 0
  expected <- image
  expected[positive] <- u[positive] * 0.01 + image[positive]
  expect_identical(breakTies(image, 0.01, 5L, -2L), expected)
})

test_that("samplePixels matches the variate formula on a tall random mask", {
  set.seed(12)
  mask <- matrix(sample(c(TRUE, FALSE, NA), 2100 * 3, replace = TRUE), 2100, 3)
  u <- variates(2100, 3, -9L, 4L)
  for (prob in c(0.1, 0.7)) {
    expect_identical(samplePixels(mask, prob, -1, -9L, 4L), which(mask & u < prob))
    expect_identical(samplePixels(mask, prob, -1, -9L, 4L, rowStart = 1000L, rowEnd = 2050L, colStart = 2L),
                     which(mask & u < prob & row(mask) >= 1000 & row(mask) <= 2050 & col(mask) >= 2))
  }
  # Every set pixel selected: the scratch list grows far past its first size.
  expect_identical(samplePixels(mask, 1, 5), which(mask))
})

test_that("prob below, at and above the variate range", {
  mask <- matrix(c(TRUE, NA, FALSE, TRUE, TRUE, NA), 2)
  # Outside [0, 1] only the routine takes a prob.
  for (prob in list(0, -1, -Inf, NaN, NA_real_)) {
    expect_identical(routineSamplePixels(mask, prob, 3), integer(0), label = format(prob))
  }
  for (prob in list(1, 1.5, Inf)) {
    expect_identical(routineSamplePixels(mask, prob, 3), c(1L, 4L, 5L), label = format(prob))
  }
  expect_identical(samplePixels(mask, 0, 3), integer(0))
  expect_identical(samplePixels(mask, 1, 3), c(1L, 4L, 5L))
})

test_that("only TRUE elements are eligible, after conversion to logical", {
  cases <- list(
    list(mask = matrix(c(TRUE, NA, FALSE, TRUE), 2), expected = c(1L, 4L)),
    list(mask = matrix(c(1L, 2L, NA, 0L, -1L, 1L), 2), expected = c(1L, 2L, 5L, 6L)),
    list(mask = matrix(c(0.5, NaN, 0, -2, NA, 1), 3), expected = c(1L, 4L, 6L))
  )
  for (case in cases) {
    expect_identical(samplePixels(case$mask, 1, 0), case$expected, label = deparse(case$mask))
  }
  expect_error(routineSamplePixels(1:4, 1, 0, rowEnd = 1L, colEnd = 1L), "Not a matrix.", fixed = TRUE)
})

test_that("empty windows give integer(0), even when the other range is outside", {
  mask <- matrix(TRUE, 3, 4)
  windows <- list(
    c(2L, 1L, 1L, 4L), c(1L, 3L, 4L, 3L), c(NA, 3L, 1L, 4L), c(1L, NA, 1L, 4L),
    c(1L, 3L, NA, 4L), c(1L, 3L, 1L, NA), c(0L, 9L, 5L, 4L), c(3L, 2L, -5L, 99L),
    c(1L, 0L, 1L, 4L)
  )
  for (w in windows) {
    result <- samplePixels(mask, 1, 0, rowStart = w[1], rowEnd = w[2], colStart = w[3], colEnd = w[4])
    expect_identical(result, integer(0), label = deparse(w))
  }
  for (empty in list(matrix(TRUE, 0, 3), matrix(TRUE, 3, 0), matrix(TRUE, 0, 0))) {
    expect_identical(samplePixels(empty, 1, 0), integer(0))
  }
})

test_that("a window not inside the mask is an error that names it", {
  mask <- matrix(TRUE, 3, 4)
  windows <- list(c(0L, 3L, 1L, 4L), c(1L, 4L, 1L, 4L), c(1L, 3L, 0L, 4L), c(1L, 3L, 1L, 5L),
                  c(-2147483647L, 1L, 1L, 1L), c(2L, 2L, 4L, 2147483647L))
  for (w in windows) {
    cond <- catchCondition(samplePixels(mask, 1, 0, rowStart = w[1], rowEnd = w[2],
                                        colStart = w[3], colEnd = w[4]))
    expect_identical(conditionMessage(cond),
                     sprintf("[samplePixels] window rows %d to %d, columns %d to %d is not inside the 3 x 4 mask",
                             w[1], w[2], w[3], w[4]), label = deparse(w))
    expect_identical(class(cond), c("Rcpp::exception", "C++Error", "error", "condition"))
  }
})

test_that("tiles with their offsets draw exactly what the whole image draws", {
  set.seed(3)
  nr <- 41
  nc <- 29
  image <- matrix(sample(c(0, -0, -1, 2, 2, 7.5, NA), nr * nc, replace = TRUE), nr, nc)
  mask <- matrix(sample(c(TRUE, TRUE, FALSE, NA), nr * nc, replace = TRUE), nr, nc)
  # Whole-image offsets include ones whose sums wrap past 2^31.
  for (base in list(c(0L, 0L), c(-20L, 13L), c(2147483630L, -2147483640L))) {
    # Offsets that wrap may reach -2^31, NA to R, which only the routines take.
    wholeTies <- routineBreakTies(image, 1e-3, base[1], base[2])
    wholeSample <- routineSamplePixels(mask, 0.4, 99, base[1], base[2])
    wholeSelected <- matrix(FALSE, nr, nc)
    wholeSelected[wholeSample] <- TRUE
    for (k in 1:12) {
      rows <- sort(sample(nr, 2))
      cols <- sort(sample(nc, 2))
      rows <- rows[1]:rows[2]
      cols <- cols[1]:cols[2]
      rowOffset <- int32(as.double(base[1]) + rows[1] - 1)
      colOffset <- int32(as.double(base[2]) + cols[1] - 1)
      label <- sprintf("rows %d:%d, cols %d:%d at %d, %d", rows[1], max(rows), cols[1], max(cols),
                       base[1], base[2])
      tileTies <- routineBreakTies(image[rows, cols, drop = FALSE], 1e-3, rowOffset, colOffset)
      expect_identical(bits(tileTies), bits(wholeTies[rows, cols, drop = FALSE]), label = label)
      tileSample <- routineSamplePixels(mask[rows, cols, drop = FALSE], 0.4, 99, rowOffset, colOffset)
      expect_identical(tileSample, which(wholeSelected[rows, cols, drop = FALSE]), label = label)
      # The same pixels as a window of the whole mask, and of a larger tile.
      windowSample <- routineSamplePixels(mask, 0.4, 99, base[1], base[2], rows[1], max(rows), cols[1], max(cols))
      inWindow <- row(mask) %in% rows & col(mask) %in% cols
      expect_identical(windowSample, which(wholeSelected & inWindow), label = label)
      outer <- rows[1]:nr
      outerSample <- routineSamplePixels(mask[outer, , drop = FALSE], 0.4, 99, rowOffset, base[2],
                                  1L, length(rows), cols[1], max(cols))
      expect_identical(outerSample, which((wholeSelected & inWindow)[outer, , drop = FALSE]), label = label)
    }
  }
})

test_that("results are plain and repeat exactly", {
  set.seed(5)
  mask <- matrix(runif(400) > 0.5, 20, dimnames = list(letters[1:20], NULL))
  first <- samplePixels(mask, 0.5, 8)
  expect_null(attributes(first))
  # R's generator is neither used nor disturbed.
  state <- .Random.seed
  expect_identical(samplePixels(mask, 0.5, 8), first)
  expect_identical(breakTies(mask + 0, 0.1), breakTies(mask + 0, 0.1))
  expect_identical(.Random.seed, state)
  expect_false(identical(samplePixels(mask, 0.5, 9), first))
})

test_that("the routines are registered with their argument counts and convert from the last argument", {
  counts <- vapply(getDLLRegisteredRoutines("quilvane")$.Call, function(r) r$numParameters, integer(1))
  expect_identical(counts[c("_quilvane_breakTies", "_quilvane_samplePixels")],
                   c("_quilvane_breakTies" = 4L, "_quilvane_samplePixels" = 9L))
  cases <- list(
    list(quote(.Call("_quilvane_breakTies", 1:3, "a", 0L, NULL)), "Expecting a single value: [extent=0]."),
    list(quote(.Call("_quilvane_breakTies", 1:3, "a", 0L, 1)),
         "Not compatible with requested type: [type=character; target=integer]."),
    list(quote(.Call("_quilvane_samplePixels", 1:3, 0L, 0L, 1L, 1L, 1L, 1L, "p", 1:2)),
         "Expecting a single value: [extent=2]."),
    list(quote(.Call("_quilvane_samplePixels", 1:3, 0L, 0L, 1L, 1L, 1L, 1L, "p", 1)),
         "Not compatible with requested type: [type=character; target=double]."),
    list(quote(.Call("_quilvane_samplePixels", 1:3, 0L, 0L, 1L, 1L, 1L, 1L, 0.5, 1)), "Not a matrix."),
    list(quote(.Call("_quilvane_samplePixels", matrix("a"), 0L, 0L, 1L, 1L, 1L, 1L, 0.5, 1)),
         "Not compatible with requested type: [type=character; target=logical].")
  )
  for (case in cases) {
    expect_identical(conditionMessage(catchCondition(eval(case[[1]]))), case[[2]], label = deparse(case[[1]]))
  }
})

test_that("3-d arrays and SpatRasters are jittered layer by layer and sampled as their cells", {
  set.seed(13)
  slices <- list(matrix(sample(c(0, 1, 2, NA), 35, replace = TRUE), 5, 7), matrix(rnorm(35), 5, 7))
  image <- array(unlist(slices), c(5, 7, 2), dimnames = list(letters[1:5], NULL, c("p", "q")))
  jittered <- breakTies(image, 1e-3, 4L, -9L)
  expect_identical(dimnames(jittered), dimnames(image))
  for (k in 1:2) expect_identical(unname(jittered[, , k]), breakTies(slices[[k]], 1e-3, 4L, -9L), label = k)
  mask <- slices[[2]] > 0
  expect_identical(samplePixels(array(mask, c(5, 7, 1)), 0.5, 3, rowStart = 2L), samplePixels(mask, 0.5, 3, rowStart = 2L))

  skip_if_not_installed("terra")
  raster <- terra::rast(unname(image), extent = terra::ext(10, 24, -5, 10), crs = "EPSG:32633")
  names(raster) <- c("first", "second")
  result <- breakTies(raster, 1e-3, 4L, -9L)
  expect_s4_class(result, "SpatRaster")
  for (property in list(function(r) as.vector(terra::ext(r)), terra::res, terra::crs, names)) {
    expect_identical(property(result), property(raster))
  }
  for (k in 1:2) {
    expect_identical(terra::as.matrix(result[[k]], wide = TRUE), breakTies(slices[[k]], 1e-3, 4L, -9L), label = k)
  }
  # terra numbers its cells row by row: the cells of the pixels the matrix
  # sampling selects, sorted.
  maskRaster <- terra::rast(mask + 0, extent = terra::ext(raster))
  for (window in list(c(1L, 5L, 1L, 7L), c(2L, 4L, 3L, 6L))) {
    picked <- samplePixels(mask, 0.6, 8, rowStart = window[1], rowEnd = window[2], colStart = window[3],
                           colEnd = window[4])
    cells <- samplePixels(maskRaster, 0.6, 8, rowStart = window[1], rowEnd = window[2], colStart = window[3],
                          colEnd = window[4])
    expected <- sort(terra::cellFromRowCol(maskRaster, row(mask)[picked], col(mask)[picked]))
    expect_identical(cells, expected, label = paste(window, collapse = " "))
    expect_true(all(terra::values(maskRaster)[cells] == 1))
  }
})

test_that("the tiled twins take the offsets and draw what the whole image draws with them", {
  set.seed(14)
  image <- matrix(sample(c(0, 1, 2.5, NA), 13 * 6, replace = TRUE), 13, 6)
  mask <- image > 0.5
  # Offsets whose sums with a band's position wrap past 2^31 and meet -2^31.
  offsets <- list(c(0L, 0L), c(-4L, 17L), c(2147483647L, -2147483647L), c(2147483640L, 2147483645L))
  for (at in offsets) {
    label <- paste(at, collapse = ", ")
    expect_identical(tiledBreakTies(image, 1e-3, tileRows = 3L, rowOffset = at[1], colOffset = at[2]),
                     breakTies(image, 1e-3, at[1], at[2]), label = label)
    expect_identical(tiledSamplePixels(mask, 0.5, 9, rowStart = 2L, colEnd = 5L, tileRows = 4L,
                                       rowOffset = at[1], colOffset = at[2]),
                     samplePixels(mask, 0.5, 9, at[1], at[2], rowStart = 2L, colEnd = 5L), label = label)
  }
})
