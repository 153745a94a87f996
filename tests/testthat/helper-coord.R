# Helpers for the coordinate-keyed kernels.

# The tie-breaking variates u of an nrow x ncol block of absolute positions
# starting at (rowOffset, colOffset), read back exactly: breakTies turns the
# smallest positive double v into u * 1 + v, which rounds back to u for every
# u > 0 (u is a multiple of 2^-53, far above v). Built one row at a time so
# that the reference does not share the kernel's column blocking.
variates <- function(nrow, ncol, rowOffset = 0L, colOffset = 0L) {
  tiny <- matrix(2^-1074, 1, ncol)
  rows <- lapply(seq_len(nrow) - 1, function(r) {
    routineBreakTies(tiny, 1, int32(rowOffset + r), colOffset)
  })
  do.call(rbind, rows)
}

# x modulo 2^32 as a 32-bit two's-complement R integer; -2^31 is NA_integer_,
# which is how R passes that bit pattern.
int32 <- function(x) {
  x <- x %% 2^32
  if (x >= 2^31) x <- x - 2^32
  if (x == -2^31) NA_integer_ else as.integer(x)
}

# The two halves of a 64-bit word given as 16 hexadecimal digits, as the
# rowOffset and colOffset that put a pixel's key that far along: adding the
# word to coordKey(r, c) gives coordKey(r + high, c + low) as long as c + low
# does not carry into the high half.
offsetsOf <- function(hex) {
  stopifnot(nchar(hex) == 16)
  digits <- strtoi(strsplit(hex, "")[[1]], 16L)
  half <- function(d) int32(sum(d * 16^(7:0)))
  list(row = half(digits[1:8]), col = half(digits[9:16]))
}

# The next double above a positive finite x: its bit pattern plus one.
nextDouble <- function(x) {
  words <- readBin(writeBin(x, raw(), endian = "little"), "integer", n = 2, endian = "little")
  if (identical(words[1], -1L)) {
    words <- c(0L, words[2] + 1L)
  } else if (identical(words[1], .Machine$integer.max)) {
    words[1] <- NA_integer_
  } else {
    words[1] <- words[1] + 1L
  }
  readBin(writeBin(words, raw(), endian = "little"), "double", endian = "little")
}

# What the sampling routine selects from an all-TRUE mask at each
# probability in probs (the same arguments otherwise), so that a list of
# thresholds pins every variate exactly: at prob = u a pixel is out, at the
# next double in. Through .Call, which takes every seed.
samplesAt <- function(mask, probs, seed, ...) {
  lapply(probs, function(p) routineSamplePixels(mask, p, seed, ...))
}
