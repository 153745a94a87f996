# Whether terra would hold a raster in memory: the rule that decides when a
# function reads a file-backed SpatRaster band by band instead of whole.

# TRUE when `copies` copies of the cells of SpatRaster `x` fit in the memory
# that terra allows itself, FALSE otherwise: terra::mem_info()'s own verdict
# (its fifth element), so that terraOptions(memfrac, memmax, todisk) steer
# it as they steer terra. terraOptions(todisk = TRUE) makes it FALSE.
fitsInMemory <- function(x, copies = 1L) {
  if (!inherits(x, "SpatRaster")) {
    stop(sprintf("x must be a terra SpatRaster (it is %s)", class(x)[1L]), call. = FALSE)
  }
  copies <- checkArg(copies, "positiveCount", "copies")
  # mem_info() prints its report and returns the figures invisibly.
  sink(nullfile())
  on.exit(sink())
  needs <- terra::mem_info(x, copies)
  round(needs[[5L]]) != 0
}
