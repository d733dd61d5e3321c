// A source's own map on its way in: the link at the end of a source, the
// URL in it, base64 and VLQ, and a map read, parsed and checked, with each
// kind of map that cannot be used and the message it gets.
#include "input_map.hpp"
#include "map_url.hpp"
#include "test_support.hpp"
#include "vlq.hpp"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;

namespace {

// ---- The link ----

struct LinkCase {
    const char *text;
    const char *url; // "" for no link
};

const LinkCase link_cases[] = {
    {"x();\n//# sourceMappingURL=a.js.map", "a.js.map"},
    {"x();\n//# sourceMappingURL=a.js.map\n", "a.js.map"},
    {"x();\n//@ sourceMappingURL=old.map", "old.map"},
    {"a{}\n/*# sourceMappingURL=a.css.map */", "a.css.map"},
    {"a{}\n/*# sourceMappingURL=a.css.map*/\n", "a.css.map"},
    {"x();\r\n//# sourceMappingURL=crlf.map\r\n", "crlf.map"},
    {"x();\n  \t//# sourceMappingURL=indented.map  \n\n \t\n", "indented.map"},
    {"//# sourceMappingURL=only.map", "only.map"},
    {"//#\tsourceMappingURL=tab.map", "tab.map"},
    // A comment anywhere but on the last line that is not blank is no link.
    {"//# sourceMappingURL=a.map\nx();\n", ""},
    {"//# sourceMappingURL=a.map\n/* end */", ""},
    {"x(); //# sourceMappingURL=a.map", ""},
    {"var s = '//# sourceMappingURL=a.map';", ""},
    {"//# sourceMappingURL=", ""},
    {"//# sourceMappingURL=a.map trailing words", ""},
    {"//#sourceMappingURL=a.map", ""},
    {"// sourceMappingURL=a.map", ""},
    {"/*# sourceMappingURL=a.map", ""},
    {"/*@ sourceMappingURL=a.map */", ""},
    {"", ""},
    {"\n\n  \n", ""},
};

TEST(MapLink, LastLineThatIsNotBlankIsTheLink) {
    for (const LinkCase &c : link_cases) {
        EXPECT_EQ(find_link(c.text), c.url) << c.text;
    }
}

// The tail a writer keeps while the bytes stream finds what find_link finds
// on the whole text, however the bytes are cut.
TEST(MapLink, TailKeptAcrossPiecesAgreesWithTheWholeText) {
    for (const LinkCase &c : link_cases) {
        const std::string text = std::string("first line\n") + c.text;
        for (const std::size_t piece : {1, 2, 3, 7, 1000}) {
            LinkTail tail;
            tail.max = 1 << 20;
            for (std::size_t at = 0; at < text.size(); at += piece) {
                link_tail_feed(tail, text.data() + at, std::min(piece, text.size() - at));
            }
            bool too_long = true;
            EXPECT_EQ(link_tail_url(tail, too_long), find_link(text)) << c.text << " " << piece;
            EXPECT_FALSE(too_long);
        }
    }
}

TEST(MapLink, TailHoldsOnlyWhatCanBeALinkAndSaysWhenOneWasTooLong) {
    LinkTail tail;
    tail.max = 64;
    const std::string code(100000, 'x');
    link_tail_feed(tail, code.data(), code.size());
    EXPECT_TRUE(tail.line.empty()); // a long line of code is not kept
    bool too_long = true;
    EXPECT_EQ(link_tail_url(tail, too_long), "");
    EXPECT_FALSE(too_long);

    LinkTail big;
    big.max = 64;
    const std::string link =
        "\n//# sourceMappingURL=data:application/json;base64," + std::string(100, 'A');
    link_tail_feed(big, link.data(), link.size());
    EXPECT_LE(big.line.size(), 64U + link.size() % 64);
    EXPECT_EQ(link_tail_url(big, too_long), "");
    EXPECT_TRUE(too_long);
    EXPECT_EQ(link_tail_too_long(big), "data URL: larger than the limit for a map");

    // A link too long to hold is named by what it is: a path is no data URL.
    link_tail_reset(big);
    const std::string path_link = "x();\n//# sourceMappingURL=" + std::string(300, 'p') + "\n";
    link_tail_feed(big, path_link.data(), path_link.size());
    EXPECT_EQ(link_tail_url(big, too_long), "");
    EXPECT_TRUE(too_long);
    EXPECT_EQ(link_tail_too_long(big),
              std::string(200, 'p') + ": a URL longer than the limit for a link");
}

// ---- The URL ----

TEST(MapLink, UrlsNameAFileTheMapItselfOrAreRefused) {
    struct Case {
        const char *url;
        const char *joined;
        MapUrlKind kind;
        const char *text;
    };
    const Case cases[] = {
        {"a.js.map", "src/a.js", MapUrlKind::file, "src/a.js.map"},
        {"a.js.map?v=3#top", "src/a.js", MapUrlKind::file, "src/a.js.map"},
        {"../maps/my%20a.map", "src/lib/a.js", MapUrlKind::file, "src/maps/my a.map"},
        {"./x/../a.map", "a.js", MapUrlKind::file, "a.map"},
        {"../../up.map", "src/a.js", MapUrlKind::file, "../up.map"},
        {"/abs/a.map", "src/a.js", MapUrlKind::file, "/abs/a.map"},
        {"file:///abs/dir/a%23.map", "src/a.js", MapUrlKind::file, "/abs/dir/a#.map"},
        {"file://localhost/abs/a.map", "src/a.js", MapUrlKind::file, "/abs/a.map"},
        {"data:application/json;base64,eyJ2IjoxfQ==", "a.js", MapUrlKind::data, "{\"v\":1}"},
        {"data:application/json;charset=utf-8;base64,eyJ2IjoxfQ", "a.js", MapUrlKind::data,
         "{\"v\":1}"},
        {"data:Application/JSON;Charset=UTF-8,%7B%22v%22%3A1%7D", "a.js", MapUrlKind::data,
         "{\"v\":1}"},
        {"http://example.invalid/a.map", "a.js", MapUrlKind::refused, "a http: URL is not read"},
        {"HTTPS://example.invalid/a.map", "a.js", MapUrlKind::refused, "a HTTPS: URL is not read"},
        {"//example.invalid/a.map", "a.js", MapUrlKind::refused,
         "a URL on another host is not read"},
        {"file://elsewhere/a.map", "a.js", MapUrlKind::refused,
         "a file: URL on another host is not read"},
        {"data:text/plain;base64,eyJ2IjoxfQ==", "a.js", MapUrlKind::refused,
         "a data URL that is not application/json"},
        {"data:application/json;base64,ey!", "a.js", MapUrlKind::refused,
         "bad base64 in the data URL"},
        {"a%2.map", "a.js", MapUrlKind::refused, "bad percent-encoding in the URL"},
        {"a%00.map", "a.js", MapUrlKind::refused, "the URL names no file"},
    };
    for (const Case &c : cases) {
        const MapUrl u = map_url(c.url, c.joined, 1 << 20);
        EXPECT_EQ(u.kind, c.kind) << c.url;
        EXPECT_EQ(u.text, c.text) << c.url;
    }
    EXPECT_EQ(map_url("data:application/json," + std::string(100, 'x'), "a.js", 50).text,
              "larger than the limit for a map");
}

// ---- Base64 and VLQ ----

TEST(MapCodecs, Base64RoundTripsEveryLengthAndRefusesWhatNoEncoderMakes) {
    const std::string bytes = pattern(300, 7);
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
        std::string encoded((n + 2) / 3 * 4, '\0');
        encoded.resize(base64_encode(reinterpret_cast<const unsigned char *>(bytes.data()), n,
                                     encoded.data()));
        ASSERT_EQ(encoded.size() % 4, 0U);
        std::string back;
        ASSERT_TRUE(base64_decode(encoded, back)) << n;
        EXPECT_EQ(back, bytes.substr(0, n));
        // The same without its padding.
        std::string bare = encoded;
        while (!bare.empty() && bare.back() == '=') {
            bare.pop_back();
        }
        back.clear();
        EXPECT_TRUE(base64_decode(bare, back));
        EXPECT_EQ(back, bytes.substr(0, n));
    }
    std::string out;
    EXPECT_EQ(base64_encode(reinterpret_cast<const unsigned char *>("Man"), 3, out.data() + 0) + 0,
              4U);
    for (const char *bad : {"A", "AB=", "ABC==", "A===", "AB$D", "AB D", "AB=C"}) {
        out.clear();
        EXPECT_FALSE(base64_decode(bad, out)) << bad;
    }
}

