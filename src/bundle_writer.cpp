// The bundle's bytes on their way out: blocks, splicing, retried writes;
// each source's way in, and the map and progress lines fed on the way.
#include "bundle_writer.hpp"

#include "fd_io.hpp"
#include "fopenmkdir.hpp"
#include "message.hpp"
#include "platform.hpp"
#include "replace_file.hpp"
#include "source_map.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

struct Bundle {
    const char *path = nullptr;
    std::FILE *stream = nullptr; // closed, checked, by bundle_close
    Replacement replacement;     // or the temporary file that replaces it whole
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    // The file a replacement is to be renamed over, where there is one.
    dev_t old_dev = 0;
    ino_t old_ino = 0;
    off_t written = 0; // bytes that reached the file
    std::unique_ptr<char[]> buf;
    std::size_t len = 0;
    Fd pipe_in;                // the pipe large files are spliced through, made when first
    Fd pipe_out;               // needed
    std::string progress;      // lines queued by source_announce, not yet written
    std::size_t announced = 0; // 1 + the source whose line was queued last
    // Headers in the block, and headers that have reached the bundle.
    std::size_t headers_in_block = 0;
    std::size_t headers_written = 0;
    SourceMap *map = nullptr; // fed every header and source byte
    struct stat closed {};    // once closed: the file as written
    std::string joined;       // the source begun last
    CopyFit fit;              // how the last bundle's bytes are best copied in
    bool replaces = false;    // a replacement has a file to be renamed over
    bool can_splice = false;  // a regular file, and no map to see the bytes
    bool quiet = false;       // no progress lines at all
    // A rebuild's: its lines and messages stay queued until bundle_release.
    bool hold = false;
    bool whole = false; // written beside the bundle, and renamed over it
    bool closed_ok = false;
};

void BundleDelete::operator()(Bundle *b) const {
    if (b->stream != nullptr) {
        (void)std::fclose(b->stream); // the run failed already
    }
    delete b;
}

