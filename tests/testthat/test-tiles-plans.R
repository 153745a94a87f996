# The tiled functions under every parallel plan that this machine can start:
# identical results to the whole-image calls, the same bits as the
# sequential run, messages, writers and failures. Starting workers takes
# seconds, so each plan is started once, and these tests run only where
# QUILVANE_PLAN_TESTS is set (the default build of `make test`).

planStarters <- list(
  multisession = function() future::plan(future::multisession, workers = 2),
  multicore = function() future::plan(future::multicore, workers = 2),
  cluster = function() future::plan(future::cluster, workers = rep("localhost", 2)),
  mirai_multisession = function() future::plan(future.mirai::mirai_multisession, workers = 2),
  mirai_cluster = function() {
    mirai::daemons(0)
    mirai::daemons(2)
    future::plan(future.mirai::mirai_cluster)
  }
)

# Skips a plan that this machine or its packages cannot start. mirai_cluster
# runs on the daemons that mirai::daemons() starts; stopPlan() stops the
# daemons that either mirai plan started.
preparePlan <- function(planName) {
  if (planName == "multicore") skip_if_not(future::supportsMulticore(), "no forked workers here")
  if (startsWith(planName, "mirai")) skip_if_not_installed("future.mirai")
}

stopPlan <- function(planName, previous) {
  future::plan(previous)
  if (startsWith(planName, "mirai")) mirai::daemons(0)
}

# The messages that expr signals, muffled.
messagesOf <- function(expr) {
  texts <- character(0)
  withCallingHandlers(expr, message = function(m) {
    texts <<- c(texts, conditionMessage(m))
    invokeRestart("muffleMessage")
  })
  texts
}

shippedMessage <- function(what, verb = "is") {
  sprintf("%s %s read in the calling session and sent to the workers tile by tile\n", what, verb)
}

