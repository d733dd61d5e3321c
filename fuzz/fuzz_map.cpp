// The map reader on untrusted bytes: the input is taken as a source's text
// (its link found whole and in pieces, which must agree) and as a map
// (parsed and checked). Whatever the bytes, nothing may crash, and a map
// that is accepted must hold what its checks promise.
#include "input_map.hpp"
#include "map_url.hpp"
#include "vlq.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <string>
#include <string_view>

namespace {

// The link found in pieces, holding lines of at most `max` bytes, is the
// one found whole; a link longer than that is told apart and named.
void check_link(std::string_view text, std::size_t piece, std::size_t max) {
    LinkTail tail;
    tail.max = max;
    for (std::size_t at = 0; at < text.size(); at += piece) {
        link_tail_feed(tail, text.data() + at, std::min(piece, text.size() - at));
    }
    bool too_long = false;
    const std::string_view got = link_tail_url(tail, too_long);
    if (too_long ? (!got.empty() || link_tail_too_long(tail).empty()) : got != find_link(text)) {
        std::abort();
    }
    const std::string url = find_link(text);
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

// What an accepted map holds once resolved stays within the cost it was
// allowed: every source and name, at least an item's slot each past its
// bytes. No resolved source holds a NUL byte.
void check_cost(const InputMap &m, std::size_t cost_max) {
    std::size_t held = 128 * (m.sources.size() + m.names.size());
    for (const std::string &s : m.sources) {
        held += s.size();
        if (s.find('\0') != std::string::npos) {
            std::abort();
        }
    }
    held = std::accumulate(m.names.begin(), m.names.end(), held,
                           [](std::size_t sum, const std::string &n) { return sum + n.size(); });
    if (held > cost_max) {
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
    check_link(text, 1 + data[0] % 7, std::size_t{64} << (data[0] % 8));
    MapPlace place;
    place.cwd = "/work";
    place.map_dir = {"work", "dist"};
    // A budget the fuzzer's short inputs can reach: a long sourceRoot
    // resolved into many sources passes it.
    const std::size_t cost_max = std::size_t{4096} << (data[0] >> 5);
    InputMap m;
    std::string why;
    if (parse_input_map(text, "src/a.js.map", place, lfs, ends_lf, m, why, cost_max)) {
        check_map(m, lfs, ends_lf);
        check_cost(m, cost_max);
    } else if (why.empty()) {
        std::abort(); // a map refused without a cause
    }
    return 0;
}
