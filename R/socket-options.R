# Workers on sockets (multisession and cluster plans) get each future as a
# message of tens of kilobytes. R writes it in many small pieces, and on a
# socket without TCP_NODELAY every piece after the first waits for the
# worker's delayed acknowledgement (Nagle's algorithm), about 40 ms: a
# future took 0.1-0.15 s to send, and a tiled run of 32 batches spent most
# of its time sending them. parallelly already sets "no-delay" on the
# workers' side; the calling session's side takes R's option socketOptions
# when the plan creates its connections, so it is set here, when the option
# is unset and this package is loaded before the plan is.
#
# A plan set up before this package was loaded connected its workers while
# the option was still unset. Those connections are the socket connections
# open at load time: their ids (a connection's "conn_id", unique within the
# session) are noted here, and a run whose plan's workers hold one of them
# says so once (delayedSocketsMessage()).
.onLoad <- function(libname, pkgname) {
  # An older terra or future than this package needs is refused here,
  # naming the version needed (R/internals.R).
  checkVersions()
  packageLoadedIn$pid <- Sys.getpid()
  if (is.null(getOption("socketOptions"))) {
    options(socketOptions = "no-delay")
    socketsAtLoad$ids <- openSocketIds()
  }
  invisible(NULL)
}

socketsAtLoad <- new.env(parent = emptyenv())

# The ids of the socket connections open in this session.
openSocketIds <- function() {
  ids <- lapply(getAllConnections(), function(number) {
    con <- tryCatch(getConnection(number), error = function(e) NULL)
    if (!is.null(con) && identical(tryCatch(summary(con)$class, error = function(e) NULL), "sockconn")) {
      attr(con, "conn_id")
    }
  })
  Filter(Negate(is.null), ids)
}

# Given the first future of a run: when its plan's workers are connected
# through sockets that were open before this package set socketOptions,
# a message says what to do, once for those workers. A plan whose
# connections cannot be told (not a socket cluster, or set up afterwards)
# gets nothing.
tellDelayedSockets <- function(f) {
  early <- socketsAtLoad$ids
  if (length(early) == 0L || !inherits(f, "ClusterFuture")) return(invisible(FALSE))
  ids <- lapply(clusterNodes(f), function(node) {
    con <- tryCatch(node$con, error = function(e) NULL)
    if (inherits(con, "connection")) attr(con, "conn_id")
  })
  ids <- Filter(Negate(is.null), ids)
  delayed <- vapply(ids, function(id) any(vapply(early, identical, logical(1), id)), logical(1))
  if (!any(delayed)) return(invisible(FALSE))
  # Once per plan: its connections are not told of again.
  socketsAtLoad$ids <- Filter(function(id) !any(vapply(ids, identical, logical(1), id)), early)
  message(delayedSocketsMessage)
  invisible(TRUE)
}

delayedSocketsMessage <- paste0(
  "the workers of this plan were connected before quilvane was loaded, without the socket option \"no-delay\": ",
  "every future then waits for the workers' delayed acknowledgements, and a run of many small bands takes many ",
  "times as long. Set the plan again now (future::plan()), or run options(socketOptions = \"no-delay\") before ",
  "setting it up"
)
