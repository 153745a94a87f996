# Where the finish of the joined form goes: the tiled blur of bench/io-dask.R
# (8192^2 doubles, LZW in and out, sigma 4, reflect border) into an LZW
# GeoTIFF, the calling session's steps of the finish timed one by one.
#
# The steps are timed by wrapping the package's functions in the calling
# session (assignInNamespace()): the finish as a whole (sinkFinish()), the
# size check of the pieces (checkPieces()), the join (joinOrWrite()) and
# within it the copy of the pieces' strips (copyInWorkers(), which the
# workers run, a share each, under a parallel plan) and the strip tables
# (pointStrips()), the GDAL check (checkWrittenRaster()), the rename
# (moveInto()), the read-back (the rest of placeFile()), and the close of
# the store (closeStore()); with sinkBatchDone() in the package, the time it
# spent while batches still ran (what it takes off the finish), summed over
# the batches. The header is the join less its copy and strip tables.
#
# Once per worker count, the store's pieces are also read, hashed and
# copied apart (before the store is closed, outside the call's time): a
# plain read in chunks of 4 MiB, the read with the checksum of the pieces
# (hashChunks()), and the read with a write into a scratch file, so that the
# copy's reads and writes show on their own.
#
# Run pinned, under the shared lock:
#   flock /work/bench.lock taskset -c 0-8 Rscript bench/join-finish.R
# Environment: QUILVANE_BENCH_DIR (the inputs, as bench/io-dask.R makes
# them), QUILVANE_BENCH_SIZE (8192), QUILVANE_BENCH_WORKERS ("1,8"),
# QUILVANE_BENCH_REPS (3).

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
source(file.path(dirname(script), "common.R"))
suppressPackageStartupMessages(library(quilvane))
terra::terraOptions(progress = 0)

benchDir <- Sys.getenv("QUILVANE_BENCH_DIR", "/tmp/quilvane-bench")
size <- as.integer(Sys.getenv("QUILVANE_BENCH_SIZE", "8192"))
reps <- as.integer(Sys.getenv("QUILVANE_BENCH_REPS", "3"))
cores <- as.integer(system2("nproc", stdout = TRUE))
workerCounts <- as.integer(strsplit(Sys.getenv("QUILVANE_BENCH_WORKERS", "1,8"), ",")[[1]])
workerCounts <- workerCounts[workerCounts <= cores]
sh <- function(cmd, args) paste(suppressWarnings(system2(cmd, args, stdout = TRUE, stderr = TRUE)), collapse = " ")
cat("## join-finish:", format(Sys.time(), tz = "UTC", usetz = TRUE), "\n")
cat(sprintf("nproc %d; %s; git %s; load %s\n", cores, sh("taskset", c("-p", Sys.getpid())),
            sh("git", c("-C", dirname(script), "rev-parse", "--short", "HEAD")), sh("cat", "/proc/loadavg")))
cat(sprintf("size %d, sigma 4, LZW in and out, workers %s, medians of %d\n", size, paste(workerCounts, collapse = ","),
            reps))

input <- inputFile(size, benchDir)
workDir <- tempfile("quilvane-join-", tmpdir = benchDir)
dir.create(workDir)
ns <- asNamespace("quilvane")

# ---- the clocks ------------------------------------------------------------------
clock <- new.env()
resetClock <- function() {
  rm(list = ls(clock), envir = clock)
  clock$apart <- 0
}
timed <- function(name, step) {
  original <- get(name, envir = ns)
  wrapper <- function(...) {
    started <- proc.time()[["elapsed"]]
    on.exit(clock[[step]] <- (if (is.null(clock[[step]])) 0 else clock[[step]]) + proc.time()[["elapsed"]] - started)
    original(...)
  }
  utils::assignInNamespace(name, wrapper, ns = "quilvane")
  original
}
steps <- c(finish = "sinkFinish", pieces = "checkPieces", join = "joinOrWrite", copy = "copyInWorkers",
           tables = "pointStrips", check = "checkWrittenRaster", rename = "moveInto", place = "placeFile",
           close = "closeStore", overlapped = "sinkBatchDone")
