# Errors and warnings a user reads name the exported function that was
# called, as terra's do ("[focal] ..."), whichever internal helper or
# routine finds the fault. Every exported function runs its body through
# userFacing(); an error or warning that leaves it gets the function's name
# in front of its message and loses its call, which would name an internal
# helper; its class stays. An exported function called by
# another (gaussianBlur() running tiledGaussianBlur() for a raster that does
# not fit in memory) leaves the naming to the outer one, which the user
# called.

callNaming <- new.env(parent = emptyenv())

userFacing <- function(name, expr) {
  if (isTRUE(callNaming$active)) return(expr)
  callNaming$active <- TRUE
  on.exit(callNaming$active <- FALSE)
  named <- function(condition) {
    condition$message <- paste0("[", name, "] ", conditionMessage(condition))
    condition$call <- NULL
    condition
  }
  tryCatch(withCallingHandlers(expr, warning = function(w) {
    warning(named(w))
    invokeRestart("muffleWarning")
  }), error = function(e) stop(named(e)))
}