namespace {

// Progress lines are queued and written in batches. The rule: whatever is
// queued is written before anything else the run shows or waits on, that is
// before every bundle write, every message, every wait (for a reader), and
// every open or read of a source that may block (a FIFO, a device). A lost
// line must not stop the bundle, so its failure is not examined.
void progress_due(Bundle &b) {
    if (!b.progress.empty() && !b.hold) {
        (void)write_all(STDERR_FILENO, b.progress.data(), b.progress.size());
        b.progress.clear();
    }
}

int flush_bundle(Bundle &b);

// Files at least this large are worth a call that widens the readahead.
constexpr std::size_t readahead_min = std::size_t{1} << 20;

// Every bundle write goes through here, so its failure is reported at once,
// with the errno of the write itself.
int write_bundle(Bundle &b, const char *p, std::size_t n) {
    progress_due(b);
    if (write_all(b.fd, p, n) != 0) {
        bundle_report(b, "cannot write bundle", b.path, errno);
        return -1;
    }
    b.written += static_cast<off_t>(n);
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

// What a way of copying made of a source: `not_here` where it cannot go
// on, for the plain read loop to finish from the source's offset.
enum class Moved { done, read_failed, write_failed, not_here };

Copy copied(Moved m) {
    return m == Moved::done ? Copy::done
                            : (m == Moved::read_failed ? Copy::read_failed : Copy::write_failed);
}

#if MERVOLT_LINUX
bool open_pipe(Bundle &b) {
    if (b.pipe_in.fd >= 0) {
        return true;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    b.pipe_out.reset(fds[0]);
    b.pipe_in.reset(fds[1]);
    // A larger pipe means fewer calls; a smaller one still works.
    (void)fcntl(b.pipe_in.fd, F_SETPIPE_SZ, static_cast<int>(splice_chunk));
    return true;
}

// Reads the `n` bytes left in the pipe into the block, writing it each time
// it is full.
int take_back(Bundle &b, std::size_t n) {
    while (n > 0) {
        const ssize_t r =
            read(b.pipe_out.fd, b.buf.get() + b.len, std::min(n, bundle_block - b.len));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            bundle_report(b, "cannot write bundle", b.path, r == 0 ? EIO : errno);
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
        const ssize_t w = splice(b.pipe_out.fd, nullptr, b.fd, nullptr, n, SPLICE_F_MOVE);
        if (w > 0) {
            n -= static_cast<std::size_t>(w);
            b.written += static_cast<off_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && errno == EINVAL) {
            b.can_splice = false;
            return take_back(b, n);
        } else {
            bundle_report(b, "cannot write bundle", b.path, w == 0 ? EIO : errno);
            return -1;
        }
    }
    return 0;
}

// Copies a large regular file through the pipe until end of file. Returns
// `not_here` where splicing cannot go on. Bytes may have moved by then
// (those read back from the pipe are in the block), so the caller goes on
// from the source's file offset, never from its start.
Moved splice_source(Bundle &b, int src) {
    if (!open_pipe(b)) {
        return Moved::not_here;
    }
    if (flush_bundle(b) != 0) {
        return Moved::write_failed;
    }
    while (b.can_splice) {
        const ssize_t n = splice(src, nullptr, b.pipe_in.fd, nullptr, splice_chunk, SPLICE_F_MOVE);
        if (n == 0) {
            return Moved::done;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EINVAL || errno == ENOSYS ? Moved::not_here : Moved::read_failed;
        }
        if (drain_pipe(b, static_cast<std::size_t>(n)) != 0) {
            return Moved::write_failed;
        }
    }
    return Moved::not_here;
}

#else
// WASI cannot splice: every source is read into the block.
Moved splice_source(Bundle & /*b*/, int /*src*/) { return Moved::not_here; }
#endif

// Writes what the block holds, full or not: at the end, and before a splice.
int flush_bundle(Bundle &b) {
    const int rc = write_bundle(b, b.buf.get(), b.len);
    b.len = 0;
    return rc;
}

// Bytes into the block, written each time it is full; the map is not told.
int put(Bundle &b, const char *p, std::size_t n) {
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

// What the status of `src` decides before its bytes are read: a wider
// readahead, or splicing; `not_here` where they are to be read here.
Moved copy_start(Bundle &b, int src, const struct stat &st) {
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
    return Moved::not_here;
}

// As copy_start, for a source whose status was not asked before a read
// filled all that was asked for: it may be large enough to splice.
Moved copy_start_late(Bundle &b, int src) {
    struct stat st {};
    return fstat(src, &st) == 0 ? copy_start(b, src, st) : Moved::not_here;
}

// The read loop: straight into the block's free space.
Copy read_source(Bundle &b, int src, bool short_is_end, bool asked) {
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
            const Moved rc = copy_start_late(b, src);
            if (rc != Moved::not_here) {
                return copied(rc);
            }
        }
    }
}

// The map's last line; 0, or -1 once reported. An inline map is finished
// here and copied in as base64, a piece at a time; one that failed leaves
// the bundle without its line, for map_write to report.
int write_trailer(Bundle &b) {
    SourceMap &map = *b.map;
    const std::string trailer = map_trailer(map);
    if (!map_is_inline(map)) {
        return put(b, trailer.data(), trailer.size());
    }
    std::string_view piece;
    int more = map_inline_next(map, piece);
    if (more < 0) {
        return 0;
    }
    if (put(b, trailer.data(), trailer.size()) != 0) {
        return -1;
    }
    for (; more > 0; more = map_inline_next(map, piece)) {
        if (put(b, piece.data(), piece.size()) != 0) {
            return -1;
        }
    }
    const std::string close = map_trailer_end(map);
    return more < 0 ? 0 : put(b, close.data(), close.size());
}

// Copies `len` bytes at `at` of the last bundle by hand, read into the
// block, which is written each time it is full, as a source's bytes are.
Copy copy_here(Bundle &b, int from, off_t at, off_t len) {
    while (len > 0) {
        const std::size_t n = std::min(static_cast<std::size_t>(len), bundle_block - b.len);
        if (pread_all(from, b.buf.get() + b.len, n, at) != 0) {
            return Copy::read_failed; // nothing said: the rebuild gives way to a full build
        }
        at += static_cast<off_t>(n);
        len -= static_cast<off_t>(n);
        if (filled(b, n) != 0) {
            return Copy::write_failed;
        }
    }
    return Copy::done;
}

// Copies in the kernel, with the block written first; what the kernel will
// not take is copied by hand, and no later copy of this bundle asks it.
Copy copy_shared(Bundle &b, int from, off_t at, off_t len) {
    if (flush_bundle(b) != 0) {
        return Copy::write_failed;
    }
    const off_t before = len;
    if (!copy_in_kernel(from, at, b.fd, len)) {
        b.fit.kernel = false;
    }
    b.written += before - len;
    return copy_here(b, from, at, len);
}

// The temporary file that replaces the bundle whole (given the mode and
// owner of the one it replaces by the commit); its descriptor, or -1 where
// the bundle is to be written in place: it is no regular file, or no
// temporary file beside it could be had (the open in place then says why,
// where it fails too). How the last bundle's bytes are best copied into it
// is decided here, once.
int open_replacement(Bundle &b) {
    struct stat old {};
    const bool there = lstat(b.path, &old) == 0;
    if ((there && !S_ISREG(old.st_mode)) || (!there && errno != ENOENT)) {
        return -1;
    }
    if (replace_begin(b.replacement, b.path, true) != 0) {
        return -1;
    }
    b.fit = copy_fit(b.replacement.fd);
    b.replaces = there;
    b.whole = true;
    b.old_dev = old.st_dev;
    b.old_ino = old.st_ino;
    return b.replacement.fd;
}

// The bundle opened in place; -1 with errno set.
int open_in_place(Bundle &b) {
    b.stream = fopen_mkdir(b.path, "w");
    return b.stream == nullptr ? -1 : fileno(b.stream);
}

} // namespace

BundlePtr bundle_open(const char *path, SourceMap *map, bool quiet, bool whole) {
    BundlePtr b(new Bundle);
    b->path = path;
    b->map = map;
    b->quiet = quiet;
    int fd = whole ? open_replacement(*b) : -1;
    if (fd < 0) {
        fd = open_in_place(*b);
    }
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        bundle_report(*b, "cannot open bundle", path, errno);
        return nullptr;
    }
    b->fd = fd;
    b->dev = st.st_dev;
    b->ino = st.st_ino;
    // A map sees every byte, so nothing is spliced past it.
    b->can_splice = S_ISREG(st.st_mode) && map == nullptr;
    // Not zero-filled: only the part a run uses is ever touched.
    b->buf = std::make_unique_for_overwrite<char[]>(bundle_block);
    return b;
}

