# Readers of raster files other than terra, to check what the writers write
# as a user's other tools see it: GDAL's gdalinfo, libtiff's tiffinfo and
# rasterio (through the system's python3). Each is NULL-safe: a test skips
# what is not installed. They run without the sanitizer runtime that the
# sanitizer build preloads into R (LD_PRELOAD), which would abort them.

haveCommand <- function(command) nzchar(Sys.which(command))

# Whether the system's python3 imports `module`.
havePythonModule <- function(module) {
  file.exists("/usr/bin/python3") &&
    identical(suppressWarnings(system2("/usr/bin/python3", c("-c", shQuote(paste("import", module))),
                                       stdout = FALSE, stderr = FALSE, env = "LD_PRELOAD=")), 0L)
}

haveRasterio <- function() havePythonModule("rasterio")

# Runs the python code `lines` with the arguments `args`; its output lines.
runPython <- function(lines, args) {
  script <- tempfile(fileext = ".py")
  on.exit(unlink(script))
  writeLines(lines, script)
  suppressWarnings(system2("/usr/bin/python3", c(script, shQuote(args)), stdout = TRUE, stderr = TRUE,
                           env = "LD_PRELOAD="))
}

# GDAL's checksum of band 1, as gdalinfo -checksum prints it.
gdalChecksum <- function(file) {
  out <- suppressWarnings(system2("gdalinfo", c("-checksum", shQuote(file)), stdout = TRUE, stderr = TRUE,
                                  env = "LD_PRELOAD="))
  sub("^.*Checksum=", "", grep("Checksum=", out, value = TRUE))
}

# libtiff decodes every strip (tiffinfo -D) without an error.
tiffDecodes <- function(file) {
  out <- suppressWarnings(system2("tiffinfo", c("-D", shQuote(file)), stdout = TRUE, stderr = TRUE, env = "LD_PRELOAD="))
  status <- attr(out, "status")
  (is.null(status) || status == 0L) && !any(grepl("Error|Invalid|not terminated", out))
}

# What rasterio reads: cell type, missing-value flag, scale, offset and a
# digest of the cells as stored.
rasterioSummary <- function(file) {
  runPython(c("import rasterio, hashlib, sys",
              "d = rasterio.open(sys.argv[1])",
              "a = d.read(1)",
              "print(d.dtypes[0], d.nodata, d.scales[0], d.offsets[0], d.width, d.height, hashlib.md5(a.tobytes()).hexdigest())"),
            file)
}

# Whether a TIFF is a BigTIFF, from its first four bytes (either byte order).
isBigTiff <- function(file) {
  head <- readBin(file, "raw", 4L)
  identical(head, as.raw(c(0x49, 0x49, 0x2b, 0x00))) || identical(head, as.raw(c(0x4d, 0x4d, 0x00, 0x2b)))
}

havePythonZarr <- function() havePythonModule("zarr")

# The cells of the array `array` of a Zarr as Python's zarr reads them,
# row by row as doubles (a float32 array widened exactly), and the dtype
# and chunks it reports.
pythonZarrCells <- function(path, array) {
  out <- tempfile(fileext = ".f64")
  on.exit(unlink(out))
  said <- runPython(c("import zarr, sys",
                      "a = zarr.open(sys.argv[1], mode='r')[sys.argv[2]]",
                      "a[:].astype('<f8').tofile(sys.argv[3])",
                      "print(a.dtype.str, a.shape[0], a.shape[1], a.chunks[0], a.chunks[1])"),
                    c(path, array, out))
  if (!file.exists(out)) return(list(said = said))
  list(said = said, cells = readBin(out, "double", file.size(out) / 8, size = 8, endian = "little"))
}
