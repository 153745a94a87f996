# Parallel writes into one file: 1, 2, 4 and 8 processes write disjoint
# ranges of one preallocated file (512 MiB by default) in bands of 8 MiB,
# the size of a band of the tiled blur, by each method a writer could use:
#   connection  R's file(path, "r+b"), seek() and writeBin(), as the
#               uncompressed GeoTIFF form writes its rows today;
#   connection-fallocate  the same into extents allocated at the layout;
#   routine     quilvane's writeCellsAt() (pwrite() from the package) into
#               extents allocated at the layout with fallocate(), as
#               allocateExtents() allocates them; the band given row by row
#               as the blur gives it;
#   routine-sparse  the same into the sparse file;
#   pwrite      pwrite() of each band from a C helper;
#   fallocate   the same into extents allocated up front with fallocate(),
#               the whole file at its layout;
#   band-fallocate  the same, each process allocating its band's extent
#               with fallocate() just before its pwrite(), in the sparse file;
#   mmap        a shared memory map of the band's pages, memcpy(), munmap();
#   mmap-msync  the same, with msync(MS_SYNC) before munmap();
#   direct      pwrite() with O_DIRECT of 4 KiB-aligned blocks (the ranges
#               here are aligned).
# The file is laid out as the writer lays it out (a sparse file: a byte
# written at its end), except for fallocate. Each process is pinned to a
# core of its own, waits for a common start time and reports the times of
# its first and last byte; the figure is the span from the first start to
# the last end, as MB/s of the whole file. Rounds interleave the methods;
# the file system's dirty pages are written out (sync) between runs.
#
# Run as root for xfs on a loop device (see bench/README.md), with quilvane
# installed (R_LIBS), under the lock:
#   flock /work/bench.lock taskset -c 0-8 Rscript bench/write-probe.R
# Environment:
#   QUILVANE_PROBE_DIRS     folders to write in, by file system
#                           (default "/work/write-probe,/dev/shm/write-probe");
#   QUILVANE_PROBE_MB       the file's size in MiB (default 512);
#   QUILVANE_PROBE_PROCS    process counts (default "1,2,4,8");
#   QUILVANE_PROBE_METHODS  the methods (default all of the above);
#   QUILVANE_PROBE_ROUNDS   rounds (default 3).

dirs <- strsplit(Sys.getenv("QUILVANE_PROBE_DIRS", "/work/write-probe,/dev/shm/write-probe"), ",")[[1]]
fileMiB <- as.numeric(Sys.getenv("QUILVANE_PROBE_MB", "512"))
procCounts <- as.integer(strsplit(Sys.getenv("QUILVANE_PROBE_PROCS", "1,2,4,8"), ",")[[1]])
methods <- strsplit(Sys.getenv("QUILVANE_PROBE_METHODS",
                               paste0("connection,connection-fallocate,routine,routine-sparse,pwrite,fallocate,",
                                      "band-fallocate,mmap,mmap-msync,direct")),
                    ",")[[1]]
rounds <- as.integer(Sys.getenv("QUILVANE_PROBE_ROUNDS", "3"))
bandBytes <- 8 * 2^20
fileBytes <- fileMiB * 2^20
nBands <- fileBytes / bandBytes
cores <- as.integer(system("nproc", intern = TRUE))
procCounts <- procCounts[procCounts <= cores]

helperSource <- '
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

static void fail(const char* what) {
    fprintf(stderr, "%s: %s\\n", what, strerror(errno));
    exit(1);
}

/* probe METHOD PATH FIRST_BYTE BYTES BAND START_AT, or probe layout PATH BYTES MODE */
int main(int argc, char** argv) {
    const char* method = argv[1];
    const char* path = argv[2];
    if (strcmp(method, "layout") == 0) {
        long long bytes = atoll(argv[3]);
        int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) fail("open");
        if (strcmp(argv[4], "fallocate") == 0) {
            if (fallocate(fd, 0, 0, bytes) != 0) fail("fallocate");
        } else if (pwrite(fd, "", 1, bytes - 1) != 1) fail("pwrite");
        close(fd);
        return 0;
    }
    long long first = atoll(argv[3]), bytes = atoll(argv[4]), band = atoll(argv[5]);
    double startAt = atof(argv[6]);
    int direct = strcmp(method, "direct") == 0;
    void* buffer;
    if (posix_memalign(&buffer, 4096, band) != 0) fail("posix_memalign");
    double* cells = buffer;
    for (long long k = 0; k < band / 8; k++) cells[k] = (double)(first / 8 + k) * 0.25;
    int fd = open(path, O_RDWR | (direct ? O_DIRECT : 0));
    if (fd < 0) fail("open");
    long page = sysconf(_SC_PAGESIZE);
    while (now() < startAt) usleep(200);
    double t0 = now();
    for (long long off = first; off < first + bytes; off += band) {
        long long n = band < first + bytes - off ? band : first + bytes - off;
        if (strcmp(method, "band-fallocate") == 0 && fallocate(fd, 0, off, n) != 0) fail("fallocate");
        if (strncmp(method, "mmap", 4) == 0) {
            long long base = off - off % page;
            char* map = mmap(NULL, n + (off - base), PROT_WRITE, MAP_SHARED, fd, base);
            if (map == MAP_FAILED) fail("mmap");
            memcpy(map + (off - base), buffer, n);
            if (strcmp(method, "mmap-msync") == 0 && msync(map, n + (off - base), MS_SYNC) != 0) fail("msync");
            munmap(map, n + (off - base));
        } else {
            for (long long done = 0; done < n;) {
                ssize_t w = pwrite(fd, (char*)buffer + done, n - done, off + done);
                if (w < 0) fail("pwrite");
                done += w;
            }
        }
    }
    double t1 = now();
    close(fd);
    printf("%.6f %.6f\\n", t0, t1);
    return 0;
}
'

