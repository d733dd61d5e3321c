// Owns the source map: what the bundle writer feeds it, source by source,
// and the map that becomes of it. While the bundle is written, the map's
// head and then every entry of sourcesContent are appended to a log, and a
// table says where each entry lies in it; the mappings are appended to a
// file of their own. Once the bundle is done, the map is assembled from
// them, the entries in the order of the sources: where the log holds them
// so already, as it mostly does, the rest is appended to it, and it becomes
// BUNDLE.map; otherwise into a file of its own. Each is a spool, whose
// first failure fails the map. The tables of sources and names are
// map_compose's.
#include "source_map.hpp"

#include "fd_io.hpp"
#include "map_compose.hpp"
#include "map_text.hpp"
#include "map_url.hpp"
#include "message.hpp"
#include "platform.hpp"
#include "spool.hpp"
#include "vlq.hpp"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// An inline map is read back this much at a time: a multiple of 3, so each
// piece of base64 stands on its own.
constexpr std::size_t inline_piece = 3 * (std::size_t{1} << 18);

// Bytes [at, end) of the log; none while `end` is -1.
struct Span {
    off_t at = 0;
    off_t end = -1;
};

// An entry of sourcesContent: where its JSON value lies in the log (each
// value there but the first follows a comma), or null without one. A known
// entry is never replaced: a bundled file's (its text, or null where that
// is not UTF-8) and an original's that a map gave. An original's null takes
// the first content a later map gives.
struct Content {
    Span value;
    bool known = false;
};

// The source whose header came last, until its end.
struct Current {
    std::string joined;
    std::size_t lfs = 0;   // its line feeds so far
    std::size_t bytes = 0; // its bytes so far
    bool ends_lf = false;  // its last byte so far is a line feed
    bool open = false;     // its header came, its end did not
    LinkedMap linked;      // what came of its link so far; `unread`: the tail is fed its bytes
    LinkTail tail;
    // Its path as an item of sources, and its text as an entry, streamed
    // into the log from `text_at` while it is valid UTF-8 (`text`): a source
    // that turns out to have a usable map leaves them unused.
    std::string source;
    off_t text_at = 0;
    Utf8 utf8;
    bool text = false;
};

// What one source added to the map: a part, which a watch's next build may
// take over as it is, where the source has not changed.
struct MapPart {
    Rebase rebase;
    std::size_t src_count = 0;
    std::size_t name_count = 0;
    // Its items in the index's arrays, without the comma before them.
    std::size_t src_text_at = 0;
    std::size_t src_text_end = 0;
    std::size_t name_text_at = 0;
    std::size_t name_text_end = 0;
    off_t maps_at = 0; // its mappings in the mappings' file
    off_t maps_end = 0;
    bool own = false;       // it points only at what it added
    bool originals = false; // through the source's own map
    std::string read_path;  // what came of its link
    std::string sought_path;
};

// Copies from the last map file that go in one call, since they lie back
// to back there.
struct Pending {
    off_t at = 0;
    off_t len = 0;
};

} // namespace

// What a map leaves for the next build's: its parts, the items of its
// arrays, and where each entry of sourcesContent and the mappings lie in the
// file it wrote.
struct MapLast {
    std::vector<MapPart> parts;
    std::vector<Content> contents;
    std::string sources;
    std::string names;
    std::vector<bool> ignored;
    std::vector<bool> bundled;
    off_t maps_base = 0;
    struct stat file {};
};

struct SourceMap {
    std::string path;      // BUNDLE.map
    Spool log;             // the head and the entries, as they came
    Spool maps;            // the mappings
    Spool out;             // the map, assembled where the log cannot become it
    Spool *done = nullptr; // the one that holds the finished map
    std::string head;      // the map's first bytes, up to its first entry
    Current src;
    std::vector<Content> contents; // by source index
    std::string mappings;          // the current source's, on their way to `maps`
    MapIndex index;
    std::shared_ptr<MapsAhead> ahead; // where the map lies, shared with the readers
    DirCache dirs;                    // for the bundled files' items of sources
    std::string trailer;
    std::string trailer_end;
    MapKind kind = MapKind::file;
    std::string inline_b64; // the last piece of an inline map's base64
    off_t inline_at = 0;    // how far the map has been read back
    // A watch's: each source's part, kept for the next build, and what it
    // makes of the map once written.
    bool keep = false;
    std::vector<MapPart> parts;
    MapPart part; // the current source's, from its header
    std::shared_ptr<MapLast> made;
    off_t maps_base = 0; // where the mappings start in the finished map
    // Copies from the last map file, not yet made: of entries, of mappings.
    int from = -1;
    Pending log_copy;
    Pending maps_copy;
};

