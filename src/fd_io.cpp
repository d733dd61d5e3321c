// Whole writes and whole reads.
#include "fd_io.hpp"

#include <cerrno>

// One write may take only part of the bytes, so this loops over the rest; after -1 some may
// already be written.
int write_all(int fd, const char *p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (w == 0) {
            errno = EIO; // no progress and no error: do not spin
            return -1;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}

int pread_all(int fd, char *p, std::size_t n, off_t at) {
    while (n > 0) {
        const ssize_t got = pread(fd, p, n, at);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // The file ending before `n` bytes is a failure too, and a read of 0 sets no errno, hence
        // EIO.
        if (got <= 0) {
            errno = got < 0 ? errno : EIO;
            return -1;
        }
        p += got;
        n -= static_cast<std::size_t>(got);
        // pread leaves the descriptor's own offset alone, so the place is advanced here.
        at += got;
    }
    return 0;
}

int read_all(int fd, std::size_t max, std::string &out) {
    out.clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            return 0;
        }
        // Tested before the append, so `out` never outgrows `max`: exactly `max` bytes pass, and
        // on EFBIG the earlier blocks stay in `out`.
        if (out.size() + static_cast<std::size_t>(n) > max) {
            errno = EFBIG;
            return -1;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}
