// Finding a source's link to its map.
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

// The URL of `line` when it is a link; empty otherwise. The URL runs to the
// next white space.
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
    if (scheme_is(url, "data")) {
        return "data URL: larger than the limit for a map";
    }
    return std::string(url.substr(0, 200)) + ": a URL longer than the limit for a link";
}

std::string find_link(std::string_view text) {
    LinkTail t;
    t.max = text.size(); // all of it at hand: no line is too long
    link_tail_feed(t, text.data(), text.size());
    bool too_long = false;
    return std::string(link_tail_url(t, too_long));
}
