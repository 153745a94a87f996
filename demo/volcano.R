# The volcano's 20 m elevation bands, reproducible samples of its high ground,
# and a Gaussian blur.
#
# The elevation matrix of Maunga Whau (datasets::volcano) is cut into bands of
# 20 m; each band is one label. labelStats() gives every band's pixel count,
# its centroid (1-based grid positions) and the sum and mean of its
# elevations, in one table.
library(quilvane)

# Draws a matrix north-up, as terra::plot() draws a raster: row 1 at the top,
# columns from left to right, square cells. The x axis is the column and
# the y axis the row, so a pixel at [row, col] is the point (col, row).
northUp <- function(m, ...) {
  graphics::image(seq_len(ncol(m)), seq_len(nrow(m)), t(m), ylim = c(nrow(m) + 0.5, 0.5),
                  asp = 1, ...)
}

bandFloor <- 20 * (min(volcano) %/% 20)
bands <- matrix(as.integer((volcano - bandFloor) %/% 20) + 1L, nrow(volcano))
stats <- labelStats(bands, volcano)

bandTable <- data.frame(
  band = sprintf("%d-%d m", bandFloor + 20 * (stats$label - 1), bandFloor + 20 * stats$label),
  pixels = stats$n,
  meanElevation = round(stats$mean, 1),
  centroidRow = round(stats$row, 1),
  centroidCol = round(stats$col, 1)
)
cat("Elevation bands of the volcano (", nrow(volcano), " x ", ncol(volcano),
    " grid); centroids are 1-based grid positions\n\n", sep = "")
print(bandTable, row.names = FALSE)

# Reproducible samples of the high ground, drawn over the elevation map.
#
# samplePixels() picks a tenth of the pixels above 160 m. The selection is a
# hash of each pixel's position and the seed, so sampling the west and east
# halves of the grid separately, each with its column offset, picks exactly
# the same pixels.
local({
  high <- volcano > 160
  sampled <- samplePixels(high, prob = 0.1, seed = 2026)
  west <- samplePixels(high[, 1:30], prob = 0.1, seed = 2026)
  east <- samplePixels(high[, 31:61], prob = 0.1, seed = 2026, colOffset = 30L)
  fromTiles <- c(west, east + 30L * nrow(volcano))
  cat("\nSampled ", length(sampled), " of the ", sum(high), " pixels above 160 m",
      "; west and east halves sampled on their own agree: ", identical(sampled, fromTiles),
      "\n", sep = "")

  samplesFile <- file.path(getwd(), "quilvane-samples.png")
  png(samplesFile, width = 480, height = 620)
  northUp(volcano, col = terrain.colors(40), xlab = "column", ylab = "row",
          main = "Pixels above 160 m sampled by samplePixels()")
  points((sampled - 1L) %/% nrow(volcano) + 1L, (sampled - 1L) %% nrow(volcano) + 1L,
         pch = 20, cex = 0.9)
  invisible(dev.off())
  cat("Samples drawn over the elevation map in", samplesFile, "\n")
})

# The same volcano smoothed with a Gaussian blur of sigma 3 pixels. The grid
# is not periodic: the default border reflects it at its edges, as scipy
# does, and the result keeps the grid's size.
sigma <- 3
smooth <- gaussianBlur(volcano, sigma)
inner <- volcano
roughness <- function(m) mean(abs(diff(m)))
cat("\nGaussian blur, sigma ", sigma, " (reflected border: ", nrow(smooth), " x ", ncol(smooth),
    "): highest point ", round(max(inner), 1), " m -> ", round(max(smooth), 1),
    " m; mean step between neighbours ", round(roughness(inner), 2), " m -> ",
    round(roughness(smooth), 2), " m\n", sep = "")

# Before and after, side by side, as a PNG in the current directory.
pngPath <- file.path(getwd(), "quilvane-demo.png")
written <- tryCatch({
  if (!capabilities("png")) stop("no png device")
  grDevices::png(pngPath, width = 760, height = 560,
                 type = if (capabilities("cairo")) "cairo" else getOption("bitmapType"))
  opar <- graphics::par(mfrow = c(1, 2), mar = c(1, 1, 3, 1))
  colours <- grDevices::terrain.colors(64)
  zlim <- range(volcano)
  northUp(inner, col = colours, zlim = zlim, axes = FALSE, xlab = "", ylab = "", main = "volcano")
  northUp(smooth, col = colours, zlim = zlim, axes = FALSE, xlab = "", ylab = "",
          main = sprintf("gaussianBlur(volcano, sigma = %g)", sigma))
  graphics::par(opar)
  grDevices::dev.off()
  TRUE
}, error = function(e) FALSE, warning = function(w) FALSE)
if (written) {
  cat("Before and after written to", pngPath, "\n")
} else {
  if (grDevices::dev.cur() > 1) grDevices::dev.off()
  cat("No PNG device is available here, so no picture was written\n")
}
