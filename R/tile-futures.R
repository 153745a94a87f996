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

# A future of the current plan that calls fun(args) with small arguments
# as its only globals. `fun` is a function, or the name of one of this
# package's functions, which the worker then takes from its own copy of the
# package instead of receiving its code (as it takes interruptsAsErrors()).
# seed = NULL: the kernels draw no random numbers, but the RNG scope of the
# routines seeds R's generator in a fresh worker, which the check of seed =
# FALSE would report as random number use.
# The call names its arguments by symbols (fun(arg1, arg2, ...)), so that a
# call recorded with an error does not hold their values. An interrupt in
# the worker ends the call with an error (R/tile-interrupt.R). A future of a
# step of the finish names its `step`, for the tests' pause at it
# (pauseAtStep()). The worker learns where it comes from (workerOrigin():
# whether it is a fork, where it notes its process while it computes).
workerFuture <- function(fun, args, step = NULL) {
  pause <- getOption("quilvane.pauseAt")
  if (!is.null(step) && is.list(pause) && identical(pause$step, step)) {
    args <- c(list(pause, packageFunction(fun)), args)
    fun <- pausedCall
  }
  names(args) <- paste0("arg", seq_along(args))
  call <- as.call(c(quote(interruptsAsErrors), quote(fun), lapply(names(args), as.name), list(worker = quote(worker))))
  lookups <- c(list(quote(interruptsAsErrors <- get("interruptsAsErrors", envir = asNamespace("quilvane")))),
               if (is.character(fun)) list(bquote(fun <- get(.(fun), envir = asNamespace("quilvane")))))
  worker <- workerOrigin(forked = identical(planCapability(), "forked"))
  globals <- c(list(worker = worker), if (!is.character(fun)) list(fun = fun), args)
  expr <- as.call(c(list(quote(`{`)), lookups, list(call)))
  trackFuture(future::future(expr, substitute = FALSE, globals = globals, packages = "quilvane", seed = NULL,
                             lazy = FALSE))
}

# The name under which this package's namespace holds function `f`, or
# NULL. A future calls such a function by its name in the worker, which has
# the package loaded, instead of carrying its code: 20 kB for runBatch(),
# and about 2.4 ms more per future for the package's functions of a batch
# (bench/cold-start.R). One look through the namespace, about 1 ms, once
# per run.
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

# Given the first future of a run: when Ctrl-C cannot end this plan's
# workers (a socket cluster with workers on other machines, mirai's
# daemons elsewhere), a message says so, once for the plan. A worker on
# this machine is ended after an interrupt whatever the plan
# (restartWorkers()).
tellUninterruptible <- function(f) {
  where <- if (inherits(f, "ClusterFuture")) {
    hosts <- unique(vapply(clusterNodes(f), function(node) as.character(node$host %||% "localhost")[1], character(1)))
    remote <- setdiff(hosts, c("localhost", "127.0.0.1", "::1", Sys.info()[["nodename"]]))
    if (length(remote) > 0L) sprintf("its workers on %s", paste(remote, collapse = ", "))
  } else if (isMiraiFuture(f) && !miraiDaemonsLocal()) {
    "mirai's daemons that are not on this machine"
  }
  strategy <- future::plan()
  if (is.null(where) || identical(uninterruptibleTold$plan, strategy)) return(invisible(FALSE))
  uninterruptibleTold$plan <- strategy
  message(sprintf(paste0("Ctrl-C cannot end %s: an interrupted run keeps its finished bands, ",
                         "but those workers go on with the batch they have until it ends"), where))
  invisible(TRUE)
}

uninterruptibleTold <- new.env(parent = emptyenv())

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
  schedule <- newSchedule(nBatches, launch, harvest, workers, capacity, collect, onFailure)
  clearBusyWorkers()
  on.exit(if (!schedule$completed) abandonSchedule(schedule))
  # An interrupt here, or in a worker, ends the run after a bounded wait
  # instead of value() on futures whose workers may never answer.
  interrupt <- tryCatch(runSchedule(schedule), interrupt = identity, quilvane_worker_interrupted = identity)
  if (!is.null(interrupt)) {
    schedule$completed <- TRUE
    schedule$failure <- settleInterrupted(interrupt, schedule$running,
                                          onFailure = if (is.null(schedule$failure)) onFailure else function() NULL,
                                          collect = function(key, value) collect(as.integer(key), value))
  }
  schedule$completed <- TRUE
  schedule$failure
}

