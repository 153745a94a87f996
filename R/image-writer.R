# Sinks: where the image results of the tiled functions go.
#
# A sink is an S3 object of class c("quilvane_<kind>_sink", "quilvane_sink"),
# made by newSink(), with the fields
#   access    "caller": finished bands come back to the calling session,
#             which hands them to sinkWrite() in band order; "portable":
#             the workers write their bands themselves, through
#             openSink(ref, batch) on the `ref` that sinkBegin() returned;
#   label     what messages call it;
#   store     NULL, or the storeSpec() of a sink that writes a file through
#             a store of the engine's (tile-store.R), which makes the run
#             resumable;
#   inMemory  whether the result is a matrix of this session;
#   state     an environment for what sinkBegin() finds out;
#   takesRows whether the writers that openSink() opens also take a band
#             row by row (writeRows below), which a kernel that works in
#             that order then hands them without a transpose;
# and the generics, each called by the engine:
#   sinkAccess(sink, capability)   the access under the plan's capability;
#   sinkBegin(sink, run)           in the calling session before any work
#       (`run`: nrow, ncol, rowOffset, colOffset of the result, its
#       geometry, the bands, the store, the capability); checks and creates
#       the target and returns `ref` for a portable sink;
#   openSink(ref, batch)           in whichever session computes a batch:
#       list(write(block, rows, cols), close(), abort()), where close()
#       gives the batch's piece (a pieceRecord() for a stored sink), and,
#       for a sink that takesRows, writeRows(cells, rows, cols), whose
#       cells are the band's row by row, as a double vector without dim;
#   sinkWrite(sink, block, rows, cols)   for access "caller";
#   sinkBatchDone(sink, k, pieces, run)  in the calling session, as soon as
#       batch k has ended and its piece is recorded, while other batches
#       may still run: `pieces` holds every batch's piece in batch order,
#       NULL for those not ended (a resumed run's kept ones among them).
#       A sink may start on its finish there; the default does nothing;
#   sinkFinish(sink, pieces, run)  after the last batch, with the pieces in
#       batch order; its value is the result;
#   sinkAbort(sink, run)           on any failure after sinkBegin().

newSink <- function(class, access, label, store = NULL, inMemory = FALSE, ...) {
  structure(list(access = access, label = label, store = store, inMemory = inMemory,
                 state = new.env(parent = emptyenv()), ...),
            class = c(class, "quilvane_sink"))
}

sinkAccess <- function(sink, capability) UseMethod("sinkAccess")
sinkBegin <- function(sink, run) UseMethod("sinkBegin")
sinkWrite <- function(sink, block, rows, cols) UseMethod("sinkWrite")
sinkBatchDone <- function(sink, k, pieces, run) UseMethod("sinkBatchDone")
sinkFinish <- function(sink, pieces, run) UseMethod("sinkFinish")
sinkAbort <- function(sink, run) UseMethod("sinkAbort")
openSink <- function(ref, batch) UseMethod("openSink")

#' @export
sinkAccess.quilvane_sink <- function(sink, capability) sink$access

#' @export
sinkAbort.quilvane_sink <- function(sink, run) invisible(NULL)

#' @export
sinkBatchDone.quilvane_sink <- function(sink, k, pieces, run) invisible(NULL)

#' @export
sinkWrite.quilvane_sink <- function(sink, block, rows, cols) {
  stop(sprintf("%s is written by the workers, not in the calling session", sink$label))
}

#' @export
openSink.default <- function(ref, batch) {
  stop(sprintf("no way to open a sink of class %s", paste(class(ref), collapse = "/")))
}

