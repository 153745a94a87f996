# Rasters through the tiled functions: a result placed like its input, and
# an image of several layers run layer by layer into one result.

# The layers of an image argument when there are several: a list of
# sources, one per layer (each read as asSource() reads a layer), or NULL
# for an image of one layer, which the tiled function takes as it is.
layerSources <- function(image) {
  if (inherits(image, "SpatRaster")) {
    requireTerra("this function")
    if (terra::nlyr(image) < 2L) return(NULL)
    return(lapply(seq_len(terra::nlyr(image)), function(k) rasterSource(image[[k]])))
  }
  if (inherits(image, "quilvane_terra_reader") && length(image$sources) > 1L) return(image$sources)
  NULL
}

# A result matrix placed as the sink would place it in a file: like the
# input's geometry, shifted by the result's offset in the input (a valid
# blur), with the input layer's name. A result of an input without
# geometry stays a matrix.
placeResult <- function(result, geometry, rowOffset = 0L, colOffset = 0L) {
  if (is.null(geometry)) return(result)
  place <- resultPlace(geometry, nrow(result), ncol(result), rowOffset, colOffset)
  raster <- placedRaster(place, 1, place$nrow)
  # terra takes a layer's cells row by row.
  terra::values(raster) <- as.double(t(result))
  raster
}

# Runs `runLayer(source, output)`, the tiled function on one layer, for
# every layer, and gives one result: a SpatRaster in memory of all layers
# when output is NULL; otherwise one file of all layers, the raster on it
# returned. Each layer is first written to an uncompressed file of doubles
# beside the target (by the workers, at their rows), and the layers are then
# written into the target in one GDAL write with the target's options, as
# terra::writeRaster() writes a raster of several layers (writeChecked());
# the target gets its name only when complete and checked.
eachLayer <- function(sources, output, runLayer) {
  layerNames <- vapply(sources, function(source) source$geometry$name, character(1))
  if (is.null(output)) {
    results <- lapply(sources, runLayer, output = NULL)
    raster <- terra::rast(results)
    names(raster) <- layerNames
    return(raster)
  }
  if (isFileName(output)) output <- terraWriter(output)
  if (!inherits(output, "quilvane_terra_writer")) {
    stop(sprintf("output must be NULL, a file name or a terraWriter() for an image of %d layers (it is %s): an imageWriter() takes one layer at a time",
                 length(sources), describeObject(output)), call. = FALSE)
  }
  sink <- output$sink
  target <- sink$target
  if (sink$form == "zarr") {
    stop(sprintf("output %s: one layer per Zarr; the image has %d layers: write each layer to a Zarr of its own (image[[k]]), or give a .tif name",
                 basename(target), length(sources)), call. = FALSE)
  }
  if (sink$form == "vrt") {
    stop(sprintf("output %s: a result of %d layers is written as one file, not as a .vrt of pieces; give a .tif name, or one layer at a time",
                 basename(target), length(sources)), call. = FALSE)
  }
  if (isTRUE(output$resume)) {
    stop(sprintf("resume = TRUE resumes a run of one layer; the image has %d layers: give them one at a time to resume",
                 length(sources)), call. = FALSE)
  }
  scratch <- tempfile(paste0(".", basename(target), ".layer"), tmpdir = dirname(target),
                      fileext = sprintf("-%d.tif", seq_along(sources)))
  on.exit({
    unlink(c(scratch, paste0(scratch, ".partial.lock")))
    unlink(paste0(scratch, ".partial"), recursive = TRUE)
  })
  # Each layer's workers make missing the cells the target's cell type
  # cannot hold, as terra would; the call warns once, with the count of all
  # layers.
  outside <- 0
  layerByLayer(TRUE)
  on.exit(layerByLayer(FALSE), add = TRUE)
  withCallingHandlers({
    for (k in seq_along(sources)) {
      layerWriter <- terraWriter(scratch[k], datatype = "FLT8S", gdal = "COMPRESS=NONE")
      layerWriter$sink$limitTo <- sink$datatype
      layerWriter$sink$scaling <- sink$scaling
      runLayer(sources[[k]], output = layerWriter)
    }
  }, quilvane_outside_warning = function(w) {
    outside <<- outside + w$count
    invokeRestart("muffleWarning")
  })
  layers <- terra::rast(scratch)
  names(layers) <- layerNames
  wopt <- c(sink$options, list(datatype = sink$datatype, gdal = sink$gdal))
  written <- writeChecked(layers, target, threaded(wopt, target), sink$overwrite, limit = FALSE)
  warnOutside(outside, sink$datatype)
  written
}
