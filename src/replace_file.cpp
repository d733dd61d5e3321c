#include "replace_file.hpp"

#include "fopenmkdir.hpp"
#include "platform.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// A temporary name is the target's, then these, then as many hex digits.
constexpr std::string_view temp_mark = ".tmp";
constexpr std::size_t temp_digits = 16; // a 64-bit number's, in lower case

} // namespace

std::string replace_temp_name(const std::string &target, unsigned attempt) {
    const std::uint64_t r = random_bits(attempt);
    char digits[temp_digits + 1];
    (void)std::snprintf(digits, sizeof digits, "%0*llx", static_cast<int>(temp_digits),
                        static_cast<unsigned long long>(r));
    std::string name = target;
    name.append(temp_mark);
    name.append(digits);
    return name;
}

bool replace_is_temp_name(std::string_view target, std::string_view name) {
    if (name.size() != target.size() + temp_mark.size() + temp_digits ||
        !name.starts_with(target) || name.substr(target.size(), temp_mark.size()) != temp_mark) {
        return false;
    }
    const std::string_view digits = name.substr(target.size() + temp_mark.size());
    return std::all_of(digits.begin(), digits.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

namespace {

// O_EXCL: never follows a link someone left under the name, never shares a
// file with another run. The host is told first (temp_begin), so that a
// signal that ends the run removes it.
int create(const std::string &name) {
    if (temp_begin(name) != 0) {
        return -1;
    }
    const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        temp_end(name);
        errno = err;
    }
    return fd;
}

std::string dir_of(const std::string &path) {
    const std::size_t slash = last_separator(path);
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the directories before the last "/" of `path`; false where there
// are none to make or they cannot be made.
bool make_parent(const std::string &path) {
    const std::size_t slash = last_separator(path);
    return slash != std::string::npos && slash != 0 && mkdir_p(path.substr(0, slash).c_str()) == 0;
}

int begin_named(Replacement &r, bool made_parent) {
    for (unsigned attempt = 0;; ++attempt) {
        std::string name = replace_temp_name(r.target, attempt);
        r.fd = create(name);
        if (r.fd >= 0) {
            r.temp = std::move(name);
            return 0;
        }
        if (errno == ENOENT && !made_parent) {
            made_parent = true;
            if (!make_parent(r.target)) {
                return -1; // mkdir's cause, or ENOENT where there is nothing to make
            }
        } else if (errno != EEXIST || attempt >= 100) {
            return -1;
        }
    }
}

#if MERVOLT_LINUX
// An unnamed file in `dir`; -1 where the filesystem has none to give, or
// the directory is missing (errno says which).
int create_unnamed(const std::string &dir) {
    return open(dir.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
}

// Gives the unnamed file a temporary name beside the target, through
// /proc where it is mounted, else by its descriptor (which needs the right
// to open any file by handle, as root has).
int name_unnamed(Replacement &r) {
    char proc[64];
    (void)std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", r.fd);
    for (unsigned attempt = 0;; ++attempt) {
        std::string name = replace_temp_name(r.target, attempt);
        if (linkat(AT_FDCWD, proc, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
            (errno == ENOENT && linkat(r.fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0)) {
            r.temp = std::move(name);
            return 0;
        }
        if (errno != EEXIST || attempt >= 100) {
            return -1;
        }
    }
}

// Puts `temp` in the place of `target` by exchanging the two, where the
// file system can and there is a target: a rename over an existing file
// makes ext4 (with auto_da_alloc) and btrfs start writing the new one out
// at once, an exchange does not. The old file, now under the temporary
// name, is then removed. Returns 0, or -1 with errno set (EINVAL, ENOSYS,
// EOPNOTSUPP: no exchange here; ENOENT: no target yet) and both as they
// were.
int exchange(const std::string &temp, const std::string &target) {
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
        return -1;
    }
    if (unlink(temp.c_str()) != 0 && errno == EISDIR) {
        // The target was a directory, over which a rename fails: so here.
        (void)renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE);
        errno = EISDIR;
        return -1;
    }
    return 0;
}

#else
// WASI has no unnamed files: every temporary file is a named one.
int create_unnamed(const std::string & /*dir*/) {
    errno = EOPNOTSUPP;
    return -1;
}

int name_unnamed(Replacement & /*r*/) {
    errno = EOPNOTSUPP;
    return -1;
}

// WASI has no exchange: the rename puts every file in place.
int exchange(const std::string & /*temp*/, const std::string & /*target*/) {
    errno = EOPNOTSUPP;
    return -1;
}
#endif

// Gives the temporary file its final mode: the one of the regular file it
// replaces, with its owner where the process may set it, or a new file's.
int give_mode(const Replacement &r) {
    struct stat old {};
    if (lstat(r.target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        return keep_owner_and_mode(r.fd, old);
    }
    return give_new_file_mode(r.fd);
}

// The temporary file in the target's place: exchanged with it, or renamed
// over it where no exchange can be had (a missing target included, where
// the rename is what puts a file there whole).
int put_in_place(const Replacement &r) {
    if (exchange(r.temp, r.target) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != ENOENT) {
        return -1;
    }
    return std::rename(r.temp.c_str(), r.target.c_str());
}

} // namespace

void replace_abandon(Replacement &r) {
    if (r.fd >= 0) {
        close(r.fd);
        r.fd = -1;
    }
    if (!r.temp.empty()) {
        (void)unlink(r.temp.c_str());
        temp_end(r.temp);
        r.temp.clear();
    }
    r.dir.clear();
}

Replacement::~Replacement() { replace_abandon(*this); }

int replace_begin(Replacement &r, const std::string &target, bool make_parents) {
    replace_abandon(r);
    r.target = target;
    const std::string dir = dir_of(target);
    r.fd = create_unnamed(dir);
    if (r.fd < 0 && errno == ENOENT && make_parents) {
        if (!make_parent(target)) {
            return -1;
        }
        r.fd = create_unnamed(dir);
    }
    if (r.fd >= 0) {
        r.dir = dir;
        return 0;
    }
    return begin_named(r, !make_parents);
}

// An unnamed file gets a temporary name first and is then put in place as a
// named one is: linking it over the target is not possible (linkat never
// replaces a name), and a rename or an exchange needs a name to move.
int replace_commit(Replacement &r) {
    if (give_mode(r) != 0 || (!r.dir.empty() && name_unnamed(r) != 0)) {
        const int err = errno;
        replace_abandon(r);
        errno = err;
        return -1;
    }
    const int fd = std::exchange(r.fd, -1);
    if (close(fd) != 0 || put_in_place(r) != 0) {
        const int err = errno;
        replace_abandon(r);
        errno = err;
        return -1;
    }
    temp_end(r.temp);
    r.temp.clear();
    r.dir.clear();
    return 0;
}
