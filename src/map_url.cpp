// URLs and paths for the maps.
#include "map_url.hpp"

#include "map_text.hpp"
#include "vlq.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <utility>

namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    const char l = lower(c);
    return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
}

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

// Appends the components of `path` to `parts`, dropping "." and empty ones;
// ".." takes one back, as a URL resolver does. Past the start a ".." is
// kept when `relative`, and dropped (at the root) otherwise.
template <typename Part>
void lexical_parts(std::string_view path, bool relative, std::vector<Part> &parts) {
    std::size_t i = 0;
    while (i <= path.size()) {
        const std::size_t j = std::min(path.find('/', i), path.size());
        const std::string_view part = path.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty() && std::string_view(parts.back()) != "..") {
                parts.pop_back();
            } else if (relative) {
                parts.emplace_back(part);
            }
        } else if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        i = j + 1;
    }
}

// `path` normal lexically; a relative path stays relative, keeping the ".."
// it starts with.
std::string lexical_path(std::string_view path) {
    const bool absolute = starts_with(path, "/");
    std::vector<std::string_view> parts;
    lexical_parts(path, !absolute, parts);
    std::string out = absolute ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        out += k > 0 ? "/" : "";
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

// The URL path from the directory `map_dir` (absolute components) to
// directory `dir`, ending in "/" unless it is the map's own.
std::string relative_dir(const MapPlace &place, std::string_view dir) {
    // Views into `cwd` and `dir`: a directory of many components costs no
    // allocation for each.
    std::vector<std::string_view> parts;
    if (!starts_with(dir, "/")) {
        lexical_parts(place.cwd, false, parts);
    }
    lexical_parts(dir, false, parts);
    const std::vector<std::string> &map_dir = place.map_dir;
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

// The path that the file: URL `url` names on this host, in `path`; null, or
// why it names none.
const char *local_path(std::string_view url, std::string_view &path) {
    std::string_view rest = url.substr(5);
    if (starts_with(rest, "//")) {
        rest.remove_prefix(2);
        const std::size_t slash = rest.find('/');
        const std::string_view host = rest.substr(0, slash);
        if (slash == std::string_view::npos || (!host.empty() && !iequal(host, "localhost"))) {
            return "a file: URL on another host is not read";
        }
        rest.remove_prefix(slash);
    }
    if (!starts_with(rest, "/")) {
        return "a file: URL without an absolute path";
    }
    path = rest;
    return nullptr;
}

MapUrl refused(std::string why) { return {MapUrlKind::refused, std::move(why)}; }

// A path to read: percent-decoded, with no NUL byte, normal lexically.
MapUrl file_path(std::string_view dir, std::string_view url_path) {
    std::string decoded;
    url_path = url_path.substr(0, std::min(url_path.find('?'), url_path.find('#')));
    if (!percent_decode(url_path, decoded)) {
        return refused("bad percent-encoding in the URL");
    }
    if (decoded.empty() || decoded.find('\0') != std::string::npos) {
        return refused("the URL names no file");
    }
    if (decoded[0] != '/') {
        decoded.insert(0, dir);
    }
    return {MapUrlKind::file, lexical_path(decoded)};
}

MapUrl data_url(std::string_view url, std::size_t max) {
    const std::size_t comma = url.find(',');
    if (comma == std::string_view::npos) {
        return refused("a data URL without a comma");
    }
    std::string_view type = url.substr(5, comma - 5);
    const std::string_view payload = url.substr(comma + 1);
    const bool base64 = type.size() >= 7 && iequal(type.substr(type.size() - 7), ";base64");
    if (base64) {
        type.remove_suffix(7);
    }
    const std::size_t semi = type.find(';');
    const std::string_view media = type.substr(0, semi);
    const std::string_view params = semi == std::string_view::npos ? "" : type.substr(semi + 1);
    if (!iequal(media, "application/json") ||
        (!params.empty() && !iequal(params, "charset=utf-8"))) {
        return refused("a data URL that is not application/json");
    }
    if ((base64 ? payload.size() / 4 * 3 : payload.size() / 3) > max) {
        return refused("larger than the limit for a map");
    }
    std::string json;
    if (base64 ? !base64_decode(payload, json) : !percent_decode(payload, json)) {
        return refused(base64 ? "bad base64 in the data URL" : "bad percent-encoding in the URL");
    }
    if (json.size() > max) {
        return refused("larger than the limit for a map");
    }
    return {MapUrlKind::data, std::move(json)};
}

} // namespace

std::string_view url_scheme(std::string_view url) {
    for (std::size_t i = 0; i < url.size(); ++i) {
        const char c = lower(url[i]);
        if (c == ':' && i > 0) {
            return url.substr(0, i);
        }
        const bool alpha = c >= 'a' && c <= 'z';
        if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) {
            return {};
        }
    }
    return {};
}

