# The store of a run that writes a file: the directory `<target>.partial`
# beside the target, on its file system, which holds the run's work until
# it is complete, and the lock `<target>.partial.lock` that keeps a second
# run off the same target. The engine owns it: it builds the fingerprint of
# the call, opens the store before any work, records every batch that
# ends, and closes or keeps it. A sink names the directory, its write
# options and the files it makes there (`storeSpec()`); nothing else of the
# sink is the store's business.
#
# Inside the directory:
#   manifest.rds   one R object: a format tag, the fingerprint of the call,
#                  what the sink laid out, and the finished batches with
#                  their pieces (file, offset, size and checksum of the
#                  bytes that hold their rows); only the calling session
#                  writes it, as a new file that is read back and then
#                  renamed over the old one, so that it is always whole;
#   stop           written by the calling session when a batch has failed;
#                  workers look for it between bands;
#   piece-*        the sink's pieces; probe.* its trials of the options;
#   strip-*.tif    strips shared by two pieces, written anew for a join;
#   the files the sink names (the laid-out file).
# Cleanup removes these names only: anything else in the directory is left
# as it is.

manifestName <- "manifest.rds"
stopName <- "stop"
manifestFormat <- "quilvane tiled-run manifest 2"
ownNamePattern <- "^(piece-[0-9]+\\..+|probe\\..+|strip-[0-9]+\\.tif|manifest\\.rds(\\.new)?|stop)$"

# What a sink tells the engine about its store: the directory, the write
# options that are part of the fingerprint, the files it makes there
# besides pieces, and whether the call resumes or may throw a kept run
# away.
storeSpec <- function(dir, options, files = character(0), resume = FALSE, overwrite = FALSE) {
  list(dir = dir, options = options, files = files, resume = resume, overwrite = overwrite)
}

# The fingerprint of a call: what a kept run must match to be resumed.
runFingerprint <- function(kernel, args, inputs, result, bands, options) {
  list(kernel = kernel, args = args, sources = lapply(inputs, sourceFingerprint),
       result = result[c("nrow", "ncol", "rowOffset", "colOffset")], bands = bands, write = options,
       package = as.character(utils::packageVersion("quilvane")))
}

# The parts of two fingerprints that differ, named for an error message.
# Coordinate reference systems are compared by meaning: terra prints one
# CRS in different WKT texts in different sessions.
fingerprintDifferences <- function(kept, now) {
  parts <- c(sources = "sources", kernel = "kernel", args = "kernel arguments", result = "result size",
             bands = "tile grid", write = "write options", package = "package version")
  differ <- !vapply(names(parts), function(part) sameByMeaning(kept[[part]], now[[part]]), logical(1))
  unname(parts[differ])
}

sameByMeaning <- function(a, b) {
  if (is.list(a) && is.list(b) && !is.data.frame(a)) {
    if (!identical(names(a), names(b)) || length(a) != length(b)) return(FALSE)
    for (k in seq_along(a)) {
      same <- if (identical(names(a)[k], "crs")) sameCrs(a[[k]], b[[k]]) else sameByMeaning(a[[k]], b[[k]])
      if (!same) return(FALSE)
    }
    return(TRUE)
  }
  identical(a, b)
}

sameCrs <- function(a, b) {
  if (identical(a, b)) return(TRUE)
  if (!is.character(a) || !is.character(b) || !nzchar(a) || !nzchar(b)) return(FALSE)
  meaning <- function(crs) tryCatch({
    raster <- terra::rast(crs = crs)
    described <- terra::crs(raster, describe = TRUE)
    c(terra::crs(raster, proj = TRUE), described$authority, described$code)
  }, error = function(e) NULL)
  first <- meaning(a)
  !is.null(first) && identical(first, meaning(b))
}

