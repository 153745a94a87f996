# The table of labelled objects: worked values, empty labels, missing
# values, layers, map coordinates, and the tiled table against the whole.

tableLabels <- matrix(c(1L, 1L, 0L,
                        1L, 0L, 2L), nrow = 2, byrow = TRUE)
tableValues <- matrix(c(1, 2, 9,
                        3, 9, NA), nrow = 2, byrow = TRUE)

test_that("labelStats gives the worked table, empty labels included", {
  cases <- list(
    list(values = NULL, na.rm = FALSE,
         expected = data.frame(label = 1:3, n = c(3, 1, 0), row = c(4 / 3, 2, NA), col = c(4 / 3, 3, NA))),
    list(values = tableValues, na.rm = FALSE,
         expected = data.frame(label = 1:3, n = c(3, 1, 0), row = c(4 / 3, 2, NA), col = c(4 / 3, 3, NA),
                               sum = c(6, NA, 0), mean = c(2, NA, NA))),
    list(values = tableValues, na.rm = TRUE,
         expected = data.frame(label = 1:3, n = c(3, 1, 0), row = c(4 / 3, 2, NA), col = c(4 / 3, 3, NA),
                               sum = c(6, 0, 0), mean = c(2, NA, NA)))
  )
  for (case in cases) {
    label <- sprintf("values %s, na.rm %s", !is.null(case$values), case$na.rm)
    expect_identical(labelStats(tableLabels, case$values, 3L, case$na.rm), case$expected, label = label)
    expect_identical(tiledLabelStats(tableLabels, case$values, 3L, case$na.rm, tileRows = 1L), case$expected,
                     label = label)
  }
  expect_identical(labelStats(tableLabels)$label, 1:2)
  expect_identical(nrow(labelStats(tableLabels, nLabels = 0)), 0L)
})

test_that("labelStats is made of the moments and sums, to the bit", {
  set.seed(21)
  labels <- matrix(sample(c(-1L, 0L, NA, 1:9), 43 * 31, replace = TRUE), 43, 31)
  values <- matrix(rnorm(43 * 31), 43, 31)
  values[sample(length(values), 40)] <- NA
  moments <- labelMoments(labels, 10L)
  for (na.rm in c(FALSE, TRUE)) {
    table <- labelStats(labels, values, 10L, na.rm)
    sums <- labelSums(labels, values, 10L, na.rm)
    count <- if (na.rm) labelSums(labels, !is.na(values), 10L) else moments[, 1]
    label <- sprintf("na.rm %s", na.rm)
    expect_identical(table$n, moments[, 1], label = label)
    expect_identical(table$row, ifelse(moments[, 1] > 0, moments[, 2] / moments[, 1] + 1, NA), label = label)
    expect_identical(table$col, ifelse(moments[, 1] > 0, moments[, 3] / moments[, 1] + 1, NA), label = label)
    expect_identical(table$sum, sums, label = label)
    # The mean is the exact sum divided once, so it is the quotient of the
    # rounded sum to one rounding.
    quotient <- ifelse(count > 0, sums / count, NA)
    expect_identical(is.na(table$mean), is.na(quotient), label = label)
    expect_true(all(abs(table$mean - quotient) <= .Machine$double.eps * abs(quotient), na.rm = TRUE), label = label)
  }
  # Mean of the non-missing values only: label 1 holds NA and 1 and 3.
  table <- labelStats(matrix(1L, 1, 3), matrix(c(NA, 1, 3), 1), na.rm = TRUE)
  expect_identical(table[c("n", "sum", "mean")], data.frame(n = 3, sum = 4, mean = 2))
})

test_that("values of several layers give a sum and a mean column per layer", {
  values <- array(c(tableValues, 10 * tableValues), c(2, 3, 2), dimnames = list(NULL, NULL, c("a", "b")))
  table <- labelStats(tableLabels, values)
  expect_identical(names(table), c("label", "n", "row", "col", "sum_a", "mean_a", "sum_b", "mean_b"))
  for (layer in c("a", "b")) {
    one <- labelStats(tableLabels, values[, , layer])
    expect_identical(table[[paste0("sum_", layer)]], one$sum, label = layer)
    expect_identical(table[[paste0("mean_", layer)]], one$mean, label = layer)
  }
  expect_identical(names(labelStats(tableLabels, unname(values)))[5:8], c("sum_1", "mean_1", "sum_2", "mean_2"))
})

