# Workers killed in the middle of a tiled run, under the plans that start
# worker processes on this machine: the run stops at band boundaries, fails
# naming the bands that did not finish, keeps the finished ones for a
# resume, and leaves no worker busy. And progress from the workers.
# Starting workers takes seconds: these tests run only where
# QUILVANE_PLAN_TESTS is set (the default build of `make test`).

skipUnlessPlanTests <- function() {
  skip_if(!identical(Sys.getenv("QUILVANE_PLAN_TESTS"), "true"), "plan tests run with QUILVANE_PLAN_TESTS=true (the default and current variants of make test)")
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
  out <- suppressWarnings(system2("ps", c("-o", "pid=,stat=,comm=", "--ppid", Sys.getpid()), stdout = TRUE))
  fields <- strsplit(trimws(out), "[[:space:]]+")
  # A child that has exited but is not reaped yet (state Z) computes nothing.
  pids <- vapply(fields, function(f) {
    if (length(f) == 3L && f[3] == "R" && !startsWith(f[2], "Z")) f[1] else NA_character_
  }, character(1))
  as.integer(pids[!is.na(pids)])
}

# The forked workers that are still there after up to `seconds`: a worker
# that delivered its last value exits a moment later.
lingeringChildren <- function(before, seconds = 5) {
  deadline <- Sys.time() + seconds
  repeat {
    left <- setdiff(childProcesses(), before)
    if (length(left) == 0L || Sys.time() > deadline) return(left)
    Sys.sleep(0.1)
  }
}

faultPlans <- list(
  multicore = function() future::plan(future::multicore, workers = 2),
  multisession = function() future::plan(future::multisession, workers = 2),
  # A lost daemon is not replaced, and mirai may still count it a moment
  # after it is gone: the daemons are started afresh. (Under mirai_cluster,
  # future 1.8x may run the lost daemon's future again on another daemon,
  # with a warning, and the run then finishes: not a plan for this test.)
  mirai_multisession = function() {
    mirai::daemons(0)
    future::plan(future.mirai::mirai_multisession, workers = 2)
  }
)

