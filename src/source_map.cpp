// Owns the source map: each source's text JSON-escaped and checked as UTF-8
// while it streams into a temporary file beside the bundle; the sources'
// own maps composed in; the mappings spilled to a second temporary file
// once they outgrow a block, so memory stays flat; the sources and names
// kept in memory; and the rename that makes the finished map visible, or
// the base64 of it for the bundle's last line.
#include "source_map.hpp"

#include "base64.hpp"
#include "fd_io.hpp"
#include "map_compose.hpp"
#include "map_link.hpp"
#include "map_text.hpp"
#include "map_url.hpp"
#include "message.hpp"
#include "replace_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// The map is written in blocks of this size, and the mappings are kept in
// memory up to it.
constexpr std::size_t out_cap = std::size_t{1} << 20;
// An inline map is read back this much at a time: a multiple of 3, so each
// piece of base64 stands on its own.
constexpr std::size_t inline_piece = 3 * (std::size_t{1} << 18);

// A temporary file that the map's text streams into, through the block.
struct Sink {
    Replacement file;
    off_t flushed = 0; // bytes written to it so far
};

// Where an original's entry of sourcesContent lies in the map, and what
// takes its place when its content comes later: the bytes of a bundled file
// at the same path, or the first content that another map gives for it.
struct Original {
    off_t at = 0;
    off_t end = 0;
    off_t late_at = -1; // in the late file; -1: the entry stays as written
    off_t late_end = 0;
    bool has_content = false; // nothing later takes its place
};

} // namespace

struct SourceMap {
    std::unique_ptr<char[]> out;
    std::size_t out_len = 0;
    Sink main;             // the map itself, once the first header has come
    Sink late;             // contents that belong to entries written before them
    Sink *to = &main;      // where the block goes
    off_t entry_start = 0; // where the entry of sourcesContent being written starts
    std::string map_path;
    std::string file_json; // the bundle's base name, ready for a JSON string
    std::string trailer;
    std::string trailer_end;
    MapPlace place;
    Replacement spill; // the mappings that did not stay in memory, if any did not
    std::unordered_map<std::size_t, Original> originals; // by source index
    // The source whose header came last, until its end.
    std::string joined;
    std::size_t lfs = 0;   // its line feeds so far
    std::size_t bytes = 0; // its bytes so far
    LinkTail tail;
    // What stays in memory: small next to the sources' text.
    MapIndex index;
    MapText mappings; // the mappings after what was spilled
    // What those hold, counted as they come: the bytes of the first
    // `held_count` stretches, which no longer grow, are `held_done`.
    std::size_t held_done = 0;
    std::size_t held_count = 0;
    DirCache dirs;
    std::string source_text; // a bundled file's entry of sources
    // The original whose place the current source's text takes, if any.
    std::optional<std::size_t> late_index;
    // Reading an inline map back.
    std::unique_ptr<char[]> inline_in;
    std::string inline_out;
    off_t inline_at = 0; // how far the temporary file has been read back
    MapKind kind = MapKind::file;
    int err = 0; // the first failure's cause; nothing is written after it
    Utf8 utf8;
    bool entry_open = false; // an entry of sourcesContent is being written
    bool text = false;       // its bytes so far are valid UTF-8, so they are being written
    bool in_source = false;
    bool ends_lf = false;  // the source's last byte so far is a line feed
    bool tracking = false; // its link is looked for in its bytes
    bool finished = false; // the JSON is complete in the temporary file
};

