// Composing sources' own maps into the bundle's: against a model that keeps
// every segment's original by name, over generated maps whose originals and
// names are at times shared and at times new, so both the copied and the
// rewritten paths are taken.
#include "input_map.hpp"
#include "map_compose.hpp"
#include "map_url.hpp"
#include "vlq.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

// A segment with its original spelt out: source and name by their text.
struct Point {
    std::int64_t column;
    std::string source; // empty for a one-field segment
    std::int64_t line = 0;
    std::int64_t orig_column = 0;
    std::string name;
    bool operator==(const Point &o) const {
        return std::tie(column, source, line, orig_column, name) ==
               std::tie(o.column, o.source, o.line, o.orig_column, o.name);
    }
};
using Lines = std::vector<std::vector<Point>>;

std::ostream &operator<<(std::ostream &os, const Point &p) {
    return os << p.column << "->" << p.source << ":" << p.line << ":" << p.orig_column << ":"
              << p.name;
}

// Encodes `lines` the way a map holds them, with `sources` and `names`.
std::string encode(const Lines &lines, const std::vector<std::string> &sources,
                   const std::vector<std::string> &names) {
    std::string out;
    std::int64_t prev[5] = {0, 0, 0, 0, 0};
    const auto index = [](const std::vector<std::string> &v, const std::string &s) {
        return static_cast<std::int64_t>(std::find(v.begin(), v.end(), s) - v.begin());
    };
    for (std::size_t l = 0; l < lines.size(); ++l) {
        if (l > 0) {
            out.push_back(';');
        }
        prev[0] = 0;
        for (std::size_t k = 0; k < lines[l].size(); ++k) {
            const Point &p = lines[l][k];
            if (k > 0) {
                out.push_back(',');
            }
            std::int64_t now[5] = {p.column, 0, p.line, p.orig_column, 0};
            int fields = 1;
            if (!p.source.empty()) {
                now[1] = index(sources, p.source);
                fields = p.name.empty() ? 4 : 5;
                now[4] = p.name.empty() ? prev[4] : index(names, p.name);
            }
            for (int f = 0; f < fields; ++f) {
                vlq_put(out, now[f] - prev[f]);
                prev[f] = now[f];
            }
        }
    }
    return out;
}

// Decodes bundle mappings into points named through the bundle's tables.
Lines decode(const std::string &m, const std::vector<std::string> &sources,
             const std::vector<std::string> &names) {
    Lines lines(1);
    std::int64_t abs[5] = {0, 0, 0, 0, 0};
    const char *p = m.data();
    const char *end = p + m.size();
    while (p < end) {
        if (*p == ';') {
            lines.emplace_back();
            abs[0] = 0;
            ++p;
            continue;
        }
        if (*p == ',') {
            ++p;
            continue;
        }
        Segment seg;
        EXPECT_TRUE(read_segment(p, end, seg));
        for (int f = 0; f < seg.fields; ++f) {
            abs[f] += seg.v[f];
        }
        Point pt{abs[0], "", 0, 0, ""};
        if (seg.fields >= 4) {
            EXPECT_LT(static_cast<std::size_t>(abs[1]), sources.size());
            pt.source = sources.at(static_cast<std::size_t>(abs[1]));
            pt.line = abs[2];
            pt.orig_column = abs[3];
        }
        if (seg.fields == 5) {
            pt.name = names.at(static_cast<std::size_t>(abs[4]));
        }
        lines.back().push_back(pt);
    }
    return lines;
}

// The items of a JSON array of plain strings, as the index writes them.
std::vector<std::string> items(const std::string &array) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < array.size()) {
        const std::size_t close = array.find('"', i + 1);
        out.push_back(array.substr(i + 1, close - i - 1));
        i = close + 2;
    }
    return out;
}

struct Generated {
    std::vector<std::string> sources;
    std::vector<std::string> names;
    Lines lines;
    std::size_t lfs;
    bool ends_lf; // the line after the last line feed is not the source's
};

