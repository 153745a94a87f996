# The forms of terraWriter(): the ways a result gets into its file. Each
# form is an S3 class, "quilvane_form_<name>", whose methods live in a file
# of its own:
#   offsets  R/write-laid-out.R  an uncompressed GeoTIFF of doubles laid out
#                                before any band, whose rows the workers
#                                write at their offsets;
#   strips   R/write-joined.R    compressed pieces, one per batch, whose
#                                strips are joined behind one header;
#   gdal     R/write-gdal.R      uncompressed pieces that GDAL writes the
#                                file from, for every other option or format;
#   vrt      R/write-vrt.R       a .vrt over the pieces, kept beside it;
#   zarr     R/zarr-writer.R     a Zarr whose chunks the workers write.
# The three forms of pieces share the workers' piece writer
# (R/write-pieces.R). writeFormTable below is the one place that chooses
# among the forms.
#
# terraWriter() asks the table which form its name and options take, and
# makes one sink, "quilvane_terra_sink", which does what every form shares
# (the target, the store, the place of the result) and hands the rest to
# the form's methods:
#   formTakes(form, target, datatype, gdal, options)  whether the form
#       writes this target with these options;
#   formSettings(form, target, datatype, gdal, options)  its own checks of
#       the options, and the fields it adds to the sink;
#   formTarget(form, target, overwrite, run = NULL)  checks the target, at
#       terraWriter() and again, with the run, in sinkBegin();
#   formStore(form, sink)  the write options of the fingerprint and the
#       files the form makes in the store;
#   formLayout(form, sink, run)  what the form lays out in a new store
#       before any band (the probe, a laid-out header), as the store's
#       layout, or NULL when the form meets a surprise and the table's
#       fallback is to write instead;
#   formKept(form, layout, sink, run)  checks a kept layout on resume;
#   formRef(form, sink, run)  the workers' `ref` (openSink());
#   formBatchDone(form, sink, k, pieces, run)  a batch that ended, while
#       others may still run (nothing, unless the form says otherwise);
#   formFinish(form, sink, pieces, run)  the finish, from the pieces to the
#       result under its name;
#   formDescription(form)  what print() says of it.
# The form is chosen once, in sinkBegin(), before anything is written: the
# one the options take, or its fallback when its layout meets a surprise,
# or, on resume, the one the kept layout names. The sink keeps it in
# `state$form`, which print() shows; it never changes afterwards.

# The forms, in the order they are tried: the first whose formTakes() takes
# the target and its options writes it. `fallback`: the form chosen instead,
# before any band, when a form's layout meets a surprise of the byte layer.
writeFormTable <- data.frame(form = c("vrt", "zarr", "offsets", "strips", "gdal"),
                             fallback = c(NA, NA, "gdal", NA, NA), stringsAsFactors = FALSE)

writeForm <- function(name) {
  if (!name %in% writeFormTable$form) stop(sprintf("no write form \"%s\"", name))
  structure(list(name = name), class = c(paste0("quilvane_form_", name), "quilvane_write_form"))
}

# The name of the form that writes `target` with these options.
writerForm <- function(target, datatype, gdal, options) {
  for (name in writeFormTable$form) {
    if (formTakes(writeForm(name), target, datatype, gdal, options)) return(name)
  }
  stop(sprintf("no write form takes %s", basename(target)))
}

formTakes <- function(form, target, datatype, gdal, options) UseMethod("formTakes")
formSettings <- function(form, target, datatype, gdal, options) UseMethod("formSettings")
formTarget <- function(form, target, overwrite, run = NULL) UseMethod("formTarget")
formStore <- function(form, sink) UseMethod("formStore")
formLayout <- function(form, sink, run) UseMethod("formLayout")
formKept <- function(form, layout, sink, run) UseMethod("formKept")
formRef <- function(form, sink, run) UseMethod("formRef")
formBatchDone <- function(form, sink, k, pieces, run) UseMethod("formBatchDone")
formFinish <- function(form, sink, pieces, run) UseMethod("formFinish")
formDescription <- function(form) UseMethod("formDescription")
formProbes <- function(form, target, wopt, stripRows) UseMethod("formProbes")

# ---- what the forms share, unless they say otherwise --------------------------

