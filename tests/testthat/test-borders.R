# Borders and missing values of the blur: every border against a plain
# padding written here followed by the routine's valid-mode blur, na.rm
# against the normalised convolution written out, equal sigmas against the
# previous release's blur (helper-blur-previous.R), the layer forms and the
# deprecated wrap argument.

blurRoutine <- function(x, sigma, wrap) .Call(quilvane:::`_quilvane_gaussianBlur`, x, sigma, wrap)

# The 1-based source index of padded position j (0-based, any integer) along
# n pixels, one position at a time, as numpy.pad places it.
padIndexOf <- function(j, n, border) {
  if (border == "nearest") return(min(max(j, 0), n - 1) + 1)
  if (border == "mirror" && n == 1) return(1)
  # reflect repeats a b c d d c b a, mirror a b c d c b
  period <- if (border == "reflect") 2 * n else 2 * n - 2
  m <- j %% period
  if (m >= n) m <- period - m - (border == "reflect")
  m + 1
}

# The image padded by r on every side, one pixel at a time.
padImage <- function(x, r, border, value) {
  rows <- seq(-r, nrow(x) - 1 + r)
  cols <- seq(-r, ncol(x) - 1 + r)
  padded <- matrix(as.double(value), length(rows), length(cols))
  for (a in seq_along(rows)) for (b in seq_along(cols)) {
    if (border == "constant") {
      if (rows[a] >= 0 && rows[a] < nrow(x) && cols[b] >= 0 && cols[b] < ncol(x)) {
        padded[a, b] <- x[rows[a] + 1, cols[b] + 1]
      }
    } else {
      padded[a, b] <- x[padIndexOf(rows[a], nrow(x), border), padIndexOf(cols[b], ncol(x), border)]
    }
  }
  padded
}

# numpy.pad(np.arange(n), r, mode) + 1, printed by numpy 1.24 for these n
# and r: "symmetric" is our "reflect", "reflect" our "mirror", "edge" our
# "nearest".
numpyPads <- list(
  list("reflect", 1, 3, c(1, 1, 1, 1, 1, 1, 1)),
  list("reflect", 2, 3, c(2, 2, 1, 1, 2, 2, 1, 1)),
  list("reflect", 3, 7, c(1, 1, 2, 3, 3, 2, 1, 1, 2, 3, 3, 2, 1, 1, 2, 3, 3)),
  list("reflect", 5, 7, c(4, 5, 5, 4, 3, 2, 1, 1, 2, 3, 4, 5, 5, 4, 3, 2, 1, 1, 2)),
  list("reflect", 4, 2, c(2, 1, 1, 2, 3, 4, 4, 3)),
  list("mirror", 1, 4, c(1, 1, 1, 1, 1, 1, 1, 1, 1)),
  list("mirror", 2, 3, c(2, 1, 2, 1, 2, 1, 2, 1)),
  list("mirror", 3, 7, c(2, 3, 2, 1, 2, 3, 2, 1, 2, 3, 2, 1, 2, 3, 2, 1, 2)),
  list("mirror", 5, 7, c(2, 3, 4, 5, 4, 3, 2, 1, 2, 3, 4, 5, 4, 3, 2, 1, 2, 3, 4)),
  list("mirror", 4, 2, c(3, 2, 1, 2, 3, 4, 3, 2)),
  list("nearest", 2, 3, c(1, 1, 1, 1, 2, 2, 2, 2)),
  list("nearest", 1, 2, c(1, 1, 1, 1, 1))
)

test_that("padding indices are numpy.pad's, radii beyond the image included", {
  for (case in numpyPads) {
    border <- case[[1]]; n <- case[[2]]; r <- case[[3]]
    j <- seq(-r, n - 1 + r)
    label <- paste(border, n, r)
    expect_identical(vapply(j, padIndexOf, numeric(1), n = n, border = border), case[[4]], label = label)
    expect_identical(quilvane:::padIndex(j, n, border), as.integer(case[[4]]), label = label)
  }
})

