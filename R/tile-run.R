# Running a tiled task: plan, then execute, then finish. runTiled() owns
# the run: it plans the bands and batches (tile-plan.R), opens the store of
# a stored sink and builds its fingerprint (tile-store.R), begins the sink,
# runs the batches in this session or as futures (tile-futures.R), records
# every batch that ends, and finishes or aborts the sink.
#
# A task is a set of sources, a list of full-width bands of result rows, a
# window(band, args) function giving the input rows and columns a band
# reads, and a bandFun(blocks, band, args) computing the band from those
# windows: an image block, which goes to the sink, or a small value, which
# comes back to the calling session. Bands are grouped into batches of
# consecutive bands, one future each; a worker opens its sources once per
# batch, computes its bands in order and writes them itself when the sink
# is portable. The engine reads none of the kernel's arguments: it hands
# `args` to window() and bandFun(), and keeps them in the fingerprint.

# Runs a task. `result` = list(nrow, ncol, rowOffset, colOffset) describes an
# image result for `sink`; `geometry` is handed to the sink's begin, and
# `kernel` names the kernel for the fingerprint of a stored sink. With a
# sink the value is the sink's finish; without, the list of the bands'
# values in band order.
#
# A stored sink's run is resumable: the store holds the bands a kept run
# finished, the engine runs only the others, records every batch that
# ends, and names a stop file that the workers look for between bands.
# When a batch fails, or its worker is lost, the stop file is written,
# every other running batch is waited for (they end at their next band),
# and the run fails with an error that lists the bands that did not
# finish; the store keeps the finished ones.
runTiled <- function(inputs, bands, window, bandFun, args = list(), sink = NULL, result = NULL,
                     geometry = NULL, kernel = NULL, byRow = FALSE) {
  run <- planRun(inputs, bands, window, bandFun, args, sink, result, geometry, byRow)
  on.exit(endRun(run), add = TRUE)
  beginRun(run, kernel, progressFrame = environment())
  runInterruptibly(run, {
    if (run$sequential) executeSequentially(run) else executeWithFutures(run)
    finishRun(run)
  })
}

# Plan: the capability of the plan, the inputs read in this session and
# sent, the bands (stripes of columns for matrices under forked workers)
# and the batches. The run is an environment that the steps share.
planRun <- function(inputs, bands, window, bandFun, args, sink, result, geometry, byRow = FALSE) {
  run <- new.env(parent = emptyenv())
  run$capability <- planCapability()
  run$sequential <- run$capability == "sequential"
  run$inputs <- inputs
  run$window <- window
  run$bandFun <- bandFun
  run$args <- args
  run$sink <- sink
  run$result <- result
  run$geometry <- geometry
  run$shipped <- if (run$sequential) character(0) else names(inputs)[vapply(inputs, function(source) {
    source$access == "caller" || (source$access == "memory" && run$capability == "workers")
  }, logical(1))]
  run$workers <- workerCount()
  run$access <- if (!is.null(sink)) sinkAccess(sink, run$capability)
  # Bands go row by row, as raster files store them, from the reader
  # through the kernel to the writer, when the kernel can take them so
  # (`byRow`) and the workers write them to a sink that can: no transpose
  # on the way. The kernel finds args$byRow set.
  run$byRow <- isTRUE(byRow) && identical(run$access, "portable") && isTRUE(sink$takesRows)
  fromMemory <- all(vapply(inputs, function(source) source$access == "memory", logical(1)))
  # From matrices into a matrix, stripes of whole columns are as cheap to
  # read as bands and one write each; a file is read in bands, as it is
  # stored.
  run$forkedMemory <- run$capability == "forked" && !is.null(sink) && sink$inMemory && fromMemory
  if (run$forkedMemory) bands <- planStripes(result$nrow, result$ncol, halo = windowHalo(window, bands, args))
  run$bands <- bands
  sendsBands <- length(run$shipped) > 0L || (!is.null(sink) && run$access == "caller")
  run$batches <- planBatches(nrow(bands), batchCount(nrow(bands), run$workers, batchesPerWorker(), run$sequential,
                                                      run$forkedMemory, sendsBands))
  run$pieces <- vector("list", nrow(run$batches))   # keyed by batch; set once it ended
  run$values <- vector("list", nrow(run$batches))   # keyed by batch
  run$store <- NULL
  run$begun <- FALSE
  run$started <- FALSE
  run$finished <- FALSE
  run$cleanups <- list()
  run
}

