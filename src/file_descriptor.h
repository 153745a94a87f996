// The files of one native call: opened without following a link at the
// last step of the name, read and written at byte offsets with pread() and
// pwrite(), and closed within the call, on every way out of it. Errors are
// R errors that name the file and the system's reason.
#ifndef QUILVANE_FILE_DESCRIPTOR_H
#define QUILVANE_FILE_DESCRIPTOR_H

#include <Rcpp.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace file_descriptor {

inline std::string errnoText(int code) { return std::strerror(code); }

// The descriptor of `path` opened with `flags`; never a new file (no
// O_CREAT) and never through a link.
inline int openNoFollow(const std::string& path, int flags) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) Rcpp::stop("cannot open %s: %s", path, errnoText(errno));
    return fd;
}

class OpenFile {
public:
    OpenFile(const std::string& path, int fd) : path_(path), fd_(fd) {}
    ~OpenFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return fd_; }
    // Closes the file, reporting an error of close() (a file system may
    // report a failed write only there).
    void close() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) Rcpp::stop("cannot close %s: %s", path_, errnoText(errno));
    }

private:
    std::string path_;
    int fd_;
};

// The size of an open regular file; anything else is refused.
inline int64_t regularFileSize(const OpenFile& file, const std::string& path) {
    struct stat info;
    if (::fstat(file.fd(), &info) != 0) Rcpp::stop("cannot read the size of %s: %s", path, errnoText(errno));
    if (!S_ISREG(info.st_mode)) Rcpp::stop("%s is not a regular file", path);
    return static_cast<int64_t>(info.st_size);
}

// Reads up to n bytes at offset; fewer only at the end of the file.
inline int64_t readUpTo(const OpenFile& file, const std::string& path, unsigned char* bytes, int64_t n, int64_t offset) {
    int64_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(file.fd(), bytes + done, static_cast<size_t>(n - done),
                                    static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            Rcpp::stop("cannot read %s bytes at byte %s of %s: %s", std::to_string(n - done),
                       std::to_string(offset + done), path, errnoText(errno));
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

inline void writeAll(const OpenFile& file, const std::string& path, const unsigned char* bytes, int64_t n,
                     int64_t offset) {
    int64_t done = 0;
    while (done < n) {
        const ssize_t written = ::pwrite(file.fd(), bytes + done, static_cast<size_t>(n - done),
                                         static_cast<off_t>(offset + done));
        if (written < 0) {
            if (errno == EINTR) continue;
            Rcpp::stop("cannot write %s bytes at byte %s of %s: %s", std::to_string(n - done),
                       std::to_string(offset + done), path, errnoText(errno));
        }
        done += written;
    }
}

}  // namespace file_descriptor

#endif
