# The forms of terraWriter() as a run chooses them, and the futures of a
# finish (R/write-forms.R).

test_that("print() shows the form the run wrote, its fallback after a surprise of the byte layer", {
  skip_if_not_installed("terra")
  set.seed(3)
  x <- matrix(stats::runif(40 * 30), 40, 30)
  directory <- tempfile()
  dir.create(directory)
  namespace <- asNamespace("quilvane")
  saved <- layOutStrips
  on.exit({
    utils::assignInNamespace("layOutStrips", saved, namespace)
    unlink(directory, recursive = TRUE)
  })
  utils::assignInNamespace("layOutStrips", function(...) stop("the header holds a tag it should not"), namespace)
  target <- file.path(directory, "out.tif")
  writer <- terraWriter(target, datatype = "FLT8S", gdal = "COMPRESS=NONE")
  shown <- function() sub("^<quilvane raster writer: [^,]*, ", "", capture.output(print(writer)))
  expect_identical(shown(), "workers write rows at their place in the file>")
  expect_message(tiledBreakTies(x, 0, tileRows = 8L, output = writer), "written through GDAL instead", fixed = TRUE)
  expect_identical(shown(), "written by GDAL from pieces, one per batch>")
  # The form the options take is still the one asked for.
  expect_identical(writer$form, "offsets")
  expect_identical(cellsOf(target), x)
})

test_that("a finish step's futures are all waited for, and the first failure in their order is raised", {
  skip_if(!identical(Sys.getenv("QUILVANE_PLAN_TESTS"), "true"), "plan tests run with QUILVANE_PLAN_TESTS=true (the default and current variants of make test)")
  skip_if_not(future::supportsMulticore(), "forked workers")
  previous <- future::plan(future::multicore, workers = 3L)
  on.exit(future::plan(previous))
  marks <- tempfile()
  dir.create(marks)
  on.exit(unlink(marks, recursive = TRUE), add = TRUE)
  # The first call fails late, the second at once, the third ends well,
  # last of all.
  step <- function(pause, fails, mark) {
    Sys.sleep(pause)
    if (fails) stop(sprintf("call %s failed", basename(mark)))
    file.create(mark)
    basename(mark)
  }
  calls <- lapply(1:3, function(k) {
    list(fun = step, args = list(c(0.5, 0, 1.5)[k], k < 3L, file.path(marks, sprintf("call-%d", k))))
  })
  failure <- tryCatch(finishCalls(calls, "forked", "join", marks), error = identity)
  expect_identical(conditionMessage(failure), "call call-1 failed")
  # The third call had ended when the failure was told.
  expect_identical(list.files(marks), "call-3")
  # Without a failure, the values come back in the calls' order.
  calls <- lapply(3:1, function(k) list(fun = step, args = list(k / 10, FALSE, file.path(marks, sprintf("ok-%d", k)))))
  expect_identical(finishCalls(calls, "forked", "join", marks), list("ok-3", "ok-2", "ok-1"))
})
