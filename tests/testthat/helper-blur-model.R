# A model of the blur written from its definition, one pixel and one tap at
# a time in plain R, for tiny images: per-axis weights, the image padded
# axis by axis as numpy.pad pads it, the valid-mode blur of the padded
# image along the row index and then along the column index, the
# normalised convolution of na.rm and the pixels kept by na.policy. The
# tests compare the routine with it bit for bit; cases that mix NA and NaN
# in one window are left out, since R's own arithmetic does not fix which
# of the two a sum keeps.

modelBorders <- c(wrap = 0L, valid = 1L, reflect = 2L, mirror = 3L, nearest = 4L, constant = 5L)
modelPolicies <- c(all = 0L, only = 1L, omit = 2L)

# The weights of an axis of sigma s and radius r: one rounded operation at a
# time, summed in tap order from +0, each divided by the sum.
modelWeights <- function(s, r) {
  den <- (s + s) * s
  raw <- numeric(2 * r + 1)
  total <- 0
  for (t in seq_along(raw)) {
    d <- t - 1 - r
    raw[t] <- exp(-(d * d) / den)
    total <- total + raw[t]
  }
  raw / total
}

# The 1-based source index of padded position j (0-based) along n pixels,
# NA where "constant" puts its value.
modelPadIndex <- function(j, n, border) {
  if (j >= 0 && j < n) return(j + 1)
  switch(border,
    constant = NA,
    nearest = if (j < 0) 1 else n,
    wrap = j %% n + 1,
    reflect = {
      m <- j %% (2 * n)
      if (m < n) m + 1 else 2 * n - m
    },
    mirror = if (n == 1) 1 else {
      m <- j %% (2 * n - 2)
      if (m < n) m + 1 else 2 * n - 1 - m
    })
}

# The image padded by rRow rows above and below and rCol columns on either
# side (none along a "valid" axis).
modelPad <- function(x, rRow, rCol, borderRow, borderCol, value) {
  if (borderRow == "valid") rRow <- 0
  if (borderCol == "valid") rCol <- 0
  rows <- seq(-rRow, nrow(x) - 1 + rRow)
  cols <- seq(-rCol, ncol(x) - 1 + rCol)
  padded <- matrix(0, length(rows), length(cols))
  for (a in seq_along(rows)) for (b in seq_along(cols)) {
    i <- modelPadIndex(rows[a], nrow(x), borderRow)
    j <- modelPadIndex(cols[b], ncol(x), borderCol)
    padded[a, b] <- if (is.na(i) || is.na(j)) value else x[i, j]
  }
  padded
}

# The valid-mode blur of a padded image: down the columns with the row
# weights (acc + w * x), then across with the column weights (q * w + acc).
modelValidBlur <- function(p, wRow, wCol) {
  outRows <- nrow(p) - length(wRow) + 1
  outCols <- ncol(p) - length(wCol) + 1
  q <- matrix(0, outRows, ncol(p))
  for (i in seq_len(outRows)) for (j in seq_len(ncol(p))) {
    acc <- 0
    for (t in seq_along(wRow)) acc <- acc + wRow[t] * p[i + t - 1, j]
    q[i, j] <- acc
  }
  result <- matrix(0, outRows, outCols)
  for (i in seq_len(outRows)) for (j in seq_len(outCols)) {
    acc <- 0
    for (t in seq_along(wCol)) acc <- q[i, j + t - 1] * wCol[t] + acc
    result[i, j] <- acc
  }
  result
}

# The blur as the routine defines it, for sigmas the routine takes (an axis
# that is not blurred has sigma 1 and radius 0).
modelBlur <- function(x, sigmaRow, sigmaCol, rRow, rCol, borderRow, borderCol, value = 0, naRm = FALSE,
                      naPolicy = "all") {
  storage.mode(x) <- "double"
  wRow <- modelWeights(sigmaRow, rRow)
  wCol <- modelWeights(sigmaCol, rCol)
  p <- modelPad(x, rRow, rCol, borderRow, borderCol, value)
  result <- modelValidBlur(p, wRow, wCol)
  missing <- is.na(p)
  if (naRm && any(missing)) {
    x0 <- p
    x0[missing] <- 0
    bx <- modelValidBlur(x0, wRow, wCol)
    bw <- modelValidBlur(matrix(as.double(!missing), nrow(p)), wRow, wCol)
    for (i in seq_len(nrow(result))) for (j in seq_len(ncol(result))) {
      if (any(missing[i - 1 + seq_along(wRow), j - 1 + seq_along(wCol)])) {
        result[i, j] <- if (bw[i, j] == 0) NA_real_ else bx[i, j] / bw[i, j]
      }
    }
  }
  if (naPolicy != "all") {
    # The centre of output pixel [i, j] is padded pixel [i + rRow, j + rCol]
    # (valid axes are not padded, and lose rRow or rCol pixels at each end),
    # which lies in the image.
    centre <- p[seq_len(nrow(result)) + rRow, seq_len(ncol(result)) + rCol, drop = FALSE]
    keep <- if (naPolicy == "only") !is.na(centre) else is.na(centre)
    result[keep] <- centre[keep]
  }
  result
}

# The routine, by border and policy names; with byRow = TRUE it is handed
# the image stored row by row and its result is turned back.
routineBlurAxes <- function(x, sigmaRow, sigmaCol, rRow, rCol, borderRow, borderCol, value = 0, naRm = FALSE,
                            naPolicy = "all", byRow = FALSE) {
  call <- function(m) {
    .Call("_quilvane_gaussianBlurAxes", m, sigmaRow, sigmaCol, as.integer(rRow), as.integer(rCol),
          modelBorders[[borderRow]], modelBorders[[borderCol]], value, naRm, modelPolicies[[naPolicy]], byRow)
  }
  if (byRow) t(call(t(x))) else call(x)
}
