# The entry wrappers: argument conversion, its failures, and how failures
# reach R. Exercised through the label routines.

callSums <- function(labels, values, nLabels) .Call("_quilvane_labelSums", labels, values, nLabels)
callMoments <- function(labels, nLabels, rowOffset, colOffset) {
  .Call("_quilvane_labelMoments", labels, nLabels, rowOffset, colOffset)
}

test_that("conversion failures give the exact message, classes and call", {
  m <- matrix(1L, 2, 2)
  notCompatible <- c("Rcpp::not_compatible", "C++Error", "error", "condition")
  notMatrix <- c("Rcpp::not_a_matrix", "C++Error", "error", "condition")
  cases <- list(
    list(quote(callSums(1L, 1, integer(0))), "Expecting a single value: [extent=0].", notCompatible),
    list(quote(callSums(1L, 1, NULL)), "Expecting a single value: [extent=0].", notCompatible),
    list(quote(callSums(1L, 1, 1:2)), "Expecting a single value: [extent=2].", notCompatible),
    list(quote(callSums(1L, 1, c("a", "b"))), "Expecting a single value: [extent=2].", notCompatible),
    list(quote(callSums(1L, 1, "1")),
         "Not compatible with requested type: [type=character; target=integer].", notCompatible),
    list(quote(callSums(1L, 1, list(1))),
         "Not compatible with requested type: [type=list; target=integer].", notCompatible),
    list(quote(callSums(1L, NULL, 1L)),
         "Not compatible with requested type: [type=NULL; target=double].", notCompatible),
    list(quote(callSums("1", 1, 1L)),
         "Not compatible with requested type: [type=character; target=integer].", notCompatible),
    list(quote(callMoments(m, 1L, 0, "0")),
         "Not compatible with requested type: [type=character; target=double].", notCompatible),
    list(quote(callMoments(1:4, 1L, 0, 0)), "Not a matrix.", notMatrix),
    list(quote(callMoments(array(1L, c(2, 2, 2)), 1L, 0, 0)), "Not a matrix.", notMatrix),
    list(quote(callMoments(matrix("1", 2, 2), 1L, 0, 0)),
         "Not compatible with requested type: [type=character; target=integer].", notCompatible),
    list(quote(callMoments(data.frame(a = 1L), 1L, 0, 0)),
         "Not compatible with requested type: [type=list; target=integer].", notCompatible),
    # Conversion runs from the last argument to the first: the last bad one
    # is reported.
    list(quote(callMoments(1:4, "a", 0, NULL)), "Expecting a single value: [extent=0].", notCompatible),
    list(quote(callMoments(1:4, "a", 0, 0)),
         "Not compatible with requested type: [type=character; target=integer].", notCompatible),
    list(quote(callSums(NULL, NULL, 1L)),
         "Not compatible with requested type: [type=NULL; target=double].", notCompatible)
  )
  for (case in cases) {
    cond <- catchCondition(eval(case[[1]]))
    label <- deparse(case[[1]])
    expect_identical(conditionMessage(cond), case[[2]], label = label)
    expect_identical(class(cond), case[[3]], label = label)
    expect_identical(names(unclass(cond)), c("message", "call", "cppstack"), label = label)
    expect_identical(conditionCall(cond), case[[1]], label = label)
  }
})

test_that("failures are caught as C++Error and return nothing", {
  reached <- FALSE
  value <- tryCatch({
    callSums(1L, 1, "x")
    reached <- TRUE
  }, "C++Error" = function(e) "caught")
  expect_identical(value, "caught")
  expect_false(reached)
  # The R function refuses such an nLabels itself, before the routine.
  expect_error(labelSums(1L, 1, "x"), "nLabels must be a single whole number >= 0", fixed = TRUE)
})

test_that("scalars are coerced by R's rules", {
  labels <- c(1L, 2L, 3L)
  values <- c(1, 10, 100)
  cases <- list(
    list(2.9, c(1, 10)),
    list(TRUE, 1),
    list(-2.9, NULL),    # arrives as -2: R refuses the length
    list(NA_real_, NULL) # arrives as NA, the most negative int
  )
  for (case in cases) {
    if (is.null(case[[2]])) {
      expect_error(callSums(labels, values, case[[1]]), "negative length", label = format(case[[1]]))
    } else {
      expect_identical(callSums(labels, values, case[[1]]), case[[2]], label = format(case[[1]]))
    }
  }
  expect_warning(expect_error(callSums(labels, values, 1e10), "negative length"), "NAs introduced")
  expect_identical(callSums(labels, values, factor("b", levels = c("a", "b"))), c(1, 10))
  expect_identical(callMoments(matrix(1L), 1L, 1L, TRUE), matrix(c(1, 1, 1), 1))
})