# Before any work: the store of a stored sink (lock, fingerprint, what a
# kept run holds), then the sink's begin, then the batches left to do.
# The progress of the run lives as long as `progressFrame`, runTiled()'s.
beginRun <- function(run, kernel, progressFrame = parent.frame()) {
  sink <- run$sink
  if (!is.null(sink) && !is.null(sink$store)) {
    fingerprint <- runFingerprint(kernel, run$args, run$inputs, run$result, run$bands, sink$store$options)
    run$store <- openStore(sink$store, fingerprint)
    resumed <- remainingBatches(run$batches, storeFinished(run$store))
    run$batches <- resumed$batches
    run$pieces <- resumed$pieces
    run$values <- vector("list", nrow(run$batches))
    run$stopFile <- storeStopFile(run$store)
  } else {
    run$stopFile <- tempfile("quilvane-stop-")
    run$cleanups <- c(run$cleanups, list(function() unlink(run$stopFile)))
  }
  if (!is.null(sink)) {
    sink$state$placed <- NULL
    run$ref <- sinkBegin(sink, sinkRun(run))
    run$begun <- TRUE
  }
  run$todo <- which(!batchesEnded(run))
  if (length(run$shipped) > 0L && length(run$todo) > 0L) {
    labels <- vapply(run$inputs[run$shipped], function(source) source$label, character(1))
    message(sprintf("%s %s read in the calling session and sent to the workers tile by tile",
                    paste(labels, collapse = " and "), if (length(labels) > 1L) "are" else "is"))
  }
  # Progress comes from wherever the bands are computed: the workers signal
  # it as each band ends, and future relays it to this session. The
  # progressor finishes when its frame ends: made with beginRun()'s own
  # frame, it would finish before the first band, and a handler would show
  # nothing of the run and warn of every update after.
  nBands <- nrow(run$bands)
  run$progress <- progressr::progressor(steps = nBands, envir = progressFrame)
  todo <- run$todo
  if (length(todo) < nrow(run$batches)) {
    run$progress(amount = nBands - sum(run$batches$lastBand[todo] - run$batches$firstBand[todo] + 1L))
  }
  run$started <- TRUE
  # The package's own window and band functions go by name (see
  # packageFunctionName()).
  run$context <- list(window = packageFunctionName(run$window) %||% run$window,
                      bandFun = packageFunctionName(run$bandFun) %||% run$bandFun,
                      args = if (run$byRow) c(run$args, list(byRow = TRUE)) else run$args,
                      byRow = run$byRow, progress = run$progress,
                      stopFile = run$stopFile, sink = if (identical(run$access, "portable")) run$ref)
  invisible(run)
}

# What a sink's generics are told about the run.
sinkRun <- function(run) {
  c(run$result[c("nrow", "ncol", "rowOffset", "colOffset")],
    list(geometry = run$geometry, bands = run$bands, store = run$store, capability = run$capability))
}

batchesEnded <- function(run) vapply(run$pieces, function(piece) !is.null(piece), logical(1))

# A batch that ended: its piece for the sink, recorded in the store, in
# whatever order batches end.
recordBatch <- function(run, k, outcome) {
  piece <- if (is.null(outcome$piece)) list() else outcome$piece
  run$pieces[k] <- list(piece)
  if (!is.null(run$store)) storeRecord(run$store, run$batches$firstBand[k], run$batches$lastBand[k], piece)
  if (!is.null(run$sink)) sinkBatchDone(run$sink, k, run$pieces, sinkRun(run))
}

# Writes a band's value to a sink of access "caller" and forgets it; other
# values are kept.
emitBand <- function(run, band, value) {
  if (!is.null(run$sink) && identical(run$access, "caller")) {
    sinkWrite(run$sink, value, band$rowOffset + seq_len(band$nrow), band$colOffset + seq_len(band$ncol))
    return(NULL)
  }
  value
}

# Execute under the sequential plan: the batches one after the other, in
# this session, without futures.
executeSequentially <- function(run) {
  emit <- function(band, index, value) emitBand(run, band, value)
  todo <- run$todo
  for (i in seq_along(todo)) {
    k <- todo[i]
    task <- batchTask(run$context, run$bands, run$batches, k, lapply(run$inputs, localInput))
    outcome <- tryCatch(suspendInterrupts(runBatch(task, emit)), error = function(e) e, interrupt = function(i) i)
    if (inherits(outcome, c("error", "interrupt"))) stopRun(outcome, run, todo[i:length(todo)])
    run$values[k] <- list(outcome$values)
    # A manifest that cannot be written (a full disk) fails the run as a
    # batch does: the batch is not recorded, and a resume computes it again.
    recorded <- tryCatch(recordBatch(run, k, outcome), error = function(e) e)
    if (inherits(recorded, "error")) stopRun(recorded, run, todo[i:length(todo)])
  }
  invisible(run)
}

