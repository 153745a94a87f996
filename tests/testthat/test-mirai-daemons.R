# The tiles vignette's call on mirai daemons: the daemons are set up first
# (mirai::daemons(), here two on this machine where the vignette launches
# them as Slurm jobs through mirai::cluster_config()), then
# plan(future.mirai::mirai_cluster) sends each batch of bands to them. The
# daemons open the raster file by its path and write their rows of the
# result themselves, which must hold the whole image's blur bit for bit.
# future.mirai comes only with CRAN's current future, so this runs in the
# variants on CRAN's current packages.

test_that("the vignette's tiled blur on two mirai daemons gives the whole image's bits", {
  skip_on_cran()
  skip_if_not_installed("terra")
  skip_if_not_installed("future.mirai")
  skip_if_not_installed("mirai")
  terra::terraOptions(progress = 0)
  folder <- tempfile("mirai-")
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE), add = TRUE)
  # The daemons are new R processes: they find quilvane through R_LIBS, not
  # through a .libPaths() set in this session.
  previousLibs <- Sys.getenv("R_LIBS", unset = NA)
  Sys.setenv(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  on.exit(if (is.na(previousLibs)) Sys.unsetenv("R_LIBS") else Sys.setenv(R_LIBS = previousLibs), add = TRUE)
  set.seed(20270102)
  image <- matrix(stats::rnorm(61 * 37), 61, 37)
  scene <- file.path(folder, "scene.tif")
  terra::writeRaster(terra::rast(image), scene, datatype = "FLT8S")

  mirai::daemons(2)
  on.exit(mirai::daemons(0), add = TRUE)
  previousPlan <- future::plan(future.mirai::mirai_cluster)
  on.exit(future::plan(previousPlan), add = TRUE, after = FALSE)
  expect_identical(future::nbrOfWorkers(), 2L)
  completedBefore <- mirai::status()$mirai[["completed"]]

  reader <- terraReader(scene)
  smooth <- tiledGaussianBlur(reader, sigma = 4, tileRows = 8,
                              output = terraWriter(file.path(folder, "smooth.tif"), like = reader,
                                                   datatype = "FLT8S", gdal = "COMPRESS=NONE"))
  expect_identical(terra::as.matrix(smooth, wide = TRUE), gaussianBlur(image, 4))
  expect_identical(terra::as.matrix(terra::rast(file.path(folder, "smooth.tif")), wide = TRUE),
                   gaussianBlur(image, 4))
  # The batches ran on the daemons, not in this session.
  expect_gt(mirai::status()$mirai[["completed"]], completedBefore)
})