TEST(MapCodecs, VlqRoundTripsAndRefusesBadDigitsOverflowAndTruncation) {
    for (const std::int64_t v :
         {std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}, std::int64_t{15}, std::int64_t{16},
          std::int64_t{-16}, std::int64_t{1000}, std::int64_t{-123456}, vlq_max, -vlq_max}) {
        std::string s;
        vlq_put(s, v);
        const char *p = s.data();
        std::int64_t back = 0;
        ASSERT_TRUE(vlq_get(p, s.data() + s.size(), back)) << v;
        EXPECT_EQ(back, v);
        EXPECT_EQ(p, s.data() + s.size());
    }
    std::string s;
    vlq_put(s, 16);
    EXPECT_EQ(s, "gB");
    for (const char *bad : {"g", "!", "gggggggggB", "//////f"}) {
        const char *p = bad;
        std::int64_t v = 0;
        EXPECT_FALSE(vlq_get(p, bad + std::strlen(bad), v)) << bad;
    }
}

// ---- A map parsed and checked ----

MapPlace place_at(const std::string &cwd, const std::string &map_dir) {
    MapPlace p;
    p.cwd = cwd;
    absolute_parts(cwd, map_dir, p.map_dir);
    return p;
}

TEST(InputMap, OriginalsAreResolvedThroughTheRootAndTheMapsPlace) {
    const MapPlace place = place_at("/w", "dist");
    InputMap m;
    std::string why;
    ASSERT_TRUE(parse_input_map(
        R"({"version":3,"file":"a.js","sourceRoot":"../ts","sources":["a.ts","sub/my b.ts",
        "/abs/c.ts","webpack:///d.ts","e%23.ts"],"sourcesContent":["let a = \"\u00e9\";\n",null],
        "names":["x","q\"uote"],"mappings":"AAAA,CAACC;ACCA","extra":{"deep":[1,[2]]},
        "x_google_ignoreList":[4,1,99]})",
        "build/js/a.js.map", place, 5, false, m, why))
        << why;
    const std::vector<std::string> sources{"../build/ts/a.ts", "../build/ts/sub/my%20b.ts",
                                           "../../abs/c.ts", "webpack:///d.ts",
                                           "../build/ts/e%23.ts"};
    EXPECT_EQ(m.sources, sources);
    ASSERT_EQ(m.contents.size(), 5U);
    EXPECT_EQ(m.contents[0], std::optional<std::string>("let a = \"\xc3\xa9\";\n"));
    EXPECT_FALSE(m.contents[1]);
    EXPECT_FALSE(m.contents[4]);
    EXPECT_EQ(m.names, (std::vector<std::string>{"x", "q\\\"uote"}));
    EXPECT_EQ(m.ignore, (std::vector<std::size_t>{4, 1}));
    EXPECT_EQ(m.kept, m.mappings.size());
    EXPECT_EQ(m.semicolons, 1U);
    EXPECT_TRUE(m.sourced);
    EXPECT_TRUE(m.named);
    EXPECT_EQ(m.end.source, 1);
    EXPECT_EQ(m.end.line, 1);
    EXPECT_EQ(m.end.column, 1);
    EXPECT_EQ(m.end.name, 1);
}

