# Borders, missing values, per-axis sigma and argument checks of
# gaussianBlur() at 4096 x 4096.
#   Rscript bench/borders.R          (with the package installed)
# Medians of 10 runs in this process, the cases of one sigma interleaved run
# by run, so that the machine's load falls on all of them alike:
#   - every border against border = "wrap" (target: at most 1.05x);
#   - na.rm = TRUE on an image with 1% missing pixels against the plain blur
#     with the same border, of that image and of the image without its holes
#     (target: at most 2.5x);
#   - sigma = c(1, 4) against the mean of sigma 1 and sigma 4 (target: at
#     most 1.1x);
#   - sigma 1 against the memory floor, one read of the image and one write
#     of a new image of the same size (R's copy of the matrix; target: at
#     most 1.3x);
#   - the R-side checks and layer adaptation against the blur (target: at
#     most 2% of a sigma 2 blur);
#   - "mirror" against OpenCV's reflect-101 blur with 2r + 1 taps on float64,
#     one thread and OpenCV's default threads (Debian's python3-opencv, run
#     through /usr/bin/python3; target: at least 1.3x faster on one thread).
# It also checks with tracemem that a blur copies no image-sized matrix.
library(quilvane)
cat("cores:", parallel::detectCores(), "(all runs on one thread)\n")

n <- 4096L
runs <- 10L
sigmas <- c(1, 2, 4)
borders <- c("wrap", "reflect", "mirror", "nearest", "constant", "valid")
set.seed(1)
image <- matrix(runif(n * n), n, n)
holes <- image
holes[sample(length(holes), length(holes) / 100)] <- NA

medianTimes <- function(exprs, runs) {
  times <- matrix(NA_real_, runs, length(exprs), dimnames = list(NULL, names(exprs)))
  for (k in seq_along(exprs)) exprs[[k]]()   # warm up
  for (i in seq_len(runs)) for (k in seq_along(exprs)) {
    gc(verbose = FALSE)
    times[i, k] <- system.time(exprs[[k]]())[["elapsed"]]
  }
  apply(times, 2, median)
}

# No image-sized copy: tracemem reports every duplicate of the image.
traced <- capture.output({
  tracemem(image)
  invisible(gaussianBlur(image, 2, "reflect"))
  invisible(gaussianBlur(holes, 2, "reflect", na.rm = TRUE))
  untracemem(image)
})
cat("tracemem reports during a reflect blur:", length(traced), "\n")

rows <- list()
for (sigma in sigmas) {
  plain <- lapply(setNames(nm = borders), function(b) function() gaussianBlur(image, sigma, b))
  t <- medianTimes(plain, runs)
  omit <- lapply(setNames(nm = borders), function(b) function() gaussianBlur(holes, sigma, b, na.rm = TRUE))
  plainHoles <- lapply(setNames(nm = borders), function(b) function() gaussianBlur(holes, sigma, b))
  both <- c(setNames(plainHoles, paste0(borders, ".plain")), setNames(omit, paste0(borders, ".narm")))
  tn <- medianTimes(both, runs)
  for (b in borders) {
    rows[[length(rows) + 1L]] <- data.frame(
      sigma = sigma, border = b, seconds = t[[b]], vs_wrap = t[[b]] / t[["wrap"]],
      narm_seconds = tn[[paste0(b, ".narm")]], narm_vs_plain = tn[[paste0(b, ".narm")]] / tn[[paste0(b, ".plain")]],
      narm_vs_clean = tn[[paste0(b, ".narm")]] / t[[b]])
  }
}
table <- do.call(rbind, rows)
cat("\n## Borders and na.rm (1% missing), 4096 x 4096, medians of", runs, "runs\n")
print(format(table, digits = 3), row.names = FALSE)

# A sigma per axis against the two isotropic blurs it lies between, and
# sigma 1 against the memory floor: a copy of the image into a new matrix
# (R's duplicate, a memcpy), which reads it once and writes once.
copyOnce <- function() {
  y <- image
  y[1L] <- 0
  y
}
axes <- medianTimes(list(sigma1 = function() gaussianBlur(image, 1), sigma4 = function() gaussianBlur(image, 4),
                         sigma14 = function() gaussianBlur(image, c(1, 4)),
                         sigma41 = function() gaussianBlur(image, c(4, 1)), copy = copyOnce), runs)
