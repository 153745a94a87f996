# The argument checks of every exported function, in one table.
#
# Each rule says what an argument must be, in the words of its error
# message, and how to test it; checkArg(x, rule, name) applies one and
# returns the argument in the type the routines take. The checks run in R
# before any .Call, so that a bad argument gets an error that names it,
# not whatever the routine makes of it.

# The statistics of the label table, in the order of its columns.
labelStatNames <- c("n", "centroid", "bbox", "sum", "mean", "min", "max", "var", "sd", "median")

argumentRules <- list(
  # The blur: one sigma for both axes or one per axis in scipy's order (the
  # row index, then the column index); the radius of an axis is
  # ceiling(truncate * sigma), checked by checkBlurRadius().
  sigma = list(
    must = "one or two finite numbers >= 0 (along rows, then columns)",
    ok = function(x) is.numeric(x) && length(x) %in% 1:2 && all(is.finite(x)) && all(x >= 0),
    as = as.double),
  truncate = list(
    must = "a single finite number >= 0",
    ok = function(x) isNumberLike(x) && is.finite(x) && x >= 0,
    as = as.double),
  naPolicy = list(
    must = 'one of "all", "only" or "omit"',
    ok = function(x) isChoice(x, naPolicies),
    as = identity),
  # What sigma is measured in: cells, the raster's map units, or metres
  # (on a lon/lat raster too; see mapUnits()).
  units = list(
    must = 'one of "cells", "map" or "m"',
    ok = function(x) isChoice(x, c("cells", "map", "m")),
    as = identity),
  count = list(
    must = "a single whole number >= 0",
    ok = function(x) isNumberLike(x) && is.finite(x) && x >= 0 && x == floor(x) && x <= .Machine$integer.max,
    as = as.integer),
  positiveCount = list(
    must = sprintf("a single whole number from 1 to %d", .Machine$integer.max),
    ok = function(x) isNumberLike(x) && is.finite(x) && x >= 1 && x == floor(x) && x <= .Machine$integer.max,
    as = as.integer),
  # The offsets that key the random kernels' pixels: 32-bit integers
  # without R's NA.
  pixelOffset = list(
    must = "a single whole number from -2^31 + 1 to 2^31 - 1",
    ok = function(x) isNumberLike(x) && is.finite(x) && x == floor(x) && abs(x) <= .Machine$integer.max,
    as = as.integer),
  # Coordinate offsets of the moments are doubles: 0.5 puts coordinates at
  # pixel centres.
  coordOffset = list(
    must = "a single finite number",
    ok = function(x) isNumberLike(x) && is.finite(x),
    as = as.double),
  flag = list(
    must = "TRUE or FALSE",
    ok = function(x) is.logical(x) && length(x) == 1L && !is.na(x),
    as = identity),
  prob = list(
    must = "a single number from 0 to 1",
    ok = function(x) isNumberLike(x) && !is.na(x) && x >= 0 && x <= 1,
    as = as.double),
  seed = list(
    must = "a single finite number",
    ok = function(x) isNumberLike(x) && is.finite(x),
    as = as.double),
  # A number that may be missing or infinite, such as a border's constant
  # value or the jitter's epsilon.
  number = list(
    must = "a single number",
    ok = function(x) (is.numeric(x) || (is.logical(x) && is.na(x))) && length(x) == 1L && !is.complex(x),
    as = as.double),
  border = list(
    must = 'one of "reflect", "mirror", "nearest", "constant", "wrap" or "valid"',
    ok = function(x) isChoice(x, borderModes),
    as = identity),
  # The columns of the label table: statistics by name, and quantiles by
  # their probabilities.
  labelStatNames = list(
    must = sprintf("NULL or names of statistics, some of %s", paste0('"', labelStatNames, '"', collapse = ", ")),
    ok = function(x) is.null(x) || (is.character(x) && length(x) >= 1L && !anyNA(x) && all(x %in% labelStatNames)),
    as = function(x) unique(x)),
  probs = list(
    must = "NULL or numbers from 0 to 1",
    ok = function(x) is.null(x) || (is.numeric(x) && length(x) >= 1L && !anyNA(x) && all(x >= 0 & x <= 1)),
    as = function(x) if (is.null(x)) NULL else unique(as.double(x))),
  # Labels and values of the label sums, which read them in storage order:
  # a plain vector will do.
  pixelVector = list(
    must = "a numeric or logical vector or matrix",
    ok = function(x) is.atomic(x) && (is.numeric(x) || is.logical(x)) && (is.null(dim(x)) || is.matrix(x)),
    as = identity),
  # Pixel values of an image: a numeric or logical matrix.
  image = list(
    must = "a numeric or logical matrix",
    ok = function(x) is.matrix(x) && (is.numeric(x) || is.logical(x)),
    as = identity)
)

