// Owns the source map: what the bundle writer feeds it, source by source,
// and the map that becomes of it. While the bundle is written, the map's
// head and then every entry of sourcesContent are appended to a log, and a
// table says where each entry lies in it; the mappings are appended to a
// file of their own. Once the bundle is done, the map is assembled from
// them, the entries in the order of the sources: where the log holds them
// so already, as it mostly does, the rest is appended to it, and it becomes
// BUNDLE.map; otherwise into a file of its own. Each is a spool, whose
// first failure fails the map. The tables of sources and names are
// map_compose's; taking over a source's part of the last map, in a watch,
// is map_parts.cpp's.
#include "source_map.hpp"

#include "map_compose.hpp"
#include "map_text.hpp"
#include "map_url.hpp"
#include "message.hpp"
#include "platform.hpp"
#include "source_map_state.hpp"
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

} // namespace

int map_error(const SourceMap &m) {
    if (m.log.err != 0) {
        return m.log.err;
    }
    return m.maps.err != 0 ? m.maps.err : m.out.err;
}

namespace {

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

} // namespace

// ---- Parts, for a watch's next build ----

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

namespace {

off_t maps_size(const SourceMap &m) { return spool_size(m.maps) + m.maps_copy.len; }

} // namespace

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

namespace {

// The items added since `at` to `array`: past the comma that joins them to
// those before.
void added_items(const std::string &array, std::size_t count, std::size_t &at, std::size_t &end) {
    end = array.size();
    at = count == 0 ? end : at + (at > 0 ? 1 : 0);
}

} // namespace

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

namespace {

// ---- A source's end ----

// A source that reaches an original an earlier part added (its content
// filled, its place in the ignore list, a file bundled at its path) changes
// what that part wrote: the part is no longer its source's alone, and a
// later build reads that source again rather than take the part over.
void disown(SourceMap &m, std::size_t index) {
    if (!m.keep || index >= m.part.rebase.src_first) {
        return;
    }
    auto at =
        std::upper_bound(m.parts.begin(), m.parts.end(), index,
                         [](std::size_t i, const MapPart &p) { return i < p.rebase.src_first; });
    while (at != m.parts.begin()) {
        --at;
        if (at->src_count > 0) {
            at->own = at->own && index >= at->rebase.src_first + at->src_count;
            return;
        }
    }
}

// The source is mapped to itself: each line that holds a byte to its own
// line, and its text, as streamed, is its entry, in place of the entry of
// an original at its path if a map named one.
void end_as_file(SourceMap &m) {
    Current &s = m.src;
    const std::size_t index = index_file(m.index, s.source);
    disown(m, index);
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
        disown(m, at[i]);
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

// ---- The map's finish ----

bool start(SourceMap &m) {
    if (spool_open(m.log, m.path) != 0 || spool_open(m.maps, m.path) != 0) {
        return false;
    }
    spool_put(m.log, m.head);
    return true;
}

void end_unended(SourceMap &m) {
    assert(!m.src.open && "map_source_end ends every source");
    if (m.src.open) {
        (void)map_source_end(m);
    }
}

namespace {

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
