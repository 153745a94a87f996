# Sources: where the tiled functions read their images from.
#
# A source is a list of class "quilvane_source" with the image size (`nrow`,
# `ncol`), a `label` for messages, and one of three kinds of `access`:
#   "memory"   an in-memory matrix (element `matrix`);
#   "portable" a small description (element `ref`) that travels to the
#              workers, where openSource(ref) opens the image again;
#   "caller"   a function `open()` (element `open`) that opens the image in
#              the calling session only.
# Opening gives a handle, list(read = function(rows, cols), close =
# function()), whose read() is asked for runs of consecutive 1-based indices
# only; readWindow() serves any other indices from such runs.

#' Read an image window by window
#'
#' Describes an image that the tiled functions read one window at a time
#' through a function, so that the image never has to be in memory as a
#' whole: it may live in a file, a database or be computed on demand.
#'
#' `read(rows, cols)` is called with `rows` and `cols` integer vectors of
#' consecutive 1-based row and column indices inside the image, and must
#' return the matrix of those pixels, with `length(rows)` rows and
#' `length(cols)` columns, of the type the kernel takes (double for images,
#' integer for labels, logical for masks; other types are converted as by
#' the whole-image kernel). It must give the same values every time it is
#' asked for a pixel. The tiled functions ask for full-width bands of rows.
#'
#' By default `read` runs in the calling R session: under a parallel plan
#' the calling session reads every band and sends it to the workers, which
#' the tiled function says once per call in a message. With `portable =
#' TRUE`, `read` itself travels to the workers and runs there, so that each
#' worker reads its own bands. It must then be self-contained:
#' * what it uses comes from its arguments, its body, packages it calls with
#'   `::`, or its enclosing environment, which travels with it (keep that
#'   small: create the function with [local()] or in a small function of
#'   your own). For a function created at the top level, the objects of the
#'   global environment that it names are copied, as they are when the
#'   reader is made, and travel with it;
#' * it depends on no connection, external pointer or other state of the
#'   calling session;
#' * a file it reads is reachable from every worker under the same name.
#'
#' @param read Function `(rows, cols)` returning a matrix, as described
#'   above.
#' @param nrow,ncol Size of the image in pixels.
#' @param portable Whether `read` may run in the workers (see Details).
#' @return An object of class `quilvane_reader`, to pass as the image to a
#'   tiled function.
#' @seealso [terraReader()] for rasters, [tiles] for the tiled functions and
#'   where they read.
#' @examples
#' # A reader that serves windows of a label matrix, as a file reader would:
#' # the moments read through it are those of the whole matrix (TRUE)
#' bands <- matrix(as.integer(volcano %/% 20) - 3L, nrow(volcano))
#' reader <- imageReader(function(rows, cols) bands[rows, cols, drop = FALSE],
#'                       nrow(bands), ncol(bands))
#' identical(tiledLabelMoments(reader, 7L, tileRows = 20), labelMoments(bands, 7L))
#'
#' # A reader that computes its pixels and can run in the workers
#' ramp <- imageReader(function(rows, cols) outer(rows, cols, "+"), 300, 200,
#'                     portable = TRUE)
#' range(tiledGaussianBlur(ramp, sigma = 2, border = "valid", tileRows = 64))
#' @export
imageReader <- function(read, nrow, ncol, portable = FALSE) userFacing("imageReader", {
  if (!is.function(read)) stop("read must be a function (rows, cols)")
  checkArg(portable, "flag", "portable")
  nrow <- checkArg(nrow, "count", "nrow")
  ncol <- checkArg(ncol, "count", "ncol")
  source <- if (portable) {
    newSource(nrow, ncol, "portable",
              ref = structure(list(read = portableFunction(read)), class = "quilvane_read_function"),
              label = "the portable imageReader()")
  } else {
    newSource(nrow, ncol, "caller", open = function() list(read = read, close = function() NULL),
              label = "the imageReader()")
  }
  structure(list(source = source, nrow = nrow, ncol = ncol), class = "quilvane_reader")
})

