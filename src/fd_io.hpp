// Descriptors: an owning guard for inputs, a write that goes on until every
// byte is out, a read that goes on until the end, and the one way a range of
// one file is copied into another, with the way of copying that suits the
// file system it goes to.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <unistd.h>

// Owns a descriptor: closes it on every path out of a scope, and moves with
// its owner. Only for descriptors whose close says nothing worth checking:
// outputs are closed explicitly. -1 owns nothing.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&other) noexcept : fd(other.release()) {}
    Fd &operator=(Fd &&other) noexcept {
        reset(other.release());
        return *this;
    }
    ~Fd() { reset(); }
    // Closes what is owned, then owns `f`.
    void reset(int f = -1) {
        if (fd >= 0) {
            close(fd);
        }
        fd = f;
    }
    // Hands the descriptor over: nothing is owned after.
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
};

// Writes all `n` bytes, retrying interrupted and short writes. Returns 0, or
// -1 with errno set (EIO where a write made no progress and gave no cause).
int write_all(int fd, const char *p, std::size_t n);

// Reads the `n` bytes at `at` of `fd` into `p`, retrying interrupted and
// short reads. Returns 0, or -1 with errno set (EIO where the file ends
// before them: the source ended early).
int pread_all(int fd, char *p, std::size_t n, off_t at);

// As pread_all, but the end of the file ends the read: the number of bytes
// read (fewer than `n` only there), or -1 with errno set.
ssize_t pread_upto(int fd, char *p, std::size_t n, off_t at);

// Reads `fd` until a read returns 0, into `out`, retrying interrupted reads.
// Returns 0, or -1 with errno set (EFBIG once more than `max` bytes came).
int read_all(int fd, std::size_t max, std::string &out);

// What a copy came to. A read that fails, or that finds the source's end
// before the range's (EIO), is `read_failed`; only a failed write is
// `write_failed`.
enum class Copy { done, read_failed, write_failed };

// Copies in the kernel (copy_file_range) as much of the `len` bytes at `at`
// of `from` as it will, to `to` at its file offset; `at` and `len` follow
// what moved. True once all did; false where the kernel refuses (another
// file system, an old kernel: EXDEV, EINVAL, ENOSYS, EOPNOTSUPP, EBADF),
// stops (0, which may be the source's end) or fails: the rest is then
// copied by hand, whose read or write names the side that fails, if one
// does. Interrupted calls are retried. Always false where there is no
// copy_file_range.
bool copy_in_kernel(int from, off_t &at, int to, off_t &len);

// The one copy of a range: the `len` bytes at `at` of `from`, to `to` at its
// file offset; in the kernel first where `in_kernel`, the rest read into
// `buf` (`size` bytes) and written. `at` and `len` follow what reached `to`,
// exactly unless a write failed. Returns done, or a failure with errno set.
Copy copy_range(int from, off_t &at, int to, off_t &len, bool in_kernel, char *buf,
                std::size_t size);

// How copies into one file go best, decided once from its file system: by
// hand where a kernel copy would cost more than it saves, and where it is
// worth it, from which byte on.
struct CopyFit {
    off_t block = 4096;  // the file system's block: st_blksize, or 4096
    bool kernel = false; // a kernel copy is worth it where the offsets agree
    bool shares = false; // the kernel shares whole blocks (reflink), not bytes
};

// The fit for copies into the file open as `to`: by hand on ext4 (whose
// kernel copy goes through a pipe and leaves small folios behind, slowing
// each later build), and where its file system cannot be told; on XFS and
// btrfs, sharing blocks; elsewhere the kernel's copy.
CopyFit copy_fit(int to);

// Of `len` bytes at `from_at`, to go to `to_at` of a file of fit `fit`:
// how many are copied by hand before the kernel takes the rest over, `len`
// where it takes none. Offsets that differ modulo the block go by hand
// (the kernel would copy them through a pipe); where blocks are shared, the
// bytes before the next block boundary go by hand, so that the rest starts
// on one in both files.
off_t copy_by_hand(const CopyFit &fit, off_t from_at, off_t to_at, off_t len);
