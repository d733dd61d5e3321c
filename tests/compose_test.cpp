// --source-map with the sources' own maps, through the real executable on
// real files: every segment of every input map read back at its moved
// place, the originals and names held once, the same map whether readers
// read the maps ahead or the writer does, each kind of map that cannot be
// used with its warning, nothing a map names ever opened, the inline map,
// and the depfile and the watch following the maps.
#include "test_support.hpp"
#include "vlq.hpp"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sched.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

using namespace testing_support;
using json = nlohmann::json;

namespace {

constexpr int patience_ms = 5000;

json parse(const std::string &text) { return json::parse(text, nullptr, false); }

// ---- Mappings decoded here, on their own ----

struct Original {
    std::string source; // the bundle map's sources entry, or the input's
    long line;
    long column;
    std::optional<std::string> name;
    bool operator==(const Original &o) const {
        return std::tie(source, line, column, name) == std::tie(o.source, o.line, o.column, o.name);
    }
};

std::ostream &operator<<(std::ostream &os, const Original &o) {
    return os << o.source << ":" << o.line << ":" << o.column << ":" << o.name.value_or("-");
}

struct Seg {
    long line;   // generated
    long column; // generated
    std::optional<Original> to;
};

// Every segment of `map`, its source and name by their text.
std::vector<Seg> segments(const json &map) {
    static const std::string digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string m = map["mappings"].get<std::string>();
    const auto sources = map["sources"].get<std::vector<std::string>>();
    const auto names = map["names"].get<std::vector<std::string>>();
    std::vector<Seg> out;
    long abs[5] = {0, 0, 0, 0, 0};
    long line = 0;
    std::size_t i = 0;
    while (i < m.size()) {
        if (m[i] == ';' || m[i] == ',') {
            if (m[i] == ';') {
                ++line;
                abs[0] = 0;
            }
            ++i;
            continue;
        }
        std::vector<long> fields;
        while (i < m.size() && m[i] != ',' && m[i] != ';') {
            long value = 0;
            int shift = 0;
            for (;;) {
                const auto d = static_cast<long>(digits.find(m[i++]));
                value += (d & 31) << shift;
                shift += 5;
                if ((d & 32) == 0) {
                    break;
                }
            }
            fields.push_back((value & 1) != 0 ? -(value >> 1) : value >> 1);
        }
        for (std::size_t f = 0; f < fields.size(); ++f) {
            abs[f] += fields[f];
        }
        Seg s{line, abs[0], std::nullopt};
        if (fields.size() >= 4) {
            const auto name =
                fields.size() == 5
                    ? std::optional<std::string>(names.at(static_cast<std::size_t>(abs[4])))
                    : std::nullopt;
            s.to = Original{sources.at(static_cast<std::size_t>(abs[1])), abs[2], abs[3], name};
        }
        out.push_back(s);
    }
    return out;
}

std::size_t count_lf(const std::string &s) {
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

// ---- A small project: generated files, their maps, and originals ----

struct Module {
    std::string name;     // in src/
    std::string text;     // the generated file, link included
    std::string map;      // its map's JSON, "" for none
    std::string map_path; // where the map lies, from the project, "" for inline or none
    std::map<std::string, std::string> resolve; // input source -> expected bundle source
};

std::string base64(const std::string &in) {
    static const char d[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, in.size() - i);
        unsigned v = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            v = (v << 8U) | (k < n ? static_cast<unsigned char>(in[i + k]) : 0U);
        }
        out.push_back(d[(v >> 18U) & 63U]);
        out.push_back(d[(v >> 12U) & 63U]);
        out.push_back(n > 1 ? d[(v >> 6U) & 63U] : '=');
        out.push_back(n > 2 ? d[v & 63U] : '=');
    }
    return out;
}

void write_project(const TempDir &t, const std::vector<Module> &mods) {
    for (const char *dir : {"src", "ts", "maps", "dist"}) {
        mkdir((t / dir).c_str(), 0700);
    }
    for (const Module &m : mods) {
        write_file(t / ("src/" + m.name), m.text);
        if (!m.map_path.empty()) {
            write_file(t / m.map_path, m.map);
        }
    }
}

