# The one door to other packages' internals. Everything this package uses
# of terra, future, parallel or mirai that those packages do not export goes
# through the functions below, each of which checks for what it uses and
# takes the public path when it is not there. The choices are made once per
# session (internalPaths() shows them), so that a new version of a package
# changes a choice in one place, and a test can tell when a fast path is no
# longer taken where it should be.
#
# What goes through here:
# - terra: the C++ object behind a SpatRaster (its slot was `ptr` up to
#   terra 1.8-5 and is `pntr` since), whose readValues() gives a band's
#   cells without the copy that terra::readValues() makes; terra's own
#   `parallel` option (terra 1.9), which makes every compressed GeoTIFF write
#   ask GDAL for threads;
# - future: where a cluster future's workers are (the future's `workers`
#   field up to future 1.3x, its backend's since future 1.40), its node, a
#   multicore future's process, and which states mean "not yet resolved";
#   to end a worker, current versions get future's own cancel(), which
#   ends the worker through the backend and lets future replace it;
# - parallel: sendCall() and recvResult(), to ask a cluster's workers for a
#   token in parallel's own protocol (clusterAnswers()).

# The versions this package needs: an older one is refused when the
# package is loaded. future 1.31 and terra 1.7-3 are the oldest tested.
neededVersions <- c(future = "1.31.0", terra = "1.7-3")

# Refuses an installed terra or future older than neededVersions, naming
# the version needed. terra is only suggested: it is checked where it is
# installed, without loading it. `installed(name)` gives a package's
# version, or NULL where it is not installed.
checkVersions <- function(installed = installedVersion, needed = neededVersions) {
  for (name in names(needed)) {
    version <- installed(name)
    if (!is.null(version) && version < needed[[name]]) {
      stop(sprintf("quilvane needs %s %s or later, and %s %s is installed: update %s (install.packages(\"%s\"))",
                   name, needed[[name]], name, format(version), name, name), call. = FALSE)
    }
  }
  invisible(TRUE)
}

installedVersion <- function(name) tryCatch(utils::packageVersion(name), error = function(e) NULL)

internalsChoice <- new.env(parent = emptyenv())

# The paths taken, as a list of short names: `terraCells` ("pntr" or "ptr",
# the slot of terra's C++ object that readCells() reads through, or
# "public": terra::readValues()), `terraThreads` ("option": terra has its
# `parallel` option, which forked workers turn off; "none" otherwise),
# `futureWorkers` ("backend": future's backend holds a cluster's workers
# and cancel() ends them; "fields": the future itself holds them),
# `clusterProtocol` ("parallel" or "none"). Asking for the terra paths
# loads terra when it is installed.
internalPaths <- function() {
  list(terraCells = if (requireNamespace("terra", quietly = TRUE)) terraCellsPath() else "public",
       terraThreads = if (requireNamespace("terra", quietly = TRUE)) terraThreadsPath() else "none",
       futureWorkers = futureWorkersPath(), clusterProtocol = clusterProtocolPath())
}

# Each choice is made on first use and kept for the session.
chosen <- function(name, choose) {
  if (is.null(internalsChoice[[name]])) internalsChoice[[name]] <- choose()
  internalsChoice[[name]]
}

# ---- terra ---------------------------------------------------------------------

terraCellsPath <- function() chosen("terraCells", function() {
  slot <- if (utils::packageVersion("terra") >= "1.8-6") "pntr" else "ptr"
  probe <- tryCatch(terra::rast(nrows = 1, ncols = 1, vals = 0), error = function(e) NULL)
  # A slot of an S4 object is one of its attributes.
  object <- if (!is.null(probe)) attr(probe, slot, exact = TRUE)
  usable <- !is.null(object) && isTRUE(tryCatch(is.function(object$readValues) && is.function(object$has_error) &&
                                                  is.function(object$has_warning), error = function(e) FALSE))
  if (usable) slot else "public"
})

# The C++ object behind a SpatRaster, or NULL where the fast path is not
# taken.
terraObject <- function(raster) {
  slot <- terraCellsPath()
  if (identical(slot, "public")) return(NULL)
  attr(raster, slot, exact = TRUE)
}

terraThreadsPath <- function() chosen("terraThreads", function() {
  options <- tryCatch(names(terra::terraOptions(print = FALSE)), error = function(e) character(0))
  if ("parallel" %in% options) "option" else "none"
})

# In a forked worker, before it writes anything through GDAL: GDAL's pool of
# threads belongs to the process that first compressed with threads, and a
# fork has none of its threads, so a fork that asks the pool for threads
# waits for ever. terra 1.9 asks for them on every compressed GeoTIFF write
# (NUM_THREADS, from its option `parallel`, TRUE by default), whatever the
# caller's options say; turning the option off in the fork (and only
# there: a fork's options are its own) writes the same bytes on one thread.
# GDAL's configuration (GDAL_NUM_THREADS) does not help: the creation
# option wins over it. A terra without the option adds no threads.
# Whether this process is a fork of the one that loaded the package: a
# fork inherits the loaded namespace with the loader's pid, where a fresh
# worker loads the package itself. Some plans fork without saying so (a
# batchtools_multicore job), which the future's own `forked` misses.
forkedAfterLoad <- function() !is.null(packageLoadedIn$pid) && !identical(packageLoadedIn$pid, Sys.getpid())

packageLoadedIn <- new.env(parent = emptyenv())

unthreadedTerraInFork <- function() {
  if (!isNamespaceLoaded("terra") || !identical(terraThreadsPath(), "option")) return(invisible(FALSE))
  tryCatch(terra::terraOptions(parallel = FALSE), error = function(e) NULL)
  invisible(TRUE)
}

