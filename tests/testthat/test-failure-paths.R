# Every failure path of every routine under gctorture, where each allocation
# runs the garbage collector: an object the entry frame or a kernel leaves
# unprotected while it builds an error or a warning is then collected, and
# the message turns into stray heap text or the process crashes. Each case is
# called through .Call on the registered routine, twice in a child R
# process with the collector tortured from the call until its condition
# reaches the handler (the second run starts from the heap the first one
# left). The cases are each argument's bad value from the
# routine table and the paths the kernels signal themselves.

rcppException <- c("Rcpp::exception", "C++Error", "error", "condition")
boundsWarning <- "subscript out of bounds (index 1 >= vector size 1)"

failureCase <- function(routine, args, message, class, warnings = character(0), options = list()) {
  list(routine = routine, args = args, options = options,
       expected = list(message = message, class = class, warnings = warnings))
}

failureCases <- function() {
  fromTable <- unlist(lapply(names(routineTable), function(routine) {
    lapply(names(routineTable[[routine]]$arguments), function(name) {
      bad <- badArgument(routine, name)
      args <- validArguments(routine)
      args[name] <- list(bad$value)
      failureCase(routine, args, bad$message, bad$class)
    })
  }), recursive = FALSE)
  sums <- "_quilvane_labelSums"
  moments <- "_quilvane_labelMoments"
  blur <- "_quilvane_gaussianBlur"
  sample <- "_quilvane_samplePixels"
  axes <- "_quilvane_gaussianBlurAxes"
  exactSums <- "_quilvane_labelExactSums"
  band <- "_quilvane_labelBandStats"
  merge <- "_quilvane_labelMergeStats"
  ranks <- "_quilvane_labelRankBins"
  badBorder <- function(name) {
    paste(name, "must be 0 (wrap), 1 (valid), 2 (reflect), 3 (mirror), 4 (nearest) or 5 (constant)")
  }
  own <- list(
    failureCase(sums, argumentsWith(sums, nLabels = 1:2), "Expecting a single value: [extent=2].", notCompatible),
    failureCase(sums, argumentsWith(sums, nLabels = "x"),
                "Not compatible with requested type: [type=character; target=integer].", notCompatible),
    failureCase(sums, argumentsWith(sums, values = NULL),
                "Not compatible with requested type: [type=NULL; target=double].", notCompatible),
    failureCase(moments, argumentsWith(moments, rowOffset = list(0)),
                "Not compatible with requested type: [type=list; target=double].", notCompatible),
    failureCase(blur, argumentsWith(blur, sigma = -1), "cannot create std::vector larger than max_size()",
                c("std::length_error", "C++Error", "error", "condition")),
    failureCase(blur, argumentsWith(blur, image = matrix(1, 3, 3), wrap = FALSE),
                "image is smaller than the blur kernel", rcppException),
    failureCase(blur, argumentsWith(blur, wrap = NULL), "Expecting a single value: [extent=0].", notCompatible),
    failureCase(axes, argumentsWith(axes, radiusRow = -1L), "radiusRow must be a whole number from 0 to 2^30 - 1",
                rcppException),
    failureCase(axes, argumentsWith(axes, radiusRow = NA_integer_),
                "radiusRow must be a whole number from 0 to 2^30 - 1", rcppException),
    failureCase(axes, argumentsWith(axes, radiusCol = 2^30), "radiusCol must be a whole number from 0 to 2^30 - 1",
                rcppException),
    failureCase(axes, argumentsWith(axes, borderRow = 6L), badBorder("borderRow"), rcppException),
    failureCase(axes, argumentsWith(axes, borderCol = -1L), badBorder("borderCol"), rcppException),
    failureCase(axes, argumentsWith(axes, naPolicy = 3L), "naPolicy must be 0 (all), 1 (only) or 2 (omit)",
                rcppException),
    failureCase(axes, argumentsWith(axes, radiusRow = 4L, borderRow = 1L), "image is smaller than the blur kernel",
                rcppException),
    failureCase(axes, argumentsWith(axes, image = matrix(0, 0, 3)), "image is smaller than the blur kernel",
                rcppException),
    failureCase(axes, argumentsWith(axes, naRm = NULL), "Expecting a single value: [extent=0].", notCompatible),
    failureCase("_quilvane_breakTies", argumentsWith("_quilvane_breakTies", epsilon = "x"),
                "Not compatible with requested type: [type=character; target=double].", notCompatible),
    failureCase(sample, argumentsWith(sample, rowEnd = 5L),
                "window rows 1 to 5, columns 1 to 4 is not inside the 4 x 4 mask", rcppException),
    failureCase(sample, argumentsWith(sample, seed = c(1, 2)), "Expecting a single value: [extent=2].",
                notCompatible),
    failureCase(exactSums, argumentsWith(exactSums, nLabels = NA_integer_),
                "nLabels must be a whole number >= 0 (not negative or NA)", rcppException),
    failureCase(exactSums, argumentsWith(exactSums, labels = 1:4), "values (length 3) is shorter than labels (length 4)",
                rcppException),
    failureCase(band, argumentsWith(band, layers = list(1:4, "x")),
                "layers[[2]] must be a double or integer vector or matrix, not character", rcppException),
    failureCase(band, argumentsWith(band, rowOffset = 0.5), "rowOffset must be a whole number from 0 to 2^31 - 1",
                rcppException),
    failureCase(merge, argumentsWith(merge, parts = list(routineBandTable, list(label = "1"))),
                "parts[[2]]$label must be an integer vector", rcppException),
    failureCase(ranks, argumentsWith(ranks, values = 1), "values must have the length of labels", rcppException),
    failureCase(ranks, argumentsWith(ranks, targets = rbind(c(3, 0, 1)), mode = 0L),
                "targets' labels must be whole numbers from 1 to nLabels", rcppException),
    failureCase(ranks, argumentsWith(ranks, mode = c(2L, -1L)),
                "mode must be 0 (gather) or a number of bins from 1 to 2^16", rcppException),
    failureCase("_quilvane_writeCellsAt", argumentsWith("_quilvane_writeCellsAt", offset = 40),
                sprintf("32 bytes at byte 40 do not fit in %s, of 64 bytes", routineWriteTarget), rcppException),
    failureCase("_quilvane_writeCellsAt", argumentsWith("_quilvane_writeCellsAt", path = file.path(tempdir(), "none")),
                sprintf("cannot open %s: No such file or directory", file.path(tempdir(), "none")), rcppException),
    failureCase("_quilvane_writeCellsAt", argumentsWith("_quilvane_writeCellsAt", path = NA_character_),
                "path must be a file name, not NA or empty", rcppException),
    failureCase("_quilvane_allocateExtents", argumentsWith("_quilvane_allocateExtents", range = 1),
                "range must be two numbers: the offset and the number of bytes", rcppException),
    failureCase("_quilvane_packZarrChunk", argumentsWith("_quilvane_packZarrChunk", cells = 1),
                "cells (length 1) are not 2 rows of 3 columns", rcppException),
    failureCase("_quilvane_copyCheckedRanges", argumentsWith("_quilvane_copyCheckedRanges", ranges = c(0, 8, 0)),
                sprintf("the range of 8 bytes from byte 0 is not inside bytes 8 to 48 of %s", routineCopySource),
                rcppException),
    failureCase("_quilvane_copyCheckedRanges",
                argumentsWith("_quilvane_copyCheckedRanges", target = file.path(tempdir(), "none")),
                sprintf("cannot open %s: No such file or directory", file.path(tempdir(), "none")), rcppException),
    failureCase("_quilvane_cellsByColumn", argumentsWith("_quilvane_cellsByColumn", cells = 1),
                "cells (length 1) are not 2 rows of 3 columns", rcppException),
    failureCase("_quilvane_cellsByColumn", argumentsWith("_quilvane_cellsByColumn", nrow = -1L),
                "nrow must be a whole number from 0 to 2^31 - 1", rcppException),
    failureCase("_quilvane_cellsByColumn", argumentsWith("_quilvane_cellsByColumn", ncol = NA_integer_),
                "ncol must be a whole number from 0 to 2^31 - 1", rcppException),
    # R's own errors, raised inside the kernels and resumed by the entry frame.
    failureCase(sums, argumentsWith(sums, nLabels = -1L), "negative length vectors are not allowed",
                c("simpleError", "error", "condition")),
    failureCase(sums, list(c(1L, 1L), 1, 1L), paste("(converted from warning)", boundsWarning),
                c("simpleError", "error", "condition"), boundsWarning, options = list(warn = 2)),
    # The bounds warning, after which the call returns.
    failureCase(sums, list(c(1L, 1L), 1, 1L), NULL, "NULL", warnings = boundsWarning)
  )
  c(fromTable, own)
}