# The scheduler's state, one environment that its steps share: the
# futures running (a list keyed by batch number, in launch order), the
# values collected and not yet harvested (keyed likewise), the counts of
# batches launched and harvested, the first failure, and whether the
# schedule ended as it should (otherwise its exit abandons it).
newSchedule <- function(nBatches, launch, harvest, workers, capacity, collect, onFailure) {
  schedule <- new.env(parent = emptyenv())
  schedule$nBatches <- nBatches
  schedule$launch <- launch
  schedule$harvest <- harvest
  schedule$workers <- workers
  schedule$capacity <- capacity
  schedule$collect <- collect
  schedule$onFailure <- onFailure
  schedule$running <- list()
  schedule$collected <- list()
  schedule$launched <- 0L
  schedule$harvested <- 0L
  schedule$failure <- NULL
  schedule$completed <- FALSE
  schedule
}

# Launches, collects and harvests until every batch is harvested or a batch
# failed, then waits for the futures still running; NULL, or the failure
# of a worker that was interrupted, raised as an error.
runSchedule <- function(schedule) {
  while (schedule$harvested < schedule$nBatches && is.null(schedule$failure)) {
    launchWhileFree(schedule)
    if (length(schedule$running) == 0L) break
    for (key in readyFutures(schedule)) takeFuture(schedule, key)
    harvestInOrder(schedule)
  }
  if (inherits(schedule$failure, "quilvane_worker_interrupted")) stop(schedule$failure)
  for (key in names(schedule$running)) {
    awaitOrAbandon(schedule$running[[key]])
    takeFuture(schedule, key)
  }
  NULL
}

# Launches the next batches while a worker is free and the batches held for
# in-order harvesting stay within the capacity.
launchWhileFree <- function(schedule) {
  while (is.null(schedule$failure) && schedule$launched < schedule$nBatches &&
         length(schedule$running) < schedule$workers &&
         schedule$launched - schedule$harvested < schedule$capacity) {
    schedule$launched <- schedule$launched + 1L
    # Creating a future fails too when the worker it goes to was lost
    # (future does not start a new one in place of a dead cluster node).
    f <- tryCatch(schedule$launch(schedule$launched), error = function(e) e)
    if (inherits(f, "error")) failSchedule(schedule, f) else schedule$running[[as.character(schedule$launched)]] <- f
  }
}

# The keys of the running futures that have finished.
# Balanced batches launched in order usually finish in order: the others
# are looked at only while the oldest is still running, and when none has
# finished, the oldest is waited for without spending CPU time, in
# resolved(), whose wait ends as soon as the answer arrives: unlike value(),
# an interrupt there leaves nothing half read. The looks themselves do not
# wait (timeout 0: future's default waits 10 ms on every unfinished
# future), and the wait on the oldest lasts 50 ms at a time, so that a
# worker whose batch ends out of order is given its next one within that
# time.
readyFutures <- function(schedule) {
  running <- schedule$running
  if (isResolvedFuture(running[[1L]], timeout = 0)) return(names(running)[1L])
  ready <- names(running)[vapply(running, isResolvedFuture, logical(1), timeout = 0)]
  if (length(ready) > 0L) return(ready)
  if (waitBriefly(running[[1L]])) names(running)[1L] else character(0)
}

# Waits up to 50 ms for future `f`, in resolved(); whether it has ended.
waitBriefly <- function(f) {
  waited <- Sys.time()
  if (isResolvedFuture(f, timeout = 0.05)) return(TRUE)
  # A kind of future whose resolved() does not wait (batchtools').
  if (difftime(Sys.time(), waited, units = "secs") < 0.025) Sys.sleep(0.05)
  FALSE
}

# resolved() fails where the worker was lost; value() then tells why.
isResolvedFuture <- function(f, ...) tryCatch(future::resolved(f, ...), error = function(e) TRUE)

# Takes the value of the finished future of batch `key`: an error fails the
# schedule, a value is collected, and kept for harvesting unless a batch
# has failed.
takeFuture <- function(schedule, key) {
  f <- schedule$running[[key]]
  noteEndedFork(f)
  # A forked worker that died makes parallel warn that it delivered no
  # result, besides future's error: the error says it all. The future
  # stays among the running until its value is in, so that an interrupt
  # meanwhile settles it too.
  outcome <- withCallingHandlers(tryCatch(future::value(f), error = function(e) e), warning = function(w) {
    if (grepl("did not deliver a result", conditionMessage(w), fixed = TRUE)) invokeRestart("muffleWarning")
  })
  schedule$running[[key]] <- NULL
  if (inherits(outcome, "error")) return(failSchedule(schedule, outcome))
  suspendInterrupts(schedule$collect(as.integer(key), outcome))
  if (is.null(schedule$failure)) schedule$collected[key] <- list(outcome)
}

# The first failure is kept, and onFailure() called for it alone.
failSchedule <- function(schedule, e) {
  if (is.null(schedule$failure)) {
    schedule$failure <- e
    schedule$onFailure()
  }
}

