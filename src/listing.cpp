// Listing the source directory: one readdir pass, then a sort by bytes.
#include "listing.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>

bool name_selected(std::string_view name, std::string_view extension) {
    if (name == "." || name == "..") {
        return false;
    }
    const std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && name.substr(dot) == extension;
}

std::string_view entry_path(const Listing &listing, const ListedEntry &e, std::string &scratch) {
    const std::string &dir = listing.dirs[e.dir].path;
    if (dir.empty()) {
        return entry_name(listing, e);
    }
    scratch.assign(dir);
    scratch.append(entry_name(listing, e));
    return scratch;
}

namespace {

// Whether `entry`, selected by its name, is left out by `exclude`. Only a
// pattern for directories alone needs to know what the entry is.
bool excluded_here(DIR *dir, const dirent &entry, const std::vector<ExcludePattern> &exclude) {
    bool is_dir = entry.d_type == DT_DIR;
    if (entry.d_type == DT_UNKNOWN && excludes_dirs_only(exclude)) {
        struct stat st {};
        is_dir =
            fstatat(dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    return excluded(exclude, entry.d_name, entry.d_name, is_dir);
}

} // namespace

int list_sources(DIR *dir, std::string_view extension, const std::vector<ExcludePattern> &exclude,
                 Listing &out) {
    struct stat st {};
    if (fstat(dirfd(dir), &st) != 0) {
        return -1;
    }
    out.dirs.push_back({"", st.st_dev, st.st_ino});
    for (;;) {
        errno = 0;
        const dirent *entry = readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) {
                return -1;
            }
            break;
        }
        const std::string_view name(entry->d_name);
        if (!name_selected(name, extension) ||
            (!exclude.empty() && excluded_here(dir, *entry, exclude))) {
            continue;
        }
        if (out.names.size() > UINT32_MAX - UINT16_MAX - 1) {
            errno = ENOMEM; // more names than an entry can point into
            return -1;
        }
        out.entries.push_back({entry->d_ino, static_cast<std::uint32_t>(out.names.size()), 0,
                               static_cast<std::uint16_t>(name.size()), entry->d_type});
        out.names.append(name);
        out.names.push_back('\0');
    }
    const char *names = out.names.data();
    std::sort(out.entries.begin(), out.entries.end(),
              [names](const ListedEntry &a, const ListedEntry &b) {
                  return std::string_view(names + a.name, a.name_len) <
                         std::string_view(names + b.name, b.name_len);
              });
    return 0;
}
