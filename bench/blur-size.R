# The blur's time per pixel as the image grows, on one core: 4096 x 4096 and
# 16384 x 16384 doubles, and one full-width band of 16384 columns as the
# tiled blur gives it to the routine (1024 result rows: the band's rows and
# its halo of 2r rows, blurred with the valid border along the rows and the
# reflect border along the columns), at sigma 1, 2 and 4, border "reflect",
# in both layouts of the routine:
#   by columns  gaussianBlur(m, sigma) (the band: quilvane:::blurMatrix(band,
#               settings, "valid", "reflect"), as tiledGaussianBlur() calls it);
#   by rows     quilvane:::blurMatrix(t(m), settings, byRow = TRUE), the layout
#               in which a SpatRaster's cells go to the routine.
# Every figure is the median of the repetitions, all cases interleaved
# repetition by repetition in one process (each warmed up once before), and
# given as nanoseconds per result pixel and as a ratio to 4096 x 4096 with
# the same sigma and layout. Then, once per size, the two layouts' results
# are compared bit for bit, and the band's with the rows of the whole-image
# blur it covers.
#
# Pin it to one core, so that the caches it is measured with are one core's:
#   taskset -c K Rscript bench/blur-size.R
# (or `make bench-size`, which pins it to the core QUILVANE_BENCH_CORE, by
# default the first core make may run on). Memory: 16384^2 doubles are
# 2 GiB; the run holds each image and its transpose, the bands and one result
# at a time, about 7 GiB, and 6 GiB while it compares the 16384 x 16384
# results.
# Environment:
#   QUILVANE_BENCH_SIZES      the square sizes (default "4096,16384"; the
#                             first is the reference, the band is as wide as
#                             the last);
#   QUILVANE_BENCH_BAND_ROWS  the band's result rows (default 1024);
#   QUILVANE_BENCH_REPS       repetitions (default 5).
suppressPackageStartupMessages(library(quilvane))

sizes <- as.integer(strsplit(Sys.getenv("QUILVANE_BENCH_SIZES", "4096,16384"), ",")[[1]])
bandRows <- as.integer(Sys.getenv("QUILVANE_BENCH_BAND_ROWS", "1024"))
reps <- as.integer(Sys.getenv("QUILVANE_BENCH_REPS", "5"))
sigmas <- c(1, 2, 4)
widest <- max(sizes)

sh <- function(cmd, args = character(0)) paste(suppressWarnings(system2(cmd, args, stdout = TRUE, stderr = TRUE)), collapse = " ")
cores <- as.integer(sh("nproc"))
cat("## blur-size:", format(Sys.time(), tz = "UTC", usetz = TRUE), "\n")
cat(sprintf("nproc %d; %s; git %s; load %s\n", cores, sh("taskset", c("-p", Sys.getpid())),
            sh("git", c("-C", dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])),
                        "rev-parse", "--short", "HEAD")),
            sh("cat", "/proc/loadavg")))
if (cores != 1L) cat("not pinned to one core: run it as taskset -c K Rscript bench/blur-size.R\n")

settingsFor <- function(sigma, dims) quilvane:::blurSettings(sigma, "reflect", 0, FALSE, 3, "all", "cells", dims)

# The inputs: each square image and its transpose, and per sigma the band
# (with its halo) from the middle of the widest image, and its transpose.
set.seed(1)
images <- lapply(setNames(sizes, sizes), function(n) {
  m <- stats::runif(as.numeric(n) * n)
  dim(m) <- c(n, n)
  list(m = m, t = t(m))
})
bandStart <- widest %/% 2L - bandRows %/% 2L + 1L   # first result row, 1-based
bands <- lapply(setNames(sigmas, sigmas), function(sigma) {
  r <- settingsFor(sigma, c(widest, widest))$radius[1]
  rows <- (bandStart - r):(bandStart + bandRows - 1L + r)
  m <- images[[as.character(widest)]]$m[rows, , drop = FALSE]
  list(m = m, t = t(m))
})