# Harvests the collected batches that are next in batch order.
harvestInOrder <- function(schedule) {
  while (is.null(schedule$failure) && !is.null(schedule$collected[[as.character(schedule$harvested + 1L)]])) {
    key <- as.character(schedule$harvested + 1L)
    outcome <- schedule$collected[[key]]
    schedule$collected[[key]] <- NULL
    schedule$harvested <- schedule$harvested + 1L
    schedule$harvest(schedule$harvested, outcome)
  }
}

# A schedule left by an error of its own steps (a harvest that failed, say):
# onFailure() unless a batch failed already, and the futures launched are
# waited for, so that no worker is busy with this run afterwards.
abandonSchedule <- function(schedule) {
  if (is.null(schedule$failure)) try(schedule$onFailure(), silent = TRUE)
  for (f in schedule$running) try(future::value(f), silent = TRUE)
}

# Waits, in resolved(), for a future launched before a failure. mirai's
# dispatcher keeps a future that no daemon has taken for as long as no
# daemon is connected, which after lost daemons can be for ever: such a
# future is cancelled once mirai has had no daemon for a second, and its
# value() is then an error.
awaitOrAbandon <- function(f) {
  alone <- NULL
  repeat {
    waited <- Sys.time()
    if (isTRUE(tryCatch(future::resolved(f, timeout = 0.05), error = function(e) TRUE))) return(invisible(TRUE))
    if (difftime(Sys.time(), waited, units = "secs") < 0.025) Sys.sleep(0.05)
    if (!isMiraiFuture(f)) next
    if (miraiDaemonCount() > 0L) {
      alone <- NULL
    } else if (is.null(alone)) {
      alone <- Sys.time()
    } else if (difftime(Sys.time(), alone, units = "secs") > 1) {
      try(getExportedValue("future", "cancel")(f), silent = TRUE)
      return(invisible(FALSE))
    }
  }
}

# The value of a future launched outside the scheduler (a step of the
# finish), waited for as the scheduler waits: in resolved(), so that an
# interrupt meanwhile leaves nothing half read, and value() only once the
# answer is in. A lost worker is an error of class quilvane_worker_lost that
# says why, where the system tells (lostWorkerCause(); `dir` is where the
# future writes).
awaitValue <- function(f, dir = NULL) {
  repeat {
    waited <- Sys.time()
    if (isTRUE(tryCatch(future::resolved(f, timeout = 0.05), error = function(e) TRUE))) break
    # A kind of future whose resolved() does not wait.
    if (difftime(Sys.time(), waited, units = "secs") < 0.025) Sys.sleep(0.05)
  }
  noteEndedFork(f)
  withCallingHandlers(tryCatch(future::value(f), FutureError = function(e) stop(workerLost(e, dir))),
                      warning = function(w) {
    if (grepl("did not deliver a result", conditionMessage(w), fixed = TRUE)) invokeRestart("muffleWarning")
  })
}

# The error of a lost worker: future's account of it, without the size of
# the globals (which says nothing here), and why the worker ended where the
# system tells.
workerLost <- function(failure, dir = NULL) {
  text <- sub("[[:space:]]*The total size of the .*$", "", conditionMessage(failure))
  cause <- lostWorkerCause(text, dir)
  structure(class = c("quilvane_worker_lost", "error", "condition"),
            list(message = paste0("a worker was lost: ", if (!is.null(cause)) paste0(cause, "; future says: "), text),
                 call = NULL, parent = failure, cause = cause))
}

# Why a worker ended, where the system tells, or NULL:
# - a file under `dir` (where the run writes) that reached the file size
#   limit (ulimit -f), which local workers inherit from this session: the
#   system ends a process that writes past it with the signal SIGXFSZ;
# - the kernel's log of a process it ended for lack of memory, by the PID
#   that future names;
# - the exit status of that process while it has not been collected yet.
lostWorkerCause <- function(text, dir = NULL, limit = fileSizeLimit(), kernelLog = NULL) {
  files <- character(0)
  sizes <- numeric(0)
  tooLarge <- function(file) {
    sprintf(paste0("File too large: %s reached the file size limit of %.0f bytes (ulimit -f), which the workers ",
                   "inherit, and the system ends a process that writes past it (signal SIGXFSZ)"), file, limit)
  }
  if (is.finite(limit) && !is.null(dir) && dir.exists(dir)) {
    files <- list.files(dir, recursive = TRUE, full.names = TRUE, all.files = TRUE)
    sizes <- file.size(files)
    full <- files[!is.na(sizes) & sizes >= limit]
    if (length(full) > 0L) return(tooLarge(full[1]))
  }
  # future 1.3x writes "PID 123", future 1.8x "pid 123".
  pid <- suppressWarnings(as.integer(sub("^.*PID ([0-9]+).*$", "\\1", text, ignore.case = TRUE)))
  if (!grepl("PID [0-9]+", text, ignore.case = TRUE) || is.na(pid)) return(NULL)
  if (is.null(kernelLog)) kernelLog <- readKernelLog()
  killed <- grep(sprintf("[Kk]illed process %d [(]", pid), kernelLog, value = TRUE)
  if (length(killed) > 0L) {
    return(sprintf("the system ended the worker (PID %d) for lack of memory (signal SIGKILL): %s", pid,
                   trimws(sub("^\\[[^]]*\\][[:space:]]*", "", killed[length(killed)]))))
  }
  noted <- endedForks[[as.character(pid)]]
  if (!is.null(noted)) rm(list = as.character(pid), envir = endedForks)
  signal <- noted %||% exitSignal(pid)
  # A write at an offset past the limit ends the worker before the file
  # grows to it (workers that copy pieces into one file write at their
  # offsets): the file is then the largest one being written.
  if (identical(signal, "SIGXFSZ") && any(!is.na(sizes))) return(tooLarge(files[which.max(sizes)]))
  if (!is.na(signal)) return(sprintf("the worker (PID %d) was ended by the signal %s", pid, signal))
  NULL
}

