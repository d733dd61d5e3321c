// Owns a watch's taking over of the last map, part by part: what a map
// written with its parts kept leaves for the next build (MapLast: each
// source's part, the items of its arrays, and where the entries of
// sourcesContent and the mappings lie in the file), and, in place of an
// unchanged source's header, bytes and end, that source's part taken over:
// its items added to the index, its entries and mappings copied from the
// last map file, the first segments rewritten where the state before them
// changed.
#include "source_map.hpp"

#include "fd_io.hpp"
#include "map_compose.hpp"
#include "source_map_state.hpp"
#include "spool.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <vector>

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

namespace {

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

} // namespace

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
