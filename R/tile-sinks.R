# Sinks: where the image results of the tiled functions go.
#
# A sink is a list of class "quilvane_sink" with
#   access  "session": finished bands come back to the calling session,
#           which hands them to write(block, rows, cols) in band order;
#           "portable": the workers write their bands themselves, through
#           openSink(ref, batch);
#   begin(nrow, ncol, rowOffset, colOffset, layout, geometry = NULL)
#           called in the calling session before any work; checks and
#           creates the target and returns `ref`, the small description of
#           it that travels to the workers (ignored for "session" sinks);
#   write   for "session" sinks;
#   finish(pieces)  after the last batch, with the values that the batches'
#           close() returned, in batch order; its value is the result;
#   abort() on any failure after begin; removes what begin made.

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
imageWriter <- function(write, start = NULL, finish = NULL, abort = NULL, portable = FALSE) {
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
  begin <- function(nrow, ncol, rowOffset, colOffset, layout, geometry = NULL) {
    start(nrow, ncol, rowOffset, colOffset)
    if (portable) structure(list(write = write), class = "quilvane_write_function")
  }
  sink <- structure(list(access = if (portable) "portable" else "session", begin = begin,
                         write = write, finish = function(pieces) finish(), abort = abort),
                    class = "quilvane_sink")
  structure(list(sink = sink, write = write, start = start, finish = finish, abort = abort,
                 portable = portable),
            class = "quilvane_writer")
}

#' @export
print.quilvane_writer <- function(x, ...) {
  cat(if (isTRUE(x$portable)) "<quilvane image writer, portable>\n" else "<quilvane image writer>\n")
  invisible(x)
}

# Opens the description that a portable sink's begin() returned as a writer
# for one batch of bands (`batch`: list(index, firstBand, lastBand,
# rowOffset, nrow), in result rows), in whichever R session computes them:
# list(write = function(block, rows, cols), close = function()), where the
# value of close() goes to the sink's finish(). Each kind of portable sink
# has a method.
openSink <- function(ref, batch) UseMethod("openSink")

#' @export
openSink.default <- function(ref, batch) {
  stop(sprintf("no way to open a sink of class %s", paste(class(ref), collapse = "/")))
}

#' @export
openSink.quilvane_write_function <- function(ref, batch) list(write = ref$write, close = function() NULL)

# The in-memory result used when no writer is given: a double matrix filled
# band by band. Each band is assigned with `<<-` to a variable of this
# closure, which R does in place; an assignment through `store$result[...]`
# inside a function would copy the whole matrix for every band.
matrixSink <- function(dimnames = NULL) {
  result <- NULL
  structure(list(
    access = "session",
    inMemory = TRUE,
    dimnames = dimnames,
    begin = function(nrow, ncol, rowOffset, colOffset, layout, geometry = NULL) {
      result <<- matrix(0, nrow, ncol, dimnames = dimnames)
      invisible(NULL)
    },
    write = function(block, rows, cols) {
      result[rows, cols] <<- block
      invisible(NULL)
    },
    finish = function(pieces) {
      value <- result
      result <<- NULL
      value
    },
    abort = function() result <<- NULL
  ), class = "quilvane_sink")
}

# The in-memory result for forked workers. Writing bands into a matrix of
# this session while forks share its pages would make the kernel copy every
# page that a band of rows touches, which is every page, for every band;
# and sending the bands back costs a serialisation each way. Instead the
# workers write their bands into a file of the result's doubles in
# column-major order, at their offsets, and the result is read back in one
# piece. The file lives in shared memory where there is some.
forkedMatrixSink <- function(dimnames = NULL) {
  path <- NULL
  size <- NULL
  structure(list(
    access = "portable",
    begin = function(nrow, ncol, rowOffset, colOffset, layout, geometry = NULL) {
      folder <- if (dir.exists("/dev/shm") && file.access("/dev/shm", 2) == 0) "/dev/shm" else tempdir()
      path <<- tempfile("quilvane-result-", tmpdir = folder, fileext = ".f64")
      size <<- c(nrow, ncol)
      con <- file(path, "wb")
      on.exit(close(con))
      if (nrow > 0 && ncol > 0) {
        # A last cell written at the end gives the file its size; the rest
        # stays a hole until the workers fill it.
        seek(con, (as.double(nrow) * ncol - 1) * 8, rw = "write")
        writeBin(0, con)
      }
      structure(list(path = path, nrow = nrow), class = "quilvane_shared_matrix")
    },
    finish = function(pieces) {
      on.exit(unlink(path))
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
      if (!is.null(dimnames)) dimnames(result) <- dimnames
      result
    },
    abort = function() if (!is.null(path)) unlink(path)
  ), class = "quilvane_sink")
}

#' @export
openSink.quilvane_shared_matrix <- function(ref, batch) {
  con <- file(ref$path, "r+b")
  list(write = function(block, rows, cols) {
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
  }, close = function() {
    close(con)
    NULL
  })
}

asSink <- function(output, dimnames = NULL) {
  if (is.null(output)) return(matrixSink(dimnames))
  if (inherits(output, "quilvane_writer")) return(output$sink)
  if (inherits(output, "quilvane_sink")) return(output)
  stop("output must be NULL or an imageWriter()")
}