Generated generate(std::mt19937 &rng, int round) {
    const auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    Generated g;
    // Some rounds draw from a small shared pool, the others have their own.
    const bool shared = pick(2) == 0;
    const int n_sources = 1 + pick(3);
    for (int s = 0; s < n_sources; ++s) {
        g.sources.push_back(shared ? "pool" + std::to_string(pick(4)) + ".ts"
                                   : "r" + std::to_string(round) + "s" + std::to_string(s) + ".ts");
    }
    std::sort(g.sources.begin(), g.sources.end());
    g.sources.erase(std::unique(g.sources.begin(), g.sources.end()), g.sources.end());
    const int n_names = pick(3);
    for (int s = 0; s < n_names; ++s) {
        g.names.push_back(pick(2) == 0 ? "common" + std::to_string(pick(3))
                                       : "n" + std::to_string(round) + "_" + std::to_string(s));
    }
    std::sort(g.names.begin(), g.names.end());
    g.names.erase(std::unique(g.names.begin(), g.names.end()), g.names.end());
    const int n_lines = 1 + pick(6);
    for (int l = 0; l < n_lines; ++l) {
        g.lines.emplace_back();
        std::int64_t column = 0;
        const int segs = pick(4);
        for (int k = 0; k < segs; ++k) {
            column += pick(5) + (k > 0 ? 1 : 0);
            Point p{column, "", 0, 0, ""};
            if (pick(5) > 0) {
                p.source =
                    g.sources[static_cast<std::size_t>(pick(static_cast<int>(g.sources.size())))];
                p.line = pick(30);
                p.orig_column = pick(40);
                if (!g.names.empty() && pick(2) == 0) {
                    p.name =
                        g.names[static_cast<std::size_t>(pick(static_cast<int>(g.names.size())))];
                }
            }
            g.lines.back().push_back(p);
        }
    }
    // At times the source is shorter than its map says.
    g.lfs = static_cast<std::size_t>(pick(3) == 0 ? pick(n_lines) : n_lines - 1 + pick(3));
    g.ends_lf = g.lfs > 0 && pick(2) == 0;
    return g;
}

std::string map_json(const Generated &g) {
    std::string j = R"({"version":3,"sources":[)";
    for (std::size_t i = 0; i < g.sources.size(); ++i) {
        j += (i > 0 ? ",\"" : "\"") + g.sources[i] + "\"";
    }
    j += R"(],"names":[)";
    for (std::size_t i = 0; i < g.names.size(); ++i) {
        j += (i > 0 ? ",\"" : "\"") + g.names[i] + "\"";
    }
    return j + R"(],"mappings":")" + encode(g.lines, g.sources, g.names) + "\"}";
}

// A source mapped to itself, as the map writes it: the first segment, then
// each further line.
std::string self_text(MapIndex &ix, std::size_t index, std::size_t starts) {
    std::string out;
    self_mappings(ix, index, starts, out);
    for (std::size_t k = 1; k < starts; ++k) {
        out += self_line;
    }
    return out;
}