for (planName in names(planStarters)) {
  test_that(sprintf("tiled kernels under a %s plan equal the whole-image kernels", planName), {
    skip_if(!identical(Sys.getenv("QUILVANE_PLAN_TESTS"), "true"), "plan tests run with QUILVANE_PLAN_TESTS=true (the default and current variants of make test)")
    skip_on_cran()
    preparePlan(planName)
    previous <- planStarters[[planName]]()
    on.exit(stopPlan(planName, previous), add = TRUE)
    forked <- planName == "multicore"
    set.seed(20261221)

    # Bands thinner than the radius (sigma 2.5 and 4), heights that do not
    # divide the image, matrices, readers and portable readers.
    suppressMessages({
      # A band's pixels do not depend on the plan that computes it: every
      # border is covered under the sequential plan (test-tiles.R); here a
      # reflected and a missing-constant border, each with and without na.rm.
      planBlurCases <- data.frame(border = c("reflect", "constant"), value = c(0, NA))
      expectTiledIdentical(17L, 23L, 5L, 4L, sigmas = c(0.3, 2.5, 4), blurCases = planBlurCases)
      expectTiledIdentical(19L, 14L, 6L, 5L, sigmas = c(2), blurCases = planBlurCases)
    })

    # Forked workers blur a matrix in stripes of whole columns: narrow ones
    # under a small budget, with column radii below and beyond the image's
    # width.
    if (forked) {
      x <- randomImage(12L, 30L)
      stripes <- list(list(sigma = c(0.8, 1.5), border = "reflect", naRm = FALSE),
                      list(sigma = c(1, 20), border = "wrap", naRm = TRUE),
                      list(sigma = c(2, 15), border = "mirror", naRm = TRUE),
                      list(sigma = c(1, 4), border = "constant", naRm = TRUE),
                      list(sigma = c(0.5, 2), border = "valid", naRm = TRUE))
      withOptions(list(quilvane.bandBytes = 4000), for (case in stripes) {
        expect_identical(tiledGaussianBlur(x, case$sigma, case$border, NA, case$naRm),
                         gaussianBlur(x, case$sigma, case$border, NA, case$naRm),
                         label = paste("stripes", case$border, paste(case$sigma, collapse = "/")))
      })
    }

    # Sums of non-integer values: exact, so the bits of the whole-image sums
    # (and within the bound of any order of summation).
    sums <- suppressMessages(expectLabelSumsWithinBound(40L, 30L, 7L))
    set.seed(20261221 + 1)
    labels <- matrix(sample(1:4, 1200, replace = TRUE), 40)
    values <- matrix(stats::runif(1200, -1, 1) * 10^stats::runif(1200, -3, 3), 40)
    expect_identical(suppressMessages(tiledLabelSums(labels, values, 4L, tileRows = 7L)), labelSums(labels, values, 4L))

    # Sources read in this session say so once per call, whatever the
    # number of bands; forked workers read matrices themselves.
    x <- matrix(stats::rnorm(300), 20)
    expect_identical(messagesOf(tiledGaussianBlur(strictReader(x), 1, tileRows = 3L)),
                     shippedMessage("the imageReader()"))
    expect_identical(messagesOf(blurred <- tiledGaussianBlur(x, 1, tileRows = 3L)),
                     if (forked) character(0) else shippedMessage("the image matrix"))
    expect_identical(blurred, gaussianBlur(x, 1))
    expect_identical(messagesOf(tiledLabelSums(strictReader(labels), values, 4L, tileRows = 9L)),
                     if (forked) shippedMessage("the imageReader()")
                     else shippedMessage("the imageReader() and the values matrix", "are"))
    expect_identical(messagesOf(tiledGaussianBlur(strictReader(x, portable = TRUE), 1, tileRows = 3L)),
                     character(0))

    # A plain writer gets the bands in order in this session; a portable one
    # writes in the workers.
    log <- new.env()
    expect_identical(suppressMessages(tiledBreakTies(x, 0, tileRows = 6L, output = recordingWriter(log))),
                     "finished")
    expect_identical(log$calls, c("start 20 15 0 0", "write 1:6 1:15", "write 7:12 1:15", "write 13:18 1:15",
                                  "write 19:20 1:15"))
    folder <- tempfile()
    dir.create(folder)
    on.exit(unlink(folder, recursive = TRUE), add = TRUE)
    writer <- local({
      where <- folder
      imageWriter(function(block, rows, cols) {
        saveRDS(list(block = block, pid = Sys.getpid()), file.path(where, sprintf("%04d.rds", rows[1])))
      }, finish = function() sort(list.files(folder, full.names = TRUE)), portable = TRUE)
    })
    files <- tiledGaussianBlur(strictReader(x, portable = TRUE), 1, tileRows = 3L, output = writer)
    pieces <- lapply(files, readRDS)
    expect_identical(do.call(rbind, lapply(pieces, `[[`, "block")), gaussianBlur(x, 1))
    expect_false(Sys.getpid() %in% vapply(pieces, `[[`, numeric(1), "pid"))

    # A failure in a worker names its band, aborts the writer and leaves no
    # matrix registered.
    failing <- imageReader(function(rows, cols) {
      if (rows[1] > 6L) stop("unreadable rows")
      matrix(1L, length(rows), length(cols))
    }, 20, 15, portable = TRUE)
    expect_error(suppressMessages(tiledLabelSums(failing, x, 1L, tileRows = 3L)),
                 "band 3 (rows 7..9): unreadable rows", fixed = TRUE)
    log$calls <- NULL
    expect_error(suppressMessages(tiledBreakTies(x, 0, tileRows = 6L, output = recordingWriter(log, failOn = 7L))),
                 "band 2 (rows 7..12): disk full", fixed = TRUE)
    expect_identical(log$calls[c(1, length(log$calls))], c("start 20 15 0 0", "abort"))
    expect_identical(ls(tileRegistry, all.names = TRUE), character(0))
  })
}

test_that("a raster that terra would not hold in memory is blurred by multisession workers into one file", {
  skip_if(!identical(Sys.getenv("QUILVANE_PLAN_TESTS"), "true"), "plan tests run with QUILVANE_PLAN_TESTS=true (the default and current variants of make test)")
  skip_on_cran()
  skip_if_not_installed("terra")
  previous <- planStarters$multisession()
  on.exit(future::plan(previous), add = TRUE)
  fixture <- terraFixture(41L, 29L)
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(c(fixture$file, directory), recursive = TRUE), add = TRUE)
  input <- terra::rast(fixture$file)
  whole <- gaussianBlur(input, c(2, 1), "mirror")
  target <- file.path(directory, "blurred.tif")
  # The workers read the file themselves: no message about bands sent.
  written <- withTerraOptions(list(todisk = TRUE), expect_silent(
    gaussianBlur(input, c(2, 1), "mirror", filename = target, wopt = list(datatype = "FLT8S"))))
  expect_identical(normalizePath(terra::sources(written)), normalizePath(target))
  expect_identical(names(written), c("double", "plain"))
  expect_identical(layerCells(written), layerCells(whole))
  jittered <- tiledBreakTies(input[[2]], 0.5, tileRows = 5L, output = file.path(directory, "ties.tif"))
  reference <- file.path(directory, "reference.tif")
  terra::writeRaster(breakTies(input[[2]], 0.5), reference)
  expect_identical(layerCells(jittered), layerCells(terra::rast(reference)))
})