// The modules the composing tests share: a file map with a segment on the
// line after the source's final line feed, an inline map naming the same
// original through its sourceRoot, a map in another directory with an
// unmapped line and a segment past the source's end, and a file without a
// map.
std::vector<Module> project() {
    std::vector<Module> mods;
    mods.push_back(Module{
        "a.js",
        "\"use strict\";\nlet x = log(1);\nshared();\n//# sourceMappingURL=a.js.map\n",
        R"({"version":3,"file":"a.js","sourceRoot":"","sources":["../ts/a.ts","../ts/shared.ts"],
           "sourcesContent":["let x = log(1);\n",null],"names":["x","log"],
           "mappings":";AAAA,IAAIA,CAAC,GAAGC;ACAA,IAAI;;AAAA","ignoreList":[1]})",
        "src/a.js.map",
        {{"../ts/a.ts", "../ts/a.ts"}, {"../ts/shared.ts", "../ts/shared.ts"}}});
    const std::string inline_map =
        R"({"version":3,"sourceRoot":"../ts/","sources":["shared.ts","b.ts"],"names":["log","y"],)"
        R"("sourcesContent":["export function shared() {}\n","let y = log(2);\n"],)"
        R"("mappings":"ACAA,IAAIC,GAAGD;ADAAA"})";
    mods.push_back(Module{"b.js",
                          "let y = log(2);\nshared();\n//# sourceMappingURL=data:application/"
                          "json;charset=utf-8;base64," +
                              base64(inline_map),
                          inline_map,
                          "",
                          {{"shared.ts", "../ts/shared.ts"}, {"b.ts", "../ts/b.ts"}}});
    mods.push_back(
        Module{"c.js",
               "one();\ntwo();\n/*# sourceMappingURL=../maps/c.js.map */",
               R"({"version":3,"sources":["../ts/sub dir/c.ts","webpack:///lib/w.js"],"names":[],
           "mappings":"AAAA;;ACAA,CAAC;AAAA;AACA"})",
               "maps/c.js.map",
               {{"../ts/sub dir/c.ts", "../ts/sub%20dir/c.ts"},
                {"webpack:///lib/w.js", "webpack:///lib/w.js"}}});
    mods.push_back(Module{"d.js", "plain();\nplain();\n", "", "", {}});
    return mods;
}

// Checks the bundle's map against the modules it was made from, all in
// src/ and bundled into dist/app.js, each followed by nothing of its own.
void expect_composed(const TempDir &t, const std::vector<Module> &mods,
                     const std::string &map_text) {
    const json map = parse(map_text);
    ASSERT_FALSE(map.is_discarded()) << map_text;
    const std::string bundle = read_file(t / "dist/app.js");
    std::vector<Seg> got = segments(map);
    // Where each module's first line lies in the bundle, in bundle order.
    std::vector<Module> order = mods;
    std::sort(order.begin(), order.end(),
              [](const Module &a, const Module &b) { return a.name < b.name; });
    long line = 0;
    std::set<std::pair<long, long>> covered;
    for (const Module &m : order) {
        line += 2; // the header's line feeds
        const std::size_t lfs = count_lf(m.text);
        if (m.map.empty()) {
            for (std::size_t l = 0; l <= lfs; ++l) {
                if (l == lfs && (m.text.empty() || m.text.back() == '\n')) {
                    break;
                }
                const Original want{"../src/" + m.name, static_cast<long>(l), 0, std::nullopt};
                const auto at = std::find_if(got.begin(), got.end(), [&](const Seg &s) {
                    return s.line == line + static_cast<long>(l) && s.column == 0;
                });
                ASSERT_NE(at, got.end()) << m.name << " line " << l;
                EXPECT_EQ(at->to, want);
                covered.insert({at->line, at->column});
            }
        } else {
            const json in = parse(m.map);
            ASSERT_FALSE(in.is_discarded()) << m.map;
            // The line after a final line feed is the bundle's, not the source's.
            const bool ends_lf = !m.text.empty() && m.text.back() == '\n';
            const long lines = static_cast<long>(lfs) + (ends_lf ? 0 : 1);
            for (const Seg &s : segments(in)) {
                if (s.line >= lines) {
                    continue; // past the source's end: dropped
                }
                const auto at = std::find_if(got.begin(), got.end(), [&](const Seg &g) {
                    return g.line == line + s.line && g.column == s.column;
                });
                ASSERT_NE(at, got.end()) << m.name << " " << s.line << ":" << s.column;
                std::optional<Original> want = s.to;
                if (want) {
                    want->source = m.resolve.at(want->source);
                }
                EXPECT_EQ(at->to, want) << m.name << " " << s.line << ":" << s.column;
                covered.insert({at->line, at->column});
            }
        }
        line += static_cast<long>(lfs);
    }
    // Nothing else is mapped: not the headers, not the dropped segments.
    for (const Seg &g : got) {
        EXPECT_TRUE(covered.count({g.line, g.column}) == 1)
            << "stray segment " << g.line << ":" << g.column;
    }
    EXPECT_LE(line, static_cast<long>(count_lf(bundle)));
}

