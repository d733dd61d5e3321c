// Preloaded into the tool: every write to a descriptor above 2 transfers at
// most $SHORT_WRITE_MAX bytes (default 1000), so the caller sees real short
// writes and must write the rest itself.
#include <cstdlib>
#include <dlfcn.h>
#include <unistd.h>

extern "C" ssize_t write(int fd, const void *buf, size_t n) {
    using write_fn = ssize_t (*)(int, const void *, size_t);
    static const auto real = reinterpret_cast<write_fn>(dlsym(RTLD_NEXT, "write"));
    static const size_t cap = [] {
        const char *v = std::getenv("SHORT_WRITE_MAX");
        return v != nullptr ? std::strtoul(v, nullptr, 10) : 1000UL;
    }();
    if (fd > 2 && n > cap) {
        n = cap;
    }
    return real(fd, buf, n);
}
