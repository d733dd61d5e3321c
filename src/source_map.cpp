// Owns the source map: what the bundle writer feeds it, source by source,
// and the map that becomes of it. Its parts each have their functions here:
// the map's bytes on their way to disk (MapOut), the current source and its
// entry of sourcesContent, the originals whose entries a later content
// takes, and the mappings, kept in memory to half a block and spilled past
// it. All of them write through the one MapOut, whose error they share; the
// tables of sources and names are map_compose's.
#include "source_map.hpp"

#include "fd_io.hpp"
#include "map_compose.hpp"
#include "map_text.hpp"
#include "map_url.hpp"
#include "message.hpp"
#include "replace_file.hpp"
#include "vlq.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

// ---- The map's bytes on their way to disk ----
//
// One block of memory in front of whichever temporary file beside the map
// is being filled: the map itself, contents that came late, the mappings
// spilled. The first failure is kept; nothing is written after it.

// The map is written in blocks of this size.
constexpr std::size_t out_block = std::size_t{1} << 20;

// A temporary file beside the map, created when first written to.
struct Sink {
    Replacement file;
    off_t flushed = 0; // bytes written to it so far
};

struct MapOut {
    std::string path; // BUNDLE.map, which each sink replaces or sits beside
    std::unique_ptr<char[]> block;
    std::size_t len = 0; // bytes in the block, for `to`
    Sink main;           // the map
    Sink late;           // contents that belong to entries written before them
    Sink spill;          // mappings that did not stay in memory
    Sink *to = &main;
    int err = 0; // the first failure's cause, for every part of the map
};

// Where an entry lies in the map, [at, end), and where the content that
// takes its place lies in the late file, [from, from_end); `from` is -1 while
// the entry stays as written.
struct Splice {
    off_t at = 0;
    off_t end = 0;
    off_t from = -1;
    off_t from_end = 0;
};

// Reads up to `n` bytes of `fd` at `at`, as many as there are; the count,
// or -1 with errno set.
ssize_t read_at(int fd, char *p, std::size_t n, off_t at) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t k = pread(fd, p + got, n - got, at + static_cast<off_t>(got));
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k <= 0) {
            return k < 0 ? -1 : static_cast<ssize_t>(got);
        }
        got += static_cast<std::size_t>(k);
    }
    return static_cast<ssize_t>(got);
}

// Writes `n` bytes to the current sink, past the block.
void write_out(MapOut &o, const char *p, std::size_t n) {
    if (o.err == 0 && write_all(o.to->file.fd, p, n) != 0) {
        o.err = errno;
    }
    o.to->flushed += static_cast<off_t>(n);
}

// Creates the map's temporary file, mode 0666 less the umask like the
// bundle; false on failure, kept in `err`.
bool out_start(MapOut &o) {
    if (replace_begin(o.main.file, o.path, false) != 0) {
        o.err = errno;
        return false;
    }
    o.block = std::make_unique_for_overwrite<char[]>(out_block);
    return true;
}

void out_flush(MapOut &o) {
    write_out(o, o.block.get(), o.len);
    o.len = 0;
}

// Sends what follows to `sink`.
void out_to(MapOut &o, Sink &sink) {
    if (o.to == &sink) {
        return;
    }
    out_flush(o);
    if (o.err == 0 && sink.file.fd < 0 && replace_begin(sink.file, o.path, false) != 0) {
        o.err = errno;
    }
    o.to = &sink;
}

// Where the next byte goes in the current sink.
off_t out_here(const MapOut &o) { return o.to->flushed + static_cast<off_t>(o.len); }

void out_put(MapOut &o, std::string_view s) {
    if (s.size() > out_block - o.len) {
        out_flush(o);
        if (s.size() > out_block) {
            write_out(o, s.data(), s.size());
            return;
        }
    }
    std::memcpy(o.block.get() + o.len, s.data(), s.size());
    o.len += s.size();
}

