# Interrupts of a tiled run: Ctrl-C returns to the prompt within seconds,
# leaves no worker computing, keeps what is finished, and leaves the plan's
# workers usable for the next call.
#
# Ctrl-C in a terminal sends SIGINT to the whole foreground process group:
# the calling session, and also the multisession and cluster workers that
# parallelly started on this machine, and the multicore forks. A worker of
# a socket cluster that is interrupted in the middle of a future drops it
# without an answer (parallel's worker loop catches the interrupt and waits
# for the next task), so that value() on that future waits for ever, and
# future collects it again before it gives the worker a new future: the
# next call hangs too. Two measures, one on each side:
#
# - in the worker, every future of a run calls its function through
#   interruptsAsErrors(), which turns an interrupt into an error: the future
#   then ends with an answer, at once;
# - in the calling session, an interrupt writes the run's stop file (for
#   workers that were not interrupted: they end at their next band), then
#   waits a bounded time for the launched futures through resolved() only,
#   never value() on a future that has not resolved. Futures that do not
#   resolve in time (their answer was lost, or a band takes longer), and
#   those whose connection failed, have their workers ended, and the plan
#   is set again, so that future starts new workers at the next future;
#   so is it when a worker of the cluster does not answer (clusterAnswers()).
#
# The run then ends with a condition of class "quilvane_run_interrupted"
# (and "interrupt", not "error": try() does not swallow it, as it does not
# swallow Ctrl-C), which says which bands are kept where and how to resume.

# Seconds that the calling session waits after an interrupt for launched
# futures to end before it ends their workers.
interruptGrace <- function() getOption("quilvane.interruptGrace", 3)

# terra's readers and writers look for interrupts themselves, inside
# R_ToplevelExec(), where R's handlers do not see them: some of them then
# fail ("[writeValues] interrupted"), and some return as if nothing had
# happened, leaving a piece short of its rows. So a batch, and the join of
# the pieces, run with interrupts held back, and a held interrupt takes
# effect at the points chosen for it: between bands (runBatch()) and at the
# end of the call. allowInterrupts(Sys.sleep(0)) takes a held interrupt
# there and then; merely leaving suspendInterrupts() leaves it for R's next
# look, which may be inside terra again.
interruptPoint <- function() allowInterrupts(Sys.sleep(0))

# In a worker: fun(...), with interrupts held back as above and an
# interrupt turned into an error, so that the future delivers an answer
# (see the top of this file). `worker` comes from workerFuture(): `forked`
# when the worker is a fork of the calling session (which then writes
# nothing through GDAL's threads: unthreadedTerraInFork(); so does any
# other fork, forkedAfterLoad()), and `dir`, where
# the worker notes its process while it computes (noteBusyWorker()).
interruptsAsErrors <- function(fun, ..., worker = NULL) {
  if (isTRUE(worker$forked) || forkedAfterLoad()) unthreadedTerraInFork()
  busy <- noteBusyWorker(worker)
  on.exit(unlink(busy))
  tryCatch({
    value <- suspendInterrupts(fun(...))
    interruptPoint()
    value
  }, interrupt = function(i) {
    stop(structure(class = c("quilvane_worker_interrupted", "error", "condition"),
                   list(message = "the worker was interrupted", call = NULL)))
  })
}

# ---- the workers that are computing ------------------------------------------

# A worker on this machine notes its process in a folder of the calling
# session's temporary directory while it computes a future of a run, so
# that after an interrupt the calling session can end the workers that do
# not stop, whatever the plan (future's socket clusters, forks, mirai's
# daemons) and whatever the plan tells of its workers. A worker on another
# machine finds no such folder and notes nothing. The note is a file named
# after the host and the process, which the worker removes when the future
# ends.
busyWorkersDir <- function() file.path(tempdir(), "quilvane-workers")

noteBusyWorker <- function(worker) {
  dir <- worker$dir
  host <- Sys.info()[["nodename"]]
  if (is.null(dir) || !dir.exists(dir) || (identical(worker$host, host) && identical(worker$pid, Sys.getpid()))) {
    return(character(0))
  }
  file <- file.path(dir, sprintf("%s-%d", host, Sys.getpid()))
  # A warning is muffled, not caught, so that a note that cannot be made
  # leaves no half-made connection behind (see readSaved()).
  ok <- TRUE
  withCallingHandlers(tryCatch(writeLines(c(host, as.character(Sys.getpid())), file), error = function(e) ok <<- FALSE),
                      warning = function(w) {
                        ok <<- FALSE
                        invokeRestart("muffleWarning")
                      })
  if (ok) file else character(0)
}