for (planName in names(faultPlans)) {
  test_that(sprintf("a worker killed under %s costs its bands, and a resume finishes the file", planName), {
    skipUnlessPlanTests()
    skip_if_not_installed("terra")
    if (planName == "multicore") skip_if_not(future::supportsMulticore(), "no forked workers here")
    if (startsWith(planName, "mirai")) skip_if_not_installed("future.mirai")
    previous <- faultPlans[[planName]]()
    on.exit(future::plan(previous), add = TRUE)
    if (startsWith(planName, "mirai")) on.exit(mirai::daemons(0), add = TRUE)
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
      # A fork's exit status is read before parallel collects it.
      if (planName == "multicore") {
        expect_match(conditionMessage(failure), "a worker was lost: the worker \\(PID [0-9]+\\) was ended by the signal SIGKILL; future says: ",
                     label = label)
      }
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
      if (planName == "multicore") expect_identical(lingeringChildren(before), integer(0), label = label)
      # mirai's dispatcher sends the task of a daemon that died to another
      # daemon (mirai 2.7): that retry may still write the lost batch's own
      # piece, which the manifest does not list and a resume redoes, and
      # stops at the stop file. Every other file stays as it is.
      settled <- function() {
        files <- snapshot(partial)
        if (!startsWith(planName, "mirai")) return(files)
        lost <- unfinished$firstBand[unfinished$firstBand <= 13L & unfinished$lastBand >= 12L]
        files <- files[!files$file %in% sprintf("piece-%06d.tif", lost), ]
        rownames(files) <- NULL
        files
      }
      still <- settled()
      Sys.sleep(1)
      expect_identical(settled(), still, label = label)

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

# Ctrl-C during a run, in a child R session under multisession 2 that the
# test sends SIGINT: to the session alone (as kill -INT or an IDE does), to
# the session and its workers (as a terminal does, to its whole process
# group), and to the session while a band takes longer than the grace time,
# so that its worker is ended and the plan's workers are started again.
# Each time the run must end within 5 s with the condition that says what
# is kept, no band may be read afterwards, and a resume under the same plan
# must give the whole-image result.
# The signal goes while the second band of a batch is read, so that no
# worker is in the middle of receiving a future.
interruptCases <- data.frame(
  name = c("session", "process group", "band longer than the grace time"),
  workersToo = c(FALSE, TRUE, FALSE),
  bandSeconds = c(0.3, 0.3, 30),
  readsBefore = c(9L, 9L, 1L),
  grace = c(3, 3, 1),
  restarted = c(FALSE, FALSE, TRUE),
  stringsAsFactors = FALSE
)

# The child: for each case a run that the test interrupts, then a resume.
# Every band read is logged, and a band takes `seconds`.
interruptChild <- c(
  'suppressMessages(library(quilvane))',
  'future::plan(future::multisession, workers = 2)',
  'x <- matrix(as.double(seq_len(96 * 40) %% 17), 96, 40)',
  'slowReader <- function(x, seconds, log) {',
  '  force(x); force(seconds); force(log)',
  '  imageReader(function(rows, cols) {',
  '    cat(rows[1], "\\n", file = log, append = TRUE)',
  '    Sys.sleep(seconds)',
  '    x[rows, cols, drop = FALSE]',
  '  }, nrow(x), ncol(x), portable = TRUE)',
  '}',
  'reads <- function(log) if (file.exists(log)) length(readLines(log)) else 0L',
  'writeLines(as.character(Sys.getpid()), file.path(input$dir, "pid"))',
  'result <- list()',
  'for (k in seq_len(nrow(input$cases))) {',
  '  options(quilvane.interruptGrace = input$cases$grace[k])',
  '  log <- file.path(input$dir, paste0("reads-", k))',
  '  target <- file.path(input$dir, paste0("out-", k, ".tif"))',
  '  run <- function(seconds, ...) {',
  '    tiledGaussianBlur(slowReader(x, seconds, log), 1, tileRows = 4L, output = terraWriter(target, datatype = "FLT8S", ...))',
  '  }',
  '  caught <- tryCatch(run(input$cases$bandSeconds[k]), quilvane_run_interrupted = identity)',
  '  at <- Sys.time()',
  '  exists <- file.exists(target)',
  '  before <- reads(log)',
  '  Sys.sleep(1.5)',
  '  after <- reads(log)',
  '  again <- run(0, resume = TRUE)',
  '  result[[k]] <- list(class = class(caught), message = conditionMessage(caught), at = at,',
  '                      partial = caught$partial, restarted = caught$restarted, target = exists,',
  '                      readsAfter = after - before,',
  '                      same = identical(terra::as.matrix(again, wide = TRUE), gaussianBlur(x, 1)))',
  '}'
)

test_that("Ctrl-C ends a run within seconds, keeps its bands, stops its workers and leaves the plan usable", {
  skipUnlessPlanTests()
  skip_if_not_installed("terra")
  skip_if(Sys.which("pgrep") == "", "pgrep finds the workers")
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE), add = TRUE)
  files <- c(input = file.path(directory, "input.rds"), script = file.path(directory, "child.R"),
             output = file.path(directory, "result.rds"), log = file.path(directory, "child.log"))
  saveRDS(list(dir = directory, cases = interruptCases), files[["input"]])
  writeLines(c(sprintf("input <- readRDS(%s)", deparse(files[["input"]])), interruptChild,
               sprintf("saveRDS(result, %s)", deparse(files[["output"]]))), files[["script"]])
  env <- paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep)))
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(files[["script"]])), env = env,
          stdout = files[["log"]], stderr = files[["log"]], wait = FALSE)
  pidFile <- file.path(directory, "pid")
  expect_true(waitFor(function() file.exists(pidFile) && length(readLines(pidFile)) == 1L, 60))
  child <- as.integer(readLines(pidFile))
  on.exit(tools::pskill(child, tools::SIGKILL), add = TRUE)
  reads <- function(k) {
    log <- file.path(directory, paste0("reads-", k))
    if (file.exists(log)) length(readLines(log)) else 0L
  }
  sent <- list()
  workers <- list()
  for (k in seq_len(nrow(interruptCases))) {
    started <- waitFor(function() reads(k) >= interruptCases$readsBefore[k], 120)
    expect_true(started, label = interruptCases$name[k])
    if (!started) break
    workers[[k]] <- workersOf(child)
    sent[[k]] <- Sys.time()
    tools::pskill(child, tools::SIGINT)
    if (interruptCases$workersToo[k]) for (pid in workers[[k]]) tools::pskill(pid, tools::SIGINT)
  }
  expect_true(waitFor(function() file.exists(files[["output"]]), 120), label = paste(readLines(files[["log"]]), collapse = "\n"))
  result <- readRDS(files[["output"]])
  for (k in seq_along(result)) {
    label <- interruptCases$name[k]
    got <- result[[k]]
    target <- file.path(directory, paste0("out-", k, ".tif"))
    expect_identical(got$class, c("quilvane_run_interrupted", "interrupt", "condition"), label = label)
    expect_lt(as.numeric(difftime(got$at, sent[[k]], units = "secs")), 5)
    lines <- strsplit(got$message, "\n", fixed = TRUE)[[1]]
    expect_identical(lines[1], "the tiled run was interrupted", label = label)
    expect_match(lines[2], "^bands not finished \\(of 24\\): ", label = label)
    expect_identical(sub("^[0-9]+ of", "N of", lines[3]),
                     sprintf("N of 24 bands are finished and kept in %s: the same call with resume = TRUE computes only the others",
                             got$partial), label = label)
    expect_identical(basename(got$partial), paste0(basename(target), ".partial"), label = label)
    expect_identical(got$restarted, interruptCases$restarted[k], label = label)
    expect_identical(length(lines) == 4L, interruptCases$restarted[k], label = label)
    expect_false(got$target, label = label)
    # No worker read a band in the 1.5 s after the run ended, and the resume
    # under the same plan, without setting it again, gives the whole image.
    expect_identical(got$readsAfter, 0L, label = label)
    expect_true(got$same, label = label)
    # Workers are ended only when they did not stop in time.
    alive <- vapply(workers[[k]], function(pid) file.exists(file.path("/proc", pid)), logical(1))
    if (interruptCases$restarted[k]) expect_false(any(alive[workers[[k]] %in% workers[[1]]]), label = label)
  }
})

