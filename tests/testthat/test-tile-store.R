# The store of a run that writes a file: one run per target, what a resume
# trusts, and cleanup that removes only what the run made.

storeImage <- function() {
  set.seed(9)
  matrix(stats::rnorm(60 * 20), 60, 20)
}

runInto <- function(target, image, ...) {
  options <- utils::modifyList(list(datatype = "FLT8S"), list(...))
  tiledGaussianBlur(image, 1, tileRows = 5L, output = do.call(terraWriter, c(list(target), options)))
}

test_that("a second run on the same target fails at once, naming the first; a dead owner's lock is taken over", {
  skip_if_not_installed("terra")
  x <- storeImage()
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE))
  target <- file.path(directory, "out.tif")
  lock <- paste0(target, ".partial.lock")
  host <- Sys.info()[["nodename"]]
  # A run of another process that is still going (a child that sleeps).
  sleeper <- as.integer(system("sleep 30 >/dev/null 2>&1 & echo $!", intern = TRUE))
  on.exit(tools::pskill(sleeper), add = TRUE)
  dir.create(lock)
  saveRDS(list(pid = sleeper, host = host, since = "2026-12-21 10:00:00", token = "other"),
          file.path(lock, "owner.rds"))
  bandsRead <- 0L
  counting <- imageReader(function(rows, cols) {
    bandsRead <<- bandsRead + 1L
    x[rows, cols, drop = FALSE]
  }, nrow(x), ncol(x))
  # The sleeper is not R, so not a run: the message says the lock may go.
  expect_error(runInto(target, counting),
               sprintf("the lock %s of this output names process %d on %s, since 2026-12-21 10:00:00, which is alive but is not a run of this output",
                       lock, sleeper, host), fixed = TRUE)
  expect_identical(bandsRead, 0L)
  expect_identical(list.files(directory), basename(lock))
  # Its owner gone, the lock is stale: the next run takes it over, and
  # leaves no lock behind.
  tools::pskill(sleeper)
  for (wait in 1:100) if (!processAlive(sleeper)) break else Sys.sleep(0.05)
  runInto(target, counting)
  expect_identical(cellsOf(target), gaussianBlur(x, 1))
  expect_identical(list.files(directory), "out.tif")
  # Something of that name that is not a lock is left alone.
  writeLines("mine", lock)
  expect_error(runInto(target, x, overwrite = TRUE), "is not a lock of this package", fixed = TRUE)
  expect_identical(readLines(lock), "mine")
})

test_that("on a full disk the lock is never left half made: the run says why, and a half lock is named as ours", {
  skip_if_not_installed("terra")
  skip_on_cran()
  x <- storeImage()
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE))
  # A file system of 64 KiB, filled.
  mounted <- suppressWarnings(system2("mount", c("-t", "tmpfs", "-o", "size=64k", "tmpfs", shQuote(directory)),
                                      stdout = FALSE, stderr = FALSE))
  skip_if(!identical(mounted, 0L), "cannot mount a small tmpfs here")
  on.exit(system2("umount", shQuote(directory)), add = TRUE, after = FALSE)
  fill <- file.path(directory, "fill")
  system2("head", c("-c", "100000", "/dev/zero"), stdout = fill, stderr = FALSE)
  target <- file.path(directory, "out.tif")
  lock <- paste0(target, ".partial.lock")
  expect_error(runInto(target, x), "No space left on device", fixed = TRUE)
  expect_identical(list.files(directory, all.files = TRUE, no.. = TRUE), "fill")
  # With room again, the next run takes the lock and writes the file.
  unlink(fill)
  runInto(target, x)
  expect_identical(cellsOf(target), gaussianBlur(x, 1))
  expect_identical(list.files(directory), "out.tif")
  # A lock whose owner file is empty (what a failed write in place leaves)
  # is recognised as this package's, and the message says how to remove it.
  dir.create(lock)
  file.create(file.path(lock, "owner.rds"))
  expect_error(runInto(target, x, overwrite = TRUE),
               sprintf("%s is a lock of this package whose owner was never written", lock), fixed = TRUE)
  expect_identical(list.files(lock), "owner.rds")
})