# The session's own compressed write, before the plan: with terra's
# options alone (terra 1.9 asks GDAL for threads by itself, through its
# option `parallel`) and with threads asked for.
forkedWriteCases <- data.frame(
  name = c("terra's own options", "NUM_THREADS given"),
  gdal = c("", "COMPRESS=LZW,NUM_THREADS=ALL_CPUS"),
  stringsAsFactors = FALSE
)

test_that("forked workers write compressed files after the session has compressed with GDAL's threads", {
  skip_if(!identical(Sys.getenv("QUILVANE_PLAN_TESTS"), "true"), "plan tests run with QUILVANE_PLAN_TESTS=true (the default and current variants of make test)")
  skip_on_cran()
  skip_if_not_installed("terra")
  skip_if_not(future::supportsMulticore(), "no forked workers here")
  # GDAL's pool of threads stays in the parent: a fork that asked for
  # threads waited for them for ever. A child keeps a hang from holding up
  # the run. The writers: GDAL's write of the pieces, a caller's
  # NUM_THREADS, and terra's defaults; the session's option `parallel` is
  # its own afterwards.
  code <- c(
    "library(quilvane)",
    "terra::terraOptions(progress = 0)",
    "x <- matrix(stats::runif(300 * 200), 300, 200)",
    "gdal <- strsplit(input$gdal, ',')[[1]]",
    "terra::writeRaster(terra::rast(x), tempfile(fileext = '.tif'), gdal = gdal)",
    "options <- terra::terraOptions(print = FALSE)",
    "future::plan(future::multicore, workers = 2)",
    "files <- tempfile(fileext = c('.tif', '.tif', '.tif'))",
    "viaGdal <- tiledBreakTies(x, 0, tileRows = 50L, output = terraWriter(files[1], datatype = 'FLT8S', gdal = c('COMPRESS=LZW', 'BLOCKYSIZE=8')))",
    "threaded <- tiledBreakTies(x, 0, tileRows = 50L, output = terraWriter(files[2], datatype = 'FLT8S', gdal = c('COMPRESS=DEFLATE', 'NUM_THREADS=2')))",
    "plain <- tiledGaussianBlur(x, 1, tileRows = 50L, output = terraWriter(files[3], datatype = 'FLT8S'))",
    "result <- c(vapply(list(viaGdal, threaded), function(r) identical(unname(terra::as.matrix(r, wide = TRUE)), x), TRUE),",
    "            identical(unname(terra::as.matrix(plain, wide = TRUE)), gaussianBlur(x, 1)),",
    "            identical(terra::terraOptions(print = FALSE)$parallel, options$parallel))"
  )
  for (k in seq_len(nrow(forkedWriteCases))) {
    child <- startChild(code, list(gdal = forkedWriteCases$gdal[k]), timeout = 120)
    expect_identical(child$result(), c(TRUE, TRUE, TRUE, TRUE), label = forkedWriteCases$name[k])
    child$kill()
  }
})

test_that("loading the package sets socketOptions to no-delay for the plans set up after it, unless set", {
  # Without TCP_NODELAY on the calling session's side, each future waits
  # for the worker's delayed acknowledgements while it is sent.
  code <- c("before <- getOption('socketOptions')", "if (!is.null(input)) options(socketOptions = input)",
            "loadNamespace('quilvane')", "result <- list(before = before, after = getOption('socketOptions'))")
  expect_identical(runInChild(code), list(before = NULL, after = "no-delay"))
  expect_identical(runInChild(code, "keep-alive"), list(before = NULL, after = "keep-alive"))
})

# A socket plan set up before the package was loaded has connections
# without the option no-delay (R's socketOptions was unset when they were
# made): a run says so once, with what to do, and says nothing once the
# plan is set again, nor for a plan set up after the option.
delayedSocketCases <- data.frame(
  name = c("multisession set before loading", "cluster set before loading", "socketOptions set before the plan"),
  setup = c("future::plan(future::multisession, workers = 2)",
            "future::plan(future::cluster, workers = rep('localhost', 2))",
            "options(socketOptions = 'no-delay'); future::plan(future::multisession, workers = 2)"),
  told = c(TRUE, TRUE, FALSE),
  stringsAsFactors = FALSE
)

