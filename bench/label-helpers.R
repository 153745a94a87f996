# Helpers of the label benchmarks (bench/labels.R, bench/labels-scale.R).

python <- "/usr/bin/python3"

# The command prefix of every Python peer: numpy's BLAS on one thread and,
# for that command alone, without this machine's OpenBLAS core-type
# settings, which slow a current numpy.
pythonCommand <- function() {
  c("-u", "OPENBLAS_CORETYPE", "-u", "OPENBLAS_L2_SIZE", "OPENBLAS_NUM_THREADS=1", "OMP_NUM_THREADS=1",
    "MKL_NUM_THREADS=1", python)
}

hasPythonModules <- function(modules) {
  file.exists(python) &&
    system2(python, c("-c", shQuote(paste("import", paste(modules, collapse = ", ")))),
            stdout = FALSE, stderr = FALSE) == 0
}

# Runs a Python peer; its lines of plain numbers are the timed repetitions.
runPython <- function(script, args) {
  out <- suppressWarnings(system2("env", c(pythonCommand(), shQuote(script), vapply(args, shQuote, "")),
                                  stdout = TRUE, stderr = TRUE))
  seconds <- as.numeric(grep("^[0-9.]+$", out, value = TRUE))
  if (length(seconds) == 0L) {
    cat("Python peer failed:", script, paste(args, collapse = " "), "\n", out, sep = "\n")
    return(list(seconds = NA_real_, notes = character(0)))
  }
  list(seconds = seconds, notes = sub("^# ", "", grep("^# ", out, value = TRUE)))
}

# The cores this process may run on, as taskset prints them.
affinity <- function(pid = Sys.getpid()) {
  sub(".*: ", "", suppressWarnings(system2("taskset", c("-cp", pid), stdout = TRUE)))
}

coreCount <- function(cores = affinity()) {
  sum(vapply(strsplit(strsplit(cores, ",")[[1]], "-"), function(r) {
    r <- as.integer(r)
    if (length(r) == 1L) 1L else r[2] - r[1] + 1L
  }, 0L))
}

# Pins this process (and so every peer it starts) to `cores`, by default
# QUILVANE_BENCH_CORES or else the first core it may run on.
pinTo <- function(cores = Sys.getenv("QUILVANE_BENCH_CORES", "")) {
  if (!nzchar(cores)) cores <- sub("[-,].*", "", affinity())
  system2("taskset", c("-cp", cores, Sys.getpid()), stdout = FALSE)
  affinity()
}

machineLine <- function() {
  cpu <- sub("^[^:]*: ", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1])
  sprintf("nproc %s of %d cores; taskset -c %s (%d); load %s; %s",
          system2("nproc", stdout = TRUE), parallel::detectCores(), affinity(), coreCount(),
          readLines("/proc/loadavg"), cpu)
}

# Times the cases in interleaved rounds: one untimed round first, then
# `reps` rounds of every case in turn. A case is a function returning NULL
# (timed here) or its own seconds (a Python peer that times itself).
# Returns a matrix, one row per round, one column per case.
timeRounds <- function(cases, reps, warm = TRUE) {
  one <- function(f) {
    gc(verbose = FALSE)
    start <- proc.time()[["elapsed"]]
    own <- f()
    if (is.numeric(own)) own else proc.time()[["elapsed"]] - start
  }
  if (warm) for (f in cases) invisible(one(f))
  times <- matrix(NA_real_, reps, length(cases), dimnames = list(NULL, names(cases)))
  for (r in seq_len(reps)) for (k in seq_along(cases)) times[r, k] <- one(cases[[k]])
  times
}

# One line per case: the median, the ratio to the first case, every round.
reportRounds <- function(title, times, note = machineLine()) {
  medians <- apply(times, 2, median)
  cat("\n##", title, "\n#", note, "\n")
  out <- data.frame(case = colnames(times), median_s = signif(medians, 3),
                    ratio_to_first = signif(medians / medians[1], 3),
                    rounds = apply(times, 2, function(x) paste(sprintf("%.3f", x), collapse = " ")))
  print(out, row.names = FALSE, right = FALSE)
  invisible(medians)
}

# The label table as the installed quilvane computes it: with the columns
# asked for where labelStats() takes `stats`, else its fixed columns.
tableTakesStats <- function() "stats" %in% names(formals(quilvane::labelStats))

hasRoutine <- function(name) {
  !inherits(tryCatch(getNativeSymbolInfo(name, "quilvane"), error = function(e) e), "error")
}

# A label image of square cells: a grid of cells of `side` pixels with
# `gap` background pixels between them, numbered 1..nCells in random
# order; grid places past nCells stay background.
squareCells <- function(rows, cols, side, gap, nCells) {
  pitch <- side + gap
  cellOf <- function(n) (seq_len(n) - 1L) %/% pitch
  inside <- function(n) ((seq_len(n) - 1L) %% pitch) < side & cellOf(n) < n %/% pitch
  gridRows <- rows %/% pitch
  gridCols <- cols %/% pitch
  if (gridRows * gridCols < nCells) stop("the grid holds fewer than nCells cells")
  ids <- matrix(sample.int(gridRows * gridCols), gridRows)
  ids[ids > nCells] <- 0L
  image <- matrix(0L, rows, cols)
  r <- inside(rows)
  k <- inside(cols)
  image[r, k] <- ids[cellOf(rows)[r] + 1L, cellOf(cols)[k] + 1L]
  image
}

# Peak and current resident memory of a process, MiB, from /proc.
processMemory <- function(pid = Sys.getpid()) {
  status <- readLines(sprintf("/proc/%d/status", pid))
  field <- function(name) {
    as.numeric(sub(sprintf("^%s:\\s+(\\d+) kB$", name), "\\1", grep(sprintf("^%s:", name), status, value = TRUE))) / 1024
  }
  c(peak = field("VmHWM"), current = field("VmRSS"))
}

# Sets a process's VmHWM back to its current resident size (as root, or
# for this process); FALSE where the kernel refuses.
resetPeak <- function(pid = Sys.getpid()) {
  tryCatch({
    writeLines("5", sprintf("/proc/%d/clear_refs", pid))
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
}
