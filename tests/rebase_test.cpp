// rebase_mappings: a source's mappings as the last map held them, written
// again for the place they now take in the map. Each case's output is
// written out by hand from the format's rules (a segment's fields relative
// to the one before, the generated column within its line); each is then
// decoded, as a consumer would, to check that every segment points where
// it pointed, its source and name moved by the shift.
#include "map_compose.hpp"
#include "vlq.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// One decoded segment: its line and column in the bundle, and what it
// points at, absolute.
struct Point {
    std::int64_t gen_line, gen_column;
    int fields;
    MapState at;
    bool operator==(const Point &o) const {
        return gen_line == o.gen_line && gen_column == o.gen_column && fields == o.fields &&
               at.source == o.at.source && at.line == o.at.line && at.column == o.at.column &&
               at.name == o.at.name;
    }
};

std::ostream &operator<<(std::ostream &os, const Point &p) {
    return os << p.gen_line << ":" << p.gen_column << " (" << p.fields << ") " << p.at.source << ","
              << p.at.line << "," << p.at.column << "," << p.at.name;
}

// The segments of `text`, whose first fields are relative to `start`.
std::vector<Point> decode(const std::string &text, MapState start) {
    std::vector<Point> out;
    std::int64_t line = 0;
    std::int64_t column = 0;
    const char *p = text.data();
    const char *end = p + text.size();
    while (p < end) {
        if (*p == ';' || *p == ',') {
            if (*p++ == ';') {
                ++line;
                column = 0;
            }
            continue;
        }
        Segment seg;
        EXPECT_TRUE(read_segment(p, end, seg)) << text;
        column += seg.v[0];
        if (seg.fields >= 4) {
            start.source += seg.v[1];
            start.line += seg.v[2];
            start.column += seg.v[3];
        }
        if (seg.fields == 5) {
            start.name += seg.v[4];
        }
        out.push_back({line, column, seg.fields, start});
    }
    return out;
}

struct Case {
    const char *what;
    Rebase r;
    std::size_t src_first;
    std::size_t name_first;
    MapState before; // the map's state ahead of the part
    std::string text;
    std::string want;
    MapState after;
    bool needed; // whether rebase_needed says the text must be written again
};

TEST(Rebase, MappingsWrittenForTheirNewPlace) {
    // A source mapped to itself, source 2 of the last map, after a source
    // that ended on line 5 of source 1.
    const Rebase self{2, 0, {1, 5, 0, 0}, {2, 2, 0, 0}, true, false};
    // Through its own map: sources 1 and 2, names 2 and 3 of the last map.
    const Rebase composed{1, 2, {0, 3, 4, 1}, {2, 2, 6, 3}, true, true};
    const std::vector<Case> cases{
        {"in place: the text as it was",
         self,
         2,
         0,
         {1, 5, 0, 0},
         ";;ACLA;AACA;AACA",
         ";;ACLA;AACA;AACA",
         {2, 2, 0, 0},
         false},
        {"moved to the front: source 0 after nothing",
         self,
         0,
         0,
         {0, 0, 0, 0},
         ";;ACLA;AACA;AACA",
         ";;AAAA;AACA;AACA",
         {0, 2, 0, 0},
         true},
        {"moved later: the first segment's deltas go negative",
         self,
         5,
         0,
         {4, 10, 3, 7},
         ";;ACLA;AACA;AACA",
         ";;ACVH;AACA;AACA",
         {5, 2, 0, 7},
         true},
        {"same indices, another state before it",
         self,
         2,
         0,
         {2, 0, 0, 0},
         ";;ACLA;AACA;AACA",
         ";;AAAA;AACA;AACA",
         {2, 2, 0, 0},
         true},
        {"a column-only segment first; sources and names both shift; the rest copied once "
         "both are written",
         composed,
         4,
         0,
         {3, 9, 0, 5},
         ";;E,ECFC;ACACC,EAAAC;AACA",
         ";;E,ECRK;ACACL,EAAAC;AACA",
         {5, 2, 6, 1},
         true},
        {"the name shifts alone, by a delta of two digits",
         {0, 0, {0, 0, 0, 0}, {0, 16, 0, 0}, true, true},
         0,
         20,
         {0, 20, 0, 0},
         "AAgBA,CAAAA",
         "AAJA,CAAAoB",
         {0, 16, 0, 20},
         true},
        {"the first source segment on a later line, after a column-only one",
         {3, 0, {3, 0, 0, 0}, {3, 1, 1, 0}, true, false},
         0,
         0,
         {5, 7, 2, 0},
         ";;C;AACA,GAAC",
         ";;C;ALNF,GAAC",
         {0, 1, 1, 0},
         true},
        {"a part that points at nothing is copied and leaves the state",
         {3, 1, {2, 4, 1, 1}, {2, 4, 1, 1}, false, false},
         0,
         0,
         {7, 7, 7, 7},
         ";;;",
         ";;;",
         {7, 7, 7, 7},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MapIndex ix;
        ix.prev = c.before;
        EXPECT_EQ(rebase_needed(ix, c.r, c.src_first, c.name_first), c.needed);
        std::string out = "x"; // appended to, never replaced
        rebase_mappings(ix, c.r, c.src_first, c.name_first, c.text, out);
        EXPECT_EQ(out, "x" + c.want);
        EXPECT_EQ(ix.prev.source, c.after.source);
        EXPECT_EQ(ix.prev.line, c.after.line);
        EXPECT_EQ(ix.prev.column, c.after.column);
        EXPECT_EQ(ix.prev.name, c.after.name);
        // Decoded, each segment points where it did, moved by the shifts.
        std::vector<Point> was = decode(c.text, c.r.start);
        for (Point &p : was) {
            p.at.source +=
                static_cast<std::int64_t>(c.src_first) - static_cast<std::int64_t>(c.r.src_first);
            p.at.name +=
                static_cast<std::int64_t>(c.name_first) - static_cast<std::int64_t>(c.r.name_first);
        }
        std::vector<Point> now = decode(c.want, c.before);
        for (std::size_t i = 0; i < was.size() && i < now.size(); ++i) {
            // Fields a segment lacks are carried, not pointed at.
            if (was[i].fields < 5) {
                was[i].at.name = now[i].at.name;
            }
            if (was[i].fields < 4) {
                was[i].at = now[i].at;
            }
        }
        EXPECT_EQ(now, was);
    }
}

} // namespace
