// The WebAssembly module's side of its host: every import of the "mervolt"
// module the node runner supplies, and what platform.hpp and
// watch_events.hpp declare for WASI, built on them. Built into the module
// only (cmake/wasm32-wasi.cmake).
//
// Paths reach the host as WASI paths; on a Windows host, host_path turns the
// user's "C:\a\b" into "/c/a/b" at the system calls alone: the C library's
// calls that take a path are wrapped at link time (-Wl,--wrap, in
// CMakeLists.txt), so that every message keeps the path as written. The
// wraps also give the module's standard descriptors for their /dev names
// where node cannot open those, keep those descriptors open, and tell a read
// of a directory as Linux does.
#if !defined(__wasi__)
#error "host_wasi.cpp is the WebAssembly module's alone"
#endif

#include "platform.hpp"
#include "watch_events.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#define MERVOLT_IMPORT(name) __attribute__((import_module("mervolt"), import_name(#name)))

extern "C" {
MERVOLT_IMPORT(cwd) std::int32_t mervolt_cwd(char *buf, std::int32_t cap);
MERVOLT_IMPORT(windows) std::int32_t mervolt_windows();
MERVOLT_IMPORT(list_dir)
std::int32_t mervolt_list_dir(const char *path, std::int32_t len, char *buf, std::int32_t cap);
MERVOLT_IMPORT(temp_begin) std::int32_t mervolt_temp_begin(const char *path, std::int32_t len);
MERVOLT_IMPORT(temp_end) void mervolt_temp_end(const char *path, std::int32_t len);
MERVOLT_IMPORT(watch_add)
std::int32_t mervolt_watch_add(const char *path, std::int32_t len, std::int32_t recursive);
MERVOLT_IMPORT(watch_remove) void mervolt_watch_remove(std::int32_t id);
MERVOLT_IMPORT(watch_wait)
std::int32_t mervolt_watch_wait(std::int32_t timeout_ms, char *buf, std::int32_t cap);
}

namespace {

// glibc's words where wasi-libc's differ, for the causes a file tool meets.
constexpr std::pair<int, const char *> glibc_texts[] = {
    {EBUSY, "Device or resource busy"},
    {EDEADLK, "Resource deadlock avoided"},
    {EDQUOT, "Disk quota exceeded"},
    {EILSEQ, "Invalid or incomplete multibyte or wide character"},
    {EIO, "Input/output error"},
    {ELOOP, "Too many levels of symbolic links"},
    {EMFILE, "Too many open files"},
    {ENAMETOOLONG, "File name too long"},
    {ENOMEM, "Cannot allocate memory"},
    {ENOTSUP, "Operation not supported"},
    {ENOTTY, "Inappropriate ioctl for device"},
    {EOVERFLOW, "Value too large for defined data type"},
    {ERANGE, "Numerical result out of range"},
    {ESPIPE, "Illegal seek"},
    {ETIMEDOUT, "Connection timed out"},
    {EXDEV, "Invalid cross-device link"},
};

std::int32_t length(const std::string &s) { return static_cast<std::int32_t>(s.size()); }

// A host's answer: a length (>= 0), or -errno.
int host_failed(std::int32_t rc) {
    errno = static_cast<int>(-rc);
    return -1;
}

} // namespace

bool host_windows() { return mervolt_windows() == 1; }

const char *error_text(int err) {
    const auto *t = std::find_if(std::begin(glibc_texts), std::end(glibc_texts),
                                 [err](const auto &e) { return e.first == err; });
    return t != std::end(glibc_texts) ? t->second : std::strerror(err);
}

std::string_view system_form(std::string_view path, std::string &scratch) {
    if (!host_windows()) {
        return path;
    }
    scratch = host_path(path, true);
    return scratch;
}

