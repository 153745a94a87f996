# A cold plan's first call against a warm call, and where a fresh worker's
# first batch spends its time. tiledGaussianBlur() of the 8192 x 8192 LZW
# GeoTIFF of doubles at sigma 4 (bench/common.R's inputFile()), reflect
# border, into an uncompressed GeoTIFF, under plan(multisession, workers =
# 8) set just before the first call in a fresh R process (quilvane and
# terra loaded in the session before the plan).
#
#   flock /work/bench.lock taskset -c 0-8 Rscript bench/cold-start.R [LIB ...]
#
# Each round runs, for each library given (R_LIBS=LIB:$R_LIBS; without
# one, the library path as it is), a fresh Rscript that times the first
# call (cold) and then the same call again (warm), and a fresh Rscript that
# takes each phase of a fresh worker's start apart, with timestamps taken
# inside the workers. Libraries take turns within each round, so that two
# builds are compared in one run; medians of the rounds
# (QUILVANE_BENCH_REPS, default 3). QUILVANE_BENCH_WORKERS (8),
# QUILVANE_BENCH_SIZE (8192) and QUILVANE_BENCH_OUTPUT=lzw (an LZW GeoTIFF,
# terra's default, in place of the uncompressed one) change the case.
args <- commandArgs(TRUE)
script <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1]))
source(file.path(dirname(script), "common.R"))
workers <- as.integer(Sys.getenv("QUILVANE_BENCH_WORKERS", "8"))
size <- as.integer(Sys.getenv("QUILVANE_BENCH_SIZE", "8192"))
compressed <- identical(Sys.getenv("QUILVANE_BENCH_OUTPUT"), "lzw")

now <- function() as.numeric(Sys.time())

# ---- child: the cold call, then the warm one ----------------------------------------
callChild <- function() {
  suppressPackageStartupMessages({
    library(quilvane)
    library(future)
  })
  terra::terraOptions(progress = 0)
  input <- inputFile(size)
  work <- tempfile("cold-start-", tmpdir = dirname(input))
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE))
  # Every future the engine creates, with the session's time just before
  # and after its creation.
  made <- new.env()
  made$list <- list()
  trace("workerFuture", where = asNamespace("quilvane"), print = FALSE,
        tracer = quote({
          assign("before", as.numeric(Sys.time()), envir = globalenv())
          assign("what", if (is.character(fun)) fun else if (identical(fun, get("runBatch", envir = asNamespace("quilvane")))) {
            "runBatch"
          } else "other", envir = globalenv())
        }),
        exit = quote({
          made <- get("made", envir = globalenv())
          made$list[[length(made$list) + 1L]] <- list(f = returnValue(), before = get("before", envir = globalenv()),
                                                      after = as.numeric(Sys.time()),
                                                      what = get("what", envir = globalenv()))
        }))
  assign("made", made, envir = globalenv())
  planStart <- now()
  plan(multisession, workers = workers)
  planEnd <- now()
  call <- function(target) {
    made$list <- list()
    start <- now()
    reader <- terraReader(input)
    writer <- if (compressed) {
      terraWriter(target, like = reader, datatype = "FLT8S")
    } else {
      terraWriter(target, like = reader, datatype = "FLT8S", gdal = "COMPRESS=NONE")
    }
    tiledGaussianBlur(reader, 4, border = "reflect", output = writer)
    end <- now()
    timeline(made$list, start, end)
  }
  cold <- call(file.path(work, "cold.tif"))
  warm <- call(file.path(work, "warm.tif"))
  plan(sequential)
  same <- identical(unname(terra::values(terra::rast(file.path(work, "cold.tif")))),
                    unname(terra::values(terra::rast(file.path(work, "warm.tif")))))
  c(plan = planEnd - planStart, prefix(cold, "cold."), prefix(warm, "warm."), same = same)
}

prefix <- function(x, p) stats::setNames(x, paste0(p, names(x)))

# A call's figures from its batches' futures: the elapsed time; the time
# until the first batch went out; per worker, its first batch's start
# (after the globals are unpacked and the packages loaded) and its duration
# against the median duration of the later ones; the batches' count, the
# time the session spent creating them and the size of the first one's
# globals; the warm-ups' count and their median time in the workers.
timeline <- function(futures, start, end) {
  warmUps <- Filter(function(m) identical(m$what, "warmWorker") && !is.null(m$f$result), futures)
  warmUpTime <- vapply(warmUps, function(m) as.numeric(m$f$result$finished) - as.numeric(m$f$result$started), 0)
  futures <- Filter(function(m) identical(m$what, "runBatch"), futures)
  kept <- Filter(function(m) !is.null(m$f$result), futures)
  created <- vapply(kept, function(m) m$after - m$before, 0)
  started <- vapply(kept, function(m) as.numeric(m$f$result$started), 0)
  finished <- vapply(kept, function(m) as.numeric(m$f$result$finished), 0)
  sent <- vapply(kept, function(m) m$before, 0)
  worker <- vapply(kept, function(m) as.character(m$f$result$session_uuid %||% NA), "")
  first <- !duplicated(worker)
  duration <- finished - started
  globals <- if (length(futures) > 0L && !is.null(futures[[1]]$f$globals)) {
    length(serialize(futures[[1]]$f$globals, NULL))
  } else NA
  c(elapsed = end - start, firstSent = if (length(sent)) min(sent) - start else NA,
    firstStart = if (any(first)) stats::median(started[first] - sent[first]) else NA,
    firstBatch = if (any(first)) stats::median(duration[first]) else NA,
    laterBatch = if (any(!first)) stats::median(duration[!first]) else NA,
    futures = length(kept), creating = sum(created), globalsKB = globals / 1024,
    workersSeen = length(unique(worker)), warmUps = length(warmUps),
    warmUpTime = if (length(warmUps)) stats::median(warmUpTime) else 0)
}