// Writes `p` escaped for a JSON string; false where it is not valid UTF-8
// (a sequence possibly having begun in an earlier call, as `u` says).
bool out_text(MapOut &o, Utf8 &u, const unsigned char *p, std::size_t n) {
    constexpr std::size_t piece_min = 4096; // input bytes worth a pass
    while (n > 0) {
        if ((out_block - o.len) / 6 < piece_min) {
            out_flush(o);
        }
        const std::size_t take = std::min(n, (out_block - o.len) / 6);
        char *end = escape_text(u, p, take, o.block.get() + o.len);
        if (end == nullptr) {
            return false;
        }
        o.len = static_cast<std::size_t>(end - o.block.get());
        p += take;
        n -= take;
    }
    return true;
}

// Takes the current sink back to `at`, dropping what was written after it.
void out_cut(MapOut &o, off_t at) {
    Sink &sink = *o.to;
    if (at >= sink.flushed) {
        o.len = static_cast<std::size_t>(at - sink.flushed);
        return;
    }
    if (o.err == 0 && (ftruncate(sink.file.fd, at) != 0 || lseek(sink.file.fd, at, SEEK_SET) < 0)) {
        o.err = errno;
    }
    sink.flushed = at;
    o.len = 0;
}

// Appends `n` bytes of `from` at `at` to the current sink.
void out_copy(MapOut &o, const Sink &from, off_t at, off_t n) {
    out_flush(o);
    while (n > 0 && o.err == 0) {
        const auto want = static_cast<std::size_t>(std::min<off_t>(n, out_block));
        const ssize_t got = read_at(from.file.fd, o.block.get(), want, at);
        if (got <= 0) {
            o.err = got < 0 ? errno : EIO; // the file is shorter than we wrote it
            return;
        }
        write_out(o, o.block.get(), static_cast<std::size_t>(got));
        at += got;
        n -= got;
    }
}

// The splices, in order, made in one copy of the map into a new temporary
// file, which takes its place.
void out_splice(MapOut &o, const Splice *splices, std::size_t count) {
    out_to(o, o.main);
    out_flush(o);
    Sink spliced;
    if (o.err != 0 || replace_begin(spliced.file, o.path, false) != 0) {
        o.err = o.err != 0 ? o.err : errno;
        return;
    }
    o.to = &spliced;
    off_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        out_copy(o, o.main, at, splices[i].at - at);
        out_copy(o, o.late, splices[i].from, splices[i].from_end - splices[i].from);
        at = splices[i].end;
    }
    out_copy(o, o.main, at, o.main.flushed - at);
    replace_swap(o.main.file, spliced.file); // the old one goes with `spliced`
    o.main.flushed = spliced.flushed;
    o.to = &o.main;
    replace_abandon(o.late.file);
}

// ---- The parts of the map that write through it ----

// An inline map is read back this much at a time: a multiple of 3, so each
// piece of base64 stands on its own.
constexpr std::size_t inline_piece = 3 * (std::size_t{1} << 18);

// The source whose header came last, until its end.
struct Current {
    std::string joined;
    std::size_t lfs = 0;   // its line feeds so far
    std::size_t bytes = 0; // its bytes so far
    bool ends_lf = false;  // its last byte so far is a line feed
    bool open = false;     // its header came, its end did not
    LinkedMap linked;      // what came of its link so far; `unread`: the tail is fed its bytes
    LinkTail tail;
    std::optional<std::size_t> late; // the original whose entry its text takes, if any
};

// The entry of sourcesContent being written: the current source's text,
// escaped as it streams while it is valid UTF-8, null once it is not.
struct Entry {
    off_t start = 0; // in its sink
    Utf8 utf8;
    bool first = false; // nothing comes before it in the array
    bool open = false;
    bool text = false; // its bytes so far are valid UTF-8, so they are being written
};

