// Owns the source map: each source's text JSON-escaped and checked as UTF-8
// while it streams into a temporary file beside the bundle, the mappings and
// the sources' paths relative to the map kept in memory, and the rename that
// makes the finished map visible.
#include "source_map.hpp"

#include "fd_io.hpp"
#include "map_paths.hpp"
#include "map_text.hpp"
#include "message.hpp"
#include "replace_file.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// The map is written in blocks of this size.
constexpr std::size_t out_cap = std::size_t{1} << 20;

// A stretch of the mappings: its text, then `next_lines` more lines of the
// same source, each ";AACA" (the line after the last, column 0). Most lines
// are such, so the mappings take memory by the source, not by the line.
struct Mappings {
    std::string text;
    std::size_t next_lines = 0;
};

} // namespace

struct SourceMap {
    std::string map_path;
    Replacement file;      // the temporary file, once the first header has come
    std::string file_json; // the bundle's base name, ready for a JSON string
    std::string trailer;
    std::string cwd;
    std::vector<std::string> map_dir; // the map's directory, absolute and lexically normal
    int err = 0;                      // the first failure's cause; nothing is written after it
    std::unique_ptr<char[]> out;
    std::size_t out_len = 0;
    off_t flushed = 0; // bytes of the temporary file written so far
    // The entry of sourcesContent being written.
    bool entry_open = false;
    bool text = false; // its bytes so far are valid UTF-8, so they are being written
    off_t entry_start = 0;
    Utf8 utf8;
    // What stays in memory: small next to the sources' text.
    std::vector<Mappings> mappings;
    std::string sources; // the "sources" array's items
    long count = 0;      // sources so far
    long line = 0;       // the current source's line
    bool line_start = false;
    long prev_index = 0;
    long prev_line = 0;
    // The last directory part of a joined path, and its path from the map.
    bool dir_cached = false;
    std::string dir_key;
    std::string dir_rel;
};