test_that("integer, logical and double arguments are accepted and left unchanged", {
  labels <- matrix(c(TRUE, FALSE, TRUE, TRUE), 2)
  labelsCopy <- labels
  values <- c(1L, 2L, 3L, 4L)
  valuesCopy <- values
  expect_identical(callSums(labels, values, 1L), 8)
  expect_identical(callSums(c(1, 1.9, 0), c(TRUE, TRUE, TRUE), 1L), 2)
  expect_identical(callMoments(labels, 1, 0, 0), matrix(c(3, 1, 2), 1))
  expect_identical(callMoments(matrix(c(1.5, 2.5), 1), 2L, 0, 0), matrix(c(1, 1, 0, 0, 0, 1), 2))
  expect_identical(labels, labelsCopy)
  expect_identical(values, valuesCopy)
})

test_that("the routines are registered for .Call only, with their argument counts", {
  routines <- getDLLRegisteredRoutines("quilvane")
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
  counts <- vapply(routines$.Call, function(r) r$numParameters, integer(1))
  expect_identical(counts[c("_quilvane_labelMoments", "_quilvane_labelSums")],
                   c("_quilvane_labelMoments" = 4L, "_quilvane_labelSums" = 3L))
  expect_error(.Call("_quilvane_labelSums", 1L, 1), "Incorrect number of arguments (2), expecting 3", fixed = TRUE)
  expect_error(.Call("labelSums", 1L, 1, 1L, PACKAGE = "quilvane"))
})

# The routine table against the library: every routine is in the table with
# its arity, each argument's bad value is reported as that argument's, of two
# bad arguments the one converted first is reported, and each argument
# reaches its own parameter.

test_that("the routine table lists every registered routine with its arity", {
  routines <- registeredRoutines()
  expect_setequal(names(routineTable), names(routines))
  for (routine in names(routineTable)) {
    arguments <- names(routineTable[[routine]]$arguments)
    expect_identical(length(arguments), routines[[routine]]$numParameters, label = routine)
    expect_setequal(routineTable[[routine]]$conversionOrder, arguments)
    expect_null(signalledCondition(routine, validArguments(routine)), label = routine)
  }
})

test_that("each argument's bad value gets that argument's message and class", {
  for (routine in names(routineTable)) {
    for (name in names(routineTable[[routine]]$arguments)) {
      bad <- badArgument(routine, name)
      args <- validArguments(routine)
      args[name] <- list(bad$value)
      expect_identical(signalledCondition(routine, args), bad[c("message", "class")],
                       label = paste(routine, name))
    }
  }
})

test_that("of two bad arguments, the one converted first is reported", {
  for (routine in names(routineTable)) {
    order <- routineTable[[routine]]$conversionOrder
    for (pair in combn(order, 2, simplify = FALSE)) {
      args <- validArguments(routine)
      for (name in pair) args[name] <- list(badArgument(routine, name)$value)
      first <- pair[which.min(match(pair, order))]
      expect_identical(signalledCondition(routine, args), badArgument(routine, first)[c("message", "class")],
                       label = paste(routine, paste(pair, collapse = " and ")))
    }
  }
})

test_that("each argument reaches its own parameter", {
  for (probe in mappingProbes()) {
    label <- paste(probe$routine, deparse(probe$args, width.cutoff = 500L))
    if (is.null(probe$error)) {
      expect_identical(callRoutine(probe$routine, probe$args), probe$expected, label = label)
    } else {
      expect_identical(signalledCondition(probe$routine, probe$args)$message, probe$error, label = label)
    }
  }
})

test_that("each argument is converted to the storage type of its kind", {
  targets <- c(int = "integer", double = "double", bool = "logical", logical = "logical", list = "list",
               string = "character")
  for (routine in names(routineTable)) {
    arguments <- routineTable[[routine]]$arguments
    for (name in names(arguments)) {
      kind <- strsplit(arguments[[name]]$kind, " ")[[1]]
      # A character value of the argument's own shape, which no conversion
      # accepts: the message names the type it was converting to. A file
      # name takes only characters, and gets a number.
      text <- if (kind[1] == "matrix") matrix("1") else if (kind[2] == "string") 1 else "1"
      args <- validArguments(routine)
      args[name] <- list(text)
      message <- sprintf("Not compatible with requested type: [type=%s; target=%s].", typeof(text),
                         targets[[kind[2]]])
      expect_identical(signalledCondition(routine, args)$message, message, label = paste(routine, name))
    }
  }
})