int platform_start() {
    std::string dir(256, '\0');
    for (;;) {
        const std::int32_t n = mervolt_cwd(dir.data(), length(dir));
        if (n < 0) {
            return host_failed(n);
        }
        if (n <= length(dir)) {
            dir.resize(static_cast<std::size_t>(n));
            break;
        }
        dir.resize(static_cast<std::size_t>(n));
    }
    return chdir(dir.c_str());
}

int temp_begin(const std::string &path) {
    const std::string at = host_path(path, host_windows());
    const std::int32_t rc = mervolt_temp_begin(at.data(), length(at));
    return rc < 0 ? host_failed(rc) : 0;
}

void temp_end(const std::string &path) {
    const std::string at = host_path(path, host_windows());
    mervolt_temp_end(at.data(), length(at));
}

std::uint64_t random_bits(unsigned attempt) {
    std::uint64_t r = 0;
    if (getentropy(&r, sizeof r) != 0) {
        timespec ts{};
        (void)clock_gettime(CLOCK_REALTIME, &ts);
        r = static_cast<std::uint64_t>(ts.tv_nsec) ^
            (static_cast<std::uint64_t>(ts.tv_sec) << 32U) ^ attempt;
    }
    return r;
}

int host_list_dir(const std::string &path, std::string &buf, std::size_t &len) {
    const std::string at = host_path(path, host_windows());
    for (;;) {
        const std::int32_t n = mervolt_list_dir(at.data(), length(at), buf.data(), length(buf));
        if (n < 0) {
            return host_failed(n);
        }
        len = static_cast<std::size_t>(n);
        if (len <= buf.size()) {
            return 0;
        }
        buf.resize(len); // nothing useful was written: again, with room for it all
    }
}

namespace {

// The path a wrapped call passes on: as it stands but on a Windows host.
struct CallPath {
    std::string held;
    const char *path;
    explicit CallPath(const char *p) : path(p) {
        if (host_windows()) {
            held = host_path(p, true);
            path = held.c_str();
        }
    }
};

// The module's own descriptor that `path` names, or -1: /dev/stdin,
// /dev/stdout, /dev/stderr and /dev/fd/0 to 2. node's WASI follows such a
// link as text, to "pipe:[N]" where the descriptor is a pipe, and finds
// nothing there; WASI can duplicate no descriptor, so the module's own is
// used.
int standard_descriptor(const char *path) {
    static constexpr std::pair<const char *, int> names[] = {
        {"/dev/stdin", 0}, {"/dev/stdout", 1}, {"/dev/stderr", 2},
        {"/dev/fd/0", 0},  {"/dev/fd/1", 1},   {"/dev/fd/2", 2},
    };
    const auto *n = std::find_if(std::begin(names), std::end(names),
                                 [path](const auto &e) { return std::strcmp(e.first, path) == 0; });
    return n != std::end(names) ? n->second : -1;
}

// After an open of `path` failed: where it found nothing there and `path`
// names one of the module's standard descriptors, that descriptor; else -1,
// errno as the open left it.
int standard_fallback(const char *path) {
    const int err = errno;
    const int fd = err == ENOENT ? standard_descriptor(path) : -1;
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        errno = err;
        return -1;
    }
    return fd;
}

} // namespace