# ---- future --------------------------------------------------------------------

futureWorkersPath <- function() chosen("futureWorkers", function() {
  exports <- getNamespaceExports("future")
  if (all(c("FutureBackend", "cancel") %in% exports) && utils::packageVersion("future") >= "1.40.0") "backend" else "fields"
})

# The states of a future that has not been resolved yet, in every version.
pendingStates <- c("created", "submitted", "running")

futurePending <- function(f) isTRUE(tryCatch(f[["state"]] %in% pendingStates, error = function(e) FALSE))

# The nodes of the socket cluster that a cluster future runs on, or NULL.
clusterNodes <- function(f) {
  if (!inherits(f, "ClusterFuture")) return(NULL)
  nodes <- tryCatch(if (identical(futureWorkersPath(), "backend")) f[["backend"]][["workers"]] else f[["workers"]],
                    error = function(e) NULL)
  if (inherits(nodes, "cluster") || is.list(nodes)) nodes
}

# The number of a cluster future's node among clusterNodes(), or NULL.
clusterNode <- function(f) {
  node <- tryCatch(f[["node"]], error = function(e) NULL)
  if (is.numeric(node) && length(node) == 1L) node
}

# The process of a multicore future, or NULL.
forkPid <- function(f) {
  if (!inherits(f, "MulticoreFuture")) return(NULL)
  pid <- tryCatch(f[["job"]][["pid"]], error = function(e) NULL)
  if (is.numeric(pid) && length(pid) == 1L) pid
}

# Ends the worker of a future that did not stop: through future's cancel()
# where future has one that ends workers (its backend then knows the worker
# is gone and starts another), else by the worker's process where the
# future tells it. Returns TRUE when it asked something to end.
endFutureWorker <- function(f) {
  if (identical(futureWorkersPath(), "backend")) {
    # future 1.3x has no cancel(): it is looked up only where it is.
    cancel <- getExportedValue("future", "cancel")
    return(!inherits(tryCatch(cancel(f, interrupt = TRUE), error = function(e) e), "error"))
  }
  if (inherits(f, "ClusterFuture")) {
    nodes <- clusterNodes(f)
    index <- clusterNode(f)
    if (is.null(nodes) || is.null(index) || index > length(nodes)) return(FALSE)
    return(!inherits(try(parallelly::killNode(nodes[[index]], signal = tools::SIGKILL), silent = TRUE), "try-error"))
  }
  pid <- forkPid(f)
  if (is.null(pid)) return(FALSE)
  isTRUE(tools::pskill(pid, tools::SIGKILL))
}

# After its worker was ended: collects a future that has resolved, so
# that future does not warn of its cancellation at the next call's
# futures. One whose worker still computes is left alone (its value would
# wait for the batch: a cluster plan's cancel() need not end the worker).
collectEnded <- function(f) {
  if (!isTRUE(tryCatch(future::resolved(f, timeout = 0), error = function(e) FALSE))) return(invisible(FALSE))
  withCallingHandlers(tryCatch(future::value(f), error = function(e) NULL),
                      warning = function(w) invokeRestart("muffleWarning"))
  invisible(TRUE)
}

# ---- parallel ------------------------------------------------------------------

clusterProtocolPath <- function() chosen("clusterProtocol", function() {
  code <- asNamespace("parallel")
  if (all(vapply(c("sendCall", "recvResult"), exists, logical(1), envir = code, inherits = FALSE))) "parallel" else "none"
})

# parallel's sendCall() and recvResult(), or NULL.
clusterProtocol <- function() {
  if (!identical(clusterProtocolPath(), "parallel")) return(NULL)
  code <- asNamespace("parallel")
  list(sendCall = get("sendCall", envir = code), recvResult = get("recvResult", envir = code))
}

# ---- mirai ---------------------------------------------------------------------

# Whether a future runs on mirai's daemons (future.mirai's plans).
isMiraiFuture <- function(f) inherits(f, "MiraiFuture")

# Whether mirai's daemons are on this machine (their address is a local
# socket: abstract or ipc), so that ended ones can be started again here.
miraiDaemonsLocal <- function() {
  if (!requireNamespace("mirai", quietly = TRUE)) return(FALSE)
  urls <- tryCatch(as.character(mirai::status()$daemons), error = function(e) character(0))
  length(urls) > 0L && all(grepl("^(abstract|ipc)://", urls))
}

# The number of daemons connected to mirai's dispatcher (0 where it
# cannot tell).
miraiDaemonCount <- function() {
  if (!requireNamespace("mirai", quietly = TRUE)) return(0L)
  count <- tryCatch(as.integer(mirai::status()$connections), error = function(e) 0L)
  if (length(count) == 1L && !is.na(count)) count else 0L
}

# Starts `n` daemons on this machine for mirai's current settings, in place
# of ended ones.
# mirai counts an ended daemon's connection for a moment after the
# daemon is gone: the call first waits for those to drop (at most 2 s),
# and returns once `connected` daemons are connected again (at most
# `seconds` later), so that the next future finds them.
launchMiraiDaemons <- function(n, connected = n, seconds = 10) {
  if (n < 1L || !miraiDaemonsLocal()) return(FALSE)
  deadline <- Sys.time() + 2
  while (miraiDaemonCount() > connected - n && Sys.time() < deadline) Sys.sleep(0.05)
  if (inherits(tryCatch(mirai::launch_local(n), error = function(e) e), "error")) return(FALSE)
  deadline <- Sys.time() + seconds
  while (miraiDaemonCount() < connected && Sys.time() < deadline) Sys.sleep(0.05)
  TRUE
}