namespace {

// The first failure of the map, 0 while there is none.
int map_error(const SourceMap &m) {
    if (m.log.err != 0) {
        return m.log.err;
    }
    return m.maps.err != 0 ? m.maps.err : m.out.err;
}

// The current directory, however long; 0, or -1 with errno set.
int current_dir(std::string &out) {
    const std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
    if (!cwd) {
        return -1;
    }
    out = cwd.get();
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

// ---- The entries of sourcesContent ----

// Starts an entry in the log with `value`'s first bytes, after a comma
// unless it is the first there; where its value starts.
off_t open_entry(SourceMap &m, std::string_view value) {
    const bool first = spool_size(m.log) == static_cast<off_t>(m.head.size());
    spool_put(m.log, first ? "" : ",");
    const off_t at = spool_size(m.log);
    spool_put(m.log, value);
    return at;
}

// Appends an original's content, or null, as an entry; where it lies.
Span put_content(SourceMap &m, const std::optional<std::string> &content) {
    Span value{open_entry(m, content ? "\"" : "null")};
    if (content) {
        Utf8 utf8; // the parser checked it as UTF-8
        (void)spool_fill(m.log, content->data(), content->size(), escape_max,
                         [&utf8](const char *p, std::size_t n, char *out) {
                             return escape_text(utf8, p, n, out);
                         });
        spool_put(m.log, "\"");
    }
    value.end = spool_size(m.log);
    return value;
}

// ---- Parts, for a watch's next build ----

// Makes the copies from the last map file that wait, in order.
void copy_pending(SourceMap &m) {
    if (m.log_copy.len > 0) {
        spool_copy_fd(m.log, m.from, m.log_copy.at, m.log_copy.len);
    }
    if (m.maps_copy.len > 0) {
        spool_copy_fd(m.maps, m.from, m.maps_copy.at, m.maps_copy.len);
    }
    m.log_copy = Pending{};
    m.maps_copy = Pending{};
}

off_t maps_size(const SourceMap &m) { return spool_size(m.maps) + m.maps_copy.len; }

void part_begin(SourceMap &m) {
    if (!m.keep) {
        return;
    }
    const MapIndex &ix = m.index;
    MapPart &p = m.part;
    p = MapPart{};
    p.rebase.src_first = ix.source_count;
    p.rebase.name_first = ix.name_count;
    p.rebase.start = ix.prev;
    p.src_text_at = ix.sources.size();
    p.name_text_at = ix.names.size();
    p.maps_at = maps_size(m);
}

// The items added since `at` to `array`: past the comma that joins them to
// those before.
void added_items(const std::string &array, std::size_t count, std::size_t &at, std::size_t &end) {
    end = array.size();
    at = count == 0 ? end : at + (at > 0 ? 1 : 0);
}

// `own` where the part points only at what it added.
void part_end(SourceMap &m, bool sourced, bool named, bool own, bool originals) {
    if (!m.keep) {
        return;
    }
    const MapIndex &ix = m.index;
    MapPart &p = m.part;
    p.src_count = ix.source_count - p.rebase.src_first;
    p.name_count = ix.name_count - p.rebase.name_first;
    added_items(ix.sources, p.src_count, p.src_text_at, p.src_text_end);
    added_items(ix.names, p.name_count, p.name_text_at, p.name_text_end);
    p.maps_end = maps_size(m);
    p.rebase.end = ix.prev;
    p.rebase.sourced = sourced;
    p.rebase.named = named;
    p.own = own;
    p.originals = originals;
    m.parts.push_back(std::move(p));
}

// Where each entry of sourcesContent lies in the finished map: after the
// head, back to back with a comma between, a missing one as null.
std::vector<Content> final_contents(const SourceMap &m) {
    std::vector<Content> out(m.contents.size());
    auto at = static_cast<off_t>(m.head.size());
    for (std::size_t i = 0; i < m.contents.size(); ++i) {
        const Span v = m.contents[i].value;
        at += i > 0 ? 1 : 0;
        const off_t len = v.end < 0 ? 4 : v.end - v.at;
        out[i] = Content{Span{at, at + len}, m.contents[i].known};
        at += len;
    }
    return out;
}

// ---- A source's end ----

// The source is mapped to itself: each line that holds a byte to its own
// line, and its text, as streamed, is its entry, in place of the entry of
// an original at its path if a map named one.
void end_as_file(SourceMap &m) {
    Current &s = m.src;
    const std::size_t index = index_file(m.index, s.source);
    const std::size_t starts = (s.bytes > 0 ? 1 : 0) + s.lfs - (s.ends_lf ? 1 : 0);
    self_mappings(m.index, index, starts, m.mappings);
    if (starts > 1) { // the first line's segment, then each line after it
        spool_put(m.maps, m.mappings);
        spool_repeat(m.maps, self_line, starts - 1);
        m.mappings.clear();
    }
    if (s.ends_lf) {
        m.mappings += ';';
    }
    spool_put(m.maps, m.mappings);
    Content entry{Span{}, true};
    if (s.text && s.utf8.need == 0) { // not where the text ends inside a sequence
        spool_put(m.log, "\"");
        entry.value = Span{s.text_at, spool_size(m.log)};
    }
    m.contents.resize(m.index.source_count);
    m.contents[index] = entry;
    part_end(m, starts > 0, false, index == m.part.rebase.src_first, false);
}

// The source is mapped through its own map: its text gives way to the
// entries of the originals, each of which takes the first content a map
// gives for it, and is null until one does.
void end_as_composed(SourceMap &m, const InputMap &in) {
    std::vector<std::size_t> at;
    compose_mappings(m.index, in, m.src.lfs, m.mappings, at);
    spool_put(m.maps, m.mappings);
    m.contents.resize(m.index.source_count);
    for (std::size_t i = 0; i < at.size(); ++i) {
        Content &entry = m.contents[at[i]];
        if (!entry.known && (in.contents[i] || entry.value.end < 0)) {
            entry.value = put_content(m, in.contents[i]);
            entry.known = in.contents[i].has_value();
        }
    }
    const MapIndex &ix = m.index;
    const bool own = ix.source_count - m.part.rebase.src_first == in.sources.size() &&
                     ix.name_count - m.part.rebase.name_first == in.names.size();
    part_end(m, in.sourced, in.named, own, true);
}

// What the last source's map held goes; a source without a link holds
// nothing, and most have none.
void drop_linked(LinkedMap &linked) {
    if (linked.state != LinkState::none) {
        linked = LinkedMap{};
    }
}

// The map of a source that no reader loaded: deferred by its reader to be
// read here, where nothing else is held, or found in its bytes.
LinkedMap load_here(Current &s, const MapPlace &place) {
    bool too_long = false;
    const std::string url(s.linked.state == LinkState::deferred ? s.linked.url
                                                                : link_tail_url(s.tail, too_long));
    if (url.empty()) {
        LinkedMap none;
        none.state = too_long ? LinkState::unusable : LinkState::none;
        if (too_long) {
            none.why = link_tail_too_long(s.tail);
        }
        return none;
    }
    return load_linked_map(place, s.joined, url, s.lfs, s.ends_lf, input_map_held_max);
}

} // namespace

// A map that a reader read is taken in, out of what the readers hold; it
// goes at the next header.
const LinkedMap &map_source_end(SourceMap &map) {
    Current &s = map.src;
    if (!std::exchange(s.open, false)) {
        drop_linked(s.linked); // a header that came after a failure opened none
        return s.linked;
    }
    map.ahead->held.fetch_sub(s.linked.held, std::memory_order_relaxed);
    if (map_error(map) != 0) {
        drop_linked(s.linked); // nothing is said of maps once the map has failed
        return s.linked;
    }
    if (s.linked.state == LinkState::unread || s.linked.state == LinkState::deferred) {
        s.linked = load_here(s, map.ahead->place);
    }
    if (s.linked.state == LinkState::usable) {
        end_as_composed(map, s.linked.map);
    } else {
        end_as_file(map);
    }
    if (map.keep) {
        map.parts.back().read_path = s.linked.read_path;
        map.parts.back().sought_path = s.linked.sought_path;
    }
    return s.linked;
}

namespace {

// ---- The map's finish ----

// The log, with the map's head, and the mappings' file: at the first
// header, or at the finish of a map without one. False on failure.
bool start(SourceMap &m) {
    if (spool_open(m.log, m.path) != 0 || spool_open(m.maps, m.path) != 0) {
        return false;
    }
    spool_put(m.log, m.head);
    return true;
}

// A source is ended only by map_source_end, which the bundle writer calls
// for every header. One left open is the writer's error: a debug build
// stops on it; a release one ends it here as it came, so that the map
// stays whole.
void end_unended(SourceMap &m) {
    assert(!m.src.open && "map_source_end ends every source");
    if (m.src.open) {
        (void)map_source_end(m);
    }
}

// Whether the log holds the entries as the map does: in the order of the
// sources, from the head on, each but the first after a comma, and nothing
// past them.
bool entries_in_place(const SourceMap &m) {
    off_t at = static_cast<off_t>(m.head.size());
    for (std::size_t i = 0; i < m.contents.size(); ++i) {
        const Span v = m.contents[i].value;
        if (v.end < 0 || v.at != at + (i > 0 ? 1 : 0)) {
            return false;
        }
        at = v.end;
    }
    return at == spool_size(m.log);
}

void copy_span(SourceMap &m, Span s) {
    if (s.end >= 0) {
        spool_copy(m.out, m.log, s.at, s.end - s.at);
    }
}

// The head and the entries from the log, in the order of the sources.
// Entries that lie back to back there are copied as one, with the comma
// between.
void assemble_entries(SourceMap &m) {
    spool_put(m.out, m.head);
    Span run;
    for (std::size_t i = 0; i < m.contents.size(); ++i) {
        const Span v = m.contents[i].value;
        if (v.end >= 0 && v.at == run.end + 1) {
            run.end = v.end;
            continue;
        }
        copy_span(m, run);
        spool_put(m.out, i > 0 ? "," : "");
        run = v;
        if (v.end < 0) {
            spool_put(m.out, "null");
        }
    }
    copy_span(m, run);
}

// The map, whole, in the log where it holds the entries in order, or else
// in a file of its own; the small arrays and the mappings follow the
// entries.
void assemble(SourceMap &m) {
    // What is only copied from now frees its block before another is made.
    (void)spool_seal(m.maps);
    m.done = &m.log;
    if (!entries_in_place(m)) {
        (void)spool_seal(m.log);
        m.done = &m.out;
        if (spool_open(m.out, m.path) != 0) {
            return;
        }
        assemble_entries(m);
        spool_abandon(m.log);
    }
    Spool &o = *m.done;
    spool_put(o, R"(],"sources":[)");
    spool_put(o, m.index.sources);
    spool_put(o, R"(],"names":[)");
    spool_put(o, m.index.names);
    spool_put(o, R"(],"mappings":")");
    m.maps_base = spool_size(o);
    spool_copy(o, m.maps, 0, spool_size(m.maps));
    spool_abandon(m.maps);
    const std::string ignored = ignore_list(m.index);
    if (ignored.empty()) {
        spool_put(o, "\"}\n");
    } else {
        spool_put(o, R"(","ignoreList":[)");
        spool_put(o, ignored);
        spool_put(o, R"(],"x_google_ignoreList":[)");
        spool_put(o, ignored);
        spool_put(o, "]}\n");
    }
    (void)spool_flush(o);
}

// Finishes the map, once; false after a failure.
bool finish(SourceMap &m) {
    end_unended(m);
    if (map_error(m) == 0 && m.done == nullptr && (m.log.file.fd >= 0 || start(m))) {
        copy_pending(m);
        drop_linked(m.src.linked);
        assemble(m);
    }
    return map_error(m) == 0;
}

// What the next build may take over of the map just written.
void keep_made(SourceMap &m, const struct stat &st) {
    auto made = std::make_shared<MapLast>();
    made->parts = std::move(m.parts);
    made->contents = final_contents(m);
    made->sources = m.index.sources;
    made->names = m.index.names;
    made->ignored = m.index.ignored;
    made->bundled = m.index.bundled;
    made->maps_base = m.maps_base;
    made->file = st;
    m.made = std::move(made);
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
    m->path = map_file_path(bundle_path);
    m->kind = kind;
    const std::string_view bundle(bundle_path);
    const std::string_view base = bundle.substr(last_separator(bundle) + 1);
    std::string url;
    url_escape(url, base);
    m->head = R"({"version":3,"file":")";
    if (utf8_valid(base)) {
        json_escape(m->head, base);
    } else {
        m->head += url;
    }
    m->head += R"(","sourcesContent":[)";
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
        m->log.err = errno;
    }
    std::string scratch;
    absolute_parts(place.cwd, system_form(bundle, scratch), place.map_dir);
    if (!place.map_dir.empty()) {
        place.map_dir.pop_back();
    }
    m->src.tail.max = input_map_max / 3 * 4 + 4096; // a data URL of the largest map, and its words
    return m;
}

std::shared_ptr<MapsAhead> map_ahead(const SourceMap &map) { return map.ahead; }

void map_header(SourceMap &map, std::string_view joined, LinkedMap &&ahead) {
    end_unended(map);
    if (map_error(map) != 0 || (map.log.file.fd < 0 && !start(map))) {
        return;
    }
    copy_pending(map);
    part_begin(map);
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
    s.text = s.linked.state != LinkState::usable;
    if (s.text) {
        std::string scratch;
        file_url(map.ahead->place, map.dirs, system_form(joined, scratch), s.source);
        s.text_at = open_entry(map, "\"");
        s.utf8 = Utf8{};
    }
    // The header's own line feeds, which the source's mappings follow: the
    // first ends the line before it.
    const auto lfs = static_cast<std::size_t>(std::count(joined.begin(), joined.end(), '\n'));
    map.mappings.assign(2 + lfs, ';');
}

void map_bytes(SourceMap &map, const char *p, std::size_t n) {
    Current &s = map.src;
    if (map_error(map) != 0 || !s.open || n == 0) {
        return;
    }
    s.lfs += count_lf(p, n);
    s.bytes += n;
    s.ends_lf = p[n - 1] == '\n';
    if (s.linked.state == LinkState::unread) {
        link_tail_feed(s.tail, p, n);
    }
    // Escaped for a JSON string while it is valid UTF-8; null once it is not.
    const auto escape = [&u = s.utf8](const char *in, std::size_t k, char *out) {
        return escape_text(u, in, k, out);
    };
    if (s.text && !spool_fill(map.log, p, n, escape_max, escape)) {
        s.text = false;
    }
}

std::string map_trailer(const SourceMap &map) { return map.trailer; }

std::string map_trailer_end(const SourceMap &map) { return map.trailer_end; }

bool map_is_inline(const SourceMap &map) { return map.kind == MapKind::inline_url; }

int map_inline_next(SourceMap &map, std::string_view &piece) {
    if (!finish(map)) {
        return -1;
    }
    const std::string_view raw = spool_read(*map.done, map.inline_at, inline_piece);
    if (map_error(map) != 0) {
        return -1;
    }
    if (raw.empty()) {
        return 0;
    }
    map.inline_at += static_cast<off_t>(raw.size());
    map.inline_b64.resize((raw.size() + 2) / 3 * 4);
    map.inline_b64.resize(base64_encode(reinterpret_cast<const unsigned char *>(raw.data()),
                                        raw.size(), map.inline_b64.data()));
    piece = map.inline_b64;
    return 1;
}

int map_write(SourceMap &map) {
    if (finish(map) && map.kind == MapKind::file) {
        struct stat st {};
        const bool known = map.keep && fstat(map.done->file.fd, &st) == 0;
        if (spool_commit(*map.done) == 0 && known) {
            keep_made(map, st);
        }
    }
    // An inline map's file, which is never renamed, or one that failed.
    spool_abandon(map.out);
    spool_abandon(map.log);
    spool_abandon(map.maps);
    if (map_error(map) != 0) {
        report_error("cannot write map", map.path, map_error(map));
        return -1;
    }
    return 0;
}

void map_keep(SourceMap &map) { map.keep = true; }

std::shared_ptr<const MapLast> map_last(const SourceMap &map) { return map.made; }

const struct stat &map_last_file(const MapLast &last) { return last.file; }

std::size_t map_parts(const SourceMap &map) { return map.parts.size(); }

void map_part_paths(const MapLast &last, std::size_t part, std::string_view &read,
                    std::string_view &sought) {
    read = last.parts[part].read_path;
    sought = last.parts[part].sought_path;
}

bool map_part_own(const MapLast &last, std::size_t part) { return last.parts[part].own; }

namespace {

// Bytes [at, at + len) of the last map file: copied with those before them
// where they follow them there.
void take_bytes(SourceMap &m, Pending &p, off_t at, off_t len) {
    if (p.len > 0 && p.at + p.len != at) {
        copy_pending(m);
    }
    if (p.len == 0) {
        p.at = at;
    }
    p.len += len;
}

// The part's entries of sourcesContent, which lie back to back in the last
// map, after a comma unless they are the first.
void take_contents(SourceMap &m, const MapLast &last, const MapPart &part) {
    const std::size_t first = m.index.source_count - part.src_count;
    m.contents.resize(m.index.source_count);
    if (part.src_count == 0) {
        return;
    }
    const Content &a = last.contents[part.rebase.src_first];
    const Content &z = last.contents[part.rebase.src_first + part.src_count - 1];
    const off_t size = spool_size(m.log) + m.log_copy.len;
    const bool alone = size == static_cast<off_t>(m.head.size());
    // The comma before them comes from the last map where it lies there.
    const bool joined = m.log_copy.len > 0 && m.log_copy.at + m.log_copy.len + 1 == a.value.at;
    if (joined) {
        take_bytes(m, m.log_copy, a.value.at - 1, z.value.end - a.value.at + 1);
    } else {
        copy_pending(m);
        spool_put(m.log, alone ? "" : ",");
        take_bytes(m, m.log_copy, a.value.at, z.value.end - a.value.at);
    }
    const off_t base = size + (alone ? 0 : 1) - a.value.at;
    for (std::size_t i = 0; i < part.src_count; ++i) {
        const Content &was = last.contents[part.rebase.src_first + i];
        m.contents[first + i] = Content{Span{was.value.at + base, was.value.end + base}, was.known};
    }
}

// The part's mappings, copied where the state before them and their
// indices are as they were; else read and their first segments written
// again.
void take_mappings(SourceMap &m, const MapLast &last, const MapPart &part, std::size_t src_first,
                   std::size_t name_first) {
    const off_t at = last.maps_base + part.maps_at;
    const off_t len = part.maps_end - part.maps_at;
    if (!rebase_needed(m.index, part.rebase, src_first, name_first)) {
        take_bytes(m, m.maps_copy, at, len);
        rebase_end(m.index, part.rebase, src_first, name_first);
        return;
    }
    copy_pending(m);
    std::string text(static_cast<std::size_t>(len), '\0');
    if (pread_all(m.from, text.data(), text.size(), at) != 0) {
        m.maps.err = errno;
        return;
    }
    m.mappings.clear();
    rebase_mappings(m.index, part.rebase, src_first, name_first, text, m.mappings);
    spool_put(m.maps, m.mappings);
}

// The part's items and their flags, new to the index; false where one is not.
bool take_items(SourceMap &m, const MapLast &last, const MapPart &part) {
    MapIndex &ix = m.index;
    const std::string_view sources =
        std::string_view(last.sources)
            .substr(part.src_text_at, part.src_text_end - part.src_text_at);
    const std::string_view names =
        std::string_view(last.names)
            .substr(part.name_text_at, part.name_text_end - part.name_text_at);
    const std::size_t first = ix.source_count;
    if (!index_take(ix, sources, part.src_count, names, part.name_count, part.originals)) {
        return false;
    }
    ix.bundled.resize(ix.source_count);
    ix.ignored.resize(std::max(ix.ignored.size(), ix.source_count));
    for (std::size_t i = 0; i < part.src_count; ++i) {
        const std::size_t was = part.rebase.src_first + i;
        ix.bundled[first + i] = was < last.bundled.size() && last.bundled[was];
        ix.ignored[first + i] = was < last.ignored.size() && last.ignored[was];
    }
    return true;
}

} // namespace

bool map_take(SourceMap &map, const MapLast &last, std::size_t part, int fd) {
    end_unended(map);
    if (map_error(map) != 0 || (map.log.file.fd < 0 && !start(map))) {
        return true; // the map has failed: map_write says so
    }
    const MapPart &p = last.parts[part];
    if (!p.own) {
        return false;
    }
    if (map.from != fd) {
        copy_pending(map);
        map.from = fd;
    }
    part_begin(map);
    const std::size_t src_first = map.index.source_count;
    const std::size_t name_first = map.index.name_count;
    if (!take_items(map, last, p)) {
        return false;
    }
    take_contents(map, last, p);
    take_mappings(map, last, p, src_first, name_first);
    part_end(map, p.rebase.sourced, p.rebase.named, true, p.originals);
    if (map.keep) {
        map.parts.back().read_path = p.read_path;
        map.parts.back().sought_path = p.sought_path;
    }
    return true;
}