# Opens the store of a run before any work: refuses a directory that is a
# symbolic link or not this package's, takes the lock, and either resumes
# the kept run (its fingerprint must match; pieces that are missing or
# damaged are done again) or starts a new one. Returns the store, an
# environment.
openStore <- function(spec, fingerprint) {
  dir <- spec$dir
  if (isSymlink(dir)) {
    stop(sprintf("%s is a symbolic link: remove it or choose another file name; a run keeps its work in a directory of its own",
                 dir), call. = FALSE)
  }
  if (file.exists(dir) && !dir.exists(dir)) {
    stop(sprintf("%s is in the way of the output, and is not a directory of this package: remove it or choose another file name",
                 dir), call. = FALSE)
  }
  store <- new.env(parent = emptyenv())
  store$dir <- dir
  store$files <- spec$files
  store$lock <- takeLock(paste0(dir, ".lock"))
  opened <- FALSE
  on.exit(if (!opened) releaseLock(store$lock))
  manifest <- if (dir.exists(dir)) readManifest(dir)
  if (!is.null(manifest) && spec$resume) {
    differing <- fingerprintDifferences(manifest$fingerprint, fingerprint)
    if (length(differing) > 0L) {
      stop(sprintf(paste0("cannot resume the run kept in %s: it was made by another call (its %s differ); ",
                          "use overwrite = TRUE without resume to start again"),
                   dir, paste(differing, collapse = ", ")), call. = FALSE)
    }
  }
  restart <- !is.null(manifest) && spec$resume && !laidOutIntact(dir, manifest$layout)
  if (restart) {
    # The kept rows stood in the laid-out file: without it (or with its
    # header changed) none of them can be trusted, and the run starts
    # again in the same store.
    message(sprintf(paste0("the file %s laid out for the kept run is missing or damaged: its kept bands are not ",
                           "trusted, and the run starts again"), file.path(dir, manifest$layout$laidOut$file)))
    removeOwnNames(store)
  }
  if (!is.null(manifest) && spec$resume && !restart) {
    manifest$finished <- intactBatches(dir, manifest$finished)
    # The manifest stays until the next batch replaces it: a resumed run
    # that stops before one ends (an interrupt) keeps what it found.
    removeOwnNames(store, keep = c(manifestName, spec$files, pieceFiles(manifest$finished)))
  } else {
    if (!is.null(manifest) && !restart) {
      if (!spec$overwrite) {
        stop(sprintf("%s holds an unfinished run: %s", dir, resumeAdvice(finish = TRUE)), call. = FALSE)
      }
      removeOwnNames(store)
    } else if (!dir.exists(dir) && !dir.create(dir, showWarnings = FALSE)) {
      stop(sprintf("cannot create the directory %s for the output", dir), call. = FALSE)
    }
    manifest <- list(format = manifestFormat, fingerprint = fingerprint, layout = NULL,
                     finished = list(firstBand = integer(0), lastBand = integer(0), piece = list()))
    writeManifest(dir, manifest)
  }
  store$manifest <- manifest
  store$resumed <- length(manifest$finished$firstBand) > 0L
  opened <- TRUE
  store
}

# A sink that lays out a file in the store before any band (the
# uncompressed GeoTIFF's header) records it in its layout as `laidOut`, a
# piece of the header's bytes; the kept rows of a resume are worth only as
# much as it.
laidOutIntact <- function(dir, layout) {
  is.null(layout$laidOut) || pieceIntact(dir, layout$laidOut)
}

isSymlink <- function(path) {
  link <- Sys.readlink(path)
  !is.na(link) && nzchar(link)
}

storeFinished <- function(store) store$manifest$finished
storeStopFile <- function(store) file.path(store$dir, stopName)
storeLayout <- function(store) store$manifest$layout

# What a sink laid out in the store (a file's header, say), kept in the
# manifest for a resume.
setStoreLayout <- function(store, layout) {
  store$manifest$layout <- layout
  writeManifest(store$dir, store$manifest)
}

# A batch that ended, with its piece, recorded as finished.
storeRecord <- function(store, firstBand, lastBand, piece) {
  held <- store$manifest$finished
  held$firstBand <- c(held$firstBand, as.integer(firstBand))
  held$lastBand <- c(held$lastBand, as.integer(lastBand))
  held$piece <- c(held$piece, list(piece))
  store$manifest$finished <- held
  writeManifest(store$dir, store$manifest)
}

# After a failure: the finished batches stay with the manifest and the
# stop file, for a resume; the pieces of batches that did not finish go.
# A discarded store keeps nothing.
abortStore <- function(store, discard = FALSE) {
  if (discard) {
    closeStore(store)
    return(invisible(NULL))
  }
  if (dir.exists(store$dir)) {
    removeOwnNames(store, keep = c(manifestName, stopName, store$files, pieceFiles(store$manifest$finished)))
  }
  releaseLock(store$lock)
}

# After a finished run, whose result is in place: the store's own names go,
# and the directory with them unless something else is left in it.
closeStore <- function(store) {
  if (dir.exists(store$dir)) {
    removeOwnNames(store)
    if (length(list.files(store$dir, all.files = TRUE, no.. = TRUE)) == 0L) file.remove(store$dir)
  }
  releaseLock(store$lock)
}

