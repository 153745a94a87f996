# The encodings of R's missing values that the kernels rely on: NA_integer_
# is the most negative 32-bit int (INT_MIN), which the kernels' unsigned
# tests wrap above every valid label or bound; NA_real_ is the NaN whose low
# word is 1954, which tells R's NA apart from other NaNs whatever its quiet
# bit, so the kernels keep a NaN's payload instead of making their own.

littleEndian <- function(hex) as.raw(strtoi(substring(hex, seq(1, nchar(hex), 2), seq(2, nchar(hex), 2)), 16L))

test_that("NA_integer_ is INT_MIN", {
  expect_identical(.Machine$integer.max, 2147483647L)
  expect_identical(suppressWarnings(-.Machine$integer.max - 1L), NA_integer_)
  expect_identical(writeBin(NA_integer_, raw(), endian = "little"), littleEndian("00000080"))
  expect_identical(readBin(littleEndian("00000080"), "integer", endian = "little"), NA_integer_)
  expect_identical(writeBin(-.Machine$integer.max, raw(), endian = "little"), littleEndian("01000080"))
})

test_that("NA_real_ is the NaN with low word 1954, and other NaNs are not NA", {
  expect_identical(writeBin(NA_real_, raw(), endian = "little"), littleEndian("a20700000000f07f"))
  cases <- list(
    list(bytes = "a20700000000f07f", na = TRUE, nan = FALSE),  # NA_real_
    list(bytes = "a20700000000f87f", na = TRUE, nan = FALSE),  # NA with the quiet bit set
    list(bytes = "a20700000000f8ff", na = TRUE, nan = FALSE),  # NA's payload with the sign and quiet bit set
    list(bytes = "000000000000f87f", na = TRUE, nan = TRUE),   # the default NaN
    list(bytes = "a30700000000f87f", na = TRUE, nan = TRUE),   # another payload
    list(bytes = "000000000000f07f", na = FALSE, nan = FALSE)  # Inf
  )
  for (case in cases) {
    x <- readBin(littleEndian(case$bytes), "double", endian = "little")
    expect_identical(c(is.na(x), is.nan(x)), c(case$na, case$nan), label = case$bytes)
  }
  expect_identical(writeBin(NaN, raw(), endian = "little"), littleEndian("000000000000f87f"))
})