namespace {

void flush_out(SourceMap &m) {
    if (m.err == 0 && write_all(m.file.fd, m.out.get(), m.out_len) != 0) {
        m.err = errno;
    }
    m.flushed += static_cast<off_t>(m.out_len);
    m.out_len = 0;
}

void put(SourceMap &m, const char *p, std::size_t n) {
    if (n > out_cap - m.out_len) {
        flush_out(m);
        if (n > out_cap) {
            if (m.err == 0 && write_all(m.file.fd, p, n) != 0) {
                m.err = errno;
            }
            m.flushed += static_cast<off_t>(n);
            return;
        }
    }
    std::memcpy(m.out.get() + m.out_len, p, n);
    m.out_len += n;
}

void put(SourceMap &m, std::string_view s) { put(m, s.data(), s.size()); }

// Writes `p` escaped into the entry; false where it is not valid UTF-8.
bool put_text(SourceMap &m, const unsigned char *p, std::size_t n) {
    constexpr std::size_t piece_min = 4096; // input bytes worth a pass
    while (n > 0) {
        if ((out_cap - m.out_len) / 6 < piece_min) {
            flush_out(m);
        }
        const std::size_t take = std::min(n, (out_cap - m.out_len) / 6);
        char *o = escape_text(m.utf8, p, take, m.out.get() + m.out_len);
        if (o == nullptr) {
            return false;
        }
        m.out_len = static_cast<std::size_t>(o - m.out.get());
        p += take;
        n -= take;
    }
    return true;
}

// The entry's text is not valid UTF-8: it becomes null, in place of all of
// its bytes written so far.
void drop_text(SourceMap &m) {
    if (m.entry_start >= m.flushed) {
        m.out_len = static_cast<std::size_t>(m.entry_start - m.flushed);
    } else {
        if (m.err == 0 && (ftruncate(m.file.fd, m.entry_start) != 0 ||
                           lseek(m.file.fd, m.entry_start, SEEK_SET) < 0)) {
            m.err = errno;
        }
        m.flushed = m.entry_start;
        m.out_len = 0;
    }
    put(m, "null");
    m.text = false;
}

void open_entry(SourceMap &m) {
    if (m.count > 0) {
        put(m, ",");
    }
    m.entry_start = m.flushed + static_cast<off_t>(m.out_len);
    put(m, "\"");
    m.entry_open = true;
    m.text = true;
    m.utf8 = Utf8{};
}

void close_entry(SourceMap &m) {
    if (!m.entry_open) {
        return;
    }
    if (m.text && m.utf8.need > 0) {
        drop_text(m); // the text ends inside a sequence
    }
    if (m.text) {
        put(m, "\"");
    }
    m.entry_open = false;
}

void put_vlq(std::string &s, long v) {
    static constexpr char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned long u =
        v < 0 ? (static_cast<unsigned long>(-v) << 1U) | 1U : static_cast<unsigned long>(v) << 1U;
    do {
        unsigned long digit = u & 31U;
        u >>= 5U;
        if (u != 0) {
            digit |= 32U; // more digits follow
        }
        s.push_back(digits[digit]);
    } while (u != 0);
}

// Where text is added to the mappings.
std::string &mapping_text(SourceMap &m) {
    if (m.mappings.empty() || m.mappings.back().next_lines > 0) {
        m.mappings.emplace_back();
    }
    return m.mappings.back().text;
}

// Column 0 of the current bundle line comes from the current source line.
void add_segment(SourceMap &m) {
    const long index = m.count - 1;
    std::string &text = mapping_text(m);
    text.push_back('A');
    put_vlq(text, index - m.prev_index);
    put_vlq(text, m.line - m.prev_line);
    text.push_back('A');
    m.prev_index = index;
    m.prev_line = m.line;
}

// A source line begins at the source's first byte and after each line feed
// that more bytes follow; every line feed ends a bundle line.
void count_lines(SourceMap &m, const char *p, std::size_t n) {
    if (m.line_start) {
        add_segment(m);
        m.line_start = false;
    }
    const char *end = p + n;
    while (const void *lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
        ++m.line;
        p = static_cast<const char *>(lf) + 1;
        if (p == end) {
            mapping_text(m).push_back(';');
            m.line_start = true;
            return;
        }
        // The line start counted above is the last segment so far.
        ++m.mappings.back().next_lines;
        m.prev_line = m.line;
    }
}

void add_source(SourceMap &m, std::string_view joined) {
    const std::size_t slash = joined.rfind('/');
    const std::size_t cut = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view dir = joined.substr(0, cut);
    const std::string_view name = joined.substr(cut);
    if (!m.dir_cached || m.dir_key != dir) {
        m.dir_key.assign(dir);
        m.dir_rel = relative_dir(m.cwd, m.map_dir, dir);
        m.dir_cached = true;
    }
    if (m.count > 0) {
        m.sources.push_back(',');
    }
    m.sources.push_back('"');
    m.sources += m.dir_rel;
    url_escape(m.sources, name); // escaped for URLs, so nothing is left to escape for JSON
    m.sources.push_back('"');
}

// Creates the temporary file, mode 0666 less the umask like the bundle, and
// starts the JSON. sourcesContent comes first, streamed as the bundle is;
// the small arrays follow once they are complete.
int start_file(SourceMap &m) {
    if (replace_begin(m.file, m.map_path, false) != 0) {
        m.err = errno;
        return -1;
    }
    m.out = std::make_unique_for_overwrite<char[]>(out_cap);
    put(m, R"({"version":3,"file":")");
    put(m, m.file_json);
    put(m, R"(","sourcesContent":[)");
    return 0;
}

void finish_file(SourceMap &m) {
    close_entry(m);
    put(m, R"(],"sources":[)");
    put(m, m.sources);
    put(m, R"(],"names":[],"mappings":")");
    for (const Mappings &stretch : m.mappings) {
        put(m, stretch.text);
        for (std::size_t i = 0; i < stretch.next_lines; ++i) {
            put(m, ";AACA");
        }
    }
    put(m, "\"}\n");
    flush_out(m);
}

} // namespace

void SourceMapDelete::operator()(SourceMap *map) const { delete map; }

bool map_extension_ok(const char *extension) {
    const std::string_view e(extension);
    if (e == ".js" || e == ".mjs" || e == ".cjs" || e == ".css") {
        return true;
    }
    (void)std::fprintf(stderr,
                       "[mervolt] a source map is written for .js, .mjs, .cjs and .css "
                       "bundles, not for %s\n",
                       extension);
    return false;
}

bool map_name_ok(std::string_view name) {
    if (utf8_valid(name)) {
        return true;
    }
    report_cause("cannot map", name, "the name is not valid UTF-8");
    return false;
}

SourceMapPtr map_new(const char *bundle_path, const char *extension) {
    SourceMapPtr m(new SourceMap);
    m->map_path = std::string(bundle_path) + ".map";
    const std::string_view bundle(bundle_path);
    const std::size_t slash = bundle.rfind('/');
    const std::string_view base =
        slash == std::string_view::npos ? bundle : bundle.substr(slash + 1);
    std::string url;
    url_escape(url, base);
    if (utf8_valid(base)) {
        json_escape(m->file_json, base);
    } else {
        m->file_json = url;
    }
    m->trailer = std::string_view(extension) == ".css" ? "\n/*# sourceMappingURL=" + url + ".map */"
                                                       : "\n//# sourceMappingURL=" + url + ".map";
    if (current_dir(m->cwd) != 0) {
        m->err = errno;
    }
    absolute_parts(m->cwd, bundle, m->map_dir);
    if (!m->map_dir.empty()) {
        m->map_dir.pop_back();
    }
    return m;
}

void map_header(SourceMap &map, std::string_view joined) {
    if (map.err != 0 || (map.file.fd < 0 && start_file(map) != 0)) {
        return;
    }
    close_entry(map);
    open_entry(map);
    add_source(map, joined);
    ++map.count;
    // The header's own line feeds: its first ends the line before it.
    const auto lfs = static_cast<std::size_t>(std::count(joined.begin(), joined.end(), '\n'));
    mapping_text(map).append(2 + lfs, ';');
    map.line = 0;
    map.line_start = true;
}

void map_bytes(SourceMap &map, const char *p, std::size_t n) {
    if (map.err != 0 || !map.entry_open || n == 0) {
        return;
    }
    count_lines(map, p, n);
    if (map.text && !put_text(map, reinterpret_cast<const unsigned char *>(p), n)) {
        drop_text(map);
    }
}

std::string map_trailer(const SourceMap &map) { return map.trailer; }

int map_write(SourceMap &map) {
    if (map.err == 0 && (map.file.fd >= 0 || start_file(map) == 0)) {
        finish_file(map);
    }
    if (map.err == 0 && replace_commit(map.file) != 0) {
        map.err = errno;
    }
    if (map.err != 0) {
        report_error("cannot write map", map.map_path, map.err);
        replace_abandon(map.file);
        return -1;
    }
    return 0;
}