# Execute under any other plan: one future per batch, scheduled by
# scheduleFutures(). Portable sources travel as their descriptions,
# matrices under forked workers through the registry, and the other
# sources are read here, band by band, and sent.
executeWithFutures <- function(run) {
  descriptors <- list()
  run$shippedHandles <- list()
  run$registered <- character(0)
  run$cleanups <- c(run$cleanups, list(function() for (handle in run$shippedHandles) handle$close(),
                                       function() rm(list = run$registered, envir = tileRegistry)))
  for (name in names(run$inputs)) {
    source <- run$inputs[[name]]
    if (name %in% run$shipped) {
      run$shippedHandles[[name]] <- if (source$access == "memory") matrixHandle(source$matrix) else source$open()
      descriptors[[name]] <- list(how = "shipped")
    } else if (source$access == "memory") {
      id <- registerMatrix(source$matrix)
      run$registered <- c(run$registered, id)
      descriptors[[name]] <- list(how = "registry", id = id)
    } else {
      descriptors[[name]] <- list(how = "ref", ref = source$ref)
    }
  }
  todo <- run$todo
  launch <- function(i) {
    f <- launchBatch(run, todo[i], descriptors)
    if (i == 1L) {
      tellDelayedSockets(f)
      tellUninterruptible(f)
    }
    f
  }
  collect <- function(i, outcome) recordBatch(run, todo[i], outcome)
  harvest <- function(i, outcome) harvestBatch(run, todo[i], outcome)
  failed <- scheduleFutures(length(todo), launch, harvest, run$workers, collect = collect,
                            onFailure = function() file.create(run$stopFile))
  if (!is.null(failed)) stopRun(failed, run, intersect(todo, which(!batchesEnded(run))))
  invisible(run)
}

launchBatch <- function(run, k, descriptors) {
  task <- batchTask(run$context, run$bands, run$batches, k, descriptors)
  for (name in run$shipped) {
    task$inputs[[name]]$blocks <- lapply(seq_len(nrow(task$bands)), function(b) {
      band <- task$bands[b, , drop = FALSE]
      withBandContext(band, run$batches$firstBand[k] + b - 1L, {
        w <- run$window(band, run$args)
        readWindow(run$shippedHandles[[name]], w$rows, w$cols, byRow = run$byRow)
      })
    })
  }
  # The globals are a few small descriptions, or one band read here, which
  # the band height keeps within its budget; future's own size check would
  # cost the calling session more per future than the rest of creating it,
  # so it is skipped.
  previous <- options(future.globals.maxSize = +Inf)
  on.exit(options(previous))
  workerFuture("runBatch", list(task))
}

# A batch's values in batch order: written to a sink of access "caller"
# band by band, or kept for the caller.
harvestBatch <- function(run, k, outcome) {
  if (!is.null(run$sink) && identical(run$access, "caller")) {
    first <- run$batches$firstBand[k]
    taskBands <- run$bands[seq.int(first, run$batches$lastBand[k]), , drop = FALSE]
    for (b in seq_len(nrow(taskBands))) {
      band <- taskBands[b, , drop = FALSE]
      withBandContext(band, first + b - 1L, emitBand(run, band, outcome$values[[b]]))
      outcome$values[b] <- list(NULL)
    }
  } else {
    run$values[k] <- list(outcome$values)
  }
}

# Finish: the sink's result from the pieces, or the bands' values. An
# interrupt that came with the last band is taken first, before anything of
# the finish; the sink's finish takes interrupts between its steps (the
# join, the check, the rename: see heldStep() and putInPlace()), and once
# the result has its name the store is closed with interrupts held back.
finishRun <- function(run) {
  pauseAtStep("last band")
  interruptPoint()
  if (is.null(run$sink)) {
    run$finished <- TRUE
    return(unlist(run$values, recursive = FALSE, use.names = FALSE))
  }
  value <- sinkFinish(run$sink, run$pieces, sinkRun(run))
  suspendInterrupts({
    if (!is.null(run$store)) closeStore(run$store)
    run$finished <- TRUE
  })
  value
}

