// The seam between the tool and the system it runs on, chosen when it is
// built: Linux, with every fast path (splice, O_TMPFILE, getdents64,
// threads, inotify, signalfd), or a WebAssembly module under WASI whose host
// (the node runner) supplies what WASI lacks through the imports in
// host_wasi.cpp. Linux's side is inline and costs nothing; the other side is
// declared here and defined there. A file whose code differs keeps its
// Linux code as it is, behind MERVOLT_LINUX at one place.
//
// Owned here: the error texts, the working directory, the temporary-file
// registry, a replacing file's owner and mode (or a new file's), random
// bits, the thread primitives (none under WASI), the listing of a directory
// by path, how a listed entry is opened, the path separators, and the form
// a Windows host's paths take at the system calls. The watch's events have
// a seam of their own, watch_events.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>

#if defined(__wasi__)
#define MERVOLT_LINUX 0
#include <dirent.h>
#include <sys/stat.h>
// wasi-libc declares the function behind its IFTODT without C linkage, so
// that C++ cannot link it: a file's type from its mode, here instead.
#undef IFTODT
#define IFTODT(mode) (mode_type(mode))
inline unsigned char mode_type(mode_t mode) {
    return S_ISREG(mode)    ? DT_REG
           : S_ISDIR(mode)  ? DT_DIR
           : S_ISLNK(mode)  ? DT_LNK
           : S_ISFIFO(mode) ? DT_FIFO
           : S_ISCHR(mode)  ? DT_CHR
           : S_ISBLK(mode)  ? DT_BLK
                            : DT_UNKNOWN;
}
#else
#define MERVOLT_LINUX 1
#include <condition_variable>
#include <ctime>
#include <dirent.h>
#include <mutex>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

// The text of errno value `err`, as glibc words it, whatever the C library.
#if MERVOLT_LINUX
inline const char *error_text(int err) { return std::strerror(err); }
#else
const char *error_text(int err);
#endif

// How a directory is opened only to look up names below it: without read
// access where the system can (O_PATH), else read-only.
#if MERVOLT_LINUX
inline constexpr int dir_lookup_flags = O_PATH;
#else
inline constexpr int dir_lookup_flags = O_RDONLY;
#endif

// What a run does before it reads its command line: under WASI, takes the
// host's working directory as its own. Returns 0, or -1 with errno set.
#if MERVOLT_LINUX
inline int platform_start() { return 0; }
#else
int platform_start();
#endif

// Around every temporary file that has a name: temp_begin just before it is
// created, temp_end once it was renamed into place or removed, so that a
// host that ends the run on a signal can remove what is left. temp_begin
// returns 0, or -1 with errno set (the file must then not be created).
#if MERVOLT_LINUX
inline int temp_begin(const std::string & /*path*/) { return 0; }
inline void temp_end(const std::string & /*path*/) {}
#else
int temp_begin(const std::string &path);
void temp_end(const std::string &path);
#endif

// Gives the file open as `fd`, which is to replace the file of status `st`,
// that file's mode and, where the process may set it, its owner: a
// failure there is none of the run's. Returns 0, or -1 with errno set.
// WASI has neither modes nor owners to keep.
#if MERVOLT_LINUX
inline int keep_owner_and_mode(int fd, const struct stat &st) {
    // First, since a change of owner may clear the set-id bits.
    [[maybe_unused]] const int owned = fchown(fd, st.st_uid, st.st_gid);
    return fchmod(fd, st.st_mode & 07777);
}
#else
inline int keep_owner_and_mode(int /*fd*/, const struct stat & /*st*/) { return 0; }
#endif

// Gives the file open as `fd`, created 0600 so that no one else may open
// it while it has a name and no final mode, the mode a plain open gives a
// new file: 0666 less the umask, which can only be read by setting it (and
// setting it back at once; no other thread creates files meanwhile).
// Returns 0, or -1 with errno set.
#if MERVOLT_LINUX
inline int give_new_file_mode(int fd) {
    const mode_t mask = umask(077);
    (void)umask(mask);
    return fchmod(fd, 0666 & ~mask);
}
#else
inline int give_new_file_mode(int /*fd*/) { return 0; }
#endif

// 64 random bits for a temporary name; where none can be had, bits from the
// clock and the process, different for each `attempt`.
#if MERVOLT_LINUX
inline std::uint64_t random_bits(unsigned attempt) {
    std::uint64_t r = 0;
    if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
        timespec ts{};
        (void)clock_gettime(CLOCK_REALTIME, &ts);
        r = static_cast<std::uint64_t>(ts.tv_nsec) ^ (static_cast<std::uint64_t>(getpid()) << 32U) ^
            attempt;
    }
    return r;
}
#else
std::uint64_t random_bits(unsigned attempt);
#endif

