# What reaches a build and R CMD check from the work tree: the files git
# tracks, copied by tools/copy-source.sh, and whatever .Rbuildignore lets
# through. Both live in the source tree only (not in the built package), so
# these tests run from a checkout and skip elsewhere.

sourceRoot <- function() normalizePath(testthat::test_path("..", ".."), mustWork = FALSE)

# The files under `directory`, as paths relative to it, sorted.
filesUnder <- function(directory) {
  sort(list.files(directory, recursive = TRUE, all.files = TRUE, no.. = TRUE))
}

# A small package tree with tools/copy-source.sh, some files added to git
# and the strays a developer leaves: logs, notes, a new file not yet added.
strayTree <- function(root) {
  tree <- tempfile("tree")
  files <- c("DESCRIPTION", "NAMESPACE", "R/blur.R", "R/two words.R", "src/blur.cpp", "tests/testthat/test-blur.R",
             "tools/copy-source.sh", "R/gone.R")
  for (file in files) {
    dir.create(file.path(tree, dirname(file)), recursive = TRUE, showWarnings = FALSE)
    writeLines(file, file.path(tree, file))
  }
  file.copy(file.path(root, "tools", "copy-source.sh"), file.path(tree, "tools", "copy-source.sh"), overwrite = TRUE)
  git <- function(...) system2("git", c("-C", shQuote(tree), ...), stdout = FALSE, stderr = FALSE)
  git("init", "-q")
  git("add", "--", shQuote(files))
  # Tracked, then deleted from the work tree without telling git.
  unlink(file.path(tree, "R/gone.R"))
  strays <- c("ci.log", "test.log", "notes.txt", "R/new.R", "src/blur.o")
  for (file in strays) writeLines("stray", file.path(tree, file))
  list(tree = tree, tracked = sort(setdiff(files, "R/gone.R")), strays = strays)
}

runCopy <- function(tree) {
  dest <- tempfile("copy")
  errors <- tempfile()
  status <- system2("bash", c(shQuote(file.path(tree, "tools", "copy-source.sh")), shQuote(dest)),
                    stdout = FALSE, stderr = errors)
  list(status = status, dest = dest, stderr = readLines(errors))
}

test_that("a build copies the files git tracks, and says which new source files it leaves out", {
  root <- sourceRoot()
  skip_if_not(file.exists(file.path(root, "tools", "copy-source.sh")), "not run from a source checkout")
  skip_if(!nzchar(Sys.which("git")), "git is not installed")
  fixture <- strayTree(root)
  copied <- runCopy(fixture$tree)
  on.exit(unlink(c(fixture$tree, copied$dest), recursive = TRUE))
  expect_identical(copied$status, 0L)
  expect_identical(filesUnder(copied$dest), fixture$tracked)
  # Edits of a tracked file are copied as they are in the work tree.
  expect_identical(readLines(file.path(copied$dest, "R/blur.R")), "R/blur.R")
  expect_match(paste(copied$stderr, collapse = "\n"), "not tracked by git.*R/new\\.R")
  expect_no_match(paste(copied$stderr, collapse = "\n"), "ci\\.log|notes\\.txt")
  # Without git's files (an unpacked tarball) the tree is copied as it is,
  # less object files; .Rbuildignore then keeps the logs out of the build.
  unlink(file.path(fixture$tree, ".git"), recursive = TRUE)
  plain <- runCopy(fixture$tree)
  on.exit(unlink(plain$dest, recursive = TRUE), add = TRUE)
  expect_identical(plain$status, 0L)
  expect_identical(filesUnder(plain$dest), sort(c(fixture$tracked, setdiff(fixture$strays, "src/blur.o"))))
})

test_that(".Rbuildignore leaves logs and other strays out of the build, and every package file in", {
  root <- sourceRoot()
  ignore <- file.path(root, ".Rbuildignore")
  skip_if_not(file.exists(ignore) && file.exists(file.path(root, "tools", "copy-source.sh")), "not run from a source checkout")
  patterns <- readLines(ignore, warn = FALSE)
  patterns <- patterns[nzchar(patterns)]
  # As R CMD build matches them: against the path from the package's top,
  # ignoring case.
  ignored <- function(path) any(vapply(patterns, grepl, logical(1), x = path, perl = TRUE, ignore.case = TRUE))
  strays <- c("ci.log", "test.log", "tests/testthat/run.log", "check.LOG", "R/borders.R~", "R/borders.R.orig",
              "src/init.cpp.rej", ".borders.R.swp", ".Rhistory", ".RData", "quilvane.Rcheck", "quilvane_0.1.tar.gz",
              "core", "core.1234", ".DS_Store", "R/.DS_Store")
  for (path in strays) expect_true(ignored(path), label = path)
  kept <- c("DESCRIPTION", "NAMESPACE", "NEWS.md", "R/borders.R", "src/init.cpp", "src/Makevars", "man/gaussianBlur.Rd",
            "tests/testthat.R", "tests/testthat/test-borders.R", "vignettes/tiles.Rmd", "demo/volcano.R",
            "R/score.R", "R/logs.R", "inst/extdata/catalog.tif")
  if (nzchar(Sys.which("git"))) {
    tracked <- suppressWarnings(system2("git", c("-C", shQuote(root), "ls-files"), stdout = TRUE, stderr = FALSE))
    kept <- unique(c(kept, grep("^(R|src|man|tests|vignettes|demo|inst|data)/", tracked, value = TRUE)))
  }
  for (path in kept) expect_false(ignored(path), label = path)
})