TEST(ComposedMap, EverySegmentOfEveryInputMapKeepsItsOriginal) {
    TempDir t;
    const std::vector<Module> mods = project();
    write_project(t, mods);
    const Outcome o = run_tool({"--source-map", "dist/app.js", "src/", ".js"}, t.path);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, progress("a.js") + progress("b.js") + progress("c.js") + progress("d.js"));
    const std::string text = read_file(t / "dist/app.js.map");
    expect_composed(t, mods, text);
    const json map = parse(text);
    // Each original once, in the order first named; a file without a map as itself.
    const std::vector<std::string> sources{"../ts/a.ts",          "../ts/shared.ts",
                                           "../ts/b.ts",          "../ts/sub%20dir/c.ts",
                                           "webpack:///lib/w.js", "../src/d.js"};
    EXPECT_EQ(map["sources"].get<std::vector<std::string>>(), sources);
    // Contents where some map has them (the first map to give one wins,
    // also when an earlier map named the original without it), null where
    // none does.
    const json contents = map["sourcesContent"];
    ASSERT_EQ(contents.size(), sources.size());
    EXPECT_EQ(contents[0], "let x = log(1);\n");
    EXPECT_EQ(contents[1], "export function shared() {}\n");
    EXPECT_EQ(contents[2], "let y = log(2);\n");
    EXPECT_TRUE(contents[3].is_null());
    EXPECT_EQ(contents[5], "plain();\nplain();\n");
    EXPECT_EQ(map["names"].get<std::vector<std::string>>(),
              (std::vector<std::string>{"x", "log", "y"}));
    EXPECT_EQ(map["ignoreList"].get<std::vector<int>>(), std::vector<int>{1});
    // The sources' bytes are in the bundle as they were, links included.
    std::string want;
    for (const Module &m : mods) {
        want += header("src/" + m.name) + m.text;
    }
    EXPECT_EQ(read_file(t / "dist/app.js"), want + "\n//# sourceMappingURL=app.js.map");
}

// More mappings than a block, in stretches that files mapped to themselves
// keep starting: they go through the spill file, and every segment comes
// back in its place. Each composed file ends with a line feed and its map
// has a line past it, which is dropped.
TEST(ComposedMap, MappingsPastABlockComeBackWhole) {
    TempDir t;
    for (const char *dir : {"src", "dist"}) {
        mkdir((t / dir).c_str(), 0700);
    }
    constexpr long lines = 2000; // of each composed file, its link the last
    std::string text;
    for (long l = 1; l < lines; ++l) {
        text += "a\n";
    }
    // Line l: column far at l:far of its original on even lines, l:0 on odd ones;
    // large values, so that a block takes few segments.
    constexpr long far = 1L << 26;
    std::string mappings;
    for (long l = 0; l <= lines; ++l) {
        mappings += l > 0 ? ";" : "";
        vlq_put(mappings, far);
        vlq_put(mappings, 0);
        vlq_put(mappings, l > 0 ? 1 : 0);
        vlq_put(mappings, l == 0 ? far : (l % 2 == 1 ? -far : far));
    }
    constexpr int files = 100; // about 1.5 MB of mappings, for a block of 1 MiB
    std::vector<Seg> want;
    long line = 0;
    for (int k = 0; k < files; ++k) {
        char name[32];
        (void)std::snprintf(name, sizeof name, "f%03d.js", k);
        line += 2; // the header's line feeds
        if (k % 2 == 0) {
            // Each its own original, so that most of its mappings are copied.
            const std::string ts = "../ts/" + std::to_string(k) + ".ts";
            write_file(t / (std::string("src/") + name),
                       text + "//# sourceMappingURL=" + name + ".map\n");
            write_file(t / (std::string("src/") + name + ".map"), R"({"version":3,"sources":[")" +
                                                                      ts + R"("],"mappings":")" +
                                                                      mappings + "\"}");
            for (long l = 0; l < lines; ++l) {
                want.push_back(
                    Seg{line + l, far, Original{ts, l, l % 2 == 0 ? far : 0, std::nullopt}});
            }
            line += lines;
        } else {
            write_file(t / (std::string("src/") + name), "p\nq\nr\n");
            for (long l = 0; l < 3; ++l) {
                want.push_back(
                    Seg{line + l, 0, Original{std::string("../src/") + name, l, 0, std::nullopt}});
            }
            line += 3;
        }
    }
    const Outcome o = run_tool({"--quiet", "--source-map", "dist/app.js", "src/", ".js"}, t.path);
    ASSERT_EQ(o.status, 0) << o.err;
    const json map = parse(read_file(t / "dist/app.js.map"));
    ASSERT_FALSE(map.is_discarded());
    ASSERT_GT(map["mappings"].get<std::string>().size(), std::size_t{1} << 20);
    const std::vector<Seg> got = segments(map);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].line, want[i].line) << "segment " << i;
        ASSERT_EQ(got[i].column, want[i].column) << "segment " << i;
        ASSERT_EQ(got[i].to, want[i].to) << "segment " << i;
    }
}

