# Every routine's result reaches R with one reference, the binding it is
# assigned to: its first modification then happens in place, as for any
# freshly allocated R vector, instead of copying the whole result.

test_that("a routine's result is modified in place on its first assignment", {
  skip_if_not(capabilities("profmem"), "tracemem needs memory profiling")
  for (routine in names(routineTable)) {
    args <- validArguments(routine)
    firstWrite <- function() {
      res <- callRoutine(routine, args)
      # inspect() returns its argument: the braces drop that value, which
      # would otherwise be one more reference to res.
      header <- utils::capture.output({
        .Internal(inspect(res))
        NULL
      })[1]
      tracemem(res)
      copies <- utils::capture.output(res[1] <- vector(typeof(res), 1))
      untracemem(res)
      list(length = length(res), header = header, copies = copies)
    }
    observed <- firstWrite()
    expect_gt(observed$length, 0)
    expect_match(observed$header, "[REF(1)", fixed = TRUE, label = routine)
    expect_identical(observed$copies, character(0), label = routine)
  }
})