# Removes the names this package makes in the store, but those in `keep`.
removeOwnNames <- function(store, keep = character(0)) {
  present <- list.files(store$dir, all.files = TRUE, no.. = TRUE)
  own <- present[grepl(ownNamePattern, present) | present %in% store$files |
                   present %in% paste0(store$files, ".aux.xml")]
  gone <- setdiff(own, keep)
  # A file the sink names may be a folder it laid out (a Zarr's), which
  # goes with what it holds; the other names are files.
  folders <- gone %in% store$files & dir.exists(file.path(store$dir, gone))
  unlink(file.path(store$dir, gone[!folders]))
  unlink(file.path(store$dir, gone[folders]), recursive = TRUE)
  invisible(NULL)
}

# The files of the finished pieces (a piece of several files lists them as
# its parts), and the statistics files GDAL may have written beside them.
pieceFiles <- function(finished) {
  files <- unique(unlist(lapply(finished$piece, function(piece) {
    if (is.null(piece$parts)) piece$file else vapply(piece$parts, function(part) part$file, character(1))
  })))
  c(files, paste0(files, ".aux.xml"))
}

# A piece: the bytes of one batch's rows, in a file of the store. Its size
# and checksum are taken where it was written, and checked again before the
# result is put together and when a run resumes. A batch that writes
# several files (a Zarr's chunks) gives list(parts = <their pieces>).
pieceRecord <- function(dir, file, offset = 0, size = NULL) {
  path <- file.path(dir, file)
  if (is.null(size)) size <- file.size(path) - offset
  list(file = file, offset = offset, size = size, hash = bytesHash(path, offset, size))
}

# The checksum of `size` bytes of a file from byte `offset` on, for files of
# any size. digest's own `skip` and `length` are 32-bit integers (a range
# past 2^31 bytes comes out as NA, hashed from the wrong place), so the
# range is read here, 4 MiB at a time (larger reads are no faster), and its
# checksum is the xxhash64 of the chunks' xxhash64s; a range of one chunk
# has that chunk's. A file shorter than the range gives the checksum of
# the bytes it has, which the range's recorded checksum does not match.
hashChunkBytes <- 2^22

bytesHash <- function(path, offset, size) {
  con <- file(path, "rb")
  on.exit(close(con))
  seek(con, offset, rw = "read")
  hashChunks(con, size)
}

# The checksum of the next `size` bytes of an open connection, as bytesHash()
# takes it; each(bytes, at) is handed every chunk as it is read, with its
# place from the first byte (a copy that checks what it copies).
hashChunks <- function(con, size, each = NULL) {
  hashes <- character(max(1, ceiling(size / hashChunkBytes)))
  left <- size
  for (k in seq_along(hashes)) {
    bytes <- readBin(con, raw(), min(hashChunkBytes, left))
    hashes[k] <- digest::digest(bytes, algo = "xxhash64", serialize = FALSE)
    if (length(bytes) == 0L) break
    if (!is.null(each)) each(bytes, size - left)
    left <- left - length(bytes)
  }
  if (length(hashes) == 1L) hashes else digest::digest(paste(hashes, collapse = ""), algo = "xxhash64", serialize = FALSE)
}

pieceIntact <- function(dir, piece, checksum = TRUE) {
  if (!is.null(piece$parts)) {
    return(all(vapply(piece$parts, function(part) pieceIntact(dir, part, checksum), logical(1))))
  }
  path <- file.path(dir, piece$file)
  size <- file.size(path)
  !is.na(size) && size >= piece$offset + piece$size &&
    (!checksum || identical(bytesHash(path, piece$offset, piece$size), piece$hash))
}

# The finished batches of a kept run whose pieces are whole; the others
# are done again, which a message says.
intactBatches <- function(dir, finished) {
  if (length(finished$firstBand) == 0L) return(finished)
  intact <- vapply(finished$piece, function(piece) pieceIntact(dir, piece), logical(1))
  if (!all(intact)) {
    message(sprintf("the kept pieces of bands %s in %s are missing or damaged: they are computed again",
                    paste(sprintf("%d..%d", finished$firstBand[!intact], finished$lastBand[!intact]),
                          collapse = ", "), dir))
  }
  list(firstBand = finished$firstBand[intact], lastBand = finished$lastBand[intact],
       piece = finished$piece[intact])
}

# Checks that every piece still has the size it was written with, and with
# `checksums` its checksum too, before the result is put together from them.
# Under a plan with workers the pieces are hashed there, a share of them per
# worker (finishCalls()), so that this second read of the result runs in
# parallel, as its writing did. A step that reads every piece anyway (the
# join's copy) compares the checksums as it reads (`whileRead`), and only
# the sizes are checked here.
checkPieces <- function(dir, pieces, checksums = TRUE, capability = planCapability(), whileRead = FALSE) {
  if (length(pieces) == 0L) return(invisible(TRUE))
  hashed <- checksums && !whileRead
  shares <- if (hashed) workerShares(length(pieces), capability) else list(seq_along(pieces))
  calls <- lapply(shares, function(share) list(fun = piecesIntact, args = list(dir, pieces[share], hashed)))
  intact <- logical(length(pieces))
  intact[unlist(shares)] <- unlist(finishCalls(calls, capability, "pieces", dir))
  if (!all(intact)) stop(pieceChanged(pieces[[which(!intact)[1]]]$file, dir, checksums))
  invisible(TRUE)
}