test_that("every padding border is the valid blur of the padded image, bit for bit", {
  set.seed(20261221)
  sizes <- list(c(23, 17), c(1, 9), c(9, 1), c(1, 1), c(4, 6), c(13, 40))
  sigmas <- c(0.2, 0.5, 1, 1.7, 3)
  for (size in sizes) for (sigma in sigmas) {
    x <- matrix(rnorm(prod(size)), size[1], size[2])
    if (length(x) > 3) x[sample(length(x), 3)] <- c(NA, NaN, Inf)
    r <- ceiling(3 * sigma)
    for (border in c("reflect", "mirror", "nearest", "constant")) {
      for (value in if (border == "constant") list(0, -2.5, NA) else list(0)) {
        label <- sprintf("%d x %d, sigma %g, %s, value %s", size[1], size[2], sigma, border, format(value))
        expected <- blurRoutine(padImage(x, r, border, value), sigma, FALSE)
        expect_identical(bits(gaussianBlur(x, sigma, border, value)), bits(expected), label = label)
      }
    }
    label <- sprintf("%d x %d, sigma %g", size[1], size[2], sigma)
    expect_identical(gaussianBlur(x, sigma, "wrap"), blurRoutine(x, sigma, TRUE), label = label)
    if (all(size > 2 * r)) expect_identical(gaussianBlur(x, sigma, "valid"), blurRoutine(x, sigma, FALSE), label = label)
  }
})

# na.rm = TRUE written out: pad, zero-fill, blur both, divide where a window
# holds a missing value (found by looking at every window), NA where no
# weight met a value.
referenceOmitting <- function(x, sigma, border, value) {
  r <- ceiling(3 * sigma)
  padded <- switch(border, wrap = x[(seq(-r, nrow(x) - 1 + r) %% nrow(x)) + 1, (seq(-r, ncol(x) - 1 + r) %% ncol(x)) + 1],
                   valid = x, padImage(x, r, border, value))
  missing <- is.na(padded)
  x0 <- padded
  x0[missing] <- 0
  w <- matrix(as.double(!missing), nrow(padded))
  bx <- blurRoutine(x0, sigma, FALSE)
  bw <- blurRoutine(w, sigma, FALSE)
  result <- bx
  for (i in seq_len(nrow(bx))) for (j in seq_len(ncol(bx))) {
    if (any(missing[i + 0:(2 * r), j + 0:(2 * r)])) {
      result[i, j] <- if (bw[i, j] == 0) NA_real_ else bx[i, j] / bw[i, j]
    }
  }
  result
}

test_that("na.rm leaves missing values out and keeps every other pixel's bits", {
  set.seed(7)
  # sigma 0.1 has underflowing weights and sigma 0.16 weights too small to
  # change the sum: both are told apart by the NaN marker.
  sigmas <- c(0.1, 0.16, 0.5, 1, 2)
  for (size in list(c(15, 12), c(1, 8), c(7, 1))) for (sigma in sigmas) {
    x <- matrix(rnorm(prod(size)), size[1], size[2])
    x[sample(length(x), 3)] <- c(NA, NaN, NA)
    # a block of missing values wide enough that no weight meets a value
    if (all(size >= 9)) x[2:8, 3:9] <- NA
    for (border in c("reflect", "mirror", "nearest", "constant", "wrap", "valid")) {
      values <- if (border == "constant") list(1.5, NA) else list(0)
      if (border == "valid" && any(size <= 2 * ceiling(3 * sigma))) next
      for (value in values) {
        label <- sprintf("%d x %d, sigma %g, %s %s", size[1], size[2], sigma, border, format(value))
        result <- gaussianBlur(x, sigma, border, value, na.rm = TRUE)
        expect_identical(bits(result), bits(referenceOmitting(x, sigma, border, value)), label = label)
      }
    }
  }
  # Without missing values the bits are those of na.rm = FALSE.
  y <- matrix(runif(30), 5)
  expect_identical(gaussianBlur(y, 1, na.rm = TRUE), gaussianBlur(y, 1))
  expect_identical(gaussianBlur(y, 1, "constant", NA, na.rm = TRUE), referenceOmitting(y, 1, "constant", NA))
})

test_that("sigma 0 and sigmas whose 2 sigma^2 is 0 give the image back as doubles", {
  x <- matrix(c(1L, NA, 3L, 4L), 2, dimnames = list(c("a", "b"), NULL))
  for (sigma in c(0, 1e-170, 2^-1074)) for (border in c("reflect", "valid", "constant")) {
    expect_identical(gaussianBlur(x, sigma, border, na.rm = TRUE), x + 0, label = paste(sigma, border))
  }
  expect_identical(gaussianBlur(array(1:8, c(2, 2, 2)), 0), array(as.double(1:8), c(2, 2, 2)))
})