TEST(InputMap, SegmentsPastTheSourcesLastLineAreCut) {
    const MapPlace place = place_at("/w", "/w");
    InputMap m;
    std::string why;
    // Three lines of mappings for a source of two lines (one line feed).
    ASSERT_TRUE(parse_input_map(R"({"version":3,"sources":["a","b"],"names":["n"],
        "mappings":"A,AAAA;;CACAA,C;AAAA"})",
                                "a.map", place, 1, false, m, why))
        << why;
    EXPECT_EQ(m.mappings.substr(0, m.kept), "A,AAAA;");
    EXPECT_EQ(m.semicolons, 1U);
    EXPECT_TRUE(m.sourced);
    EXPECT_FALSE(m.named); // the only name is on a line that is cut
    EXPECT_EQ(m.end.source, 0);
    // Ending with its line feed, the source has one line: the line after
    // it is the bundle's.
    ASSERT_TRUE(parse_input_map(R"({"version":3,"sources":["a","b"],"names":["n"],
        "mappings":"A,AAAA;CACAA,C;AAAA"})",
                                "a.map", place, 1, true, m, why))
        << why;
    EXPECT_EQ(m.mappings.substr(0, m.kept), "A,AAAA");
    EXPECT_EQ(m.semicolons, 0U);
    EXPECT_FALSE(m.named);
    // A short map leaves the rest of the source's lines to the caller.
    ASSERT_TRUE(parse_input_map(R"({"version":3,"sources":[],"mappings":"A;B"})", "a.map", place,
                                10, true, m, why));
    EXPECT_EQ(m.kept, 3U);
    EXPECT_EQ(m.semicolons, 1U);
    EXPECT_FALSE(m.sourced);
}

