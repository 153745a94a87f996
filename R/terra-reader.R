#' Read a raster band by band
#'
#' A reader for the layers of a raster, typically a GeoTIFF on disk, so
#' that the tiled functions read it in full-width bands of rows and never
#' hold all of it. Raster row 1 (the northern edge) is image row 1, raster column 1
#' (the western edge) image column 1. Cell values arrive as doubles (the
#' kernels convert them to integer or logical where they take labels or
#' masks) and missing cells as `NA`.
#'
#' @section Where the raster is read:
#' A raster that can be opened again from its file is read by the workers
#' themselves: only its normalised path and layer travel to them, and each
#' worker opens the file once for its whole batch of bands. That is the case
#' for a file name, and for a `SpatRaster` whose layer comes from a single
#' file without any change made in this session: the layer is not held in
#' memory, and its size, extent, resolution, coordinate reference system,
#' missing-value flag (`terra::NAflag()`), scale and offset
#' (`terra::scoff()`) and window (`terra::window()`) are those of the file
#' opened afresh. Layer names may differ; they only name the result.
#'
#' Any other `SpatRaster` (computed in memory, or changed in one of these
#' ways) is read in the calling session and sent to the workers band by band,
#' which a message says once per run under a parallel plan. Writing it to a
#' file first (`terra::writeRaster()`) and reading that file lets the
#' workers read it themselves.
#'
#' Either way a raster is read once per batch of bands, with one
#' `terra::readStart()`, in full-width bands of rows, since GDAL decodes a
#' striped file (as terra writes them) a whole row at a time. A worker keeps
#' the `SpatRaster` of a file's layer from one batch to the next (it holds
#' no open file), as long as the file's size and times of change stay the
#' same. While a raster is read, GDAL's block cache (`terra::gdalCache()`)
#' is set to `getOption("quilvane.gdalCache", 64)` MB, or to two rows of the
#' file's blocks across the band and a band beside them where that is more
#' (a tiled file's halo rows are then decoded once), and restored afterwards: GDAL's default of
#' about a tenth of the memory would count in every worker's resident
#' memory, and a band is read once anyway.
#'
#' @param x A `terra::SpatRaster`, or the name of a raster file that
#'   `terra::rast()` opens.
#' @param layer The layers to read: `NULL` (the default) for every layer of
#'   the raster, as `terra::rast()` reads them, or their numbers or names
#'   (one or several, in the order given). The tiled blur and tie breaking
#'   process several layers one after the other and give one result of as
#'   many layers, with their names; the other tiled functions read one
#'   layer, so give them a reader of one layer (`layer = 1`, say) of a
#'   raster of several.
#' @return An object of class `quilvane_reader`, to pass as the image to a
#'   tiled function; its element `nlyr` is the number of layers it reads,
#'   `raster` holds them as a `SpatRaster`, and it can be given as `like` to
#'   [terraWriter()].
#' @seealso [terraWriter()], [imageReader()], [tiles].
#' @examplesIf requireNamespace("terra", quietly = TRUE)
#' file <- tempfile(fileext = ".tif")
#' terra::writeRaster(terra::rast(volcano), file, datatype = "FLT8S")
#' reader <- terraReader(file)
#' reader
#' blurred <- tiledGaussianBlur(reader, sigma = 1.5, tileRows = 32)
#' unlink(file)
#'
#' # Every layer by default: the three bands of an RGB image, blurred into
#' # one raster of three layers named as the input's
#' logo <- terraReader(system.file("ex/logo.tif", package = "terra"))
#' logo$nlyr                                  # 3
#' names(tiledGaussianBlur(logo, sigma = 2))  # "red" "green" "blue"
#' terraReader(system.file("ex/logo.tif", package = "terra"), layer = "green")
#' @export
terraReader <- function(x, layer = NULL) userFacing("terraReader", {
  requireTerra("terraReader")
  if (is.character(x) && length(x) == 1L && !is.na(x)) {
    if (!file.exists(x)) stop(sprintf("the raster file %s does not exist", x))
    path <- normalizePath(x)
    raster <- tryCatch(terra::rast(path), error = function(e) {
      stop(sprintf("terra cannot open %s as a raster: %s", x, conditionMessage(e)), call. = FALSE)
    })
  } else if (inherits(x, "SpatRaster")) {
    raster <- x
  } else {
    stop("x must be a terra SpatRaster or the name of a raster file")
  }
  indices <- layerIndices(layer, names(raster))
  sources <- lapply(indices, function(index) layerSource(raster[[index]]))
  raster <- raster[[indices]]
  structure(list(source = if (length(sources) == 1L) sources[[1L]], sources = sources, nlyr = length(sources),
                 nrow = terra::nrow(raster), ncol = terra::ncol(raster), raster = raster),
            class = c("quilvane_terra_reader", "quilvane_reader"))
})

