# Borders and missing values of the blur, for the whole-image and the tiled
# blur alike.
#
# The routine knows two borders: periodic (wrap) and none (valid). Every
# other border is the valid-mode blur of the image padded by r pixels on
# every side, padded as numpy.pad pads it:
#   "reflect"  numpy "symmetric": d c b a | a b c d | d c b a
#   "mirror"   numpy "reflect":     d c b | a b c d | c b a
#   "nearest"  numpy "edge":        a a a | a b c d | d d d
#   "constant" numpy "constant":    the value all round.
# A valid-mode output pixel is computed from its own window alone, in an
# order that does not depend on what lies outside the window, so any way of
# handing the routine the padded pixels of a window gives the same bits: the
# whole padded image, thin padded strips, or a band's padded window.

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

# The pixels of x at 0-based rows `rows` and columns `cols`, which may lie
# outside the image: padded as `border` pads.
paddedWindow <- function(x, rows, cols, border, value) {
  if (border != "constant") {
    return(x[padIndex(rows, nrow(x), border), padIndex(cols, ncol(x), border), drop = FALSE])
  }
  inside <- x[rows[rows >= 0 & rows < nrow(x)] + 1, cols[cols >= 0 & cols < ncol(x)] + 1, drop = FALSE]
  fillConstant(inside, rows, cols, nrow(x), ncol(x), value)
}

# The window at 0-based `rows` and `cols` of an image of `nrow` x `ncol`
# pixels padded with `value`, from `inside`, the part of the window that
# lies in the image.
fillConstant <- function(inside, rows, cols, nrow, ncol, value) {
  window <- matrix(as.double(value), length(rows), length(cols))
  window[rows >= 0 & rows < nrow, cols >= 0 & cols < ncol] <- inside
  window
}

# 0-based positions from `from` to `to`, as doubles (they may pass the
# 32-bit range before they are mapped into the image).
positions <- function(from, to) if (to < from) numeric(0) else seq.int(from, to)

# The blur of one double matrix with one of the six borders, missing values
# propagated. For the padding borders the wrap-mode result is taken and its
# border strips, r pixels wide, are replaced: its interior (pixels at least r
# from every edge) reads no wrapped pixel, so it is already the valid-mode
# blur of the padded image there. The strips are valid-mode blurs of thin
# padded windows, written into the result in place (the routine's result is
# unshared), so no image-sized copy is made. An image with no interior is
# padded whole.
blurWithBorder <- function(x, sigma, r, border, value) {
  blur <- function(m, wrap) .Call(`_quilvane_gaussianBlur`, m, sigma, wrap)
  if (border == "wrap") return(blur(x, TRUE))
  if (border == "valid") return(blur(x, FALSE))
  n <- nrow(x)
  m <- ncol(x)
  if (2 * r >= n || 2 * r >= m) {
    return(blur(paddedWindow(x, positions(-r, n - 1 + r), positions(-r, m - 1 + r), border, value), FALSE))
  }
  allCols <- positions(-r, m - 1 + r)
  result <- blur(x, TRUE)
  result[seq_len(r), ] <- blur(paddedWindow(x, positions(-r, 2 * r - 1), allCols, border, value), FALSE)
  result[seq.int(n - r + 1, n), ] <- blur(paddedWindow(x, positions(n - 2 * r, n - 1 + r), allCols, border,
                                                       value), FALSE)
  # The side strips span the rows between the top and bottom strips, whose
  # windows lie inside the image.
  middle <- seq.int(r + 1, n - r)
  inner <- positions(0, n - 1)
  result[middle, seq_len(r)] <- blur(paddedWindow(x, inner, positions(-r, 2 * r - 1), border, value), FALSE)
  result[middle, seq.int(m - r + 1, m)] <- blur(paddedWindow(x, inner, positions(m - 2 * r, m - 1 + r), border,
                                                             value), FALSE)
  result
}