# What workerFuture() gives a future about where it comes from.
workerOrigin <- function(forked) {
  dir <- busyWorkersDir()
  if (!dir.exists(dir)) dir.create(dir, showWarnings = FALSE)
  list(dir = dir, host = Sys.info()[["nodename"]], pid = Sys.getpid(), forked = forked)
}

# Forgets the notes of an earlier run (a worker that was lost could not
# remove its own).
clearBusyWorkers <- function() {
  unlink(list.files(busyWorkersDir(), full.names = TRUE))
  invisible(NULL)
}

# The workers noted as computing: host, pid and the note's file.
busyWorkers <- function() {
  files <- list.files(busyWorkersDir(), full.names = TRUE)
  notes <- lapply(files, function(file) tryCatch(readLines(file, warn = FALSE), error = function(e) character(0)))
  keep <- vapply(notes, length, integer(1)) == 2L
  data.frame(host = vapply(notes[keep], `[`, character(1), 1L),
             pid = suppressWarnings(as.integer(vapply(notes[keep], `[`, character(1), 2L))),
             file = files[keep], stringsAsFactors = FALSE)
}

# Whether process `pid` has ended (gone, or a zombie waiting to be
# collected: it computes nothing).
processEnded <- function(pid) {
  stat <- tryCatch(suppressWarnings(readLines(file.path("/proc", pid, "stat"), warn = FALSE)),
                   error = function(e) character(0))
  if (length(stat) == 1L) return(startsWith(trimws(sub("^.*[)]", "", stat)), "Z"))
  !isTRUE(tools::pskill(pid, 0L))
}

# Ends the workers of this machine that are still noted as computing
# (SIGKILL), and waits up to `seconds` for them to be gone. The value: the
# number ended, and those left (on another machine, or still there).
endBusyWorkers <- function(seconds = 2) {
  busy <- busyWorkers()
  busy <- busy[!is.na(busy$pid) & busy$pid != Sys.getpid(), , drop = FALSE]
  local <- busy$host == Sys.info()[["nodename"]]
  for (pid in busy$pid[local]) tools::pskill(pid, tools::SIGKILL)
  deadline <- Sys.time() + seconds
  ended <- function() vapply(busy$pid, function(pid) local[match(pid, busy$pid)] && processEnded(pid), logical(1))
  while (!all(ended()[local]) && Sys.time() < deadline) Sys.sleep(0.05)
  gone <- ended()
  unlink(busy$file[gone])
  list(ended = sum(gone), left = busy[!gone, c("host", "pid"), drop = FALSE])
}

# The futures that workerFuture() created and that nobody has collected
# yet, so that an interrupt outside the scheduling loop (the join of the
# pieces) can settle them too.
launchedFutures <- new.env(parent = emptyenv())

trackFuture <- function(f) {
  pending <- Filter(futurePending, launchedFutures$list)
  launchedFutures$list <- c(pending, list(f))
  f
}

# Waits at most `seconds` for the futures to resolve, looking at them with
# resolved() only, and collects those that do: the value is a list with
# `outcomes` (per future that resolved, its value or its error), `lost`
# (the names of those that did not resolve, or whose connection failed) and
# `interrupted` (TRUE when a second interrupt cut the wait short: then every
# future not yet collected counts as lost).
settleFutures <- function(futures, seconds = interruptGrace()) {
  if (is.null(names(futures))) names(futures) <- as.character(seq_along(futures))
  outcomes <- list()
  lost <- character(0)
  pending <- names(futures)
  deadline <- Sys.time() + seconds
  interrupted <- tryCatch({
    repeat {
      for (key in pending) {
        f <- futures[[key]]
        ready <- tryCatch(future::resolved(f), error = function(e) e)
        if (inherits(ready, "error")) {
          lost <- c(lost, key)
        } else if (isTRUE(ready)) {
          outcome <- withCallingHandlers(tryCatch(future::value(f), error = function(e) e),
                                         warning = function(w) invokeRestart("muffleWarning"))
          # A FutureError is the connection or the worker failing, not the
          # batch: that worker cannot be trusted with the next future.
          if (inherits(outcome, "FutureError")) lost <- c(lost, key) else outcomes[key] <- list(outcome)
        } else {
          next
        }
        pending <- setdiff(pending, key)
      }
      if (length(pending) == 0L || Sys.time() >= deadline) break
      Sys.sleep(0.05)
    }
    FALSE
  }, interrupt = function(i) TRUE)
  list(outcomes = outcomes, lost = union(lost, setdiff(names(futures), names(outcomes))),
       interrupted = interrupted)
}