# The source of one layer: read by the workers from its file when the file
# opened afresh gives its cells, and in the calling session otherwise.
layerSource <- function(raster) {
  geometry <- rasterGeometry(raster)
  origin <- rasterFile(raster)
  if (is.null(origin)) {
    return(newSource(geometry$nrow, geometry$ncol, "caller", open = function() openRaster(raster),
                     label = sprintf("the SpatRaster layer '%s' (in memory, or changed since it was opened)",
                                     geometry$name),
                     geometry = geometry))
  }
  file <- structure(list(path = origin$path, band = origin$band, nrow = geometry$nrow, ncol = geometry$ncol),
                    class = "quilvane_terra_file")
  newSource(geometry$nrow, geometry$ncol, "portable", ref = file,
            label = sprintf("layer %d of %s", origin$band, origin$path), geometry = geometry)
}

#' @export
print.quilvane_terra_reader <- function(x, ...) {
  where <- vapply(x$sources, function(source) {
    if (source$access == "portable") sprintf("of %s, read by the workers", source$ref$path) else "read in the calling session"
  }, character(1))
  what <- if (length(x$sources) == 1L) {
    sprintf("layer '%s' %s", x$sources[[1L]]$geometry$name, where)
  } else if (length(unique(where)) == 1L) {
    sprintf("layers %s %s", paste0("'", names(x$raster), "'", collapse = ", "), where[1])
  } else {
    paste(sprintf("layer '%s' %s", names(x$raster), where), collapse = "; ")
  }
  cat(sprintf("<quilvane raster reader: %d x %d, %s>\n", x$nrow, x$ncol, what))
  invisible(x)
}

# The layers asked for, by number or by name, as indices into `layerNames`;
# NULL asks for all of them.
layerIndices <- function(layer, layerNames) {
  if (is.null(layer)) return(seq_along(layerNames))
  if (is.character(layer) && length(layer) >= 1L && !anyNA(layer)) {
    index <- match(layer, layerNames)
    if (anyNA(index)) stop(sprintf("the raster has no layer named '%s'", layer[is.na(index)][1]))
    return(index)
  }
  if (!is.numeric(layer) || length(layer) == 0L) {
    stop("layer must be layer numbers or layer names")
  }
  index <- vapply(layer, function(k) checkArg(k, "positiveCount", "layer"), integer(1))
  if (any(index > length(layerNames))) {
    stop(sprintf("the raster has no layer %d (it has %d)", index[index > length(layerNames)][1], length(layerNames)))
  }
  index
}

# What a writer needs to place a result like this layer: plain values, so
# that it travels to workers without the raster.
rasterGeometry <- function(raster) {
  list(nrow = terra::nrow(raster), ncol = terra::ncol(raster),
       xmin = terra::xmin(raster), ymax = terra::ymax(raster),
       xres = terra::xres(raster), yres = terra::yres(raster),
       crs = terra::crs(raster), name = names(raster)[1])
}

