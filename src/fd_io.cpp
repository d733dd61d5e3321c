// Whole writes and whole reads, and the copy of a range.
#include "fd_io.hpp"

#include "platform.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <sys/stat.h>
#if MERVOLT_LINUX
#include <sys/vfs.h>
#endif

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

ssize_t pread_upto(int fd, char *p, std::size_t n, off_t at) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t k = pread(fd, p + got, n - got, at + static_cast<off_t>(got));
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k < 0) {
            return -1;
        }
        if (k == 0) {
            break;
        }
        got += static_cast<std::size_t>(k);
    }
    return static_cast<ssize_t>(got);
}

int pread_all(int fd, char *p, std::size_t n, off_t at) {
    const ssize_t got = pread_upto(fd, p, n, at);
    if (got >= 0 && static_cast<std::size_t>(got) < n) {
        errno = EIO; // the file ended before the bytes it should have
    }
    return got >= 0 && static_cast<std::size_t>(got) == n ? 0 : -1;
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
        if (out.size() + static_cast<std::size_t>(n) > max) {
            errno = EFBIG;
            return -1;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

#if MERVOLT_LINUX
bool copy_in_kernel(int from, off_t &at, int to, off_t &len) {
    while (len > 0) {
        const ssize_t n = copy_file_range(from, &at, to, nullptr, static_cast<std::size_t>(len), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Refused, stopped at what may be the source's end, or failed: by
        // hand, the read or the write says which side it was.
        if (n <= 0) {
            return false;
        }
        len -= n;
    }
    return true;
}
#else
// WASI has no copy_file_range: every copy is made by hand.
// The signature is the Linux one's, which moves `len`.
// cppcheck-suppress constParameter
bool copy_in_kernel(int /*from*/, off_t & /*at*/, int /*to*/, off_t &len) { return len == 0; }
#endif

Copy copy_range(int from, off_t &at, int to, off_t &len, bool in_kernel, char *buf,
                std::size_t size) {
    if (in_kernel && copy_in_kernel(from, at, to, len)) {
        return Copy::done;
    }
    while (len > 0) {
        const std::size_t n = std::min(static_cast<std::size_t>(len), size);
        if (pread_all(from, buf, n, at) != 0) {
            return Copy::read_failed;
        }
        if (write_all(to, buf, n) != 0) {
            return Copy::write_failed;
        }
        at += static_cast<off_t>(n);
        len -= static_cast<off_t>(n);
    }
    return Copy::done;
}

#if MERVOLT_LINUX
namespace {

// The file systems that copy_fit tells apart, by statfs's f_type.
// Compared as 32 bits, which is what f_type holds wherever it is signed.
constexpr std::uint32_t ext4_magic = 0xEF53; // ext2 and ext3 too
constexpr std::uint32_t xfs_magic = 0x58465342;
constexpr std::uint32_t btrfs_magic = 0x9123683E;

} // namespace

CopyFit copy_fit(int to) {
    CopyFit fit;
    struct stat st {};
    struct statfs fs {};
    if (fstat(to, &st) != 0 || fstatfs(to, &fs) != 0) {
        return fit; // by hand, which always works
    }
    if (st.st_blksize > 0) {
        fit.block = st.st_blksize;
    }
    const auto type = static_cast<std::uint32_t>(fs.f_type);
    fit.shares = type == xfs_magic || type == btrfs_magic;
    fit.kernel = type != ext4_magic;
    return fit;
}
#else
// No kernel copy to be had: every copy is made by hand.
CopyFit copy_fit(int /*to*/) { return CopyFit{}; }
#endif

off_t copy_by_hand(const CopyFit &fit, off_t from_at, off_t to_at, off_t len) {
    if (!fit.kernel || from_at % fit.block != to_at % fit.block) {
        return len;
    }
    const off_t head = fit.shares ? (fit.block - from_at % fit.block) % fit.block : 0;
    return std::min(head, len);
}