# This process's file size limit in bytes (Inf without one, or where it
# cannot be read).
fileSizeLimit <- function() {
  limits <- tryCatch(suppressWarnings(readLines("/proc/self/limits", warn = FALSE)), error = function(e) character(0))
  line <- grep("^Max file size", limits, value = TRUE)
  if (length(line) != 1L) return(Inf)
  soft <- strsplit(trimws(sub("^Max file size", "", line)), "[[:space:]]+")[[1]][1]
  if (identical(soft, "unlimited")) Inf else suppressWarnings(as.numeric(soft)) %||% Inf
}

# The kernel's messages, where this process may read them (dmesg), or none.
readKernelLog <- function() {
  if (!nzchar(Sys.which("dmesg"))) return(character(0))
  tryCatch(suppressWarnings(system2("dmesg", stdout = TRUE, stderr = FALSE)), error = function(e) character(0))
}

# The signal that ended process `pid`, while its exit status waits to be
# collected (a zombie: /proc/<pid>/stat gives the status in its 52nd
# field), as the name of tools' constant, or "signal <n>"; NA otherwise.
exitSignal <- function(pid) {
  fields <- procStat(pid)
  if (length(fields) < 50L || fields[1] != "Z") return(NA_character_)
  signal <- suppressWarnings(as.integer(fields[50])) %% 128L
  if (is.na(signal) || signal == 0L) return(NA_character_)
  signalName(signal)
}

# A forked worker that died stays a zombie, which holds its exit status,
# until parallel collects it, which value() does without keeping the
# status: the signal is noted before value(), by PID, for
# lostWorkerCause().
endedForks <- new.env(parent = emptyenv())

noteEndedFork <- function(f) {
  pid <- forkPid(f)
  if (is.null(pid)) return(invisible(NULL))
  # A dying fork closes its pipe before the kernel makes it a zombie: on a
  # busy machine a worker whose future has just resolved may still be
  # running its exit (state R or D) for a moment, and gets up to a second
  # to become a zombie. A live fork blocked in sending a large answer
  # sleeps (state S) and is not waited for.
  deadline <- Sys.time() + 1
  while (processState(pid) %in% c("R", "D") && Sys.time() < deadline) Sys.sleep(0.005)
  signal <- exitSignal(pid)
  if (!is.na(signal)) assign(as.character(pid), signal, envir = endedForks)
  invisible(NULL)
}

# Linux's numbers of the signals that end a process (/proc, read above, is
# Linux's too).
linuxSignals <- c(SIGHUP = 1L, SIGINT = 2L, SIGQUIT = 3L, SIGILL = 4L, SIGTRAP = 5L, SIGABRT = 6L, SIGBUS = 7L,
                  SIGFPE = 8L, SIGKILL = 9L, SIGUSR1 = 10L, SIGSEGV = 11L, SIGUSR2 = 12L, SIGPIPE = 13L,
                  SIGALRM = 14L, SIGTERM = 15L, SIGXCPU = 24L, SIGXFSZ = 25L)

signalName <- function(signal) {
  found <- names(linuxSignals)[linuxSignals == signal]
  if (length(found) > 0L) found[1] else sprintf("signal %d", signal)
}

# The state of process `pid` as /proc gives it ("R", "S", "Z", ...), NA
# when there is no such process.
processState <- function(pid) {
  fields <- procStat(pid)
  if (length(fields) == 0L) NA_character_ else fields[1]
}

# The fields of /proc/<pid>/stat after the command's name, from the state
# on; none when there is no such process.
procStat <- function(pid) {
  stat <- tryCatch(suppressWarnings(readLines(file.path("/proc", pid, "stat"), warn = FALSE)),
                   error = function(e) character(0))
  if (length(stat) != 1L) return(character(0))
  strsplit(trimws(sub("^.*[)]", "", stat)), "[[:space:]]+")[[1]]
}