// Runs `fn` with this process (and what it starts) on the first allowed CPU,
// where no reader thread is started.
// Enough modules for readers to start, each with its map, one map too
// large to be read ahead, one shared original and one unusable map among
// them: the same bundle, map and messages with readers as without.
TEST(ComposedMap, ReadersReadingMapsAheadGiveTheWritersMap) {
    TempDir t;
    std::vector<Module> mods = project();
    for (int k = 0; k < 400; ++k) {
        char name[32];
        (void)std::snprintf(name, sizeof name, "m%03d.js", k);
        const std::string ts = "../ts/m" + std::to_string(k) + ".ts";
        std::string content =
            "export const v" + std::to_string(k) + " = " + std::to_string(k) + ";\\n";
        if (k == 7) {
            content += std::string(1500000, 'x'); // a map over the read-ahead limit
        }
        const bool shared = k % 50 == 0;
        Module m{
            name,
            "exports.v = " + std::to_string(k) + ";\nuse();\n//# sourceMappingURL=" + name + ".map",
            "{\"version\":3,\"sources\":[\"" + ts + "\"" + (shared ? ",\"../ts/shared.ts\"" : "") +
                "],\"names\":[\"v\"],\"sourcesContent\":[\"" + content +
                "\"],\"mappings\":\"AAAA,QAAQA" + (shared ? ";ACAA" : ";AACA") + "\"}",
            std::string("src/") + name + ".map",
            {{ts, ts}, {"../ts/shared.ts", "../ts/shared.ts"}}};
        if (k == 9) {
            m.map = "{\"version\":3,\"sources\":[],\"mappings\":\"AAAA\"}";
        }
        mods.push_back(m);
    }
    write_project(t, mods);
    const std::vector<std::string> args{"--source-map", "dist/app.js", "src/", ".js"};
    const Outcome many = run_tool(args, t.path);
    const std::string map_many = read_file(t / "dist/app.js.map");
    const std::string bundle_many = read_file(t / "dist/app.js");
    Outcome one;
    ASSERT_TRUE(on_one_cpu([&] { one = run_tool(args, t.path); }));
    EXPECT_EQ(many.status, 0);
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(many.err, one.err);
    EXPECT_NE(one.err.find(progress("m009.js") +
                           "[mervolt] cannot use the map of src/m009.js: src/m009.js.map: a "
                           "segment points outside sources\n" +
                           progress("m010.js")),
              std::string::npos)
        << one.err;
    EXPECT_TRUE(bundle_many == read_file(t / "dist/app.js"));
    EXPECT_TRUE(map_many == read_file(t / "dist/app.js.map")) << "maps differ";
    mods[4 + 9].map.clear(); // mapped to itself
    expect_composed(t, mods, map_many);
    const json map = parse(map_many);
    const auto sources = map["sources"].get<std::vector<std::string>>();
    EXPECT_EQ(std::count(sources.begin(), sources.end(), "../ts/shared.ts"), 1);
    EXPECT_EQ(std::count(sources.begin(), sources.end(), "../src/m009.js"), 1);
}