bool bundle_is(const Bundle &b, dev_t dev, ino_t ino) {
    return (b.dev == dev && b.ino == ino) || (b.replaces && b.old_dev == dev && b.old_ino == ino);
}

void bundle_identity(const Bundle &b, dev_t &dev, ino_t &ino) {
    dev = b.replaces ? b.old_dev : b.dev;
    ino = b.replaces ? b.old_ino : b.ino;
}

off_t bundle_offset(const Bundle &b) { return b.written + static_cast<off_t>(b.len); }

std::size_t bundle_headers_out(const Bundle &b) { return b.headers_written; }

bool bundle_whole(const Bundle &b) { return b.whole; }

bool bundle_closed_status(const Bundle &b, struct stat &st) {
    st = b.closed;
    return b.closed_ok;
}

Copy bundle_copy(Bundle &b, int from, off_t at, off_t len, std::size_t headers) {
    const off_t by_hand = copy_by_hand(b.fit, at, bundle_offset(b), len);
    Copy rc = copy_here(b, from, at, by_hand);
    if (rc == Copy::done && by_hand < len) {
        rc = copy_shared(b, from, at + by_hand, len - by_hand);
    }
    if (rc == Copy::done) {
        // Once the block that holds the last of them is out, they all are.
        b.headers_in_block += headers;
    }
    return rc;
}