// The system calls that take a path, wrapped: each sees host_path's form.
// Names the tool makes itself (a listing's, joined with "/") pass unchanged.
// Where node cannot open a name of the module's standard descriptors, the
// descriptor itself stands for what it names.
extern "C" {
int __real_open(const char *path, int flags, ...);
int __real_openat(int dirfd, const char *path, int flags, ...);
int __real_stat(const char *path, struct stat *st);
int __real_lstat(const char *path, struct stat *st);
int __real_fstatat(int dirfd, const char *path, struct stat *st, int flags);
int __real_mkdir(const char *path, mode_t mode);
int __real_rename(const char *from, const char *to);
int __real_unlink(const char *path);
std::FILE *__real_fopen(const char *path, const char *mode);

int __wrap_open(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const auto mode = (flags & O_CREAT) != 0 ? va_arg(args, mode_t) : mode_t{0};
    va_end(args);
    const int fd = __real_open(CallPath(path).path, flags, mode);
    return fd >= 0 ? fd : standard_fallback(path);
}

int __wrap_openat(int dirfd, const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const auto mode = (flags & O_CREAT) != 0 ? va_arg(args, mode_t) : mode_t{0};
    va_end(args);
    return __real_openat(dirfd, CallPath(path).path, flags, mode);
}

int __wrap_stat(const char *path, struct stat *st) {
    if (__real_stat(CallPath(path).path, st) == 0) {
        return 0;
    }
    const int standard = standard_fallback(path);
    return standard >= 0 ? fstat(standard, st) : -1;
}

int __wrap_lstat(const char *path, struct stat *st) {
    return __real_lstat(CallPath(path).path, st);
}

int __wrap_fstatat(int dirfd, const char *path, struct stat *st, int flags) {
    return __real_fstatat(dirfd, CallPath(path).path, st, flags);
}

int __wrap_mkdir(const char *path, mode_t mode) { return __real_mkdir(CallPath(path).path, mode); }

int __wrap_rename(const char *from, const char *to) {
    return __real_rename(CallPath(from).path, CallPath(to).path);
}

int __wrap_unlink(const char *path) { return __real_unlink(CallPath(path).path); }

std::FILE *__wrap_fopen(const char *path, const char *mode) {
    std::FILE *stream = __real_fopen(CallPath(path).path, mode);
    if (stream != nullptr) {
        return stream;
    }
    const int standard = standard_fallback(path);
    if (standard < 0) {
        return nullptr;
    }
    stream = fdopen(standard, mode);
    if (stream == nullptr) {
        errno = ENOENT; // what the path's own open found
    }
    return stream;
}

// The standard descriptors are the host's, and a stream that stands for one
// of them (above) is closed like any other: they stay open, to be opened by
// name again, as a watch's next build does.
int __real_close(int fd);

int __wrap_close(int fd) { return fd >= 0 && fd <= 2 ? 0 : __real_close(fd); }

// Linux reads a directory's descriptor with EISDIR; node's WASI gives a
// directory's descriptor no right to read, and says EBADF.
ssize_t __real_read(int fd, void *buf, std::size_t len);

ssize_t __wrap_read(int fd, void *buf, std::size_t len) {
    const ssize_t n = __real_read(fd, buf, len);
    if (n < 0 && errno == EBADF) {
        struct stat st {};
        errno = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? EISDIR : EBADF;
    }
    return n;
}
}

// The watch's events, from the host's watch imports. The host watches each
// directory alone (recursive 0): the watch adds every directory of the tree
// itself, as on Linux.
namespace {

constexpr std::size_t events_max = std::size_t{64} << 10;

// A directory the host watches for us, by the identity it had when added.
struct HostWatch {
    int id;
    std::string path;
    dev_t dev;
    ino_t ino;
};

} // namespace

struct WatchEvents {
    std::vector<HostWatch> watches;
    std::string queued; // records from watch_wait not yet read
    bool lost = false;  // the host's queue overflowed
    std::string name;   // scratch, for an event's name
};

void WatchEventsDelete::operator()(WatchEvents *ev) const {
    for (const HostWatch &w : ev->watches) {
        mervolt_watch_remove(w.id);
    }
    delete ev;
}

WatchEventsPtr watch_events_open(bool &unwatchable) {
    // The host takes the signals: there is nothing to hold.
    unwatchable = false;
    return WatchEventsPtr(new WatchEvents);
}