cat("\n## Per-axis sigma and the memory floor, medians of", runs, "runs\n")
cat(sprintf("sigma 1 %.3f s, sigma 4 %.3f s, c(1, 4) %.3f s (%.2fx their mean), c(4, 1) %.3f s (%.2fx)\n",
            axes[["sigma1"]], axes[["sigma4"]], axes[["sigma14"]],
            axes[["sigma14"]] / mean(axes[c("sigma1", "sigma4")]), axes[["sigma41"]],
            axes[["sigma41"]] / mean(axes[c("sigma1", "sigma4")])))
cat(sprintf("copy of the image %.3f s (%.1f GB/s read and written); sigma 1 reflect blur %.2fx that\n",
            axes[["copy"]], 2 * 8 * n * n / axes[["copy"]] / 1e9, axes[["sigma1"]] / axes[["copy"]]))

# The checks: everything gaussianBlur() does before the blur itself.
checks <- function() {
  border <- quilvane:::borderFromWrap("reflect", NULL, FALSE)
  quilvane:::blurSettings(2, border, 0, FALSE, 3, "all", "cells", dim(image))
  quilvane:::imageLayers(image)
}
checkSeconds <- median(replicate(1001, system.time(checks())[["elapsed"]]))
checkEach <- system.time(for (i in 1:1000) checks())[["elapsed"]] / 1000
blur2 <- table$seconds[table$sigma == 2 & table$border == "reflect"]
cat(sprintf("\nchecks and layer adaptation: %.1f us per call, %.3f%% of a sigma 2 reflect blur (%.3f s)\n",
            checkEach * 1e6, 100 * checkEach / blur2, blur2))

# OpenCV, from the same run.
python <- "/usr/bin/python3"
pythonScript <- '
import sys, math, time
import numpy as np, cv2
x = np.fromfile(sys.argv[1], dtype="<f8").reshape(int(sys.argv[2]), int(sys.argv[2]))
reps = int(sys.argv[3])
for threads in ("1", "default"):
    if threads == "1":
        cv2.setNumThreads(1)
    else:
        cv2.setNumThreads(-1)
    for sigma in (1.0, 2.0, 4.0):
        r = math.ceil(3 * sigma)
        f = lambda: cv2.GaussianBlur(x, (2 * r + 1, 2 * r + 1), sigmaX=sigma, sigmaY=sigma,
                                     borderType=cv2.BORDER_REFLECT_101)
        f()
        times = []
        for _ in range(reps):
            t0 = time.perf_counter()
            f()
            times.append(time.perf_counter() - t0)
        print("%s,%g,%.6f,%d" % (threads, sigma, float(np.median(times)), cv2.getNumThreads()), flush=True)
'
if (file.exists(python) && system2(python, c("-c", shQuote("import cv2")), stdout = FALSE, stderr = FALSE) == 0) {
  imageFile <- tempfile("borders-image")
  scriptFile <- tempfile("borders-opencv", fileext = ".py")
  writeBin(as.vector(image), imageFile, endian = "little")
  writeLines(pythonScript, scriptFile)
  out <- system2(python, c(scriptFile, imageFile, n, 10), stdout = TRUE)
  cv <- read.csv(text = out, header = FALSE, col.names = c("threads", "sigma", "seconds", "opencv_threads"))
  mirror <- medianTimes(lapply(setNames(nm = paste0("s", sigmas)), function(s) {
    sigma <- as.numeric(sub("s", "", s))
    function() gaussianBlur(image, sigma, "mirror")
  }), 10L)
  cv$mirror_seconds <- mirror[paste0("s", cv$sigma)]
  cv$mirror_vs_opencv <- cv$mirror_seconds / cv$seconds
  cv$opencv_vs_mirror <- cv$seconds / cv$mirror_seconds
  cat("\n## mirror against cv2.GaussianBlur(BORDER_REFLECT_101), medians of 10\n")
  print(format(cv, digits = 3), row.names = FALSE)
  unlink(c(imageFile, scriptFile))
} else {
  cat("\nOpenCV (python3-opencv for /usr/bin/python3) is not installed: no comparison\n")
}
print(sessionInfo())
