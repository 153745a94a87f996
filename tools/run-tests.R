# Runs the testthat suite against the installed package and records the
# counts. Usage: Rscript tools/run-tests.R LABEL COUNTS_FILE
# The package is taken from the library path (R_LIBS) the caller sets up.
Sys.setenv(NOT_CRAN = "true")  # run the slower checks skipped under R CMD check
args <- commandArgs(trailingOnly = TRUE)
label <- args[[1]]
countsFile <- args[[2]]

# A variant whose build differs from the default one in part of the
# compiled code only may run the files that exercise that part: the files
# named by QUILVANE_TEST_ONLY, or all but those named by
# QUILVANE_TEST_EXCLUDE (each a space-separated list of topics, test-TOPIC.R).
only <- strsplit(trimws(Sys.getenv("QUILVANE_TEST_ONLY")), "[[:space:]]+")[[1]]
exclude <- strsplit(trimws(Sys.getenv("QUILVANE_TEST_EXCLUDE")), "[[:space:]]+")[[1]]
topics <- sub("^test-(.*)[.]R$", "\\1", list.files("tests/testthat", "^test-.*[.]R$"))
# With QUILVANE_TEST_SKIPPED_BY_CHECK=true, only the files that hold a test
# R CMD check's run of the suite skips (skip_on_cran(), NOT_CRAN, the plan
# tests): for a variant on the packages that the check runs the suite on,
# which runs the other files whole.
if (identical(Sys.getenv("QUILVANE_TEST_SKIPPED_BY_CHECK"), "true")) {
  gated <- vapply(topics, function(topic) {
    text <- readLines(file.path("tests/testthat", sprintf("test-%s.R", topic)), warn = FALSE)
    any(grepl("skip_on_cran|NOT_CRAN|QUILVANE_PLAN_TESTS", text))
  }, logical(1))
  only <- union(only, topics[gated])
}
unknown <- setdiff(c(only, exclude), topics)
if (length(unknown)) stop("no test file for: ", paste(unknown, collapse = ", "))
filter <- NULL
if (length(only)) {
  filter <- paste0("^(", paste(only, collapse = "|"), ")$")
  label <- sprintf("%s (%d of %d files)", label, length(only), length(topics))
} else if (length(exclude)) {
  filter <- paste0("^(", paste(exclude, collapse = "|"), ")$")
  label <- sprintf("%s (%d of %d files)", label, length(topics) - length(exclude), length(topics))
}
results <- testthat::test_dir("tests/testthat", package = "quilvane",
                              load_package = "installed", filter = filter,
                              invert = length(only) == 0L && length(exclude) > 0L,
                              reporter = testthat::SummaryReporter$new(show_praise = FALSE),
                              stop_on_failure = FALSE)
df <- as.data.frame(results)
failedExpectations <- sum(df$failed) + sum(df$error)
passedExpectations <- sum(df$nb) - sum(df$failed) - sum(df$skipped)
# The slowest files, so that a suite that grows slow shows where.
seconds <- sort(tapply(df$real, df$file, sum), decreasing = TRUE)
cat(sprintf("%s: slowest files: %s\n", label,
            paste(sprintf("%s %.0f s", names(seconds), seconds)[seq_len(min(6L, length(seconds)))], collapse = ", ")))
cat(sprintf("%s: %d passed, %d failed, %d skipped, in %.0f s\n", label,
            passedExpectations, failedExpectations, sum(df$skipped), sum(seconds)))
cat(passedExpectations, failedExpectations, "\n", file = countsFile, append = TRUE)
quit(status = as.integer(failedExpectations > 0))