// ---- Maps that cannot be used ----

TEST(ComposedMap, UnusableMapWarnsAfterItsProgressLineAndMapsTheFileToItself) {
    struct Case {
        const char *link; // the URL after sourceMappingURL=
        const char *map;  // the content of src/x.js.map, nullptr for none
        std::string cause;
    };
    const Case cases[] = {
        {"x.js.map", nullptr, "src/x.js.map: No such file or directory"},
        {"dir.map", nullptr, "src/dir.map: not a regular file"},
        {"x.js.map", "{\"version\":3,", "src/x.js.map: not JSON (at byte 14)"},
        {"x.js.map", R"({"version":2,"sources":[],"mappings":""})", "src/x.js.map: not version 3"},
        {"x.js.map", R"({"version":3,"sections":[]})",
         "src/x.js.map: an index map (sections) is not read"},
        {"x.js.map", R"({"version":3,"sources":["a.ts"],"mappings":"AAAA,ACAA"})",
         "src/x.js.map: a segment points outside sources"},
        {"x.js.map", R"({"version":3,"sources":["a.ts"],"names":[],"mappings":"AAAAA"})",
         "src/x.js.map: a segment points outside names"},
        {"x.js.map", R"({"version":3,"sources":["a.ts"],"mappings":"AA!A"})",
         "src/x.js.map: bad VLQ in mappings"},
        {"https://cdn.example.invalid/x.js.map", nullptr,
         "https://cdn.example.invalid/x.js.map: a https: URL is not read"},
        {"data:application/json;base64,e30=", nullptr, "data URL: not version 3"},
    };
    for (const Case &c : cases) {
        TempDir t;
        mkdir((t / "src").c_str(), 0700);
        mkdir((t / "src/dir.map").c_str(), 0700);
        const std::string text = std::string("x();\n//# sourceMappingURL=") + c.link + "\n";
        write_file(t / "src/x.js", text);
        if (c.map != nullptr) {
            write_file(t / "src/x.js.map", c.map);
        }
        const Outcome o = run_tool({"--source-map", "app.js", "src/", ".js"}, t.path);
        EXPECT_EQ(o.status, 0) << c.cause;
        EXPECT_EQ(o.err,
                  progress("x.js") + "[mervolt] cannot use the map of src/x.js: " + c.cause + "\n");
        const json map = parse(read_file(t / "app.js.map"));
        ASSERT_FALSE(map.is_discarded());
        EXPECT_EQ(map["sources"], json::array({"src/x.js"})) << c.cause;
        EXPECT_EQ(map["sourcesContent"], json::array({text})) << c.cause;
        EXPECT_EQ(map["mappings"], ";;AAAA;AACA;") << c.cause;
    }
}

TEST(ComposedMap, NothingAMapNamesIsEverOpened) {
    TempDir t;
    mkdir((t / "src").c_str(), 0700);
    write_file(t / "src/secret.ts", "SECRET-TOKEN\n");
    // A FIFO with no writer: opening it would stall the build for good.
    ASSERT_EQ(mkfifo((t / "src/fifo.ts").c_str(), 0600), 0);
    write_file(t / "src/a.js", "a();\n//# sourceMappingURL=a.js.map\n");
    write_file(
        t / "src/a.js.map",
        R"({"version":3,"sources":["secret.ts","fifo.ts","/etc/passwd"],"mappings":"AAAA,CCAA,CCAA"})");
    Background b(tool_command({"--source-map", "app.js", "src/", ".js"}), t.path);
    ASSERT_TRUE(b.wait_exit(patience_ms)) << "the build waited on a file a map names";
    EXPECT_EQ(b.status, 0) << b.err();
    const std::string text = read_file(t / "app.js.map");
    EXPECT_EQ(text.find("SECRET"), std::string::npos);
    EXPECT_EQ(text.find("root:"), std::string::npos);
    const json map = parse(text);
    EXPECT_EQ(map["sourcesContent"], json::array({nullptr, nullptr, nullptr}));
    EXPECT_EQ(map["sources"][0], "src/secret.ts");
}

// ---- Inline ----

