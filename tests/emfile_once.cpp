// Preloaded into the tool: the first openat of each name listed in
// $EMFILE_ONCE (comma-separated) fails with EMFILE, as it would with the
// descriptor table full; later opens of it go through. A name written
// NAME@reader fails only a reader's open (any thread but the main one): the
// writer takes a small file itself when no reader has reached it yet, which
// depends on how the threads were scheduled. Each injection is logged to
// $EMFILE_LOG as "NAME writer" (the main thread) or "NAME reader".
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

struct Target {
    std::string name;
    bool readers_only = false;
    std::atomic<bool> fired{false};
};

constexpr const char *readers_suffix = "@reader";

std::vector<std::unique_ptr<Target>> parse_targets() {
    std::vector<std::unique_ptr<Target>> out;
    const char *list = std::getenv("EMFILE_ONCE");
    std::string all = list != nullptr ? list : "";
    for (std::size_t at = 0; at < all.size();) {
        std::size_t end = all.find(',', at);
        end = end == std::string::npos ? all.size() : end;
        auto target = std::make_unique<Target>();
        target->name = all.substr(at, end - at);
        const std::size_t suffix = std::strlen(readers_suffix);
        if (target->name.size() > suffix &&
            target->name.compare(target->name.size() - suffix, suffix, readers_suffix) == 0) {
            target->name.resize(target->name.size() - suffix);
            target->readers_only = true;
        }
        out.push_back(std::move(target));
        at = end + 1;
    }
    return out;
}

bool on_main_thread() { return syscall(SYS_gettid) == getpid(); }

void log_injection(const char *name, bool main_thread) {
    const char *log = std::getenv("EMFILE_LOG");
    if (log == nullptr) {
        return;
    }
    const std::string line = std::string(name) + (main_thread ? " writer\n" : " reader\n");
    const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        (void)!write(fd, line.data(), line.size());
        close(fd);
    }
}

// Read at load time, before the tool starts any thread: a lazy first use
// would be set up by whichever thread opened first.
const std::vector<std::unique_ptr<Target>> *targets = nullptr;

__attribute__((constructor)) void load_targets() {
    targets = new std::vector<std::unique_ptr<Target>>(parse_targets());
}

bool inject(const char *path) {
    if (targets == nullptr) {
        return false;
    }
    const bool main_thread = on_main_thread();
    for (const auto &t : *targets) {
        if (t->name == path && !(t->readers_only && main_thread) && !t->fired.exchange(true)) {
            log_injection(path, main_thread);
            return true;
        }
    }
    return false;
}

using openat_fn = int (*)(int, const char *, int, ...);

int forward(const char *symbol, int dirfd, const char *path, int flags, mode_t mode) {
    if (inject(path)) {
        errno = EMFILE;
        return -1;
    }
    const auto real = reinterpret_cast<openat_fn>(dlsym(RTLD_NEXT, symbol));
    return real(dirfd, path, flags, mode);
}

mode_t mode_arg(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

} // namespace

extern "C" int openat(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return forward("openat", dirfd, path, flags, mode);
}

extern "C" int openat64(int dirfd, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return forward("openat64", dirfd, path, flags, mode);
}
