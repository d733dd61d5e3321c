// Relative, percent-escaped source paths for the map.
#include "map_paths.hpp"

#include "map_text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <utility>

namespace {

// Bytes a URL takes as they are; `%XX` for the others, so that no consumer
// reads a `#`, `?`, `%`, `\` or `:` of a file name as part of the URL's syntax,
// or drops a control byte. Bytes of valid UTF-8 stay when `keep_high`.
bool url_plain(unsigned char c, bool keep_high) {
    if (c >= 0x80) {
        return keep_high;
    }
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return c != 0 &&
           std::string_view("-._~!$&'()+,;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

} // namespace

void url_escape(std::string &out, std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    // Most names need nothing escaped: they are copied whole.
    const auto plain = [](char ch) { return url_plain(static_cast<unsigned char>(ch), false); };
    const std::size_t first =
        static_cast<std::size_t>(std::find_if_not(s.begin(), s.end(), plain) - s.begin());
    out.append(s.substr(0, first));
    s.remove_prefix(first);
    const bool keep_high = !s.empty() && utf8_valid(s);
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (url_plain(c, keep_high)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
}

namespace {

// Appends the components of `path` to `parts`, resolving "." and ".."
// lexically, as a URL resolver does.
template <typename Part> void normalize(std::string_view path, std::vector<Part> &parts) {
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) {
            j = path.size();
        }
        const std::string_view part = path.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        i = j + 1;
    }
}

} // namespace

void absolute_parts(const std::string &cwd, std::string_view path,
                    std::vector<std::string> &parts) {
    parts.clear();
    if (path.empty() || path[0] != '/') {
        normalize(cwd, parts);
    }
    normalize(path, parts);
}

std::string relative_dir(const std::string &cwd, const std::vector<std::string> &map_dir,
                         std::string_view dir) {
    // Views into `cwd` and `dir`: a directory of many components costs no
    // allocation for each.
    std::vector<std::string_view> parts;
    if (dir.empty() || dir[0] != '/') {
        normalize(cwd, parts);
    }
    normalize(dir, parts);
    std::size_t common = 0;
    while (common < parts.size() && common < map_dir.size() && parts[common] == map_dir[common]) {
        ++common;
    }
    std::string rel;
    for (std::size_t i = common; i < map_dir.size(); ++i) {
        rel += "../";
    }
    for (std::size_t i = common; i < parts.size(); ++i) {
        url_escape(rel, parts[i]);
        rel += '/';
    }
    return rel;
}

int current_dir(std::string &out) {
    std::string buf(256, '\0');
    while (getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) {
            return -1;
        }
        buf.resize(buf.size() * 2);
    }
    buf.resize(std::strlen(buf.c_str()));
    out = std::move(buf);
    return 0;
}