test_that("a 3-d array of channels gives the columns of its slices, for doubles and integers", {
  set.seed(20270109)
  labels <- matrix(sample(0:5, 12 * 9, replace = TRUE), 12)
  stats <- c("n", "bbox", "sum", "mean", "sd", "min", "max", "median")
  channels <- list(doubles = array(rnorm(12 * 9 * 3) * 1e6, c(12, 9, 3)),
                   integers = array(sample(c(-9:9, NA), 12 * 9 * 3, replace = TRUE), c(12, 9, 3)))
  for (name in names(channels)) {
    values <- channels[[name]]
    table <- labelStats(labels, values, 5L, na.rm = TRUE, stats = stats, probs = 0.25)
    for (k in 1:3) {
      one <- labelStats(labels, values[, , k], 5L, na.rm = TRUE, stats = stats, probs = 0.25)
      columns <- paste0(c("sum", "mean", "sd", "min", "max", "median", "q25"), "_", k)
      expect_identical(unname(table[c("label", "n", "rowMin", "colMax", columns)]),
                       unname(one[c("label", "n", "rowMin", "colMax", "sum", "mean", "sd", "min", "max", "median",
                                    "q25")]),
                       label = paste(name, "slice", k))
    }
  }
})

test_that("a SpatRaster's table has the centroids in map coordinates of cell centres", {
  skip_if_not_installed("terra")
  # Labels 1 to 12 are single cells, label 13 covers two; 3 x 5 cells of 2 x 3 units.
  labels <- matrix(c(1:12, 13L, 13L, 0L), 3, 5)
  raster <- terra::rast(labels, extent = terra::ext(100, 110, 50, 59), crs = "EPSG:3857")
  values <- terra::rast(list(terra::rast(labels * 1.5, extent = terra::ext(raster)), terra::rast(-labels, extent = terra::ext(raster))))
  names(values) <- c("double", "minus")
  table <- labelStats(raster, values)
  expect_identical(names(table), c("label", "n", "row", "col", "x", "y", "sum_double", "mean_double",
                                   "sum_minus", "mean_minus"))
  expect_identical(table$x, 100 + (table$col - 0.5) * 2)
  expect_identical(table$y, 59 - (table$row - 0.5) * 3)
  # A label of one cell sits at that cell's centre, as terra places it.
  cells <- terra::cellFromRowCol(raster, table$row[1:12], table$col[1:12])
  expect_identical(unname(cbind(table$x[1:12], table$y[1:12])), unname(terra::xyFromCell(raster, cells)))
  expect_identical(table[1:4], labelStats(labels, terra::as.matrix(values, wide = TRUE)[, 1:5])[1:4])
  # The geometry of a raster of values serves when the labels are a matrix.
  expect_identical(labelStats(labels, values[[1]])[c("x", "y")], table[c("x", "y")])

  # The tiled table reads the labels through a terraReader, whose geometry
  # gives x and y.
  file <- tempfile(fileext = ".tif")
  on.exit(unlink(file))
  terra::writeRaster(raster, file, datatype = "INT4S")
  expect_identical(tiledLabelStats(terraReader(file), terra::as.matrix(values[[1]], wide = TRUE), 13L, tileRows = 1L),
                   labelStats(raster, values[[1]]))
})

test_that("the tiled table equals the whole-image table from matrices and readers", {
  set.seed(22)
  for (size in list(c(37L, 23L, 5L), c(4L, 60L, 1L), c(64L, 3L, 64L))) {
    nr <- size[1]
    nc <- size[2]
    labels <- matrix(sample(c(-1:7, NA), nr * nc, replace = TRUE), nr, nc)
    whole <- matrix(as.double(sample(-1000:1000, nr * nc, replace = TRUE)), nr, nc)
    whole[sample(length(whole), 5)] <- NA
    fractional <- matrix(runif(nr * nc, -1, 1) * 10^runif(nr * nc, -3, 3), nr, nc)
    label <- sprintf("%d x %d, %d-row bands", nr, nc, size[3])
    for (na.rm in c(FALSE, TRUE)) {
      expect_identical(tiledLabelStats(labels, whole, NULL, na.rm, tileRows = size[3]),
                       labelStats(labels, whole, NULL, na.rm), label = label)
      expect_identical(tiledLabelStats(strictReader(labels), strictReader(whole, portable = TRUE), 7L, na.rm,
                                       tileRows = size[3]),
                       labelStats(labels, whole, 7L, na.rm), label = label)
    }
    expect_identical(tiledLabelStats(labels, tileRows = size[3]), labelStats(labels), label = label)
    # Sums of fractions are exact, so band by band they are the same bits.
    expect_identical(tiledLabelStats(labels, fractional, 7L, tileRows = size[3]), labelStats(labels, fractional, 7L),
                     label = label)
  }
})