TEST(InputMap, EachKindOfUnusableMapHasItsCause) {
    const MapPlace place = place_at("/w", "/w");
    const std::string deep = std::string(70, '[') + std::string(70, ']');
    // Empty sources, each small in the text and not in memory.
    std::string costly = R"({"version":3,"mappings":"","sources":[)";
    // Past the limit at 128 bytes an item; a real map holds far fewer.
    for (std::size_t i = 0; i <= input_map_cost_max / 128; ++i) {
        costly += i > 0 ? ",\"\"" : "\"\"";
    }
    costly += "]}";
    struct Case {
        std::string json;
        const char *cause;
    };
    const Case cases[] = {
        {"{\"version\":3,", "not JSON (at byte 14)"},
        {"", "not JSON (at byte 1)"},
        {"{\"version\":3,\"sources\":[\"\xff\"],\"mappings\":\"\"}", "not JSON (at byte 26)"},
        {"[1]", "not a source map (not a JSON object)"},
        {R"({"version":2,"sources":[],"mappings":""})", "not version 3"},
        {R"({"version":"3","sources":[],"mappings":""})", "not version 3"},
        {R"({"sources":[],"mappings":""})", "not version 3"},
        {R"({"version":3,"sections":[{"offset":{"line":0,"column":0},"map":{}}]})",
         "an index map (sections) is not read"},
        {R"({"version":3,"sources":[],"mappings":"AAAA"})", "a segment points outside sources"},
        {R"({"version":3,"sources":["a"],"mappings":"AAAA,ACAA"})",
         "a segment points outside sources"},
        {R"({"version":3,"sources":["a"],"names":[],"mappings":"AAAAA"})",
         "a segment points outside names"},
        {R"({"version":3,"sources":["a"],"mappings":"AAAA;AADA"})",
         "a segment points before its original's start"},
        {R"({"version":3,"sources":["a"],"mappings":"D"})", "a segment has a negative column"},
        {R"({"version":3,"sources":["a"],"mappings":"AA"})", "bad VLQ in mappings"},
        {R"({"version":3,"sources":["a"],"mappings":"AAAAAA"})", "bad VLQ in mappings"},
        {R"({"version":3,"sources":["a"],"mappings":"A!"})", "bad VLQ in mappings"},
        {R"({"version":3,"sources":["a"],"mappings":"g"})", "bad VLQ in mappings"},
        {R"({"version":3,"sources":["a"],"mappings":"gggggggggggB"})", "bad VLQ in mappings"},
        {R"({"version":3,"sources":"a","mappings":""})", "sources has the wrong type"},
        {R"({"version":3,"sources":[1],"mappings":""})", "sources has the wrong type"},
        {R"({"version":3,"sources":[],"names":[["x"]],"mappings":""})", "names has the wrong type"},
        {R"({"version":3,"sources":[],"mappings":7})", "mappings has the wrong type"},
        {R"({"version":3,"mappings":""})", "no sources"},
        {R"({"version":3,"sources":[]})", "no mappings"},
        {"{\"version\":3,\"x\":" + deep + "}", "nested deeper than 64 levels"},
        {costly, "its arrays would take more memory than the limit for a map"},
    };
    for (const Case &c : cases) {
        InputMap m;
        std::string why;
        EXPECT_FALSE(parse_input_map(c.json, "src/a.js.map", place, 100, false, m, why))
            << c.json.substr(0, 200);
        EXPECT_EQ(why, std::string("src/a.js.map: ") + c.cause) << c.json.substr(0, 200);
    }
}

