# Writes that fail, as a full disk or a file size limit makes them fail:
# the run stops with an error that names the cause, no file appears under
# the target's name, the manifest stays whole, and a resume on a disk with
# room gives the file a clean run gives.

# A tmpfs of `size` mounted on a new directory, or NULL where mounting is
# not possible (not root, no mount); unmountTmpfs() removes it.
mountTmpfs <- function(size) {
  directory <- tempfile("tmpfs-")
  dir.create(directory)
  status <- suppressWarnings(system2("mount", c("-t", "tmpfs", "-o", paste0("size=", size), "tmpfs",
                                                shQuote(directory)), stdout = FALSE, stderr = FALSE))
  if (!identical(status, 0L)) {
    unlink(directory, recursive = TRUE)
    return(NULL)
  }
  directory
}

resizeTmpfs <- function(directory, size) {
  system2("mount", c("-o", paste0("remount,size=", size), shQuote(directory)), stdout = FALSE, stderr = FALSE)
}

unmountTmpfs <- function(directory) {
  # Rasters read from it may still hold its files open until collected.
  gc(verbose = FALSE)
  if (!identical(system2("umount", shQuote(directory), stdout = FALSE, stderr = FALSE), 0L)) {
    system2("umount", c("-l", shQuote(directory)), stdout = FALSE, stderr = FALSE)
  }
  unlink(directory, recursive = TRUE)
}

failureImage <- function() {
  set.seed(21)
  matrix(stats::runif(160 * 100), 160, 100)
}

test_that("a disk that fills during the run fails it with its cause, keeps the manifest whole, and a resume finishes the file", {
  skip_if_not_installed("terra")
  x <- failureImage()
  for (form in names(writerForms)) {
    settings <- writerForms[[form]]
    disk <- mountTmpfs("2m")
    if (is.null(disk)) skip("cannot mount a tmpfs here (the test needs root): the full-disk cases are not run")
    on.exit(unmountTmpfs(disk))
    target <- file.path(disk, settings$name)
    partial <- paste0(target, ".partial")
    filler <- file.path(disk, "filler")
    # Another program fills the disk while band 6 is read, once.
    filled <- FALSE
    filling <- imageReader(function(rows, cols) {
      if (51L %in% rows && !filled) {
        filled <<- TRUE
        suppressWarnings(writeBin(raw(4 * 2^20), filler))
      }
      x[rows, cols, drop = FALSE]
    }, nrow(x), ncol(x))
    run <- function(image, ...) {
      tiledBreakTies(image, 0, tileRows = 10L, output = do.call(terraWriter, c(list(target, ...), settings$options)))
    }
    failure <- tryCatch(run(filling), error = identity)
    label <- form
    expect_s3_class(failure, "quilvane_run_error")
    expect_match(conditionMessage(failure), "No space left on device|disk space", label = label)
    expect_false(file.exists(target), label = label)
    # The manifest is whole and holds the bands finished before the disk
    # filled up.
    manifest <- readRDS(file.path(partial, "manifest.rds"))
    expect_true(length(manifest$finished$firstBand) >= 1L, label = label)
    expect_true(all(manifest$finished$lastBand <= 5L), label = label)
    unlink(filler)
    run(filling, resume = TRUE)
    expect_identical(cellsOf(target), x, label = label)
    if (haveCommand("gdalinfo") && form != "vrt") {
      reference <- tempfile(fileext = ".tif")
      terra::writeRaster(terra::rast(x), reference, datatype = "FLT8S", gdal = settings$options$gdal)
      expect_identical(gdalChecksum(target), gdalChecksum(reference), label = label)
      unlink(reference)
    }
    unmountTmpfs(disk)
    on.exit()
  }
})

test_that("a file size limit (ulimit -f) fails the run with its cause, and leaves no target", {
  skip_if_not_installed("terra")
  skip_if(!haveCommand("bash"), "no bash to set the file size limit")
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE))
  script <- file.path(directory, "run.R")
  answer <- file.path(directory, "answer.rds")
  for (form in names(writerForms)) {
    settings <- writerForms[[form]]
    target <- file.path(directory, settings$name)
    writeLines(c("library(quilvane)", "set.seed(21)", "x <- matrix(stats::runif(160 * 100), 160, 100)",
                 sprintf("options <- %s", paste(deparse(settings$options), collapse = "")),
                 sprintf("writer <- do.call(terraWriter, c(list(%s), options))", deparse(target)),
                 "outcome <- tryCatch({tiledBreakTies(x, 0, tileRows = 10L, output = writer); 'written'},",
                 "                    error = function(e) conditionMessage(e))",
                 sprintf("saveRDS(outcome, %s)", deparse(answer))), script)
    # Ignoring SIGXFSZ makes a write past the limit fail with EFBIG ("File
    # too large") instead of ending the process.
    command <- sprintf("trap '' XFSZ; ulimit -f 16; R_LIBS=%s exec %s --vanilla %s",
                       shQuote(paste(.libPaths(), collapse = ":")), shQuote(file.path(R.home("bin"), "Rscript")),
                       shQuote(script))
    system2("bash", c("-c", shQuote(command)), stdout = FALSE, stderr = FALSE)
    outcome <- readRDS(answer)
    expect_match(outcome, "File too large", fixed = TRUE, label = form)
    expect_false(file.exists(target), label = form)
    unlink(c(answer, target, paste0(target, ".partial"), sub("vrt$", "pieces", target)), recursive = TRUE)
  }
})
