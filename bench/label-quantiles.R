# Exact per-label medians and quantiles (labelOrderStats() over one band, the
# whole image) against the per-label sums of the same layers, one
# `_quilvane_labelSums` call per layer: the cost of the median next to the
# mean's in one label table.
#
# With quilvane installed: Rscript bench/label-quantiles.R
# Prints the median time of each over 5 runs, the ratio and the passes.
suppressPackageStartupMessages(library(quilvane))
ns <- asNamespace("quilvane")

set.seed(1)
side <- 2048L
# 5,000 cells: a 50 x 100 grid of rectangles numbered in random order, no
# background.
cellRow <- ((seq_len(side) - 1L) * 50L) %/% side
cellCol <- ((seq_len(side) - 1L) * 100L) %/% side
numbers <- sample.int(5000L)
labels <- matrix(numbers[outer(cellRow, cellCol * 50L, `+`) + 1L], side)
nLabels <- 5000L
layers <- lapply(1:4, function(k) matrix(rlnorm(side^2, k), side))

# The first pass's count, minimum and maximum, which the label table has
# before the ranks begin.
f <- factor(labels, seq_len(nLabels))
count <- matrix(tabulate(labels, nLabels), nLabels, 4)
minimum <- vapply(layers, function(v) as.vector(tapply(v, f, min)), double(nLabels))
maximum <- vapply(layers, function(v) as.vector(tapply(v, f, max)), double(nLabels))

timeOf <- function(expr, runs = 5) {
  expr <- substitute(expr)
  times <- vapply(seq_len(runs), function(i) system.time(eval(expr, parent.frame(3)))[["elapsed"]], double(1))
  median(times)
}

sums <- timeOf(for (v in layers) .Call("_quilvane_labelSums", labels, v, nLabels))
runPass <- ns$matrixPasses(labels, layers)
cases <- list(median = numeric(0), "median and quartiles" = c(0.25, 0.75))
cat(sprintf("%d x %d, %d cells, 4 double layers, one band; %s cores (nproc)\n", side, side, nLabels,
            system("nproc", intern = TRUE)))
cat(sprintf("labelSums, 4 layers: %.3f s\n", sums))
for (name in names(cases)) {
  result <- ns$labelOrderStats(runPass, count, minimum, maximum, cases[[name]], TRUE)
  ranks <- timeOf(ns$labelOrderStats(runPass, count, minimum, maximum, cases[[name]], TRUE))
  cat(sprintf("%s: %.3f s, %.1f x the sums; %d passes\n", name, ranks, ranks / sums,
              nrow(attr(result, "passes"))))
  print(attr(result, "passes"))
}
stopifnot(identical(ns$labelOrderStats(runPass, count, minimum, maximum, numeric(0), TRUE)[[1]]$median,
                    as.vector(tapply(layers[[1]], f, median))))
