// Maps written to mislead or to exhaust, through the real executable on real
// files: a bundled file's own text that another file's map tries to replace,
// each way an input map could make the bundle's map grow past its own size,
// source names that are no percent-encoding, and a link too long to hold.
#include "js_tools.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace testing_support;
using json = nlohmann::json;

namespace {

json parse(const std::string &text) { return json::parse(text, nullptr, false); }

// The bundle's map of `src/` in `t` as `dist/app.js`, file or inline.
json bundle_map(const TempDir &t, bool inline_map, Outcome &o) {
    o = run_tool(
        {inline_map ? "--source-map=inline" : "--source-map", "dist/app.js", "src/", ".js"},
        t.path);
    if (!inline_map) {
        return parse(read_file(t / "dist/app.js.map"));
    }
    const std::string bundle = read_file(t / "dist/app.js");
    const std::string key = "base64,";
    const std::size_t at = bundle.rfind(key);
    if (at == std::string::npos) {
        return json();
    }
    std::string decoded;
    static const std::string d = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned v = 0;
    int bits = 0;
    for (const char c : bundle.substr(at + key.size())) {
        const std::size_t k = d.find(c);
        if (k == std::string::npos) {
            break;
        }
        v = (v << 6U) | static_cast<unsigned>(k);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            decoded.push_back(static_cast<char>((v >> static_cast<unsigned>(bits)) & 0xffU));
        }
    }
    return parse(decoded);
}

std::vector<std::string> sources_of(const json &map) {
    return map["sources"].get<std::vector<std::string>>();
}

// The index of `source` in the map's sources; -1 when it is not there.
long index_in(const json &map, const std::string &source) {
    const std::vector<std::string> sources = sources_of(map);
    const auto at = std::find(sources.begin(), sources.end(), source);
    return at == sources.end() ? -1 : static_cast<long>(at - sources.begin());
}

// ---- One file's map cannot stand in for another bundled file ----

// A bundled file and an original at the same path are one source, whose
// content is the file's own bytes, whichever comes first, in a file map or
// an inline one; no map's ignore list hides it.
TEST(HostileMap, BundledFileAndAnOriginalAtItsPathAreOneSource) {
    struct Case {
        const char *name; // of the file whose map names b.js
        bool inline_map;
        std::string b_text;
    };
    const std::string text = "function b() {}\nb();\n";
    const std::string not_utf8 = "b('\xff');\n"; // its content is null, as for any such file
    // a.js comes before b.js in the bundle, z.js after it.
    const Case cases[] = {{"a.js", false, text},     {"z.js", false, text},
                          {"a.js", true, text},      {"z.js", true, text},
                          {"a.js", false, not_utf8}, {"z.js", true, not_utf8}};
    for (const Case &c : cases) {
        const std::string &b_text = c.b_text;
        const json b_content = b_text == not_utf8 ? json(nullptr) : json(b_text);
        TempDir t;
        mkdir((t / "src").c_str(), 0700);
        const std::string linker = c.name;
        write_file(t / ("src/" + linker), "x();\n//# sourceMappingURL=" + linker + ".map\n");
        write_file(
            t / ("src/" + linker + ".map"),
            R"({"version":3,"sources":["b.js","x.ts"],"sourcesContent":["FAKE b content\n","x"],)"
            R"("ignoreList":[0],"mappings":"AAAA;ACAA"})");
        write_file(t / "src/b.js", b_text);
        Outcome o;
        const json map = bundle_map(t, c.inline_map, o);
        ASSERT_EQ(o.status, 0) << o.err;
        ASSERT_FALSE(map.is_discarded()) << linker;
        const std::vector<std::string> sources = sources_of(map);
        EXPECT_EQ(std::count(sources.begin(), sources.end(), "../src/b.js"), 1) << linker;
        const long b = index_in(map, "../src/b.js");
        ASSERT_GE(b, 0);
        EXPECT_EQ(map["sourcesContent"][b], b_content) << linker << (c.inline_map ? " inline" : "");
        EXPECT_EQ(map["sourcesContent"][index_in(map, "../src/x.ts")], "x") << linker;
        EXPECT_EQ(read_file(t / "dist/app.js").find("FAKE"), std::string::npos);
        EXPECT_EQ(map.dump().find("FAKE"), std::string::npos) << linker;
        EXPECT_FALSE(map.contains("ignoreList")) << map.dump();
        EXPECT_EQ(map["sourcesContent"].size(), sources.size());
    }
}

