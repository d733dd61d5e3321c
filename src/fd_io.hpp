// Descriptors: an owning guard for inputs, a write that goes on until every
// byte is out, and a read that goes on until the end.
#pragma once

#include <cstddef>
#include <string>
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
// before them).
int pread_all(int fd, char *p, std::size_t n, off_t at);

// Reads `fd` until a read returns 0, into `out`, retrying interrupted reads.
// Returns 0, or -1 with errno set (EFBIG once more than `max` bytes came).
int read_all(int fd, std::size_t max, std::string &out);
