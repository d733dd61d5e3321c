// The bundle's bytes on their way out: blocks, splicing, retried writes.
#include "bundle_output.hpp"

#include "fd_io.hpp"
#include "message.hpp"
#include "source_map.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Files at least this large are worth a call that widens the readahead.
constexpr std::size_t readahead_min = std::size_t{1} << 20;

// Every bundle write goes through here, so its failure is reported at once,
// with the errno of the write itself.
int write_bundle(Bundle &b, const char *p, std::size_t n) {
    progress_due(b);
    if (write_all(b.fd, p, n) != 0) {
        report(b, "cannot write bundle", b.path, errno);
        return -1;
    }
    // Whatever headers were in the block are out now.
    b.headers_written += b.headers_in_block;
    b.headers_in_block = 0;
    return 0;
}

// `n` more bytes are in the block: it is written once full.
int filled(Bundle &b, std::size_t n) {
    b.len += n;
    return b.len == bundle_block ? flush_bundle(b) : 0;
}

bool open_pipe(Bundle &b) {
    if (b.pipe.fds[0] >= 0) {
        return true;
    }
    if (pipe2(b.pipe.fds, O_CLOEXEC) != 0) {
        return false;
    }
    // A larger pipe means fewer calls; a smaller one still works.
    (void)fcntl(b.pipe.fds[1], F_SETPIPE_SZ, static_cast<int>(splice_chunk));
    return true;
}

// Reads the `n` bytes left in the pipe into the block, writing it each time
// it is full.
int take_back(Bundle &b, std::size_t n) {
    while (n > 0) {
        const ssize_t r =
            read(b.pipe.fds[0], b.buf.get() + b.len, std::min(n, bundle_block - b.len));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            report(b, "cannot write bundle", b.path, r == 0 ? EIO : errno);
            return -1;
        }
        n -= static_cast<std::size_t>(r);
        if (filled(b, static_cast<std::size_t>(r)) != 0) {
            return -1;
        }
    }
    return 0;
}

// Moves `n` bytes from the pipe into the bundle. Should the bundle refuse
// splicing after all, they are read back into the (empty) block instead and
// splicing is given up.
int drain_pipe(Bundle &b, std::size_t n) {
    while (n > 0) {
        const ssize_t w = splice(b.pipe.fds[0], nullptr, b.fd, nullptr, n, SPLICE_F_MOVE);
        if (w > 0) {
            n -= static_cast<std::size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && errno == EINVAL) {
            b.can_splice = false;
            return take_back(b, n);
        } else {
            report(b, "cannot write bundle", b.path, w == 0 ? EIO : errno);
            return -1;
        }
    }
    return 0;
}

// Copies a large regular file through the pipe until end of file. Returns
// `unsupported` where splicing cannot go on. Bytes may have moved by then
// (those read back from the pipe are in the block), so the caller goes on
// from the source's file offset, never from its start.
Copy splice_source(Bundle &b, int src) {
    if (!open_pipe(b)) {
        return Copy::unsupported;
    }
    if (flush_bundle(b) != 0) {
        return Copy::write_failed;
    }
    while (b.can_splice) {
        const ssize_t n = splice(src, nullptr, b.pipe.fds[1], nullptr, splice_chunk, SPLICE_F_MOVE);
        if (n == 0) {
            return Copy::done;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EINVAL || errno == ENOSYS ? Copy::unsupported : Copy::read_failed;
        }
        if (drain_pipe(b, static_cast<std::size_t>(n)) != 0) {
            return Copy::write_failed;
        }
    }
    return Copy::unsupported;
}

} // namespace

Pipe::~Pipe() {
    for (const int fd : fds) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

int bundle_init(Bundle &b, const char *path, int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return -1;
    }
    b.path = path;
    b.fd = fd;
    b.dev = st.st_dev;
    b.ino = st.st_ino;
    b.can_splice = S_ISREG(st.st_mode);
    // Not zero-filled: only the part a run uses is ever touched.
    b.buf = std::make_unique_for_overwrite<char[]>(bundle_block);
    return 0;
}

void report(Bundle &b, const char *what, const char *path, int err) {
    progress_due(b);
    report_error(what, path, err);
}

void announce(Bundle &b, std::size_t index, std::string_view name) {
    if (b.quiet || b.announced > index) {
        return;
    }
    b.announced = index + 1;
    b.progress.append("[mervolt] bundling file ");
    b.progress.append(name);
    b.progress.push_back('\n');
}

// A lost progress line must not stop the bundle, so its failure is not
// examined.
void progress_due(Bundle &b) {
    if (!b.progress.empty()) {
        (void)write_all(STDERR_FILENO, b.progress.data(), b.progress.size());
        b.progress.clear();
    }
}

int flush_bundle(Bundle &b) {
    const int rc = write_bundle(b, b.buf.get(), b.len);
    b.len = 0;
    return rc;
}

int append(Bundle &b, const char *p, std::size_t n) {
    while (n > 0) {
        const std::size_t part = std::min(n, bundle_block - b.len);
        std::memcpy(b.buf.get() + b.len, p, part);
        p += part;
        n -= part;
        if (filled(b, part) != 0) {
            return -1;
        }
    }
    return 0;
}

int write_header(Bundle &b, std::string_view joined) {
    if (append(b, "\n/* ", 4) != 0 || append(b, joined.data(), joined.size()) != 0 ||
        append(b, " */\n", 4) != 0) {
        return -1;
    }
    ++b.headers_in_block; // its last bytes are in the block
    return 0;
}

namespace {

// What the status of `src` decides before its bytes are read: a wider
// readahead, or splicing; `unsupported` where they are to be read here.
Copy copy_start(Bundle &b, int src, const struct stat &st) {
    if (!S_ISREG(st.st_mode)) {
        progress_due(b); // reading a FIFO or a device may wait
    }
    const auto size = static_cast<std::size_t>(S_ISREG(st.st_mode) ? st.st_size : 0);
    if (size >= readahead_min) {
        posix_fadvise(src, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    if (size >= splice_min && b.can_splice) {
        return splice_source(b, src);
    }
    return Copy::unsupported;
}

// As copy_start, for a source whose status was not asked before a read
// filled all that was asked for: it may be large enough to splice.
Copy copy_start_late(Bundle &b, int src) {
    struct stat st {};
    return fstat(src, &st) == 0 ? copy_start(b, src, st) : Copy::unsupported;
}

} // namespace

Copy copy_source(Bundle &b, int src, const struct stat *st) {
    if (st != nullptr) {
        const Copy rc = copy_start(b, src, *st);
        if (rc != Copy::unsupported) {
            return rc;
        }
    }
    const bool short_is_end = st == nullptr;
    bool asked = st != nullptr;
    for (;;) {
        // Never full here: a full block was written at once.
        const std::size_t want = bundle_block - b.len;
        const ssize_t n = read(src, b.buf.get() + b.len, want);
        if (n == 0) {
            return Copy::done;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Copy::read_failed;
        }
        if (b.map != nullptr) {
            map_bytes(*b.map, b.buf.get() + b.len, static_cast<std::size_t>(n));
        }
        if (filled(b, static_cast<std::size_t>(n)) != 0) {
            return Copy::write_failed;
        }
        if (short_is_end && static_cast<std::size_t>(n) < want) {
            return Copy::done;
        }
        if (!asked) {
            asked = true;
            const Copy rc = copy_start_late(b, src);
            if (rc != Copy::unsupported) {
                return rc;
            }
        }
    }
}
