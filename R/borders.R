# Borders, radii and missing values of the blur, for the whole-image and the
# tiled blur alike.
#
# The routine pads each axis itself, by that axis' radius, as numpy.pad pads
# it, and blurs the padded image in valid mode:
#   "reflect"  numpy "symmetric": d c b a | a b c d | d c b a
#   "mirror"   numpy "reflect":     d c b | a b c d | c b a
#   "nearest"  numpy "edge":        a a a | a b c d | d d d
#   "constant" numpy "constant":    the value all round
#   "wrap"     numpy "wrap":        b c d | a b c d | a b c
#   "valid"    no padding.
# A valid-mode output pixel is computed from its own window alone, in an
# order that does not depend on what lies outside the window, so a band
# whose rows are padded here and blurred with the valid border along them
# gives the bits of the whole-image blur.

# The routine's codes of the borders, in the order of borderModes' codes.
borderCodes <- c(wrap = 0L, valid = 1L, reflect = 2L, mirror = 3L, nearest = 4L, constant = 5L)

# 1-based indices into 1..n of the 0-based positions `j` (any integers, as
# doubles) along a dimension of n pixels, for the borders that read image
# pixels outside it. Radii larger than the image repeat the reflections, as
# numpy.pad does when it pads by more than the image size.
padIndex <- function(j, n, border) {
  m <- switch(border,
    reflect = {
      m <- j %% (2 * n)
      ifelse(m < n, m, 2 * n - 1 - m)
    },
    mirror = if (n == 1) 0 * j else {
      m <- j %% (2 * n - 2)
      ifelse(m < n, m, 2 * n - 2 - m)
    },
    nearest = pmin(pmax(j, 0), n - 1),
    wrap = j %% n)
  as.integer(m + 1)
}

# The window at 0-based `rows` and `cols` of an image of `nrow` x `ncol`
# pixels padded with `value`, from `inside`, the part of the window that
# lies in the image.
fillConstant <- function(inside, rows, cols, nrow, ncol, value) {
  rowsInside <- rows >= 0 & rows < nrow
  colsInside <- cols >= 0 & cols < ncol
  if (all(rowsInside) && all(colsInside)) return(inside)
  window <- matrix(as.double(value), length(rows), length(cols))
  window[rowsInside, colsInside] <- inside
  window
}

# 0-based positions from `from` to `to`, as doubles (they may pass the
# 32-bit range before they are mapped into the image).
positions <- function(from, to) if (to < from) numeric(0) else seq.int(from, to)

# The blur of one matrix by the routine, with the border `borderRow` along
# the row index and `borderCol` along the column index (both the call's
# border unless a band says otherwise). With byRow = TRUE, x is the image
# stored row by row (its dim is ncol x nrow), and so is the result.
blurMatrix <- function(x, settings, borderRow = settings$border, borderCol = settings$border, byRow = FALSE) {
  if (settings$identity) {
    storage.mode(x) <- "double"
    return(x)
  }
  .Call(`_quilvane_gaussianBlurAxes`, x, settings$routineSigma[1], settings$routineSigma[2],
        settings$radius[1], settings$radius[2], borderCodes[[borderRow]], borderCodes[[borderCol]],
        settings$value, settings$naRm, settings$naPolicyCode, byRow)
}

# The old `wrap` argument, given by name or as a logical third argument, as
# a border, with a deprecation warning.
borderFromWrap <- function(border, wrap, wrapGiven) {
  if (!wrapGiven && !(is.logical(border) && length(border) == 1L && !is.na(border))) return(border)
  if (!wrapGiven) wrap <- border
  wrap <- checkArg(wrap, "flag", "wrap")
  warning(warningCondition('wrap is deprecated: use border = "wrap" instead of wrap = TRUE and border = "valid" instead of wrap = FALSE',
                           class = "deprecatedWarning"))
  if (wrap) "wrap" else "valid"
}