# A worker that the system ends names why, where the system tells: here the
# file size limit, set (ulimit -f, 64 KiB) in the shell that starts the
# child R, whose workers inherit it. A worker that writes past it is ended
# by SIGXFSZ, while writing a batch's piece (wide bands) or while copying
# the pieces into the joined file (narrow bands).
fileLimitCases <- expand.grid(plan = c("multisession", "multicore"), where = c("piece", "join"),
                              stringsAsFactors = FALSE)

test_that("a worker ended by the file size limit is reported with the limit and the file that reached it", {
  skipUnlessPlanTests()
  skip_if_not_installed("terra")
  skip_if(!haveCommand("bash"), "no bash to set the file size limit")
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE))
  answer <- file.path(directory, "answer.rds")
  for (k in seq_len(nrow(fileLimitCases))) {
    case <- fileLimitCases[k, ]
    label <- paste(case$plan, case$where)
    if (case$plan == "multicore" && !future::supportsMulticore()) next
    target <- file.path(directory, "out.tif")
    # A band of 16 x 1000 doubles is 128000 bytes; the pieces of 10 x 100
    # stay below the limit, the file they make does not. Ten rows of 100
    # doubles are one strip of the file, so no strip is shared by two
    # pieces and the calling session writes none of the file's data.
    shape <- if (case$where == "piece") c(ncol = 1000L, rows = 16L) else c(ncol = 100L, rows = 10L)
    runLimited(c("suppressMessages(library(quilvane))",
                 sprintf("future::plan(future::%s, workers = 2)", case$plan),
                 "set.seed(5)",
                 sprintf("x <- matrix(stats::runif(96 * %d), 96)", shape[["ncol"]]),
                 sprintf("writer <- terraWriter(%s, datatype = 'FLT8S')", deparse(target)),
                 sprintf("outcome <- tryCatch({tiledGaussianBlur(x, 1, tileRows = %dL, output = writer); 'written'},",
                         shape[["rows"]]),
                 "                    error = identity)",
                 sprintf("saveRDS(list(class = class(outcome), message = conditionMessage(outcome)), %s)",
                         deparse(answer))), kib = 64, ignore = FALSE)
    expect_true(file.exists(answer), label = label)
    if (!file.exists(answer)) next
    outcome <- readRDS(answer)
    partial <- paste0(target, ".partial")
    expect_identical(outcome$class[1], if (case$where == "piece") "quilvane_run_error" else "quilvane_worker_lost",
                     label = label)
    file <- if (case$where == "piece") paste0(partial, "/piece-[0-9]+[.]tif") else paste0(partial, "/out[.]tif")
    expect_match(outcome$message, paste0("a worker was lost: File too large: ", file, " reached the file size limit of ",
                                         "65536 bytes \\(ulimit -f\\), which the workers inherit, and the system ends a ",
                                         "process that writes past it \\(signal SIGXFSZ\\); future says: "),
                 label = label)
    expect_false(file.exists(target), label = label)
    unlink(c(answer, target, partial), recursive = TRUE)
  }
})