#' @export
print.quilvane_reader <- function(x, ...) {
  cat(sprintf("<quilvane image reader: %d x %d>\n", x$nrow, x$ncol))
  invisible(x)
}

# Opens the description of a portable source in whichever R session reads
# it, giving a handle; each kind of portable source has a method.
openSource <- function(ref) UseMethod("openSource")

#' @export
openSource.default <- function(ref) {
  stop(sprintf("no way to open a source of class %s", paste(class(ref), collapse = "/")))
}

#' @export
openSource.quilvane_read_function <- function(ref) list(read = ref$read, close = function() NULL)

newSource <- function(nrow, ncol, access, ..., label, geometry = NULL) {
  structure(list(nrow = nrow, ncol = ncol, access = access, ..., label = label, geometry = geometry),
            class = "quilvane_source")
}

# The image argument of a tiled function as a source: a matrix, a reader
# of one layer, or a SpatRaster of one layer (read from its file by the
# workers, or, in memory, taken as a matrix with the raster's geometry).
asSource <- function(x, what = "image") {
  if (inherits(x, "quilvane_reader")) {
    if (length(x$sources) > 1L) {
      stop(sprintf("%s must be a single layer: the terraReader() reads %d layers; give terraReader(x, layer = ) one of them",
                   what, length(x$sources)), call. = FALSE)
    }
    return(x$source)
  }
  if (inherits(x, "quilvane_source")) return(x)
  if (inherits(x, "SpatRaster")) {
    requireTerra("this function")
    if (terra::nlyr(x) != 1L) {
      stop(sprintf("%s must be a single layer: the SpatRaster has %d layers; give one of them, x[[k]]",
                   what, terra::nlyr(x)), call. = FALSE)
    }
    return(rasterSource(x, what))
  }
  if (!is.matrix(x)) {
    stop(sprintf("%s must be a matrix, a terra SpatRaster or an imageReader() such as terraReader() (it is %s); for a raster file, give terraReader(\"file.tif\") or terra::rast(\"file.tif\")",
                 what, describeObject(x)), call. = FALSE)
  }
  newSource(nrow(x), ncol(x), "memory", matrix = x, label = sprintf("the %s matrix", what))
}

# One layer of a SpatRaster as a source: a file the workers open again by
# its path, as terraReader() reads it; cells in memory as a matrix, with the
# raster's geometry.
rasterSource <- function(x, what = "image") {
  if (!terra::inMemory(x)) return(layerSource(x))
  geometry <- rasterGeometry(x)
  newSource(geometry$nrow, geometry$ncol, "memory", matrix = terra::as.matrix(x, wide = TRUE),
            label = sprintf("the %s SpatRaster layer '%s' (in memory)", what, geometry$name), geometry = geometry)
}

# What identifies a source's pixels for the fingerprint of a resumable run:
# a raster file by its absolute path, size and time of change (see
# sourceFingerprint.quilvane_terra_file); a matrix by its type, size and a
# checksum of its cells; a reader function by its code and size, trusting
# it to read the same image again.
sourceFingerprint <- function(source) {
  switch(source$access,
         memory = list(kind = "matrix", type = typeof(source$matrix), dim = dim(source$matrix),
                       digest = digest::digest(source$matrix, algo = "xxhash64")),
         portable = c(list(nrow = source$nrow, ncol = source$ncol), refFingerprint(source$ref)),
         caller = list(kind = "reader", nrow = source$nrow, ncol = source$ncol, label = source$label))
}

refFingerprint <- function(ref) UseMethod("refFingerprint")

#' @export
refFingerprint.default <- function(ref) list(kind = class(ref)[1])

#' @export
refFingerprint.quilvane_read_function <- function(ref) {
  list(kind = "reader", code = paste(deparse(ref$read), collapse = "\n"))
}