# The error of a piece that changed between its write and the finish.
pieceChanged <- function(file, dir, checksums = TRUE) {
  structure(class = c("quilvane_piece_changed", "error", "condition"),
            list(message = sprintf("the piece %s in %s changed after it was written (its %s): nothing was put in place",
                                   file, dir, if (checksums) "size or checksum" else "size"),
                 call = NULL))
}

piecesIntact <- function(dir, pieces, checksums = TRUE) {
  vapply(pieces, function(piece) pieceIntact(dir, piece, checksums), logical(1))
}

writeManifest <- function(dir, manifest) {
  file <- file.path(dir, manifestName)
  temporary <- paste0(file, ".new")
  on.exit(unlink(temporary))
  # A full disk makes the write warn, or leave a short file without a word:
  # the new manifest replaces the old only once it reads back whole.
  saveFile(manifest, temporary, sprintf("cannot write the manifest %s", file))
  back <- readSaved(temporary)
  if (!identical(back, manifest)) {
    stop(sprintf("cannot write the manifest %s: the new one does not read back (is the disk full?)", file),
         call. = FALSE)
  }
  if (!file.rename(temporary, file)) stop(sprintf("cannot write the manifest %s", file), call. = FALSE)
  invisible(file)
}

readManifest <- function(dir) {
  manifest <- readSaved(file.path(dir, manifestName))
  if (!is.list(manifest) || !identical(manifest$format, manifestFormat)) {
    stop(sprintf(paste0("%s is in the way of the output, and is not the work of an unfinished run of this ",
                        "package (it holds no manifest of one): remove it or choose another file name"),
                 dir), call. = FALSE)
  }
  manifest
}

# ---- the lock -------------------------------------------------------------------

# One run per target: the lock is a directory holding the owner's process
# id and host, made under a name of its own and renamed into place, which
# fails while another run holds it (a directory holding a file is not
# replaced by a rename). A lock whose owner has died on this host is taken
# over.
takeLock <- function(path) {
  owner <- list(pid = Sys.getpid(), host = Sys.info()[["nodename"]], since = format(Sys.time(), "%Y-%m-%d %H:%M:%S"),
                token = basename(tempfile("")), started = processStart(Sys.getpid()))
  mine <- paste0(path, ".", owner$pid, ".", owner$token)
  if (!dir.create(mine, showWarnings = FALSE)) {
    cause <- writeFailureCause(mine)
    stop(sprintf("cannot create the lock %s of the output: %s", path,
                 if (is.null(cause)) "is the directory writable?" else cause), call. = FALSE)
  }
  on.exit(unlink(mine, recursive = TRUE))
  ownerFile <- file.path(mine, "owner.rds")
  saveFile(owner, ownerFile, sprintf("cannot create the lock %s", path))
  # On a full disk the write may return normally and leave an empty file:
  # the owner is read back before the lock gets its name, so that a lock
  # under that name always says whose it is.
  if (!identical(lockOwner(mine)$token, owner$token)) {
    cause <- writeFailureCause(ownerFile)
    stop(sprintf("cannot create the lock %s of the output: its owner could not be written (%s)", path,
                 if (is.null(cause)) "it does not read back" else cause), call. = FALSE)
  }
  for (attempt in 1:3) {
    if (!file.exists(path) && file.rename(mine, path)) return(list(path = path, owner = owner))
    held <- lockOwner(path)
    if (is.null(held) && halfMadeLock(path)) {
      stop(sprintf(paste0("%s is a lock of this package whose owner was never written (a write that failed, on a ",
                          "full disk say): if no run of this output is alive, it is safe to remove: ",
                          "unlink(\"%s\", recursive = TRUE), then run the call again"), path, path), call. = FALSE)
    }
    if (is.null(held)) {
      stop(sprintf("%s is in the way of the output's lock, and is not a lock of this package: remove it",
                   path), call. = FALSE)
    }
    if (!(identical(held$host, owner$host) && !processAlive(held$pid))) stop(lockHeldMessage(held, owner, path), call. = FALSE)
    # Its owner died: the stale lock is moved aside (only one taker can)
    # and removed.
    stale <- paste0(path, ".stale.", owner$token)
    if (file.rename(path, stale)) unlink(stale, recursive = TRUE)
  }
  stop(sprintf("cannot take the lock %s of the output", path), call. = FALSE)
}

