# Workers killed in the middle of a tiled run, under the plans that start
# worker processes on this machine: the run stops at band boundaries, fails
# naming the bands that did not finish, keeps the finished ones for a
# resume, and leaves no worker busy. And progress from the workers.
# Starting workers takes seconds: these tests run only where
# QUILVANE_PLAN_TESTS is set (the default build of `make test`).

skipUnlessPlanTests <- function() {
  skip_if(!identical(Sys.getenv("QUILVANE_PLAN_TESTS"), "true"), "plan tests run in the default build only")
  skip_on_cran()
}

# A portable reader of x whose worker kills itself (SIGKILL) when it reads
# row `row`, the first time only: `marker` records that it happened. The
# code is the same whatever the row, as a resumed call's reader must be.
killingReader <- function(x, row, marker) {
  force(x)
  force(row)
  force(marker)
  imageReader(function(rows, cols) {
    if (row %in% rows && !file.exists(marker)) {
      file.create(marker)
      tools::pskill(Sys.getpid(), tools::SIGKILL)
    }
    x[rows, cols, drop = FALSE]
  }, nrow(x), ncol(x), portable = TRUE)
}

# Names, sizes and times of change of the files under a directory.
snapshot <- function(directory) {
  files <- list.files(directory, recursive = TRUE, full.names = TRUE)
  info <- file.info(files, extra_cols = FALSE)
  data.frame(file = basename(files), size = info$size, mtime = as.numeric(info$mtime))
}

# The R processes that this session started (ps runs as one of its children).
childProcesses <- function() {
  out <- suppressWarnings(system2("ps", c("-o", "pid=,comm=", "--ppid", Sys.getpid()), stdout = TRUE))
  fields <- strsplit(trimws(out), "[[:space:]]+")
  pids <- vapply(fields, function(f) if (length(f) == 2L && f[2] == "R") f[1] else NA_character_, character(1))
  as.integer(pids[!is.na(pids)])
}

faultPlans <- list(
  multicore = function() future::plan(future::multicore, workers = 2),
  multisession = function() future::plan(future::multisession, workers = 2)
)

for (planName in names(faultPlans)) {
  test_that(sprintf("a worker killed under %s costs its bands, and a resume finishes the file", planName), {
    skipUnlessPlanTests()
    skip_if_not_installed("terra")
    if (planName == "multicore") skip_if_not(future::supportsMulticore(), "no forked workers here")
    previous <- faultPlans[[planName]]()
    on.exit(future::plan(previous), add = TRUE)
    set.seed(3)
    x <- matrix(stats::rnorm(96 * 30), 96, 30)
    for (form in c("offsets", "pieces")) {
      settings <- writerForms[[form]]
      directory <- tempfile()
      dir.create(directory)
      target <- file.path(directory, settings$name)
      partial <- paste0(target, ".partial")
      run <- function(reader, ...) {
        tiledGaussianBlur(reader, 1, tileRows = 4L,
                          output = do.call(terraWriter, c(list(target, ...), settings$options)))
      }
      before <- childProcesses()
      failure <- tryCatch(run(killingReader(x, 50L, file.path(directory, "kill-1"))), error = identity)
      label <- paste(planName, form)
      expect_s3_class(failure, "quilvane_run_error")
      expect_match(conditionMessage(failure), "the tiled run stopped: a worker was lost", fixed = TRUE, label = label)
      expect_match(conditionMessage(failure), "bands not finished (of 24): ", fixed = TRUE, label = label)
      # The killed batch is among those listed; the batches that ended are
      # in the manifest, and the two cover no band twice.
      unfinished <- failure$unfinished
      expect_true(any(unfinished$firstBand <= 13L & unfinished$lastBand >= 12L), label = label)
      kept <- readRDS(file.path(partial, "manifest.rds"))$finished
      bands <- c(unlist(Map(seq.int, unfinished$firstBand, unfinished$lastBand)),
                 unlist(Map(seq.int, kept$firstBand, kept$lastBand)))
      expect_false(anyDuplicated(bands) > 0L, label = label)
      expect_false(file.exists(target), label = label)
      expect_true(file.exists(file.path(partial, "stop")), label = label)
      # Nothing of the run goes on: no forked worker is left, and nothing in
      # the directory changes any more.
      if (planName == "multicore") expect_identical(setdiff(childProcesses(), before), integer(0), label = label)
      still <- snapshot(partial)
      Sys.sleep(1)
      expect_identical(snapshot(partial), still, label = label)

      # future does not replace a lost cluster worker: the plan is set again.
      faultPlans[[planName]]()
      expect_error(run(killingReader(x, 80L, file.path(directory, "kill-2")), resume = TRUE),
                   "a worker was lost", label = label)
      faultPlans[[planName]]()
      expect_true(length(readRDS(file.path(partial, "manifest.rds"))$finished$firstBand) > length(kept$firstBand),
                  label = label)
      resumed <- run(killingReader(x, 80L, file.path(directory, "kill-2")), resume = TRUE)
      expect_identical(terra::as.matrix(resumed, wide = TRUE), gaussianBlur(x, 1), label = label)
      expect_identical(list.files(directory), c("kill-1", "kill-2", settings$name), label = label)
      unlink(directory, recursive = TRUE)
    }
  })
}

test_that("progress comes from the workers as their bands end", {
  skipUnlessPlanTests()
  previous <- future::plan()
  on.exit(future::plan(previous), add = TRUE)
  x <- matrix(stats::runif(40 * 10), 40, 10)
  reader <- imageReader(function(rows, cols) x[rows, cols, drop = FALSE], nrow(x), ncol(x), portable = TRUE)
  for (planName in c("sequential", "multisession")) {
    if (planName == "sequential") future::plan(future::sequential) else future::plan(future::multisession, workers = 2)
    signalled <- list()
    progressr::with_progress(withCallingHandlers(
      tiledBreakTies(reader, 0.5, tileRows = 4L),
      progression = function(p) signalled[[length(signalled) + 1L]] <<- p
    ), handlers = progressr::handler_void(), enable = TRUE)
    types <- vapply(signalled, function(p) p$type, character(1))
    sessions <- vapply(signalled, function(p) p$session_uuid, character(1))
    updates <- signalled[types == "update"]
    # One step per band, each from the session that computed it: the
    # workers, or this session, which set the progress up.
    expect_length(updates, 10L)
    expect_identical(sum(vapply(updates, function(p) p$amount, numeric(1))), 10, label = planName)
    own <- unique(sessions[types == "initiate"])
    if (planName == "multisession") {
      expect_false(any(sessions[types == "update"] == own), label = planName)
    } else {
      expect_true(all(sessions[types == "update"] == own), label = planName)
    }
  }
})