# Whether every worker of the socket cluster that ran the futures, but
# those in `skip`, answers a call within `seconds`. An interrupt that
# reaches a worker while it receives a message (a future being created)
# makes it take the rest for a new message: it then exits, or waits for
# bytes that never come; and one that reaches the calling session inside
# future's exchange with a worker leaves an answer unread, which the next
# future on that worker would receive. A worker in any of these states
# does not give back the token it is sent. The call and its answer go
# through parallel's own protocol, as future's do.
clusterAnswers <- function(futures, skip = list(), seconds = 1) {
  clusters <- Filter(function(f) inherits(f, "ClusterFuture"), futures)
  if (length(clusters) == 0L) return(TRUE)
  nodes <- clusterNodes(clusters[[1L]])
  protocol <- clusterProtocol()
  if (length(nodes) == 0L || is.null(protocol)) return(TRUE)
  skipped <- unlist(lapply(Filter(function(f) inherits(f, "ClusterFuture"), skip), clusterNode))
  asked <- setdiff(seq_along(nodes), skipped)
  if (length(asked) == 0L) return(TRUE)
  token <- sprintf("quilvane %d %.6f", Sys.getpid(), as.numeric(Sys.time()))
  answered <- vapply(asked, function(i) FALSE, logical(1))
  sent <- vapply(asked, function(i) {
    isTRUE(tryCatch({
      protocol$sendCall(nodes[[i]], identity, list(token))
      TRUE
    }, error = function(e) FALSE))
  }, logical(1))
  waiting <- which(sent)
  deadline <- Sys.time() + seconds
  while (length(waiting) > 0L && Sys.time() < deadline) {
    cons <- lapply(asked[waiting], function(i) nodes[[i]]$con)
    ready <- tryCatch(socketSelect(cons, timeout = max(0, as.numeric(deadline - Sys.time(), units = "secs"))),
                      error = function(e) rep(TRUE, length(cons)))
    for (j in waiting[ready]) {
      answer <- tryCatch(protocol$recvResult(nodes[[asked[j]]]), error = function(e) NULL)
      answered[j] <- identical(answer, token)
    }
    waiting <- waiting[!ready]
  }
  all(answered)
}

# Ends the workers of the futures given and sets the plan up again, so
# that the next future gets new workers: future 1.3x neither replaces a
# worker of a cluster that is lost nor one that is left busy. Each future
# is cancelled through future (endFutureWorker(): current versions end its
# worker themselves), then every worker of this machine still noted as
# computing is ended by its process (endBusyWorkers()), which covers the
# plans whose cancel() only asks the worker to stop (mirai's) and the
# futures that future cannot tell the process of. With `lost`, the plan is
# set up again even when no future is to end.
# The value: `restarted` (TRUE when anything was ended or set up again),
# `ended` (the number of worker processes seen to end) and `left` (the
# workers noted as computing that could not be ended: on another machine,
# or still there).
restartWorkers <- function(futures, lost = FALSE) {
  nothing <- list(restarted = FALSE, ended = 0L, left = data.frame(host = character(0), pid = integer(0)))
  if (length(futures) == 0L && !lost) return(nothing)
  suspendInterrupts({
    mirai <- vapply(futures, isMiraiFuture, logical(1))
    daemons <- if (any(mirai)) miraiDaemonCount() else 0L
    for (f in futures) endFutureWorker(f)
    ended <- endBusyWorkers()
    # A killed fork is collected at once; collecting it frees its core
    # for future's count of busy cores. Current versions of future collect
    # every ended future, or warn of it later.
    for (f in futures) {
      if (inherits(f, "MulticoreFuture")) {
        withCallingHandlers(tryCatch(future::value(f), error = function(e) NULL),
                            warning = function(w) invokeRestart("muffleWarning"))
      } else if (identical(futureWorkersPath(), "backend")) {
        collectEnded(f)
      }
    }
    if (any(mirai)) {
      # mirai's daemons are not replaced when they end: as many are started
      # again, with mirai's settings, where they run on this machine.
      launchMiraiDaemons(ended$ended, connected = daemons)
    } else if (lost || (!identical(futureWorkersPath(), "backend") &&
                        !all(vapply(futures, inherits, logical(1), "MulticoreFuture")))) {
      # Setting the plan again stops the workers of the old one (those that
      # are idle exit; the ended ones are gone) and starts new ones with the
      # next future. Current versions of future start a new worker in
      # place of an ended one themselves, and need it only for a worker
      # that did not answer.
      strategies <- future::plan("list")
      future::plan(strategies, substitute = FALSE)
    }
  })
  list(restarted = TRUE, ended = ended$ended, left = ended$left)
}