test_that("arrays blur slice by slice and rasters layer by layer", {
  set.seed(11)
  a <- array(rnorm(10 * 8 * 3), c(10, 8, 3), dimnames = list(NULL, NULL, c("p", "q", "s")))
  for (border in c("reflect", "valid")) {
    result <- gaussianBlur(a, 1, border)
    for (k in 1:3) expect_identical(result[, , k], gaussianBlur(a[, , k], 1, border), label = border)
    expect_identical(dimnames(result)[[3]], c("p", "q", "s"))
  }
  skip_if_not_installed("terra")
  raster <- terra::rast(a, extent = terra::ext(100, 108, 20, 30), crs = "EPSG:32632")
  names(raster) <- c("p", "q", "s")
  for (border in c("nearest", "valid")) {
    result <- gaussianBlur(raster, 1, border, na.rm = TRUE)
    r <- if (border == "valid") 3 else 0
    expect_s4_class(result, "SpatRaster")
    expect_identical(names(result), c("p", "q", "s"))
    expect_identical(terra::res(result), terra::res(raster))
    expect_identical(terra::crs(result), terra::crs(raster))
    expect_identical(as.vector(terra::ext(result)), as.vector(terra::ext(raster)) + c(r, -r, r, -r))
    for (k in 1:3) {
      expect_identical(terra::as.matrix(result[[k]], wide = TRUE),
                       gaussianBlur(terra::as.matrix(raster[[k]], wide = TRUE), 1, border, na.rm = TRUE),
                       label = paste(border, k))
    }
  }
})

test_that("wrap is a deprecated alias of the wrap and valid borders", {
  x <- matrix(runif(64), 8)
  cases <- list(
    list(quote(gaussianBlur(x, 1, wrap = TRUE)), "wrap"),
    list(quote(gaussianBlur(x, 1, wrap = FALSE)), "valid"),
    list(quote(gaussianBlur(x, 1, TRUE)), "wrap"),
    list(quote(gaussianBlur(x, 1, FALSE)), "valid"),
    list(quote(tiledGaussianBlur(x, 1, wrap = FALSE, tileRows = 3)), "valid"),
    list(quote(tiledGaussianBlur(x, 1, TRUE, tileRows = 3)), "wrap")
  )
  for (case in cases) {
    label <- deparse(case[[1]])
    expect_warning(result <- eval(case[[1]]), 'wrap is deprecated: use border = "wrap"', fixed = TRUE,
                   class = "deprecatedWarning", label = label)
    expect_identical(result, gaussianBlur(x, 1, case[[2]]), label = label)
  }
})

test_that("equal sigmas at truncate 3 give the previous release's bits, every border and na.rm included", {
  set.seed(31)
  withNA <- matrix(rnorm(11 * 9), 11, 9)
  withNA[c(1, 20, 50, 99)] <- NA
  withNaN <- matrix(rnorm(3 * 5), 3, 5)
  withNaN[c(2, 15)] <- NaN
  row <- matrix(rnorm(8), 1, 8)
  row[3] <- NA
  # sigma 0.1 and 0.16: weights that underflow or vanish in the sum, which
  # the previous release told apart with a blur of NaN markers.
  for (x in list(withNA, withNaN, row)) for (sigma in c(0.1, 0.16, 0.5, 1.3)) {
    for (border in c("reflect", "mirror", "nearest", "constant", "wrap", "valid")) {
      if (border == "valid" && any(dim(x) <= 2 * ceiling(3 * sigma))) next
      for (value in if (border == "constant") list(1.5, NA) else list(0)) for (naRm in c(FALSE, TRUE)) {
        label <- sprintf("%d x %d, sigma %g, %s %s, na.rm %s", nrow(x), ncol(x), sigma, border, format(value), naRm)
        expect_identical(bits(gaussianBlur(x, sigma, border, value, naRm)),
                         bits(previousGaussianBlur(x, sigma, border, value, naRm)), label = label)
      }
    }
  }
})

