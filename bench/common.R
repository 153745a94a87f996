# Helpers shared by the benchmark scripts.

has <- function(pkg) requireNamespace(pkg, quietly = TRUE)

# Prints a bench::mark result as a table: median time, the ratio of every
# expression's time to the first one's (quilvane's) from the same run, and
# the memory each allocates in R.
report <- function(title, marks) {
  times <- as.numeric(marks$median)
  out <- data.frame(
    expression = vapply(marks$expression, function(e) paste(deparse(e), collapse = ""), ""),
    median_s = signif(times, 3),
    ratio_to_quilvane = signif(times / times[1], 3),
    mem_alloc_MB = signif(as.numeric(marks$mem_alloc) / 2^20, 3)
  )
  cat("\n##", title, "\n")
  print(out, row.names = FALSE, right = FALSE)
}

# The input files of the tiled benchmarks, made once under benchDir and
# kept: doubles in [0, 1), LZW, one row per strip, as terra writes them.
inputFile <- function(n, benchDir = Sys.getenv("QUILVANE_BENCH_DIR", "/tmp/quilvane-bench")) {
  path <- file.path(benchDir, sprintf("input-%d.tif", n))
  if (file.exists(path)) return(path)
  dir.create(benchDir, showWarnings = FALSE, recursive = TRUE)
  raster <- terra::rast(nrows = n, ncols = n, xmin = 0, xmax = n, ymin = 0, ymax = n, crs = "EPSG:3857")
  names(raster) <- "value"
  partial <- paste0(path, ".partial.tif")
  set.seed(n)
  terra::writeStart(raster, partial, overwrite = TRUE, wopt = list(datatype = "FLT8S", gdal = "COMPRESS=LZW"))
  for (row in seq(1L, n, by = 512L)) terra::writeValues(raster, stats::runif(512 * n), row, 512L)
  terra::writeStop(raster)
  file.rename(partial, path)
  path
}

# Loads quilvane and terra in each of the n workers of the current plan
# before the clock starts: n futures at once land on the n workers, one
# each. Returns the workers' process ids.
warmWorkers <- function(n) {
  warm <- lapply(seq_len(n), function(i) {
    future::future({
      suppressPackageStartupMessages(library(quilvane))
      terra::terraOptions(progress = 0)
      Sys.sleep(1)
      Sys.getpid()
    }, seed = NULL)
  })
  pids <- vapply(warm, future::value, 0)
  if (length(unique(pids)) != n) stop("the warm-up did not reach every worker")
  as.integer(pids)
}