borderModes <- c("reflect", "mirror", "nearest", "constant", "wrap", "valid")
naPolicies <- c("all", "only", "omit")

isNumberLike <- function(x) is.numeric(x) && length(x) == 1L

isChoice <- function(x, choices) is.character(x) && length(x) == 1L && !is.na(x) && x %in% choices

# Applies rule `rule` to x, named `name` in the error; returns x converted.
checkArg <- function(x, rule, name = deparse(substitute(x))) {
  spec <- argumentRules[[rule]]
  if (!isTRUE(spec$ok(x))) {
    stop(sprintf("%s must be %s, not %s", name, spec$must, describeValue(x)), call. = FALSE)
  }
  spec$as(x)
}

# What a value is, for an error that says what was passed: a short number
# or string as it prints, a raster or an array by its size, anything else
# as describeObject() names it.
describeValue <- function(x) {
  if (inherits(x, "SpatRaster")) {
    return(sprintf("a SpatRaster of %.0f x %.0f cells and %d layers", terra::nrow(x), terra::ncol(x), terra::nlyr(x)))
  }
  if (is.atomic(x) && is.null(dim(x)) && length(x) == 1L && !is.raw(x)) {
    return(if (is.character(x) && !is.na(x)) sprintf('"%s"', x) else format(x))
  }
  if (!is.null(dim(x)) && !is.object(x)) {
    return(sprintf("a %s %s %s", paste(dim(x), collapse = " x "), typeof(x), if (is.matrix(x)) "matrix" else "array"))
  }
  describeObject(x)
}

# labels and values describe the same pixels: the same dim when both have
# one, the same length otherwise.
checkSameShape <- function(labels, values, labelsName = "labels", valuesName = "values") {
  dl <- dim(labels)
  dv <- dim(values)
  if (!is.null(dl) && !is.null(dv)) {
    checkSameDim(dl, dv, labelsName, valuesName)
  } else if (length(labels) != length(values)) {
    stop(sprintf("%s and %s must have the same length (%s has %.0f, %s has %.0f)", labelsName, valuesName,
                 labelsName, as.numeric(length(labels)), valuesName, as.numeric(length(values))),
         call. = FALSE)
  }
  invisible(NULL)
}

# The radius of each axis, ceiling(truncate * sigma) in doubles, as
# integers: the routine takes radii up to 2^30 - 1.
checkBlurRadius <- function(sigma, truncate) {
  radius <- ceiling(truncate * sigma)
  axes <- c("rows", "columns")
  for (k in 1:2) {
    if (!(radius[k] < 2^30)) {
      stop(sprintf("sigma and truncate must give a radius ceiling(truncate * sigma) < 2^30 (along %s it is %.0f)",
                   axes[k], radius[k]), call. = FALSE)
    }
  }
  as.integer(radius)
}

