# Tiled runs from and to raster files under plans whose workers share
# nothing with the calling session but the file system: a PSOCK cluster on
# localhost, and batchtools, which passes every future through a registry on
# disk (its multicore backend runs the same path as a scheduler's would, on
# this machine). Only paths travel to the workers; they open the input and
# write the output themselves. Like the other plan tests, these run only
# where QUILVANE_PLAN_TESTS is set.

clusterPlans <- list(
  cluster = function() future::plan(future::cluster, workers = rep("localhost", 2)),
  batchtools = function() future::plan(future.batchtools::batchtools_multicore, workers = 2)
)

# One writer form per case, each with a different kernel, so that both image
# kernels and both blur modes go through a file written by the workers.
clusterWriterCases <- list(
  list(form = "uncompressed GeoTIFF", name = "out.tif", options = list(datatype = "FLT8S", gdal = "COMPRESS=NONE"),
       run = function(input, output) tiledGaussianBlur(input, 1.5, tileRows = 10L, output = output),
       whole = function(x) gaussianBlur(x, 1.5), files = "out.tif"),
  list(form = "compressed GeoTIFF", name = "out.tif", options = list(datatype = "FLT8S"),
       run = function(input, output) tiledBreakTies(input, 1e-3, tileRows = 10L, output = output),
       whole = function(x) breakTies(x, 1e-3), files = "out.tif"),
  list(form = "virtual raster", name = "out.vrt", options = list(datatype = "FLT8S"),
       run = function(input, output) tiledGaussianBlur(input, 1.5, border = "valid", tileRows = 8L, output = output),
       whole = function(x) gaussianBlur(x, 1.5, border = "valid"), files = c("out.pieces", "out.vrt"))
)

# A GeoTIFF of doubles with one layer per input the tests read: an image, a
# label image, non-integer values and a mask.
clusterFixture <- function(folder, nrow = 30L, ncol = 23L) {
  set.seed(20261221)
  layers <- list(
    image = matrix(stats::rnorm(nrow * ncol), nrow, ncol),
    labels = matrix(as.double(sample(0:5, nrow * ncol, replace = TRUE)), nrow, ncol),
    values = matrix(stats::runif(nrow * ncol, -1, 1) * 10^stats::runif(nrow * ncol, -3, 3), nrow, ncol),
    mask = matrix(as.double(stats::runif(nrow * ncol) < 0.6), nrow, ncol)
  )
  path <- file.path(folder, "input.tif")
  raster <- terra::rast(lapply(layers, terra::rast))
  names(raster) <- names(layers)
  terra::writeRaster(raster, path, datatype = "FLT8S")
  c(list(path = path), layers)
}

for (planName in names(clusterPlans)) {
  test_that(sprintf("under a %s plan the workers read and write raster files by path", planName), {
    skip_if(!identical(Sys.getenv("QUILVANE_PLAN_TESTS"), "true"), "plan tests run with QUILVANE_PLAN_TESTS=true (the default and current variants of make test)")
    skip_on_cran()
    skip_if_not_installed("terra")
    if (planName == "batchtools") skip_if_not_installed("future.batchtools")
    folder <- tempfile("cluster-")
    dir.create(folder)
    on.exit(unlink(folder, recursive = TRUE), add = TRUE)
    # batchtools keeps a registry per future under this root (by default
    # .future/ in the working directory), and removes it once the future's
    # value is collected. One batch of several bands per worker keeps the
    # number of futures, a second or so each, down.
    registries <- file.path(folder, "registries")
    previousOptions <- options(future.cache.path = registries, quilvane.batchesPerWorker = 1L)
    on.exit(options(previousOptions), add = TRUE)
    # testthat's own _snaps folder comes and goes with the test runs that
    # share this directory (make test runs several builds at once).
    workingFiles <- setdiff(list.files(all.files = TRUE, no.. = TRUE), "_snaps")
    previous <- clusterPlans[[planName]]()
    on.exit(future::plan(previous), add = TRUE)
    expect_identical(planCapability(), "workers")

    fixture <- clusterFixture(folder)
    reader <- function(layer) terraReader(fixture$path, layer)
    for (case in clusterWriterCases) {
      label <- paste(planName, case$form)
      directory <- file.path(folder, gsub(" ", "-", case$form))
      dir.create(directory)
      target <- file.path(directory, case$name)
      output <- do.call(terraWriter, c(list(target), case$options))
      expect_silent(written <- case$run(reader("image"), output))
      expect_s4_class(written, "SpatRaster")
      expect_identical(terra::as.matrix(terra::rast(target), wide = TRUE), case$whole(fixture$image),
                       label = label)
      expect_identical(list.files(directory), case$files, label = label)
    }

    # Label sums of non-integer values are exact, the bits of the whole
    # image's; sampled indices are those of the whole mask.
    expect_identical(tiledLabelSums(reader("labels"), reader("values"), 5L, tileRows = 7L),
                     labelSums(fixture$labels, fixture$values, 5L), label = planName)
    mask <- fixture$mask == 1
    expect_identical(tiledSamplePixels(reader("mask"), 0.4, 42, 3L, 28L, 2L, 20L, tileRows = 9L),
                     samplePixels(mask, 0.4, 42, rowStart = 3L, rowEnd = 28L, colStart = 2L, colEnd = 20L),
                     label = planName)

    # A portable writer records where each band was written: never here.
    pieces <- file.path(folder, "pieces")
    dir.create(pieces)
    recorder <- local({
      where <- pieces
      imageWriter(function(block, rows, cols) {
        saveRDS(list(block = block, pid = Sys.getpid()), file.path(where, sprintf("%04d.rds", rows[1])))
      }, finish = function() sort(list.files(where, full.names = TRUE)), portable = TRUE)
    })
    bands <- lapply(tiledGaussianBlur(reader("image"), 1, tileRows = 10L, output = recorder), readRDS)
    expect_identical(do.call(rbind, lapply(bands, `[[`, "block")), gaussianBlur(fixture$image, 1),
                     label = planName)
    expect_false(Sys.getpid() %in% vapply(bands, `[[`, numeric(1), "pid"), label = planName)

    # Every registry is gone once its value is collected, and nothing is
    # left in the working directory.
    leftOver <- list.files(registries, recursive = TRUE, include.dirs = TRUE)
    expect_identical(leftOver[!grepl("^[^/]+(/sessioninfo\\.txt)?$", leftOver)], character(0), label = planName)
    expect_identical(setdiff(list.files(all.files = TRUE, no.. = TRUE), "_snaps"), workingFiles, label = planName)
  })
}
