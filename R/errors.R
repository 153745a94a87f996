# Errors and warnings a user reads name the exported function that was
# called, as terra's do ("[focal] ..."), whichever internal helper or
# routine finds the fault. Every exported function runs its body through
# userFacing(); an error or warning that leaves it gets the function's name
# in front of its message and loses its call, which would name an internal
# helper; its class stays. An exported function called by
# another (gaussianBlur() running tiledGaussianBlur() for a raster that does
# not fit in memory) leaves the naming to the outer one, which the user
# called.
#
# Advice in a message names only what the called function takes: a run
# kept for a resume is finished with resume = TRUE by the tiled functions,
# while gaussianBlur() and breakTies(), which take no resume, say how their
# tiled twin finishes it (resumeAdvice(), set by tiledAdvice()).

callNaming <- new.env(parent = emptyenv())

userFacing <- function(name, expr) {
  if (isTRUE(callNaming$active)) return(expr)
  callNaming$active <- TRUE
  callNaming$name <- name
  on.exit({
    callNaming$active <- FALSE
    callNaming$name <- NULL
    callNaming$tiled <- NULL
    callNaming$layerByLayer <- NULL
  })
  named <- function(condition) {
    condition$message <- paste0("[", name, "] ", conditionMessage(condition))
    condition$call <- NULL
    condition
  }
  tryCatch(withCallingHandlers(expr, warning = function(w) {
    warning(named(w))
    invokeRestart("muffleWarning")
  }), error = function(e) stop(named(e)), quilvane_run_interrupted = function(i) {
    # The interrupted run's message says how to resume, in the words of the
    # tiled functions.
    i$message <- sub(sameCallResumes, resumeAdvice(), conditionMessage(i), fixed = TRUE)
    stop(i)
  })
}

sameCallResumes <- "the same call with resume = TRUE computes only the others"
sameCallFinishes <- "use resume = TRUE to finish it, or overwrite = TRUE to start again"

# What the called function runs for a raster that does not fit in memory:
# its tiled twin's name and the terraWriter() it writes with, from which
# resumeAdvice() says how to finish a kept run.
tiledAdvice <- function(twin, writer) {
  callNaming$tiled <- list(twin = twin, writer = writer)
  invisible(NULL)
}

# How to go on with a kept run of the call: `finish` FALSE for the bands
# that did not finish, TRUE for a run found kept before any work.
resumeAdvice <- function(finish = FALSE) {
  if (isTRUE(callNaming$layerByLayer)) {
    return("they go when the call ends, as a run of several layers is not resumed: the same call starts again")
  }
  tiled <- callNaming$tiled
  if (is.null(tiled)) return(if (finish) sameCallFinishes else sameCallResumes)
  sink <- tiled$writer$sink
  given <- c(list(datatype = sink$datatype), if (length(sink$gdal)) list(gdal = sink$gdal), sink$options)
  arguments <- c(deparse(tiled$writer$filename),
                 vapply(names(given), function(name) paste(name, "=", paste(deparse(given[[name]]), collapse = "")),
                        character(1)),
                 "resume = TRUE")
  sprintf("%s() with the same arguments and output = terraWriter(%s) %s; the same %s() call with overwrite = TRUE starts again",
          tiled$twin, paste(arguments, collapse = ", "), if (finish) "finishes it" else "computes only the others",
          callNaming$name)
}

# The runs of the layers of an image run layer by layer (eachLayer()) are
# removed when the call ends: nothing is kept to resume.
layerByLayer <- function(on) {
  callNaming$layerByLayer <- on
  invisible(NULL)
}

# Advice after a write that failed and left nothing: the same call again.
redoAdvice <- function() {
  if (is.null(callNaming$name)) return("")
  sprintf("\nnothing was put in place: the same %s() call writes the file once the cause is mended", callNaming$name)
}
