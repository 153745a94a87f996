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
# call recorded with an error does not hold their values.
workerFuture <- function(fun, args) {
  names(args) <- paste0("arg", seq_along(args))
  call <- as.call(c(quote(fun), lapply(names(args), as.name)))
  future::future(call, substitute = FALSE, globals = c(list(fun = fun), args),
                 packages = "quilvane", seed = NULL, lazy = FALSE)
}

# Runs a task. `result` = list(nrow, ncol, rowOffset, colOffset) describes an
# image result for `sink`; `geometry` is handed to the sink's begin(). With
# a sink the value is the sink's finish(); without, the list of the bands'
# values in band order.
runTiled <- function(inputs, bands, window, bandFun, args = list(), sink = NULL, result = NULL,
                     geometry = NULL) {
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

  finished <- FALSE
  if (!is.null(sink)) {
    layout <- list(inSession = inSession, bands = bands, batches = batches)
    ref <- sink$begin(result$nrow, result$ncol, result$rowOffset, result$colOffset, layout, geometry = geometry)
    on.exit(if (!finished) sink$abort(), add = TRUE)
  }
  if (length(shippedInputs) > 0L) {
    labels <- vapply(inputs[shippedInputs], function(source) source$label, character(1))
    message(sprintf("%s %s read in the calling session and sent to the workers tile by tile",
                    paste(labels, collapse = " and "), if (length(labels) > 1L) "are" else "is"))
  }

  progress <- progressr::progressor(steps = nBands)
  writeInSession <- !is.null(sink) && sink$access == "session"
  values <- vector("list", nrow(batches))   # keyed by batch
  pieces <- vector("list", nrow(batches))
  context <- list(window = window, bandFun = bandFun, args = args,
                  sink = if (!is.null(sink) && sink$access == "portable") ref)

  if (inSession) {
    emit <- function(band, index, value) {
      if (writeInSession) {
        sink$write(value, band$rowOffset + seq_len(band$nrow), band$colOffset + seq_len(band$ncol))
        value <- NULL
      }
      progress()
      value
    }
    for (k in seq_len(nrow(batches))) {
      task <- batchTask(context, bands, batches, k, lapply(inputs, sessionInput))
      outcome <- runBatch(task, emit)
      values[k] <- list(outcome$values)
      pieces[k] <- list(outcome$piece)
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
    launch <- function(k) {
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
    harvest <- function(k, outcome) {
      taskBands <- bands[seq.int(batches$firstBand[k], batches$lastBand[k]), , drop = FALSE]
      if (writeInSession) {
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
      pieces[k] <<- list(outcome$piece)
      progress(amount = nrow(taskBands))
    }
    scheduleFutures(nrow(batches), launch, harvest, workers)
  }

  if (is.null(sink)) {
    finished <- TRUE
    return(unlist(values, recursive = FALSE, use.names = FALSE))
  }
  value <- sink$finish(pieces)
  finished <- TRUE
  value
}

# Runs launch(k) for the batches k = 1, 2, ... and hands each batch's value
# to harvest(k, value) in batch order. A future is created only while fewer
# futures than `workers` are unresolved, so that creating one never waits
# inside future for a free worker (which polls there, at the calling
# session's expense); finished futures are collected as they resolve, and
# at most `capacity` batches are launched ahead of the next one to harvest,
# which bounds what is held for in-order harvesting. On a failure, every future already launched is
# waited for before the error goes on, so that no worker is still writing
# when the sink's abort() removes what it made.
scheduleFutures <- function(nBatches, launch, harvest, workers, capacity = 2L * workers) {
  running <- list()
  collected <- list()
  launched <- 0L
  harvested <- 0L
  completed <- FALSE
  on.exit(if (!completed) {
    for (f in running) try(future::value(f), silent = TRUE)
  })
  while (harvested < nBatches) {
    while (launched < nBatches && length(running) < workers && launched - harvested < capacity) {
      launched <- launched + 1L
      running[[as.character(launched)]] <- launch(launched)
    }
    # Balanced batches launched in order usually finish in order: the
    # others are looked at only while the oldest is still running, and
    # when none has finished, the oldest is waited for without spending
    # CPU time.
    ready <- if (future::resolved(running[[1L]])) names(running)[1L] else {
      names(running)[vapply(running, future::resolved, logical(1))]
    }
    if (length(ready) == 0L) ready <- names(running)[1L]
    for (key in ready) {
      f <- running[[key]]
      running[[key]] <- NULL
      collected[key] <- list(future::value(f))
    }
    while (!is.null(collected[[as.character(harvested + 1L)]])) {
      key <- as.character(harvested + 1L)
      outcome <- collected[[key]]
      collected[[key]] <- NULL
      harvested <- harvested + 1L
      harvest(harvested, outcome)
    }
  }
  completed <- TRUE
  invisible(NULL)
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

# A hook between bands: a later manifest of finished batches can make a run
# stop here cleanly, at a band boundary, and resume from the batches whose
# results it kept.
stopRequested <- function(task) FALSE

# Runs one batch wherever its future runs: opens the sources once, computes
# the bands in order and writes them (portable sink), hands them to emit()
# (in this session) or returns them. Closes what it opened, also on failure.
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
    if (stopRequested(task)) stop("the run was asked to stop")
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
