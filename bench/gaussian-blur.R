# Gaussian blur of a 4096 x 4096 double image, sigma 1, 2 and 4, wrap and
# valid borders, against what an R user would otherwise reach for and
# against the Python libraries most people use for this:
#   - filter:   plain R, stats::filter down the columns and then across;
#   - spatstat: spatstat.explore::blur (FFT, untruncated kernel), if installed;
#   - scipy:    scipy.ndimage.gaussian_filter(mode = "wrap", truncate = 3.0);
#   - opencv:   cv2.GaussianBlur on float64, one thread, kernel 2r + 1.
# Each peer's time is printed as a ratio to quilvane's, measured in the same
# run; all times include allocating the result. The Python peers have no valid mode: the same full-size run is the
# peer for both borders. Everything runs on one thread.
# Run with `make bench-blur` from the repository root.
library(quilvane)

nrow <- 4096L
ncol <- 4096L
sigmas <- c(1, 2, 4)
set.seed(42)
image <- matrix(runif(nrow * ncol), nrow, ncol)
python <- "/usr/bin/python3"

filterBlur <- function(image, sigma, wrap) {
  r <- ceiling(3 * sigma)
  d <- -r:r
  w <- exp(-(d * d) / ((sigma + sigma) * sigma))
  w <- w / sum(w)
  down <- matrix(stats::filter(image, w, sides = 2, circular = wrap), nrow(image))
  across <- t(matrix(stats::filter(t(down), w, sides = 2, circular = wrap), ncol(image)))
  if (wrap) across else across[(r + 1):(nrow(image) - r), (r + 1):(ncol(image) - r), drop = FALSE]
}

haveSpatstat <- requireNamespace("spatstat.explore", quietly = TRUE) &&
  requireNamespace("spatstat.geom", quietly = TRUE)

# --- quilvane first, on its own: the cases run back to back, each after one
# warm-up call (as the Python peers get one), so that no other peer's
# gigabytes of garbage sit between its iterations.
quilvaneTimes <- bench::press(
  sigma = sigmas,
  wrap = c(TRUE, FALSE),
  {
    border <- if (wrap) "wrap" else "valid"
    gaussianBlur(image, sigma, border = border)
    bench::mark(quilvane = gaussianBlur(image, sigma, border = border),
                min_time = 2, min_iterations = 10, filter_gc = FALSE, time_unit = "s")
  }
)

# --- Python peers: one process times them all and writes scipy's results.
pythonScript <- '
import sys, time, math, tracemalloc
import numpy as np
import cv2
import scipy.ndimage as ndi
cv2.setNumThreads(1)
path, nrow, ncol, reps = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
sigmas = [float(s) for s in sys.argv[5].split(",")]
# The R matrix is column-major: read as C order it is the transpose, which is
# what both libraries blur here (a square image, the same work).
x = np.fromfile(path, dtype="<f8").reshape((ncol, nrow))
def timed(f):
    f()
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    tracemalloc.start()
    f()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return float(np.median(times)), peak
for sigma in sigmas:
    r = math.ceil(3 * sigma)
    scipy = lambda: ndi.gaussian_filter(x, sigma, mode="wrap", truncate=3.0)
    opencv = lambda: cv2.GaussianBlur(x, (2 * r + 1, 2 * r + 1), sigmaX=sigma, sigmaY=sigma,
                                      borderType=cv2.BORDER_REFLECT_101)
    for name, f in (("scipy", scipy), ("opencv", opencv)):
        seconds, peak = timed(f)
        print("%s,%g,%.6f,%d" % (name, sigma, seconds, peak), flush=True)
    scipy().tofile("%s.scipy%g" % (path, sigma))
'

pythonPeers <- NULL
pythonOk <- file.exists(python) &&
  system2(python, c("-c", shQuote("import scipy.ndimage, cv2")), stdout = FALSE, stderr = FALSE) == 0
