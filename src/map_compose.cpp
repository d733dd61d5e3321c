// Composing a source's own map into the bundle's.
#include "map_compose.hpp"

#include "vlq.hpp"

#include <utility>

namespace {

using Index = std::unordered_map<std::string, std::size_t>;

void append_item(std::string &array, std::size_t &count, std::string_view text) {
    array += array.empty() ? "\"" : ",\"";
    array += text;
    array += '"';
    ++count;
}

// The index of `text` among the `count` items of `array`, indexed in `at`: a
// new one appended where it has none.
std::size_t add_item(Index &at, std::string &array, std::size_t &count, std::string_view text) {
    const auto [it, added] = at.try_emplace(std::string(text), count);
    if (added) {
        append_item(array, count, text);
    }
    return it->second;
}

// The bundle's index of each of `items`, new ones appended, in `remap`; true
// when each took the next new index in turn.
bool remap_items(Index &at, std::string &array, std::size_t &count,
                 const std::vector<std::string> &items, std::vector<std::size_t> &remap) {
    bool linear = true;
    const std::size_t base = count;
    for (std::size_t i = 0; i < items.size(); ++i) {
        remap.push_back(add_item(at, array, count, items[i]));
        linear = linear && remap.back() == base + i;
    }
    return linear;
}

// Before the first original: every source so far is a bundled file, whose
// text (escaped for a URL) holds no quote, so the array's items are told
// apart by the quotes around them.
void index_bundled(MapIndex &ix) {
    if (!ix.source_at.empty() || ix.source_count == 0) {
        return;
    }
    std::size_t index = 0;
    for (std::size_t at = 1; at < ix.sources.size(); ++index) {
        const std::size_t end = ix.sources.find('"', at);
        ix.source_at.emplace(ix.sources.substr(at, end - at), index);
        at = end + 3; // past `","`
    }
}

// The bundle's index of every input source, new ones appended, and the
// ignore list taken over; true when each took the next new index in turn.
bool map_sources(MapIndex &ix, const InputMap &in, std::vector<std::size_t> &remap) {
    index_bundled(ix);
    const bool linear = remap_items(ix.source_at, ix.sources, ix.source_count, in.sources, remap);
    ix.bundled.resize(ix.source_count);
    ix.ignored.resize(ix.source_count);
    for (const std::size_t i : in.ignore) {
        ix.ignored[remap[i]] = !ix.bundled[remap[i]]; // a map cannot hide a file of the bundle
    }
    return linear;
}

} // namespace

std::size_t index_file(MapIndex &ix, std::string_view text) {
    std::size_t index = ix.source_count;
    if (ix.source_at.empty()) {
        append_item(ix.sources, ix.source_count, text); // no original yet: nothing to meet
    } else {
        index = add_item(ix.source_at, ix.sources, ix.source_count, text);
    }
    ix.bundled.resize(ix.source_count);
    ix.bundled[index] = true;
    if (index < ix.ignored.size()) {
        ix.ignored[index] = false;
    }
    return index;
}

void self_mappings(MapIndex &ix, std::size_t index, std::size_t starts, std::string &out) {
    if (starts > 0) {
        out.push_back('A');
        vlq_put_field(out, static_cast<std::int64_t>(index), ix.prev.source);
        vlq_put_field(out, 0, ix.prev.line);
        vlq_put_field(out, 0, ix.prev.column);
        ix.prev.line = static_cast<std::int64_t>(starts - 1);
    }
}

namespace {

// Where composing stands: the input's fields, absolute, and whether the
// bundle's state has caught up with the input's for sources and for names.
struct Walk {
    const InputMap &in;
    std::vector<std::size_t> sources; // bundle index of each input source
    std::vector<std::size_t> names;   // bundle index of each input name
    MapState at;
    bool sourced;
    bool named;
};

// Re-encodes the segment at `p` against the bundle's state.
void rewrite_segment(MapIndex &ix, Walk &w, const char *&p, const char *end, std::string &out) {
    Segment seg;
    (void)read_segment(p, end, seg); // checked when the map was read
    vlq_put(out, seg.v[0]);
    if (seg.fields >= 4) {
        w.at.source += seg.v[1];
        w.at.line += seg.v[2];
        w.at.column += seg.v[3];
        vlq_put_field(out,
                      static_cast<std::int64_t>(w.sources[static_cast<std::size_t>(w.at.source)]),
                      ix.prev.source);
        vlq_put_field(out, w.at.line, ix.prev.line);
        vlq_put_field(out, w.at.column, ix.prev.column);
        w.sourced = true;
    }
    if (seg.fields == 5) {
        w.at.name += seg.v[4];
        vlq_put_field(out, static_cast<std::int64_t>(w.names[static_cast<std::size_t>(w.at.name)]),
                      ix.prev.name);
        w.named = true;
    }
}

// From here on every delta is the input's own: the rest is copied, and the
// bundle's state becomes the input's end state, in bundle indices.
void copy_rest(MapIndex &ix, const Walk &w, const char *p, const char *end, std::string &out) {
    out.append(p, static_cast<std::size_t>(end - p));
    if (w.in.sourced) {
        ix.prev.source =
            static_cast<std::int64_t>(w.sources[static_cast<std::size_t>(w.in.end.source)]);
        ix.prev.line = w.in.end.line;
        ix.prev.column = w.in.end.column;
    }
    if (w.in.named) {
        ix.prev.name = static_cast<std::int64_t>(w.names[static_cast<std::size_t>(w.in.end.name)]);
    }
}

} // namespace