test_that("two sessions writing one target: the second fails at once, and the first's file is whole", {
  skip_if_not_installed("terra")
  skip_on_cran()
  x <- storeImage()
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE))
  target <- file.path(directory, "out.tif")
  script <- file.path(directory, "first.R")
  # The first session reads slowly, a band every 0.3 s.
  writeLines(c("library(quilvane)", "set.seed(9)", "x <- matrix(stats::rnorm(60 * 20), 60, 20)",
               "slow <- imageReader(function(rows, cols) { Sys.sleep(0.3); x[rows, cols, drop = FALSE] }, 60, 20)",
               sprintf("tiledGaussianBlur(slow, 1, tileRows = 5L, output = terraWriter(%s, datatype = \"FLT8S\"))", deparse(target))),
             script)
  first <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)), wait = FALSE,
                   stdout = FALSE, stderr = FALSE,
                   env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":"))))
  lock <- paste0(target, ".partial.lock")
  for (wait in 1:300) if (file.exists(file.path(lock, "owner.rds"))) break else Sys.sleep(0.1)
  owner <- readRDS(file.path(lock, "owner.rds"))
  started <- Sys.time()
  expect_error(runInto(target, 2 * x, overwrite = TRUE),
               sprintf("another run writes this output: process %d on %s", owner$pid, owner$host), fixed = TRUE)
  expect_lt(as.numeric(difftime(Sys.time(), started, units = "secs")), 2)
  for (wait in 1:600) if (file.exists(target) && !file.exists(lock)) break else Sys.sleep(0.1)
  expect_identical(cellsOf(target), gaussianBlur(x, 1))
  expect_identical(list.files(directory), c("first.R", "out.tif"))
})

test_that("cleanup removes only what the run made; a .partial that is a link or not ours is left as it is", {
  skip_if_not_installed("terra")
  x <- storeImage()
  for (form in names(writerForms)) {
    settings <- writerForms[[form]]
    directory <- tempfile()
    dir.create(directory)
    target <- file.path(directory, settings$name)
    partial <- paste0(target, ".partial")
    run <- function(image, ...) do.call(runInto, c(list(target, image, ...), settings$options))
    expect_error(run(failingReader(x, 31L)), "disk gone")
    # A user's files in the store survive a resume, and the finished run.
    writeLines("notes", file.path(partial, "notes.txt"))
    dir.create(file.path(partial, "mydir"))
    writeLines("keep", file.path(partial, "mydir", "keep.csv"))
    run(failingReader(x, 0L), resume = TRUE)
    expect_identical(cellsOf(target), gaussianBlur(x, 1), label = form)
    expect_identical(sort(list.files(partial, recursive = TRUE)), c("mydir/keep.csv", "notes.txt"), label = form)
    # A .partial that is a symbolic link is refused, and what it points to
    # is not touched.
    unlink(partial, recursive = TRUE)
    elsewhere <- tempfile()
    dir.create(file.path(elsewhere, "data"), recursive = TRUE)
    writeLines("thesis", file.path(elsewhere, "thesis.txt"))
    writeLines("1,2", file.path(elsewhere, "data", "keep.csv"))
    file.symlink(elsewhere, partial)
    for (flags in list(list(overwrite = TRUE), list(overwrite = TRUE, resume = TRUE))) {
      expect_error(do.call(run, c(list(x), flags)), "is a symbolic link", fixed = TRUE, label = form)
    }
    expect_identical(sort(list.files(elsewhere, recursive = TRUE)), c("data/keep.csv", "thesis.txt"), label = form)
    unlink(c(directory, elsewhere), recursive = TRUE)
  }
})

