# Images in and results out: a matrix, a 3-d array of slices or a terra
# SpatRaster of layers, as matrices for the routines and back, geometry
# included. Every exported function goes through here, so that all take
# and give the same forms.

# The layers of an image argument: a list with `layers` (numeric or logical
# matrices, one per layer or slice), `form` ("matrix", "array" or "raster"),
# `names` (layer names, or the array's third dimnames) and what restoring
# needs (`raster`, a template SpatRaster; `dimnames` of a matrix or array).
# With byRow = TRUE a raster's layers are its cells as terra stores them,
# row by row: matrices of ncol x nrow, the transpose of the image, for
# routines that take that layout (`byRow` in the result says which).
imageLayers <- function(x, name = "image", byRow = FALSE) {
  if (inherits(x, "SpatRaster")) {
    requireTerra("this function")
    layers <- lapply(seq_len(terra::nlyr(x)), function(k) {
      if (!byRow) return(terra::as.matrix(x[[k]], wide = TRUE))
      cells <- terra::values(x[[k]], mat = FALSE)
      dim(cells) <- c(terra::ncol(x), terra::nrow(x))
      cells
    })
    return(list(layers = layers, form = "raster", names = names(x), raster = x, byRow = byRow))
  }
  if (is.array(x) && length(dim(x)) == 3L && (is.numeric(x) || is.logical(x))) {
    d <- dim(x)
    layers <- lapply(seq_len(d[3]), function(k) {
      slice <- x[, , k]
      dim(slice) <- d[1:2]
      slice
    })
    return(list(layers = layers, form = "array", names = dimnames(x)[[3]], dimnames = dimnames(x)))
  }
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x))) {
    hint <- if (is.array(x) && length(dim(x)) == 4L) {
      paste0("; for an imager image (x, y, z, colour) of one z slice, drop the z dimension: ",
             "array(image, dim(image)[-3]) gives x, y and a slice per colour")
    } else if (is.null(dim(x)) && is.atomic(x)) {
      "; a vector without dim is not an image: give it a dim"
    } else ""
    stop(sprintf("%s must be a numeric or logical matrix, a 3-d array or a terra SpatRaster, not %s%s", name,
                 describeValue(x), hint),
         call. = FALSE)
  }
  list(layers = list(x), form = "matrix", names = NULL, dimnames = dimnames(x))
}

# What an argument is, for an error that says what was given: "a
# data.frame of 3 x 2", "a character vector of length 1", "NULL".
describeObject <- function(x) {
  if (is.null(x)) return("NULL")
  kind <- if (is.object(x)) {
    class(x)[1]
  } else if (is.matrix(x)) {
    paste(typeof(x), "matrix")
  } else if (is.array(x)) {
    paste0(length(dim(x)), "-d ", typeof(x), " array")
  } else if (is.atomic(x)) {
    paste(typeof(x), "vector")
  } else {
    typeof(x)
  }
  article <- if (grepl("^[aeiouAEIOU]", kind)) "an" else "a"
  size <- if (!is.null(dim(x))) {
    sprintf(" of %s", paste(dim(x), collapse = " x "))
  } else if (is.atomic(x) || is.list(x)) {
    sprintf(" of length %.0f", as.numeric(length(x)))
  } else {
    ""
  }
  paste0(article, " ", kind, size)
}

# The label sums read labels and values in storage order, so a plain
# numeric or logical vector is one layer too (form "vector").
pixelLayers <- function(x, name) {
  if (is.null(dim(x)) && !inherits(x, "SpatRaster")) {
    return(list(layers = list(checkArg(x, "pixelVector", name)), form = "vector", names = NULL))
  }
  imageLayers(x, name)
}

# One layer only, as a matrix: labels and masks (`adapt = pixelLayers` lets
# a plain vector through).
singleLayer <- function(x, name, adapt = imageLayers) onlyLayer(adapt(x, name), name)

# The one layer of an adapted image.
onlyLayer <- function(image, name) {
  if (length(image$layers) != 1L) {
    stop(sprintf("%s must have a single layer (it has %d)", name, length(image$layers)), call. = FALSE)
  }
  image$layers[[1L]]
}

# The result of a function applied to every layer, in the input's form.
# `shift` cells are cut from every side of a raster's extent, as valid-mode
# blurs cut them: one number for all sides, or two, at the top and bottom
# and then at the left and right; `keepDimnames` carries a matrix's or
# array's row and column names over to a result of the same size.
restoreLayers <- function(results, image, shift = 0L, keepDimnames = FALSE) {
  switch(image$form,
    matrix = {
      result <- results[[1L]]
      if (keepDimnames && !is.null(image$dimnames)) dimnames(result) <- image$dimnames
      result
    },
    array = {
      d <- dim(results[[1L]])
      result <- array(unlist(results, use.names = FALSE), c(d, length(results)))
      if (keepDimnames && !is.null(image$dimnames)) {
        dimnames(result) <- image$dimnames
      } else if (!is.null(image$names)) {
        dimnames(result) <- list(NULL, NULL, image$names)
      }
      result
    },
    raster = {
      template <- image$raster
      e <- as.vector(terra::ext(template))
      xres <- terra::xres(template)
      yres <- terra::yres(template)
      byRow <- isTRUE(image$byRow)
      d <- dim(results[[1L]])
      if (byRow) d <- rev(d)
      shift <- rep_len(shift, 2L)
      raster <- terra::rast(nrows = d[1], ncols = d[2], nlyrs = length(results),
                            xmin = e[["xmin"]] + shift[2] * xres, xmax = e[["xmax"]] - shift[2] * xres,
                            ymin = e[["ymin"]] + shift[1] * yres, ymax = e[["ymax"]] - shift[1] * yres,
                            crs = terra::crs(template))
      # terra takes a layer's cells row by row.
      terra::values(raster) <- vapply(results, function(m) as.double(if (byRow) m else t(m)), numeric(prod(d)))
      names(raster) <- image$names
      raster
    })
}

# Map coordinates of cell centres of a raster's 1-based rows and columns,
# as terra places them: x = xmin + (col - 0.5) * xres,
# y = ymax - (row - 0.5) * yres.
cellCentres <- function(geometry, row, col) {
  list(x = geometry$xmin + (col - 0.5) * geometry$xres, y = geometry$ymax - (row - 0.5) * geometry$yres)
}

# terra's cell numbers (row by row) of column-major 1-based indices into a
# matrix of `nrow` x `ncol`, sorted.
cellNumbers <- function(indices, nrow, ncol) {
  index0 <- indices - 1
  row0 <- index0 %% nrow
  col0 <- index0 %/% nrow
  sort(row0 * ncol + col0 + 1)
}