void compose_mappings(MapIndex &ix, const InputMap &in, std::size_t lfs, std::string &out,
                      std::vector<std::size_t> &at) {
    Walk w{in, {}, {}, MapState{}, !in.sourced, !in.named};
    const bool sources_follow = map_sources(ix, in, w.sources);
    const bool names_follow = remap_items(ix.name_at, ix.names, ix.name_count, in.names, w.names);
    const bool copyable = sources_follow && names_follow;
    const char *p = in.mappings.data();
    const char *end = p + in.kept;
    while (p < end) {
        if (copyable && w.sourced && w.named) {
            copy_rest(ix, w, p, end, out);
            break;
        }
        if (*p == ',' || *p == ';') {
            out.push_back(*p++);
        } else {
            rewrite_segment(ix, w, p, end, out);
        }
    }
    out.append(lfs - in.semicolons, ';');
    at = std::move(w.sources);
}

std::string ignore_list(const MapIndex &ix) {
    std::string out;
    for (std::size_t i = 0; i < ix.ignored.size(); ++i) {
        if (ix.ignored[i]) {
            if (!out.empty()) {
                out.push_back(',');
            }
            out += std::to_string(i);
        }
    }
    return out;
}

namespace {

// The end of the item of `items` that starts at `at` (its opening quote):
// past its closing quote, which no backslash escapes.
std::size_t item_end(std::string_view items, std::size_t at) {
    for (std::size_t i = at + 1; i < items.size(); ++i) {
        if (items[i] == '\\') {
            ++i;
        } else if (items[i] == '"') {
            return i + 1;
        }
    }
    return items.size();
}

// Each of `count` items of `items` hashed into `index`, from `next` on;
// false when one was there already.
bool hash_items(Index &index, std::string_view items, std::size_t count, std::size_t next) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t end = item_end(items, at);
        if (!index.try_emplace(std::string(items.substr(at + 1, end - at - 2)), next + i).second) {
            return false;
        }
        at = end + 1; // past the comma
    }
    return true;
}

void append_items(std::string &array, std::size_t &count, std::string_view items, std::size_t n) {
    if (n == 0) {
        return;
    }
    if (!array.empty()) {
        array.push_back(',');
    }
    array.append(items);
    count += n;
}

} // namespace

bool index_take(MapIndex &ix, std::string_view sources, std::size_t src_count,
                std::string_view names, std::size_t name_count, bool originals) {
    // Bundled files alone are not hashed until an original comes, as
    // index_file leaves them.
    if (originals) {
        index_bundled(ix);
    }
    if ((originals || !ix.source_at.empty()) &&
        !hash_items(ix.source_at, sources, src_count, ix.source_count)) {
        return false;
    }
    if (!hash_items(ix.name_at, names, name_count, ix.name_count)) {
        return false;
    }
    append_items(ix.sources, ix.source_count, sources, src_count);
    append_items(ix.names, ix.name_count, names, name_count);
    return true;
}

bool rebase_needed(const MapIndex &ix, const Rebase &r, std::size_t src_first,
                   std::size_t name_first) {
    const auto src_shift =
        static_cast<std::int64_t>(src_first) - static_cast<std::int64_t>(r.src_first);
    const auto name_shift =
        static_cast<std::int64_t>(name_first) - static_cast<std::int64_t>(r.name_first);
    const bool src = ix.prev.source != r.start.source + src_shift || ix.prev.line != r.start.line ||
                     ix.prev.column != r.start.column;
    return (r.sourced && src) || (r.named && ix.prev.name != r.start.name + name_shift);
}

void rebase_mappings(MapIndex &ix, const Rebase &r, std::size_t src_first, std::size_t name_first,
                     std::string_view text, std::string &out) {
    const auto src_shift =
        static_cast<std::int64_t>(src_first) - static_cast<std::int64_t>(r.src_first);
    const auto name_shift =
        static_cast<std::int64_t>(name_first) - static_cast<std::int64_t>(r.name_first);
    MapState at = r.start; // absolute, in the last map's indices
    bool sourced = !r.sourced;
    bool named = !r.named;
    const char *p = text.data();
    const char *end = p + text.size();
    while (p < end && !(sourced && named)) {
        if (*p == ',' || *p == ';') {
            out.push_back(*p++);
            continue;
        }
        Segment seg;
        (void)read_segment(p, end, seg); // written by the last build
        vlq_put(out, seg.v[0]);
        if (seg.fields >= 4) {
            at.source += seg.v[1];
            at.line += seg.v[2];
            at.column += seg.v[3];
            vlq_put_field(out, at.source + src_shift, ix.prev.source);
            vlq_put_field(out, at.line, ix.prev.line);
            vlq_put_field(out, at.column, ix.prev.column);
            sourced = true;
        }
        if (seg.fields == 5) {
            at.name += seg.v[4];
            vlq_put_field(out, at.name + name_shift, ix.prev.name);
            named = true;
        }
    }
    out.append(p, static_cast<std::size_t>(end - p));
    rebase_end(ix, r, src_first, name_first);
}

void rebase_end(MapIndex &ix, const Rebase &r, std::size_t src_first, std::size_t name_first) {
    if (r.sourced) {
        ix.prev.source = r.end.source + static_cast<std::int64_t>(src_first) -
                         static_cast<std::int64_t>(r.src_first);
        ix.prev.line = r.end.line;
        ix.prev.column = r.end.column;
    }
    if (r.named) {
        ix.prev.name = r.end.name + static_cast<std::int64_t>(name_first) -
                       static_cast<std::int64_t>(r.name_first);
    }
}