test_that("names in the way of a run are errors before any work, and are left as they are", {
  skip_if_not_installed("terra")
  x <- storeImage()
  bandsRead <- 0L
  counting <- imageReader(function(rows, cols) {
    bandsRead <<- bandsRead + 1L
    x[rows, cols, drop = FALSE]
  }, nrow(x), ncol(x))
  # Each case: the target's name, what is in the way (made by `setup` in
  # the directory), the error, and the flags of the call.
  cases <- list(
    list(name = "out.vrt", setup = function(d) {
      dir.create(file.path(d, "out.pieces"))
      writeLines("mine", file.path(d, "out.pieces", "thesis.txt"))
    }, error = "out.pieces is in the way of the output's pieces", flags = list(overwrite = TRUE)),
    list(name = "out.vrt", setup = function(d) {
      dir.create(file.path(d, "out.pieces"))
      writeLines("mine", file.path(d, "out.pieces", "thesis.txt"))
    }, error = "out.pieces is in the way of the output's pieces", flags = list()),
    list(name = "out.tif", setup = function(d) writeLines("mine", file.path(d, "out.tif.partial")),
         error = "out.tif.partial is in the way of the output", flags = list(overwrite = TRUE)),
    list(name = "back\\slash.vrt", setup = function(d) NULL,
         error = "cannot be held by a VRT (it has a backslash or a control character)", flags = list())
  )
  for (case in cases) {
    directory <- tempfile()
    dir.create(directory)
    case$setup(directory)
    before <- list.files(directory, recursive = TRUE, all.files = TRUE)
    failure <- tryCatch(do.call(runInto, c(list(file.path(directory, case$name), counting), case$flags)),
                        error = identity)
    expect_match(conditionMessage(failure), case$error, fixed = TRUE, label = case$name)
    expect_identical(bandsRead, 0L, label = case$name)
    expect_identical(list.files(directory, recursive = TRUE, all.files = TRUE), before, label = case$name)
    unlink(directory, recursive = TRUE)
  }
  # The pieces of an earlier result of this package are replaced only with
  # overwrite = TRUE, once the new ones are in place.
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE))
  target <- file.path(directory, "out.vrt")
  runInto(target, x)
  unlink(target)
  expect_error(runInto(target, x), "the pieces", fixed = TRUE)
  runInto(target, 2 * x, overwrite = TRUE)
  expect_identical(cellsOf(target), gaussianBlur(2 * x, 1))
  expect_identical(list.files(directory), c("out.pieces", "out.vrt"))
})

test_that("kept pieces that are missing or damaged are computed again on resume", {
  skip_if_not_installed("terra")
  x <- storeImage()
  damages <- list(
    truncated = function(path) writeBin(readBin(path, "raw", file.size(path))[seq_len(floor(0.6 * file.size(path)))], path),
    deleted = function(path) unlink(path),
    # Same size, other bytes: only the checksum tells.
    rewritten = function(path) {
      bytes <- readBin(path, "raw", file.size(path))
      at <- length(bytes) - 16L
      bytes[at] <- xor(bytes[at], as.raw(1))
      writeBin(bytes, path)
    }
  )
  for (form in names(writerForms)) for (damage in names(damages)) {
    settings <- writerForms[[form]]
    label <- paste(form, damage)
    directory <- tempfile()
    dir.create(directory)
    target <- file.path(directory, settings$name)
    partial <- paste0(target, ".partial")
    run <- function(image, ...) do.call(runInto, c(list(target, image, ...), settings$options))
    expect_error(run(failingReader(x, 31L)), "disk gone", label = label)
    kept <- readRDS(file.path(partial, "manifest.rds"))$finished
    first <- kept$piece[[1]]
    damaged <- file.path(partial, first$file)
    if (form == "offsets") {
      # The laid-out file: its first batch's rows are cut off or changed.
      bytes <- readBin(damaged, "raw", file.size(damaged))
      cut <- first$offset + floor(0.3 * first$size)
      if (damage == "rewritten") {
        bytes[cut] <- xor(bytes[cut], as.raw(1))
        writeBin(bytes, damaged)
      } else {
        writeBin(bytes[seq_len(cut)], damaged)
      }
    } else {
      damages[[damage]](damaged)
    }
    expect_message(run(failingReader(x, 0L), resume = TRUE), "are missing or damaged: they are computed again",
                   label = label)
    expect_identical(cellsOf(target), gaussianBlur(x, 1), label = label)
    unlink(directory, recursive = TRUE)
  }
})

