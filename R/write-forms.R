# ---- futures of the finish ----------------------------------------------------

# The steps of a finish that read or write every piece (their checksums,
# the copy of their strips) share the pieces among the workers of the run's
# plan, outside the batches' scheduler. workerShares() cuts n items into
# one share per worker (the items k, k + workers, ...), a single share under
# the sequential plan.
workerShares <- function(n, capability) {
  workers <- if (identical(capability, "sequential")) 1L else min(workerCount(), n)
  if (n == 0L) return(list())
  unname(split(seq_len(n), rep_len(seq_len(workers), n)))
}

# Runs calls, each list(fun, args), for the finish step `step`: in this
# session, one after the other, after the step's pause, under the sequential
# plan or for a single call; otherwise one future each (workerFuture()),
# waited for in resolved() (awaitValue()). Every future is waited for, also
# once one has failed, so that no worker still reads or writes the step's
# files afterwards; the first failure, in the order of the calls, is then
# raised again (a lost worker says why, from `dir`, where the futures
# write). The value is the list of the calls' values, in order.
finishCalls <- function(calls, capability, step, dir = NULL) {
  if (identical(capability, "sequential") || length(calls) <= 1L) {
    pauseAtStep(step)
    return(lapply(calls, function(call) do.call(call$fun, call$args)))
  }
  futures <- lapply(calls, function(call) tryCatch(workerFuture(call$fun, call$args, step = step), error = identity))
  outcomes <- lapply(futures, function(f) {
    if (inherits(f, "error")) f else tryCatch(awaitValue(f, dir), error = identity)
  })
  failed <- Filter(function(outcome) inherits(outcome, "error"), outcomes)
  if (length(failed) > 0L) stop(failed[[1]])
  outcomes
}
