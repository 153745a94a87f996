# The label table of a 2048 x 2048 image of 5,000 square cells with 4 double
# channels given as a 3-d array, the columns of scikit-image's
# regionprops_table (n, bbox, mean, min, max) and the standard deviation:
# the whole call, and its band routine alone.
#
# With quilvane installed, on one core:
#   taskset -c 3 Rscript bench/label-table.R
# Prints the median time of each over 5 runs.
suppressPackageStartupMessages(library(quilvane))
ns <- asNamespace("quilvane")

set.seed(1)
side <- 2048L
# 5,000 cells of about 29 x 29 pixels: a 71 x 71 grid (5,041 squares) of
# which the first 5,000 are numbered in random order, the rest background.
grid <- 71L
cellOf <- ((seq_len(side) - 1L) * grid) %/% side
index <- outer(cellOf, cellOf * grid, `+`) + 1L
numbers <- c(sample.int(5000L), integer(grid^2 - 5000L))
labels <- matrix(numbers[index], side)
nLabels <- 5000L
values <- array(rlnorm(side^2 * 4, rep(1:4, each = side^2)), c(side, side, 4))
slices <- lapply(1:4, function(k) values[, , k])
stats <- c("n", "mean", "sd", "min", "max", "bbox")

timeOf <- function(expr, runs = 5) {
  expr <- substitute(expr)
  env <- parent.frame()
  eval(expr, env)
  times <- vapply(seq_len(runs), function(i) system.time(eval(expr, env))[["elapsed"]], double(1))
  median(times)
}

cat(sprintf("%d x %d, %d cells, 4 double channels; %s cores (nproc)\n", side, side, nLabels,
            system("nproc", intern = TRUE)))
cat(sprintf("labelStats(labels, array, stats): %.1f ms\n",
            1000 * timeOf(labelStats(labels, values, nLabels = nLabels, stats = stats))))
cat(sprintf("band routine, list of 4 slices: %.1f ms\n",
            1000 * timeOf(ns$bandStats(labels, slices, nLabels, 0, 0, FALSE, TRUE))))
cat(sprintf("band routine, no squares: %.1f ms\n",
            1000 * timeOf(ns$bandStats(labels, slices, nLabels, 0, 0, FALSE, FALSE))))
cat(sprintf("slicing the array into 4 matrices: %.1f ms\n",
            1000 * timeOf(lapply(1:4, function(k) values[, , k]))))
