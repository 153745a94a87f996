# The tiled blur against the whole-image blur: an 8192 x 8192 image, sigma 2
# (and 8), whole-image, tiled under plan(sequential) with several tile sizes
# and tiled under plan(multisession, workers = 2).
#
# Run with `make bench-tiles` or, with quilvane installed,
#   Rscript bench/tiles.R
# Every case runs in a fresh Rscript, so that its peak resident memory
# (VmHWM of /proc/self/status, and of the worker sessions for multisession)
# belongs to that case alone; it is taken after one run, before bench::mark
# runs the case again. Prints each case's median time as a ratio to
# the whole-image blur's, the memory it allocates in the calling session
# (bench's mem_alloc), and the peak memory.
#
# Environment: QUILVANE_BENCH_SIZE (default 8192) and
# QUILVANE_BENCH_ITERATIONS (default 3) make a quicker run possible.

size <- as.integer(Sys.getenv("QUILVANE_BENCH_SIZE", "8192"))
iterations <- as.integer(Sys.getenv("QUILVANE_BENCH_ITERATIONS", "3"))

# The sigma 2 cases answer the question; sigma 8 (radius 24, four times the
# arithmetic per pixel) shows how the balance moves when each tile carries
# more work than data.
cases <- rbind(
  data.frame(sigma = 2, case = "whole", plan = "sequential", tile = NA),
  data.frame(sigma = 2, case = "tiled", plan = "sequential", tile = c(256L, 512L, 1024L, 2048L)),
  data.frame(sigma = 2, case = "tiled", plan = "multisession", tile = c(512L, 1024L, 2048L)),
  data.frame(sigma = 8, case = "whole", plan = "sequential", tile = NA),
  data.frame(sigma = 8, case = "tiled", plan = "sequential", tile = 1024L),
  data.frame(sigma = 8, case = "tiled", plan = "multisession", tile = 1024L)
)

peakMiB <- function(pid = "self") {
  status <- readLines(file.path("/proc", pid, "status"))
  as.numeric(sub("^VmHWM:\\s+(\\d+) kB$", "\\1", grep("^VmHWM:", status, value = TRUE))) / 1024
}

# ---- one case, in its own process ----------------------------------------------
args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 1L) {
  suppressPackageStartupMessages({
    library(quilvane)
    library(bench)
  })
  case <- cases[as.integer(args), ]
  sigma <- case$sigma
  set.seed(1)
  image <- runif(size * size)
  dim(image) <- c(size, size)  # no copy, so that the baseline is one image
  baseline <- peakMiB()
  if (case$plan == "multisession") future::plan(future::multisession, workers = 2)
  run <- if (case$case == "whole") {
    function() gaussianBlur(image, sigma)
  } else {
    function() tiledGaussianBlur(image, sigma, tileRows = case$tile)
  }
  # The peak of one run, before bench::mark keeps results of several.
  invisible(run())
  peak <- peakMiB()
  marks <- bench::mark(run(), iterations = iterations, check = FALSE, filter_gc = FALSE)
  workers <- if (case$plan == "multisession") {
    # Two futures that overlap in time run on the two workers, one each.
    probes <- lapply(1:2, function(i) future::future({
      Sys.sleep(1)
      readLines("/proc/self/status")
    }, seed = NULL))
    sum(vapply(probes, function(f) {
      status <- future::value(f)
      as.numeric(sub("^VmHWM:\\s+(\\d+) kB$", "\\1", grep("^VmHWM:", status, value = TRUE))) / 1024
    }, 0))
  } else 0
  # Checked after the peaks are taken, since the reference raises them.
  if (case$case != "whole") stopifnot(identical(run(), gaussianBlur(image, sigma)))
  cat(sprintf("RESULT %.4f %.1f %.1f %.1f %.1f\n", as.numeric(marks$median), as.numeric(marks$mem_alloc) / 2^20,
              baseline, peak, workers))
  quit(save = "no")
}

# ---- the driver -----------------------------------------------------------------
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
rows <- lapply(seq_len(nrow(cases)), function(k) {
  out <- system2(file.path(R.home("bin"), "Rscript"), c(script, k), stdout = TRUE)
  fields <- as.numeric(strsplit(sub("^RESULT ", "", grep("^RESULT ", out, value = TRUE)), " ")[[1]])
  data.frame(median_s = fields[1], mem_alloc_MiB = fields[2], image_MiB = fields[3],
             peak_MiB = fields[4], worker_peak_MiB = fields[5])
})
results <- cbind(cases, do.call(rbind, rows))
whole <- results$median_s[results$case == "whole"][match(results$sigma, results$sigma[results$case == "whole"])]
results$ratio_to_whole <- results$median_s / whole
results$extra_peak_MiB <- results$peak_MiB - results$image_MiB
cat(sprintf("\n## %d x %d blur, %d iterations, median\n", size, size, iterations))
print(transform(results, median_s = signif(median_s, 3), ratio_to_whole = signif(ratio_to_whole, 3)),
      row.names = FALSE, right = FALSE)
for (s in unique(results$sigma)) {
  r <- results[results$sigma == s & results$case == "tiled", ]
  cat(sprintf("\nsigma %g: tiling overhead (sequential) %s; speed-up of two workers over the whole image %s\n", s,
              paste(sprintf("%d: %+.1f%%", r$tile[r$plan == "sequential"], 100 * (r$ratio_to_whole[r$plan == "sequential"] - 1)),
                    collapse = ", "),
              paste(sprintf("%d: %.2fx", r$tile[r$plan == "multisession"], 1 / r$ratio_to_whole[r$plan == "multisession"]),
                    collapse = ", ")))
}
print(sessionInfo())