if (pythonOk) {
  imageFile <- tempfile("blur-image")
  scriptFile <- tempfile("blur-peers", fileext = ".py")
  writeBin(as.vector(image), imageFile, endian = "little")
  writeLines(pythonScript, scriptFile)
  out <- system2(python, c(scriptFile, imageFile, nrow, ncol, 5, paste(sigmas, collapse = ",")),
                 stdout = TRUE, env = c("OMP_NUM_THREADS=1", "OPENBLAS_NUM_THREADS=1"))
  pythonPeers <- read.csv(text = out, header = FALSE, col.names = c("peer", "sigma", "seconds", "memory"))
  cat("scipy agreement with quilvane, wrap border (max relative difference):\n")
  for (sigma in sigmas) {
    scipyFile <- paste0(imageFile, ".scipy", sigma)
    scipyResult <- matrix(readBin(scipyFile, "double", nrow * ncol, endian = "little"), nrow, ncol)
    ours <- gaussianBlur(image, sigma, border = "wrap")
    relative <- max(abs(ours - scipyResult) / abs(scipyResult))
    cat(sprintf("  sigma %g: %.3g %s\n", sigma, relative, if (relative <= 1e-13) "(within 1e-13)" else "(NOT within 1e-13)"))
    unlink(scipyFile)
  }
  unlink(c(imageFile, scriptFile))
} else {
  cat("python3 with scipy and OpenCV not found: those peers are left out\n")
}

# --- Plain R for every case, spatstat (whose FFT costs the same at every
# sigma and has no valid border) once per sigma.
for (sigma in sigmas) {
  for (wrap in c(TRUE, FALSE)) {
    stopifnot(isTRUE(all.equal(filterBlur(image, sigma, wrap), gaussianBlur(image, sigma, wrap),
                               tolerance = 1e-12)))
  }
}
spatstatImage <- if (haveSpatstat) spatstat.geom::as.im(image)
filterTimes <- bench::press(
  sigma = sigmas,
  wrap = c(TRUE, FALSE),
  bench::mark(filter = filterBlur(image, sigma, wrap),
              min_time = 1, min_iterations = 3, filter_gc = FALSE, time_unit = "s")
)
spatstatTimes <- if (haveSpatstat) {
  bench::press(
    sigma = sigmas,
    bench::mark(
      spatstat = spatstat.explore::blur(spatstatImage, sigma = sigma, bleed = TRUE, normalise = FALSE),
      min_iterations = 1, max_iterations = 1, filter_gc = FALSE, time_unit = "s"
    )
  )
}

measured <- function(table, name, sigma, wrap = NULL) {
  if (is.null(table)) return(c(seconds = NA, memory = NA))
  hit <- as.character(table$expression) == name & table$sigma == sigma
  if (!is.null(wrap)) hit <- hit & table$wrap == wrap
  c(seconds = as.numeric(table$median[hit]), memory = as.numeric(table$mem_alloc[hit]))
}
pythonSeconds <- function(name, sigma) {
  if (is.null(pythonPeers)) return(NA_real_)
  pythonPeers$seconds[pythonPeers$peer == name & pythonPeers$sigma == sigma]
}
cases <- expand.grid(sigma = sigmas, wrap = c(TRUE, FALSE))
results <- do.call(rbind, lapply(seq_len(nrow(cases)), function(k) {
  sigma <- cases$sigma[k]
  wrap <- cases$wrap[k]
  ours <- measured(quilvaneTimes, "quilvane", sigma, wrap)
  plainR <- measured(filterTimes, "filter", sigma, wrap)
  spatstat <- if (wrap) measured(spatstatTimes, "spatstat", sigma) else c(seconds = NA, memory = NA)
  data.frame(
    sigma = sigma,
    border = if (wrap) "wrap" else "valid",
    quilvane_s = signif(ours[["seconds"]], 3),
    Mpixel_s = round(nrow * ncol / ours[["seconds"]] / 1e6),
    quilvane_MB = round(ours[["memory"]] / 2^20),
    filter = round(plainR[["seconds"]] / ours[["seconds"]], 1),
    spatstat = round(spatstat[["seconds"]] / ours[["seconds"]], 1),
    scipy = round(pythonSeconds("scipy", sigma) / ours[["seconds"]], 1),
    opencv = round(pythonSeconds("opencv", sigma) / ours[["seconds"]], 2),
    filter_MB = round(plainR[["memory"]] / 2^20),
    spatstat_MB = round(spatstat[["memory"]] / 2^20)
  )
}))
options(width = 160)
cat("\nGaussian blur,", nrow, "x", ncol, "doubles; peer columns are peer time / quilvane time",
    "(higher: quilvane faster); MB is memory allocated per call\n\n")
print(results, row.names = FALSE)
if (!is.null(pythonPeers)) {
  cat("\nPython peers (seconds, peak MB traced):\n")
  print(transform(pythonPeers, seconds = signif(seconds, 3), memory = round(memory / 2^20)), row.names = FALSE)
}
cat("\n")
cat(grep("^Model name", system("lscpu", intern = TRUE), value = TRUE), "\n")
print(sessionInfo())