// What a map can make the bundle's map hold counts against its budget as
// its arrays do: a sourceRoot is written once but resolved into every
// source, and an escaped name is held as it is written.
TEST(InputMap, WhatResolvingMakesCountsAgainstTheBudget) {
    const MapPlace place = place_at("/w", "/w");
    // A map whose sources, `count` of them, lie below `root`, each in a
    // directory of its own when `apart`.
    const auto map = [](const std::string &root, std::size_t count, bool apart) {
        std::string json =
            R"({"version":3,"mappings":"","sourceRoot":")" + root + R"(","sources":[)";
        for (std::size_t i = 0; i < count; ++i) {
            json += (i > 0 ? ",\"" : "\"") + std::to_string(i) + (apart ? "/s\"" : "\"");
        }
        return json + "]}";
    };
    std::string steps; // 100 KiB of sourceRoot in 51,200 steps
    for (int i = 0; i < 51200; ++i) {
        steps += "r/";
    }
    const std::string one_step = std::string(102400, 'r') + "/";
    struct Case {
        std::string json;
        std::size_t first; // the first source's length once resolved; 0: refused
    };
    const Case cases[] = {
        {map(steps, 1000, false), 0}, // 100 MB once resolved, from a 110 KB map
        {map(one_step, 1000, true), 0},
        {map(one_step, 600, true), 102404}, // under the limit: each placed whole
        {map(std::string(512 * 1024, 'r') + "/", 1000, false), 0},
        {map(std::string(8 * 1024 * 1024, 'r') + "/", 16, true), 0}, // 8 MiB of root, 16 times
    };
    for (const Case &c : cases) {
        InputMap m;
        std::string why;
        EXPECT_EQ(parse_input_map(c.json, "a.js.map", place, 0, false, m, why), c.first > 0)
            << c.json.size();
        if (c.first > 0) {
            ASSERT_FALSE(m.sources.empty());
            EXPECT_EQ(m.sources[0].size(), c.first);
        } else {
            EXPECT_EQ(why, "a.js.map: its arrays would take more memory than the limit for a map");
            EXPECT_TRUE(m.sources.empty());
        }
    }
}