# The file and band that one layer reads, when opening that band of the file
# afresh gives the same cells: NULL for a layer in memory, one not backed by
# a file that exists, or one whose cells this session has changed (values
# are in memory then) or whose reading it has changed (missing-value flag,
# scale and offset, window, extent, resolution, crs). Layer names do not
# change cells.
rasterFile <- function(raster) {
  if (terra::inMemory(raster)) return(NULL)
  origin <- terra::sources(raster, bands = TRUE)
  if (nrow(origin) != 1L || !nzchar(origin$source[1]) || !file.exists(origin$source[1])) return(NULL)
  path <- normalizePath(origin$source[1])
  band <- as.integer(origin$bands[1])
  fresh <- tryCatch(terra::rast(path), error = function(e) NULL)
  if (is.null(fresh) || band > terra::nlyr(fresh)) return(NULL)
  fresh <- fresh[[band]]
  same <- identical(dim(raster), dim(fresh)) &&
    identical(as.vector(terra::ext(raster)), as.vector(terra::ext(fresh))) &&
    identical(terra::res(raster), terra::res(fresh)) &&
    identical(terra::crs(raster), terra::crs(fresh)) &&
    identical(terra::NAflag(raster), terra::NAflag(fresh)) &&
    identical(unname(terra::scoff(raster)), unname(terra::scoff(fresh))) &&
    !any(terra::window(raster))
  if (!same) return(NULL)
  list(path = path, band = band)
}

# A raster file as a resumed run must find it again: the same file, the same
# layer, not written since. The time of the last change of its status
# (ctime) is part of it: rewriting a file and giving it back its old time of
# change (touch -r) sets the ctime to the present.
#' @export
refFingerprint.quilvane_terra_file <- function(ref) {
  if (dir.exists(ref$path)) return(folderFingerprint(ref))
  info <- file.info(ref$path, extra_cols = FALSE)
  list(kind = "raster file", path = ref$path, band = ref$band, size = info$size,
       mtime = as.numeric(info$mtime), ctime = as.numeric(info$ctime))
}

# A raster that is a folder (a Zarr): its size and times do not change when
# a chunk inside it is rewritten, so every file in it counts, the metadata
# (names starting with a dot) by their contents, and the chunks by their
# names, sizes and times.
folderFingerprint <- function(ref) {
  files <- sort(list.files(ref$path, recursive = TRUE, all.files = TRUE))
  info <- file.info(file.path(ref$path, files), extra_cols = FALSE)
  metadata <- startsWith(basename(files), ".")
  list(kind = "raster folder", path = ref$path, band = ref$band, files = files, size = info$size,
       mtime = as.numeric(info$mtime), ctime = as.numeric(info$ctime),
       metadata = vapply(file.path(ref$path, files[metadata]), function(path) {
         digest::digest(path, algo = "xxhash64", file = TRUE)
       }, character(1), USE.NAMES = FALSE))
}

#' @export
openSource.quilvane_terra_file <- function(ref) {
  requireTerra("terraReader")
  kept <- takeKeptRaster(ref)
  openRaster(kept$raster, blocks = kept$blocks,
             onClose = function(raster, blocks) keepRaster(ref, raster, kept$identity, blocks))
}

# ---- rasters kept between batches ----------------------------------------------
#
# A worker runs several batches of a run, and each opens its sources: a
# raster file's SpatRaster, terra::rast(), costs a few milliseconds and
# several R objects each time (GDAL reads the header, PROJ the crs). The
# SpatRaster of a file's layer is kept here once its batch has closed it,
# and the next batch that reads that layer of that file takes it again,
# as long as the file is the one it was made from: the same size, time of
# the last change and time of the last change of its status (which a
# rewrite, a rename over it and `touch` all set), as the fingerprint of a
# resumed run tells a file. A kept SpatRaster holds no open file (terra
# opens it at readStart() and closes it at readStop()), changes nothing in
# GDAL or terra, and is R state of this process only: the library keeps
# none. A handle takes the raster out while it reads, so that two handles
# never share one, and one that was never closed is not taken again. A
# raster folder (a Zarr) is opened afresh every time: its fingerprint reads
# every file in it. At most keptRasterCount are kept, the latest.
keptRasters <- new.env(parent = emptyenv())
keptRasters$entries <- list()
keptRasterCount <- 8L

keptRasterKey <- function(ref) paste(ref$band, ref$path, sep = ":")

