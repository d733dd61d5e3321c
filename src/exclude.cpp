// The patterns, read as .gitignore lines and matched as git matches them:
// the whole path or the name, a literal start compared first, the rest by
// a wildcard matcher that keeps "*" within one level and lets "**" cross.
#include "exclude.hpp"

#include "fd_io.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iterator>

namespace {

// A wildcard match's outcomes; the aborts end the tries of the "*" above.
enum class Wild : signed char { match, no, abort_all, abort_to_star_star };

bool is_special(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

// Whether `c` is of the class named by the `len` bytes at `s` ("alpha"...);
// `known` false when no class has that name.
bool in_class(const char *s, std::size_t len, unsigned char c, bool &known) {
    struct Class {
        std::string_view name;
        int (*is)(int);
    };
    static constexpr Class classes[] = {
        {"alnum", isalnum}, {"alpha", isalpha}, {"blank", isblank}, {"cntrl", iscntrl},
        {"digit", isdigit}, {"graph", isgraph}, {"lower", islower}, {"print", isprint},
        {"punct", ispunct}, {"space", isspace}, {"upper", isupper}, {"xdigit", isxdigit},
    };
    const std::string_view name(s, len);
    const Class *k = std::find_if(std::begin(classes), std::end(classes),
                                  [name](const Class &k) { return k.name == name; });
    known = k != std::end(classes);
    return known && k->is(c) != 0;
}

// What a "[:class:]" at `p` (on its "[", a ":" next) is to the byte `t`:
// `p` is left on the "]" that ends it. Where no ":]" ends it, the "[" is a
// plain member (`plain`), and `p` stays on it.
enum class Member : unsigned char { no, yes, plain, bad };

Member class_member(const unsigned char *&p, unsigned char t) {
    const unsigned char *s = p + 2;
    const unsigned char *end = s;
    while (*end != 0 && *end != ']') {
        ++end;
    }
    if (*end == 0) {
        return Member::bad;
    }
    if (end - s < 1 || end[-1] != ':') {
        return Member::plain;
    }
    bool known = false;
    const bool in = in_class(reinterpret_cast<const char *>(s),
                             static_cast<std::size_t>(end - s - 1), t, known);
    if (!known) {
        return Member::bad;
    }
    p = end;
    return in ? Member::yes : Member::no;
}

// One member of a "[...]" at `p` against `t`, `p` left on its last byte;
// `prev` is the byte a "-" after it starts a range from (0: none). False
// where the pattern is malformed.
bool member(const unsigned char *&p, unsigned char &prev, unsigned char t, bool &matched) {
    unsigned char c = *p;
    if (c == 0) {
        return false;
    }
    if (c == '\\') {
        c = *++p;
        matched = matched || (c != 0 && t == c);
    } else if (c == '-' && prev != 0 && p[1] != 0 && p[1] != ']') {
        c = *++p;
        if (c == '\\') {
            c = *++p;
        }
        matched = matched || (c != 0 && t <= c && t >= prev);
        prev = 0; // a range is no start of another
        return c != 0;
    } else if (c == '[' && p[1] == ':') {
        const Member m = class_member(p, t);
        matched = matched || m == Member::yes || (m == Member::plain && t == '[');
        c = m == Member::plain ? '[' : 0;
        if (m == Member::bad) {
            return false;
        }
    } else {
        matched = matched || t == c;
    }
    prev = c;
    return c != 0 || *p != 0;
}

// "[...]" at `p` (past its "[") against the byte `t`; `p` is left on its
// "]". Never matches a "/".
Wild bracket(const unsigned char *&p, unsigned char t) {
    const bool negated = *p == '!' || *p == '^';
    if (negated) {
        ++p;
    }
    unsigned char prev = 0;
    bool matched = false;
    do {
        if (!member(p, prev, t, matched)) {
            return Wild::abort_all;
        }
    } while (*++p != ']');
    return matched == negated || t == '/' ? Wild::no : Wild::match;
}

Wild wild(const unsigned char *p, const unsigned char *t);

// Moves `p` from a "*" past the run of "*" it starts; whether that run may
// match "/" too: a "**" between slashes or the pattern's ends (`start` is
// where this try's pattern began).
bool star_run(const unsigned char *start, const unsigned char *&p) {
    const bool bounded = p == start || p[-1] == '/';
    if (*++p != '*') {
        return false;
    }
    while (*++p == '*') {
    }
    return bounded && (*p == 0 || *p == '/' || (p[0] == '\\' && p[1] == '/'));
}

// The rest of the pattern, `p`, tried at each place of `t` that the star may
// reach.
Wild star_tries(const unsigned char *p, const unsigned char *t, bool cross) {
    for (unsigned char c = *t; c != 0; c = *++t) {
        if (!is_special(static_cast<char>(*p))) {
            // The text up to the next byte the pattern holds is the star's.
            while ((c = *t) != 0 && (cross || c != '/') && c != *p) {
                ++t;
            }
            if (c != *p) {
                return Wild::no;
            }
        }
        const Wild w = wild(p, t);
        if (w != Wild::no) {
            if (!cross || w != Wild::abort_to_star_star) {
                return w;
            }
        } else if (!cross && c == '/') {
            return Wild::abort_to_star_star;
        }
    }
    return Wild::abort_all;
}

// "*" or "**" at `p`, against `t`. Where one "*" ends at a "/", `t` is moved
// to the text's next "/" and the caller goes on from there (`go_on`).
Wild star(const unsigned char *start, const unsigned char *&p, const unsigned char *&t,
          bool &go_on) {
    go_on = false;
    const bool cross = star_run(start, p);
    // "**/" may match no directory at all.
    if (cross && p[0] == '/' && wild(p + 1, t) == Wild::match) {
        return Wild::match;
    }
    if (*p == 0) {
        return cross || std::strchr(reinterpret_cast<const char *>(t), '/') == nullptr ? Wild::match
                                                                                       : Wild::no;
    }
    if (!cross && *p == '/') {
        const char *slash = std::strchr(reinterpret_cast<const char *>(t), '/');
        if (slash == nullptr) {
            return Wild::no;
        }
        t = reinterpret_cast<const unsigned char *>(slash);
        go_on = true;
        return Wild::match;
    }
    return star_tries(p, t, cross);
}

// The text byte `c` against the pattern byte at `p`, neither "*" nor "[";
// a "\" takes the byte after it as it stands (a last one matches nothing).
bool one_byte(const unsigned char *&p, unsigned char c) {
    if (*p == '\\') {
        ++p;
        return c == *p;
    }
    return *p == '?' ? c != '/' : c == *p;
}

Wild wild(const unsigned char *p, const unsigned char *t) {
    const unsigned char *start = p;
    for (; *p != 0; ++p, ++t) {
        if (*t == 0 && *p != '*') {
            return Wild::abort_all;
        }
        if (*p == '*') {
            bool go_on = false;
            const Wild w = star(start, p, t, go_on);
            if (!go_on) {
                return w;
            }
        } else if (*p == '[') {
            const unsigned char c = *t;
            const Wild w = bracket(++p, c);
            if (w != Wild::match) {
                return w;
            }
        } else if (!one_byte(p, *t)) {
            return Wild::no;
        }
    }
    return *t != 0 ? Wild::no : Wild::match;
}

bool wild_match(const char *pattern, const char *text) {
    return wild(reinterpret_cast<const unsigned char *>(pattern),
                reinterpret_cast<const unsigned char *>(text)) == Wild::match;
}

bool ends_with(std::string_view s, std::string_view end) {
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// git's rule: trailing spaces go, but not one escaped by "\".
std::string_view trim_trailing_spaces(std::string_view line) {
    std::size_t keep = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ' ') {
            continue;
        }
        if (line[i] == '\\' && ++i == line.size()) {
            return line; // a last "\" escapes nothing: nothing is dropped
        }
        keep = i + 1;
    }
    return line.substr(0, keep);
}

bool match_name(const ExcludePattern &p, std::string_view name) {
    switch (p.kind) {
    case GlobKind::literal:
        return name == p.glob;
    case GlobKind::suffix:
        return ends_with(name, std::string_view(p.glob).substr(1));
    case GlobKind::depth:
    case GlobKind::glob:
        break;
    }
    return wild_match(p.glob.c_str(), name.data());
}

// As git matches a path: its literal start compared as bytes, the rest by
// the wildcard matcher from there (where a "**" right after the literal
// start counts as a leading one, as in git).
bool match_path(const ExcludePattern &p, std::string_view path) {
    if (p.kind == GlobKind::depth) {
        const std::string_view rest = std::string_view(p.glob).substr(3);
        return path == rest || (path.size() > rest.size() && ends_with(path, rest) &&
                                path[path.size() - rest.size() - 1] == '/');
    }
    if (p.literal > path.size() || path.compare(0, p.literal, p.glob, 0, p.literal) != 0) {
        return false;
    }
    if (p.literal == p.glob.size()) {
        return path.size() == p.literal;
    }
    return wild_match(p.glob.c_str() + p.literal, path.data() + p.literal);
}

} // namespace