#' @export
formSettings.quilvane_write_form <- function(form, target, datatype, gdal, options) list()

#' @export
formTarget.quilvane_write_form <- function(form, target, overwrite, run = NULL) checkFileTarget(target, overwrite)

#' @export
formStore.quilvane_write_form <- function(form, sink) {
  list(options = list(form = form$name, datatype = sink$datatype, gdal = sink$gdal, options = sink$options,
                      like = sink$like),
       files = c(basename(sink$target), sidecarNames(basename(sink$target))))
}

# A form of GeoTIFFs written by GDAL: the strip height of the file, GDAL's
# own for its cell type, so that the file is cut as terra::writeRaster()
# would cut it, and the options tried on a one-row file before any band.
#' @export
formLayout.quilvane_write_form <- function(form, sink, run) {
  state <- sink$state
  stripRows <- defaultStripRows(state$place$nrow, state$place$ncol, cellBytes(sink$datatype))
  probeOptions(run$store$dir, sink$target, state$place, state$wopt, form, stripRows)
  list(form = form$name, stripRows = stripRows)
}

#' @export
formKept.quilvane_write_form <- function(form, layout, sink, run) invisible(NULL)

#' @export
formBatchDone.quilvane_write_form <- function(form, sink, k, pieces, run) invisible(NULL)

# The probe writes the file itself with the options; forms whose pieces
# are written with other options try those too.
#' @export
formProbes.quilvane_write_form <- function(form, target, wopt, stripRows) {
  list(list(wopt = wopt, extension = sub("^.*\\.", "", basename(target)), what = "the file"))
}

# The three forms of pieces (strips, gdal, vrt) have the workers write
# GeoTIFF pieces with formPieceOptions() (R/write-pieces.R).
#' @export
formRef.quilvane_write_form <- function(form, sink, run) piecesRef(form, sink, run)

# Options that fit a form: `rule` lists the cell types, the GDAL creation
# options with the values they may take (NA: any value), those that must be
# given, and the other write options of terra (its wopt) that the form
# writes as GDAL would. Write options other than those listed, and those
# that only say how terra goes about the write, change what is stored.
optionsFit <- function(rule, datatype, gdal, options) {
  values <- gdalOptionValues(gdal)
  rest <- setdiff(names(options), c(neutralWriteOptions, "filetype"))
  datatype %in% rule$datatypes && all(rest %in% rule$wopt) &&
    all(names(values) %in% names(rule$gdal)) &&
    all(vapply(names(values), function(name) {
      allowed <- rule$gdal[[name]]
      anyNA(allowed) || values[[name]] %in% allowed
    }, logical(1))) &&
    all(vapply(names(rule$required), function(name) identical(values[name][[1]], rule$required[[name]]),
               logical(1)))
}

# terra's write options that only say how terra goes about the write.
neutralWriteOptions <- c("progress", "verbose", "memfrac", "memmax", "memmin", "steps", "todisk", "tempdir")

targetExtension <- function(target) tolower(sub("^.*\\.", "", basename(target)))

# A GeoTIFF by its name, and not another format by terra's filetype.
isTiffTarget <- function(target, options) {
  targetExtension(target) %in% c("tif", "tiff") &&
    (is.null(options$filetype) || identical(toupper(options$filetype), "GTIFF"))
}

# ---- the sink ---------------------------------------------------------------------

#' @export
sinkBegin.quilvane_terra_sink <- function(sink, run) {
  asked <- sink$asked
  formTarget(asked, sink$target, sink$overwrite, run)
  store <- run$store
  state <- sink$state
  place <- resultPlace(if (is.null(sink$like)) run$geometry else sink$like, run$nrow, run$ncol, run$rowOffset,
                       run$colOffset)
  # terra's `names` write option names the layer, as in writeRaster().
  if (length(sink$options$names) > 0L) place$name <- as.character(sink$options$names)[1]
  state$place <- place
  state$wopt <- c(sink$options, list(datatype = sink$datatype, gdal = sink$gdal))
  state$inside <- file.path(store$dir, basename(sink$target))
  # What a form did with the batches of an earlier run of this sink.
  state$ahead <- NULL
  layout <- storeLayout(store)
  if (is.null(layout)) {
    form <- asked
    layout <- formLayout(form, sink, run)
    if (is.null(layout)) {
      # Chosen again before any band: the table's fallback of the form.
      form <- writeForm(writeFormTable$fallback[writeFormTable$form == asked$name])
      layout <- formLayout(form, sink, run)
    }
    setStoreLayout(store, layout)
  } else {
    form <- writeForm(layout$form)
    formKept(form, layout, sink, run)
  }
  state$form <- form
  state$layout <- layout
  state$stripRows <- layout$stripRows
  formRef(form, sink, run)
}