test_that("an image whose first-pass ring outgrows the cache, blurred in blocks of rows, keeps the bits", {
  # 2200 rows and 121 taps: the ring of first-pass columns passes 2 MiB, so
  # the routine runs in blocks of rows; NA and NaN cross block boundaries.
  set.seed(37)
  x <- matrix(rnorm(2200 * 500), 2200, 500)
  x[sample(length(x), 3000)] <- NA
  x[500:530, 200:220] <- NaN
  expect_identical(bits(gaussianBlur(x, 20, "wrap")), bits(blurRoutine(x, 20, TRUE)))
  expect_identical(bits(gaussianBlur(x, 20, "valid")), bits(blurRoutine(x, 20, FALSE)))
  expect_identical(bits(gaussianBlur(x, 20, "mirror", na.rm = TRUE)),
                   bits(previousGaussianBlur(x, 20, "mirror", 0, TRUE)))
})

test_that("a wide image stored by rows, whose taps' rows outgrow the cache, keeps the bits in groups of rows", {
  # 25 taps of 6001 columns pass 512 KiB: the first pass runs 16 output rows
  # at a time, in chunks of columns; missing values, infinities and NaN of
  # both kinds fall in chunks of their own and across chunk boundaries, and
  # the last group is short.
  set.seed(41)
  x <- matrix(rnorm(37 * 6001), 37, 6001)
  x[sample(length(x), 40)] <- NA
  x[sample(length(x), 40)] <- NaN
  x[sample(length(x), 10)] <- Inf
  x[3, 1001:1100] <- -Inf
  for (border in c("reflect", "wrap", "constant", "valid")) {
    for (policy in c("all", "omit")) {
      label <- paste(border, policy)
      byColumns <- routineBlurAxes(x, 4, 2, 12, 6, border, border, value = 0.5, naPolicy = policy)
      expect_identical(bits(routineBlurAxes(x, 4, 2, 12, 6, border, border, value = 0.5, naPolicy = policy,
                                            byRow = TRUE)), bits(byColumns), label = label)
    }
  }
  expect_identical(bits(routineBlurAxes(x[1:30, ], 4, 2, 12, 6, "mirror", "mirror", byRow = TRUE)),
                   bits(modelBlur(x[1:30, ], 4, 2, 12, 6, "mirror", "mirror")))
})

test_that("na.rm takes radii above 46340, whose square passes the 32-bit range", {
  # At sigma 15500 (radius 46500) every window of the 3 x 4 image holds its
  # missing pixel, so each pixel is B(x0) / B(w) of the plain blurs.
  x <- matrix(c(1, 5, 2, 8, NA, 3, 4, 7, 6, 0.5, 9, 2), 3, 4)
  x0 <- x
  x0[is.na(x)] <- 0
  for (border in c("wrap", "reflect")) {
    expect_identical(gaussianBlur(x, 15500, border, na.rm = TRUE),
                     gaussianBlur(x0, 15500, border) / gaussianBlur(matrix(as.double(!is.na(x)), 3), 15500, border),
                     label = border)
  }
})

# The messages of class `class` that expr gives, muffled, with its value.
messagesOf <- function(expr, class = "quilvane_sigma_degrees") {
  said <- list()
  value <- withCallingHandlers(expr, message = function(m) {
    if (inherits(m, class)) said[[length(said) + 1L]] <<- m
    invokeRestart("muffleMessage")
  })
  list(value = value, said = said)
}