ExcludePattern pattern_parse(std::string_view line, bool negatable) {
    ExcludePattern p{};
    line = trim_trailing_spaces(line);
    p.negative = negatable && !line.empty() && line.front() == '!';
    if (p.negative) {
        line.remove_prefix(1);
    }
    p.dir_only = !line.empty() && line.back() == '/';
    if (p.dir_only) {
        line.remove_suffix(1);
    }
    p.anchored = line.find('/') != std::string_view::npos;
    if (p.anchored && line.front() == '/') {
        line.remove_prefix(1);
    }
    p.glob.assign(line);
    p.literal = std::find_if(p.glob.begin(), p.glob.end(), is_special) - p.glob.begin();
    p.kind = p.literal == p.glob.size() ? GlobKind::literal : GlobKind::glob;
    if (!p.anchored && p.literal == 0 && p.glob.size() > 1 && p.glob[0] == '*' &&
        std::none_of(p.glob.begin() + 1, p.glob.end(), is_special)) {
        p.kind = GlobKind::suffix;
    }
    if (p.anchored && p.glob.size() > 3 && p.glob.starts_with("**/") &&
        std::none_of(p.glob.begin() + 3, p.glob.end(), is_special)) {
        p.kind = GlobKind::depth;
    }
    return p;
}

bool pattern_matches(const ExcludePattern &p, std::string_view path, std::string_view name,
                     bool is_dir) {
    if (p.dir_only && !is_dir) {
        return false;
    }
    return p.anchored ? match_path(p, path) : match_name(p, name);
}

std::size_t last_match(const std::vector<ExcludePattern> &patterns, std::string_view path,
                       std::string_view name, bool is_dir) {
    for (std::size_t i = patterns.size(); i-- > 0;) {
        if (pattern_matches(patterns[i], path, name, is_dir)) {
            return i;
        }
    }
    return no_pattern;
}

bool patterns_anchored(const std::vector<ExcludePattern> &patterns) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [](const ExcludePattern &p) { return p.anchored; });
}

bool patterns_dirs_only(const std::vector<ExcludePattern> &patterns) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [](const ExcludePattern &p) { return p.dir_only; });
}

void patterns_from_text(std::string_view text, std::vector<ExcludePattern> &out) {
    constexpr std::string_view bom = "\xef\xbb\xbf";
    if (text.starts_with(bom)) {
        text.remove_prefix(bom.size());
    }
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        ExcludePattern p = pattern_parse(line, true);
        if (!p.glob.empty()) {
            out.push_back(std::move(p));
        }
    }
}

int exclude_file_read(const char *path, std::string &text) {
    const Fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.fd < 0) {
        return -1;
    }
    text.clear();
    return read_all(fd.fd, exclude_file_max, text);
}