steps <- steps[vapply(steps, exists, logical(1), envir = ns, inherits = FALSE)]
originals <- lapply(setNames(nm = names(steps)), function(step) timed(steps[[step]], step))

# The store's pieces read, hashed and copied apart, before the store closes.
measureApart <- FALSE
apart <- NULL
closeStore <- get("closeStore", envir = ns)
utils::assignInNamespace("closeStore", function(store) {
  if (measureApart) {
    started <- proc.time()[["elapsed"]]
    apart <<- readsAndWrites(store$dir)
    clock$apart <- proc.time()[["elapsed"]] - started
  }
  closeStore(store)
}, ns = "quilvane")

readsAndWrites <- function(dir) {
  files <- list.files(dir, pattern = "^piece-[0-9]+\\.tif$", full.names = TRUE)
  each <- function(f) sum(vapply(files, f, numeric(1)))
  scratch <- file.path(workDir, "scratch.bin")
  times <- c(
    read = system.time(each(function(file) {
      con <- file(file, "rb")
      on.exit(close(con))
      repeat if (length(readBin(con, raw(), 2^22)) == 0L) break
      0
    }))[["elapsed"]],
    `read and checksum` = system.time(each(function(file) {
      con <- file(file, "rb")
      on.exit(close(con))
      ns$hashChunks(con, file.size(file))
      0
    }))[["elapsed"]],
    `read and write` = system.time({
      out <- file(scratch, "wb")
      each(function(file) {
        con <- file(file, "rb")
        on.exit(close(con))
        repeat {
          bytes <- readBin(con, raw(), 2^22)
          if (length(bytes) == 0L) break
          writeBin(bytes, out)
        }
        0
      })
      close(out)
    })[["elapsed"]])
  unlink(scratch)
  c(times, MB = sum(file.size(files)) / 1e6)
}

# ---- the runs --------------------------------------------------------------------
runOnce <- function(n, rep) {
  target <- file.path(workDir, sprintf("out-%d.tif", n))
  unlink(target)
  resetClock()
  gc(verbose = FALSE)
  elapsed <- system.time({
    reader <- terraReader(input)
    tiledGaussianBlur(reader, 4, border = "reflect", output = terraWriter(target, like = reader, datatype = "FLT8S"))
  })[["elapsed"]]
  md5 <- unname(tools::md5sum(target))
  unlink(target)
  got <- mget(names(steps), envir = clock, ifnotfound = list(NA_real_))
  data.frame(workers = n, rep = rep, call = elapsed - clock$apart, as.data.frame(got), md5 = md5)
}

rows <- list()
for (n in sort(workerCounts, decreasing = TRUE)) {
  if (n == 1L) future::plan(future::sequential) else {
    future::plan(future::multisession, workers = n)
    invisible(warmWorkers(n))
  }
  for (rep in seq_len(reps)) {
    measureApart <- rep == reps
    rows[[length(rows) + 1L]] <- runOnce(n, rep)
    if (measureApart) {
      cat(sprintf("\n%d workers: the pieces (%.0f MB) apart, seconds:\n", n, apart[["MB"]]))
      print(round(apart[names(apart) != "MB"], 3))
    }
  }
  future::plan(future::sequential)
}
results <- do.call(rbind, rows)
results$header <- results$join - results$copy - results$tables
results$`read-back` <- results$place - results$check - results$rename

cat("\n## every run (seconds)\n")
print(results, row.names = FALSE, digits = 3)
shown <- c("call", "finish", "pieces", "join", "header", "copy", "tables", "check", "rename", "read-back", "close",
           intersect("overlapped", names(results)))
medians <- aggregate(results[shown], results["workers"], median)
cat(sprintf("\n## medians of %d (seconds), nproc %d\n", reps, cores))
print(t(medians), digits = 3)
cat("\nmd5 of the outputs:", paste(unique(results$md5), collapse = " "), "\n")
unlink(workDir, recursive = TRUE)