// A reader holds maps for the writer within a budget: one whose resolved
// sources would take more than its room is left to the writer, which takes
// it whole.
TEST(InputMap, MapThatResolvesPastTheRoomIsDeferred) {
    TempDir t;
    const MapPlace place = place_at(t.path, t.path);
    std::string json = R"({"version":3,"mappings":"AAAA","sourceRoot":")" +
                       std::string(8 * 1024, 'r') + R"(/","sources":[)";
    for (int i = 0; i < 64; ++i) {
        json += (i > 0 ? ",\"" : "\"") + std::to_string(i) + "/s.ts\"";
    }
    json += "]}";
    write_file(t / "a.js.map", json); // 8 KiB of text that resolves to 512 KiB
    const LinkedMap later = load_linked_map(place, t / "a.js", "a.js.map", 0, false, 256 << 10);
    EXPECT_EQ(later.state, LinkState::deferred);
    EXPECT_EQ(later.url, "a.js.map");
    EXPECT_TRUE(later.map.sources.empty());
    const LinkedMap whole =
        load_linked_map(place, t / "a.js", "a.js.map", 0, false, input_map_held_max);
    EXPECT_EQ(whole.state, LinkState::usable) << whole.why;
    EXPECT_EQ(whole.map.sources.size(), 64U);
    EXPECT_GT(whole.held, std::size_t{512} << 10);
}

// A source's name that is not a valid percent-encoding is a path as it
// stands, resolved against its map like any other and written escaped; a
// NUL byte in a path refuses the map.
TEST(InputMap, SourceNamesThatAreNoPercentEncodingAreStillPaths) {
    const MapPlace place = place_at("/w", "/w/out");
    struct Case {
        const char *source; // as the JSON holds it
        const char *placed; // "" where the map is refused
    };
    const Case cases[] = {
        {"100%.ts", "../src/maps/100%25.ts"},
        {"ok.ts", "../src/maps/ok.ts"},
        {"50%25.ts", "../src/maps/50%25.ts"},
        {"a%zz%41.ts", "../src/maps/a%25zz%2541.ts"},
        {"%", "../src/maps/%25"},
        {"sub/%4.ts", "../src/maps/sub/%254.ts"},
        {"%00.ts", ""},
        {"a\\u0000b.ts", ""},
    };
    for (const Case &c : cases) {
        InputMap m;
        std::string why;
        const std::string json =
            std::string(R"({"version":3,"mappings":"AAAA","sources":[")") + c.source + "\"]}";
        const bool usable = parse_input_map(json, "src/maps/a.js.map", place, 0, false, m, why);
        if (*c.placed == '\0') {
            EXPECT_FALSE(usable) << c.source;
            EXPECT_EQ(why, "src/maps/a.js.map: a source's path holds a NUL byte") << c.source;
            continue;
        }
        ASSERT_TRUE(usable) << c.source << ": " << why;
        EXPECT_EQ(m.sources, std::vector<std::string>{c.placed}) << c.source;
    }
}

// A file: URL names the same file in a source as in a link, whatever the
// case of its scheme and host; one on another host, or another kind of
// URL, stays as it stands.
TEST(InputMap, FileUrlsAreOneAnswerForSourcesAndLinks) {
    const MapPlace place = place_at("/w", "/w/out");
    struct Case {
        const char *source;
        const char *placed;
    };
    const Case cases[] = {
        {"file:///w/src/a.ts", "../src/a.ts"},
        {"FILE:///w/src/a.ts", "../src/a.ts"},
        {"File://LocalHost/w/src/a%20b.ts", "../src/a%20b.ts"},
        {"file:/w/src/c.ts", "../src/c.ts"},
        {"file://elsewhere/w/src/a.ts", "file://elsewhere/w/src/a.ts"},
        {"file:relative.ts", "file:relative.ts"},
        {"Webpack:///d.ts", "Webpack:///d.ts"},
    };
    for (const Case &c : cases) {
        InputMap m;
        std::string why;
        const std::string json =
            std::string(R"({"version":3,"mappings":"AAAA","sources":[")") + c.source + "\"]}";
        ASSERT_TRUE(parse_input_map(json, "/w/maps/a.js.map", place, 0, false, m, why)) << why;
        EXPECT_EQ(m.sources, std::vector<std::string>{c.placed}) << c.source;
    }
    for (const char *url : {"file:///w/src/a.map", "FILE:///w/src/a.map",
                            "file://LOCALHOST/w/src/a.map", "file:/w/src/a.map"}) {
        const MapUrl u = map_url(url, "src/a.js", 1 << 20);
        EXPECT_EQ(u.kind, MapUrlKind::file) << url;
        EXPECT_EQ(u.text, "/w/src/a.map") << url;
    }
}

