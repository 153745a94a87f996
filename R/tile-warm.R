# Warming a plan's workers before the first batch of a run, and naming the
# package's functions that the futures call instead of sending them.
#
# A fresh worker of a multisession or cluster plan (or one of mirai's
# daemons) has loaded nothing. Its first batch loads this package, then
# terra when it opens a raster, and runs terra's R code for the first time:
# about 4 s with 8 workers starting at once (terra's namespace alone: the
# classes of its C++ modules), against 0.2-0.25 s for a batch on a warm
# worker (bench/cold-start.R). The engine cannot make that load cheaper,
# but it can start it sooner: as the run begins, before the store, the
# sink's begin and its probe of the write options, one future per free
# worker loads the package and opens each source the workers read, reading
# one cell, and the scheduler gives a worker its first batch once that
# worker's warm-up has ended. A plan is warmed once (its strategy and its
# workers are remembered), and again after a run that did not finish (its
# workers may have been ended and started afresh). A warm-up that fails, or whose worker is
# lost, is no error: it is skipped, and the batch sent to that worker then
# meets whatever made it fail.

warmedPlan <- new.env(parent = emptyenv())

# Launches the warm-ups of the run's plan, when its workers persist from
# one future to the next (socket clusters, multisession, mirai's daemons;
# not batchtools' jobs nor callr's processes, which start afresh for every
# future) and it has not been warmed yet. Returns the futures launched,
# which the scheduler counts as occupying their workers until they end.
launchWarmUps <- function(run) {
  if (run$capability != "workers" || nrow(run$batches) == 0L) return(list())
  strategy <- future::plan()
  if (!inherits(strategy, c("cluster", "mirai_cluster"))) return(list())
  key <- list(strategy = strategy, backend = planBackend())
  if (identical(warmedPlan$key, key)) return(list())
  warmedPlan$key <- key
  # Launching a future when no worker is free would wait for one, inside
  # future, so only the free workers are warmed.
  free <- tryCatch(as.integer(future::nbrOfFreeWorkers()), error = function(e) 0L)
  n <- min(run$workers, if (length(free) == 1L && !is.na(free)) free else 0L)
  refs <- Filter(Negate(is.null), lapply(run$inputs[setdiff(names(run$inputs), run$shipped)], function(source) {
    if (source$access == "portable" && !inherits(source$ref, "quilvane_read_function")) source$ref
  }))
  futures <- lapply(seq_len(n), function(i) {
    tryCatch(workerFuture("warmWorker", list(refs, run$byRow)), error = function(e) NULL)
  })
  Filter(Negate(is.null), futures)
}

# Forgets that the plan was warmed, so that the next run warms it again.
forgetWarmedPlan <- function() {
  warmedPlan$key <- NULL
  invisible(NULL)
}

# The plan's workers, where future keeps them apart from its strategy
# (future 1.40 on): the same plan set again after another one keeps its
# strategy but starts new workers. Earlier versions give every plan() call
# a strategy of its own.
planBackend <- function() {
  if (identical(futureWorkersPath(), "backend")) tryCatch(future::plan("backend"), error = function(e) NULL)
}

# In a worker: opens each source and reads its first cell, as a batch
# reads, and closes it. Whatever fails or warns here is left for the
# batches, which say it where it matters.
warmWorker <- function(refs, byRow = FALSE) {
  for (ref in refs) {
    try(silent = TRUE, suppressWarnings(suppressMessages({
      handle <- openSource(ref)
      tryCatch(readWindow(handle, 1L, 1L, byRow = byRow), finally = handle$close())
    })))
  }
  invisible(NULL)
}

# Whether a warm-up has ended (NA while it runs), taking its value so that
# future counts its worker free: TRUE when it ended well, FALSE when it
# failed.
warmUpEnded <- function(f, timeout = 0) {
  if (!suppressWarnings(isResolvedFuture(f, timeout = timeout))) return(NA)
  !inherits(tryCatch(suppressWarnings(future::value(f)), error = identity), "error")
}

# future 1.8x takes the value of a failed future again before it gives the
# future's worker the next one, and warns of the failure then: after a
# warm-up that failed, that warning is the warm-up's, which is skipped.
launchAfterWarmUpFailure <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    if (startsWith(conditionMessage(w), "[FUTURE BACKEND FAILURE]")) invokeRestart("muffleWarning")
  })
}

# The name under which this package's namespace holds function `f`, or
# NULL: a future calls such a function by its name in the worker, which
# has the package loaded, instead of carrying its code (20 kB for
# runBatch(), and about 2.4 ms more per future for the package's functions
# of a batch; bench/cold-start.R).
packageFunctionName <- function(f) {
  ns <- topenv(environment(packageFunctionName))
  if (!is.function(f) || !identical(environment(f), ns)) return(NULL)
  for (name in ls(ns, all.names = TRUE)) {
    if (identical(get(name, envir = ns), f)) return(name)
  }
  NULL
}

# A function of the package given by its name, or the function itself.
packageFunction <- function(f) {
  if (is.character(f)) get(f, envir = topenv(environment(packageFunction))) else f
}