test_that("a kept piece whose worker recorded another checksum than its bytes is computed again on resume", {
  skip_if_not_installed("terra")
  x <- storeImage()
  for (form in names(writerForms)) {
    settings <- writerForms[[form]]
    directory <- tempfile()
    dir.create(directory)
    target <- file.path(directory, settings$name)
    partial <- paste0(target, ".partial")
    run <- function(image, ...) do.call(runInto, c(list(target, image, ...), settings$options))
    expect_error(run(failingReader(x, 31L)), "disk gone", label = form)
    # The piece is as its worker wrote it; the checksum the worker sent
    # with it is not that of its bytes.
    manifest <- readRDS(file.path(partial, "manifest.rds"))
    recorded <- manifest$finished$piece[[1]]$hash
    manifest$finished$piece[[1]]$hash <- paste(rev(strsplit(recorded, "")[[1]]), collapse = "")
    expect_false(identical(manifest$finished$piece[[1]]$hash, recorded), label = form)
    saveRDS(manifest, file.path(partial, "manifest.rds"), compress = FALSE)
    expect_message(run(failingReader(x, 0L), resume = TRUE),
                   sprintf("the kept pieces of bands %d..%d in %s are missing or damaged: they are computed again",
                           manifest$finished$firstBand[1], manifest$finished$lastBand[1], partial),
                   fixed = TRUE, label = form)
    expect_identical(cellsOf(target), gaussianBlur(x, 1), label = form)
    unlink(directory, recursive = TRUE)
  }
})

test_that("a piece changed between its write and the finish is refused, and no target appears", {
  skip_if_not_installed("terra")
  x <- storeImage()
  # Just before the pieces are checked, the first piece loses its last 8
  # bytes, or (for the pieces that are joined) one of its bytes flips.
  damageFirstPiece <- quote({
    piece <- pieces[[1]]
    path <- file.path(dir, piece$file)
    bytes <- readBin(path, "raw", file.size(path))
    at <- piece$offset + piece$size - 8
    if (checksums) {
      bytes[at] <- xor(bytes[at], as.raw(1))
    } else {
      bytes <- bytes[seq_len(at)]
    }
    writeBin(bytes, path)
  })
  trace("checkPieces", tracer = damageFirstPiece, where = asNamespace("quilvane"), print = FALSE)
  on.exit(untrace("checkPieces", where = asNamespace("quilvane")))
  expected <- c(offsets = "changed after it was written \\(its size\\): nothing was put in place",
                pieces = "changed after it was written \\(its size or checksum\\): nothing was put in place",
                vrt = "changed after it was written \\(its size\\): nothing was put in place")
  for (form in names(writerForms)) {
    settings <- writerForms[[form]]
    directory <- tempfile()
    dir.create(directory)
    target <- file.path(directory, settings$name)
    expect_error(do.call(runInto, c(list(target, x), settings$options)), expected[[form]], label = form)
    expect_false(file.exists(target), label = form)
    unlink(directory, recursive = TRUE)
  }
})

test_that("a resume trusts a source file only as it was, and a crs by its meaning", {
  skip_if_not_installed("terra")
  fixture <- terraFixture(20L, 10L)
  on.exit(unlink(fixture$file))
  before <- sourceFingerprint(terraReader(fixture$file, 2)$source)
  # Rewritten in place, with its time of change set back (touch -r): the
  # time of its last status change tells.
  mtime <- file.mtime(fixture$file)
  Sys.sleep(1.1)
  bytes <- readBin(fixture$file, "raw", file.size(fixture$file))
  writeBin(bytes, fixture$file)
  Sys.setFileTime(fixture$file, mtime)
  after <- sourceFingerprint(terraReader(fixture$file, 2)$source)
  expect_identical(after$mtime, before$mtime)
  expect_false(identical(after, before))
  # One crs in two texts is the same crs; another crs is not.
  wkt <- terra::crs(terra::rast(fixture$file))
  kept <- list(write = list(form = "offsets", like = list(crs = wkt, name = "plain")))
  for (case in list(list(crs = gsub("\n[[:space:]]*", "", wkt), same = TRUE),
                    list(crs = terra::crs("EPSG:4326"), same = FALSE))) {
    now <- list(write = list(form = "offsets", like = list(crs = case$crs, name = "plain")))
    expect_identical(fingerprintDifferences(kept, now), if (case$same) character(0) else "write options")
  }
})

