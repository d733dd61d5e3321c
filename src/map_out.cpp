// The block in front of the map's temporary files.
#include "map_out.hpp"

#include "fd_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

// Reads up to `n` bytes of `fd` at `at`; the count, or -1 with errno set.
ssize_t read_at(int fd, char *p, std::size_t n, off_t at) {
    for (;;) {
        const ssize_t got = pread(fd, p, n, at);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

// Writes `n` bytes to the current sink, past the block.
void write_out(MapOut &o, const char *p, std::size_t n) {
    // After the first failure nothing more is written, but `flushed` still advances, so out_here
    // keeps counting as if the bytes had gone out.
    if (o.err == 0 && write_all(o.to->file.fd, p, n) != 0) {
        o.err = errno;
    }
    o.to->flushed += static_cast<off_t>(n);
}

} // namespace

bool out_start(MapOut &o) {
    if (replace_begin(o.main.file, o.path, false) != 0) {
        o.err = errno;
        return false;
    }
    // Left uninitialised: only the first `len` bytes are ever written out as output.
    o.block = std::make_unique_for_overwrite<char[]>(out_block);
    return true;
}

void out_flush(MapOut &o) {
    write_out(o, o.block.get(), o.len);
    o.len = 0;
}

void out_to(MapOut &o, Sink &sink) {
    if (o.to == &sink) {
        return;
    }
    // The block's bytes belong to the old sink, so they must go out before `to` changes.
    out_flush(o);
    if (o.err == 0 && sink.file.fd < 0 && replace_begin(sink.file, o.path, false) != 0) {
        o.err = errno;
    }
    o.to = &sink;
}

off_t out_here(const MapOut &o) { return o.to->flushed + static_cast<off_t>(o.len); }

void out_put(MapOut &o, std::string_view s) {
    // A string that does not fit empties the block first; one larger than a whole block then
    // bypasses it, which keeps the bytes in order.
    if (s.size() > out_block - o.len) {
        out_flush(o);
        if (s.size() > out_block) {
            write_out(o, s.data(), s.size());
            return;
        }
    }
    std::memcpy(o.block.get() + o.len, s.data(), s.size());
    o.len += s.size();
}

bool out_text(MapOut &o, Utf8 &u, const unsigned char *p, std::size_t n) {
    constexpr std::size_t piece_min = 4096; // input bytes worth a pass
    while (n > 0) {
        // A byte can escape to six, so only a sixth of the free room is taken as input: 174762
        // bytes for an empty block. Below 24576 free bytes the block is flushed first.
        if ((out_block - o.len) / 6 < piece_min) {
            out_flush(o);
        }
        const std::size_t take = std::min(n, (out_block - o.len) / 6);
        char *end = escape_text(u, p, take, o.block.get() + o.len);
        if (end == nullptr) {
            return false;
        }
        o.len = static_cast<std::size_t>(end - o.block.get());
        p += take;
        n -= take;
    }
    return true;
}

void out_cut(MapOut &o, off_t at) {
    Sink &sink = *o.to;
    // The cut falls within the block, so the file stays as it is: with 1000 flushed and 500 in the
    // block, cutting at 1100 leaves `len` at 100.
    if (at >= sink.flushed) {
        o.len = static_cast<std::size_t>(at - sink.flushed);
        return;
    }
    // ftruncate does not move the file offset; without the seek the next write would leave a gap
    // of zeros.
    if (o.err == 0 && (ftruncate(sink.file.fd, at) != 0 || lseek(sink.file.fd, at, SEEK_SET) < 0)) {
        o.err = errno;
    }
    sink.flushed = at;
    o.len = 0;
}

void out_copy(MapOut &o, const Sink &from, off_t at, off_t n) {
    // The block doubles as the copy buffer below, so its pending bytes must leave first.
    out_flush(o);
    while (n > 0 && o.err == 0) {
        const auto want = static_cast<std::size_t>(std::min<off_t>(n, out_block));
        const ssize_t got = read_at(from.file.fd, o.block.get(), want, at);
        if (got <= 0) {
            o.err = got < 0 ? errno : EIO; // the file is shorter than we wrote it
            return;
        }
        write_out(o, o.block.get(), static_cast<std::size_t>(got));
        at += got;
        n -= got;
    }
}

void out_splice(MapOut &o, const Splice *splices, std::size_t count) {
    out_to(o, o.main);
    // out_to returns early when `main` is already current, so its block is flushed here for the
    // copies to find every byte in the file.
    out_flush(o);
    Sink spliced;
    if (o.err != 0 || replace_begin(spliced.file, o.path, false) != 0) {
        o.err = o.err != 0 ? o.err : errno;
        return;
    }
    o.to = &spliced;
    off_t at = 0;
    // With 20 bytes in `main` and one splice {10, 12, 0, 5}, this copies 10 bytes, then 5 late
    // ones, then the last 8: 23 in all.
    for (std::size_t i = 0; i < count; ++i) {
        out_copy(o, o.main, at, splices[i].at - at);
        out_copy(o, o.late, splices[i].from, splices[i].from_end - splices[i].from);
        at = splices[i].end;
    }
    out_copy(o, o.main, at, o.main.flushed - at);
    replace_swap(o.main.file, spliced.file); // the old one goes with `spliced`
    o.main.flushed = spliced.flushed;
    // `spliced` is local, so `to` must not point at it after the return.
    o.to = &o.main;
    replace_abandon(o.late.file);
}

// Only the file is read, so bytes still in the block are not seen until out_flush. Short reads are
// continued until `n` bytes or the end.
ssize_t out_read(MapOut &o, off_t at, char *p, std::size_t n) {
    std::size_t got = 0;
    while (got < n && o.err == 0) {
        const ssize_t k = read_at(o.main.file.fd, p + got, n - got, at + static_cast<off_t>(got));
        if (k < 0) {
            o.err = errno;
        } else if (k == 0) {
            break;
        }
        got += k > 0 ? static_cast<std::size_t>(k) : 0;
    }
    return o.err == 0 ? static_cast<ssize_t>(got) : -1;
}
