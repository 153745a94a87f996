# The tiled engine: one mechanism that runs every tiled kernel.
#
# A task is a set of sources, a list of full-width bands of result rows, a
# window(band, args) function giving the input rows and columns a band
# reads, and a bandFun(blocks, band, args) computing the band from those
# windows: an image block, which goes to the sink, or a small value, which
# comes back to the calling session. Bands are grouped into batches of
# consecutive bands, one future each; a worker opens its sources once per
# batch, computes its bands in order and writes them itself when the sink
# is portable.
#
# The engine branches on two capabilities of the plan only:
#   "session": futures would be evaluated in this session one at a time
#              (sequential), so batches run directly, without futures;
#   "forked":  workers are forks of this session and share its memory
#              (multicore), so in-memory matrices are reached through
#              `tileRegistry` instead of being sent;
# every other plan ("workers") gets descriptions of portable sources and
# sinks, and the calling session reads the other sources and sends their
# bands, one band per future.

# In-memory matrices that forked workers read during a run, under ids that
# the futures carry instead of the data (future applies its limit on the
# size of globals to forked workers too). Entries live for one call.
tileRegistry <- new.env(parent = emptyenv())

planCapability <- function() {
  strategy <- future::plan()
  if (inherits(strategy, c("sequential", "uniprocess"))) return("session")
  if (inherits(strategy, "multicore") && future::supportsMulticore()) return("forked")
  "workers"
}

# Bands of at most `height` rows covering `nrow` rows that start at 0-based
# row `offset`, each across the `ncol` columns that start at `colOffset`.
planBands <- function(nrow, height, ncol, offset = 0L, colOffset = 0L) {
  starts <- seq(0, by = height, length.out = ceiling(nrow / height))
  data.frame(rowOffset = as.integer(offset + starts), nrow = as.integer(pmin(height, nrow - starts)),
             colOffset = rep(as.integer(colOffset), length(starts)), ncol = rep(as.integer(ncol), length(starts)))
}

# Stripes of whole columns of the result instead of bands, each within the
# memory budget and at most about 16 MiB of output: R takes large vectors
# straight from the system, so that every page of a new one costs a page
# fault, while blocks of this size are recycled by the allocator from one
# stripe to the next. A stripe is one contiguous run of a column-major
# matrix.
planStripes <- function(nrow, ncol, halo = 0) {
  budget <- min(getOption("quilvane.bandBytes", 128e6), 2^24 * 2)
  width <- as.integer(max(1, min(ncol, floor(budget / (8 * (2 * nrow + halo)) - halo))))
  starts <- seq(0, by = width, length.out = ceiling(ncol / width))
  data.frame(rowOffset = 0L, nrow = as.integer(nrow), colOffset = as.integer(starts),
             ncol = as.integer(pmin(width, ncol - starts)))
}

# The band height: at most `tileRows`, small enough that a band's input
# windows (with `halo` extra rows each) and its output fit the budget of
# option quilvane.bandBytes, and no taller than needed to give about 32
# bands, so that a parallel plan has batches to share out. It depends on the
# image only, never on the plan: results combined band by band (label sums)
# then have the same bits under every plan.
bandHeight <- function(nrow, tileRows, inputCols, outputCols, halo = 0) {
  budget <- getOption("quilvane.bandBytes", 128e6)
  perRow <- 8 * (sum(inputCols) + outputCols)
  fit <- floor((budget - 8 * sum(inputCols) * halo) / perRow)
  as.integer(max(1, min(tileRows, fit, max(256, ceiling(nrow / 32)))))
}

# Contiguous batches of nearly equal numbers of bands.
planBatches <- function(nBands, nBatches) {
  if (nBands == 0L) return(data.frame(firstBand = integer(0), lastBand = integer(0)))
  nBatches <- max(1L, min(nBands, as.integer(nBatches)))
  first <- as.integer(floor(seq.int(0, nBatches - 1L) * nBands / nBatches) + 1)
  data.frame(firstBand = first, lastBand = c(first[-1L] - 1L, as.integer(nBands)))
}

`%||%` <- function(x, y) if (is.null(x)) y else x

batchesPerWorker <- function() getOption("quilvane.batchesPerWorker", 4L)

