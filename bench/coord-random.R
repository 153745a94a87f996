# The coordinate-keyed kernels against what an R user would otherwise write
# with R's random number generator.
#
# Run with `make bench-random` (installs the peers) or, with quilvane
# installed,
#   Rscript bench/coord-random.R
# A 4096 x 4096 mask (image) with about half of the pixels set (positive) at
# random. Prints, per case, each peer's median time as a ratio to quilvane's
# from the same run, and the memory each allocates in R.
suppressPackageStartupMessages({
  library(quilvane)
  library(bench)
})

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))

set.seed(1)
side <- 4096L
mask <- matrix(runif(side * side) < 0.5, side)
image <- matrix(0, side, side)
image[mask] <- round(runif(sum(mask)) * 100) + 1
epsilon <- 1e-6

# Sampling: the one-liner, and the thriftier idiom that draws only for set
# pixels.
cases <- data.frame(prob = c(0.5, 0.05))
for (k in seq_len(nrow(cases))) {
  prob <- cases$prob[k]
  marks <- bench::mark(
    samplePixels(mask, prob, seed = 1),
    which(mask & runif(length(mask)) < prob),
    { set <- which(mask); set[runif(length(set)) < prob] },
    iterations = 10, check = FALSE, filter_gc = FALSE)
  report(sprintf("samplePixels, %d x %d mask, half set, prob %g", side, side, prob), marks)
}

# Tie breaking: the one-liner, and the idiom that draws only for positive
# pixels.
marks <- bench::mark(
  breakTies(image, epsilon),
  image + (image > 0) * runif(length(image)) * epsilon,
  { out <- image; pos <- which(image > 0); out[pos] <- runif(length(pos)) * epsilon + out[pos]; out },
  iterations = 10, check = FALSE, filter_gc = FALSE)
report(sprintf("breakTies, %d x %d image, half positive", side, side), marks)

cat("\n")
print(sessionInfo()[c("R.version", "platform", "running")][[1]]$version.string)
cat("CPU:", system("grep -m1 'model name' /proc/cpuinfo | cut -d: -f2", intern = TRUE), "\n")
