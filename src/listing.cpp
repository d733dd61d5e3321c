// Listing the source directory: one readdir pass, then a sort by bytes.
#include "listing.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <sys/stat.h>
#include <utility>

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
        return e.name;
    }
    scratch.assign(dir);
    scratch.append(e.name);
    return scratch;
}

namespace {

struct Span {
    std::size_t start;
    std::size_t len;
    ino_t ino;
    unsigned char type;
};

} // namespace

int list_sources(DIR *dir, std::string_view extension, Listing &out) {
    struct stat st {};
    if (fstat(dirfd(dir), &st) != 0) {
        return -1;
    }
    out.dirs.push_back({"", st.st_dev, st.st_ino});
    std::vector<Span> spans;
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
        if (name_selected(name, extension)) {
            spans.push_back({out.names.size(), name.size(), entry->d_ino, entry->d_type});
            out.names.append(name);
            out.names.push_back('\0');
        }
    }
    // Views are taken once `names` has stopped growing.
    out.entries.reserve(spans.size());
    for (const Span &s : spans) {
        out.entries.push_back(
            {std::string_view(out.names.data() + s.start, s.len), s.ino, 0, s.type});
    }
    std::sort(out.entries.begin(), out.entries.end(),
              [](const ListedEntry &a, const ListedEntry &b) { return a.name < b.name; });
    return 0;
}