# After an interrupt (or a second one): the stop file written, the launched
# futures settled within the grace time, those that did not settle stopped
# with their workers. collect(key, value) is told of every future that
# ended well meanwhile, so that its bands are kept. Returns an "interrupt"
# condition for stopRun(), which tells whether workers were restarted.
settleInterrupted <- function(interrupt, futures, onFailure = function() NULL,
                              collect = function(key, value) NULL) {
  try(onFailure(), silent = TRUE)
  # Futures given without keys (those of a step of the finish) are settled
  # like untracked ones: nothing is collected from them.
  futures <- as.list(futures)
  if (length(futures) > 0L && is.null(names(futures))) names(futures) <- paste0("untracked", seq_along(futures))
  # A future that an interrupt caught while it was being created is not
  # among those given, but workerFuture() tracked it.
  untracked <- Filter(function(f) !any(vapply(futures, identical, logical(1), f)), launchedFutures$list)
  if (length(untracked) > 0L) {
    futures <- c(futures, stats::setNames(untracked, paste0("untracked", length(futures) + seq_along(untracked))))
  }
  settled <- settleFutures(futures)
  for (key in intersect(names(settled$outcomes), names(futures)[!startsWith(names(futures), "untracked")])) {
    outcome <- settled$outcomes[[key]]
    if (!inherits(outcome, "error")) try(collect(key, outcome), silent = TRUE)
  }
  lostFutures <- futures[settled$lost]
  restart <- restartWorkers(lostFutures, lost = !clusterAnswers(futures, skip = lostFutures))
  structure(class = c("quilvane_interrupt", "interrupt", "condition"),
            list(message = "the tiled run was interrupted", call = NULL, restarted = restart$restarted,
                 ended = restart$ended, left = restart$left, parent = interrupt))
}

# The condition that ends an interrupted run: where the finished bands are
# kept and how to resume, or that nothing is kept; or, when the interrupt
# came once the result had its name (`placed`, the target), that the result
# is complete.
interruptedRun <- function(failure, run, unfinished, ranges, placed = NULL) {
  batches <- run$batches
  nBands <- nrow(run$bands)
  nLeft <- sum(batches$lastBand[unfinished] - batches$firstBand[unfinished] + 1L)
  stored <- !is.null(run$store) && is.null(placed)
  lines <- c("the tiled run was interrupted", if (!is.null(placed)) {
    sprintf("all %d bands were finished, and the result was put in place before the interrupt took effect: %s is complete",
            nBands, placed)
  } else if (length(unfinished) > 0L) {
    sprintf("bands not finished (of %d): %s", nBands, paste(ranges, collapse = ", "))
  } else {
    sprintf("all %d bands were finished; the result was not yet in place", nBands)
  })
  lines <- c(lines, if (!is.null(placed)) {
    NULL
  } else if (stored && nLeft == 0L) {
    sprintf("all %d bands are kept in %s: the same call with resume = TRUE puts the result in place without computing them again",
            nBands, run$store$dir)
  } else if (stored) {
    sprintf("%d of %d bands are finished and kept in %s: the same call with resume = TRUE computes only the others",
            nBands - nLeft, nBands, run$store$dir)
  } else {
    "nothing of the run is kept: with a terraWriter() as output, an interrupted run can be resumed"
  })
  restarted <- isTRUE(failure$restarted)
  left <- failure$left
  if (restarted && NROW(left) == 0L) {
    lines <- c(lines, sprintf(paste0("workers that had not stopped %g s after the interrupt, or did not answer, ",
                                     "were ended, and the plan's workers are started again for the next call"),
                              interruptGrace()))
  } else if (restarted) {
    lines <- c(lines, sprintf(paste0("%d workers that had not stopped %g s after the interrupt could not be ended ",
                                     "from here and may still be computing (%s); the plan's workers are started ",
                                     "again for the next call"),
                              nrow(left), interruptGrace(), paste(sprintf("PID %d on %s", left$pid, left$host),
                                                                  collapse = ", ")))
  }
  stop(structure(class = c("quilvane_run_interrupted", "interrupt", "condition"),
                 list(message = paste(lines, collapse = "\n"), call = NULL,
                      unfinished = data.frame(firstBand = batches$firstBand[unfinished],
                                              lastBand = batches$lastBand[unfinished]),
                      partial = if (stored) run$store$dir, placed = placed, restarted = restarted)))
}

