// The watch's events on Linux: inotify, and SIGINT and SIGTERM through a
// signalfd.
#include "watch_events.hpp"

#include "fd_io.hpp"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

// SIGINT and SIGTERM held back for the life of the watch, read from a
// descriptor between builds; the old mask comes back at the end.
struct WatchEvents {
    sigset_t old{};
    Fd signals;
    Fd inotify;
    WatchEvents() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        if (sigprocmask(SIG_BLOCK, &set, &old) == 0) {
            signals.reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
        }
    }
    WatchEvents(const WatchEvents &) = delete;
    WatchEvents &operator=(const WatchEvents &) = delete;
    ~WatchEvents() {
        inotify.reset();
        if (signals.fd >= 0) {
            // Taken here, so that the old mask does not deliver them again.
            signalfd_siginfo info{};
            while (read(signals.fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            }
            signals.reset();
        }
        sigprocmask(SIG_SETMASK, &old, nullptr);
    }
};

void WatchEventsDelete::operator()(WatchEvents *ev) const { delete ev; }

namespace {

// Gives up what was opened, keeping the failure's errno.
WatchEventsPtr failed(WatchEventsPtr &ev) {
    const int err = errno;
    ev.reset(); // reads the signals' descriptor dry
    errno = err;
    return nullptr;
}

} // namespace

WatchEventsPtr watch_events_open(bool &unwatchable) {
    WatchEventsPtr ev(new WatchEvents);
    unwatchable = false;
    if (ev->signals.fd < 0) {
        return failed(ev);
    }
    ev->inotify.reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (ev->inotify.fd < 0) {
        unwatchable = true;
        return failed(ev);
    }
    return ev;
}

int watch_events_add(WatchEvents &ev, const char *dir, std::uint32_t mask) {
    return inotify_add_watch(ev.inotify.fd, dir, mask);
}

void watch_events_remove(WatchEvents &ev, int wd) { (void)inotify_rm_watch(ev.inotify.fd, wd); }

int watch_events_wait(WatchEvents &ev, int timeout_ms, Woken &why) {
    for (;;) {
        pollfd fds[2] = {{ev.signals.fd, POLLIN, 0}, {ev.inotify.fd, POLLIN, 0}};
        const int n = poll(fds, 2, timeout_ms);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        why = fds[0].revents != 0 ? Woken::stop : (n == 0 ? Woken::timeout : Woken::events);
        return 0;
    }
}

int watch_events_read(WatchEvents &ev, const std::function<void(const WatchEvent &)> &take) {
    alignas(inotify_event) char buf[16384];
    for (;;) {
        const ssize_t n = read(ev.inotify.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno == EAGAIN ? 0 : -1;
        }
        // The kernel pads each record so that the next one is aligned.
        for (ssize_t at = 0; at < n;) {
            const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
            // The name is zero-padded to e->len, and absent where that is 0.
            take({e->wd, e->mask, e->len == 0 ? std::string_view() : std::string_view(e->name),
                  false});
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
}