# The raster of the layer `ref` names, with the identity of its file when
# it was made (NULL for a folder, which is never kept): the kept one where
# the file has not changed since, else a new terra::rast().
takeKeptRaster <- function(ref) {
  identity <- if (!dir.exists(ref$path)) refFingerprint(ref)
  key <- keptRasterKey(ref)
  kept <- keptRasters$entries[[key]]
  keptRasters$entries[[key]] <- NULL
  if (!is.null(kept) && !is.null(identity) && identical(kept$identity, identity)) {
    return(list(raster = kept$raster, identity = identity, blocks = kept$blocks))
  }
  list(raster = terra::rast(ref$path, lyrs = ref$band), identity = identity)
}

keepRaster <- function(ref, raster, identity, blocks) {
  if (is.null(identity)) return(invisible(NULL))
  key <- keptRasterKey(ref)
  entries <- keptRasters$entries
  entries[[key]] <- NULL
  entries[[key]] <- list(identity = identity, raster = raster, blocks = blocks)
  keptRasters$entries <- utils::tail(entries, keptRasterCount)
  invisible(NULL)
}

# A handle on one layer: opened once, with one readStart() for all the reads
# of a batch, so that GDAL's block cache keeps the strips a halo reads twice.
# The cache is kept small while the raster is open, and the previous size
# comes back on close; `onClose(raster, blocks)` runs after a close that
# stopped the reading. Before each read the cache is made large enough to
# keep the blocks that the next band reads again (cacheForBlocks()).
openRaster <- function(raster, onClose = NULL, blocks = NULL) {
  blocksKnown <- !is.null(blocks)
  fitCache <- function(rows, cols) {
    if (!blocksKnown) {
      blocks <<- fileBlocks(raster)
      blocksKnown <<- TRUE
    }
    cacheForBlocks(blocks, length(rows), length(cols))
  }
  holdGdalCache()
  opened <- FALSE
  on.exit(if (!opened) releaseGdalCache())
  terra::readStart(raster)
  opened <- TRUE
  # GDAL gives rows first. A kernel that takes columns gets them from
  # read(): the window read row by row in one call (up to
  # columnReadCells cells; a larger one in blocks of rows of that size) and
  # turned into columns by the native cellsByColumn, which moves the bits
  # only; one that takes rows gets them from readRows().
  list(
    read = function(rows, cols) {
      nr <- length(rows)
      nc <- length(cols)
      byColumn <- function(first, n) {
        .Call(`_quilvane_cellsByColumn`, readCells(raster, rows[first], n, cols[1], nc), n, nc)
      }
      fitCache(rows, cols)
      chunkRows <- max(1L, getOption("quilvane.columnReadCells", columnReadCells) %/% max(1L, nc))
      if (nr <= chunkRows) return(byColumn(1L, nr))
      window <- matrix(0, nr, nc)
      for (first in seq.int(1L, by = chunkRows, length.out = ceiling(nr / chunkRows))) {
        n <- min(chunkRows, nr - first + 1L)
        window[first:(first + n - 1L), ] <- byColumn(first, n)
      }
      window
    },
    # The rows as terra gives them, row by row: one read, no transpose.
    readRows = function(rows, cols) {
      fitCache(rows, cols)
      cells <- readCells(raster, rows[1], length(rows), cols[1], length(cols))
      dim(cells) <- c(length(cols), length(rows))
      cells
    },
    close = function() {
      if (opened) {
        opened <<- FALSE
        terra::readStop(raster)
        releaseGdalCache()
        if (is.function(onClose)) onClose(raster, blocks)
      }
      invisible(NULL)
    }
  )
}

