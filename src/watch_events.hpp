// Where the watch's events come from, and the signal that ends it: on
// Linux, inotify, with SIGINT and SIGTERM held for the life of the watch and
// read through a signalfd (watch_events.cpp); under WASI, the host's watch
// imports (host_wasi.cpp), the host ending the run on a signal itself.
// Events are told in inotify's words on both. What counts as a change, the
// settling and the one more build are watch.cpp's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#if defined(__wasi__)
// inotify's bits, for the events the host's are told as.
inline constexpr std::uint32_t IN_MODIFY = 0x00000002;
inline constexpr std::uint32_t IN_ATTRIB = 0x00000004;
inline constexpr std::uint32_t IN_CLOSE_WRITE = 0x00000008;
inline constexpr std::uint32_t IN_MOVED_FROM = 0x00000040;
inline constexpr std::uint32_t IN_MOVED_TO = 0x00000080;
inline constexpr std::uint32_t IN_CREATE = 0x00000100;
inline constexpr std::uint32_t IN_DELETE = 0x00000200;
inline constexpr std::uint32_t IN_DELETE_SELF = 0x00000400;
inline constexpr std::uint32_t IN_MOVE_SELF = 0x00000800;
inline constexpr std::uint32_t IN_UNMOUNT = 0x00002000;
inline constexpr std::uint32_t IN_Q_OVERFLOW = 0x00004000;
inline constexpr std::uint32_t IN_IGNORED = 0x00008000;
inline constexpr std::uint32_t IN_ONLYDIR = 0x01000000;
inline constexpr std::uint32_t IN_EXCL_UNLINK = 0x04000000;
inline constexpr std::uint32_t IN_MASK_ADD = 0x20000000;
inline constexpr std::uint32_t IN_ISDIR = 0x40000000;
#else
#include <sys/inotify.h>
#endif

struct WatchEvent {
    int wd;                // the watch it came from
    std::uint32_t mask;    // what happened
    std::string_view name; // the entry of the watched directory; empty for the directory itself
    // The source could not tell whether the entry was a directory (it is
    // gone, and the host does not say): IN_ISDIR is not to be trusted.
    bool kind_unknown;
};

struct WatchEvents;
struct WatchEventsDelete {
    void operator()(WatchEvents *ev) const;
};
using WatchEventsPtr = std::unique_ptr<WatchEvents, WatchEventsDelete>;

// Holds the signals that end the watch, then opens the event source.
// Returns nullptr with errno set; `unwatchable` then says that the source
// failed (the signals were held).
WatchEventsPtr watch_events_open(bool &unwatchable);

// Watches the directory `dir` for `mask`; the same directory (by identity)
// keeps its watch. Returns the watch, or -1 with errno set.
int watch_events_add(WatchEvents &ev, const char *dir, std::uint32_t mask);

// Stops watch `wd`, which may be gone already.
void watch_events_remove(WatchEvents &ev, int wd);

enum class Woken { events, timeout, stop };

// Waits at most `timeout_ms` (-1: for ever) for events or the signal that
// ends the watch. Returns 0 with `why` set, or -1 with errno set.
int watch_events_wait(WatchEvents &ev, int timeout_ms, Woken &why);

// Calls `take` with every event queued, waiting for none. Returns 0, or -1
// with errno set.
int watch_events_read(WatchEvents &ev, const std::function<void(const WatchEvent &)> &take);
