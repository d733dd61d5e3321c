// The file system and mount table checks behind listing_answers.
#include "local_tree.hpp"

#include "platform.hpp"

#if !MERVOLT_LINUX
// The host's listing gives no inode, and WASI tells no file system: each
// file is asked.
bool listing_answers(int /*dirfd*/) { return false; }
#else
#include "fd_io.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <linux/magic.h>
#include <string>
#include <string_view>
#include <sys/statfs.h>
#include <unistd.h>

namespace {

// Local disk file systems, and tmpfs: each gives a regular file's inode in
// its directory entries and reads short only at the end of a file.
bool local_fs(int dirfd) {
    struct statfs fs {};
    if (fstatfs(dirfd, &fs) != 0) {
        return false;
    }
    switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC: // ext2, ext3 and ext4 share it
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
        return true;
    default:
        return false;
    }
}

// Past this the mount table is not read, and each file is asked.
constexpr std::size_t mount_table_max = std::size_t{4} << 20;

// A mount point as the mount table writes it, with its octal escapes
// (\040 for a space, and so on) undone.
std::string unescape(std::string_view field) {
    std::string out;
    for (std::size_t k = 0; k < field.size(); ++k) {
        const bool octal = field[k] == '\\' && k + 3 < field.size() && field[k + 1] >= '0' &&
                           field[k + 1] <= '3' && field[k + 2] >= '0' && field[k + 2] <= '7' &&
                           field[k + 3] >= '0' && field[k + 3] <= '7';
        if (octal) {
            out.push_back(static_cast<char>((field[k + 1] - '0') * 64 + (field[k + 2] - '0') * 8 +
                                            (field[k + 3] - '0')));
            k += 3;
        } else {
            out.push_back(field[k]);
        }
    }
    return out;
}

// The mount point of one line of /proc/self/mountinfo: its fifth field.
std::string_view mount_point(std::string_view line) {
    std::size_t at = 0;
    for (int field = 0; field < 4; ++field) {
        at = line.find(' ', at);
        if (at == std::string_view::npos) {
            return {};
        }
        ++at;
    }
    return line.substr(at, line.find(' ', at) - at);
}

// Whether anything is mounted strictly below the directory at `dir`.
bool mount_below(const std::string &dir, const std::string &table) {
    const std::string prefix = dir == "/" ? dir : dir + "/";
    for (std::size_t at = 0; at < table.size();) {
        std::size_t end = table.find('\n', at);
        if (end == std::string::npos) {
            end = table.size();
        }
        const std::string point =
            unescape(mount_point(std::string_view(table).substr(at, end - at)));
        if (point.size() > prefix.size() && point.compare(0, prefix.size(), prefix) == 0) {
            return true;
        }
        at = end + 1;
    }
    return false;
}

} // namespace

bool listing_answers(int dirfd) {
    if (!local_fs(dirfd)) {
        return false;
    }
    char link[32];
    (void)std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    char dir[PATH_MAX];
    const ssize_t n = readlink(link, dir, sizeof dir);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof dir || dir[0] != '/') {
        return false; // unreachable from the root, or no /proc: ask each file
    }
    const std::string path(dir, static_cast<std::size_t>(n));
    if (path.ends_with(" (deleted)")) {
        return false;
    }
    const Fd table_fd(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    std::string table;
    if (table_fd.fd < 0 || read_all(table_fd.fd, mount_table_max, table) != 0) {
        return false;
    }
    return !mount_below(path, table);
}
#endif