#' Write an image result band by band
#'
#' Describes where a tiled function sends an image result instead of
#' returning it as a matrix: each finished band of rows is handed to
#' `write`, so the result never has to be in memory as a whole.
#'
#' The calls are, in this order:
#' 1. `start(nrow, ncol, rowOffset, colOffset)`, once, with the size of the
#'    result and the 0-based position of its first pixel in the input image
#'    (not 0 only for a blur in valid mode, whose result is the interior of
#'    the input);
#' 2. `write(block, rows, cols)`, once per band, with the band's result
#'    matrix and its consecutive 1-based row and column indices in the
#'    result; a band spans the full width of the result;
#' 3. `finish()`, once after the last band; its value is the value of the
#'    tiled function;
#'
#' or, when the run fails after `start`, `abort()` instead of `finish()`,
#' before the error reaches the caller.
#'
#' By default every call runs in the calling R session, and the bands come
#' in order, from the top of the result down: under a parallel plan the
#' workers send their bands back to the calling session. With `portable =
#' TRUE`, `write` travels to the workers and runs there, once per band, in
#' no particular order across workers, while `start`, `finish` and `abort`
#' still run in the calling session. A portable `write` must be
#' self-contained, as a portable reader's `read` (see [imageReader()]), and
#' may only have effects outside the R session, such as writing to a file
#' that every worker reaches; a value it assigns in the calling session's
#' variables does not come back.
#'
#' @param write Function `(block, rows, cols)` storing one band.
#' @param start Function `(nrow, ncol, rowOffset, colOffset)` or `NULL`.
#' @param finish Function `()` or `NULL` (the tiled function then returns
#'   `NULL` invisibly).
#' @param abort Function `()` or `NULL`.
#' @param portable Whether `write` may run in the workers (see Details).
#' @return An object of class `quilvane_writer`, to pass as `output` to a
#'   tiled function.
#' @seealso [terraWriter()] for raster files, [tiles] for the tiled
#'   functions and where they write.
#' @examples
#' # Collect the row sums of a result without keeping the result
#' sums <- numeric(nrow(volcano))
#' writer <- imageWriter(function(block, rows, cols) {
#'   sums[rows] <<- sums[rows] + rowSums(block)
#' }, finish = function() sums)
#' rowTotals <- tiledBreakTies(volcano, epsilon = 1e-6, tileRows = 32, output = writer)
#'
#' # Workers that each write their bands to files of their own
#' folder <- tempfile()
#' dir.create(folder)
#' bandFiles <- imageWriter(function(block, rows, cols) {
#'   saveRDS(block, file.path(folder, sprintf("rows-%06d.rds", rows[1])))
#' }, finish = function() list.files(folder, full.names = TRUE), portable = TRUE)
#' files <- tiledGaussianBlur(volcano, sigma = 2, tileRows = 30, output = bandFiles)
#' identical(do.call(rbind, lapply(files, readRDS)), gaussianBlur(volcano, 2))
#' unlink(folder, recursive = TRUE)
#' @export
imageWriter <- function(write, start = NULL, finish = NULL, abort = NULL, portable = FALSE) userFacing("imageWriter", {
  noop <- function(...) invisible(NULL)
  for (name in c("start", "finish", "abort")) {
    f <- get(name)
    if (!is.null(f) && !is.function(f)) stop(sprintf("%s must be a function or NULL", name))
  }
  if (!is.function(write)) stop("write must be a function (block, rows, cols)")
  checkArg(portable, "flag", "portable")
  if (is.null(start)) start <- noop
  if (is.null(finish)) finish <- noop
  if (is.null(abort)) abort <- noop
  if (portable) write <- portableFunction(write)
  sink <- newSink("quilvane_function_sink", if (portable) "portable" else "caller",
                  if (portable) "the portable imageWriter()" else "the imageWriter()",
                  write = write, start = start, finish = finish, abort = abort)
  structure(list(sink = sink, write = write, start = start, finish = finish, abort = abort,
                 portable = portable),
            class = "quilvane_writer")
})

#' @export
print.quilvane_writer <- function(x, ...) {
  cat(if (isTRUE(x$portable)) "<quilvane image writer, portable>\n" else "<quilvane image writer>\n")
  invisible(x)
}

#' @export
sinkBegin.quilvane_function_sink <- function(sink, run) {
  sink$start(run$nrow, run$ncol, run$rowOffset, run$colOffset)
  if (sink$access == "portable") structure(list(write = sink$write), class = "quilvane_write_function")
}

#' @export
sinkWrite.quilvane_function_sink <- function(sink, block, rows, cols) sink$write(block, rows, cols)

#' @export
sinkFinish.quilvane_function_sink <- function(sink, pieces, run) sink$finish()

#' @export
sinkAbort.quilvane_function_sink <- function(sink, run) sink$abort()

#' @export
openSink.quilvane_write_function <- function(ref, batch) {
  list(write = ref$write, close = function() NULL, abort = function() NULL)
}

# The in-memory result used when no writer is given: a double matrix filled
# band by band. Each band is assigned with `<<-` to a variable of a closure,
# which R does in place; an assignment through `sink$state$result[...]`
# would copy the whole matrix for every band.
# Under forked workers, writing bands into a matrix of this session while
# forks share its pages would make the kernel copy every page that a band
# of rows touches, which is every page, for every band; and sending the
# bands back costs a serialisation each way. There the workers write their
# bands into a file of the result's doubles in column-major order, at their
# offsets, and the result is read back in one piece. The file lives in
# shared memory where there is some.
matrixSink <- function(dimnames = NULL) {
  sink <- newSink("quilvane_matrix_sink", "caller", "the result matrix", inMemory = TRUE)
  result <- NULL
  sink$state$allocate <- function(nrow, ncol) result <<- matrix(0, nrow, ncol, dimnames = dimnames)
  sink$state$put <- function(block, rows, cols) {
    result[rows, cols] <<- block
    invisible(NULL)
  }
  sink$state$take <- function() {
    value <- result
    result <<- NULL
    value
  }
  sink$state$dimnames <- dimnames
  sink
}