# Labels 1 to 5 in runs, label 6 without cells; values of 1/64ths, whose
# sums are exact in doubles, so that R's sum() and mean() are exact too.
statsFixture <- function(nrow = 29L, ncol = 13L, seed = 41) {
  set.seed(seed)
  labels <- matrix(sample(c(0:5, NA), nrow * ncol, replace = TRUE, prob = c(2, 3, 3, 2, 2, 1, 1)), nrow, ncol)
  values <- matrix(round(stats::rnorm(nrow * ncol) * 640) / 64, nrow, ncol)
  values[sample(length(values), 9)] <- c(NA, NaN, NA)
  # Label 5 has a single cell, so that its variance is NA.
  labels[labels == 5L] <- 4L
  labels[3, 4] <- 5L
  values[3, 4] <- 2.5
  list(labels = labels, values = values)
}

# What R says of the values of one label, for every column of the table.
referenceStats <- function(labels, values, label, na.rm, probs) {
  cells <- which(labels == label)
  v <- values[cells]
  if (na.rm) v <- v[!is.na(v)]
  rows <- row(labels)[cells]
  cols <- col(labels)[cells]
  n <- length(cells)
  ofValues <- if (length(v) > 0L && !anyNA(v)) {
    c(sum = sum(v), mean = sum(v) / length(v), min = min(v), max = max(v), var = stats::var(v), sd = stats::sd(v),
      median = stats::median(v), stats::setNames(stats::quantile(v, probs, names = FALSE, type = 7), paste0("q", 100 * probs)))
  } else {
    c(sum = if (anyNA(v)) NA else 0, mean = NA, min = NA, max = NA, var = NA, sd = NA, median = NA,
      stats::setNames(rep(NA_real_, length(probs)), paste0("q", 100 * probs)))
  }
  c(n = n, row = if (n > 0) sum(rows - 1) / n + 1 else NA, col = if (n > 0) sum(cols - 1) / n + 1 else NA,
    rowMin = if (n > 0) min(rows) else NA, rowMax = if (n > 0) max(rows) else NA,
    colMin = if (n > 0) min(cols) else NA, colMax = if (n > 0) max(cols) else NA, ofValues)
}

test_that("every column of the table is R's own statistic of the label's values", {
  fixture <- statsFixture()
  probs <- c(0, 0.1, 0.25, 0.9, 1)
  for (na.rm in c(FALSE, TRUE)) {
    table <- labelStats(fixture$labels, fixture$values, 6L, na.rm, stats = quilvane:::labelStatNames, probs = probs)
    expect_identical(names(table), c("label", "n", "row", "col", "rowMin", "rowMax", "colMin", "colMax", "sum", "mean",
                                     "min", "max", "var", "sd", "median", "q0", "q10", "q25", "q90", "q100"))
    reference <- as.data.frame(do.call(rbind, lapply(1:6, function(l) {
      referenceStats(fixture$labels, fixture$values, l, na.rm, probs)
    })))
    label <- sprintf("na.rm %s", na.rm)
    expect_identical(table$label, 1:6, label = label)
    # The variance comes from exact sums, rounded once; stats::var() takes
    # two passes, so they agree to the last few bits.
    for (name in setdiff(names(reference), c("var", "sd"))) {
      expect_identical(table[[name]], reference[[name]], label = paste(label, name))
    }
    for (name in c("var", "sd")) {
      expect_identical(is.na(table[[name]]), is.na(reference[[name]]), label = paste(label, name))
      close <- abs(table[[name]] - reference[[name]]) <= 1e-12 * abs(reference[[name]])
      expect_true(all(close, na.rm = TRUE), label = paste(label, name))
    }
  }
  # Labels with a missing value have NA statistics of values without na.rm.
  missingLabels <- unique(fixture$labels[is.na(fixture$values) & fixture$labels %in% 1:5])
  expect_true(length(missingLabels) > 0L)
  expect_true(all(is.na(unlist(labelStats(fixture$labels, fixture$values, 6L, stats = c("mean", "min", "median"),
                                          probs = 0.5)[missingLabels, -1]))))
})