# The child's code: one run without gctorture, whose call the tortured runs
# must reproduce, then two runs under it. A warning is recorded, and left to
# R's own handling where options(warn = 2) turns it into an error.
observeUnderTorture <- c(
  'loadNamespace("quilvane")',
  'options(input$options)',
  'call <- as.call(c(quote(.Call), input$routine, input$args, PACKAGE = "quilvane"))',
  'observe <- function(torture) {',
  '  warnings <- character(0)',
  '  cond <- tryCatch(withCallingHandlers({',
  '    gctorture(torture)',
  '    eval(call)',
  '    gctorture(FALSE)',
  '    NULL',
  '  }, warning = function(w) {',
  '    warnings <<- c(warnings, conditionMessage(w))',
  '    if (getOption("warn") < 2) invokeRestart("muffleWarning")',
  '  }), error = function(e) {',
  '    gctorture(FALSE)',
  '    e',
  '  })',
  '  list(message = if (!is.null(cond)) conditionMessage(cond), class = class(cond), warnings = warnings,',
  '       elements = names(unclass(cond)), call = if (!is.null(cond)) deparse(conditionCall(cond)))',
  '}',
  'reference <- observe(FALSE)',
  'result <- list(reference = reference, runs = lapply(1:2, function(i) observe(TRUE)))')

test_that("every failure path keeps its message, class and warning under gctorture", {
  skip_on_cran()
  for (case in failureCases()) {
    label <- paste(case$routine, deparse(case$args, width.cutoff = 500L, nlines = 1L))
    outcome <- runInChild(observeUnderTorture, case)
    expect_null(outcome$crashed, label = paste(label, "crashed:", paste(outcome$output, collapse = "\n")))
    if (!is.null(outcome$crashed)) next
    expect_identical(outcome$reference[names(case$expected)], case$expected, label = label)
    for (run in outcome$runs) expect_identical(run, outcome$reference, label = label)
  }
})