`%||%` <- function(x, y) if (is.null(x)) y else x

# ---- child: a fresh worker's start, phase by phase ----------------------------------
phasesChild <- function() {
  suppressPackageStartupMessages({
    library(quilvane)
    library(future)
  })
  terra::terraOptions(progress = 0)
  input <- inputFile(size)
  plan(multisession, workers = workers)
  # One future per worker, all at once, without packages: each phase
  # timed inside the worker. The second open and read of the same band are
  # what every later batch pays.
  phases <- lapply(seq_len(workers), function(i) future({
    t <- c(start = as.numeric(Sys.time()))
    loadNamespace("quilvane")
    t["quilvane"] <- as.numeric(Sys.time())
    loadNamespace("terra")
    t["terra"] <- as.numeric(Sys.time())
    ref <- quilvane::terraReader(input)$source$ref
    t["reader"] <- as.numeric(Sys.time())
    for (pass in 1:2) {
      handle <- quilvane:::openSource(ref)
      t[paste0("open", pass)] <- as.numeric(Sys.time())
      rows <- quilvane:::readWindow(handle, seq_len(256), seq_len(ref$ncol), byRow = TRUE)
      t[paste0("read", pass)] <- as.numeric(Sys.time())
      handle$close()
    }
    c(t, pid = Sys.getpid())
  }, seed = NULL, packages = NULL, globals = list(input = input)))
  sent <- now()
  stamps <- do.call(rbind, lapply(phases, value))
  # future's own cost per future on a warm worker: the round trip of a
  # trivial one.
  trips <- vapply(seq_len(25), function(i) {
    t0 <- now()
    value(future(NULL, seed = NULL))
    now() - t0
  }, 0)[-(1:5)]
  plan(sequential)
  step <- function(a, b) stats::median(stamps[, b] - stamps[, a])
  c(reachWorker = stats::median(stamps[, "start"] - sent), loadQuilvane = step("start", "quilvane"),
    loadTerra = step("quilvane", "terra"), terraReader = step("terra", "reader"),
    firstOpen = step("reader", "open1"), firstRead = step("open1", "read1"),
    laterOpen = step("read1", "open2"), laterRead = step("open2", "read2"),
    roundTrip = stats::median(trips), distinctWorkers = length(unique(stamps[, "pid"])))
}

# ---- driver -------------------------------------------------------------------------
if (length(args) >= 1L && args[1] == "--child") {
  figures <- if (args[2] == "call") callChild() else phasesChild()
  cat(paste(names(figures), sprintf("%.6g", figures), sep = "=", collapse = " "), "\n")
  quit(save = "no")
}

libs <- if (length(args) > 0L) normalizePath(args) else ""
reps <- as.integer(Sys.getenv("QUILVANE_BENCH_REPS", "3"))
cat(sprintf("nproc %d; affinity %s; %s; commit %s; %d workers, %d^2, %s output\n", length(parallel::mcaffinity()),
            paste(range(parallel::mcaffinity()), collapse = "-"), format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
            tryCatch(system2("git", c("-C", dirname(script), "rev-parse", "--short", "HEAD"), stdout = TRUE),
                     error = function(e) "?"), workers, size, if (compressed) "LZW" else "uncompressed"))
invisible(inputFile(size))
runChild <- function(lib, kind) {
  env <- if (nzchar(lib)) paste0("R_LIBS=", paste(c(lib, Sys.getenv("R_LIBS")), collapse = ":")) else character(0)
  out <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(script), "--child", kind), stdout = TRUE, env = env)
  line <- out[length(out)]
  pairs <- strsplit(strsplit(trimws(line), " ")[[1]], "=")
  stats::setNames(as.numeric(vapply(pairs, `[`, "", 2)), vapply(pairs, `[`, "", 1))
}
results <- list()
for (round in seq_len(reps)) {
  for (lib in libs) {
    label <- if (nzchar(lib)) basename(lib) else "R_LIBS"
    for (kind in c("call", "phases")) {
      figures <- runChild(lib, kind)
      cat(sprintf("round %d %s %s: %s\n", round, label, kind,
                  paste(names(figures), signif(figures, 3), sep = "=", collapse = " ")))
      results[[length(results) + 1L]] <- data.frame(label = label, kind = kind, name = names(figures),
                                                    value = figures, round = round)
    }
  }
}
all <- do.call(rbind, results)
cat("\nmedians of", reps, "rounds\n")
for (kind in c("call", "phases")) {
  part <- all[all$kind == kind, ]
  medians <- stats::aggregate(value ~ name + label, part, stats::median)
  wide <- stats::reshape(medians, idvar = "name", timevar = "label", direction = "wide")
  wide <- wide[match(unique(part$name), wide$name), ]
  names(wide) <- sub("^value[.]", "", names(wide))
  print(wide, row.names = FALSE, digits = 4)
  cat("\n")
}
calls <- all[all$kind == "call", ]
for (label in unique(calls$label)) {
  cold <- calls$value[calls$label == label & calls$name == "cold.elapsed"]
  warm <- calls$value[calls$label == label & calls$name == "warm.elapsed"]
  cat(sprintf("%s: cold %s s, warm %s s; cold / warm per round %s, median %.2f\n", label,
              paste(sprintf("%.2f", cold), collapse = "/"), paste(sprintf("%.2f", warm), collapse = "/"),
              paste(sprintf("%.2f", cold / warm), collapse = "/"), stats::median(cold / warm)))
}