#' @export
sinkBatchDone.quilvane_terra_sink <- function(sink, k, pieces, run) formBatchDone(sink$state$form, sink, k, pieces, run)

#' @export
sinkFinish.quilvane_terra_sink <- function(sink, pieces, run) formFinish(sink$state$form, sink, pieces, run)

# The last steps of the forms that write one file in the store: the file
# checked in GDAL, then renamed to the target.
placeFile <- function(sink) {
  state <- sink$state
  heldStep("check", checkWrittenRaster(state$inside, state$place, state$wopt,
                                       targetExtension(sink$target) %in% c("tif", "tiff")))
  putInPlace(state, moveInto(state$inside, sink$target))
  openWritten(sink$target)
}

# ---- the probe --------------------------------------------------------------------

# Tries the write options on a one-row file in the store, so that options
# GDAL refuses are an error before any band is computed, for the file and
# for its pieces (formProbes()). The row holds data: a row of missing values
# is not written at all by some drivers and options (SPARSE_OK=TRUE, HFA's
# .img), which is no fault of the options. When GDAL refuses, the message
# gives GDAL's own text and, where leaving out one creation option lets the
# row be written, that option.
probeOptions <- function(dir, target, place, wopt, form, stripRows = 1L) {
  row <- placedRaster(place, 1, 1)
  terra::values(row) <- rep(probeValue(wopt), place$ncol)
  for (try in formProbes(form, target, wopt, stripRows)) {
    outcome <- probeWrite(row, dir, try$extension, try$wopt)
    if (is.null(outcome)) next
    gdal <- as.character(try$wopt$gdal)
    culprits <- gdal[vapply(seq_along(gdal), function(k) {
      is.null(probeWrite(row, dir, try$extension, c(try$wopt[setdiff(names(try$wopt), "gdal")], list(gdal = gdal[-k]))))
    }, logical(1))]
    options <- c(if (length(gdal)) paste0("gdal = \"", gdal, "\""), sprintf("datatype = \"%s\"", try$wopt$datatype))
    advice <- if (length(culprits) > 0L) {
      sprintf("change or remove the option %s, then run the call again", paste0("\"", culprits, "\"", collapse = " or "))
    } else "change or remove the option that GDAL names, then run the call again"
    stop(sprintf("the write options of %s cannot write %s (%s): %s\n%s", basename(target), try$what,
                 paste(options, collapse = ", "), outcome, advice), call. = FALSE)
  }
  invisible(NULL)
}

# A value every cell type holds and that is not the missing-value flag,
# stored as 1 (or 2) under the options' scale and offset.
probeValue <- function(wopt) {
  scale <- if (is.null(wopt$scale)) 1 else wopt$scale
  offset <- if (is.null(wopt$offset)) 0 else wopt$offset
  stored <- if (isTRUE(wopt$NAflag == 1)) 2 else 1
  stored * scale + offset
}

# Writes the probe row with the options; NULL when GDAL takes them, else
# why not (GDAL's error or warning, or strips left empty).
probeWrite <- function(row, dir, extension, wopt) {
  probe <- file.path(dir, paste0("probe.", extension))
  on.exit(unlink(c(probe, file.path(dir, sidecarNames(basename(probe))))))
  tryCatch({
    failOnWarning(terra::writeRaster(row, probe, overwrite = TRUE, wopt = wopt), "GDAL refuses it", errors = TRUE)
    if (tolower(extension) %in% c("tif", "tiff")) {
      strips <- tryCatch(stripTable(probe), error = function(e) NULL)
      if (!is.null(strips) && any(strips$count == 0)) stop("GDAL writes its strips with 0 bytes")
    }
    NULL
  }, error = function(e) conditionMessage(e))
}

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