# A function made at the top level finds its free variables in the global
# environment, which a worker does not share: they are copied, as they are
# now, into an environment of the function's own, which travels with it.
# A function made elsewhere carries its enclosing environment already.
portableFunction <- function(f) {
  if (!identical(environment(f), globalenv())) return(f)
  found <- globals::globalsOf(body(f), envir = globalenv(), mustExist = FALSE, recursive = FALSE)
  used <- setdiff(intersect(names(found), ls(globalenv(), all.names = TRUE)), names(formals(f)))
  own <- new.env(parent = globalenv())
  for (name in used) assign(name, get(name, envir = globalenv()), envir = own)
  environment(f) <- own
  f
}

# A handle over a matrix: indexing takes the repeated and wrapped indices of
# a halo in one go.
matrixHandle <- function(x) {
  force(x)
  list(read = function(rows, cols) x[rows, cols, drop = FALSE], close = function() NULL, anyIndices = TRUE)
}

# The pixels at the 1-based row and column indices given, which may repeat
# and wrap around; a reader is asked only for blocks of consecutive indices:
# a band's halo inside the image is one run, one padded at the image's
# edges is read as its distinct runs, which are then repeated as the border
# maps them. With byRow = TRUE the window comes row by row, as a raster
# stores it: a matrix of dim c(length(cols), length(rows)), the transpose of
# the window, read so by a handle that can (`readRows`) and turned
# otherwise.
readWindow <- function(handle, rows, cols, byRow = FALSE) {
  if (byRow && is.null(handle$readRows)) return(t(readWindow(handle, rows, cols)))
  if (!byRow && isTRUE(handle$anyIndices)) return(handle$read(rows, cols))
  read <- if (byRow) function(r, c) checkedReadRows(handle, r, c) else function(r, c) checkedRead(handle, r, c)
  consecutive <- function(i) length(i) < 2L || (i[length(i)] - i[1L] == length(i) - 1L && !is.unsorted(i, strictly = TRUE))
  if (consecutive(rows) && consecutive(cols)) return(read(rows, cols))
  uniqueRows <- sort(unique(rows))
  uniqueCols <- sort(unique(cols))
  rowRuns <- splitRuns(uniqueRows)
  colRuns <- splitRuns(uniqueCols)
  block <- if (length(rowRuns) == 1L && length(colRuns) == 1L) {
    read(uniqueRows, uniqueCols)
  } else {
    # The rows of a window stored row by row are its columns.
    alongRows <- if (byRow) cbind else rbind
    alongCols <- if (byRow) rbind else cbind
    do.call(alongRows, lapply(rowRuns, function(runRows) {
      do.call(alongCols, lapply(colRuns, function(runCols) read(runRows, runCols)))
    }))
  }
  if (identical(rows, uniqueRows) && identical(cols, uniqueCols)) return(block)
  if (byRow) block[match(cols, uniqueCols), match(rows, uniqueRows), drop = FALSE]
  else block[match(rows, uniqueRows), match(cols, uniqueCols), drop = FALSE]
}

checkedRead <- function(handle, rows, cols) {
  block <- handle$read(rows, cols)
  if (!is.matrix(block) || nrow(block) != length(rows) || ncol(block) != length(cols)) {
    stop(sprintf("the reader must return a %d x %d matrix for rows %d..%d and columns %d..%d",
                 length(rows), length(cols), rows[1], rows[length(rows)], cols[1], cols[length(cols)]))
  }
  block
}

checkedReadRows <- function(handle, rows, cols) {
  block <- handle$readRows(rows, cols)
  if (!is.matrix(block) || nrow(block) != length(cols) || ncol(block) != length(rows)) {
    stop(sprintf("the reader must return the rows %d..%d and columns %d..%d as a %d x %d matrix",
                 rows[1], rows[length(rows)], cols[1], cols[length(cols)], length(cols), length(rows)))
  }
  block
}