test_that("units = \"m\" measures a lon/lat raster's cells in metres at its middle latitude, per axis", {
  skip_if_not_installed("terra")
  set.seed(3)
  x <- matrix(rnorm(12 * 14), 12, 14)
  # Cells of 1/8 degree of longitude by 1/4 of latitude around 45 N.
  lonlat <- terra::rast(x, extent = c(10, 11.75, 43.5, 46.5), crs = "EPSG:4326")
  # By hand, from the WGS84 series for the length of a degree (exact to
  # about a centimetre): at 45 degrees cos 2phi = cos 6phi = 0, cos 4phi = -1.
  latitudeDegree <- 111132.92 - 1.175
  longitudeDegree <- 111412.84 * cos(pi / 4) - 93.5 * cos(3 * pi / 4) + 0.118 * cos(5 * pi / 4)
  sigma <- c(30000, 15000)
  inCells <- sigma / c(0.25 * latitudeDegree, 0.125 * longitudeDegree)
  settings <- quilvane:::blurSettings(sigma, "reflect", 0, FALSE, 3, "all", "m", dim(x), quilvane:::rasterGeometry(lonlat))
  expect_equal(settings$sigma, inCells, tolerance = 1e-6)
  expect_identical(settings$radius, c(4L, 5L))
  # The blur is the blur of the cells with those sigmas, whole and tiled,
  # from memory and band by band from a file.
  whole <- gaussianBlur(lonlat, sigma, units = "m")
  expect_identical(rasterCells(whole), gaussianBlur(x, settings$sigma))
  file <- tempfile(fileext = ".tif")
  on.exit(unlink(file))
  terra::writeRaster(lonlat, file, datatype = "FLT8S")
  for (border in c("reflect", "valid")) {
    expected <- layerCells(gaussianBlur(lonlat, sigma, border, units = "m"))
    expect_identical(layerCells(tiledGaussianBlur(lonlat, sigma, border, units = "m", tileRows = 3L)), expected,
                     label = border)
    expect_identical(layerCells(tiledGaussianBlur(terraReader(file), sigma, border, units = "m", tileRows = 3L)),
                     expected, label = paste(border, "from a file"))
  }
  # The lengths of a degree across latitudes, on the same series.
  latitudes <- c(0, 30, 60, 89)
  phi <- latitudes * pi / 180
  series <- cbind(latitude = 111132.92 - 559.82 * cos(2 * phi) + 1.175 * cos(4 * phi) - 0.0023 * cos(6 * phi),
                  longitude = 111412.84 * cos(phi) - 93.5 * cos(3 * phi) + 0.118 * cos(5 * phi))
  computed <- t(vapply(latitudes, quilvane:::wgs84Degree, numeric(2)))
  expect_equal(unname(computed), unname(series), tolerance = 0.05 / 111000)
  # In metres on a projected raster in metres, "m" is "map".
  utm <- terra::rast(x, extent = c(0, 14 * 10000, 0, 12 * 20000), crs = "EPSG:32632")
  expect_identical(rasterCells(gaussianBlur(utm, sigma, units = "m")), rasterCells(gaussianBlur(utm, sigma, units = "map")))
  expect_identical(rasterCells(gaussianBlur(utm, sigma, units = "m")), gaussianBlur(x, sigma / c(20000, 10000)))
})

test_that("units = \"map\" on a lon/lat raster says once that sigma is in degrees", {
  skip_if_not_installed("terra")
  x <- matrix(as.double(1:80), 8, 10)
  lonlat <- terra::rast(x, extent = c(10, 11.25, 44, 46), crs = "EPSG:4326")
  utm <- terra::rast(x, extent = c(0, 100, 0, 160), crs = "EPSG:32632")
  calls <- list(
    list(what = "whole image", said = 1L, call = function() gaussianBlur(lonlat, 0.25, units = "map")),
    list(what = "tiled, three layers", said = 1L,
         call = function() tiledGaussianBlur(c(lonlat, lonlat, lonlat), 0.25, units = "map", tileRows = 3L)),
    list(what = "whole image sent to the tiled blur", said = 1L, call = function() {
      withTerraOptions(list(todisk = TRUE), gaussianBlur(c(lonlat, lonlat), 0.25, units = "map"))
    }),
    list(what = "metres", said = 0L, call = function() gaussianBlur(lonlat, 20000, units = "m")),
    list(what = "projected", said = 0L, call = function() gaussianBlur(utm, 20, units = "map"))
  )
  for (case in calls) {
    got <- messagesOf(case$call())
    expect_identical(length(got$said), case$said, label = case$what)
  }
  got <- messagesOf(gaussianBlur(lonlat, 0.25, units = "map"))
  expect_identical(conditionMessage(got$said[[1]]),
                   'units = "map" takes sigma in degrees on this lon/lat raster; give units = "m" for sigma in metres\n')
  # Degrees, as the message says: 0.25 is one cell along rows, two along columns.
  expect_identical(rasterCells(got$value), gaussianBlur(x, c(1, 2)))
})