workerCount <- function() {
  workers <- future::nbrOfWorkers()
  if (is.finite(workers)) max(1L, as.integer(workers)) else 32L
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

# Runs a task. `result` = list(nrow, ncol, rowOffset, colOffset) describes an
# image result for `sink`; `geometry` is handed to the sink's begin(), and
# `kernel` names the kernel for the fingerprint of a resumable sink. With a
# sink the value is the sink's finish(); without, the list of the bands'
# values in band order.
#
# A resumable sink (element `resumable`) is told the call's fingerprint in
# begin(), answers with the bands it already holds (finished()), is told of
# every batch that ends (record()), and names a stop file that the workers
# look for between bands. When a batch fails, or its worker is lost, the
# stop file is written, every other running batch is waited for (they end
# at their next band), and the run fails with an error that lists the
# bands that did not finish; a resumable sink keeps the finished ones.
runTiled <- function(inputs, bands, window, bandFun, args = list(), sink = NULL, result = NULL,
                     geometry = NULL, kernel = NULL) {
  capability <- planCapability()
  inSession <- capability == "session"
  shippedInputs <- if (inSession) character(0) else names(inputs)[vapply(inputs, function(source) {
    source$access == "session" || (source$access == "memory" && capability == "workers")
  }, logical(1))]
  workers <- workerCount()
  forkedMemory <- FALSE
  if (capability == "forked" && !is.null(sink) && isTRUE(sink$inMemory)) {
    sink <- forkedMatrixSink(sink$dimnames)
    # From matrices, stripes of whole columns are as cheap to read as bands
    # and one write each; a file is read in bands, as it is stored.
    forkedMemory <- all(vapply(inputs, function(source) source$access == "memory", logical(1)))
    if (forkedMemory) bands <- planStripes(result$nrow, result$ncol, halo = args$halo %||% 0)
  }
  nBands <- nrow(bands)
  if (forkedMemory) {
    # An in-memory run takes a second or so, of which each future costs the
    # calling session tens of milliseconds: one batch per worker.
    nBatches <- workers
  } else if (inSession || (!is.null(sink) && sink$access == "portable" && length(shippedInputs) == 0L) ||
             (is.null(sink) && length(shippedInputs) == 0L)) {
    nBatches <- batchesPerWorker() * workers
  } else {
    # Bands that come back to the calling session, and bands read there, go
    # one per future, so that at most a few of them are held at a time.
    nBatches <- nBands
  }
  batches <- planBatches(nBands, nBatches)
  pieces <- vector("list", nrow(batches))   # keyed by batch; character once it ended
  resumable <- !is.null(sink) && isTRUE(sink$resumable)

  finished <- FALSE
  if (!is.null(sink)) {
    layout <- list(inSession = inSession, bands = bands, batches = batches)
    if (resumable) {
      layout$call <- list(kernel = kernel, args = args, sources = lapply(inputs, sourceFingerprint),
                          result = result[c("nrow", "ncol", "rowOffset", "colOffset")], bands = bands)
    }
    ref <- sink$begin(result$nrow, result$ncol, result$rowOffset, result$colOffset, layout, geometry = geometry)
    on.exit(if (!finished) sink$abort(), add = TRUE)
    if (resumable) {
      resumed <- withoutFinished(batches, sink$finished())
      batches <- resumed$batches
      pieces <- resumed$pieces
    }
  }
  ended <- function() vapply(pieces, is.character, logical(1))
  todo <- which(!ended())
  if (length(shippedInputs) > 0L && length(todo) > 0L) {
    labels <- vapply(inputs[shippedInputs], function(source) source$label, character(1))
    message(sprintf("%s %s read in the calling session and sent to the workers tile by tile",
                    paste(labels, collapse = " and "), if (length(labels) > 1L) "are" else "is"))
  }

  # Progress comes from wherever the bands are computed: the workers signal
  # it as each band ends, and future relays it to this session.
  progress <- progressr::progressor(steps = nBands)
  if (length(todo) < nrow(batches)) {
    progress(amount = nBands - sum(batches$lastBand[todo] - batches$firstBand[todo] + 1L))
  }
  stopFile <- if (resumable) sink$stopFile() else runStopFile()
  if (!resumable) on.exit(unlink(stopFile), add = TRUE)
  writeInSession <- !is.null(sink) && sink$access == "session"
  values <- vector("list", nrow(batches))   # keyed by batch
  context <- list(window = window, bandFun = bandFun, args = args, progress = progress, stopFile = stopFile,
                  sink = if (!is.null(sink) && sink$access == "portable") ref)
  # A batch that ended: its piece for the sink, and the record of a
  # resumable sink, in whatever order batches end.
  record <- function(k, outcome) {
    pieces[k] <<- list(as.character(outcome$piece))
    if (resumable) sink$record(batches$firstBand[k], batches$lastBand[k], pieces[[k]])
  }

  if (inSession) {
    emit <- function(band, index, value) {
      if (writeInSession) {
        sink$write(value, band$rowOffset + seq_len(band$nrow), band$colOffset + seq_len(band$ncol))
        value <- NULL
      }
      value
    }
    for (i in seq_along(todo)) {
      k <- todo[i]
      task <- batchTask(context, bands, batches, k, lapply(inputs, sessionInput))
      outcome <- tryCatch(suspendInterrupts(runBatch(task, emit)), error = function(e) e, interrupt = function(i) i)
      if (inherits(outcome, c("error", "interrupt"))) stopRun(outcome, bands, batches, todo[i:length(todo)], sink)
      values[k] <- list(outcome$values)
      record(k, outcome)
    }
  } else {
    registered <- character(0)
    on.exit(rm(list = registered, envir = tileRegistry), add = TRUE)
    shippedHandles <- list()
    on.exit(for (handle in shippedHandles) handle$close(), add = TRUE)
    descriptors <- list()
    for (name in names(inputs)) {
      source <- inputs[[name]]
      if (name %in% shippedInputs) {
        shippedHandles[[name]] <- if (source$access == "memory") matrixHandle(source$matrix) else source$open()
        descriptors[[name]] <- list(how = "shipped")
      } else if (source$access == "memory") {
        id <- registerMatrix(source$matrix)
        registered <- c(registered, id)
        descriptors[[name]] <- list(how = "registry", id = id)
      } else {
        descriptors[[name]] <- list(how = "ref", ref = source$ref)
      }
    }
    launch <- function(i) {
      k <- todo[i]
      task <- batchTask(context, bands, batches, k, descriptors)
      for (name in shippedInputs) {
        task$inputs[[name]]$blocks <- lapply(seq_len(nrow(task$bands)), function(b) {
          band <- task$bands[b, , drop = FALSE]
          withBandContext(band, batches$firstBand[k] + b - 1L, {
            w <- window(band, args)
            readWindow(shippedHandles[[name]], w$rows, w$cols)
          })
        })
      }
      # The globals are a few small descriptions, or one band read here,
      # which the band height keeps within its budget; future's own size
      # check would cost the calling session more per future than the rest
      # of creating it, so it is skipped.
      previous <- options(future.globals.maxSize = +Inf)
      on.exit(options(previous))
      workerFuture(runBatch, list(task))
    }
    collect <- function(i, outcome) record(todo[i], outcome)
    harvest <- function(i, outcome) {
      k <- todo[i]
      if (writeInSession) {
        taskBands <- bands[seq.int(batches$firstBand[k], batches$lastBand[k]), , drop = FALSE]
        for (b in seq_len(nrow(taskBands))) {
          band <- taskBands[b, , drop = FALSE]
          withBandContext(band, batches$firstBand[k] + b - 1L,
                          sink$write(outcome$values[[b]], band$rowOffset + seq_len(band$nrow),
                                     band$colOffset + seq_len(band$ncol)))
          outcome$values[b] <- list(NULL)
        }
      } else {
        values[k] <<- list(outcome$values)
      }
    }
    failed <- scheduleFutures(length(todo), launch, harvest, workers, collect = collect,
                              onFailure = function() file.create(stopFile))
    if (!is.null(failed)) {
      unfinished <- intersect(todo, which(!ended()))
      stopRun(failed, bands, batches, unfinished, sink)
    }
  }

  if (is.null(sink)) {
    finished <- TRUE
    return(unlist(values, recursive = FALSE, use.names = FALSE))
  }
  value <- finishInterruptibly(sink$finish(pieces), stopFile, bands, batches, sink)
  finished <- TRUE
  value
}

# The batches of a resumed run: those whose bands a resumable sink holds
# already (held: firstBand, lastBand and a list of their pieces), and the
# rest of every planned batch, cut into runs of consecutive bands still to
# do. Returns the batches in band order and their pieces (NULL to do).
withoutFinished <- function(batches, held) {
  if (is.null(held) || length(held$firstBand) == 0L) return(list(batches = batches, pieces = vector("list", nrow(batches))))
  nBands <- max(batches$lastBand)
  done <- logical(nBands)
  for (k in seq_along(held$firstBand)) done[seq.int(held$firstBand[k], held$lastBand[k])] <- TRUE
  rest <- list()
  for (k in seq_len(nrow(batches))) {
    left <- setdiff(seq.int(batches$firstBand[k], batches$lastBand[k]), which(done))
    if (length(left) == 0L) next
    for (run in splitRuns(left)) rest[[length(rest) + 1L]] <- c(run[1], run[length(run)])
  }
  rest <- do.call(rbind, c(list(matrix(integer(0), 0, 2)), rest))
  order <- order(c(held$firstBand, rest[, 1]))
  all <- data.frame(firstBand = as.integer(c(held$firstBand, rest[, 1]))[order],
                    lastBand = as.integer(c(held$lastBand, rest[, 2]))[order])
  list(batches = all, pieces = c(lapply(held$piece, as.character), vector("list", nrow(rest)))[order])
}

# A stop file for a run whose sink keeps none of its own: in this session's
# temporary directory, which workers on this machine see.
runStopFile <- function() tempfile("quilvane-stop-")

# Fails a run after `failure`, naming the batches (by their bands and rows)
# that did not finish, and where a resumable sink keeps those that did.
stopRun <- function(failure, bands, batches, unfinished, sink) {
  ranges <- vapply(unfinished, function(k) {
    first <- batches$firstBand[k]
    last <- batches$lastBand[k]
    rows <- c(bands$rowOffset[first] + 1L, bands$rowOffset[last] + bands$nrow[last])
    if (first == last) sprintf("%d (rows %d..%d)", first, rows[1], rows[2])
    else sprintf("%d..%d (rows %d..%d)", first, last, rows[1], rows[2])
  }, character(1))
  if (inherits(failure, c("interrupt", "quilvane_worker_interrupted"))) {
    interruptedRun(failure, bands, batches, unfinished, sink, ranges)
  }
  cause <- conditionMessage(failure)
  if (inherits(failure, "FutureError")) {
    # future adds the size of the globals, which says nothing here.
    cause <- paste("a worker was lost:", sub("[[:space:]]*The total size of the .*$", "", cause))
  }
  kept <- if (!is.null(sink) && isTRUE(sink$resumable)) {
    sprintf("\nthe finished bands are kept in %s: the same call with terraWriter(..., resume = TRUE) computes only the others",
            sink$partial())
  } else ""
  message <- sprintf("the tiled run stopped: %s\nbands not finished (of %d): %s%s", cause, nrow(bands),
                     paste(ranges, collapse = ", "), kept)
  stop(structure(class = c("quilvane_run_error", "error", "condition"),
                 list(message = message, call = NULL, parent = failure,
                      unfinished = data.frame(firstBand = batches$firstBand[unfinished],
                                              lastBand = batches$lastBand[unfinished]))))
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
      ready <- if (isResolved(running[[1L]])) names(running)[1L] else {
        names(running)[vapply(running, isResolved, logical(1))]
      }
      if (length(ready) == 0L && isResolved(running[[1L]], timeout = 0.2)) ready <- names(running)[1L]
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

registerMatrix <- function(x) {
  id <- sprintf("m%d.%d", Sys.getpid(), length(ls(tileRegistry, all.names = TRUE)) + 1L)
  while (exists(id, envir = tileRegistry, inherits = FALSE)) id <- paste0(id, "+")
  assign(id, x, envir = tileRegistry)
  id
}

# How a batch run in this session opens a source.
sessionInput <- function(source) {
  force(source)
  switch(source$access,
         memory = list(how = "open", open = function() matrixHandle(source$matrix)),
         session = list(how = "open", open = source$open),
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
  handles <- list()
  writer <- NULL
  done <- FALSE
  on.exit(for (handle in handles) if (!is.null(handle)) handle$close(), add = TRUE)
  # A writer may hold what it writes to between bands; on a failure it lets
  # go of it, and the sink's abort() then removes what was written.
  on.exit(if (!done && is.function(writer$abort)) try(writer$abort(), silent = TRUE), add = TRUE)
  for (name in names(task$inputs)) {
    handle <- openInput(task$inputs[[name]])
    if (!is.null(handle)) handles[[name]] <- handle
  }
  if (!is.null(task$sink)) writer <- openSink(task$sink, task$batch)
  values <- vector("list", nrow(task$bands))
  for (b in seq_len(nrow(task$bands))) {
    interruptPoint()
    if (stopRequested(task)) stop("stopped after a failure elsewhere in the run")
    band <- task$bands[b, , drop = FALSE]
    index <- task$firstBand + b - 1L
    value <- withBandContext(band, index, {
      w <- task$window(band, task$args)
      blocks <- lapply(stats::setNames(nm = names(task$inputs)), function(name) {
        input <- task$inputs[[name]]
        if (input$how == "shipped") input$blocks[[b]] else readWindow(handles[[name]], w$rows, w$cols)
      })
      value <- task$bandFun(blocks, band, task$args)
      rm(blocks)
      if (!is.null(writer)) {
        writer$write(value, band$rowOffset + seq_len(band$nrow), band$colOffset + seq_len(band$ncol))
        value <- NULL
      }
      if (!is.null(emit)) value <- emit(band, index, value)
      value
    })
    if (is.function(task$progress)) task$progress()
    if (!is.null(value)) values[[b]] <- value
    # The band's windows and its result are garbage now. R would collect
    # them only once its heap has grown by a fraction of its size, so the
    # next band's would pile up on top: collect before the next band
    # allocates, so that a worker holds one band's data at a time rather
    # than two (at 16384 columns a worker's peak went from 626 to 454 MiB).
    # A younger-generation collection is not enough: windows that outlived
    # a collection during the band are in an older generation.
    gc(verbose = FALSE)
  }
  piece <- if (!is.null(writer)) writer$close()
  done <- TRUE
  list(values = values, piece = piece)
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
