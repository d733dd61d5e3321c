#include "replace_file.hpp"

#include "fopenmkdir.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>
#include <utility>

namespace {

std::string temp_name(const std::string &target, unsigned attempt) {
    std::uint64_t r = 0;
    if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
        timespec ts{};
        (void)clock_gettime(CLOCK_REALTIME, &ts);
        r = static_cast<std::uint64_t>(ts.tv_nsec) ^ (static_cast<std::uint64_t>(getpid()) << 32U) ^
            attempt;
    }
    char suffix[24];
    (void)std::snprintf(suffix, sizeof suffix, ".tmp%016llx", static_cast<unsigned long long>(r));
    return target + suffix;
}

// O_EXCL: never follows a link someone left under the name, never shares a
// file with another run.
int create(const std::string &name) {
    return open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

// Makes the directories before the last "/" of `path`; false where there
// are none to make or they cannot be made.
bool make_parent(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    return slash != std::string::npos && slash != 0 && mkdir_p(path.substr(0, slash).c_str()) == 0;
}

} // namespace

void replace_abandon(Replacement &r) {
    if (r.fd >= 0) {
        close(r.fd);
        r.fd = -1;
    }
    if (!r.temp.empty()) {
        (void)unlink(r.temp.c_str());
        r.temp.clear();
    }
}

Replacement::~Replacement() { replace_abandon(*this); }

int replace_begin(Replacement &r, const std::string &target, bool make_parents) {
    replace_abandon(r);
    r.target = target;
    bool made_parent = !make_parents;
    for (unsigned attempt = 0;; ++attempt) {
        std::string name = temp_name(target, attempt);
        r.fd = create(name);
        if (r.fd >= 0) {
            r.temp = std::move(name);
            return 0;
        }
        if (errno == ENOENT && !made_parent) {
            made_parent = true;
            if (!make_parent(target)) {
                return -1; // mkdir's cause, or ENOENT where there is nothing to make
            }
        } else if (errno != EEXIST || attempt >= 100) {
            return -1;
        }
    }
}

int replace_commit(Replacement &r) {
    const int fd = std::exchange(r.fd, -1);
    if (close(fd) != 0 || std::rename(r.temp.c_str(), r.target.c_str()) != 0) {
        const int err = errno;
        replace_abandon(r);
        errno = err;
        return -1;
    }
    r.temp.clear();
    return 0;
}
