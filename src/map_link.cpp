// Finding a source's link to its map, and reading the URL in it.
#include "map_link.hpp"

#include "map_url.hpp"

#include <algorithm>
#include <cstring>

namespace {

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

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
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

// What is kept of a line dropped for its length.
constexpr std::size_t long_head_max = 256;

// Adds `n` bytes to the current line while it can be a link.
void hold(LinkTail &t, const char *p, std::size_t n) {
    if (!t.line_held || n == 0) {
        return;
    }
    t.line.append(p, n);
    const std::string_view front = trim(t.line);
    const bool candidate = front.empty() || may_be_link(front);
    if (!candidate || t.line.size() > t.max) {
        t.line_long = candidate;
        if (candidate) {
            t.long_head.assign(t.line, 0, long_head_max);
        }
        t.line_held = false;
        t.line.clear();
    }
}

// The current line is over: it becomes the last one unless it was blank.
void end_line(LinkTail &t) {
    if (!t.line_blank) {
        t.last_is_link = t.line_held;
        t.last_long = t.line_long;
        t.last.swap(t.line);
        t.last_long_head.swap(t.long_head);
    }
    t.long_head.clear();
    t.line.clear();
    t.line_blank = true;
    t.line_held = true;
    t.line_long = false;
}

} // namespace

std::string_view link_url(std::string_view line) {
    line = trim(line);
    const bool block = starts_with(line, "/*#");
    if (!block && !starts_with(line, "//#") && !starts_with(line, "//@")) {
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
    if (!starts_with(line, key)) {
        return {};
    }
    line.remove_prefix(key.size());
    const auto end = std::find_if(line.begin(), line.end(), space);
    const std::string_view url = line.substr(0, static_cast<std::size_t>(end - line.begin()));
    // Past the URL only white space (and the comment's end, taken off above).
    if (!trim(line.substr(url.size())).empty()) {
        return {};
    }
    return url;
}

std::string_view find_link(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 && space(text[end - 1])) {
        --end;
    }
    if (end == 0) {
        return {};
    }
    const std::size_t lf = text.rfind('\n', end - 1);
    const std::size_t start = lf == std::string_view::npos ? 0 : lf + 1;
    return link_url(text.substr(start, end - start));
}

namespace {

// Bytes [p, end) of the current line, which has no line feed among them.
void take_part(LinkTail &t, const char *p, const char *end) {
    for (const char *q = p; q < end && t.line_blank; ++q) {
        if (!space(*q)) {
            t.line_blank = false;
        }
    }
    // A line of code is told apart by its first bytes: only those are
    // copied before it is dropped.
    const auto len = static_cast<std::size_t>(end - p);
    const std::size_t first = std::min<std::size_t>(len, 64);
    hold(t, p, first);
    hold(t, p + first, len - first);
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
    t.line.clear();
    t.line_blank = true;
    t.line_held = true;
    t.line_long = false;
    t.last.clear();
    t.last_is_link = false;
    t.last_long = false;
    t.long_head.clear();
    t.last_long_head.clear();
}

std::string_view link_tail_url(LinkTail &t, bool &too_long) {
    end_line(t);
    too_long = t.last_long;
    return t.last_is_link ? link_url(t.last) : std::string_view();
}

std::string link_tail_too_long(const LinkTail &t) {
    constexpr std::string_view key = "sourceMappingURL=";
    const std::string_view head = t.last_long_head;
    const std::size_t at = head.find(key);
    const std::string_view url =
        at == std::string_view::npos ? std::string_view() : head.substr(at + key.size());
    if (scheme_is(url, "data")) {
        return "data URL: larger than the limit for a map";
    }
    return std::string(url.substr(0, 200)) + ": a URL longer than the limit for a link";
}