#' @export
sinkAccess.quilvane_matrix_sink <- function(sink, capability) if (capability == "forked") "portable" else "caller"

#' @export
sinkBegin.quilvane_matrix_sink <- function(sink, run) {
  if (run$capability != "forked") {
    sink$state$allocate(run$nrow, run$ncol)
    return(invisible(NULL))
  }
  folder <- if (dir.exists("/dev/shm") && file.access("/dev/shm", 2) == 0) "/dev/shm" else tempdir()
  path <- tempfile("quilvane-result-", tmpdir = folder, fileext = ".f64")
  sink$state$path <- path
  sink$state$size <- c(run$nrow, run$ncol)
  con <- file(path, "wb")
  on.exit(close(con))
  if (run$nrow > 0 && run$ncol > 0) {
    # A last cell written at the end gives the file its size; the rest
    # stays a hole until the workers fill it.
    seek(con, (as.double(run$nrow) * run$ncol - 1) * 8, rw = "write")
    failOnWarning(writeBin(0, con), sprintf("cannot make the result file %s", path))
  }
  structure(list(path = path, nrow = run$nrow), class = "quilvane_shared_matrix")
}

#' @export
sinkWrite.quilvane_matrix_sink <- function(sink, block, rows, cols) sink$state$put(block, rows, cols)

#' @export
sinkFinish.quilvane_matrix_sink <- function(sink, pieces, run) {
  path <- sink$state$path
  if (is.null(path)) return(sink$state$take())
  on.exit(unlink(path))
  size <- sink$state$size
  con <- file(path, "rb")
  on.exit(close(con), add = TRUE)
  cells <- prod(size)
  result <- if (cells <= .Machine$integer.max) {
    readBin(con, "double", n = cells)
  } else {
    whole <- double(cells)
    for (start in seq(0, cells - 1, by = 2^28)) {
      count <- min(2^28, cells - start)
      whole[start + seq_len(count)] <- readBin(con, "double", n = count)
    }
    whole
  }
  dim(result) <- size
  if (!is.null(sink$state$dimnames)) dimnames(result) <- sink$state$dimnames
  result
}

#' @export
sinkAbort.quilvane_matrix_sink <- function(sink, run) {
  if (!is.null(sink$state$path)) unlink(sink$state$path)
  sink$state$take()
  invisible(NULL)
}

#' @export
openSink.quilvane_shared_matrix <- function(ref, batch) {
  con <- file(ref$path, "r+b")
  open <- TRUE
  shut <- function() if (open) {
    open <<- FALSE
    close(con)
  }
  what <- sprintf("cannot write the result file %s", ref$path)
  list(write = function(block, rows, cols) failOnWarning({
    if (length(rows) == ref$nrow) {
      # A stripe of whole columns is one run of the file.
      seek(con, as.double(cols[1] - 1L) * ref$nrow * 8, rw = "write")
      dim(block) <- NULL
      writeBin(block, con)
    } else {
      first <- (as.double(cols - 1L) * ref$nrow + (rows[1] - 1)) * 8
      for (j in seq_along(cols)) {
        seek(con, first[j], rw = "write")
        writeBin(block[, j], con)
      }
    }
    invisible(NULL)
  }, what), close = function() {
    failOnWarning(shut(), what)
    NULL
  }, abort = function() try(shut(), silent = TRUE))
}

# The output argument of a tiled function as a sink: NULL for the result in
# memory, a writer, or a file name, written by a terraWriter() with its
# defaults.
asSink <- function(output, dimnames = NULL) {
  if (is.null(output)) return(matrixSink(dimnames))
  if (inherits(output, "quilvane_writer")) return(output$sink)
  if (inherits(output, "quilvane_sink")) return(output)
  if (isFileName(output)) return(terraWriter(output)$sink)
  stop(sprintf("output must be NULL, a file name or an imageWriter() such as terraWriter() (it is %s)",
               describeObject(output)), call. = FALSE)
}

isFileName <- function(x) is.character(x) && length(x) == 1L && !is.na(x) && nzchar(x)
