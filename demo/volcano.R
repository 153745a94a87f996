# Label statistics of the volcano's 20 m elevation bands.
#
# The elevation matrix of Maunga Whau (datasets::volcano) is cut into bands of
# 20 m; each band is one label. labelSums() gives the total elevation of every
# band and labelMoments() its pixel count and coordinate sums, from which
# the mean elevation and the centroid of each band follow.
library(quilvane)

bandFloor <- 20 * (min(volcano) %/% 20)
bands <- matrix(as.integer((volcano - bandFloor) %/% 20) + 1L, nrow(volcano))
nBands <- max(bands)

elevationSum <- labelSums(bands, volcano, nBands)
moments <- labelMoments(bands, nBands)

bandTable <- data.frame(
  band = sprintf("%d-%d m", bandFloor + 20 * (seq_len(nBands) - 1), bandFloor + 20 * seq_len(nBands)),
  pixels = moments[, 1],
  meanElevation = round(elevationSum / moments[, 1], 1),
  centroidRow = round(moments[, 2] / moments[, 1] + 1, 1),
  centroidCol = round(moments[, 3] / moments[, 1] + 1, 1)
)
cat("Elevation bands of the volcano (", nrow(volcano), " x ", ncol(volcano),
    " grid); centroids are 1-based grid positions\n\n", sep = "")
print(bandTable, row.names = FALSE)