test_that("a lock held elsewhere says whose it is and when it is safe to remove", {
  skip_if_not_installed("terra")
  x <- storeImage()
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE))
  target <- file.path(directory, "out.tif")
  lock <- paste0(target, ".partial.lock")
  host <- Sys.info()[["nodename"]]
  removal <- sprintf("unlink(\"%s\", recursive = TRUE)", lock)
  started <- processStart(Sys.getpid())
  # Each case: the owner the lock names, and the message. This session is
  # a live R process on this host, as a run is; one that started after the
  # lock was taken got its process id since.
  cases <- list(
    list(owner = list(pid = 4242L, host = "elsewhere.example", since = "2026-12-21 10:00:00", token = "x"),
         message = sprintf(paste0("another run may write this output: process 4242 on elsewhere.example, since ",
                                  "2026-12-21 10:00:00, which cannot be seen from %s (lock %s). If no run of this ",
                                  "output is alive on elsewhere.example any more, the lock is safe to remove: %s, then ",
                                  "run the call again; otherwise wait for that run to end"), host, lock, removal)),
    list(owner = list(pid = Sys.getpid(), host = host, since = "2026-12-21 10:00:00", token = "x", started = started),
         message = sprintf(paste0("another run writes this output: process %d on %s, since 2026-12-21 10:00:00 (lock %s); ",
                                  "wait for it to end, after which its lock is taken over. If process %d is not a run ",
                                  "of this output, the lock is safe to remove now: %s"),
                           Sys.getpid(), host, lock, Sys.getpid(), removal)),
    list(owner = list(pid = Sys.getpid(), host = host, since = "2026-12-21 10:00:00", token = "x", started = "1"),
         message = sprintf(paste0("the lock %s of this output names process %d on %s, since 2026-12-21 10:00:00, which ",
                                  "is alive but is not a run of this output (it is not R, or it started after the lock ",
                                  "was taken): the lock is safe to remove now: %s, then run the call again"),
                           lock, Sys.getpid(), host, removal))
  )
  for (case in cases) {
    dir.create(lock)
    saveRDS(case$owner, file.path(lock, "owner.rds"))
    failure <- tryCatch(runInto(target, x), error = identity)
    expect_identical(conditionMessage(failure), paste0("[tiledGaussianBlur] ", case$message), label = case$owner$host)
    expect_identical(list.files(directory), basename(lock))
    # The lock stays as it was until it is removed as the message says.
    expect_identical(readRDS(file.path(lock, "owner.rds")), case$owner)
    eval(parse(text = removal))
  }
  runInto(target, x)
  expect_identical(cellsOf(target), gaussianBlur(x, 1))
  expect_identical(list.files(directory), "out.tif")
})

test_that("a resume whose laid-out file is gone or its header changed starts again, and keeps the user's files", {
  skip_if_not_installed("terra")
  x <- storeImage()
  damages <- list(deleted = function(path) unlink(path),
                  header = function(path) {
                    con <- file(path, "r+b")
                    on.exit(close(con))
                    seek(con, 8, rw = "read")
                    byte <- readBin(con, "raw", 1L)
                    seek(con, 8, rw = "write")
                    writeBin(xor(byte, as.raw(1)), con)
                  })
  for (damage in names(damages)) {
    directory <- tempfile()
    dir.create(directory)
    target <- file.path(directory, "out.tif")
    partial <- paste0(target, ".partial")
    expect_error(runInto(target, failingReader(x, 31L), gdal = "COMPRESS=NONE"), "disk gone", label = damage)
    writeLines("notes", file.path(partial, "notes.txt"))
    damages[[damage]](file.path(partial, "out.tif"))
    expect_message(runInto(target, failingReader(x, 0L), gdal = "COMPRESS=NONE", resume = TRUE),
                   sprintf("the file %s laid out for the kept run is missing or damaged: its kept bands are not trusted, and the run starts again",
                           file.path(normalizePath(partial), "out.tif")), fixed = TRUE, label = damage)
    expect_identical(cellsOf(target), gaussianBlur(x, 1), label = damage)
    expect_identical(list.files(partial), "notes.txt", label = damage)
    expect_identical(sort(list.files(directory)), c("out.tif", "out.tif.partial"), label = damage)
    unlink(directory, recursive = TRUE)
  }
})