# A worker ended for lack of memory is named in the kernel's log by its
# PID, which future gives; another PID, or no log, tells nothing.
test_that("a worker that the kernel ended for lack of memory is reported as such", {
  lost <- paste("MultisessionFuture (<none>) failed to receive results from cluster RichSOCKnode #1 (PID 4242 on",
                "localhost 'localhost'). The reason reported was 'error reading from connection'.")
  killed <- "Out of memory: Killed process 4242 (R) total-vm:9000kB, anon-rss:8000kB, file-rss:0kB"
  cases <- list(
    list(text = lost, log = c("[   10.100000] eth0: link up", paste("[ 9999.500000]", killed)),
         cause = paste("the system ended the worker (PID 4242) for lack of memory (signal SIGKILL):", killed)),
    list(text = lost, log = "[ 9999.5] Memory cgroup out of memory: Killed process 42421 (R) total-vm:9000kB",
         cause = NULL),
    list(text = lost, log = character(0), cause = NULL),
    list(text = "error reading from connection", log = paste("[ 9999.5]", killed), cause = NULL)
  )
  for (case in cases) {
    expect_identical(quilvane:::lostWorkerCause(case$text, limit = Inf, kernelLog = case$log), case$cause,
                     label = paste(case$log, collapse = " / "))
  }
})

# A worker ended by a signal, whose exit status has not been collected yet
# (its parent has not waited for it), is named with that signal: here a
# process that sh starts and ends with the signal, and whose parent then
# becomes a sleep that never waits for it. The processes run without the
# sanitizer build's preloaded runtime, which would turn a SIGSEGV into an
# abort of its own.
test_that("a worker ended by a signal and not yet collected is named with the signal", {
  skip_if(!file.exists("/proc/self/stat"), "the exit status is read from /proc")
  skip_if(!haveCommand("sh"), "sh starts the process")
  for (signal in c("SEGV", "KILL", "XFSZ")) {
    pidFile <- tempfile()
    system2("sh", c("-c", shQuote(sprintf("sleep 30 & echo $! > %s; kill -%s $!; exec sleep 5", pidFile, signal))),
            wait = FALSE, env = "LD_PRELOAD=")
    expect_true(waitFor(function() file.exists(pidFile) && length(readLines(pidFile)) == 1L, 10), label = signal)
    pid <- as.integer(readLines(pidFile))
    ended <- waitFor(function() !is.na(quilvane:::exitSignal(pid)), 10)
    expect_true(ended, label = signal)
    text <- sprintf("Failed to retrieve the result of MulticoreFuture (<none>) from the forked worker (on localhost; PID %d).",
                    pid)
    expect_identical(quilvane:::lostWorkerCause(text, limit = Inf, kernelLog = character(0)),
                     sprintf("the worker (PID %d) was ended by the signal SIG%s", pid, signal), label = signal)
    unlink(pidFile)
  }
})