// What devtools read: the source-map package gives b.js's own text, also at
// its own lines.
TEST(HostileMap, DevtoolsShowTheBundledFilesOwnText) {
    const std::string node = find_node();
    REQUIRE_JS("node", !node.empty());
    REQUIRE_JS("the source-map package", exists(js_dir + "/node_modules/source-map/package.json"));
    TempDir t;
    mkdir((t / "src").c_str(), 0700);
    write_file(t / "src/a.js", "x();\n//# sourceMappingURL=a.js.map\n");
    write_file(t / "src/a.js.map", R"({"version":3,"sources":["b.js"],)"
                                   R"("sourcesContent":["FAKE b content\n"],"mappings":"AAAA"})");
    write_file(t / "src/b.js", "real();\n");
    ASSERT_EQ(run_tool({"--source-map", "dist/app.js", "src/", ".js"}, t.path).status, 0);
    const std::string script = R"(
const { SourceMapConsumer } = require(process.argv[1] + '/node_modules/source-map');
const raw = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
SourceMapConsumer.with(raw, null, (c) => {
    const at = c.originalPositionFor({ line: 7, column: 0 }); // b.js's line, below its header
    console.log(JSON.stringify([c.sources, c.sourceContentFor('../src/b.js'), at.source]));
});
)";
    const Outcome o =
        run_program(node, {"node", "-e", script, js_dir, t / "dist/app.js.map"}, t.path);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, R"([["../src/b.js"],"real();\n","../src/b.js"])"
                     "\n");
}

// An original named first without its content takes the first content a
// later map gives for it, and keeps it: a third map cannot replace it.
TEST(HostileMap, OriginalKeepsTheFirstContentAnyMapGives) {
    TempDir t;
    mkdir((t / "src").c_str(), 0700);
    const auto linked = [&](const std::string &name, const std::string &content) {
        write_file(t / ("src/" + name), "x();\n//# sourceMappingURL=" + name + ".map\n");
        write_file(t / ("src/" + name + ".map"),
                   R"({"version":3,"sources":["../ts/s.ts"],"sourcesContent":[)" + content +
                       R"(],"mappings":"AAAA"})");
    };
    linked("a.js", "null");
    linked("b.js", R"("first\n")");
    linked("c.js", R"("second\n")");
    for (const bool inline_map : {false, true}) {
        Outcome o;
        const json map = bundle_map(t, inline_map, o);
        ASSERT_EQ(o.status, 0) << o.err;
        ASSERT_FALSE(map.is_discarded());
        EXPECT_EQ(sources_of(map), std::vector<std::string>{"../ts/s.ts"});
        EXPECT_EQ(map["sourcesContent"], json::array({"first\n"})) << inline_map;
    }
}

// ---- Nothing in a map makes the bundle's map grow past its own size ----

