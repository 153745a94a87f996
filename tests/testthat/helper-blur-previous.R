# The blur of the previous release, kept as a reference: equal sigmas and
# truncate 3 must give its bits for every border and for na.rm. It ran the
# routine _quilvane_gaussianBlur (wrap and valid modes only) and did the
# padding borders and the normalised convolution in R: the wrap-mode result
# with its border strips replaced by valid-mode blurs of padded strips, and
# B(x0) / B(w) where B(w) differs from the blur of ones (or, for the sigmas
# where a missing pixel's weight could vanish in rounding, where a blur of
# NaN markers is NaN).

previousPadIndex <- function(j, n, border) quilvane:::padIndex(j, n, border)

# The pixels of x at 0-based rows `rows` and columns `cols`, which may lie
# outside the image: padded as `border` pads.
previousPaddedWindow <- function(x, rows, cols, border, value) {
  if (border != "constant") {
    return(x[previousPadIndex(rows, nrow(x), border), previousPadIndex(cols, ncol(x), border), drop = FALSE])
  }
  inside <- x[rows[rows >= 0 & rows < nrow(x)] + 1, cols[cols >= 0 & cols < ncol(x)] + 1, drop = FALSE]
  previousFillConstant(inside, rows, cols, nrow(x), ncol(x), value)
}

# The window at 0-based `rows` and `cols` of an image of `nrow` x `ncol`
# pixels padded with `value`, from `inside`, the part of the window that
# lies in the image.
previousFillConstant <- function(inside, rows, cols, nrow, ncol, value) {
  window <- matrix(as.double(value), length(rows), length(cols))
  window[rows >= 0 & rows < nrow, cols >= 0 & cols < ncol] <- inside
  window
}

# 0-based previousPositions from `from` to `to`, as doubles (they may pass the
# 32-bit range before they are mapped into the image).
previousPositions <- function(from, to) if (to < from) numeric(0) else seq.int(from, to)

# The blur of one double matrix with one of the six borders, missing values
# propagated. For the padding borders the wrap-mode result is taken and its
# border strips, r pixels wide, are replaced: its interior (pixels at least r
# from every edge) reads no wrapped pixel, so it is already the valid-mode
# blur of the padded image there. The strips are valid-mode blurs of thin
# padded windows, written into the result in place (the routine's result is
# unshared), so no image-sized copy is made. An image with no interior is
# padded whole.
previousBlurWithBorder <- function(x, sigma, r, border, value) {
  blur <- function(m, wrap) .Call("_quilvane_gaussianBlur", m, sigma, wrap)
  if (border == "wrap") return(blur(x, TRUE))
  if (border == "valid") return(blur(x, FALSE))
  n <- nrow(x)
  m <- ncol(x)
  if (2 * r >= n || 2 * r >= m) {
    return(blur(previousPaddedWindow(x, previousPositions(-r, n - 1 + r), previousPositions(-r, m - 1 + r), border, value), FALSE))
  }
  allCols <- previousPositions(-r, m - 1 + r)
  result <- blur(x, TRUE)
  result[seq_len(r), ] <- blur(previousPaddedWindow(x, previousPositions(-r, 2 * r - 1), allCols, border, value), FALSE)
  result[seq.int(n - r + 1, n), ] <- blur(previousPaddedWindow(x, previousPositions(n - 2 * r, n - 1 + r), allCols, border,
                                                       value), FALSE)
  # The side strips span the rows between the top and bottom strips, whose
  # windows lie inside the image.
  middle <- seq.int(r + 1, n - r)
  inner <- previousPositions(0, n - 1)
  result[middle, seq_len(r)] <- blur(previousPaddedWindow(x, inner, previousPositions(-r, 2 * r - 1), border, value), FALSE)
  result[middle, seq.int(m - r + 1, m)] <- blur(previousPaddedWindow(x, inner, previousPositions(m - 2 * r, m - 1 + r), border,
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
previousMissingDetection <- function(sigma, r) {
  ones <- .Call("_quilvane_gaussianBlur", matrix(1), sigma, TRUE)[1L]
  den <- (sigma + sigma) * sigma
  total <- if (r <= 1e6) sum(exp(-(previousPositions(-r, r)^2) / den)) else sigma * sqrt(2 * pi)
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
previousNormalisedBlur <- function(bx, bw, marker, ones) {
  plain <- if (is.null(marker)) bw == ones else !is.nan(marker)
  result <- bx / (bw + plain * (1 - ones))
  # No weight met a value: 0 / 0, or NaN / 0 where an infinite pixel met a
  # zero weight, so such pixels are NaN already.
  if (anyNA(result)) result[which(bw == 0)] <- NA_real_
  result
}

# The blur of one matrix with missing values left out of every window.
previousBlurOmittingMissing <- function(x, sigma, r, border, value, detection) {
  missingValue <- border == "constant" && is.na(value)
  if (!anyNA(x) && !missingValue) return(previousBlurWithBorder(x, sigma, r, border, value))
  # What a padding border puts outside the image, for the zero-filled image,
  # the indicator and the marker: a missing constant is a missing pixel.
  fills <- if (missingValue) list(x0 = 0, w = 0, marker = NaN) else list(x0 = value, w = 1, marker = 0)
  previousNormalisedOf(x, function(m, fill) previousBlurWithBorder(m, sigma, r, border, fill), fills, detection)
}

# The normalised blur of x through blur(m, fill), fill being what lies
# outside m for the matrix blurred (an element of `fills`).
previousNormalisedOf <- function(x, blur, fills, detection) {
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
  previousNormalisedBlur(blur(x0, fills$x0), blur(w, fills$w), marker, detection$ones)
}

# The previous gaussianBlur() of one matrix.
previousGaussianBlur <- function(x, sigma, border = "reflect", value = 0, na.rm = FALSE) {
  r <- ceiling(3 * sigma)
  if (!na.rm) return(previousBlurWithBorder(x, sigma, r, border, value))
  previousBlurOmittingMissing(x, sigma, r, border, value, previousMissingDetection(sigma, r))
}
