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
    expect_identical(table$mean, ifelse(count > 0, sums / count, NA), label = label)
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
    # Sums of fractions add up band by band, within the bound of tiledLabelSums.
    tiled <- tiledLabelStats(labels, fractional, 7L, tileRows = size[3])
    table <- labelStats(labels, fractional, 7L)
    expect_identical(tiled[c("label", "n", "row", "col")], table[c("label", "n", "row", "col")], label = label)
    bound <- table$n * .Machine$double.eps * labelSums(labels, abs(fractional), 7L)
    expect_true(all(abs(tiled$sum - table$sum) <= bound), label = label)
  }
})
