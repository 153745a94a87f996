# Writes the stored fixtures of the test suite afresh from the installed
# build: the digest of every fixed case's result and the bits of the blur
# weights for sigma 1, 2 and 4. Only for a deliberate change of results;
# then say in the commit which results changed and why. Run from the
# repository root after `make install`:
#   R_LIBS=.lib Rscript tools/write-fixtures.R
library(quilvane)
for (helper in c("helper-conditions.R", "helper-fixtures.R")) {
  sys.source(file.path("tests/testthat", helper), envir = environment())
}
dir <- "tests/testthat/fixtures"
dir.create(dir, showWarnings = FALSE)

weights <- do.call(rbind, lapply(c(1, 2, 4), function(sigma) {
  w <- blurWeights(sigma)
  data.frame(sigma = sigma, tap = seq_along(w) - 1L, bits = bits(w))
}))
write.csv(weights, file.path(dir, "blur-weights.csv"), row.names = FALSE, quote = FALSE)

digests <- do.call(rbind, lapply(fixtureCases(), function(case) {
  data.frame(kernel = case[[1]], case = case[[2]], digest = resultDigest(case[[4]]()))
}))
write.csv(digests, file.path(dir, "kernel-digests.csv"), row.names = FALSE)
cat("wrote", nrow(weights), "weights and", nrow(digests), "digests to", dir, "\n")