namespace {

void flush_out(SourceMap &m) {
    if (m.err == 0 && write_all(m.to->file.fd, m.out.get(), m.out_len) != 0) {
        m.err = errno;
    }
    m.to->flushed += static_cast<off_t>(m.out_len);
    m.out_len = 0;
}

// Where the next byte goes in the current sink.
off_t here(const SourceMap &m) { return m.to->flushed + static_cast<off_t>(m.out_len); }

// Sends what follows to `sink`, creating the late file when first needed.
void switch_to(SourceMap &m, Sink &sink) {
    if (m.to == &sink) {
        return;
    }
    flush_out(m);
    if (m.err == 0 && sink.file.fd < 0 && replace_begin(sink.file, m.map_path, false) != 0) {
        m.err = errno;
    }
    m.to = &sink;
}

void put(SourceMap &m, const char *p, std::size_t n) {
    if (n > out_cap - m.out_len) {
        flush_out(m);
        if (n > out_cap) {
            if (m.err == 0 && write_all(m.to->file.fd, p, n) != 0) {
                m.err = errno;
            }
            m.to->flushed += static_cast<off_t>(n);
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

// Takes the temporary file back to `at`, dropping what was written after it.
void cut_back(SourceMap &m, off_t at) {
    Sink &sink = *m.to;
    if (at >= sink.flushed) {
        m.out_len = static_cast<std::size_t>(at - sink.flushed);
        return;
    }
    if (m.err == 0 && (ftruncate(sink.file.fd, at) != 0 || lseek(sink.file.fd, at, SEEK_SET) < 0)) {
        m.err = errno;
    }
    sink.flushed = at;
    m.out_len = 0;
}

// Whether the entry being written goes before the others: it is the first,
// and not one written late to take an earlier entry's place.
bool entry_first(const SourceMap &m) { return m.index.source_count == 0 || m.late_index; }

// The entry's text is not valid UTF-8: it becomes null, in place of all of
// its bytes written so far.
void drop_text(SourceMap &m) {
    cut_back(m, m.entry_start);
    if (!entry_first(m)) {
        put(m, ",");
    }
    put(m, "null");
    m.text = false;
}

// Starts the next entry of sourcesContent; entries are numbered as the
// sources are, so the next one is number source_count, unless it takes the
// place of an original's, in the late file.
void open_entry(SourceMap &m) {
    switch_to(m, m.late_index ? m.late : m.main);
    m.entry_start = here(m);
    if (!entry_first(m)) {
        put(m, ",");
    }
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

std::size_t count_lf(const char *p, std::size_t n) {
    std::size_t lfs = 0;
    const char *end = p + n;
    while (const void *lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
        ++lfs;
        p = static_cast<const char *>(lf) + 1;
    }
    return lfs;
}

// Writes the mappings held in memory, expanded, through `put_piece`, and
// empties them.
template <typename Put> void expand_mappings(SourceMap &m, Put put_piece) {
    for (const Stretch &stretch : m.mappings) {
        put_piece(stretch.text);
        for (std::size_t i = 0; i < stretch.repeats; ++i) {
            put_piece(";AACA");
        }
    }
    m.mappings.clear();
}

// The bytes the mappings hold in memory, all stretches together: only the
// last can have grown since the last count.
std::size_t mappings_held(SourceMap &m) {
    while (m.held_count + 1 < m.mappings.size()) {
        m.held_done += sizeof(Stretch) + m.mappings[m.held_count++].text.size();
    }
    return m.held_done + sizeof(Stretch) + m.mappings.back().text.size();
}

// Keeps the mappings in memory to a block, however many stretches hold
// them; the rest goes to the spill file.
void spill_mappings(SourceMap &m) {
    if (m.mappings.empty() || mappings_held(m) < out_cap || m.err != 0) {
        return;
    }
    m.held_done = 0;
    m.held_count = 0;
    if (m.spill.fd < 0 && replace_begin(m.spill, m.map_path + ".mappings", false) != 0) {
        m.err = errno;
        return;
    }
    std::string block;
    const auto write_block = [&m, &block] {
        if (m.err == 0 && write_all(m.spill.fd, block.data(), block.size()) != 0) {
            m.err = errno;
        }
        block.clear();
    };
    expand_mappings(m, [&](std::string_view piece) {
        if (block.size() + piece.size() > out_cap) {
            write_block();
        }
        if (piece.size() > out_cap) {
            block.assign(piece);
            write_block();
        } else {
            block.append(piece);
        }
    });
    write_block();
}

// The path of `joined` from the map, in a buffer reused from source to source.
const std::string &file_source(SourceMap &m, std::string_view joined) {
    file_url(m.place, m.dirs, joined, m.source_text);
    return m.source_text;
}

// The original that a map named at the path of the bundled file `joined`,
// if one did: the file's text takes the place of its entry. Looked up only
// once a map has named any original.
std::optional<std::size_t> taken_original(SourceMap &m, std::string_view joined) {
    if (m.originals.empty()) {
        return std::nullopt;
    }
    const std::optional<std::size_t> index = index_of(m.index, file_source(m, joined));
    if (!index || m.originals.find(*index) == m.originals.end()) {
        return std::nullopt;
    }
    return index;
}

// The source is mapped to itself: its text, as streamed, is its content.
void end_as_file(SourceMap &m) {
    close_entry(m);
    if (m.late_index) {
        Original &o = m.originals[*m.late_index];
        o.late_at = m.entry_start;
        o.late_end = here(m);
        o.has_content = true;
        switch_to(m, m.main);
    }
    const std::size_t index = index_file(m.index, file_source(m, m.joined));
    const std::size_t starts = (m.bytes > 0 ? 1 : 0) + m.lfs - (m.ends_lf ? 1 : 0);
    self_mappings(m.index, index, starts, m.ends_lf, m.mappings);
}

// Writes an original's content, or null, as the next JSON value.
void put_content(SourceMap &m, const std::optional<std::string> &content) {
    if (!content) {
        put(m, "null");
        return;
    }
    put(m, "\"");
    m.utf8 = Utf8{};
    // The parser checked it as UTF-8 already.
    (void)put_text(m, reinterpret_cast<const unsigned char *>(content->data()), content->size());
    put(m, "\"");
}

// The originals new to the bundle take the next entries, where they lie
// is kept.
void put_fresh(SourceMap &m, const InputMap &in, std::size_t first,
               const std::vector<std::size_t> &fresh) {
    for (std::size_t k = 0; k < fresh.size(); ++k) {
        if (first + k > 0) {
            put(m, ",");
        }
        Original &o = m.originals[first + k];
        o.at = here(m);
        put_content(m, in.contents[fresh[k]]);
        o.end = here(m);
        o.has_content = in.contents[fresh[k]].has_value();
    }
}

// An original met before without its content takes the first that a map
// gives for it, written late; a bundled file's bytes are never replaced.
void put_late_contents(SourceMap &m, const InputMap &in, const std::vector<std::size_t> &at) {
    for (std::size_t i = 0; i < at.size(); ++i) {
        if (!in.contents[i]) {
            continue;
        }
        const auto o = m.originals.find(at[i]);
        if (o == m.originals.end() || o->second.has_content) {
            continue;
        }
        switch_to(m, m.late);
        o->second.late_at = here(m);
        put_content(m, in.contents[i]);
        o->second.late_end = here(m);
        o->second.has_content = true;
    }
    switch_to(m, m.main);
}

// The source is mapped through its own map: its text gives way to the
// originals' contents, those new to the bundle, in the order of their indices.
void end_as_composed(SourceMap &m, const InputMap &in) {
    if (m.entry_open) {
        cut_back(m, m.entry_start);
        m.entry_open = false;
    }
    switch_to(m, m.main);
    std::vector<std::size_t> fresh;
    std::vector<std::size_t> at;
    const std::size_t first = m.index.source_count;
    compose_mappings(m.index, in, m.lfs, text_tail(m.mappings), fresh, at);
    put_fresh(m, in, first, fresh);
    put_late_contents(m, in, at);
}

// The map of a source that no reader loaded: found in its bytes, or
// deferred by its reader to be read here, where nothing else is held.
LinkedMap load_here(SourceMap &m, const LinkedMap *ahead) {
    if (ahead != nullptr) {
        return load_linked_map(m.place, m.joined, ahead->url, m.lfs, m.ends_lf, input_map_held_max);
    }
    bool too_long = false;
    const std::string url(link_tail_url(m.tail, too_long));
    if (!url.empty()) {
        return load_linked_map(m.place, m.joined, url, m.lfs, m.ends_lf, input_map_held_max);
    }
    LinkedMap none;
    if (too_long) {
        none.state = LinkState::unusable;
        none.why = link_tail_too_long(m.tail);
    }
    return none;
}

void end_linked(SourceMap &m, const LinkedMap &linked, MapEnd &end);

// Ends the source whose header came last, as map_source_end does.
void end_source(SourceMap &m, const LinkedMap *ahead, MapEnd &end) {
    end = MapEnd{};
    if (!m.in_source) {
        return;
    }
    m.in_source = false;
    if (ahead == nullptr || ahead->state == LinkState::deferred) {
        const LinkedMap loaded = load_here(m, ahead);
        end_linked(m, loaded, end);
    } else {
        end_linked(m, *ahead, end);
    }
}

// Ends the source with what came of its link, `linked`.
void end_linked(SourceMap &m, const LinkedMap &linked, MapEnd &end) {
    end.read = linked.read_path;
    end.sought = linked.sought_path;
    if (linked.state == LinkState::unusable) {
        end.why = linked.why;
    }
    if (m.err == 0 && linked.state == LinkState::usable) {
        end_as_composed(m, linked.map);
    } else {
        end_as_file(m);
    }
    spill_mappings(m);
}

// Creates the temporary file, mode 0666 less the umask like the bundle, and
// starts the JSON. sourcesContent comes first, streamed as the bundle is;
// the small arrays follow once they are complete.
int start_file(SourceMap &m) {
    if (replace_begin(m.main.file, m.map_path, false) != 0) {
        m.err = errno;
        return -1;
    }
    m.out = std::make_unique_for_overwrite<char[]>(out_cap);
    put(m, R"({"version":3,"file":")");
    put(m, m.file_json);
    put(m, R"(","sourcesContent":[)");
    return 0;
}

// Reads up to `n` bytes of `fd` at `at`; the count, or -1 with errno set.
ssize_t read_at(int fd, char *p, std::size_t n, off_t at) {
    for (;;) {
        const ssize_t got = pread(fd, p, n, at);
        if (got >= 0 || errno != EINTR) {
            return got;
        }
    }
}

// The spilled mappings, copied into the map.
void put_spilled(SourceMap &m) {
    if (m.spill.fd < 0 || m.err != 0) {
        return;
    }
    flush_out(m);
    for (off_t at = 0;;) {
        const ssize_t n = read_at(m.spill.fd, m.out.get(), out_cap, at);
        if (n < 0) {
            m.err = errno;
            return;
        }
        if (n == 0) {
            break;
        }
        at += n;
        m.out_len = static_cast<std::size_t>(n);
        flush_out(m);
    }
    replace_abandon(m.spill);
}

void finish_file(SourceMap &m) {
    MapEnd end;
    end_source(m, nullptr, end);
    put(m, R"(],"sources":[)");
    put(m, m.index.sources);
    put(m, R"(],"names":[)");
    put(m, m.index.names);
    put(m, R"(],"mappings":")");
    put_spilled(m);
    expand_mappings(m, [&m](std::string_view piece) { put(m, piece); });
    const std::string ignored = ignore_list(m.index);
    if (ignored.empty()) {
        put(m, "\"}\n");
    } else {
        put(m, R"(","ignoreList":[)");
        put(m, ignored);
        put(m, R"(],"x_google_ignoreList":[)");
        put(m, ignored);
        put(m, "]}\n");
    }
    flush_out(m);
}

// Copies `n` bytes of `from` at `at` to the end of `to`, through the block.
void copy_range(SourceMap &m, int from, off_t at, off_t n, int to) {
    while (n > 0 && m.err == 0) {
        const auto want = static_cast<std::size_t>(std::min<off_t>(n, out_cap));
        const ssize_t got = read_at(from, m.out.get(), want, at);
        if (got <= 0) {
            m.err = got < 0 ? errno : EIO; // the file is shorter than we wrote it
            return;
        }
        if (write_all(to, m.out.get(), static_cast<std::size_t>(got)) != 0) {
            m.err = errno;
            return;
        }
        at += got;
        n -= got;
    }
}

// The entries whose content came late take their places: the map is copied
// once into a new temporary file with each spliced in.
void splice_late(SourceMap &m) {
    std::vector<const Original *> late;
    for (const auto &[index, o] : m.originals) {
        if (o.late_at >= 0) {
            late.push_back(&o);
        }
    }
    if (late.empty() || m.err != 0) {
        return;
    }
    std::sort(late.begin(), late.end(),
              [](const Original *a, const Original *b) { return a->at < b->at; });
    Replacement spliced;
    if (replace_begin(spliced, m.map_path, false) != 0) {
        m.err = errno;
        return;
    }
    off_t at = 0;
    for (const Original *o : late) {
        copy_range(m, m.main.file.fd, at, o->at - at, spliced.fd);
        copy_range(m, m.late.file.fd, o->late_at, o->late_end - o->late_at, spliced.fd);
        at = o->end;
    }
    copy_range(m, m.main.file.fd, at, m.main.flushed - at, spliced.fd);
    replace_swap(m.main.file, spliced); // the old one goes with `spliced`
    replace_abandon(m.late.file);
}

// Finishes the map into its temporary file, once; false after a failure.
bool finish(SourceMap &m) {
    if (m.err == 0 && m.main.file.fd < 0 && start_file(m) != 0) {
        return false;
    }
    if (m.err == 0 && !m.finished) {
        finish_file(m);
        splice_late(m);
        m.finished = true;
    }
    return m.err == 0;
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

SourceMapPtr map_new(const char *bundle_path, const char *extension, MapKind kind) {
    SourceMapPtr m(new SourceMap);
    m->map_path = std::string(bundle_path) + ".map";
    m->kind = kind;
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
    const bool css = std::string_view(extension) == ".css";
    const std::string target =
        kind == MapKind::inline_url ? "data:application/json;base64," : url + ".map";
    m->trailer = (css ? "\n/*# sourceMappingURL=" : "\n//# sourceMappingURL=") + target;
    if (css) {
        // A file map's trailer is whole; an inline one closes after the base64.
        (kind == MapKind::inline_url ? m->trailer_end : m->trailer) += " */";
    }
    if (current_dir(m->place.cwd) != 0) {
        m->err = errno;
    }
    absolute_parts(m->place.cwd, bundle, m->place.map_dir);
    if (!m->place.map_dir.empty()) {
        m->place.map_dir.pop_back();
    }
    m->tail.max = input_map_max / 3 * 4 + 4096; // a data URL of the largest map, and its words
    return m;
}

const MapPlace &map_place(const SourceMap &map) { return map.place; }

void map_header(SourceMap &map, std::string_view joined, const LinkedMap *ahead) {
    if (map.err != 0 || (map.main.file.fd < 0 && start_file(map) != 0)) {
        return;
    }
    MapEnd end;
    end_source(map, nullptr, end); // one the writer did not end: mapped as it came
    map.in_source = true;
    map.joined.assign(joined);
    map.lfs = 0;
    map.bytes = 0;
    map.ends_lf = false;
    map.tracking = ahead == nullptr;
    link_tail_reset(map.tail);
    // A source whose map is known to be usable needs no text of its own.
    map.late_index.reset();
    if (ahead == nullptr || ahead->state != LinkState::usable) {
        map.late_index = taken_original(map, joined);
        open_entry(map);
    }
    // The header's own line feeds: its first ends the line before it.
    const auto lfs = static_cast<std::size_t>(std::count(joined.begin(), joined.end(), '\n'));
    text_tail(map.mappings).append(2 + lfs, ';');
}

void map_bytes(SourceMap &map, const char *p, std::size_t n) {
    if (map.err != 0 || !map.in_source || n == 0) {
        return;
    }
    map.lfs += count_lf(p, n);
    map.bytes += n;
    map.ends_lf = p[n - 1] == '\n';
    if (map.tracking) {
        link_tail_feed(map.tail, p, n);
    }
    if (map.entry_open && map.text &&
        !put_text(map, reinterpret_cast<const unsigned char *>(p), n)) {
        drop_text(map);
    }
}

void map_source_end(SourceMap &map, const LinkedMap *ahead, MapEnd &end) {
    if (map.err != 0) {
        end = MapEnd{};
        return;
    }
    end_source(map, ahead, end);
}

std::string map_trailer(const SourceMap &map) { return map.trailer; }

std::string map_trailer_end(const SourceMap &map) { return map.trailer_end; }

bool map_is_inline(const SourceMap &map) { return map.kind == MapKind::inline_url; }

int map_inline_next(SourceMap &map, std::string_view &piece) {
    if (!map.inline_in) {
        if (!finish(map)) {
            return -1;
        }
        map.inline_in = std::make_unique_for_overwrite<char[]>(inline_piece);
    }
    std::size_t got = 0;
    while (got < inline_piece) {
        const ssize_t n =
            read_at(map.main.file.fd, map.inline_in.get() + got, inline_piece - got, map.inline_at);
        if (n < 0) {
            map.err = errno;
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
        map.inline_at += n;
    }
    if (got == 0) {
        return 0;
    }
    map.inline_out.resize((got + 2) / 3 * 4);
    map.inline_out.resize(base64_encode(
        reinterpret_cast<const unsigned char *>(map.inline_in.get()), got, map.inline_out.data()));
    piece = map.inline_out;
    return 1;
}

int map_write(SourceMap &map) {
    if (finish(map) && map.kind == MapKind::file && replace_commit(map.main.file) != 0) {
        map.err = errno;
    }
    if (map.err != 0) {
        report_error("cannot write map", map.map_path, map.err);
        replace_abandon(map.main.file);
        return -1;
    }
    replace_abandon(map.main.file); // an inline map's temporary file, never renamed
    replace_abandon(map.spill);
    return 0;
}
