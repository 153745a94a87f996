# The door to other packages' internals (R/internals.R): which path it
# takes on the versions installed, that the fast paths are taken where the
# versions have them, and the versions refused at load.

test_that("the door takes the fast paths that the installed versions have", {
  skip_if_not_installed("terra")
  paths <- internalPaths()
  # terra renamed the slot of its C++ object in 1.8-6; a version that has
  # neither slot would be read through terra::readValues() ("public"), and
  # a version with one of them must not be.
  expect_identical(paths$terraCells, if (utils::packageVersion("terra") >= "1.8-6") "pntr" else "ptr")
  expect_identical(paths$terraThreads,
                   if ("parallel" %in% names(terra::terraOptions(print = FALSE))) "option" else "none")
  expect_identical(paths$futureWorkers, if (utils::packageVersion("future") >= "1.40.0") "backend" else "fields")
  expect_identical(paths$clusterProtocol, "parallel")
})

test_that("a band read through terra's C++ object gives terra's cells, missing ones included", {
  skip_if_not_installed("terra")
  file <- tempfile(fileext = ".tif")
  on.exit(unlink(file))
  x <- matrix(c(1.5, NA, -3, 2^-1074, 7, NaN), 2, 3)
  terra::writeRaster(terra::rast(x), file, datatype = "FLT8S")
  raster <- terra::rast(file)
  expect_true(is.function(cellReader(raster)))
  terra::readStart(raster)
  on.exit(terra::readStop(raster), add = TRUE, after = FALSE)
  expect_identical(readCells(raster, 1, 2, 1, 3), terra::readValues(raster, row = 1, nrows = 2, col = 1, ncols = 3))
  expect_identical(readCells(raster, 2, 1, 2, 2), terra::readValues(raster, row = 2, nrows = 1, col = 2, ncols = 2))
})

versionCases <- data.frame(
  name = c("all new enough", "old future", "old terra", "terra not installed"),
  future = c("1.80.0", "1.30.0", "1.31.0", "1.31.0"),
  terra = c("1.9-50", "1.9-50", "1.7-2", NA),
  error = c(NA, "quilvane needs future 1.31.0 or later, and future 1.30.0 is installed",
            "quilvane needs terra 1.7-3 or later, and terra 1.7.2 is installed", NA),
  stringsAsFactors = FALSE
)

test_that("an older future or terra than the package needs is refused, naming the version needed", {
  for (k in seq_len(nrow(versionCases))) {
    case <- versionCases[k, ]
    installed <- function(name) if (!is.na(case[[name]])) package_version(case[[name]])
    if (is.na(case$error)) {
      expect_true(checkVersions(installed), label = case$name)
    } else {
      expect_error(checkVersions(installed), case$error, fixed = TRUE, label = case$name)
    }
  }
})

test_that("a plan whose workers are on other machines is told once that Ctrl-C cannot end them", {
  # A cluster future as future 1.3x (workers in the future) and 1.8x (in
  # its backend) hold them, with one worker on another machine.
  nodes <- list(list(host = "localhost"), list(host = "far.example.org"))
  remote <- structure(list(workers = nodes, backend = list(workers = nodes), node = 1L),
                      class = c("ClusterFuture", "MultiprocessFuture", "Future"))
  local <- structure(list(workers = nodes[1], backend = list(workers = nodes[1]), node = 1L),
                     class = c("ClusterFuture", "MultiprocessFuture", "Future"))
  uninterruptibleTold$plan <- NULL
  expect_message(tellUninterruptible(remote),
                 "Ctrl-C cannot end its workers on far.example.org: an interrupted run keeps its finished bands", fixed = TRUE)
  expect_silent(tellUninterruptible(remote))
  uninterruptibleTold$plan <- NULL
  expect_silent(tellUninterruptible(local))
})

test_that("a fork of the session that loaded the package knows it is one, and turns terra's threads off", {
  skip_on_os("windows")
  skip_if_not_installed("terra")
  requireNamespace("terra", quietly = TRUE)
  expect_false(forkedAfterLoad())
  job <- parallel::mcparallel({
    threadsOff <- unthreadedTerraInFork()
    list(forked = forkedAfterLoad(), threadsOff = threadsOff)
  })
  answer <- parallel::mccollect(job)[[1]]
  expect_true(answer$forked)
  expect_identical(answer$threadsOff, identical(terraThreadsPath(), "option"))
})