workDir <- tempfile("write-probe-")
dir.create(workDir)
on.exit(unlink(workDir, recursive = TRUE), add = TRUE)
writeLines(helperSource, file.path(workDir, "probe.c"))
helper <- file.path(workDir, "probe")
if (system2("cc", c("-O2", "-o", helper, file.path(workDir, "probe.c"))) != 0) stop("cannot compile the helper")

# The R side of "routine": writeCellsAt() of each band.
routineScript <- file.path(workDir, "routine.R")
writeLines(c(
  "a <- commandArgs(TRUE)",
  "path <- a[1]; first <- as.numeric(a[2]); bytes <- as.numeric(a[3]); band <- as.numeric(a[4])",
  "startAt <- as.numeric(a[5])",
  "suppressPackageStartupMessages(library(quilvane))",
  "cells <- (first / 8 + seq_len(band / 8) - 1) * 0.25",
  "while (as.numeric(Sys.time()) < startAt) Sys.sleep(0.0002)",
  "t0 <- as.numeric(Sys.time())",
  "for (off in seq(first, first + bytes - 1, by = band)) quilvane:::writeCellsAt(path, cells, off, -9999)",
  "cat(sprintf('%.6f %.6f\\n', t0, as.numeric(Sys.time())))"), routineScript)

# The R side of "connection": the writes of writeRowsAt() and writeFlagged().
connectionScript <- file.path(workDir, "connection.R")
writeLines(c(
  "a <- commandArgs(TRUE)",
  "path <- a[1]; first <- as.numeric(a[2]); bytes <- as.numeric(a[3]); band <- as.numeric(a[4])",
  "startAt <- as.numeric(a[5])",
  "cells <- (first / 8 + seq_len(band / 8) - 1) * 0.25",
  "while (as.numeric(Sys.time()) < startAt) Sys.sleep(0.0002)",
  "t0 <- as.numeric(Sys.time())",
  "for (off in seq(first, first + bytes - 1, by = band)) {",
  "  con <- file(path, 'r+b')",
  "  seek(con, off, rw = 'write')",
  "  if (anyNA(cells)) cells[is.na(cells)] <- -9999",
  "  writeBin(cells, con, size = 8L, endian = 'little')",
  "  close(con)",
  "}",
  "cat(sprintf('%.6f %.6f\\n', t0, as.numeric(Sys.time())))"), connectionScript)

fsType <- function(dir) system2("stat", c("-f", "-c", "%T", dir), stdout = TRUE)

runOnce <- function(dir, method, procs) {
  path <- file.path(dir, "probe.bin")
  unlink(path)
  system2(helper, c("layout", path, format(fileBytes, scientific = FALSE),
                    if (method %in% c("fallocate", "connection-fallocate", "routine")) "fallocate" else "sparse"))
  system("sync")
  share <- nBands %/% procs * bandBytes
  # R processes get time to start (and load quilvane) on a loaded machine:
  # a process that starts late would lengthen the span.
  startAt <- as.numeric(Sys.time()) + if (grepl("^(connection|routine)", method)) 6 else 0.5
  outputs <- file.path(workDir, sprintf("out-%d", seq_len(procs)))
  commands <- vapply(seq_len(procs), function(k) {
    first <- format((k - 1) * share, scientific = FALSE)
    how <- if (grepl("^(connection|routine)", method)) {
      script <- if (startsWith(method, "routine")) routineScript else connectionScript
      c("Rscript --vanilla", script, path, first, format(share, scientific = FALSE), bandBytes)
    } else {
      c(helper, if (method == "fallocate") "pwrite" else method, path, first, format(share, scientific = FALSE),
        bandBytes)
    }
    paste("taskset -c", k - 1, paste(how, collapse = " "), sprintf("%.6f", startAt), ">", outputs[k])
  }, "")
  system(paste(paste(commands, "&", collapse = " "), "wait"))
  times <- do.call(rbind, lapply(outputs, function(f) scan(f, quiet = TRUE)))
  unlink(path)
  if (max(times[, 1]) > startAt + 0.05) warning(sprintf("%s, %d processes: a process started %.2f s late", method,
                                                        procs, max(times[, 1]) - startAt))
  span <- max(times[, 2]) - min(times[, 1])
  c(span = span, slowest = max(times[, 2] - times[, 1]))
}

