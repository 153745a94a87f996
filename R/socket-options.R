# Workers on sockets (multisession and cluster plans) get each future as a
# message of tens of kilobytes. R writes it in many small pieces, and on a
# socket without TCP_NODELAY every piece after the first waits for the
# worker's delayed acknowledgement (Nagle's algorithm), about 40 ms: a
# future took 0.1-0.15 s to send, and a tiled run of 32 batches spent most
# of its time sending them. parallelly already sets "no-delay" on the
# workers' side; the calling session's side takes R's option socketOptions
# when the plan creates its connections, so it is set here, when the option
# is unset and this package is loaded before the plan is.
.onLoad <- function(libname, pkgname) {
  if (is.null(getOption("socketOptions"))) options(socketOptions = "no-delay")
  invisible(NULL)
}
