# The progress bar of a tiled run, as a person sees it: an interactive R in
# a terminal (tmux) with progressr's global handler and its text bar, under
# the sequential plan and multisession. The bar shows while the bands are
# computed, ends at 100%, and the call leaves no warning. The screen is
# read while the run goes, so the bands are slowed down (0.15 s each) to
# leave it time to look.

progressPlans <- c(sequential = "future::plan(future::sequential)",
                   multisession = "future::plan(future::multisession, workers = 2)")

test_that("the progress bar shows during a tiled run and ends at 100%, without warnings", {
  skip_on_cran()
  skip_if(Sys.which("tmux") == "", "tmux runs the interactive R")
  for (planName in names(progressPlans)) {
    if (planName != "sequential" && !identical(Sys.getenv("QUILVANE_PLAN_TESTS"), "true")) next
    terminal <- startTerminal()
    on.exit(terminal$close(), add = TRUE)
    expect_true(terminal$waitFor("(^|\n)> ?$"), label = planName)
    terminal$send(paste0("library(quilvane); ", progressPlans[[planName]], "; progressr::handlers(global = TRUE); ",
                         "options(progressr.clear = FALSE); ",
                         "x <- matrix(as.double(1:(40 * 30)), 40); ",
                         "slow <- imageReader(function(rows, cols) { Sys.sleep(0.15); x[rows, cols, drop = FALSE] }, ",
                         "40, 30, portable = TRUE); cat('READY\\n')"))
    expect_true(terminal$waitFor("\nREADY\n"), label = planName)
    terminal$send("y <- tiledBreakTies(slow, 0.5, tileRows = 2L); cat('DONE', length(warnings()), '\\n')")
    # The bar between its start and its end, while the bands are computed.
    partway <- waitFor(function() grepl("\\|=+ +\\| +[1-9][0-9]?%", terminal$screen()), 60)
    expect_true(partway, label = planName)
    expect_true(terminal$waitFor("\nDONE [0-9]+ ?\n"), label = planName)
    screen <- terminal$screen()
    run <- sub("^.*y <- tiledBreakTies", "", screen)
    bars <- regmatches(run, gregexpr("\\|[= ]+\\| +[0-9]+%", run))[[1]]
    expect_match(bars[length(bars)], "^\\|=+\\| 100%$", label = planName)
    expect_match(run, "\nDONE 0 ?\n", label = planName)
    expect_false(grepl("Warning", run), label = planName)
    terminal$close()
  }
})