// Threads, for the walk's listers. Under WASI there is one thread: no other
// can be started, so a lock guards nothing and a wait is only ever reached
// with what it waits for already true.
#if MERVOLT_LINUX
using ThreadMutex = std::mutex;
using ThreadLock = std::unique_lock<std::mutex>;
using ThreadCondition = std::condition_variable;
using Thread = pthread_t;
inline bool thread_start(Thread &t, void *(*main)(void *), void *arg) {
    return pthread_create(&t, nullptr, main, arg) == 0;
}
inline void thread_join(Thread t) { pthread_join(t, nullptr); }
#else
struct ThreadMutex {};
struct ThreadLock {
    explicit ThreadLock(ThreadMutex & /*m*/) {}
    void lock() {}
    void unlock() {}
};
struct ThreadCondition {
    void notify_one() {}
    void notify_all() {}
    template <typename Ready> void wait(ThreadLock & /*lock*/, Ready /*ready*/) {}
};
using Thread = int;
inline bool thread_start(Thread & /*t*/, void *(* /*main*/)(void *), void * /*arg*/) {
    return false;
}
inline void thread_join(Thread /*t*/) {}
#endif

// Whether the entries of a listed directory are opened relative to its
// descriptor. node's WASI resolves a link below a descriptor as text against
// that descriptor's own path, and refuses any target outside it: there each
// entry is opened by its whole path from the working directory, below the
// "/" preopen, which holds every target.
constexpr bool entries_below_descriptor = MERVOLT_LINUX != 0;

// Whether a watch's rebuild may copy from the last bundle. The WebAssembly
// host's events say only that a name changed, not how: each of its builds
// is full.
constexpr bool rebuild_copies = MERVOLT_LINUX != 0;

// One entry of a directory as the WebAssembly host lists it: its name
// (NUL-terminated in the host's buffer) and its type as a DT_ value; the
// host gives no inode, so d_ino is 0.
struct HostDirent {
    std::uint64_t d_ino;
    unsigned char d_type;
    const char *d_name;
};

#if !MERVOLT_LINUX
// Lists the directory at `path` (as the user wrote it) into the first `len`
// bytes of `buf`, which grows where that is too small and never shrinks:
// records of one type byte, the name and a NUL. Returns 0, or -1 with errno
// set.
int host_list_dir(const std::string &path, std::string &buf, std::size_t &len);
#endif

// Calls `take` with each entry of the `len` bytes at `buf` (as
// host_list_dir fills them) until one returns nonzero. Returns 0, or -1. A
// last record that the host left without its NUL is not taken.
template <typename Take> int host_each_entry(const char *buf, std::size_t len, Take &&take) {
    // The host's type numbers: unknown, regular file, directory, link, other
    // (whose kind only a status can tell).
    static constexpr unsigned char types[] = {DT_UNKNOWN, DT_REG, DT_DIR, DT_LNK, DT_UNKNOWN};
    for (std::size_t at = 0; at + 1 < len;) {
        const auto type = static_cast<unsigned char>(buf[at]);
        const char *name = buf + at + 1;
        const std::size_t name_len = strnlen(name, len - at - 1);
        if (name_len == len - at - 1) {
            break;
        }
        at += 2 + name_len;
        const HostDirent d{0, types[type < sizeof types ? type : 0], name};
        if (take(d) != 0) {
            return -1;
        }
    }
    return 0;
}

// Whether the host is Windows, where a user's paths may be "C:\a\b".
#if MERVOLT_LINUX
inline bool host_windows() { return false; }
#else
bool host_windows();
#endif

// Whether `c` separates a path's components as the user wrote it: "/", and
// on a Windows host "\" too.
inline bool is_separator(char c) {
    return c == '/' || (!MERVOLT_LINUX && c == '\\' && host_windows());
}

// The position of the last separator in `path`, or npos where it has none.
inline std::size_t last_separator(std::string_view path) {
    for (std::size_t i = path.size(); i > 0; --i) {
        if (is_separator(path[i - 1])) {
            return i - 1;
        }
    }
    return std::string_view::npos;
}

// `path` in the form that names the same file with "/" alone, for what is
// worked out from a path's components (a map's URLs): on a Windows host
// host_path's form, held in `scratch`; elsewhere `path` itself.
#if MERVOLT_LINUX
inline std::string_view system_form(std::string_view path, std::string & /*scratch*/) {
    return path;
}
#else
std::string_view system_form(std::string_view path, std::string &scratch);
#endif

// The form of `path` that the system calls take: on a Windows host
// (`windows`), "C:\a\b" and "c:/a/b" become "/c/a/b" and every "\" a "/";
// elsewhere it is `path` as it stands. Messages, headers, depfiles and maps
// keep the path as the user wrote it: only the calls see this form.
std::string host_path(std::string_view path, bool windows);