test_that("the variance holds where the mean dwarfs the spread", {
  set.seed(43)
  labels <- matrix(rep(1:3, length.out = 40 * 30), 40, 30)
  values <- 1e8 + matrix(stats::rnorm(40 * 30), 40, 30)
  table <- labelStats(labels, values, stats = c("var", "sd"))
  # Differences from 1e8 are exact, and their variance is the exact one to
  # R's rounding.
  exact <- vapply(1:3, function(l) stats::var(values[labels == l] - 1e8), numeric(1))
  expect_true(all(abs(table$var - exact) <= 1e-10 * exact))
  expect_identical(table$sd, sqrt(table$var))
})

test_that("every statistic is identical whole, tiled, shuffled and from readers", {
  fixture <- statsFixture(61L, 19L, seed = 44)
  values <- array(c(fixture$values, fixture$values * 1e-3 + runif(length(fixture$values))), c(61, 19, 2),
                  dimnames = list(NULL, NULL, c("a", "b")))
  stats <- quilvane:::labelStatNames
  probs <- c(0.1, 0.5, 0.9)
  for (na.rm in c(FALSE, TRUE)) {
    whole <- labelStats(fixture$labels, values, 6L, na.rm, stats = stats, probs = probs)
    for (tileRows in c(1L, 7L, 97L)) {
      label <- sprintf("na.rm %s, %d-row bands", na.rm, tileRows)
      expect_identical(tiledLabelStats(fixture$labels, values, 6L, na.rm, stats = stats, probs = probs,
                                       tileRows = tileRows), whole, label = label)
    }
    expect_identical(tiledLabelStats(strictReader(fixture$labels), strictReader(values[, , "b"], portable = TRUE),
                                     6L, na.rm, stats = stats, probs = probs, tileRows = 5L),
                     labelStats(fixture$labels, values[, , "b"], 6L, na.rm, stats = stats, probs = probs))
    # Shuffled pixels move the centroids and boxes, not the statistics of values.
    shuffle <- sample(length(fixture$labels))
    shuffled <- labelStats(matrix(fixture$labels[shuffle], 61), array(values[c(shuffle, shuffle + 61 * 19)], dim(values),
                                                                    dimnames(values)),
                           6L, na.rm, stats = setdiff(stats, c("centroid", "bbox")), probs = probs)
    expect_identical(shuffled, whole[names(shuffled)], label = sprintf("shuffled, na.rm %s", na.rm))
  }
  # Each layer's columns are those of the layer alone.
  one <- labelStats(fixture$labels, values[, , "b"], 6L, stats = c("n", "mean", "sd"), probs = 0.9)
  both <- labelStats(fixture$labels, values, 6L, stats = c("n", "mean", "sd"), probs = 0.9)
  expect_identical(names(both), c("label", "n", "mean_a", "sd_a", "q90_a", "mean_b", "sd_b", "q90_b"))
  expect_identical(unname(both[c("label", "n", "mean_b", "sd_b", "q90_b")]), unname(one))
})

test_that("labels in every band give the whole image's table, through the fold's blocks", {
  # Each band of 2 rows holds about 230 of the 9000 labels: the bands are
  # merged into blocks (8192 label entries each), the blocks into one when
  # they outgrow twice the labels, and the table is finished over blocks
  # that share most of their labels.
  set.seed(20270109)
  labels <- matrix(sample(c(0L, seq_len(9000L)), 300 * 120, TRUE), 300)
  values <- array(c(sample(0:65535, 300 * 120, TRUE), runif(300 * 120) * 2^30), c(300, 120, 2))
  values[sample(length(values), 50)] <- NA
  stats <- c("n", "centroid", "bbox", "sum", "mean", "sd", "min", "max")
  for (na.rm in c(FALSE, TRUE)) {
    expect_identical(tiledLabelStats(labels, values, na.rm = na.rm, stats = stats, tileRows = 2L),
                     labelStats(labels, values, na.rm = na.rm, stats = stats), label = paste("na.rm", na.rm))
  }
  expect_identical(tiledLabelStats(labels, values[, , 1], 9500L, stats = c("n", "median"), probs = 0.9, tileRows = 2L),
                   labelStats(labels, values[, , 1], 9500L, stats = c("n", "median"), probs = 0.9))
})

