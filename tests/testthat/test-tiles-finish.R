# Ctrl-C at each step of a run's finish: right after the last band, during
# the check of the pieces' checksums, the join of the pieces, the check of the written file and the rename. A
# child R process runs the call with the option quilvane.pauseAt, which
# makes it (or the worker that joins) stop at the step and say so; the test
# then sends it SIGINT, as kill -INT does, and under multisession also to
# its workers, as a terminal does to its whole process group. Each time the
# run must end with the condition of an interrupted run (an "interrupt",
# not an error) that says what is kept and how to resume, and the same call
# with resume = TRUE must give the file an uninterrupted run gives. An
# interrupt that comes while the result is being renamed is held until it
# has its name: the run then says that the result is complete.

# Per case: the step, the file it writes (writerForms' names, and a Zarr),
# and whether the workers get the signal too.
finishCases <- data.frame(
  step = c("last band", "pieces", "join", "join", "check", "check", "rename", "rename", "renamed", "rename"),
  form = c("offsets", "gdal", "gdal", "pieces", "pieces", "zarr", "offsets", "vrt", "offsets", "zarr"),
  workersToo = c(TRUE, TRUE, TRUE, FALSE, TRUE, FALSE, FALSE, TRUE, FALSE, TRUE),
  stringsAsFactors = FALSE
)

finishForms <- list(
  offsets = list(name = "out.tif", options = list(datatype = "FLT8S", gdal = "COMPRESS=NONE")),
  gdal = list(name = "out.tif", options = list(datatype = "FLT8S", gdal = c("COMPRESS=DEFLATE", "TILED=YES"))),
  pieces = list(name = "out.tif", options = list(datatype = "FLT8S")),
  vrt = list(name = "out.vrt", options = list(datatype = "FLT8S")),
  zarr = list(name = "out.zarr", options = list(datatype = "FLT8S", gdal = "COMPRESS=ZLIB"))
)

# The child: for each case, an uninterrupted run into a folder of its own
# (the reference), the run that the test interrupts at the step, and the
# resume. The signal ends the pause; in a step that holds interrupts back
# (the check, the join in a worker, just after the rename) the step goes
# on, and the interrupt is taken where the step ends.
finishChild <- c(
  'suppressMessages(library(quilvane))',
  'if (input$plan == "multisession") future::plan(future::multisession, workers = 2)',
  'x <- matrix(as.double(seq_len(96 * 40) %% 23) / 7, 96, 40)',
  'digest <- function(path) {',
  '  files <- if (dir.exists(path)) sort(list.files(path, recursive = TRUE, all.files = TRUE)) else ""',
  '  full <- if (dir.exists(path)) file.path(path, files) else path',
  '  stats::setNames(unname(tools::md5sum(full)), files)',
  '}',
  'result <- list()',
  'for (k in seq_len(nrow(input$cases))) {',
  '  case <- input$cases[k, ]',
  '  form <- input$forms[[case$form]]',
  '  run <- function(folder, ...) {',
  '    writer <- do.call(terraWriter, c(list(file.path(folder, form$name), ...), form$options))',
  '    tiledGaussianBlur(x, 1, tileRows = 4L, output = writer)',
  '  }',
  '  folders <- file.path(input$dir, paste0(c("reference-", "run-"), k))',
  '  for (folder in folders) dir.create(folder)',
  '  run(folders[1])',
  '  pause <- list(step = case$step, file = file.path(input$dir, paste0("paused-", k)),',
  '                seconds = if (case$step %in% c("check", "join", "renamed", "pieces")) 1.5 else 60)',
  '  caught <- withr_options <- NULL',
  '  old <- options(quilvane.pauseAt = pause)',
  '  caught <- tryCatch(run(folders[2]), interrupt = identity, error = identity)',
  '  options(old)',
  '  target <- file.path(folders[2], form$name)',
  '  placed <- file.exists(target)',
  '  resumed <- if (!placed) tryCatch({run(folders[2], resume = TRUE); "resumed"}, error = conditionMessage)',
  '  result[[k]] <- list(class = class(caught), message = conditionMessage(caught), partial = caught$partial,',
  '                      placed = caught$placed, inPlace = placed, resumed = resumed,',
  '                      same = identical(digest(target), digest(file.path(folders[1], form$name))),',
  '                      left = list.files(folders[2], all.files = TRUE, no.. = TRUE))',
  '}'
)

runFinishCases <- function(plan) {
  skip_if_not_installed("terra")
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE), add = TRUE)
  cases <- finishCases
  if (plan == "sequential") cases$workersToo <- FALSE
  child <- startChild(finishChild, list(dir = directory, plan = plan, cases = cases, forms = finishForms), timeout = 300)
  on.exit(child$kill(), add = TRUE)
  for (k in seq_len(nrow(cases))) {
    paused <- file.path(directory, paste0("paused-", k))
    reached <- waitFor(function() file.exists(paused), 120)
    expect_true(reached, label = paste(plan, cases$step[k], cases$form[k]))
    if (!reached) break
    workers <- if (cases$workersToo[k]) workersOf(child$pid) else integer(0)
    tools::pskill(child$pid, tools::SIGINT)
    for (pid in workers) tools::pskill(pid, tools::SIGINT)
  }
  result <- child$result()
  expect_false(isTRUE(result$crashed), label = plan)
  for (k in seq_along(result)) {
    case <- cases[k, ]
    got <- result[[k]]
    label <- sprintf("%s: Ctrl-C at the %s of a %s", plan, case$step, case$form)
    name <- finishForms[[case$form]]$name
    target <- file.path(directory, paste0("run-", k), name)
    expect_identical(got$class, c("quilvane_run_interrupted", "interrupt", "condition"), label = label)
    lines <- strsplit(got$message, "\n", fixed = TRUE)[[1]]
    expect_identical(lines[1], "the tiled run was interrupted", label = label)
    if (case$step == "renamed") {
      # The result got its name whole; nothing is kept, nothing is left.
      expect_identical(lines[2], sprintf("all 24 bands were finished, and the result was put in place before the interrupt took effect: %s is complete",
                                         target), label = label)
      expect_null(got$partial, label = label)
      expect_true(got$inPlace, label = label)
      expect_identical(got$left, name, label = label)
    } else {
      expect_identical(lines[2], "all 24 bands were finished; the result was not yet in place", label = label)
      expect_identical(lines[3], sprintf("all 24 bands are kept in %s: the same call with resume = TRUE puts the result in place without computing them again",
                                         paste0(target, ".partial")), label = label)
      expect_identical(got$partial, paste0(target, ".partial"), label = label)
      expect_false(got$inPlace, label = label)
      expect_identical(got$resumed, "resumed", label = label)
    }
    # The file (or each file of the Zarr) is byte for byte the reference.
    expect_true(got$same, label = label)
  }
}

test_that("Ctrl-C at each step of the finish under the sequential plan keeps a run that resumes to the same file", {
  skip_on_cran()
  runFinishCases("sequential")
})

test_that("Ctrl-C at each step of the finish under multisession keeps a run that resumes to the same file", {
  skip_if(!identical(Sys.getenv("QUILVANE_PLAN_TESTS"), "true"), "plan tests run with QUILVANE_PLAN_TESTS=true (the default and current variants of make test)")
  skip_on_cran()
  skip_if(Sys.which("pgrep") == "", "pgrep finds the workers")
  runFinishCases("multisession")
})
