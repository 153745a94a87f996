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
    connections <- getAllConnections()
    failure <- tryCatch(run(filling), error = identity)
    label <- form
    expect_s3_class(failure, "quilvane_run_error")
    # No file is left open for the garbage collector to close later.
    expect_identical(getAllConnections(), connections, label = label)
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
  answer <- file.path(directory, "answer.rds")
  for (form in names(writerForms)) {
    settings <- writerForms[[form]]
    target <- file.path(directory, settings$name)
    # Ignoring SIGXFSZ makes a write past the limit fail with EFBIG ("File
    # too large") instead of ending the process.
    runLimited(c("library(quilvane)", "set.seed(21)", "x <- matrix(stats::runif(160 * 100), 160, 100)",
                 sprintf("options <- %s", paste(deparse(settings$options), collapse = "")),
                 sprintf("writer <- do.call(terraWriter, c(list(%s), options))", deparse(target)),
                 "outcome <- tryCatch({tiledBreakTies(x, 0, tileRows = 10L, output = writer); 'written'},",
                 "                    error = function(e) conditionMessage(e))",
                 sprintf("saveRDS(outcome, %s)", deparse(answer))), kib = 16, ignore = TRUE)
    outcome <- readRDS(answer)
    expect_match(outcome, "File too large", fixed = TRUE, label = form)
    expect_false(file.exists(target), label = form)
    unlink(c(answer, target, paste0(target, ".partial"), sub("vrt$", "pieces", target)), recursive = TRUE)
  }
})

# A raster in memory, blurred or jittered and written with filename =:
# larger than the 2 MiB disk below in every cell type the cases write.
memoryRaster <- function() {
  set.seed(4)
  terra::rast(matrix(stats::runif(500 * 600), 500, 600))
}

memoryWrites <- list(
  blur = function(r, f, ...) gaussianBlur(r, 1, filename = f, ...),
  ties = function(r, f, ...) breakTies(r, 0.01, filename = f, ...)
)

test_that("a full disk fails a write in memory with its cause, leaves nothing under the name, and the same call then writes it", {
  skip_if_not_installed("terra")
  r <- memoryRaster()
  disk <- mountTmpfs("2m")
  if (is.null(disk)) skip("cannot mount a tmpfs here (the test needs root): the full-disk cases are not run")
  on.exit(unmountTmpfs(disk))
  for (name in names(memoryWrites)) {
    target <- file.path(disk, paste0(name, ".tif"))
    failure <- tryCatch(memoryWrites[[name]](r, target, wopt = list(datatype = "FLT8S")), error = identity)
    expect_s3_class(failure, "quilvane_write_error")
    expect_match(conditionMessage(failure), "No space left on device", fixed = TRUE, label = name)
    expect_match(conditionMessage(failure), sprintf("the same %s() call writes the file",
                                                    c(blur = "gaussianBlur", ties = "breakTies")[[name]]),
                 fixed = TRUE, label = name)
    expect_false(grepl("resume", conditionMessage(failure)), label = name)
    # Neither the target nor the temporary file is left.
    expect_identical(list.files(disk, all.files = TRUE, no.. = TRUE), character(0), label = name)
  }
  resizeTmpfs(disk, "8m")
  for (name in names(memoryWrites)) {
    target <- file.path(disk, paste0(name, ".tif"))
    written <- memoryWrites[[name]](r, target, wopt = list(datatype = "FLT8S"))
    expect_identical(rasterCells(written), rasterCells(memoryWrites[[name]](r, "")), label = name)
    if (haveCommand("gdalinfo")) {
      reference <- tempfile(fileext = ".tif")
      terra::writeRaster(memoryWrites[[name]](r, ""), reference, datatype = "FLT8S")
      expect_identical(gdalChecksum(target), gdalChecksum(reference), label = name)
      unlink(reference)
    }
  }
})