bool scheme_is(std::string_view url, std::string_view scheme) {
    return iequal(url_scheme(url), scheme);
}

bool percent_decode(std::string_view s, std::string &out) {
    out.reserve(out.size() + s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            // Up to the next escape at once.
            const std::size_t next = std::min(s.find('%', i), s.size());
            out.append(s.substr(i, next - i));
            i = next - 1;
            continue;
        }
        const int hi = i + 2 < s.size() ? hex_value(s[i + 1]) : -1;
        const int lo = hi >= 0 ? hex_value(s[i + 2]) : -1;
        if (lo < 0) {
            return false;
        }
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return true;
}

void url_escape(std::string &out, std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    // Most names need nothing escaped: they are copied whole.
    const auto plain = [](char ch) { return url_plain(static_cast<unsigned char>(ch), false); };
    const auto first =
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

void absolute_parts(const std::string &cwd, std::string_view path,
                    std::vector<std::string> &parts) {
    parts.clear();
    if (!starts_with(path, "/")) {
        lexical_parts(cwd, false, parts);
    }
    lexical_parts(path, false, parts);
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

void file_url(const MapPlace &place, DirCache &cache, std::string_view path, std::string &out) {
    const std::size_t cut = path.rfind('/') + 1; // 0 where there is no slash
    const std::string_view dir = path.substr(0, cut);
    if (!cache.set || cache.dir != dir) {
        cache.dir.assign(dir);
        cache.rel = relative_dir(place, dir);
        cache.set = true;
    }
    out = cache.rel;
    url_escape(out, path.substr(cut));
}

bool source_url(const MapPlace &place, DirCache &cache, std::string_view map_dir,
                std::string_view root, std::string_view src, std::string &out) {
    std::string full;
    if (!root.empty() && url_scheme(src).empty() && !starts_with(src, "/")) {
        full = root;
        full += root.back() == '/' ? "" : "/";
    }
    full += src;
    std::string_view local = full;
    const bool file = scheme_is(full, "file") && local_path(full, local) == nullptr;
    if (!file && (!url_scheme(full).empty() || starts_with(full, "//"))) {
        out.clear();
        json_escape(out, full); // another kind of URL: nothing to resolve
        return true;
    }
    std::string path;
    if (!percent_decode(local, path)) {
        path.assign(local);
    }
    if (path.find('\0') != std::string::npos) {
        return false;
    }
    if (!starts_with(path, "/")) {
        path.insert(0, map_dir);
    }
    file_url(place, cache, path, out);
    return true;
}

MapUrl map_url(std::string_view url, std::string_view joined, std::size_t max) {
    const std::string_view dir = joined.substr(0, joined.rfind('/') + 1);
    const std::string_view scheme = url_scheme(url);
    if (scheme.empty()) {
        if (starts_with(url, "//")) {
            return refused("a URL on another host is not read");
        }
        return file_path(dir, url);
    }
    if (iequal(scheme, "data")) {
        return data_url(url, max);
    }
    if (iequal(scheme, "file")) {
        std::string_view path;
        if (const char *why = local_path(url, path)) {
            return refused(why);
        }
        return file_path({}, path);
    }
    return refused("a " + std::string(scheme) + ": URL is not read");
}