# The checked blur arguments shared by the whole-image and the tiled blur.
# `geometry` is the rasterGeometry() of an image with map units, NULL for
# one without; `noMapUnits` is the error for units other than "cells"
# without them. sigma becomes one value per axis, in cells (cellSizes()).
# An axis whose weights' denominator 2 sigma^2 is 0 is not blurred: the
# routine gets sigma 1 and radius 0 there, a single weight of exactly 1.
# When no axis is blurred the blur is the identity.
blurSettings <- function(sigma, border, value, naRm, truncate, naPolicy, units, dims, geometry = NULL,
                         noMapUnits = NULL) {
  sigma <- checkArg(sigma, "sigma")
  border <- checkArg(border, "border")
  value <- checkArg(value, "number", "value")
  naRm <- checkArg(naRm, "flag", "na.rm")
  truncate <- checkArg(truncate, "truncate")
  naPolicy <- checkArg(naPolicy, "naPolicy", "na.policy")
  units <- checkArg(units, "units")
  sigma <- rep_len(sigma, 2L)
  if (units != "cells") {
    if (is.null(geometry)) stop(noMapUnits, call. = FALSE)
    sigma <- sigma / cellSizes(geometry, units)
  }
  radius <- checkBlurRadius(sigma, truncate)
  flat <- (sigma + sigma) * sigma == 0
  radius[flat] <- 0L
  identity <- all(flat)
  if (!identity) checkBlurSize(dims, radius, border)
  list(sigma = sigma, truncate = truncate, routineSigma = ifelse(flat, 1, sigma), radius = radius,
       border = border, value = value, naRm = naRm, naPolicy = naPolicy,
       naPolicyCode = match(naPolicy, naPolicies) - 1L, identity = identity)
}

# The size of a cell along rows and along columns (y, then x) in the units
# of sigma: the raster's map units for units = "map" (degrees on a lon/lat
# raster, which a message says, since a sigma meant as metres would flatten
# the raster), metres for units = "m". A lon/lat raster's cells in metres
# are those at its middle latitude on the WGS84 ellipsoid: yres times the
# length of a degree of latitude there, xres times that of a degree of
# longitude. The whole-image and the tiled blur both compute this from the
# same geometry, so their sigmas, and results, have the same bits.
cellSizes <- function(geometry, units) {
  resolution <- c(geometry$yres, geometry$xres)
  kind <- mapUnits(geometry$crs)
  if (units == "map") {
    if (kind$kind == "degrees") {
      message(structure(class = c("quilvane_sigma_degrees", "message", "condition"), list(
        message = 'units = "map" takes sigma in degrees on this lon/lat raster; give units = "m" for sigma in metres\n',
        call = NULL)))
    }
    return(resolution)
  }
  checkMetreUnits(kind)
  if (kind$kind == "metres") return(resolution)
  middle <- geometry$ymax - geometry$nrow * geometry$yres / 2
  if (!(abs(middle) < 90)) {
    stop(sprintf('units = "m" needs a lon/lat raster whose middle latitude lies between -90 and 90 (it is %s)',
                 format(middle)), call. = FALSE)
  }
  resolution * unname(wgs84Degree(middle))
}

# The lengths in metres of a degree of latitude and of a degree of longitude
# at `latitude` (in degrees) on the WGS84 ellipsoid (semi-major axis a =
# 6378137 m, flattening f = 1 / 298.257223563, e^2 = f (2 - f)): pi / 180
# times the meridian's radius of curvature, a (1 - e^2) / w^(3/2), and
# times the parallel's radius, a cos(latitude) / sqrt(w), where w = 1 - e^2
# sin^2(latitude). sinpi() and cospi() keep the equator and the poles exact.
wgs84Degree <- function(latitude) {
  a <- 6378137
  f <- 1 / 298.257223563
  e2 <- f * (2 - f)
  w <- 1 - e2 * sinpi(latitude / 180)^2
  c(latitude = pi / 180 * (a * (1 - e2) / w^1.5), longitude = pi / 180 * (a * cospi(latitude / 180) / sqrt(w)))
}

# Runs expr and lets only its first message of what sigma is read in
# through: a blur that goes layer by layer, or from the whole image to the
# tiled blur, checks its arguments more than once and says it once.
sayOnce <- function(expr) {
  said <- FALSE
  withCallingHandlers(expr, quilvane_sigma_degrees = function(m) {
    if (said) invokeRestart("muffleMessage")
    said <<- TRUE
  })
}
