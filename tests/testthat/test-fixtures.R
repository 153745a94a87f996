# Stored fixtures: every kernel's fixed cases must give the bits recorded in
# tests/testthat/fixtures/, on every build. A compiler, a CPU or a change of
# code that moves one bit of one result fails here, even when the build
# agrees with itself. The blur's bits rest on the C library's exp(), so its
# cases are checked only where exp() gives the stored weights.

storedWeights <- read.csv(fixturePath("blur-weights.csv"), colClasses = c("numeric", "integer", "character"))
storedDigests <- read.csv(fixturePath("kernel-digests.csv"), colClasses = "character")

# The double whose bit pattern is given as 16 hexadecimal digits.
fromHexBits <- function(hex) {
  vapply(hex, function(h) {
    bytes <- as.raw(strtoi(substring(h, seq(15, 1, -2), seq(16, 2, -2)), 16L))
    readBin(bytes, "double", endian = "little")
  }, double(1), USE.NAMES = FALSE)
}

caseKey <- function(kernel, case) paste(kernel, case, sep = ": ")
storedDigest <- setNames(storedDigests$digest, caseKey(storedDigests$kernel, storedDigests$case))
cases <- fixtureCases()
casesOf <- function(sigma) Filter(function(case) identical(case[[3]], sigma), cases)
# The blur cases whose largest sigma is `sigma`.
blurCasesOf <- function(sigma) Filter(function(case) !anyNA(case[[3]]) && max(case[[3]]) == sigma, cases)

test_that("the digest is 64-bit FNV-1a over the result's dim and elements", {
  known <- list(
    list(bytes = raw(0), digest = "cbf29ce484222325"),
    list(bytes = charToRaw("a"), digest = "af63dc4c8601ec8c"),
    list(bytes = charToRaw("foobar"), digest = "85944171f73967e8")
  )
  for (k in known) {
    expect_identical(fnv1a64(k$bytes), k$digest, label = rawToChar(k$bytes))
  }
  # The shape, the type and the sign of zero each change the digest, and so
  # does the lowest bit of any one element.
  flipLowestBit <- function(x, i) {
    bytes <- writeBin(x[i], raw(), endian = "little")
    bytes[1] <- xor(bytes[1], as.raw(1))
    x[i] <- readBin(bytes, "double", endian = "little")
    x
  }
  x <- matrix(c(1, 2, 3, 4), 2)
  variants <- list(x, c(1, 2, 3, 4), matrix(c(1, 2, 3, 4), 1), matrix(1:4, 2), matrix(c(-0, 2, 3, 4), 2),
                   matrix(c(0, 2, 3, 4), 2), flipLowestBit(x, 1), flipLowestBit(x, 2), flipLowestBit(x, 4))
  expect_false(anyDuplicated(vapply(variants, resultDigest, character(1))) > 0)
})

test_that("every kernel has fixed cases and every stored digest a case", {
  kernels <- sub("^_quilvane_", "", names(getDLLRegisteredRoutines("quilvane")$.Call))
  expect_setequal(unique(vapply(cases, `[[`, character(1), 1)), kernels)
  expect_setequal(vapply(cases, function(case) caseKey(case[[1]], case[[2]]), character(1)), names(storedDigest))
  expect_setequal(unique(storedWeights$sigma), c(1, 2, 4))
})

test_that("the fixed cases of the kernels without exp() give the stored bits", {
  for (case in casesOf(NA)) {
    key <- caseKey(case[[1]], case[[2]])
    expect_identical(resultDigest(case[[4]]()), storedDigest[[key]], label = key)
  }
})

for (sigma in c(1, 2, 4)) {
  test_that(sprintf("the blur with sigma %g gives the stored bits where exp() gives the stored weights", sigma), {
    stored <- storedWeights$bits[storedWeights$sigma == sigma]
    skipIfExpDiffers(sigma, stored)
    # The kernel uses those weights: each pixel of an impulse's blur is the
    # single rounded product of two of them.
    w <- fromHexBits(stored)
    impulse <- matrix(0, length(w), length(w))
    impulse[(length(w) + 1) / 2, (length(w) + 1) / 2] <- 1
    expect_identical(gaussianBlur(impulse, sigma, "wrap"), outer(w, w))
    for (case in blurCasesOf(sigma)) {
      key <- caseKey(case[[1]], case[[2]])
      # A case with two sigmas needs the weights of the other one too.
      for (other in setdiff(case[[3]], sigma)) skipIfExpDiffers(other, storedWeights$bits[storedWeights$sigma == other])
      expect_identical(resultDigest(case[[4]]()), storedDigest[[key]], label = key)
    }
  })
}
