# The routines of the routine table, and for each one argument set it
# accepts, so that tests can cover routines added later without edits.

registeredRoutines <- function() getDLLRegisteredRoutines("quilvane")$.Call

callRoutine <- function(routine, args) do.call(.Call, c(list(routine, PACKAGE = "quilvane"), args))

# One argument set that every routine accepts, found by trying a small
# matrix or a 1 in each position.
findBaseline <- function(routine, nArgs) {
  candidates <- list(matrix(as.double(1:16), 4, 4), 1)
  for (code in seq_len(2^nArgs) - 1) {
    args <- lapply(seq_len(nArgs), function(k) candidates[[bitwAnd(bitwShiftR(code, k - 1), 1) + 1]])
    ok <- tryCatch({
      callRoutine(routine, args)
      TRUE
    }, error = function(e) FALSE, warning = function(w) FALSE)
    if (ok) return(args)
  }
  stop("no baseline argument set for ", routine)
}

