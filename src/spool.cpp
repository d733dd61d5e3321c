// A temporary file written through one block of memory.
#include "spool.hpp"

#include "fd_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

// Keeps the first failure, errno's cause.
void fail(Spool &s) {
    if (s.err == 0) {
        s.err = errno;
    }
}

std::size_t room_left(const Spool &s) { return spool_block - s.len; }

// At least `n` bytes of room (n at most spool_block) at the end of the
// block, flushing it first where it has less.
char *spool_room(Spool &s, std::size_t n) {
    if (n > room_left(s)) {
        (void)spool_flush(s);
    }
    return s.block.get() + s.len;
}

// Copies this large may be made in the kernel, where the file system suits
// it (copy_fit), with no pass through the block.
constexpr off_t copy_in_kernel_min = off_t{64} << 10;

// How copies into the spool's file go best, asked of its file system the
// first time it matters.
const CopyFit &spool_fit(Spool &s) {
    if (!s.fitted) {
        s.fit = copy_fit(s.file.fd);
        s.fitted = true;
    }
    return s.fit;
}

// The `n` bytes at `at` of `fd` read into the block, written each time it
// is full.
void copy_through_block(Spool &to, int fd, off_t at, off_t n) {
    while (n > 0 && to.err == 0) {
        char *room = spool_room(to, 1);
        const auto want = std::min(static_cast<std::size_t>(n), room_left(to));
        if (pread_all(fd, room, want, at) != 0) {
            fail(to);
            return;
        }
        to.len += want;
        at += static_cast<off_t>(want);
        n -= static_cast<off_t>(want);
    }
}

} // namespace

// The block comes first, for a spool that could not be created too.
int spool_open(Spool &s, const std::string &target) {
    s.block = std::make_unique_for_overwrite<char[]>(spool_block);
    if (replace_begin(s.file, target, false) != 0) {
        fail(s);
        return -1;
    }
    return 0;
}

off_t spool_size(const Spool &s) { return s.flushed + static_cast<off_t>(s.len); }

int spool_flush(Spool &s) {
    if (s.len > 0 && s.err == 0 && write_all(s.file.fd, s.block.get(), s.len) != 0) {
        fail(s);
    }
    s.flushed += static_cast<off_t>(s.len);
    s.len = 0;
    errno = s.err;
    return s.err == 0 ? 0 : -1;
}

// Through the block, a block at a time: what is larger is written in pieces
// of it.
void spool_put(Spool &s, std::string_view bytes) {
    if (bytes.size() < room_left(s)) { // most pieces are small
        std::memcpy(s.block.get() + s.len, bytes.data(), bytes.size());
        s.len += bytes.size();
        return;
    }
    while (!bytes.empty() && s.err == 0) {
        const std::size_t n = std::min(bytes.size(), room_left(s));
        std::memcpy(s.block.get() + s.len, bytes.data(), n);
        s.len += n;
        bytes.remove_prefix(n);
        if (room_left(s) == 0) {
            (void)spool_flush(s);
        }
    }
}

// As many as the block has room for at a time, each run of them made by
// doubling the one before.
void spool_repeat(Spool &s, std::string_view piece, std::size_t times) {
    while (times > 0 && s.err == 0 && !piece.empty()) {
        const std::size_t fit = std::min(times, room_left(s) / piece.size());
        if (fit == 0) {
            (void)spool_flush(s);
            continue;
        }
        char *at = s.block.get() + s.len;
        const std::size_t n = fit * piece.size();
        std::memcpy(at, piece.data(), piece.size());
        for (std::size_t made = piece.size(); made < n; made *= 2) {
            std::memcpy(at + made, at, std::min(made, n - made));
        }
        s.len += n;
        times -= fit;
    }
}

bool spool_fill(Spool &s, const char *in, std::size_t n, std::size_t grow,
                const std::function<char *(const char *, std::size_t, char *)> &fill) {
    const std::size_t piece = spool_block / grow / 4; // a block holds four
    while (n > 0) {
        const std::size_t take = std::min(n, piece);
        char *room = spool_room(s, grow * take);
        const char *end = fill(in, take, room);
        if (end == nullptr) {
            return false;
        }
        s.len += static_cast<std::size_t>(end - room);
        in += take;
        n -= take;
    }
    return true;
}

// Straight from one file into the other's block, a block at a time; a file
// shorter than was written to it is a failure too.
void spool_copy(Spool &to, Spool &from, off_t at, off_t n) {
    if (spool_flush(from) != 0) {
        to.err = to.err != 0 ? to.err : from.err;
        return;
    }
    spool_copy_fd(to, from.file.fd, at, n);
}

void spool_copy_fd(Spool &to, int fd, off_t at, off_t n) {
    const off_t by_hand =
        n < copy_in_kernel_min ? n : copy_by_hand(spool_fit(to), at, spool_size(to), n);
    copy_through_block(to, fd, at, by_hand);
    at += by_hand;
    n -= by_hand;
    if (n == 0 || to.err != 0 || spool_flush(to) != 0) {
        return;
    }
    // The block is empty now: what the kernel leaves goes through it.
    const off_t before = n;
    const Copy rc = copy_range(fd, at, to.file.fd, n, true, to.block.get(), spool_block);
    to.flushed += before - n;
    if (rc != Copy::done) {
        fail(to);
    }
}

std::string_view spool_read(Spool &s, off_t at, std::size_t n) {
    if (spool_flush(s) != 0) {
        return {};
    }
    const ssize_t got = pread_upto(s.file.fd, s.block.get(), std::min(n, spool_block), at);
    if (got < 0) {
        fail(s);
        return {};
    }
    return {s.block.get(), static_cast<std::size_t>(got)};
}

int spool_seal(Spool &s) {
    const int rc = spool_flush(s);
    s.block.reset();
    return rc;
}

int spool_commit(Spool &s) {
    if (spool_flush(s) == 0 && replace_commit(s.file) == 0) {
        return 0;
    }
    fail(s);
    const int err = s.err;
    spool_abandon(s);
    errno = err;
    return -1;
}

void spool_abandon(Spool &s) {
    replace_abandon(s.file);
    s.block.reset();
    s.len = 0;
}