# GDAL's blocks of a raster's layer, from its description of the file
# (terra::describe(), a few milliseconds): list(rows, cols, bytes), the
# height and width of a strip or tile and the bytes of a cell as the file
# stores it, which is what GDAL's block cache holds. NULL where GDAL does not
# describe the layer's file (a raster in memory, say).
fileBlocks <- function(raster) {
  origin <- tryCatch(terra::sources(raster, bands = TRUE), error = function(e) NULL)
  if (!is.data.frame(origin) || nrow(origin) != 1L || !nzchar(origin$source[1])) return(NULL)
  lines <- tryCatch(suppressWarnings(terra::describe(origin$source[1])), error = function(e) character(0))
  pattern <- sprintf("^Band %d Block=([0-9]+)x([0-9]+) Type=([A-Za-z0-9]+)", as.integer(origin$bands[1]))
  line <- grep(pattern, lines, value = TRUE)[1]
  if (is.na(line)) return(NULL)
  size <- as.numeric(c(sub(paste0(pattern, ".*"), "\\1", line), sub(paste0(pattern, ".*"), "\\2", line)))
  type <- sub(paste0(pattern, ".*"), "\\3", line)
  bytes <- c(Byte = 1, Int8 = 1, UInt16 = 2, Int16 = 2, UInt32 = 4, Int32 = 4, Float32 = 4, UInt64 = 8, Int64 = 8,
             Float64 = 8, CInt16 = 4, CInt32 = 8, CFloat32 = 8, CFloat64 = 16)[type]
  if (anyNA(size) || is.na(bytes)) return(NULL)
  list(rows = size[2], cols = size[1], bytes = unname(bytes))
}

# Neighbouring bands share their halo rows, and the next band reads them
# first: they are in the last blocks of the band above's window, the most
# recent in GDAL's cache, and are decoded once where the cache holds two rows
# of blocks across the window (the halo may straddle a block boundary) and,
# beside them, a band of results of the window's size that a worker writes
# through GDAL between two reads (an LZW piece's blocks wait in the same
# cache until they are flushed). For strips of one row that is below
# quilvane.gdalCache; for tiles of 512 rows of 8192 doubles and bands of
# 256 rows it is 94 MB, where 64 MB decode each row of tiles two or three
# times (3.7 s of reading in a one-worker blur of 8192^2, against 6 s).
# The cache only grows here, while the raster is held, and gets its size
# back with the others on close.
cacheForBlocks <- function(blocks, nrow, ncol) {
  if (is.null(blocks)) return(invisible(NULL))
  across <- ceiling(ncol / blocks$cols + 1) * blocks$cols
  need <- ceiling((2 * blocks$rows * across * blocks$bytes + 8 * nrow * ncol) / 2^20) + 8
  if (need > terra::gdalCache()) terra::gdalCache(need)
  invisible(NULL)
}

# The most cells read() takes from terra in one call: 32 MiB of doubles,
# which a full-width band of 512 rows of 8192 columns reads at once. Beyond
# it the window is read in blocks of rows, so that terra's vector and its
# columns add at most twice that to the window while it is read. (The
# option quilvane.columnReadCells sets another size, for tests.)
columnReadCells <- 2^22

# A window's cells, row by row, as an unshared vector. terra::readValues()
# hands back a vector that its method's frame still references, so that
# giving it a dim copies it, and the copy is one more allocation of a band's
# size, which makes R collect its garbage more often (a full collection
# costs about 0.1 s with terra loaded): 20-25% of a band's time. The call
# that the method makes on the raster's C++ object gives the vector alone;
# where that call is not there, fails, or leaves an error or warning on the
# raster, terra::readValues() reads the window and says what went wrong.
# (No tryCatch() here: a frame that ran one keeps its bindings referenced
# after it returns, and the vector would be shared again.)
readCells <- function(raster, row, nrows, col, ncols) {
  read <- cellReader(raster)
  if (is.function(read)) {
    cells <- read(row - 1, nrows, col - 1, ncols)
    if (rasterQuiet(raster) && is.double(cells) && length(cells) == nrows * ncols) return(cells)
  }
  terra::readValues(raster, row = row, nrows = nrows, col = col, ncols = ncols)
}

# The C++ object's reader comes through the door to terra's internals
# (terraObject(), R/internals.R), which gives NULL where terra has none.
cellReader <- function(raster) {
  object <- terraObject(raster)
  if (!is.null(object)) tryCatch(object$readValues, error = function(e) NULL)
}

# Whether the raster holds no error or warning of its last call.
rasterQuiet <- function(raster) {
  object <- terraObject(raster)
  !is.null(object) && isTRUE(tryCatch(!object$has_error() && !object$has_warning(), error = function(e) FALSE))
}

requireTerra <- function(caller) {
  if (!requireNamespace("terra", quietly = TRUE)) {
    stop(sprintf("%s() needs the terra package", caller))
  }
}