// ---- Loading through a link, on real files ----

TEST(InputMap, LoadingReadsFilesAndDataUrlsAndSaysWhyNot) {
    TempDir t;
    const MapPlace place = place_at(t.path, t.path);
    mkdir((t / "src").c_str(), 0700);
    write_file(t / "src/a.js.map", R"({"version":3,"sources":["a.ts"],"mappings":"AAAA"})");
    write_file(t / "src/bad.map", "{not json");
    mkfifo((t / "src/fifo.map").c_str(), 0600);
    const std::string src = t / "src/a.js";

    LinkedMap ok = load_linked_map(place, src, "a.js.map", 0, false, 1 << 20);
    EXPECT_EQ(ok.state, LinkState::usable) << ok.why;
    EXPECT_EQ(ok.read_path, t / "src/a.js.map");
    EXPECT_EQ(ok.map.sources, std::vector<std::string>{"src/a.ts"});
    EXPECT_GT(ok.held, 0U);

    LinkedMap later = load_linked_map(place, src, "a.js.map", 0, false, 10);
    EXPECT_EQ(later.state, LinkState::deferred);
    EXPECT_TRUE(later.read_path.empty());

    const std::string data_url =
        "data:application/"
        "json;base64,eyJ2ZXJzaW9uIjozLCJzb3VyY2VzIjpbImIudHMiXSwibWFwcGluZ3MiOiJBQUFBIn0=";
    const LinkedMap inline_map = load_linked_map(place, src, data_url, 0, false, 1 << 10);
    EXPECT_EQ(inline_map.state, LinkState::usable) << inline_map.why;
    EXPECT_EQ(inline_map.map.sources, std::vector<std::string>{"src/b.ts"});
    EXPECT_TRUE(inline_map.read_path.empty());
    EXPECT_TRUE(inline_map.sought_path.empty());
    // What an inline map holds counts too: with no room, it is left for later.
    const LinkedMap inline_later = load_linked_map(place, src, data_url, 0, false, 0);
    EXPECT_EQ(inline_later.state, LinkState::deferred);
    EXPECT_EQ(inline_later.url, data_url);

    // Every map file looked for is named, read or not, so that a watch can
    // follow it; only one that was read is listed as read.
    struct Case {
        const char *url;
        std::string why;
        std::string read;
        std::string sought;
    };
    const Case cases[] = {
        {"missing.map", t / "src/missing.map: No such file or directory", "",
         t / "src/missing.map"},
        {"bad.map", t / "src/bad.map: not JSON (at byte 3)", t / "src/bad.map", t / "src/bad.map"},
        // A FIFO is refused at once, not waited on.
        {"fifo.map", t / "src/fifo.map: not a regular file", "", t / "src/fifo.map"},
        {".", t / "src: not a regular file", "", t / "src"},
        {"https://example.invalid/a.map", "https://example.invalid/a.map: a https: URL is not read",
         "", ""},
        {"data:application/json;base64,e30=", "data URL: not version 3", "", ""},
    };
    for (const Case &c : cases) {
        const LinkedMap r = load_linked_map(place, src, c.url, 0, false, 1 << 20);
        EXPECT_EQ(r.state, LinkState::unusable) << c.url;
        EXPECT_EQ(r.why, c.why);
        EXPECT_EQ(r.read_path, c.read);
        EXPECT_EQ(r.sought_path, c.sought) << c.url;
    }
}

} // namespace