# How missing values are told apart with na.rm = TRUE. Where a window holds
# no missing value, the blur of the indicator w of non-missing pixels is the
# blur of ones, `ones` (the sum of all weights in the routine's order), and
# the blur of the zero-filled image is the plain blur. Where a window holds
# one, the blur of w lacks at least the smallest weight product wmin^2, and
# stays below `ones` provided wmin^2 exceeds the rounding error of the two
# passes, at most about (4r + 6) * 2^-53 for weights that sum to 1 (a factor
# 8 kept in hand). For the few sigmas where it might not (below about 0.17,
# where weights underflow, and above about 1500) a third blur, of NaN at
# the missing pixels and 0 elsewhere, marks the windows that hold one: NaN
# spreads through every product and sum, zero weights included.
missingDetection <- function(sigma, r) {
  ones <- .Call(`_quilvane_gaussianBlur`, matrix(1), sigma, TRUE)[1L]
  den <- (sigma + sigma) * sigma
  total <- if (r <= 1e6) sum(exp(-(positions(-r, r)^2) / den)) else sigma * sqrt(2 * pi)
  wmin <- exp(-(r * r) / den) / total
  list(ones = ones, marker = !(wmin * wmin > 8 * (4 * r + 6) * 2^-53))
}

# The normalised convolution from the blurs of the zero-filled image (`bx`),
# of the indicator of its non-missing pixels (`bw`) and, where the detection
# asks for it, of the NaN marker: the plain result where a window holds no
# missing value, bx / bw elsewhere, NA where no weight met a pixel.
# bx is divided by bw, except that bw is turned into exactly 1 where a
# window holds no missing value, where bw is `ones`: ones lies in [0.5, 2],
# so 1 - ones is exact (Sterbenz) and ones + (1 - ones) is exactly 1, and
# bx / 1 is bx, NaN payloads included. Where a window holds a missing value
# the term is + 0, which leaves bw as it is. Plain arithmetic on whole
# vectors, without subsetting: R reuses the temporaries of the sum and the
# quotient, so two image-sized vectors are allocated.
normalisedBlur <- function(bx, bw, marker, ones) {
  plain <- if (is.null(marker)) bw == ones else !is.nan(marker)
  result <- bx / (bw + plain * (1 - ones))
  # No weight met a value: 0 / 0, or NaN / 0 where an infinite pixel met a
  # zero weight, so such pixels are NaN already.
  if (anyNA(result)) result[which(bw == 0)] <- NA_real_
  result
}

# The blur of one matrix with missing values left out of every window.
blurOmittingMissing <- function(x, sigma, r, border, value, detection) {
  missingValue <- border == "constant" && is.na(value)
  if (!anyNA(x) && !missingValue) return(blurWithBorder(x, sigma, r, border, value))
  # What a padding border puts outside the image, for the zero-filled image,
  # the indicator and the marker: a missing constant is a missing pixel.
  fills <- if (missingValue) list(x0 = 0, w = 0, marker = NaN) else list(x0 = value, w = 1, marker = 0)
  normalisedOf(x, function(m, fill) blurWithBorder(m, sigma, r, border, fill), fills, detection)
}

# The same for a window that is padded already (a tiled band's): valid-mode
# blurs only.
validBlurOmittingMissing <- function(window, sigma, detection) {
  blur <- function(m, fill = NULL) .Call(`_quilvane_gaussianBlur`, m, sigma, FALSE)
  if (!anyNA(window)) return(blur(window))
  normalisedOf(window, blur, list(), detection)
}

# The normalised blur of x through blur(m, fill), fill being what lies
# outside m for the matrix blurred (an element of `fills`).
normalisedOf <- function(x, blur, fills, detection) {
  idx <- which(is.na(x))
  x0 <- x
  storage.mode(x0) <- "double"
  x0[idx] <- 0
  w <- matrix(1, nrow(x), ncol(x))
  w[idx] <- 0
  marker <- NULL
  if (detection$marker) {
    z <- matrix(0, nrow(x), ncol(x))
    z[idx] <- NaN
    marker <- blur(z, fills$marker)
    rm(z)
  }
  normalisedBlur(blur(x0, fills$x0), blur(w, fills$w), marker, detection$ones)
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

# The checked blur arguments shared by the whole-image and the tiled blur:
# the radius, whether the blur is the identity (sigma so small that the
# weights' denominator 2 sigma^2 is 0), and the detection of missing values.
blurSettings <- function(sigma, border, value, naRm, dims) {
  sigma <- checkArg(sigma, "sigma")
  border <- checkArg(border, "border")
  value <- checkArg(value, "number", "value")
  naRm <- checkArg(naRm, "flag", "na.rm")
  identity <- (sigma + sigma) * sigma == 0
  r <- if (identity) 0L else as.integer(ceiling(3 * sigma))
  checkBlurSize(dims, r, border)
  list(sigma = sigma, border = border, value = value, naRm = naRm, identity = identity, radius = r,
       detection = if (naRm && !identity) missingDetection(sigma, r))
}
