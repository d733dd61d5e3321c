// Listing the source directory: one readdir pass, then a sort by bytes.
#include "listing.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <utility>

bool name_selected(std::string_view name, std::string_view extension) {
    if (name == "." || name == "..") {
        return false;
    }
    const std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && name.substr(dot) == extension;
}

namespace {

struct Span {
    std::size_t start;
    std::size_t len;
    unsigned char type;
};

} // namespace

int list_sources(DIR *dir, std::string_view extension, Listing &out) {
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
            spans.push_back({out.names.size(), name.size(), entry->d_type});
            out.names.append(name);
            out.names.push_back('\0');
        }
    }
    // Views are taken once `names` has stopped growing.
    out.entries.reserve(spans.size());
    for (const Span &s : spans) {
        out.entries.push_back({std::string_view(out.names.data() + s.start, s.len), s.type});
    }
    std::sort(out.entries.begin(), out.entries.end(),
              [](const ListedEntry &a, const ListedEntry &b) { return a.name < b.name; });
    return 0;
}
