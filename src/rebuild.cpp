#include "rebuild.hpp"

#include "platform.hpp"
#include "walk.hpp"

#include <algorithm>
#include <dirent.h>
#include <string_view>
#include <unordered_map>

namespace {

// The files written since, each by its name and its whole path: an entry
// is looked for by its name first, which spares building the path of every
// entry.
struct Edited {
    std::string_view name;
    std::string_view path;
};

std::vector<Edited> edited_names(const std::vector<std::string> &edited) {
    std::vector<Edited> out(edited.size());
    std::transform(edited.begin(), edited.end(), out.begin(), [](const std::string &path) {
        return Edited{std::string_view(path).substr(last_separator(path) + 1), path};
    });
    return out;
}

bool is_edited(const Listing &l, const ListedEntry &e, const std::vector<Edited> &edited,
               std::string &scratch) {
    const std::string_view name = entry_name(l, e);
    return std::any_of(edited.begin(), edited.end(), [&](const Edited &x) {
        return x.name == name && entry_path(l, e, scratch) == x.path;
    });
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

// Still the same regular file: the name's inode has not changed.
bool same_file(const ListedEntry &now, ino_t was) { return now.type == DT_REG && now.ino == was; }

std::vector<Stretch> kept_by_path(const LastBuild &last, const Listing &now) {
    const std::unordered_map<std::string, Kept> by_path = stretches_by_path(last);
    std::vector<Stretch> out(now.entries.size());
    std::string scratch;
    for (std::size_t i = 0; i < now.entries.size(); ++i) {
        const ListedEntry &e = now.entries[i];
        const auto at = by_path.find(std::string(entry_path(now, e, scratch)));
        if (at != by_path.end() && same_file(e, at->second.ino)) {
            out[i] = at->second.stretch;
        }
    }
    return out;
}

// The byte order of the paths of `a` in `x` and `b` in `y`, each its
// directory's path and its name, compared without joining them.
int compare_paths(const Listing &x, const ListedEntry &a, const Listing &y, const ListedEntry &b) {
    const std::string_view a_dir = x.dirs[a.dir].path;
    const std::string_view b_dir = y.dirs[b.dir].path;
    const std::string_view a_name = entry_name(x, a);
    const std::string_view b_name = entry_name(y, b);
    const std::size_t a_len = a_dir.size() + a_name.size();
    const std::size_t b_len = b_dir.size() + b_name.size();
    const auto at = [](std::string_view dir, std::string_view name, std::size_t k) {
        return static_cast<unsigned char>(k < dir.size() ? dir[k] : name[k - dir.size()]);
    };
    std::size_t k = 0;
    if (a_dir.compare(b_dir) == 0) {
        k = a_dir.size(); // most neighbours share their directory
    }
    for (; k < a_len && k < b_len; ++k) {
        const int c = at(a_dir, a_name, k) - at(b_dir, b_name, k);
        if (c != 0) {
            return c;
        }
    }
    return a_len < b_len ? -1 : (a_len > b_len ? 1 : 0);
}

// Both listings in the byte order of their paths: one pass over the two.
std::vector<Stretch> kept_in_order(const LastBuild &last, const Listing &now) {
    const Listing &was = *last.listing;
    std::vector<Stretch> out(now.entries.size());
    std::size_t i = 0;
    for (std::size_t j = 0; j < now.entries.size() && i < was.entries.size();) {
        const ListedEntry &e = now.entries[j];
        if (e.type == dir_failed || was.entries[i].type == dir_failed) {
            i += was.entries[i].type == dir_failed ? 1 : 0;
            j += e.type == dir_failed ? 1 : 0;
            continue; // stands for a directory: no path of its own to match
        }
        const int c = compare_paths(was, was.entries[i], now, e);
        if (c == 0 && i < last.stretches.size() && same_file(e, was.entries[i].ino)) {
            out[j] = last.stretches[i];
        }
        i += c <= 0 ? 1 : 0;
        j += c >= 0 ? 1 : 0;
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
                                    const Changes &changes, bool path_order) {
    std::vector<Stretch> out;
    if (last.listing.get() == &now) {
        out = last.stretches;
    } else if (path_order) {
        out = kept_in_order(last, now);
    } else {
        out = kept_by_path(last, now);
    }
    out.resize(now.entries.size());
    if (changes.edited.empty()) {
        return out;
    }
    const std::vector<Edited> edited = edited_names(changes.edited);
    std::string scratch;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i].at >= 0 && is_edited(now, now.entries[i], edited, scratch)) {
            out[i] = Stretch{};
        }
    }
    return out;
}
