// A source's link, and URLs and paths for the maps.
#include "map_url.hpp"

#include "map_text.hpp"
#include "vlq.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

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

// The scheme `url` starts with ("" for none), as written.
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

// Whether the scheme of `url` is `scheme` (given in lower case), in any case.
bool scheme_is(std::string_view url, std::string_view scheme) {
    return iequal(url_scheme(url), scheme);
}

// Appends `s` with each "%XX" decoded; false on a "%" without two hex digits.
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
    const bool absolute = path.starts_with("/");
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
    if (!dir.starts_with("/")) {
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
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t slash = rest.find('/');
        const std::string_view host = rest.substr(0, slash);
        if (slash == std::string_view::npos || (!host.empty() && !iequal(host, "localhost"))) {
            return "a file: URL on another host is not read";
        }
        rest.remove_prefix(slash);
    }
    if (!rest.starts_with("/")) {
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
    if (!path.starts_with("/")) {
        lexical_parts(cwd, false, parts);
    }
    lexical_parts(path, false, parts);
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
    if (!root.empty() && url_scheme(src).empty() && !src.starts_with("/")) {
        full = root;
        full += root.back() == '/' ? "" : "/";
    }
    full += src;
    std::string_view local = full;
    const bool file = scheme_is(full, "file") && local_path(full, local) == nullptr;
    if (!file && (!url_scheme(full).empty() || full.starts_with("//"))) {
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
    if (!path.starts_with("/")) {
        path.insert(0, map_dir);
    }
    file_url(place, cache, path, out);
    return true;
}

MapUrl map_url(std::string_view url, std::string_view joined, std::size_t max) {
    const std::string_view dir = joined.substr(0, joined.rfind('/') + 1);
    const std::string_view scheme = url_scheme(url);
    if (scheme.empty()) {
        if (url.starts_with("//")) {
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

namespace {

// ---- The link ----

bool space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Whether `s` (trimmed at its front) may still grow into a link: a prefix of
// one of the comment openings, or one of them followed by anything.
bool may_be_link(std::string_view s) {
    static constexpr std::string_view openings[] = {"//#", "//@", "/*#"};
    return std::any_of(std::begin(openings), std::end(openings), [s](std::string_view o) {
        const std::size_t n = std::min(s.size(), o.size());
        return s.substr(0, n) == o.substr(0, n);
    });
}

// The URL of `line` when it is a link; empty otherwise. The URL runs to the
// next white space.
std::string_view link_url(std::string_view line) {
    line = trim(line);
    const bool block = line.starts_with("/*#");
    if (!block && !line.starts_with("//#") && !line.starts_with("//@")) {
        return {};
    }
    line.remove_prefix(3);
    if (block) {
        if (line.size() < 2 || line.substr(line.size() - 2) != "*/") {
            return {};
        }
        line.remove_suffix(2);
    }
    // At least one blank between the opening and the name.
    if (line.empty() || (line[0] != ' ' && line[0] != '\t')) {
        return {};
    }
    line = trim(line);
    constexpr std::string_view key = "sourceMappingURL=";
    if (!line.starts_with(key)) {
        return {};
    }
    line.remove_prefix(key.size());
    const auto end = std::find_if(line.begin(), line.end(), space);
    const std::string_view url = line.substr(0, static_cast<std::size_t>(end - line.begin()));
    // Past the URL only white space (and the comment's end, taken off above).
    return trim(line.substr(url.size())).empty() ? url : std::string_view();
}

// What is kept of a line dropped for its length.
constexpr std::size_t head_max = 256;

// Bytes [p, end) of the current line, which has no line feed among them. A
// line of code is told apart by its first bytes, before any is copied.
void take_part(LinkTail &t, const char *p, const char *end) {
    t.blank = t.blank && std::all_of(p, end, space);
    if (!t.held || p == end) {
        return;
    }
    std::string_view now(p, static_cast<std::size_t>(end - p));
    if (!t.line.empty()) {
        t.line.append(now);
        now = t.line;
    }
    const std::string_view front = trim(now);
    const bool candidate = front.empty() || may_be_link(front);
    if (candidate && now.size() <= t.max) {
        if (t.line.empty()) {
            t.line.assign(now);
        }
        return;
    }
    if (candidate) {
        t.head.assign(now.substr(0, head_max));
    }
    t.held = false;
    t.line.clear();
}

// The current line is over: it becomes the last one unless it was blank.
void end_line(LinkTail &t) {
    if (!t.blank) {
        t.last.swap(t.line);
        t.last_head.swap(t.head);
    }
    t.line.clear();
    t.head.clear();
    t.blank = true;
    t.held = true;
}

} // namespace

// Only the last line of a piece that is not blank can matter: the lines
// before it are looked at no further than their line feeds.
void link_tail_feed(LinkTail &t, const char *p, std::size_t n) {
    const char *end = p + n;
    const auto *first = static_cast<const char *>(std::memchr(p, '\n', n));
    if (first == nullptr) {
        take_part(t, p, end);
        return;
    }
    take_part(t, p, first);
    end_line(t);
    const auto *last =
        static_cast<const char *>(memrchr(first, '\n', static_cast<std::size_t>(end - first)));
    // The complete lines after the first line feed, up to the last one.
    const char *q = last;
    while (q > first + 1 && space(q[-1])) {
        --q;
    }
    if (q > first + 1) {
        const auto *lf = static_cast<const char *>(
            memrchr(first + 1, '\n', static_cast<std::size_t>(q - (first + 1))));
        take_part(t, lf == nullptr ? first + 1 : lf + 1, q);
        end_line(t);
    }
    take_part(t, last + 1, end);
}

void link_tail_reset(LinkTail &t) {
    end_line(t);
    t.last.clear();
    t.last_head.clear();
}

std::string_view link_tail_url(LinkTail &t, bool &too_long) {
    end_line(t);
    too_long = !t.last_head.empty();
    return link_url(t.last);
}

std::string link_tail_too_long(const LinkTail &t) {
    constexpr std::string_view key = "sourceMappingURL=";
    const std::string_view head = t.last_head;
    const std::size_t at = head.find(key);
    const std::string_view url =
        at == std::string_view::npos ? std::string_view() : head.substr(at + key.size());
    return link_named(url) + (scheme_is(url, "data") ? ": larger than the limit for a map"
                                                     : ": a URL longer than the limit for a link");
}

std::string find_link(std::string_view text) {
    LinkTail t;
    t.max = text.size(); // all of it at hand: no line is too long
    link_tail_feed(t, text.data(), text.size());
    bool too_long = false;
    return std::string(link_tail_url(t, too_long));
}

std::string link_named(std::string_view url) {
    return scheme_is(url, "data") ? "data URL" : std::string(url.substr(0, 200));
}