int watch_events_add(WatchEvents &ev, const char *dir, std::uint32_t /*mask*/) {
    struct stat st {};
    if (stat(dir, &st) != 0) {
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    const auto same = std::find_if(ev.watches.begin(), ev.watches.end(), [&st](const HostWatch &w) {
        return w.dev == st.st_dev && w.ino == st.st_ino;
    });
    if (same != ev.watches.end()) {
        return same->id; // one watch a directory, whatever it is watched for
    }
    const std::string at = host_path(dir, host_windows());
    const std::int32_t id = mervolt_watch_add(at.data(), length(at), 0);
    if (id < 0) {
        return host_failed(id);
    }
    ev.watches.push_back({id, dir, st.st_dev, st.st_ino});
    return id;
}

void watch_events_remove(WatchEvents &ev, int wd) {
    const auto w = std::find_if(ev.watches.begin(), ev.watches.end(),
                                [wd](const HostWatch &h) { return h.id == wd; });
    if (w != ev.watches.end()) {
        mervolt_watch_remove(wd);
        ev.watches.erase(w);
    }
}

namespace {

// Takes what the host has queued into `ev`, waiting at most `timeout_ms`
// for the first record.
void take_queued(WatchEvents &ev, int timeout_ms) {
    const std::size_t at = ev.queued.size();
    ev.queued.resize(at + events_max);
    const std::int32_t n = mervolt_watch_wait(timeout_ms, ev.queued.data() + at,
                                              static_cast<std::int32_t>(events_max));
    ev.queued.resize(at + (n > 0 ? static_cast<std::size_t>(n) : 0));
    ev.lost = ev.lost || n < 0;
}

// What one host record says, in inotify's words: the directory itself where
// it is no longer the one watched, else a change to the named entry, a
// directory where it is one now, and of an unknown kind where it is gone.
WatchEvent told(WatchEvents &ev, const HostWatch &w, std::string_view name) {
    struct stat st {};
    if (stat(w.path.c_str(), &st) != 0 || st.st_dev != w.dev || st.st_ino != w.ino) {
        return {w.id, IN_DELETE_SELF, {}, false};
    }
    if (name.empty()) {
        return {w.id, IN_ATTRIB, {}, false};
    }
    ev.name.assign(w.path);
    if (!ev.name.empty() && ev.name.back() != '/') {
        ev.name.push_back('/');
    }
    const std::size_t dir_len = ev.name.size();
    ev.name.append(name);
    const int rc = lstat(ev.name.c_str(), &st);
    const std::string_view entry = std::string_view(ev.name).substr(dir_len);
    if (rc != 0) {
        return {w.id, IN_DELETE, entry, true};
    }
    return {w.id, IN_CLOSE_WRITE | (S_ISDIR(st.st_mode) ? IN_ISDIR : 0U), entry, false};
}

} // namespace

int watch_events_wait(WatchEvents &ev, int timeout_ms, Woken &why) {
    if (ev.queued.empty() && !ev.lost) {
        take_queued(ev, timeout_ms);
    }
    why = ev.queued.empty() && !ev.lost ? Woken::timeout : Woken::events;
    return 0;
}

int watch_events_read(WatchEvents &ev, const std::function<void(const WatchEvent &)> &take) {
    for (;;) {
        if (ev.lost) {
            ev.lost = false;
            take({0, IN_Q_OVERFLOW, {}, false});
        }
        std::string records;
        records.swap(ev.queued);
        if (records.empty()) {
            return 0;
        }
        for (std::size_t at = 0; at + 4 < records.size();) {
            std::int32_t id = 0;
            std::memcpy(&id, records.data() + at, sizeof id); // little endian, as wasm is
            const char *name = records.data() + at + 4;
            const std::size_t len = strnlen(name, records.size() - at - 4);
            at += 4 + len + 1;
            const auto w = std::find_if(ev.watches.begin(), ev.watches.end(),
                                        [id](const HostWatch &h) { return h.id == id; });
            if (w != ev.watches.end()) {
                const HostWatch copy = *w; // `take` may add or remove watches
                take(told(ev, copy, std::string_view(name, len)));
            }
        }
        take_queued(ev, 0);
    }
}
