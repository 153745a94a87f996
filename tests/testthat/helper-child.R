# Runs R code in a child R process, so that a crash there fails one test
# instead of ending the run. The child gets the parent's library path and no
# default packages (a small heap keeps gctorture affordable), and otherwise
# inherits the environment (the sanitizer build's preloaded runtime
# included). The code finds its input in `input` and leaves its answer in
# `result`; runInChild returns that answer, or, when the child ended without
# one, list(crashed = TRUE) with the end of its output. The time limit only
# keeps a child that hangs from holding up the run.
runInChild <- function(code, input = NULL) {
  files <- c(input = tempfile(fileext = ".rds"), script = tempfile(fileext = ".R"),
             output = tempfile(fileext = ".rds"))
  on.exit(unlink(files))
  saveRDS(input, files[["input"]])
  writeLines(c(sprintf("input <- readRDS(%s)", deparse(files[["input"]])), code,
               sprintf("saveRDS(result, %s)", deparse(files[["output"]]))), files[["script"]])
  env <- c(paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep))),
           "R_DEFAULT_PACKAGES=NULL")
  output <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(files[["script"]])),
                                     env = env, stdout = TRUE, stderr = TRUE, timeout = 900))
  if (!file.exists(files[["output"]])) return(list(crashed = TRUE, output = utils::tail(output, 20)))
  readRDS(files[["output"]])
}