cat(sprintf("write probe: %d MiB file, bands of %d MiB, cores available %d (nproc), kernel %s\n", fileMiB,
            bandBytes / 2^20, cores, system("uname -r", intern = TRUE)))
results <- list()
for (round in seq_len(rounds)) {
  for (dir in dirs) {
    dir.create(dir, showWarnings = FALSE, recursive = TRUE)
    for (procs in procCounts) {
      for (method in methods) {
        r <- tryCatch(runOnce(dir, method, procs), error = function(e) c(span = NA, slowest = NA))
        results[[length(results) + 1L]] <- data.frame(fs = fsType(dir), method = method, procs = procs,
                                                      round = round, span = r[["span"]])
      }
    }
  }
}
all <- do.call(rbind, results)
table <- aggregate(span ~ fs + method + procs, all, median)
table$MBps <- round(fileBytes / 1e6 / table$span)
table$span <- signif(table$span, 3)
table <- table[order(table$fs, table$method, table$procs), ]
cat(sprintf("\nmedians of %d rounds; span = first byte to last byte of all processes (s); cores %d\n", rounds,
            cores))
print(table, row.names = FALSE)

# ---- one band in one process -------------------------------------------------
# A band of 256 x 4096 doubles with missing values, as the sink's `write`
# gets it (a column-major matrix) and as its `writeRows` gets it (row by
# row): today's connection write (forRowChunks() transposing in R,
# writeFlagged()) against writeCellsAt(), into the sparse file and into
# allocated extents. Needs quilvane installed.
if (requireNamespace("quilvane", quietly = TRUE)) {
  # The connection writes of the form's sink before writeCellsAt().
  writeRowsAt <- function(ref, rows, write) {
    con <- file(ref$path, "r+b")
    on.exit(close(con))
    seek(con, ref$dataStart + (rows[1] - 1) * ref$rowBytes, rw = "write")
    write(con)
  }
  writeFlagged <- function(cells, con, naflag) {
    if (anyNA(cells)) cells[is.na(cells)] <- naflag
    writeBin(cells, con, size = 8L, endian = "little")
  }
  set.seed(3)
  block <- matrix(stats::runif(256 * 4096), 256, 4096)
  block[sample(length(block), 1000)] <- NA
  # The same band as the blur hands it to a sink that takes rows.
  blockRows <- as.vector(t(block))
  bandResults <- list()
  for (round in seq_len(rounds)) {
    for (dir in dirs) {
      for (allocated in c(FALSE, TRUE)) {
        for (way in c("connection", "writeCellsAt", "connection, row by row", "writeCellsAt, row by row")) {
          path <- file.path(dir, "band.bin")
          unlink(path)
          system2(helper, c("layout", path, format(64 * 2^20, scientific = FALSE),
                            if (allocated) "fallocate" else "sparse"))
          t <- system.time(for (k in 0:7) {
            offset <- k * 8 * 2^20
            ref <- list(path = path, dataStart = offset, rowBytes = 8 * 4096, naflag = -9999)
            switch(way,
              connection = writeRowsAt(ref, 1L, function(con) {
                quilvane:::forRowChunks(block, function(cells, first, n) writeFlagged(cells, con, -9999))
              }),
              writeCellsAt = quilvane:::writeCellsAt(path, block, offset, -9999),
              "connection, row by row" = writeRowsAt(ref, 1L, function(con) {
                writeFlagged(blockRows, con, -9999)
              }),
              "writeCellsAt, row by row" = quilvane:::writeCellsAt(path, blockRows, offset, -9999))
          })[["elapsed"]] / 8
          unlink(path)
          bandResults[[length(bandResults) + 1L]] <- data.frame(fs = fsType(dir), way = way,
                                                                extents = if (allocated) "allocated" else "sparse",
                                                                ms = t * 1000)
        }
      }
    }
  }
  bands <- aggregate(ms ~ fs + extents + way, do.call(rbind, bandResults), median)
  bands$ms <- round(bands$ms, 1)
  cat(sprintf("\none band of 256 x 4096 doubles (8 MiB, 1000 NAs), one process; medians of %d rounds\n",
              rounds))
  print(bands[order(bands$fs, bands$extents, bands$way), ], row.names = FALSE)
}