// An original's entry of sourcesContent, and whether its content is known:
// the entry takes the first content that another map gives for it, or the
// bytes of a bundled file at the same path, which nothing replaces.
struct Original {
    Splice place;
    bool has_content = false;
};

// The mappings in memory, after what was spilled. What they hold is counted
// as they come: the bytes of the first `held_count` stretches, which no
// longer grow, are `held_done`.
struct Mappings {
    MapText text;
    std::size_t held_done = 0;
    std::size_t held_count = 0;
};

} // namespace

struct SourceMap {
    MapOut out;
    Current src;
    Entry entry;
    std::unordered_map<std::size_t, Original> originals; // by source index
    Mappings mappings;
    MapIndex index;
    std::shared_ptr<MapsAhead> ahead; // where the map lies, shared with the readers
    DirCache dirs;                    // for the bundled files' entries of sources
    std::string source_text;          // the last of those
    std::string file_json;            // the bundle's base name, ready for a JSON string
    std::string trailer;
    std::string trailer_end;
    MapKind kind = MapKind::file;
    std::string inline_b64; // the last piece of an inline map's base64
    off_t inline_at = 0;    // how far the map has been read back
    bool finished = false;  // the JSON is complete in the temporary file
};

namespace {

// The current directory; 0, or -1 with errno set.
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

std::size_t count_lf(const char *p, std::size_t n) {
    std::size_t lfs = 0;
    const char *end = p + n;
    while (const void *lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
        ++lfs;
        p = static_cast<const char *>(lf) + 1;
    }
    return lfs;
}

// ---- The entry of sourcesContent ----

void entry_open(MapOut &o, Entry &e, bool first) {
    e.start = out_here(o);
    e.first = first;
    out_put(o, first ? "\"" : ",\"");
    e.open = true;
    e.text = true;
    e.utf8 = Utf8{};
}

// The text is not valid UTF-8: the entry becomes null, in place of all of
// its bytes written so far.
void entry_null(MapOut &o, Entry &e) {
    out_cut(o, e.start);
    out_put(o, e.first ? "null" : ",null");
    e.text = false;
}

void entry_bytes(MapOut &o, Entry &e, const char *p, std::size_t n) {
    if (e.open && e.text && !out_text(o, e.utf8, reinterpret_cast<const unsigned char *>(p), n)) {
        entry_null(o, e);
    }
}

void entry_close(MapOut &o, Entry &e) {
    if (!e.open) {
        return;
    }
    if (e.text && e.utf8.need > 0) {
        entry_null(o, e); // the text ends inside a sequence
    }
    if (e.text) {
        out_put(o, "\"");
    }
    e.open = false;
}

// The source's text gives way to its originals': the entry goes.
void entry_drop(MapOut &o, Entry &e) {
    if (e.open) {
        out_cut(o, e.start);
        e.open = false;
    }
}

// ---- The mappings ----

// Writes the mappings held in memory, expanded, through `put`, and empties
// them.
template <typename Put> void mappings_expand(Mappings &m, Put put) {
    for (const Stretch &stretch : m.text) {
        put(stretch.text);
        for (std::size_t i = 0; i < stretch.repeats; ++i) {
            put(";AACA");
        }
    }
    m.text.clear();
    m.held_done = 0;
    m.held_count = 0;
}

// The bytes the mappings hold in memory, all stretches together: only the
// last can have grown since the last count.
std::size_t mappings_held(Mappings &m) {
    while (m.held_count + 1 < m.text.size()) {
        m.held_done += sizeof(Stretch) + m.text[m.held_count++].text.size();
    }
    return m.held_done + sizeof(Stretch) + m.text.back().text.size();
}

// Keeps the mappings in memory to half a block, which their text, growing by
// doubling, may take a block to hold; the rest goes to the spill file.
void mappings_spill(MapOut &o, Mappings &m) {
    if (m.text.empty() || mappings_held(m) < out_block / 2 || o.err != 0) {
        return;
    }
    out_to(o, o.spill);
    mappings_expand(m, [&o](std::string_view piece) { out_put(o, piece); });
    out_to(o, o.main);
}

// ---- The originals ----

// The path of `joined` from the map, in a buffer reused from source to source.
const std::string &file_source(SourceMap &m, std::string_view joined) {
    file_url(m.ahead->place, m.dirs, joined, m.source_text);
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

// Writes an original's content, or null, as the next JSON value.
void put_content(MapOut &o, const std::optional<std::string> &content) {
    if (!content) {
        out_put(o, "null");
        return;
    }
    out_put(o, "\"");
    Utf8 utf8;
    // The parser checked it as UTF-8 already.
    (void)out_text(o, utf8, reinterpret_cast<const unsigned char *>(content->data()),
                   content->size());
    out_put(o, "\"");
}

// The originals new to the bundle take the next entries; where they lie is
// kept.
void put_fresh(SourceMap &m, const InputMap &in, std::size_t first,
               const std::vector<std::size_t> &fresh) {
    for (std::size_t k = 0; k < fresh.size(); ++k) {
        if (first + k > 0) {
            out_put(m.out, ",");
        }
        Original &o = m.originals[first + k];
        o.place.at = out_here(m.out);
        put_content(m.out, in.contents[fresh[k]]);
        o.place.end = out_here(m.out);
        o.has_content = in.contents[fresh[k]].has_value();
    }
}

// An original met before without its content takes the first that a map
// gives for it, written late; a bundled file's bytes are never replaced.
void put_late_contents(SourceMap &m, const InputMap &in, const std::vector<std::size_t> &at) {
    for (std::size_t i = 0; i < at.size(); ++i) {
        const auto o = m.originals.find(at[i]);
        if (!in.contents[i] || o == m.originals.end() || o->second.has_content) {
            continue;
        }
        out_to(m.out, m.out.late);
        o->second.place.from = out_here(m.out);
        put_content(m.out, in.contents[i]);
        o->second.place.from_end = out_here(m.out);
        o->second.has_content = true;
    }
    out_to(m.out, m.out.main);
}

// The entries whose content came late take their places.
void splice_late(SourceMap &m) {
    std::vector<Splice> late;
    for (const auto &[index, o] : m.originals) {
        if (o.place.from >= 0) {
            late.push_back(o.place);
        }
    }
    if (late.empty() || m.out.err != 0) {
        return;
    }
    std::sort(late.begin(), late.end(),
              [](const Splice &a, const Splice &b) { return a.at < b.at; });
    out_splice(m.out, late.data(), late.size());
}

// ---- A source's end ----

// The source is mapped to itself: its text, as streamed, is its content.
void end_as_file(SourceMap &m) {
    entry_close(m.out, m.entry);
    if (m.src.late) {
        Original &o = m.originals[*m.src.late];
        o.place.from = m.entry.start;
        o.place.from_end = out_here(m.out);
        o.has_content = true;
        out_to(m.out, m.out.main);
    }
    const Current &s = m.src;
    const std::size_t index = index_file(m.index, file_source(m, s.joined));
    const std::size_t starts = (s.bytes > 0 ? 1 : 0) + s.lfs - (s.ends_lf ? 1 : 0);
    self_mappings(m.index, index, starts, s.ends_lf, m.mappings.text);
}

// The source is mapped through its own map: its text gives way to the
// originals' contents, those new to the bundle, in the order of their indices.
void end_as_composed(SourceMap &m, const InputMap &in) {
    entry_drop(m.out, m.entry);
    out_to(m.out, m.out.main);
    std::vector<std::size_t> fresh;
    std::vector<std::size_t> at;
    const std::size_t first = m.index.source_count;
    compose_mappings(m.index, in, m.src.lfs, text_tail(m.mappings.text), fresh, at);
    put_fresh(m, in, first, fresh);
    put_late_contents(m, in, at);
}

// What the last source's map held goes; a source without a link holds
// nothing, and most have none.
void drop_linked(LinkedMap &linked) {
    if (linked.state != LinkState::none) {
        linked = LinkedMap{};
    }
}

// The map of a source that no reader loaded: found in its bytes, or
// deferred by its reader to be read here, where nothing else is held.
LinkedMap load_here(Current &s, const MapPlace &place) {
    if (s.linked.state == LinkState::deferred) {
        return load_linked_map(place, s.joined, s.linked.url, s.lfs, s.ends_lf, input_map_held_max);
    }
    bool too_long = false;
    const std::string url(link_tail_url(s.tail, too_long));
    if (!url.empty()) {
        return load_linked_map(place, s.joined, url, s.lfs, s.ends_lf, input_map_held_max);
    }
    LinkedMap none;
    none.state = too_long ? LinkState::unusable : LinkState::none;
    if (too_long) {
        none.why = link_tail_too_long(s.tail);
    }
    return none;
}

} // namespace

// A map that a reader read is taken in, out of what the readers hold; it
// goes at the next header.
const LinkedMap &map_source_end(SourceMap &m) {
    Current &s = m.src;
    if (m.out.err != 0 || !s.open) {
        drop_linked(s.linked);
        return s.linked;
    }
    s.open = false;
    m.ahead->held.fetch_sub(s.linked.held, std::memory_order_relaxed);
    if (s.linked.state == LinkState::unread || s.linked.state == LinkState::deferred) {
        s.linked = load_here(s, m.ahead->place);
    }
    if (s.linked.state == LinkState::usable) {
        end_as_composed(m, s.linked.map);
    } else {
        end_as_file(m);
    }
    mappings_spill(m.out, m.mappings);
    return s.linked;
}

namespace {

// ---- The map's start and finish ----

// Starts the JSON. sourcesContent comes first, streamed as the bundle is;
// the small arrays follow once they are complete.
bool start_file(SourceMap &m) {
    if (!out_start(m.out)) {
        return false;
    }
    out_put(m.out, R"({"version":3,"file":")");
    out_put(m.out, m.file_json);
    out_put(m.out, R"(","sourcesContent":[)");
    return true;
}

void finish_file(SourceMap &m) {
    (void)map_source_end(m);
    drop_linked(m.src.linked);
    MapOut &o = m.out;
    out_put(o, R"(],"sources":[)");
    out_put(o, m.index.sources);
    out_put(o, R"(],"names":[)");
    out_put(o, m.index.names);
    out_put(o, R"(],"mappings":")");
    if (o.spill.file.fd >= 0) {
        out_copy(o, o.spill, 0, o.spill.flushed);
        replace_abandon(o.spill.file);
    }
    mappings_expand(m.mappings, [&o](std::string_view piece) { out_put(o, piece); });
    const std::string ignored = ignore_list(m.index);
    if (ignored.empty()) {
        out_put(o, "\"}\n");
    } else {
        out_put(o, R"(","ignoreList":[)");
        out_put(o, ignored);
        out_put(o, R"(],"x_google_ignoreList":[)");
        out_put(o, ignored);
        out_put(o, "]}\n");
    }
    out_flush(o);
}

// Finishes the map into its temporary file, once; false after a failure.
bool finish(SourceMap &m) {
    if (m.out.err == 0 && m.out.main.file.fd < 0 && !start_file(m)) {
        return false;
    }
    if (m.out.err == 0 && !m.finished) {
        finish_file(m);
        splice_late(m);
        m.finished = true;
    }
    return m.out.err == 0;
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

std::string map_file_path(std::string_view bundle_path) {
    return std::string(bundle_path) + ".map";
}

SourceMapPtr map_new(const char *bundle_path, const char *extension, MapKind kind) {
    SourceMapPtr m(new SourceMap);
    m->out.path = map_file_path(bundle_path);
    m->kind = kind;
    const std::string_view bundle(bundle_path);
    const std::string_view base = bundle.substr(bundle.rfind('/') + 1);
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
    m->ahead = std::make_shared<MapsAhead>();
    MapPlace &place = m->ahead->place;
    if (current_dir(place.cwd) != 0) {
        m->out.err = errno;
    }
    absolute_parts(place.cwd, bundle, place.map_dir);
    if (!place.map_dir.empty()) {
        place.map_dir.pop_back();
    }
    m->src.tail.max = input_map_max / 3 * 4 + 4096; // a data URL of the largest map, and its words
    return m;
}

std::shared_ptr<MapsAhead> map_ahead(const SourceMap &map) { return map.ahead; }

void map_header(SourceMap &map, std::string_view joined, LinkedMap &&ahead) {
    if (map.out.err != 0 || (map.out.main.file.fd < 0 && !start_file(map))) {
        return;
    }
    (void)map_source_end(map); // one the writer did not end: mapped as it came
    drop_linked(map.src.linked);
    Current &s = map.src;
    s.open = true;
    s.joined.assign(joined);
    s.lfs = 0;
    s.bytes = 0;
    s.ends_lf = false;
    if (ahead.state == LinkState::none || ahead.state == LinkState::unread) {
        s.linked.state = ahead.state; // nothing else to take: most sources
    } else {
        s.linked = std::move(ahead);
    }
    link_tail_reset(s.tail);
    // A source whose map is known to be usable needs no text of its own.
    s.late.reset();
    if (s.linked.state != LinkState::usable) {
        s.late = taken_original(map, joined);
        out_to(map.out, s.late ? map.out.late : map.out.main);
        entry_open(map.out, map.entry, map.index.source_count == 0 || s.late);
    }
    // The header's own line feeds: its first ends the line before it.
    const auto lfs = static_cast<std::size_t>(std::count(joined.begin(), joined.end(), '\n'));
    text_tail(map.mappings.text).append(2 + lfs, ';');
}

void map_bytes(SourceMap &map, const char *p, std::size_t n) {
    Current &s = map.src;
    if (map.out.err != 0 || !s.open || n == 0) {
        return;
    }
    s.lfs += count_lf(p, n);
    s.bytes += n;
    s.ends_lf = p[n - 1] == '\n';
    if (s.linked.state == LinkState::unread) {
        link_tail_feed(s.tail, p, n);
    }
    entry_bytes(map.out, map.entry, p, n);
}

std::string map_trailer(const SourceMap &map) { return map.trailer; }

std::string map_trailer_end(const SourceMap &map) { return map.trailer_end; }

bool map_is_inline(const SourceMap &map) { return map.kind == MapKind::inline_url; }

int map_inline_next(SourceMap &map, std::string_view &piece) {
    if (!finish(map)) {
        return -1;
    }
    char *in = map.out.block.get();
    const ssize_t got = read_at(map.out.main.file.fd, in, inline_piece, map.inline_at);
    if (got < 0) {
        map.out.err = errno;
        return -1;
    }
    if (got == 0) {
        return 0;
    }
    map.inline_at += got;
    const auto n = static_cast<std::size_t>(got);
    map.inline_b64.resize((n + 2) / 3 * 4);
    map.inline_b64.resize(
        base64_encode(reinterpret_cast<const unsigned char *>(in), n, map.inline_b64.data()));
    piece = map.inline_b64;
    return 1;
}

int map_write(SourceMap &map) {
    MapOut &o = map.out;
    if (finish(map) && map.kind == MapKind::file && replace_commit(o.main.file) != 0) {
        o.err = errno;
    }
    if (o.err != 0) {
        report_error("cannot write map", o.path, o.err);
        replace_abandon(o.main.file);
        return -1;
    }
    replace_abandon(o.main.file); // an inline map's temporary file, never renamed
    replace_abandon(o.spill.file);
    return 0;
}