test_that("the table is identical under the sequential and a multisession plan", {
  skip_if(!identical(Sys.getenv("QUILVANE_PLAN_TESTS"), "true"), "plan tests run with QUILVANE_PLAN_TESTS=true (the default and current variants of make test)")
  skip_on_cran()
  fixture <- statsFixture(40L, 11L, seed = 45)
  stats <- quilvane:::labelStatNames
  whole <- labelStats(fixture$labels, fixture$values, 6L, TRUE, stats = stats, probs = c(0.1, 0.9))
  previous <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(previous), add = TRUE)
  expect_identical(tiledLabelStats(fixture$labels, fixture$values, 6L, TRUE, stats = stats, probs = c(0.1, 0.9),
                                   tileRows = 7L), whole)
  expect_identical(tiledLabelSums(fixture$labels, fixture$values, 6L, tileRows = 3L), labelSums(fixture$labels,
                                                                                              fixture$values, 6L))
})

test_that("a raster's boxes are the outer edges of their cells in map coordinates", {
  skip_if_not_installed("terra")
  labels <- matrix(c(1:12, 13L, 13L, 0L), 3, 5)
  raster <- terra::rast(labels, extent = terra::ext(100, 110, 50, 59))
  table <- suppressMessages(labelStats(raster, stats = c("n", "bbox")))
  expect_identical(names(table), c("label", "n", "rowMin", "rowMax", "colMin", "colMax", "xmin", "xmax", "ymin", "ymax"))
  # Label 13 covers rows 1 and 2 of column 5.
  expect_identical(unlist(table[13, -1]), c(n = 2, rowMin = 1, rowMax = 2, colMin = 5, colMax = 5,
                                            xmin = 108, xmax = 110, ymin = 53, ymax = 59))
  cells <- terra::cellFromRowCol(raster, table$rowMin[1:12], table$colMin[1:12])
  centres <- terra::xyFromCell(raster, cells)
  expect_identical(table$xmin[1:12], centres[, "x"] - 1)
  expect_identical(table$ymax[1:12], centres[, "y"] + 1.5)
})

test_that("bad statistics, probs and values are errors before any band is read", {
  labels <- matrix(1:6, 2)
  unread <- imageReader(function(rows, cols) stop("read"), 2, 3)
  cases <- list(
    list(call = quote(labelStats(labels, labels, stats = "average")),
         message = paste('stats must be names of statistics, some of "n", "centroid", "bbox", "sum", "mean", "min",',
                         '"max", "var", "sd", "median"; "average" is not one')),
    list(call = quote(tiledLabelStats(unread, unread, 6L, stats = c("mean", "mode", "q"))),
         message = paste('stats must be names of statistics, some of "n", "centroid", "bbox", "sum", "mean", "min",',
                         '"max", "var", "sd", "median"; "mode", "q" are not one')),
    list(call = quote(labelStats(labels, labels, stats = 1)),
         message = paste('stats must be NULL or names of statistics, some of "n", "centroid", "bbox", "sum", "mean",',
                         '"min", "max", "var", "sd", "median", not 1')),
    list(call = quote(tiledLabelStats(unread, unread, 6L, probs = 1.5)),
         message = "probs must be NULL or numbers from 0 to 1, not 1.5"),
    list(call = quote(labelStats(labels, labels, probs = c(0.5, NA))),
         message = "probs must be NULL or numbers from 0 to 1, not a double vector of length 2"),
    list(call = quote(labelStats(labels, labels, probs = "0.5")),
         message = 'probs must be NULL or numbers from 0 to 1, not "0.5"'),
    list(call = quote(tiledLabelStats(unread, nLabels = 6L, stats = c("n", "sd", "median"))),
         message = 'stats "sd", "median" need values: give values, or ask only for "n", "centroid" and "bbox"'),
    list(call = quote(labelStats(labels, probs = 0.5)),
         message = "probs needs values: quantiles are of the values of each label; give values, or leave probs NULL"),
    list(call = quote(tiledLabelStats(unread, matrix(0, 3, 2), 6L)),
         message = "labels and values must have the same dim (labels is 2 x 3, values is 3 x 2)")
  )
  for (case in cases) {
    condition <- catchCondition(eval(case$call))
    expect_s3_class(condition, "simpleError")
    expect_identical(conditionMessage(condition), sprintf("[%s] %s", deparse(case$call[[1]]), case$message),
                     label = deparse(case$call))
  }
})