TEST(MapCompose, EverySegmentKeepsItsOriginalAtItsMovedLine) {
    MapPlace place;
    place.cwd = "/w";
    absolute_parts("/w", "/w", place.map_dir);
    for (unsigned seed = 1; seed <= 200; ++seed) {
        std::mt19937 rng(seed);
        MapIndex ix;
        std::string mappings;
        Lines want; // the bundle's lines as the model has them
        const int count = 1 + static_cast<int>(rng() % 6);
        for (int round = 0; round < count; ++round) {
            mappings.append(";;"); // a header's lines, as the map puts them
            want.emplace_back();
            want.emplace_back();
            if (rng() % 4 == 0) {
                // A file mapped to itself, between the composed ones.
                const std::size_t starts = 1 + rng() % 3;
                const std::size_t index = index_file(ix, "self" + std::to_string(round) + ".js");
                mappings += self_text(ix, index, starts);
                for (std::size_t k = 0; k < starts; ++k) {
                    if (k > 0) {
                        want.emplace_back();
                    }
                    want.back().push_back(Point{0, "self" + std::to_string(round) + ".js",
                                                static_cast<std::int64_t>(k), 0, ""});
                }
                continue;
            }
            const Generated g = generate(rng, round);
            InputMap in;
            std::string why;
            ASSERT_TRUE(parse_input_map(map_json(g), "/w/m.map", place, g.lfs, g.ends_lf, in, why))
                << why;
            std::vector<std::size_t> at;
            compose_mappings(ix, in, g.lfs, mappings, at);
            EXPECT_EQ(at.size(), in.sources.size());
            EXPECT_TRUE(std::all_of(at.begin(), at.end(),
                                    [&ix](std::size_t i) { return i < ix.source_count; }));
            for (std::size_t l = 0; l <= g.lfs; ++l) {
                if (l > 0) {
                    want.emplace_back();
                }
                if (l < g.lines.size() && !(g.ends_lf && l == g.lfs)) {
                    want.back() = g.lines[l];
                }
            }
        }
        const std::vector<std::string> sources = items(ix.sources);
        const std::vector<std::string> names = items(ix.names);
        // Each original and each name once.
        EXPECT_EQ(std::set<std::string>(sources.begin(), sources.end()).size(), sources.size());
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
        // The model's first line is the one before the first header.
        want.insert(want.begin(), std::vector<Point>{});
        want.pop_back();
        Lines got = decode(mappings, sources, names);
        got.resize(want.size());
        for (std::size_t l = 0; l < want.size(); ++l) {
            EXPECT_EQ(got[l], want[l]) << "seed " << seed << " line " << l << " of " << mappings;
        }
    }
}

TEST(MapCompose, CopiedTextWhereIndicesFollowOnAndIgnoreListReindexed) {
    MapPlace place;
    place.cwd = "/w";
    absolute_parts("/w", "/w", place.map_dir);
    MapIndex ix;
    std::string mappings;
    (void)index_file(ix, "first.js");
    mappings = self_text(ix, 0, 2) + ";";
    EXPECT_EQ(mappings, "AAAA;AACA;");
    InputMap in;
    std::string why;
    ASSERT_TRUE(parse_input_map(
        R"({"version":3,"sources":["a.ts","b.ts"],"names":["x"],"mappings":"AAAA,EAAE;ACCAA,CAAC","ignoreList":[1]})",
        "/w/a.map", place, 1, false, in, why))
        << why;
    std::vector<std::size_t> at;
    compose_mappings(ix, in, 1, mappings, at);
    EXPECT_EQ(at, (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(ix.source_count, 3U);
    // New indices 1 and 2: the first sourced and first named segments are
    // re-encoded against the state the first file left, the rest copied.
    EXPECT_EQ(mappings, "AAAA;AACA;ACDA,EAAE;ACCAA,CAAC");
    EXPECT_EQ(ignore_list(ix), "2");
    // The same originals again: nothing new, every segment rewritten, and
    // the ignore list holds each index once.
    mappings.clear();
    compose_mappings(ix, in, 1, mappings, at);
    EXPECT_EQ(ix.source_count, 3U);
    EXPECT_EQ(at, (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(mappings, "ADDH,EAAE;ACCAA,CAAC");
    EXPECT_EQ(ignore_list(ix), "2");
    EXPECT_EQ(items(ix.sources), (std::vector<std::string>{"first.js", "a.ts", "b.ts"}));
    // A bundled file at an original's path is that source, and no map hides it.
    EXPECT_EQ(index_file(ix, "b.ts"), 2U);
    EXPECT_EQ(ignore_list(ix), "");
    // The file bundled before any original was met is found again too.
    EXPECT_EQ(index_file(ix, "first.js"), 0U);
    mappings.clear();
    compose_mappings(ix, in, 1, mappings, at);
    EXPECT_EQ(ignore_list(ix), "");
    EXPECT_EQ(items(ix.sources), (std::vector<std::string>{"first.js", "a.ts", "b.ts"}));
}

} // namespace
