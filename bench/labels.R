# Label statistics against what an R user would otherwise write.
#
# Run with `make bench` (installs the peers) or, with quilvane installed,
#   Rscript bench/labels.R
# Prints, per workload, each peer's median time as a ratio to quilvane's from
# the same run, and the memory each allocates.
suppressPackageStartupMessages({
  library(quilvane)
  library(bench)
})

source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), "common.R"))

set.seed(1)
n <- 5e7
values <- runif(n)
for (nLabels in c(1e3L, 1e6L)) {
  # About half of the elements are background, scattered at random.
  labels <- sample.int(nLabels, n, replace = TRUE)
  labels[runif(n) < 0.5] <- 0L
  peers <- list(
    quote(labelSums(labels, values, nLabels)),
    quote(rowsum(values, labels)),
    quote(tapply(values, labels, sum))
  )
  if (has("collapse")) peers <- c(peers, quote(collapse::fsum(values, labels)))
  if (has("data.table")) {
    dt <- data.table::data.table(g = labels, v = values)
    peers <- c(peers, quote(dt[, sum(v), keyby = g]))
  }
  marks <- bench::mark(exprs = peers, iterations = 3, check = FALSE, filter_gc = FALSE)
  report(sprintf("labelSums, %g labels, %g elements, half background", nLabels, n), marks)
}
rm(labels, values, dt)
invisible(gc())

# A 4096 x 4096 label image of 1e4 square objects (41 x 41 pixels, with
# background gaps between them), numbered in random order.
side <- 4096L
cells <- 100L
cellSize <- side %/% cells
cellOf <- (seq_len(side) - 1L) %/% cellSize
inCell <- ((seq_len(side) - 1L) %% cellSize) < cellSize - 5L & cellOf < cells
ids <- matrix(sample.int(cells * cells), cells)
image <- matrix(0L, side, side)
image[inCell, inCell] <- ids[cellOf[inCell] + 1L, cellOf[inCell] + 1L]
nObjects <- cells * cells
intensity <- matrix(runif(side * side), side)

momentsIdiom <- function(labels, nLabels) {
  index <- which(labels >= 1L & labels <= nLabels)
  zero <- index - 1
  rowsum(cbind(1, zero %% nrow(labels), zero %/% nrow(labels)), labels[index])
}
stopifnot(all(abs(momentsIdiom(image, nObjects) - labelMoments(image, nObjects)) == 0))

marks <- bench::mark(
  labelMoments(image, nObjects),
  momentsIdiom(image, nObjects),
  iterations = 5, check = FALSE, filter_gc = FALSE)
report("labelMoments, 4096 x 4096 image, 1e4 objects", marks)

peers <- list(quote(labelSums(image, intensity, nObjects)), quote(rowsum(as.vector(intensity), image)))
if (has("collapse")) peers <- c(peers, quote(collapse::fsum(as.vector(intensity), image)))
marks <- bench::mark(exprs = peers, iterations = 5, check = FALSE, filter_gc = FALSE)
report("labelSums, 4096 x 4096 image, 1e4 objects", marks)

cat("\n")
print(sessionInfo()[c("R.version", "platform", "running")][[1]]$version.string)
cat("CPU:", system("grep -m1 'model name' /proc/cpuinfo | cut -d: -f2", intern = TRUE), "\n")