TEST(InlineMap, LastLineHoldsTheMapAndNoMapFileIsWritten) {
    for (const std::string ext : {".js", ".css"}) {
        TempDir t;
        std::vector<Module> mods = project();
        if (ext == ".css") {
            for (Module &m : mods) {
                m.name.replace(m.name.size() - 3, 3, ".css");
            }
        }
        write_project(t, mods);
        const std::string file = "dist/app" + ext;
        const std::string in = "dist/in" + ext;
        const Outcome f = run_tool({"--source-map", file, "src/", ext}, t.path);
        const Outcome i = run_tool({"--source-map=inline", in, "src/", ext}, t.path);
        EXPECT_EQ(f.status, 0);
        EXPECT_EQ(i.status, 0);
        EXPECT_EQ(i.err, f.err);
        EXPECT_FALSE(exists(t / (in + ".map")));
        EXPECT_EQ(list_dir(t / "dist"),
                  (std::vector<std::string>{"app" + ext, "app" + ext + ".map", "in" + ext}));
        const std::string bundle = read_file(t / in);
        const std::string prefix = ext == ".css"
                                       ? "\n/*# sourceMappingURL=data:application/json;base64,"
                                       : "\n//# sourceMappingURL=data:application/json;base64,";
        const std::size_t at = bundle.rfind(prefix);
        ASSERT_NE(at, std::string::npos);
        const std::string plain = read_file(t / file);
        EXPECT_EQ(bundle.substr(0, at), plain.substr(0, plain.rfind('\n')));
        std::string encoded = bundle.substr(at + prefix.size());
        if (ext == ".css") {
            ASSERT_EQ(encoded.substr(encoded.size() - 3), " */");
            encoded.resize(encoded.size() - 3);
        }
        std::string file_map = read_file(t / (file + ".map"));
        // The same map, but for the bundle's name.
        const std::string name = "\"file\":\"app" + ext + "\"";
        file_map.replace(file_map.find(name), name.size(), "\"file\":\"in" + ext + "\"");
        EXPECT_TRUE(base64(file_map) == encoded) << "inline map differs from the file map";
    }
}

TEST(InlineMap, OnlyInlineIsAValue) {
    TempDir t;
    mkdir((t / "src").c_str(), 0700);
    const Outcome o = run_tool({"--source-map=file", "x.js", "src/", ".js"}, t.path);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "[mervolt] unknown option --source-map=file\n");
    EXPECT_EQ(o.out.substr(0, 7), "usage: ");
    EXPECT_NE(o.out.find(" bundle.js source_directory/ .js\n"), std::string::npos);
    EXPECT_FALSE(exists(t / "x.js"));
}

// ---- Builds ----

TEST(ComposedMap, DepfileListsEveryMapFileReadOnce) {
    TempDir t;
    std::vector<Module> mods = project();
    // A second file linking a's map: listed once.
    mods.push_back(Module{"e.js", "//# sourceMappingURL=a.js.map", "", "", {}});
    mods.push_back(Module{"f.js", "//# sourceMappingURL=missing.map", "", "", {}});
    write_project(t, mods);
    const Outcome o =
        run_tool({"--source-map", "--depfile", "dist/app.d", "dist/app.js", "src/", ".js"}, t.path);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(read_file(t / "dist/app.d"),
              "dist/app.js: src \\\n src/a.js \\\n src/b.js \\\n src/c.js \\\n src/d.js \\\n"
              " src/e.js \\\n src/f.js \\\n src/a.js.map \\\n maps/c.js.map\n"
              "\nsrc/a.js:\n\nsrc/b.js:\n\nsrc/c.js:\n\nsrc/d.js:\n\nsrc/e.js:\n\nsrc/f.js:\n"
              "\nsrc/a.js.map:\n\nmaps/c.js.map:\n");
}