# Why a lock held by another process stops a run, and when the lock may be
# removed by hand: a run on another host cannot be seen from here, so its
# lock is safe to remove once that run has ended there; a live process on
# this host that is not R cannot be a run, so its lock is safe to remove now
# (its own process took the lock and died, and the process id was given to
# another program since); a live R process may be the run, whose lock is
# taken over once it has ended.
lockHeldMessage <- function(held, owner, path) {
  removal <- sprintf("unlink(\"%s\", recursive = TRUE)", path)
  if (!identical(held$host, owner$host)) {
    return(sprintf(paste0("another run may write this output: process %d on %s, since %s, which cannot be seen from ",
                          "%s (lock %s). If no run of this output is alive on %s any more, the lock is safe to remove: ",
                          "%s, then run the call again; otherwise wait for that run to end"),
                   held$pid, held$host, held$since, owner$host, path, held$host, removal))
  }
  if (identical(processIsR(held), FALSE)) {
    return(sprintf(paste0("the lock %s of this output names process %d on %s, since %s, which is alive but is not ",
                          "a run of this output (it is not R, or it started after the lock was taken): the lock is ",
                          "safe to remove now: %s, then run the call again"),
                   path, held$pid, held$host, held$since, removal))
  }
  sprintf(paste0("another run writes this output: process %d on %s, since %s (lock %s); wait for it to end, after ",
                 "which its lock is taken over. If process %d is not a run of this output, the lock is safe to ",
                 "remove now: %s"),
          held$pid, held$host, held$since, path, held$pid, removal)
}

# Whether the live process `held` names on this host can be the run that
# took the lock: not when it started after the lock's owner did (its
# process id was given to another program since), nor when it has not
# loaded R (every run, and every worker of one, is R: R itself, RStudio's
# rsession, or a front-end that loads R's library). NA where /proc does not
# tell.
processIsR <- function(held) {
  pid <- as.integer(held$pid)
  started <- processStart(pid)
  if (!is.null(held$started) && !is.na(started) && !identical(started, held$started)) return(FALSE)
  proc <- function(what) suppressWarnings(tryCatch(readLines(sprintf("/proc/%d/%s", pid, what)),
                                                   error = function(e) character(0)))
  name <- proc("comm")
  if (length(name) == 1L && name %in% c("R", "rsession")) return(TRUE)
  maps <- proc("maps")
  if (length(maps) == 0L) return(NA)
  any(grepl("/libR\\.so", maps))
}

# When a process started, in clock ticks since the machine booted (the
# 22nd field of /proc/<pid>/stat, after the name in parentheses, which may
# hold spaces); NA where /proc does not tell.
processStart <- function(pid) {
  stat <- suppressWarnings(tryCatch(readLines(sprintf("/proc/%d/stat", as.integer(pid)), n = 1L),
                                    error = function(e) character(0)))
  if (length(stat) == 0L) return(NA_character_)
  fields <- strsplit(sub("^.*\\) ", "", stat), " ", fixed = TRUE)[[1]]
  if (length(fields) < 20L) NA_character_ else fields[20]
}

# A directory holding nothing but an owner file that does not read: what a
# lock made by an earlier version of this package, which wrote the owner in
# place, is left as when that write failed.
halfMadeLock <- function(path) {
  dir.exists(path) && identical(list.files(path, all.files = TRUE, no.. = TRUE), "owner.rds")
}

lockOwner <- function(path) {
  owner <- readSaved(file.path(path, "owner.rds"))
  if (is.list(owner) && is.numeric(owner$pid) && is.character(owner$host)) owner
}

# A process that has ended but not been reaped (a zombie) is dead too.
processAlive <- function(pid) {
  if (identical(as.integer(pid), Sys.getpid())) return(TRUE)
  if (!isTRUE(tools::pskill(pid, 0L))) return(FALSE)
  stat <- suppressWarnings(tryCatch(readLines(sprintf("/proc/%d/stat", as.integer(pid)), n = 1L),
                                    error = function(e) character(0)))
  length(stat) == 0L || !grepl("^[0-9]+ \\(.*\\) Z", stat)
}

releaseLock <- function(lock) {
  if (is.null(lock)) return(invisible(NULL))
  held <- lockOwner(lock$path)
  if (!is.null(held) && identical(held$token, lock$owner$token)) unlink(lock$path, recursive = TRUE)
  invisible(NULL)
}