test_that("a socket plan set up before loading is told once to be set again", {
  skip_if(!identical(Sys.getenv("QUILVANE_PLAN_TESTS"), "true"), "plan tests run with QUILVANE_PLAN_TESTS=true (the default and current variants of make test)")
  skip_on_cran()
  code <- c(
    'eval(parse(text = input$setup))',
    'library(quilvane)',
    'x <- matrix(as.double(1:400), 40)',
    'r <- imageReader(function(rows, cols) x[rows, cols, drop = FALSE], 40, 10, portable = TRUE)',
    'messagesOf <- function(expr) {',
    '  texts <- character(0)',
    '  withCallingHandlers(expr, message = function(m) {',
    '    texts <<- c(texts, conditionMessage(m))',
    '    invokeRestart("muffleMessage")',
    '  })',
    '  texts',
    '}',
    'result <- list(first = messagesOf(tiledBreakTies(r, 0.5, tileRows = 4L)),',
    '               second = messagesOf(tiledBreakTies(r, 0.5, tileRows = 4L)))',
    'future::plan(future::plan("list"), substitute = FALSE)',
    'result$again <- messagesOf(tiledBreakTies(r, 0.5, tileRows = 4L))',
    'future::plan(future::sequential)'
  )
  for (k in seq_len(nrow(delayedSocketCases))) {
    case <- delayedSocketCases[k, ]
    got <- runInChild(code, list(setup = case$setup))
    expect_false(isTRUE(got$crashed), label = case$name)
    told <- if (case$told) paste0(quilvane:::delayedSocketsMessage, "\n") else character(0)
    expect_identical(got$first, told, label = case$name)
    expect_identical(got$second, character(0), label = case$name)
    expect_identical(got$again, character(0), label = case$name)
  }
})

# A daemon that dies under mirai_cluster (here it kills itself while it
# reads row 50, once): the run stops with the lost worker and the resume
# advice, and the resume on daemons started again gives the whole image; or
# future runs the lost future again on the other daemon, says so in a
# warning, and the run finishes. Either way no band is lost or wrong.
test_that("a daemon lost under mirai_cluster stops the run for a resume, or its batch runs again", {
  skip_if(!identical(Sys.getenv("QUILVANE_PLAN_TESTS"), "true"), "plan tests run with QUILVANE_PLAN_TESTS=true (the default and current variants of make test)")
  skip_on_cran()
  skip_if_not_installed("future.mirai")
  skip_if_not_installed("terra")
  previous <- planStarters$mirai_cluster()
  on.exit(stopPlan("mirai_cluster", previous), add = TRUE)
  set.seed(3)
  x <- matrix(stats::rnorm(96 * 30), 96, 30)
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE), add = TRUE)
  target <- file.path(directory, "out.tif")
  marker <- file.path(directory, "killed")
  reader <- local({
    image <- x
    imageReader(function(rows, cols) {
      if (50L %in% rows && !file.exists(marker)) {
        file.create(marker)
        tools::pskill(Sys.getpid(), tools::SIGKILL)
      }
      image[rows, cols, drop = FALSE]
    }, nrow(x), ncol(x), portable = TRUE)
  })
  run <- function(...) tiledGaussianBlur(reader, 1, tileRows = 4L, output = terraWriter(target, datatype = "FLT8S", ...))
  warned <- character(0)
  outcome <- withCallingHandlers(tryCatch(run(), error = identity), warning = function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  expect_true(file.exists(marker))
  if (inherits(outcome, "error")) {
    expect_s3_class(outcome, "quilvane_run_error")
    expect_match(conditionMessage(outcome), "the tiled run stopped: a worker was lost", fixed = TRUE)
    expect_match(conditionMessage(outcome), "the same call with resume = TRUE computes only the others", fixed = TRUE)
    planStarters$mirai_cluster()
    outcome <- run(resume = TRUE)
  } else {
    expect_match(warned, "terminated while running", fixed = TRUE, all = FALSE)
  }
  expect_identical(terra::as.matrix(outcome, wide = TRUE), gaussianBlur(x, 1))
})

