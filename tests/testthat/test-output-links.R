# A symbolic link at an output's name, or at a name GDAL writes beside it,
# is refused before any work, in every path that writes a file: the file
# it points to is the user's and stays as it is, and so does the link.

test_that("a link at the target or beside it is refused before any work, in memory, on disk and in the tiled writer", {
  skip_if_not_installed("terra")
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE))
  input <- terra::rast(matrix(as.double(1:600), 30, 20))
  theirs <- file.path(directory, "theirs.tif")
  terra::writeRaster(input * 2, theirs)
  before <- unname(tools::md5sum(theirs))
  link <- file.path(directory, "link.tif")
  writers <- list(
    `gaussianBlur in memory` = function() gaussianBlur(input, 1, filename = link, overwrite = TRUE),
    `breakTies in memory` = function() breakTies(input, 0.1, filename = link, overwrite = TRUE),
    `gaussianBlur on disk` = function() withTerraOptions(list(todisk = TRUE),
                                                         gaussianBlur(input, 1, filename = link, overwrite = TRUE)),
    `terraWriter` = function() tiledGaussianBlur(input, 1, tileRows = 8L, output = terraWriter(link, overwrite = TRUE)),
    `terraWriter, a .vrt` = function() tiledGaussianBlur(input, 1, tileRows = 8L,
                                                         output = terraWriter(sub("tif$", "vrt", link), overwrite = TRUE))
  )
  links <- list(
    target = list(name = function(writes) if (grepl("vrt", writes)) sub("tif$", "vrt", link) else link,
                  message = "the output file %s is a symbolic link to %s: it is not written through"),
    sidecar = list(name = function(writes) paste0(if (grepl("vrt", writes)) sub("tif$", "vrt", link) else link, ".aux.xml"),
                   message = "the file %s beside the output is a symbolic link to %s: it is not written through"),
    dangling = list(name = function(writes) if (grepl("vrt", writes)) sub("tif$", "vrt", link) else link,
                    message = "the output file %s is a symbolic link to %s: it is not written through",
                    to = file.path(directory, "nothing-yet.tif"))
  )
  for (kind in names(links)) {
    for (writes in names(writers)) {
      label <- paste(kind, writes)
      name <- links[[kind]]$name(writes)
      to <- if (is.null(links[[kind]]$to)) theirs else links[[kind]]$to
      file.symlink(to, name)
      failure <- tryCatch(writers[[writes]](), error = identity)
      expect_s3_class(failure, "error")
      expect_match(conditionMessage(failure), sprintf(links[[kind]]$message, name, to), fixed = TRUE, label = label)
      expect_identical(Sys.readlink(name), to, label = label)
      expect_identical(unname(tools::md5sum(theirs)), before, label = label)
      expect_false(file.exists(file.path(directory, "nothing-yet.tif")), label = label)
      unlink(name)
      expect_setequal(list.files(directory, all.files = TRUE, no.. = TRUE), "theirs.tif")
    }
  }
  # A link to the file's directory is followed, as any directory is.
  linkedDirectory <- file.path(tempdir(), basename(tempfile("linked-")))
  file.symlink(directory, linkedDirectory)
  on.exit(unlink(linkedDirectory), add = TRUE)
  written <- gaussianBlur(input, 1, filename = file.path(linkedDirectory, "through.tif"))
  expect_identical(normalizePath(terra::sources(written)), normalizePath(file.path(directory, "through.tif")))
})