test_that("a kept batch past 4 GiB of a sparse laid-out file is checked where it lies: its damage is found on resume", {
  skip_if_not_installed("terra")
  skip_on_cran()
  x <- storeImage()
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE))
  # Files with holes, of which nothing is written: skipped where the file
  # system would store the 4 GiB.
  probe <- file.path(directory, "sparse")
  con <- file(probe, "wb")
  seek(con, 2^32, rw = "write")
  writeBin(as.raw(1), con)
  close(con)
  used <- suppressWarnings(system2("du", c("-k", shQuote(probe)), stdout = TRUE))
  skip_if(length(used) == 0L || as.numeric(sub("[[:space:]].*$", "", used[1])) > 1e5, "no sparse files here")
  unlink(probe)
  # A hole of 4 GiB after the header, before the strip arrays are appended
  # behind it: every row of the file lies past 2^32 bytes.
  trace("pointStrips", tracer = bquote({
    con <- file(path, "r+b")
    seek(con, .(2^32 + 2^20), rw = "write")
    writeBin(as.raw(0), con)
    close(con)
  }), where = asNamespace("quilvane"), print = FALSE)
  on.exit(untrace("pointStrips", where = asNamespace("quilvane")), add = TRUE, after = FALSE)
  target <- file.path(directory, "out.tif")
  partial <- paste0(target, ".partial")
  run <- function(reader, ...) runInto(target, reader, gdal = c("COMPRESS=NONE", "BIGTIFF=YES"), ...)
  expect_no_warning(expect_error(run(failingReader(x, 31L)), "disk gone"))
  first <- readRDS(file.path(partial, "manifest.rds"))$finished$piece[[1]]
  expect_gt(first$offset, 2^32)
  # One byte of the first batch's rows flips.
  con <- file(file.path(partial, "out.tif"), "r+b")
  at <- first$offset + first$size - 3
  seek(con, at, rw = "read")
  byte <- readBin(con, "raw", 1L)
  seek(con, at, rw = "write")
  writeBin(xor(byte, as.raw(1)), con)
  close(con)
  expect_no_warning(expect_message(run(failingReader(x, 0L), resume = TRUE),
                                   "the kept pieces of bands 1..", fixed = TRUE))
  expect_gt(file.size(target), 2^32)
  expect_identical(cellsOf(target), gaussianBlur(x, 1))
})

test_that("runs that look for a store's records where there are none leave no connection behind", {
  skip_if_not_installed("terra")
  # A failed open whose warning is caught (not muffled) leaves R's half-made
  # connection in the session's table, with a freed pointer that future's
  # look at the connections, before and after each future, reads: a crash
  # of the session, or of a forked worker (which removes the temporary
  # directory it shares with the session).
  x <- storeImage()
  cases <- list(
    list(name = "out.tif", setup = function(d) NULL, flags = list(resume = TRUE)),
    list(name = "out.tif", setup = function(d) dir.create(file.path(d, "out.tif.partial")), flags = list(resume = TRUE)),
    list(name = "out.vrt", setup = function(d) dir.create(file.path(d, "out.pieces")), flags = list(overwrite = TRUE)),
    list(name = "out.tif", setup = function(d) dir.create(file.path(d, "out.tif.partial.lock")), flags = list())
  )
  for (case in cases) {
    directory <- tempfile()
    dir.create(directory)
    case$setup(directory)
    before <- getAllConnections()
    tryCatch(do.call(runInto, c(list(file.path(directory, case$name), x), case$flags)), error = identity)
    expect_identical(getAllConnections(), before, label = paste(case$name, names(case$flags)))
    unlink(directory, recursive = TRUE)
  }
  # The readers themselves: a missing or damaged record reads as NULL, and a
  # write into a missing folder fails with the open's reason.
  directory <- tempfile()
  dir.create(directory)
  on.exit(unlink(directory, recursive = TRUE))
  damaged <- file.path(directory, "damaged.rds")
  writeBin(as.raw(1:9), damaged)
  kept <- file.path(directory, "kept.rds")
  saveFile(list(a = 1), kept, "cannot save")
  before <- getAllConnections()
  expect_null(readSaved(file.path(directory, "missing.rds")))
  expect_null(readSaved(file.path(directory, "missing", "owner.rds")))
  expect_null(readSaved(damaged))
  expect_identical(readSaved(kept), list(a = 1))
  failure <- tryCatch(failOnWarning(writeLines("x", file.path(directory, "missing", "x.txt")), "cannot write x"),
                      error = identity)
  expect_s3_class(failure, "quilvane_write_error")
  expect_match(conditionMessage(failure), "^cannot write x: cannot open file .*No such file or directory")
  expect_identical(getAllConnections(), before)
})