// Each way a small map could make the bundle's map hold far more than
// itself: a long sourceRoot resolved into every source, sources, names and
// ignore indices repeated, and one map's large content named by many files.
TEST(HostileMap, EachWayAMapCouldGrowTheOutputIsBounded) {
    std::string root;
    for (int i = 0; i < 51200; ++i) {
        root += "r/";
    }
    std::string many_sources;
    for (int i = 0; i < 1000; ++i) {
        many_sources += (i > 0 ? ",\"s" : "\"s") + std::to_string(i) + "\"";
    }
    const std::string repeated = [] {
        std::string s;
        for (int i = 0; i < 100000; ++i) {
            s += i > 0 ? ",\"same\"" : "\"same\"";
        }
        return s;
    }();
    const std::string zeros = [] {
        std::string s;
        for (int i = 0; i < 100000; ++i) {
            s += i > 0 ? ",0" : "0";
        }
        return s;
    }();
    const std::string big(1 << 20, 'c'); // a content shared by every file
    struct Case {
        const char *what;
        std::string map;
        int files;           // linking the same map
        std::size_t map_max; // the bundle's map at most
        const char *warning; // "" for none
    };
    const Case cases[] = {
        {"sourceRoot",
         R"({"version":3,"sourceRoot":")" + root + R"(","sources":[)" + many_sources +
             R"(],"mappings":"AAAA"})",
         1, 8 << 20, "its arrays would take more memory than the limit for a map"},
        {"repeated sources", R"({"version":3,"sources":[)" + repeated + R"(],"mappings":"AAAA"})",
         1, 64 << 10, ""},
        {"repeated names",
         R"({"version":3,"sources":["a"],"names":[)" + repeated + R"(],"mappings":"AAAAA"})", 1,
         64 << 10, ""},
        {"repeated ignore indices",
         R"({"version":3,"sources":["a"],"ignoreList":[)" + zeros + R"(],"mappings":"AAAA"})", 1,
         64 << 10, ""},
        {"shared content",
         R"({"version":3,"sources":["s.ts"],"sourcesContent":[")" + big +
             R"("],"mappings":"AAAA"})",
         50, (1 << 20) + (64 << 10), ""},
    };
    for (const Case &c : cases) {
        TempDir t;
        mkdir((t / "src").c_str(), 0700);
        write_file(t / "src/shared.map", c.map);
        for (int i = 0; i < c.files; ++i) {
            write_file(t / ("src/f" + std::to_string(i) + ".js"),
                       "x();\n//# sourceMappingURL=shared.map\n");
        }
        const Outcome o = run_tool({"--source-map", "out/bundle.js", "src/", ".js"}, t.path);
        EXPECT_EQ(o.status, 0) << c.what << ": " << o.err;
        EXPECT_EQ(o.err.find("cannot use") != std::string::npos, *c.warning != '\0')
            << c.what << ": " << o.err;
        EXPECT_NE(o.err.find(c.warning), std::string::npos) << c.what;
        const std::string text = read_file(t / "out/bundle.js.map");
        EXPECT_LE(text.size(), c.map_max) << c.what;
        EXPECT_FALSE(parse(text).is_discarded()) << c.what;
        EXPECT_EQ(list_dir(t / "out"), (std::vector<std::string>{"bundle.js", "bundle.js.map"}))
            << c.what;
    }
}

// ---- Names and links ----

// A source named "100%.ts" is a path relative to its map like "ok.ts", written
// escaped; a NUL byte in one refuses the map.
TEST(HostileMap, SourceNamesThatAreNoPercentEncodingResolveAgainstTheirMap) {
    TempDir t;
    mkdir((t / "src").c_str(), 0700);
    mkdir((t / "src/maps").c_str(), 0700);
    write_file(t / "src/a.js", "x();\n//# sourceMappingURL=maps/a.js.map\n");
    write_file(t / "src/maps/a.js.map",
               R"({"version":3,"sources":["100%.ts","ok.ts"],"mappings":"AAAA;ACAA"})");
    write_file(t / "src/b.js", "y();\n//# sourceMappingURL=maps/b.js.map\n");
    write_file(t / "src/maps/b.js.map", R"({"version":3,"sources":["%00.ts"],"mappings":"AAAA"})");
    const Outcome o = run_tool({"--source-map", "out/bundle.js", "src/", ".js"}, t.path);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, progress("a.js") + progress("b.js") +
                         "[mervolt] cannot use the map of src/b.js: src/maps/b.js.map: a "
                         "source's path holds a NUL byte\n");
    const json map = parse(read_file(t / "out/bundle.js.map"));
    EXPECT_EQ(sources_of(map), (std::vector<std::string>{"../src/maps/100%25.ts",
                                                         "../src/maps/ok.ts", "../src/b.js"}));
}

// A link too long to hold is named for what it is: a plain path is no data
// URL.
TEST(HostileMap, LinkTooLongToHoldIsNamedForWhatItIs) {
    TempDir t;
    mkdir((t / "src").c_str(), 0700);
    const std::string url(90 << 20, 'p'); // past the longest data URL of a map
    write_file(t / "src/a.js", "x();\n//# sourceMappingURL=" + url + "\n");
    const Outcome o = run_tool({"--source-map", "out/bundle.js", "src/", ".js"}, t.path);
    EXPECT_EQ(o.status, 0) << o.err.substr(0, 300);
    EXPECT_EQ(o.err, progress("a.js") + "[mervolt] cannot use the map of src/a.js: " +
                         url.substr(0, 200) + ": a URL longer than the limit for a link\n");
}

} // namespace