# An image the blur can work on: pixels in both directions, and in valid
# mode more than 2r of them along each axis of radius r; and a kernel whose
# scratch fits in memory. Besides a few rows and columns of the image, the
# routine holds per axis its 2r + 1 weights, each also repeated once per
# vector lane (5 doubles a tap), and per padded position (the image size
# plus 2r) its image index and up to two doubles. The weights of a radius
# near 2^30 take tens of GB: that is refused here, before the routine
# touches any of it, where the system says how much memory it has.
checkBlurSize <- function(dims, radius, border) {
  if (any(dims == 0) || (border == "valid" && any(dims <= 2 * radius))) {
    stop(sprintf(paste0("image is smaller than the blur kernel: the image is %.0f x %.0f, the kernel %.0f x %.0f",
                        "%s; give a smaller sigma or truncate%s"),
                 dims[1], dims[2], 2 * radius[1] + 1, 2 * radius[2] + 1,
                 if (border == "valid") ' (border = "valid" keeps only the cells whose whole kernel lies in the image)' else "",
                 if (border == "valid" && all(dims > 0)) ", or another border" else ""),
         call. = FALSE)
  }
  r <- as.double(radius)
  bytes <- sum(8 * 5 * (2 * r + 1) + 20 * (as.double(dims) + 2 * r))
  if (bytes > 2^30 && bytes > physicalMemory() / 2) {
    stop(sprintf("sigma and truncate must give a kernel that fits in memory (radius %.0f along rows, %.0f along columns)",
                 r[1], r[2]), call. = FALSE)
  }
  invisible(NULL)
}

# A band of the tiled blur that reads `rows` padded rows of `ncol` pixels:
# a valid dim, and its doubles in one R vector and, where the system says
# how much memory it has, in that memory, with room for its blurred copy.
checkBandSize <- function(rows, ncol, border, dims, radius) {
  cells <- as.double(rows) * ncol
  limit <- 2^52
  if (8 * 2 * cells > 2^30) limit <- min(limit, physicalMemory() / (8 * 2))
  if (rows > .Machine$integer.max || cells > limit) {
    stop(sprintf(paste("sigma and truncate must give bands that fit in memory: border \"%s\" pads each band of",
                       "the %.0f x %.0f image by %.0f rows above and below"), border, dims[1], dims[2], radius),
         call. = FALSE)
  }
  invisible(NULL)
}

# Bytes of memory of this machine, Inf where the system does not say.
physicalMemory <- function() {
  # Warnings muffled, not caught: see readSaved().
  info <- suppressWarnings(tryCatch(readLines("/proc/meminfo", n = 1L, warn = FALSE), error = function(e) character(0)))
  kb <- suppressWarnings(as.numeric(sub("^MemTotal:[[:space:]]*([0-9]+) kB$", "\\1", info)))
  if (length(kb) == 1L && is.finite(kb)) kb * 1024 else Inf
}
# What a raster's map units are, from its crs (WKT, as terra::crs() gives
# it): "degrees" for lon/lat, "metres", "none" without a crs, or "other",
# with `metres` the length of the unit as terra::linearUnits() gives it (0
# where the crs names none).
mapUnits <- function(crs) {
  if (is.null(crs) || is.na(crs) || !nzchar(crs)) return(list(kind = "none"))
  probe <- terra::rast(nrows = 1, ncols = 1, crs = crs)
  if (isTRUE(terra::is.lonlat(probe))) return(list(kind = "degrees"))
  metres <- terra::linearUnits(probe)
  list(kind = if (identical(metres, 1)) "metres" else "other", metres = metres)
}

# units = "m" takes sigma in metres: a raster in metres, or one in degrees,
# whose cell sizes blurSettings() turns into metres.
checkMetreUnits <- function(units) {
  if (units$kind == "none") {
    stop('units = "m" needs a raster with a coordinate reference system, and this one has none: give sigma in cells, or with units = "map" in its map units',
         call. = FALSE)
  }
  if (units$kind == "other") {
    unit <- if (isTRUE(units$metres > 0)) sprintf("is %s m long", format(units$metres, digits = 7)) else "is not a length"
    stop(sprintf('units = "m" needs map units in metres or degrees, and the map unit of this raster\'s crs %s: give sigma with units = "map" in its map units',
                 unit), call. = FALSE)
  }
  invisible(NULL)
}

# Two images of the sizes dl and dv (rows, columns) cover the same pixels.
checkSameDim <- function(dl, dv, labelsName = "labels", valuesName = "values") {
  if (!identical(as.numeric(dl), as.numeric(dv))) {
    stop(sprintf("%s and %s must have the same dim (%s is %s, %s is %s)", labelsName, valuesName,
                 labelsName, paste(dl, collapse = " x "), valuesName, paste(dv, collapse = " x ")),
         call. = FALSE)
  }
  invisible(NULL)
}