# Ctrl-C as a person gives it: an interactive R in a terminal (tmux), whose
# C-c reaches the session and the workers in its process group, during a
# run whose bands take longer than the grace time. The prompt comes back
# within seconds, the message says the workers were ended, they are gone,
# and the next call under the same plan works at once.
terminalPlans <- c(
  multisession = "future::plan(future::multisession, workers = 2)",
  cluster = "future::plan(future::cluster, workers = rep('localhost', 2))",
  multicore = "future::plan(future::multicore, workers = 2)",
  mirai_multisession = "future::plan(future.mirai::mirai_multisession, workers = 2)",
  mirai_cluster = "mirai::daemons(2); future::plan(future.mirai::mirai_cluster)"
)

test_that("Ctrl-C in a terminal ends a run whose bands outlast the grace time, and the next call works at once", {
  skip_if(!identical(Sys.getenv("QUILVANE_PLAN_TESTS"), "true"), "plan tests run with QUILVANE_PLAN_TESTS=true (the default and current variants of make test)")
  skip_on_cran()
  skip_if(Sys.which("tmux") == "", "tmux runs the interactive R")
  for (planName in names(terminalPlans)) {
    if (planName == "multicore" && !future::supportsMulticore()) next
    if (startsWith(planName, "mirai") && !requireNamespace("future.mirai", quietly = TRUE)) next
    log <- tempfile()
    setup <- tempfile(fileext = ".R")
    # A band keeps its worker busy for `seconds`, with interrupts held back
    # as a kernel does; each read notes the worker's process.
    writeLines(c("library(quilvane)", "options(quilvane.interruptGrace = 1)", terminalPlans[[planName]],
                 "x <- matrix(as.double(seq_len(48 * 20) %% 7), 48)",
                 "slow <- function(seconds, x) {",
                 "  force(x)",
                 "  imageReader(function(rows, cols) {",
                 sprintf("    cat(Sys.getpid(), '\\n', file = %s, append = TRUE)", deparse(log)),
                 "    t <- Sys.time()",
                 "    while (difftime(Sys.time(), t, units = 'secs') < seconds) NULL",
                 "    x[rows, cols, drop = FALSE]",
                 "  }, 48, 20, portable = TRUE)",
                 "}",
                 "cat('READY\\n')"), setup)
    terminal <- startTerminal(width = 200)
    expect_true(terminal$waitFor("(^|\n)> ?$"), label = planName)
    terminal$send(sprintf("source(%s)", deparse(setup)))
    expect_true(terminal$waitFor("\nREADY\n"), label = planName)
    terminal$send("y <- tiledGaussianBlur(slow(30, x), 1, tileRows = 4L)")
    reads <- function() if (file.exists(log)) as.integer(readLines(log)) else integer(0)
    expect_true(waitFor(function() length(unique(reads())) >= 2L, 60), label = planName)
    workers <- unique(reads())
    sent <- Sys.time()
    terminal$interrupt()
    back <- terminal$waitFor("the tiled run was interrupted[^>]*\n> ?$", 20)
    seconds <- as.numeric(difftime(Sys.time(), sent, units = "secs"))
    expect_true(back, label = planName)
    expect_lt(seconds, 5, label = planName)
    screen <- terminal$screen()
    expect_match(screen, "workers that had not stopped 1 s after the interrupt, or did not answer, were ended",
                 fixed = TRUE, label = planName)
    expect_false(any(vapply(workers, function(pid) !processEnded(pid), logical(1))), label = planName)
    terminal$send(paste0("t0 <- Sys.time(); same <- identical(tiledGaussianBlur(slow(0, x), 1, tileRows = 4L), gaussianBlur(x, 1)); ",
                         "cat('NEXT', same, round(as.numeric(difftime(Sys.time(), t0, units = 'secs')), 1), '\\n')"))
    expect_true(terminal$waitFor("\nNEXT [A-Z]+ [0-9.]+ ?\n", 30), label = paste(planName, terminal$screen(), sep = "\n"))
    answer <- regmatches(terminal$screen(), regexpr("NEXT [A-Z]+ [0-9.]+", terminal$screen()))
    if (length(answer) == 0L) answer <- "NEXT none NA"
    expect_identical(strsplit(answer, " ")[[1]][2], "TRUE", label = planName)
    expect_lt(as.numeric(strsplit(answer, " ")[[1]][3]), 10, label = planName)
    message(sprintf("%s: prompt back %.1f s after C-c; next call %s s", planName, seconds, strsplit(answer, " ")[[1]][3]))
    terminal$send("future::plan(future::sequential); if (requireNamespace('mirai', quietly = TRUE)) mirai::daemons(0); q('no')")
    Sys.sleep(1)
    terminal$close()
    unlink(c(log, setup))
  }
})
