# The warm-up of a plan's fresh workers (R/tile-warm.R) is no part of a
# run's outcome: a warm-up that fails is skipped, and the batches then meet
# whatever made it fail, with the errors they give without a warm-up. Like
# the other plan tests, these run only where QUILVANE_PLAN_TESTS is set.

skipUnlessWarmUpTests <- function() {
  skip_if(!identical(Sys.getenv("QUILVANE_PLAN_TESTS"), "true"), "plan tests run in the default build only")
  skip_on_cran()
}

# A socket cluster of one worker on this machine whose library path is the
# session's without the library that holds quilvane.
clusterWithoutPackage <- function() {
  own <- normalizePath(dirname(system.file(package = "quilvane")))
  libs <- setdiff(normalizePath(.libPaths()), own)
  parallelly::makeClusterPSOCK(1L, rscript_envs = c(R_LIBS = paste(libs, collapse = ":"), R_LIBS_USER = "NULL"),
                               rscript_libs = libs, verbose = FALSE)
}

test_that("a worker that cannot load the package stops the run with the batch's error, and a good plan then runs", {
  skipUnlessWarmUpTests()
  cluster <- tryCatch(clusterWithoutPackage(), error = function(e) NULL)
  skip_if(is.null(cluster), "no socket cluster on this machine")
  previous <- future::plan(future::cluster, workers = cluster)
  on.exit(future::plan(previous), add = TRUE)
  on.exit(parallel::stopCluster(cluster), add = TRUE)
  set.seed(5)
  x <- matrix(stats::rnorm(40 * 12), 40, 12)
  failure <- tryCatch(suppressMessages(tiledGaussianBlur(x, 1, tileRows = 8L)), error = identity)
  expect_s3_class(failure, "quilvane_run_error")
  expect_match(conditionMessage(failure), "there is no package called", fixed = TRUE)
  expect_match(conditionMessage(failure), "bands not finished (of 5): ", fixed = TRUE)

  future::plan(future::cluster, workers = rep("localhost", 2))
  expect_identical(suppressMessages(tiledGaussianBlur(x, 1, tileRows = 8L)), gaussianBlur(x, 1))
})

test_that("a source that the workers cannot open fails its batches as without a warm-up", {
  skipUnlessWarmUpTests()
  skip_if_not_installed("terra")
  folder <- tempfile("warm-")
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE), add = TRUE)
  set.seed(6)
  x <- matrix(stats::rnorm(40 * 12), 40, 12)
  path <- file.path(folder, "input.tif")
  terra::writeRaster(terra::rast(x), path, datatype = "FLT8S")
  # The reader holds the file's description; the workers open it by path.
  reader <- terraReader(path)
  unlink(path)
  outcomes <- lapply(c(sequential = "sequential", multisession = "multisession"), function(planName) {
    previous <- if (planName == "sequential") future::plan(future::sequential) else future::plan(future::multisession, workers = 2)
    on.exit(future::plan(previous))
    tryCatch(suppressWarnings(tiledGaussianBlur(reader, 1, tileRows = 8L)), error = identity)
  })
  for (planName in names(outcomes)) expect_s3_class(outcomes[[planName]], "quilvane_run_error")
  # The plans cut the bands into other batches: the cause is the same.
  causes <- lapply(outcomes, function(e) sub("\nbands not finished.*$", "", conditionMessage(e)))
  expect_match(causes$sequential, path, fixed = TRUE)
  expect_identical(causes$multisession, causes$sequential)
})
