// Sizing the reader pool.
#include "reader_count.hpp"

#include "platform.hpp"

#if !MERVOLT_LINUX
// One thread, and no other to start: no readers (nothing reads ahead, so
// nothing asks how many to start first) and no listers.
std::size_t readers_max(std::size_t /*count*/) { return 0; }

std::size_t listers_max() { return 0; }

std::size_t lookers_max(std::size_t /*count*/) { return 0; }
#else
#include <algorithm>
#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>

namespace {

constexpr std::size_t entries_per_reader = 100; // fewer are not worth a thread
constexpr std::size_t first_readers_max = 6;    // where the page cache is warm
constexpr std::size_t readers_cap = 16;         // where it is cold
// A status costs a microsecond or more; a thread, tens of them to start.
constexpr std::size_t statuses_per_looker = 500;

std::size_t cpus_allowed() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    return static_cast<std::size_t>(CPU_COUNT(&set));
}

std::size_t fds_open() {
    DIR *fds = opendir("/proc/self/fd");
    if (fds == nullptr) {
        return 64; // cannot tell: assume a crowded table
    }
    std::size_t n = 0;
    while (readdir(fds) != nullptr) {
        ++n;
    }
    closedir(fds);
    return n > 3 ? n - 3 : 0; // ".", ".." and the descriptor this count reads through
}

// Descriptors readers (or listers) may hold, one each, leaving the writer
// what it needs: one source (or directory), the splice pipe, the pool's
// directory, and a spare.
std::size_t fds_to_spare() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        return 0;
    }
    const std::size_t used = fds_open() + 5;
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > readers_cap + used) {
        return readers_cap;
    }
    return rl.rlim_cur > used ? static_cast<std::size_t>(rl.rlim_cur) - used : 0;
}

} // namespace

std::size_t readers_max(std::size_t count) {
    const std::size_t cpus = cpus_allowed();
    if (cpus < 2) {
        return 0;
    }
    // Beyond the CPUs, since a cold disk serves a deeper queue faster.
    const std::size_t wanted = std::min({readers_cap, 4 * (cpus - 1), count / entries_per_reader});
    // Counting the open descriptors lists a directory: only when it matters.
    return wanted == 0 ? 0 : std::min(wanted, fds_to_spare());
}

std::size_t readers_first(std::size_t count, std::size_t max) {
    return std::min(max, std::clamp<std::size_t>(count / entries_per_reader, 1, first_readers_max));
}

std::size_t listers_max() {
    const std::size_t cpus = cpus_allowed();
    if (cpus < 2) {
        return 0;
    }
    // Beyond the CPUs, as for readers: a cold disk lists faster for a deeper queue.
    return std::min({readers_cap, 4 * (cpus - 1), fds_to_spare()});
}

std::size_t lookers_max(std::size_t count) {
    const std::size_t wanted = count / statuses_per_looker;
    const std::size_t cpus = wanted == 0 ? 0 : cpus_allowed();
    if (cpus < 3) {
        return 0;
    }
    // A status is the CPU's work, not the disk's; past about two thirds of
    // the CPUs, more lookers slowed the writer's copy more than they helped.
    // Each holds a directory open: never more than the descriptors to spare.
    return std::min({wanted, 2 * cpus / 3, fds_to_spare()});
}
#endif
