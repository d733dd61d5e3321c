#include "rebuild.hpp"

#include <dirent.h>
#include <string_view>
#include <unordered_map>

namespace {

// The last component of `path`: an edited file is looked for by its name
// first, which spares building the path of every entry.
std::string_view base_name(std::string_view path) {
    return path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
}

bool is_edited(const Listing &l, const ListedEntry &e, const std::vector<std::string> &edited,
               std::string &scratch) {
    const std::string_view name = entry_name(l, e);
    for (const std::string &path : edited) {
        if (base_name(path) == name && entry_path(l, e, scratch) == path) {
            return true;
        }
    }
    return false;
}

// A stretch of the last bundle, and the inode its source had then.
struct Kept {
    Stretch stretch;
    ino_t ino;
};

// The stretches of the last listing by path, for a listing made again.
std::unordered_map<std::string, Kept> stretches_by_path(const LastBuild &last) {
    std::unordered_map<std::string, Kept> out;
    const Listing &l = *last.listing;
    out.reserve(l.entries.size());
    std::string scratch;
    for (std::size_t i = 0; i < l.entries.size() && i < last.stretches.size(); ++i) {
        if (last.stretches[i].at >= 0) {
            out.emplace(entry_path(l, l.entries[i], scratch),
                        Kept{last.stretches[i], l.entries[i].ino});
        }
    }
    return out;
}

} // namespace

bool bundle_unchanged(const BundleState &was, const struct stat &st) {
    return was.size >= 0 && S_ISREG(st.st_mode) && st.st_dev == was.dev && st.st_ino == was.ino &&
           st.st_size == was.size && st.st_mtim.tv_sec == was.mtime.tv_sec &&
           st.st_mtim.tv_nsec == was.mtime.tv_nsec;
}

BundleState bundle_state(const struct stat &st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

std::vector<Stretch> stretches_kept(const LastBuild &last, const Listing &now,
                                    const Changes &changes) {
    const std::vector<std::string> &edited = changes.edited;
    std::vector<Stretch> out;
    if (last.listing.get() == &now) {
        out = last.stretches;
    } else {
        const std::unordered_map<std::string, Kept> by_path = stretches_by_path(last);
        out.resize(now.entries.size());
        std::string scratch;
        for (std::size_t i = 0; i < now.entries.size(); ++i) {
            // Still the same regular file: the name's inode has not changed.
            const ListedEntry &e = now.entries[i];
            const auto at = by_path.find(std::string(entry_path(now, e, scratch)));
            if (at != by_path.end() && e.type == DT_REG && at->second.ino == e.ino) {
                out[i] = at->second.stretch;
            }
        }
    }
    out.resize(now.entries.size());
    std::string scratch;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i].at >= 0 && is_edited(now, now.entries[i], edited, scratch)) {
            out[i] = Stretch{};
        }
    }
    return out;
}