# One case: a function that blurs, and the pixels of its result.
cases <- do.call(rbind, lapply(sigmas, function(sigma) {
  rbind(expand.grid(sigma = sigma, shape = as.character(sizes), layout = c("columns", "rows"),
                    stringsAsFactors = FALSE),
        data.frame(sigma = sigma, shape = "band", layout = c("columns", "rows")))
}))
cases$pixels <- vapply(cases$shape, function(shape) {
  if (shape == "band") as.numeric(bandRows) * widest else as.numeric(shape)^2
}, 0, USE.NAMES = FALSE)
blurCase <- function(k) {
  sigma <- cases$sigma[k]
  if (cases$shape[k] == "band") {
    input <- bands[[as.character(sigma)]]
    s <- settingsFor(sigma, dim(input$m))
    if (cases$layout[k] == "columns") return(quilvane:::blurMatrix(input$m, s, "valid", "reflect"))
    return(quilvane:::blurMatrix(input$t, s, "valid", "reflect", byRow = TRUE))
  }
  input <- images[[cases$shape[k]]]
  if (cases$layout[k] == "columns") return(gaussianBlur(input$m, sigma))
  quilvane:::blurMatrix(input$t, settingsFor(sigma, dim(input$m)), byRow = TRUE)
}

seconds <- matrix(NA_real_, reps, nrow(cases))
for (k in seq_len(nrow(cases))) invisible(blurCase(k))   # warm up
for (i in seq_len(reps)) {
  for (k in seq_len(nrow(cases))) {
    gc(verbose = FALSE)
    start <- as.numeric(Sys.time())
    result <- blurCase(k)
    seconds[i, k] <- as.numeric(Sys.time()) - start
    rm(result)
  }
  cat(sprintf("  repetition %d of %d done\n", i, reps))
}

cases$median_s <- apply(seconds, 2, median)
cases$spread <- apply(seconds, 2, function(x) sprintf("%.4g-%.4g", min(x), max(x)))
cases$ns_per_pixel <- cases$median_s / cases$pixels * 1e9
reference <- cases$ns_per_pixel[match(paste(cases$sigma, sizes[1], cases$layout),
                                      paste(cases$sigma, cases$shape, cases$layout))]
cases$ratio_to_first <- cases$ns_per_pixel / reference
cases$shape <- ifelse(cases$shape == "band", sprintf("band %d x %d", bandRows, widest),
                      sprintf("%s x %s", cases$shape, cases$shape))
out <- cases[order(cases$layout, cases$sigma), ]
cat(sprintf("\n## time per result pixel, one thread (nproc %d), medians of %d; ratio to %d x %d\n",
            cores, reps, sizes[1], sizes[1]))
print(data.frame(layout = out$layout, sigma = out$sigma, shape = out$shape, median_s = signif(out$median_s, 4),
                 range_s = out$spread, ns_per_pixel = round(out$ns_per_pixel, 2),
                 ratio = round(out$ratio_to_first, 3)), row.names = FALSE, right = FALSE)

# ---- the same bits ----------------------------------------------------------------
# The by-rows result is the transpose of the by-columns one; compared in
# blocks of columns, so that no third 2 GiB matrix is made.
sameBits <- function(byColumns, byRows) {
  if (!identical(dim(byColumns), rev(dim(byRows)))) return(FALSE)
  step <- 1024L
  for (from in seq(1L, ncol(byColumns), by = step)) {
    j <- from:min(ncol(byColumns), from + step - 1L)
    if (!identical(byColumns[, j, drop = FALSE], t(byRows[j, , drop = FALSE]), num.eq = FALSE)) return(FALSE)
  }
  TRUE
}
cat("\n## bits, sigma 4\n")
sigma <- 4
for (n in rev(sizes)) {
  key <- as.character(n)
  byColumns <- gaussianBlur(images[[key]]$m, sigma)
  images[[key]]$m <- NULL
  byRows <- quilvane:::blurMatrix(images[[key]]$t, settingsFor(sigma, c(n, n)), byRow = TRUE)
  images[[key]]$t <- NULL
  cat(sprintf("%d x %d: by rows identical to by columns: %s\n", n, n, sameBits(byColumns, byRows)))
  rm(byRows)
  if (n == widest) {
    input <- bands[[as.character(sigma)]]
    s <- settingsFor(sigma, dim(input$m))
    bandColumns <- quilvane:::blurMatrix(input$m, s, "valid", "reflect")
    bandRowsResult <- quilvane:::blurMatrix(input$t, s, "valid", "reflect", byRow = TRUE)
    whole <- byColumns[bandStart:(bandStart + bandRows - 1L), , drop = FALSE]
    cat(sprintf("band %d x %d: by rows identical to by columns: %s; identical to its rows of the whole-image blur: %s\n",
                bandRows, widest, sameBits(bandColumns, bandRowsResult),
                identical(bandColumns, whole, num.eq = FALSE)))
    rm(bandColumns, bandRowsResult, whole)
  }
  rm(byColumns)
  gc(verbose = FALSE)
}
cat("\n")
print(sessionInfo())
