# Futures of a tiled run: what the plan can do, how many workers it has,
# creating one future per batch and scheduling them.
#
# The engine branches on two capabilities of the plan only:
#   "sequential": futures would be evaluated in this session one at a time
#              (sequential), so batches run directly, without futures;
#   "forked":  workers are forks of this session and share its memory
#              (multicore), so in-memory matrices are reached through
#              `tileRegistry` instead of being sent;
# every other plan ("workers") gets descriptions of portable sources and
# sinks, and the calling session reads the other sources and sends their
# bands, one band per future.

planCapability <- function() {
  strategy <- future::plan()
  if (inherits(strategy, c("sequential", "uniprocess"))) return("sequential")
  if (inherits(strategy, "multicore") && future::supportsMulticore()) return("forked")
  "workers"
}

batchesPerWorker <- function() getOption("quilvane.batchesPerWorker", 4L)

workerCount <- function() {
  workers <- future::nbrOfWorkers()
  if (is.finite(workers)) max(1L, as.integer(workers)) else 32L
}

# In-memory matrices that forked workers read during a run, under ids that
# the futures carry instead of the data (future applies its limit on the
# size of globals to forked workers too). Entries live for one call.
tileRegistry <- new.env(parent = emptyenv())

registerMatrix <- function(x) {
  id <- sprintf("m%d.%d", Sys.getpid(), length(ls(tileRegistry, all.names = TRUE)) + 1L)
  while (exists(id, envir = tileRegistry, inherits = FALSE)) id <- paste0(id, "+")
  assign(id, x, envir = tileRegistry)
  id
}

# A future of the current plan that calls fun(args) with package functions
# and small arguments as its only globals. seed = NULL: the kernels draw no
# random numbers, but the RNG scope of the routines seeds R's generator in a
# fresh worker, which the check of seed = FALSE would report as random
# number use.
# The call names its arguments by symbols (fun(arg1, arg2, ...)), so that a
# call recorded with an error does not hold their values. An interrupt in
# the worker ends the call with an error (R/tile-interrupt.R).
workerFuture <- function(fun, args) {
  names(args) <- paste0("arg", seq_along(args))
  call <- as.call(c(quote(interruptsAsErrors), quote(fun), lapply(names(args), as.name)))
  trackFuture(future::future(call, substitute = FALSE,
                             globals = c(list(interruptsAsErrors = interruptsAsErrors, fun = fun), args),
                             packages = "quilvane", seed = NULL, lazy = FALSE))
}

# Runs launch(k) for the batches k = 1, 2, ... and hands each batch's value
# to collect(k, value) as it arrives and to harvest(k, value) in batch
# order. A future is created only while fewer futures than `workers` are
# unresolved, so that creating one never waits inside future for a free
# worker (which polls there, at the calling session's expense); finished
# futures are collected as they resolve, and at most `capacity` batches are
# launched ahead of the next one to harvest, which bounds what is held for
# in-order harvesting.
# When a batch fails (its error, or its worker lost), onFailure() is called
# once, nothing more is launched, and every future already launched is
# waited for, collecting those that still end well, so that no worker is
# busy with this run afterwards; the value is then the first failure, and
# NULL when every batch ended well. An interrupt calls onFailure(), waits
# a bounded time for the launched futures (settleInterrupted()), and the
# value is then an "interrupt" condition.
scheduleFutures <- function(nBatches, launch, harvest, workers, capacity = 2L * workers,
                            collect = function(k, value) NULL, onFailure = function() NULL) {
  running <- list()
  collected <- list()
  launched <- 0L
  harvested <- 0L
  failure <- NULL
  completed <- FALSE
  on.exit(if (!completed) {
    if (is.null(failure)) try(onFailure(), silent = TRUE)
    for (f in running) try(future::value(f), silent = TRUE)
  })
  # resolved() fails where the worker was lost; value() then tells why.
  isResolved <- function(f, ...) tryCatch(future::resolved(f, ...), error = function(e) TRUE)
  take <- function(key) {
    f <- running[[key]]
    # A forked worker that died makes parallel warn that it delivered no
    # result, besides future's error: the error says it all. The future
    # stays among the running until its value is in, so that an interrupt
    # meanwhile settles it too.
    outcome <- withCallingHandlers(tryCatch(future::value(f), error = function(e) e), warning = function(w) {
      if (grepl("did not deliver a result", conditionMessage(w), fixed = TRUE)) invokeRestart("muffleWarning")
    })
    running[[key]] <<- NULL
    if (inherits(outcome, "error")) return(fail(outcome))
    suspendInterrupts(collect(as.integer(key), outcome))
    if (is.null(failure)) collected[key] <<- list(outcome)
  }
  fail <- function(e) {
    if (is.null(failure)) {
      failure <<- e
      onFailure()
    }
  }
  # An interrupt here, or in a worker, ends the run after a bounded wait
  # instead of value() on futures whose workers may never answer.
  interrupt <- tryCatch({
    while (harvested < nBatches && is.null(failure)) {
      while (is.null(failure) && launched < nBatches && length(running) < workers && launched - harvested < capacity) {
        launched <- launched + 1L
        # Creating a future fails too when the worker it goes to was lost
        # (future does not start a new one in place of a dead cluster node).
        f <- tryCatch(launch(launched), error = function(e) e)
        if (inherits(f, "error")) fail(f) else running[[as.character(launched)]] <- f
      }
      if (length(running) == 0L) break
      # Balanced batches launched in order usually finish in order: the
      # others are looked at only while the oldest is still running, and
      # when none has finished, the oldest is waited for without spending
      # CPU time, in resolved(), whose wait ends as soon as the answer
      # arrives: unlike value(), an interrupt there leaves nothing half read.
      # The looks themselves do not wait (timeout 0: future's default waits
      # 10 ms on every unfinished future), and the wait on the oldest lasts
      # 50 ms at a time, so that a worker whose batch ends out of order is
      # given its next one within that time.
      ready <- if (isResolved(running[[1L]], timeout = 0)) names(running)[1L] else {
        names(running)[vapply(running, isResolved, logical(1), timeout = 0)]
      }
      if (length(ready) == 0L) {
        waited <- Sys.time()
        if (isResolved(running[[1L]], timeout = 0.05)) {
          ready <- names(running)[1L]
        } else if (difftime(Sys.time(), waited, units = "secs") < 0.025) {
          # A kind of future whose resolved() does not wait (batchtools').
          Sys.sleep(0.05)
        }
      }
      for (key in ready) take(key)
      while (is.null(failure) && !is.null(collected[[as.character(harvested + 1L)]])) {
        key <- as.character(harvested + 1L)
        outcome <- collected[[key]]
        collected[[key]] <- NULL
        harvested <- harvested + 1L
        harvest(harvested, outcome)
      }
    }
    if (inherits(failure, "quilvane_worker_interrupted")) stop(failure)
    for (key in names(running)) take(key)
    NULL
  }, interrupt = identity, quilvane_worker_interrupted = identity)
  if (!is.null(interrupt)) {
    completed <- TRUE
    failure <- settleInterrupted(interrupt, running, onFailure = if (is.null(failure)) onFailure else function() NULL,
                                 collect = function(key, value) collect(as.integer(key), value))
  }
  completed <- TRUE
  failure
}