TEST(ComposedMap, WatchRebuildsWhenAMapAloneChangesWhereverItLies) {
    TempDir t;
    const std::vector<Module> mods = project();
    write_project(t, mods);
    Background b(tool_command({"--watch", "--source-map", "--depfile", "dist/app.d", "dist/app.js",
                               "src/", ".js"}),
                 t.path);
    ASSERT_TRUE(wait_until([&] { return builds(b) == 1; }, patience_ms)) << b.err();
    // The maps' paths go into the depfile, not into the count of files.
    EXPECT_NE(b.err().find("[mervolt] bundled 4 files into dist/app.js"), std::string::npos)
        << b.err();
    EXPECT_NE(read_file(t / "dist/app.d").find("maps/c.js.map"), std::string::npos);
    const auto map_names = [&] {
        return parse(read_file(t / "dist/app.js.map"))["names"].get<std::vector<std::string>>();
    };
    // The map in another directory, replaced by a rename as compilers do.
    write_file(t / "maps/c.js.map.new",
               R"({"version":3,"sources":["../ts/c.ts"],"names":["fresh"],"mappings":"AAAAA"})");
    ASSERT_EQ(rename((t / "maps/c.js.map.new").c_str(), (t / "maps/c.js.map").c_str()), 0);
    ASSERT_TRUE(wait_until([&] { return builds(b) == 2; }, patience_ms)) << b.err();
    ASSERT_TRUE(wait_until(
        [&] {
            const auto names = map_names();
            return std::find(names.begin(), names.end(), "fresh") != names.end();
        },
        patience_ms));
    // The map beside its source, written in place.
    write_file(t / "src/a.js.map",
               R"({"version":3,"sources":["../ts/a.ts"],"names":["again"],"mappings":"AAAAA"})");
    ASSERT_TRUE(wait_until([&] { return builds(b) == 3; }, patience_ms)) << b.err();
    // Another file in the maps' directory starts nothing.
    write_file(t / "maps/other.txt", "x");
    usleep(300 * 1000);
    EXPECT_EQ(builds(b), 3U);
    kill(b.pid, SIGTERM);
    ASSERT_TRUE(b.wait_exit(patience_ms));
    EXPECT_EQ(b.status, status_after_signal(SIGTERM, 0));
    const auto names = map_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "again"), names.end());
}

// A map that a build looked for and could not use (missing, or a FIFO) is
// followed all the same: once a good one is written there, a build follows.
TEST(ComposedMap, WatchFollowsAMapThatCouldNotBeOpened) {
    TempDir t;
    mkdir((t / "src").c_str(), 0700);
    mkdir((t / "maps").c_str(), 0700);
    write_file(t / "src/a.js", "a();\n//# sourceMappingURL=../maps/a.js.map\n");
    write_file(t / "src/b.js", "b();\n//# sourceMappingURL=b.js.map\n");
    ASSERT_EQ(mkfifo((t / "src/b.js.map").c_str(), 0600), 0);
    Background b(tool_command({"--watch", "--source-map", "dist/app.js", "src/", ".js"}), t.path);
    ASSERT_TRUE(wait_until([&] { return builds(b) == 1; }, patience_ms)) << b.err();
    EXPECT_NE(b.err().find("cannot use the map of src/a.js"), std::string::npos) << b.err();
    EXPECT_NE(b.err().find("src/b.js.map: not a regular file"), std::string::npos) << b.err();
    const auto sources = [&] {
        const json map = parse(read_file(t / "dist/app.js.map"));
        return map.is_discarded() ? std::vector<std::string>{}
                                  : map["sources"].get<std::vector<std::string>>();
    };
    EXPECT_EQ(sources(), (std::vector<std::string>{"../src/a.js", "../src/b.js"}));
    // The missing map appears, in another directory, by a rename.
    write_file(t / "maps/a.js.map.new",
               R"({"version":3,"sources":["../ts/a.ts"],"mappings":"AAAA"})");
    ASSERT_EQ(rename((t / "maps/a.js.map.new").c_str(), (t / "maps/a.js.map").c_str()), 0);
    ASSERT_TRUE(wait_until([&] { return builds(b) == 2; }, patience_ms)) << b.err();
    ASSERT_TRUE(wait_until(
        [&] {
            return sources() == std::vector<std::string>{"../ts/a.ts", "../src/b.js"};
        },
        patience_ms));
    // The FIFO gives way to a real map.
    ASSERT_EQ(unlink((t / "src/b.js.map").c_str()), 0);
    write_file(t / "src/b.js.map", R"({"version":3,"sources":["../ts/b.ts"],"mappings":"AAAA"})");
    ASSERT_TRUE(wait_until(
        [&] {
            return sources() == std::vector<std::string>{"../ts/a.ts", "../ts/b.ts"};
        },
        patience_ms))
        << b.err();
    kill(b.pid, SIGTERM);
    ASSERT_TRUE(b.wait_exit(patience_ms));
    EXPECT_EQ(b.status, status_after_signal(SIGTERM, 0)) << b.err();
}

} // namespace