void source_announce(Bundle &b, std::size_t index, std::string_view name) {
    if (b.quiet || b.announced > index) {
        return;
    }
    b.announced = index + 1;
    b.progress.append("[mervolt] bundling file ");
    b.progress.append(name);
    b.progress.push_back('\n');
}

// A wait must not hide the line of what it waits for, even where a rebuild
// that gives way to a full build then shows it twice.
void bundle_waits(Bundle &b) { bundle_release(b); }

void bundle_report(Bundle &b, const char *what, std::string_view path, int err) {
    bundle_warn(b, what, path, error_text(err));
}

void bundle_warn(Bundle &b, const char *what, std::string_view path, const char *cause) {
    if (b.hold) {
        b.progress += message_line(what, path, cause);
        return;
    }
    progress_due(b);
    report_cause(what, path, cause);
}

void bundle_hold(Bundle &b) { b.hold = true; }

void bundle_release(Bundle &b) {
    b.hold = false;
    progress_due(b);
}

namespace {

// The path as its header holds it: each "*/" as "*\\/", so that no path
// ends the comment early. Looked for once; most paths have none.
int put_header_path(Bundle &b, std::string_view joined) {
    for (std::size_t at = joined.find("*/"); at != std::string_view::npos; at = joined.find("*/")) {
        if (put(b, joined.data(), at + 1) != 0 || put(b, "\\", 1) != 0) {
            return -1;
        }
        joined.remove_prefix(at + 1);
    }
    return put(b, joined.data(), joined.size());
}

} // namespace

int source_begin(Bundle &b, std::string_view joined, LinkedMap &&ahead) {
    if (put(b, "\n/* ", 4) != 0 || put_header_path(b, joined) != 0 || put(b, " */\n", 4) != 0) {
        return -1;
    }
    ++b.headers_in_block; // its last bytes are in the block
    if (b.map != nullptr) {
        b.joined.assign(joined);
        map_header(*b.map, joined, std::move(ahead));
    }
    return 0;
}

int source_append(Bundle &b, const char *p, std::size_t n) {
    if (b.map != nullptr) {
        map_bytes(*b.map, p, n);
    }
    return put(b, p, n);
}

Copy source_copy(Bundle &b, int fd, const struct stat *st) {
    if (st != nullptr) {
        const Moved rc = copy_start(b, fd, *st);
        if (rc != Moved::not_here) {
            return copied(rc);
        }
    }
    return read_source(b, fd, st == nullptr, st != nullptr);
}

const LinkedMap *source_end(Bundle &b) {
    if (b.map == nullptr) {
        return nullptr;
    }
    // The source is then mapped to itself, as one without a map is: no
    // status changes.
    const LinkedMap &end = map_source_end(*b.map);
    if (!end.why.empty()) {
        bundle_warn(b, "cannot use the map of", b.joined, end.why.c_str());
    }
    return &end;
}

int bundle_close(Bundle &b, bool trailer) {
    if ((trailer && b.map != nullptr && write_trailer(b) != 0) || flush_bundle(b) != 0) {
        return -1;
    }
    b.closed_ok = fstat(b.fd, &b.closed) == 0;
    if (b.stream == nullptr) {
        return 0; // a replacement: its file is closed by the commit
    }
    std::FILE *stream = b.stream;
    b.stream = nullptr;
    if (std::fclose(stream) != 0) {
        bundle_report(b, "cannot write bundle", b.path, errno);
        return -1;
    }
    return 0;
}

int bundle_commit(Bundle &b) {
    if (b.replacement.fd < 0) {
        return 0; // written in place
    }
    if (replace_commit(b.replacement) != 0) {
        const int err = errno;
        b.headers_written = 0; // none of its sources reached the bundle
        bundle_report(b, "cannot write bundle", b.path, err);
        return -1;
    }
    return 0;
}