test_that("a file size limit fails a write in memory with its cause; a session it ends leaves nothing under the name", {
  skip_if_not_installed("terra")
  skip_if(!haveCommand("bash"), "no bash to set the file size limit")
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE))
  answer <- file.path(directory, "answer.rds")
  calls <- c(blur = "gaussianBlur(r, 1, filename = target, wopt = list(datatype = 'FLT8S'))",
             ties = "breakTies(r, 0.01, filename = target)")
  for (name in names(calls)) {
    for (ignore in c(TRUE, FALSE)) {
      label <- paste(name, if (ignore) "EFBIG" else "SIGXFSZ")
      target <- file.path(directory, paste0(name, ".tif"))
      runLimited(c("library(quilvane)", "set.seed(4)", "r <- terra::rast(matrix(stats::runif(500 * 600), 500, 600))",
                   sprintf("target <- %s", deparse(target)),
                   sprintf("outcome <- tryCatch({%s; 'written'}, error = function(e) conditionMessage(e))", calls[[name]]),
                   sprintf("saveRDS(outcome, %s)", deparse(answer))), 1000L, ignore)
      expect_false(file.exists(target), label = label)
      if (ignore) {
        expect_match(readRDS(answer), "File too large", fixed = TRUE, label = label)
        expect_identical(list.files(directory, all.files = TRUE, no.. = TRUE), "answer.rds", label = label)
      } else {
        # The session ended before it could answer or clean up: its
        # temporary file may stay, under a name of its own.
        expect_false(file.exists(answer), label = label)
        expect_false(any(list.files(directory, all.files = TRUE, no.. = TRUE) == basename(target)), label = label)
      }
      unlink(list.files(directory, all.files = TRUE, no.. = TRUE, full.names = TRUE))
    }
    # Without the limit, the same call writes the file.
    r <- memoryRaster()
    eval(parse(text = calls[[name]]))
    expect_true(file.exists(target), label = name)
    unlink(target)
  }
})

test_that("a failed gaussianBlur() or breakTies() on disk advises their own arguments, and the advice finishes the run", {
  skip_if_not_installed("terra")
  set.seed(8)
  input <- terra::rast(matrix(stats::runif(400 * 300), 400, 300))
  disk <- mountTmpfs("2m")
  if (is.null(disk)) skip("cannot mount a tmpfs here (the test needs root): the full-disk cases are not run")
  on.exit(unmountTmpfs(disk))
  filler <- file.path(disk, "filler")
  cases <- list(
    blur = list(call = function(...) gaussianBlur(input, 2, filename = file.path(disk, "blur.tif"), ...),
                twin = function(...) tiledGaussianBlur(input, 2, ...), name = "gaussianBlur",
                advice = sprintf("tiledGaussianBlur() with the same arguments and output = terraWriter(\"%s\", datatype = \"FLT4S\", resume = TRUE)",
                                 file.path(disk, "blur.tif"))),
    ties = list(call = function(...) breakTies(input, 0.5, filename = file.path(disk, "ties.tif"), ...),
                twin = function(...) tiledBreakTies(input, 0.5, ...), name = "breakTies",
                advice = sprintf("tiledBreakTies() with the same arguments and output = terraWriter(\"%s\", datatype = \"FLT8S\", resume = TRUE)",
                                 file.path(disk, "ties.tif")))
  )
  for (what in names(cases)) {
    case <- cases[[what]]
    target <- file.path(disk, paste0(what, ".tif"))
    # A disk filled by another program, with room for the store and a few
    # bands only.
    resizeTmpfs(disk, "2m")
    suppressWarnings(writeBin(raw(2^21 - 100 * 1024), filler))
    failure <- withTerraOptions(list(todisk = TRUE), withOptions(list(quilvane.bandBytes = 8 * 300 * 20),
                                                                 tryCatch(case$call(), error = identity)))
    expect_s3_class(failure, "quilvane_run_error")
    message <- conditionMessage(failure)
    expect_match(message, "No space left on device|disk space", label = what)
    expect_match(message, paste(case$advice, "computes only the others"), fixed = TRUE, label = what)
    expect_match(message, sprintf("the same %s() call with overwrite = TRUE starts again", case$name), fixed = TRUE,
                 label = what)
    expect_false(grepl("the same call with resume = TRUE", message, fixed = TRUE), label = what)
    expect_false(file.exists(target), label = what)
    unlink(filler)
    # The same call again finds the kept run, and says so in its own terms.
    again <- withTerraOptions(list(todisk = TRUE), withOptions(list(quilvane.bandBytes = 8 * 300 * 20),
                                                               tryCatch(case$call(), error = identity)))
    expect_match(conditionMessage(again), paste(case$advice, "finishes it"), fixed = TRUE, label = what)
    # The advice, followed, finishes the file a clean run writes (terra
    # wants room for the whole file uncompressed before it writes).
    resizeTmpfs(disk, "64m")
    datatype <- if (what == "ties") "FLT8S" else "FLT4S"
    withOptions(list(quilvane.bandBytes = 8 * 300 * 20),
                case$twin(output = terraWriter(target, datatype = datatype, resume = TRUE)))
    reference <- tempfile(fileext = ".tif")
    terra::writeRaster(case$twin(), reference, datatype = datatype)
    expect_identical(cellsOf(target), cellsOf(reference), label = what)
    if (haveCommand("gdalinfo")) expect_identical(gdalChecksum(target), gdalChecksum(reference), label = what)
    unlink(reference)
    expect_false(file.exists(paste0(target, ".partial")), label = what)
    unlink(target)
  }
})
