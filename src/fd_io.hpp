// Descriptors: an owning guard for inputs, and a write that goes on until
// every byte is out.
#pragma once

#include <cstddef>
#include <unistd.h>

// Closes a descriptor on every path out of a scope. Only for descriptors
// whose close says nothing worth checking: outputs are closed explicitly.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// Writes all `n` bytes, retrying interrupted and short writes. Returns 0, or
// -1 with errno set (EIO where a write made no progress and gave no cause).
int write_all(int fd, const char *p, std::size_t n);