# Whatever way the run ends: a run that did not finish aborts its sink and
# keeps its store for a resume; the run's temporary state goes.
endRun <- function(run) {
  if (!run$finished) {
    if (run$begun) try(sinkAbort(run$sink, sinkRun(run)), silent = TRUE)
    # A new store whose run failed before any band (options refused, say)
    # holds nothing to resume: it goes, so that the corrected call starts
    # afresh.
    if (!is.null(run$store)) abortStore(run$store, discard = !run$started && !run$store$resumed)
  }
  for (cleanup in rev(run$cleanups)) try(cleanup(), silent = TRUE)
}

# Fails a run after `failure`, naming the batches (by their bands and rows)
# that did not finish, and where the store keeps those that did.
stopRun <- function(failure, run, unfinished) {
  bands <- run$bands
  batches <- run$batches
  ranges <- vapply(unfinished, function(k) {
    first <- batches$firstBand[k]
    last <- batches$lastBand[k]
    rows <- c(bands$rowOffset[first] + 1L, bands$rowOffset[last] + bands$nrow[last])
    if (first == last) sprintf("%d (rows %d..%d)", first, rows[1], rows[2])
    else sprintf("%d..%d (rows %d..%d)", first, last, rows[1], rows[2])
  }, character(1))
  if (inherits(failure, c("interrupt", "quilvane_worker_interrupted"))) interruptedRun(failure, run, unfinished, ranges)
  cause <- conditionMessage(failure)
  if (inherits(failure, "FutureError")) cause <- conditionMessage(workerLost(failure, run$store$dir))
  kept <- if (!is.null(run$store)) {
    sprintf("
the finished bands are kept in %s: %s", run$store$dir, resumeAdvice())
  } else ""
  message <- sprintf("the tiled run stopped: %s
bands not finished (of %d): %s%s", cause, nrow(bands),
                     paste(ranges, collapse = ", "), kept)
  stop(structure(class = c("quilvane_run_error", "error", "condition"),
                 list(message = message, call = NULL, parent = failure,
                      unfinished = data.frame(firstBand = batches$firstBand[unfinished],
                                              lastBand = batches$lastBand[unfinished]))))
}

`%||%` <- function(x, y) if (is.null(x)) y else x

# How a batch run in this session opens a source.
localInput <- function(source) {
  force(source)
  switch(source$access,
         memory = list(how = "open", open = function() matrixHandle(source$matrix)),
         caller = list(how = "open", open = source$open),
         portable = list(how = "ref", ref = source$ref))
}

batchTask <- function(context, bands, batches, k, inputs) {
  first <- batches$firstBand[k]
  last <- batches$lastBand[k]
  taskBands <- bands[seq.int(first, last), , drop = FALSE]
  c(context, list(inputs = inputs, bands = taskBands, firstBand = first,
                  batch = list(index = k, firstBand = first, lastBand = last,
                               rowOffset = taskBands$rowOffset[1],
                               nrow = sum(taskBands$nrow))))
}

openInput <- function(input) {
  switch(input$how,
         open = input$open(),
         ref = openSource(input$ref),
         registry = matrixHandle(get(input$id, envir = tileRegistry, inherits = FALSE)),
         shipped = NULL)
}

# Between bands a worker looks for the run's stop file, which the calling
# session writes when another batch has failed: the run then ends at a band
# boundary instead of computing bands that would be thrown away.
stopRequested <- function(task) !is.null(task$stopFile) && file.exists(task$stopFile)

# Runs one batch wherever its future runs: opens the sources once, computes
# the bands in order and writes them (portable sink), hands them to emit()
# (in this session) or returns them. Closes what it opened, also on failure.
# It runs with interrupts held back (suspendInterrupts()), which take effect
# only between bands (interruptPoint()).
runBatch <- function(task, emit = NULL) {
  task$window <- packageFunction(task$window)
  task$bandFun <- packageFunction(task$bandFun)
  handles <- list()
  writer <- NULL
  done <- FALSE
  on.exit(for (handle in handles) if (!is.null(handle)) handle$close(), add = TRUE)
  # A writer may hold what it writes to between bands; on a failure it lets
  # go of it, and the sink's abort() then removes what was written.
  on.exit(if (!done && !is.null(writer)) try(writer$abort(), silent = TRUE), add = TRUE)
  for (name in names(task$inputs)) {
    handle <- openInput(task$inputs[[name]])
    if (!is.null(handle)) handles[[name]] <- handle
  }
  if (!is.null(task$sink)) writer <- openSink(task$sink, task$batch)
  values <- vector("list", nrow(task$bands))
  mark <- residentBytes()   # the worker's memory at the last collection
  for (b in seq_len(nrow(task$bands))) {
    interruptPoint()
    if (stopRequested(task)) stop("stopped after a failure elsewhere in the run")
    band <- task$bands[b, , drop = FALSE]
    index <- task$firstBand + b - 1L
    value <- withBandContext(band, index, {
      w <- task$window(band, task$args)
      blocks <- lapply(stats::setNames(nm = names(task$inputs)), function(name) {
        input <- task$inputs[[name]]
        if (input$how == "shipped") input$blocks[[b]] else readWindow(handles[[name]], w$rows, w$cols, isTRUE(task$byRow))
      })
      value <- task$bandFun(blocks, band, task$args)
      rm(blocks)
      if (!is.null(writer)) {
        rows <- band$rowOffset + seq_len(band$nrow)
        cols <- band$colOffset + seq_len(band$ncol)
        if (isTRUE(task$byRow)) {
          # The band's only reference: its dim goes in place, and the writer
          # gets a plain vector, which writeBin() and terra take as it is
          # (dropping the dim of a shared matrix makes a wrapper, which they
          # copy).
          dim(value) <- NULL
          writer$writeRows(value, rows, cols)
        } else {
          writer$write(value, rows, cols)
        }
        value <- NULL
      }
      if (!is.null(emit)) value <- emit(band, index, value)
      value
    })
    if (is.function(task$progress)) task$progress()
    if (!is.null(value)) values[[b]] <- value
    # The band's windows and its result are garbage now. R collects them
    # only once its heap has grown by a fraction of its size, so in a long
    # batch the bands' garbage could pile up: it is collected before the
    # next band of the batch once the worker's memory has grown by four
    # bands (collectBand()). A band's own working set (its window, terra's
    # copy of it, its result, GDAL's cache) is what sets a worker's peak:
    # 534 MiB at 16384 columns, collected or not.
    bandBytes <- 8 * band$nrow * band$ncol
    if (bandBytes >= bandCollectBytes && b < nrow(task$bands)) mark <- collectBand(mark, slack = 4 * bandBytes)
  }
  piece <- if (!is.null(writer)) writer$close()
  done <- TRUE
  list(values = values, piece = piece)
}

# The size of a band's result from which the band's garbage is collected
# before the next band (16 MiB: at 8192 columns, bands of 256 rows or more).
bandCollectBytes <- 2^24

# Collects a band's garbage once the worker's resident memory has grown by
# more than `slack` bytes since `mark` (the last collection, or the start of
# the batch), and gives the new mark. A full collection traverses every
# object of the loaded packages, about 0.1 s with terra loaded, more than a
# band's kernel, and a collection of the younger generations, which may not
# free vectors promoted during the band, is promoted to a full one often
# enough to cost tens of milliseconds on average; the resident memory costs
# a read of /proc. Freed vectors go back to the C heap, which the next
# band's reuse, so the memory grows again only when garbage piles up. Where
# the resident memory cannot be read, every band is collected.
collectBand <- function(mark, slack) {
  now <- residentBytes()
  if (!is.na(now) && !is.na(mark) && now <= mark + slack) return(mark)
  gc(verbose = FALSE, full = TRUE)
  residentBytes()
}

# The resident memory of this process in bytes (Linux), NA elsewhere.
residentBytes <- function() {
  # The warning of a failed open is muffled, not caught: a handler that
  # leaves readLines() at the warning would leave its connection behind.
  status <- tryCatch(suppressWarnings(readLines("/proc/self/status", warn = FALSE)),
                     error = function(e) character(0))
  line <- status[startsWith(status, "VmRSS:")]
  if (length(line) != 1L) return(NA_real_)
  1024 * as.numeric(sub("^VmRSS:[[:space:]]*([0-9]+).*$", "\\1", line))
}

# Evaluates expr and names the band in any error it raises, so that a
# failure in a worker says where it happened.
withBandContext <- function(band, index, expr) {
  tryCatch(expr, error = function(e) {
    if (inherits(e, "quilvane_band_error")) stop(e)
    message <- sprintf("band %d (rows %d..%d): %s", index, band$rowOffset + 1L,
                       band$rowOffset + band$nrow, conditionMessage(e))
    stop(structure(class = c("quilvane_band_error", "error", "condition"),
                   list(message = message, call = NULL, parent = e)))
  })
}
