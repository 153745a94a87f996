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

# Starts the same kind of child without waiting for it, for tests that
# signal it while it runs. The code finds `input` as above, with
# input$started, a file it may write to say that it got going; it leaves its
# answer in `result`. Returns the child's pid, waitFor(name) (waits until
# input[[name]] exists), result() (waits for the answer, or gives
# list(crashed = TRUE) when the child ends without one, or after `timeout`
# seconds) and kill(), which ends the child if it still runs.
startChild <- function(code, input = list(), timeout = 120) {
  files <- c(input = tempfile(fileext = ".rds"), script = tempfile(fileext = ".R"),
             output = tempfile(fileext = ".rds"), pid = tempfile(), started = tempfile())
  input$started <- files[["started"]]
  saveRDS(input, files[["input"]])
  writeLines(c(sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(files[["pid"]])),
               sprintf("input <- readRDS(%s)", deparse(files[["input"]])), code,
               sprintf("saveRDS(result, %s)", deparse(files[["output"]]))), files[["script"]])
  env <- c(paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep))),
           "R_DEFAULT_PACKAGES=NULL")
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(files[["script"]])), env = env,
          stdout = FALSE, stderr = FALSE, wait = FALSE)
  deadline <- Sys.time() + timeout
  waitFor <- function(file) {
    while (!file.exists(file) && Sys.time() < deadline) Sys.sleep(0.02)
    file.exists(file)
  }
  pid <- integer(0)
  while (length(pid) == 0L && waitFor(files[["pid"]])) pid <- suppressWarnings(as.integer(readLines(files[["pid"]])))
  alive <- function() isTRUE(tools::pskill(pid, 0L))
  list(pid = pid,
       waitFor = function(name) waitFor(input[[name]]),
       result = function() {
         # The answer is complete once the child has ended.
         while (alive() && Sys.time() < deadline) Sys.sleep(0.02)
         if (alive() || !file.exists(files[["output"]])) return(list(crashed = TRUE))
         readRDS(files[["output"]])
       },
       kill = function() {
         if (alive()) tools::pskill(pid, tools::SIGKILL)
         unlink(files)
       })
}

# The multisession workers of an R process: parallelly names the parent on
# their command line.
workersOf <- function(pid) {
  found <- suppressWarnings(system2("pgrep", c("-f", paste0("parallelly.parent=", pid)), stdout = TRUE))
  as.integer(found)
}

# Whether condition() holds within `seconds`, looking every 50 ms.
waitFor <- function(condition, seconds) {
  deadline <- Sys.time() + seconds
  while (!condition() && Sys.time() < deadline) Sys.sleep(0.05)
  condition()
}

# An interactive R in a terminal, as a person runs it: R under tmux (a
# server of its own), with the parent's library path. send(text) types a
# line and Enter, interrupt() types C-c, screen() gives what the terminal
# shows (its lines joined where they wrapped, without the empty lines below
# the last), waitFor(pattern, seconds)
# waits until the screen matches, and close() ends it all.
startTerminal <- function(width = 100, height = 40) {
  server <- sprintf("quilvane-test-%d-%d", Sys.getpid(), sample.int(1e6, 1))
  tmux <- function(...) suppressWarnings(system2("tmux", c("-L", server, ...), stdout = TRUE, stderr = TRUE))
  libraries <- paste(.libPaths(), collapse = .Platform$path.sep)
  tmux("new-session", "-d", "-s", "r", "-x", width, "-y", height,
       shQuote(sprintf("R_LIBS=%s %s -q --no-save --no-restore", shQuote(libraries), file.path(R.home("bin"), "R"))))
  screen <- function() {
    lines <- tmux("capture-pane", "-p", "-J", "-t", "r", "-S", "-200")
    while (length(lines) > 0L && !nzchar(trimws(lines[length(lines)]))) lines <- lines[-length(lines)]
    paste(lines, collapse = "\n")
  }
  list(send = function(text) invisible(tmux("send-keys", "-t", "r", shQuote(text), "Enter")),
       interrupt = function() invisible(tmux("send-keys", "-t", "r", "C-c")),
       screen = screen,
       waitFor = function(pattern, seconds = 60) waitFor(function() grepl(pattern, screen()), seconds),
       close = function() invisible(tmux("kill-server")))
}

# Runs `lines` in a child R under a file size limit of `kib` KiB; with
# `ignore`, SIGXFSZ is ignored and a write past the limit fails with EFBIG
# ("File too large"), else the child is ended by the signal, as a session
# in a terminal is.
runLimited <- function(lines, kib, ignore) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(lines, script)
  command <- sprintf("%sulimit -f %d; R_LIBS=%s exec %s --vanilla %s", if (ignore) "trap '' XFSZ; " else "", kib,
                     shQuote(paste(.libPaths(), collapse = ":")), shQuote(file.path(R.home("bin"), "Rscript")),
                     shQuote(script))
  system2("bash", c("-c", shQuote(command)), stdout = FALSE, stderr = FALSE)
}
