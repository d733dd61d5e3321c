// The map reader on untrusted bytes: the input is taken as a source's text
// (its link found whole and in pieces, which must agree) and as a map
// (parsed and checked). Whatever the bytes, nothing may crash, and a map
// that is accepted must hold what its checks promise.
#include "input_map.hpp"
#include "map_link.hpp"
#include "vlq.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check_link(std::string_view text, std::size_t piece) {
    LinkTail tail;
    tail.max = std::size_t{1} << 20;
    for (std::size_t at = 0; at < text.size(); at += piece) {
        link_tail_feed(tail, text.data() + at, std::min(piece, text.size() - at));
    }
    bool too_long = false;
    if (link_tail_url(tail, too_long) != find_link(text) || too_long) {
        std::abort();
    }
    const std::string_view url = find_link(text);
    if (!url.empty()) {
        (void)map_url(url, "src/a.js", 4096);
    }
}

// One segment's fields added to `s`: every source and name it points at
// must lie inside the map.
bool segment_inside(const InputMap &m, const Segment &seg, MapState &s) {
    if (seg.fields >= 4) {
        s.source += seg.v[1];
        s.line += seg.v[2];
        s.column += seg.v[3];
        if (s.source < 0 || static_cast<std::size_t>(s.source) >= m.sources.size() || s.line < 0 ||
            s.column < 0) {
            return false;
        }
    }
    if (seg.fields == 5) {
        s.name += seg.v[4];
        return s.name >= 0 && static_cast<std::size_t>(s.name) < m.names.size();
    }
    return true;
}

// Walks the kept mappings again with the reader's own decoder: every
// segment must decode and stay inside the map's sources and names.
void check_map(const InputMap &m, std::size_t lfs, bool ends_lf) {
    if (m.kept > m.mappings.size() || m.semicolons > lfs || (ends_lf && m.semicolons >= lfs) ||
        m.contents.size() != m.sources.size()) {
        std::abort();
    }
    const char *p = m.mappings.data();
    const char *end = p + m.kept;
    MapState s;
    std::size_t semicolons = 0;
    while (p < end) {
        if (*p == ';' || *p == ',') {
            semicolons += *p == ';' ? 1 : 0;
            ++p;
            continue;
        }
        Segment seg;
        if (!read_segment(p, end, seg) || !segment_inside(m, seg, s)) {
            std::abort();
        }
    }
    const bool ignore_inside = std::all_of(m.ignore.begin(), m.ignore.end(),
                                           [&m](std::size_t i) { return i < m.sources.size(); });
    if (semicolons != m.semicolons || !ignore_inside) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t lfs = data[0] % 16;
    const bool ends_lf = lfs > 0 && (data[0] & 16) != 0;
    const std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
    check_link(text, 1 + data[0] % 7);
    MapPlace place;
    place.cwd = "/work";
    place.map_dir = {"work", "dist"};
    InputMap m;
    std::string why;
    if (parse_input_map(text, "src/a.js.map", place, lfs, ends_lf, m, why)) {
        check_map(m, lfs, ends_lf);
    } else if (why.empty()) {
        std::abort(); // a map refused without a cause
    }
    return 0;
}