# Evaluates the steps of a run after its beginning (the bands, then the
# finish), so that an interrupt at any of them, between two steps too, ends
# the run with the condition of interruptedRun(): the futures still running
# are settled, and the bands kept are those recorded. An interrupt taken
# once the result has its name (putInPlace()) finishes the run instead: the
# result is complete, and the store goes.
runInterruptibly <- function(run, expr) {
  interrupted <- function(i) {
    if (inherits(i, "quilvane_run_interrupted")) stop(i)
    placed <- run$finished || isTRUE(run$sink$state$placed)
    failure <- settleInterrupted(i, pendingFutures(),
                                 onFailure = if (placed) function() NULL else function() file.create(run$stopFile))
    if (placed) {
      if (!run$finished && !is.null(run$store)) closeStore(run$store)
      run$finished <- TRUE
      interruptedRun(failure, run, integer(0), character(0), placed = run$sink$target %||% run$sink$label %||% "the result")
    }
    unfinished <- intersect(run$todo, which(!batchesEnded(run)))
    stopRun(failure, run, unfinished)
  }
  tryCatch(expr, interrupt = interrupted, quilvane_worker_interrupted = interrupted)
}

# The futures of workerFuture() not collected yet.
pendingFutures <- function() {
  Filter(futurePending, launchedFutures$list)
}

# ---- the steps of the finish ---------------------------------------------------

# A step of the finish that goes through terra or GDAL in this session (the
# check of the written file, a join written here) runs with interrupts held
# back, as a batch does: terra would catch one itself, and could fail or
# leave the file short. One that came meanwhile is taken as soon as the step
# ends, before the next one begins.
heldStep <- function(step, expr) {
  value <- suspendInterrupts({
    pauseAtStep(step)
    expr
  })
  interruptPoint()
  value
}

# Gives the result its name (expr: the renames), whole or not at all. An
# interrupt that comes before is taken before anything moves: the run is
# kept, and a resume puts the result in place. One that comes during the
# renames is held until the result has its name and `state$placed` is set;
# the run then ends as a finished one (runInterruptibly()).
putInPlace <- function(state, expr) {
  pauseAtStep("rename")
  interruptPoint()
  value <- suspendInterrupts({
    value <- expr
    state$placed <- TRUE
    pauseAtStep("renamed")
    value
  })
  interruptPoint()
  value
}

# For the tests of interrupts at a given step: with the option
# quilvane.pauseAt = list(step, file, seconds), the process that reaches the
# step writes `file` (so that the test knows) and sleeps there `seconds` (5
# unless given). An interrupt ends the sleep; in a step that holds
# interrupts back, the step then goes on and the interrupt is taken where
# the step ends, as it would be during the step's work. The steps: "last
# band" (this session, once the last band has ended), "join" (whoever joins
# the pieces: the worker of a join's future, whose future carries the
# option, or this session), "check" (the written file checked in GDAL),
# "rename" (just before the result gets its name) and "renamed" (just after,
# before the run is closed).
pauseAtStep <- function(step, pause = getOption("quilvane.pauseAt")) {
  if (!is.list(pause) || !identical(pause$step, step)) return(invisible(FALSE))
  if (!is.null(pause$file)) file.create(pause$file)
  Sys.sleep(if (is.null(pause$seconds)) 5 else pause$seconds)
  invisible(TRUE)
}

# fun(...) in a worker, after the pause of a step (see pauseAtStep()).
pausedCall <- function(pause, fun, ...) {
  pauseAtStep(pause$step, pause)
  fun(...)
}
