// Maps composed from real compiler output: tsc's file and inline maps and
// Sass's, bundled by the tool with --source-map and --source-map=inline, then
// read back segment by segment with Mozilla's source-map package
// (tests/js/check_composed.js); and a throw that node reports at its
// TypeScript line. The compilers run here, in a fresh directory, from the
// packages that `npm ci` installs in tests/js.
#include "js_tools.hpp"
#include "test_support.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

using namespace testing_support;

namespace {

const std::string fixtures = js_dir + "/fixtures/";
const std::string tsc = js_dir + "/node_modules/typescript/bin/tsc";
const std::string sass = js_dir + "/node_modules/sass/sass.js";

// What of tsc, Sass and source-map is not installed, as a message, or "".
std::string missing_packages() {
    std::string missing;
    for (const std::string &p : {tsc, sass, js_dir + "/node_modules/source-map/package.json"}) {
        if (!exists(p)) {
            missing += (missing.empty() ? "" : ", ") + p;
        }
    }
    return missing.empty() ? "" : missing + " (npm ci in tests/js)";
}

void copy_fixtures(const std::string &from, const std::string &to) {
    mkdir(to.c_str(), 0700);
    for (const std::string &name : list_dir(fixtures + from)) {
        write_file(to + "/" + name, read_file(fixtures + from + "/" + name));
    }
}

// A tsc project compiling src/*.ts of `root` with `options` (JSON members).
// tsc emits without type-checking: these tests need its output, and checking
// would take longer than the emit.
void write_tsconfig(const std::string &root, const std::string &name, const std::string &options) {
    write_file(root + "/" + name,
               R"({ "include": ["src/*.ts"], "compilerOptions": { "rootDir": "src", )"
               R"("noCheck": true, "types": [], )" +
                   options + " } }");
}

// Every project in one tsc process, which costs one start-up.
void compile_ts(const std::string &node, const std::string &root,
                const std::vector<std::string> &projects) {
    std::vector<std::string> argv{"node", tsc, "-b"};
    argv.insert(argv.end(), projects.begin(), projects.end());
    const Outcome o = run_program(node, argv, root);
    ASSERT_EQ(o.status, 0) << o.out << o.err;
}

void compile_sass(const std::string &node, const std::string &root,
                  const std::vector<std::string> &args) {
    std::vector<std::string> argv{"node", sass, "--no-color"};
    argv.insert(argv.end(), args.begin(), args.end());
    const Outcome o = run_program(node, argv, root);
    ASSERT_EQ(o.status, 0) << o.out << o.err;
}

// The names of `dir` that the tool selects for `ext`, joined to it, in its
// order.
std::vector<std::string> selected(const std::string &dir, const std::string &ext) {
    std::vector<std::string> joined;
    for (const std::string &name : list_dir(dir)) {
        const std::size_t dot = name.rfind('.');
        if (dot != std::string::npos && name.substr(dot) == ext) {
            joined.push_back(dir + name);
        }
    }
    return joined;
}

std::string progress_of(const std::vector<std::string> &joined, const std::string &dir) {
    std::string lines;
    for (const std::string &j : joined) {
        lines += progress(j.substr(dir.size()));
    }
    return lines;
}

struct Checked {
    Outcome outcome;
    std::vector<std::string> sources; // as the bundle's map resolves them, sorted
};

// Runs the checker on `bundle` made from `joined`; with `like`, its map must
// also be the same JSON as that bundle's.
Checked check_composed(const std::string &node, const std::string &bundle,
                       const std::vector<std::string> &joined, const std::string &like,
                       const std::string &cwd) {
    std::vector<std::string> argv{"node", js_dir + "/check_composed.js"};
    if (!like.empty()) {
        argv.insert(argv.end(), {"--like", like});
    }
    argv.push_back(bundle);
    argv.insert(argv.end(), joined.begin(), joined.end());
    Checked c{run_program(node, argv, cwd), {}};
    std::istringstream lines(c.outcome.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("source ", 0) == 0) {
            c.sources.push_back(line.substr(7));
        }
    }
    std::sort(c.sources.begin(), c.sources.end());
    return c;
}

struct Group {
    const char *what;
    std::string dir; // the compiler's output, with its final slash
    std::vector<std::string> originals;
};

// Bundles a group with a file map and with an inline one, into directories of
// the same depth so that both maps' sources read the same, and checks both
// against the inputs' own maps.
void expect_composed(const std::string &node, const std::string &root, const Group &g,
                     const std::string &ext) {
    SCOPED_TRACE(g.what);
    const std::vector<std::string> joined = selected(g.dir, ext);
    ASSERT_FALSE(joined.empty());
    std::vector<std::string> want = g.originals;
    std::sort(want.begin(), want.end());
    const struct {
        const char *option;
        const char *dir;
        bool inline_map;
    } modes[] = {{"--source-map", "file", false}, {"--source-map=inline", "inline", true}};
    for (const auto &m : modes) {
        SCOPED_TRACE(m.option);
        const std::string bundle = root + "/dist/" + m.dir + "/" + g.what + "/app" + ext;
        const Outcome r = run_tool({m.option, bundle, g.dir, ext}, root);
        ASSERT_EQ(r.status, 0) << r.err;
        // Every map was usable: no warning among the progress lines.
        EXPECT_EQ(r.err, progress_of(joined, g.dir));
        EXPECT_EQ(exists(bundle + ".map"), !m.inline_map);
        std::string like;
        if (m.inline_map) {
            const std::string text = read_file(bundle);
            const std::string last = text.substr(text.rfind('\n') + 1);
            const std::string comment = ext == ".css" ? "/*# " : "//# ";
            EXPECT_EQ(last.rfind(comment + "sourceMappingURL=data:application/json;base64,", 0), 0u)
                << last.substr(0, 80);
            // Read back, it must be the file map's JSON.
            like = root + "/dist/file/" + g.what + "/app" + ext;
        }
        const Checked c = check_composed(node, bundle, joined, like, root);
        EXPECT_EQ(c.outcome.status, 0) << c.outcome.out << c.outcome.err;
        EXPECT_EQ(c.sources, want);
    }
}

std::vector<std::string> under(const std::string &dir, const std::vector<std::string> &names) {
    std::vector<std::string> paths;
    for (const std::string &n : names) {
        paths.push_back(dir + n);
    }
    return paths;
}

TEST(ComposedMaps, TscOutputKeepsEverySegment) {
    const std::string node = find_node();
    REQUIRE_JS("node", !node.empty());
    REQUIRE_JS(missing_packages(), missing_packages().empty());
    TempDir t;
    // A space in the path: map URLs escape it, and both sides must agree.
    const std::string root = t / "web app";
    mkdir(root.c_str(), 0700);
    copy_fixtures("ts", root + "/src");
    // ES5 adds helper lines that the map leaves unmapped; CRLF leaves a
    // carriage return at the end of every line; sourceRoot moves the sources.
    write_tsconfig(root, "es5.json",
                   R"("target": "es5", "lib": ["es2015", "dom"], "module": "commonjs", )"
                   R"("sourceMap": true, "outDir": "out/es5")");
    write_tsconfig(root, "root.json",
                   R"("target": "es2022", "module": "es2022", "newLine": "crlf", )"
                   R"("sourceMap": true, "sourceRoot": "../../src/", "outDir": "out/root")");
    write_tsconfig(root, "inline.json",
                   R"("target": "es2022", "module": "es2022", "inlineSourceMap": true, )"
                   R"("inlineSources": true, "outDir": "out/inline")");
    compile_ts(node, root, {"es5.json", "root.json", "inline.json"});
    // Beside tsc's output: a file without a map, mapped to itself, and a
    // minified one whose map has names, a one-field segment, an ignored
    // source with its text, and a segment past the file's last line.
    write_file(root + "/out/es5/vendor.js", "plain();\nsecond();\n");
    write_file(root + "/out/es5/vendor.min.js",
               "function d(v){return v*2}var r=d(21);\n//# sourceMappingURL=vendor.min.js.map");
    write_file(root + "/out/es5/vendor.min.js.map",
               R"({"version":3,"file":"vendor.min.js","sources":["../../lib/vendor.js"],)"
               R"("sourcesContent":["function double(value) {\n  return value * 2;\n}\n)"
               R"(var result = double(21);\n"],"names":["double","value","result"],)"
               R"("ignoreList":[0],"mappings":"AAAA,SAASA,EAAOC,EACd,Y,CAEF,IAAIC;;AAAA"})");
    const std::vector<std::string> ts =
        under(root + "/src/", {"async_ops.ts", "names.ts", "shapes.ts", "tiny.ts"});
    std::vector<std::string> es5 = ts;
    es5.insert(es5.end(), {root + "/out/es5/vendor.js", root + "/lib/vendor.js"});
    const Group groups[] = {
        {"es5 file maps", root + "/out/es5/", es5},
        {"crlf under a sourceRoot", root + "/out/root/", ts},
        {"inline maps", root + "/out/inline/", ts},
    };
    for (const Group &g : groups) {
        expect_composed(node, root, g, ".js");
    }
}

TEST(ComposedMaps, SassOutputKeepsEverySegment) {
    const std::string node = find_node();
    REQUIRE_JS("node", !node.empty());
    REQUIRE_JS(missing_packages(), missing_packages().empty());
    TempDir t;
    const std::string root = t.path;
    copy_fixtures("scss", root + "/src");
    // Both sheets use the partial, so both maps name it: the bundle's map
    // must name it once. Embedded maps are percent-encoded data: URLs.
    compile_sass(node, root,
                 {"src/buttons.scss:out/file/buttons.css", "src/cards.scss:out/file/cards.css"});
    compile_sass(node, root,
                 {"--embed-source-map", "--embed-sources",
                  "src/buttons.scss:out/embedded/buttons.css",
                  "src/cards.scss:out/embedded/cards.css"});
    const std::vector<std::string> scss =
        under(root + "/src/", {"_theme.scss", "buttons.scss", "cards.scss"});
    const Group groups[] = {
        {"file maps", root + "/out/file/", scss},
        {"embedded maps and sources", root + "/out/embedded/", scss},
    };
    for (const Group &g : groups) {
        expect_composed(node, root, g, ".css");
    }
}

// The line, counted from 1, of the first line of `text` holding `what`.
std::size_t line_of(const std::string &text, const std::string &what) {
    const std::size_t at = text.find(what);
    return at == std::string::npos ? 0 : 1 + std::count(text.begin(), text.begin() + at, '\n');
}

TEST(ComposedMaps, NodeReportsTheThrowAtItsTypeScriptLine) {
    const std::string node = find_node();
    REQUIRE_JS("node", !node.empty());
    REQUIRE_JS(missing_packages(), missing_packages().empty());
    TempDir t;
    const std::string root = t.path;
    copy_fixtures("throw", root + "/src");
    write_tsconfig(root, "file.json",
                   R"("target": "es2020", "sourceMap": true, "outDir": "out/file")");
    write_tsconfig(root, "inline.json",
                   R"("target": "es2020", "inlineSourceMap": true, "outDir": "out/inline")");
    compile_ts(node, root, {"file.json", "inline.json"});
    const std::string boom = root + "/src/c_boom.ts";
    const std::size_t line = line_of(read_file(boom), "throw new Error");
    ASSERT_GT(line, 0u);
    // Otherwise a trace naming the .ts file at the .js line would pass.
    ASSERT_NE(line_of(read_file(root + "/out/file/c_boom.js"), "throw new Error"), line);
    for (const char *input : {"file", "inline"}) {
        for (const char *mode : {"--source-map", "--source-map=inline"}) {
            SCOPED_TRACE(std::string(input) + " maps in, " + mode);
            const std::string bundle = root + "/dist/" + input + "/" + mode + "/app.js";
            const Outcome r = run_tool({mode, bundle, root + "/out/" + input + "/", ".js"}, root);
            ASSERT_EQ(r.status, 0) << r.err;
            const Outcome o = run_program(node, {"node", "--enable-source-maps", bundle}, root);
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.out, "") << "the modules after the throw must not run";
            EXPECT_NE(o.err.find(boom + ":" + std::to_string(line) + "\n"), std::string::npos)
                << o.err;
            EXPECT_NE(o.err.find("at runStage (" + boom + ":" + std::to_string(line) + ":"),
                      std::string::npos)
                << o.err;
            EXPECT_EQ(o.err.find("app.js:"), std::string::npos) << o.err;
            EXPECT_EQ(o.err.find("c_boom.js"), std::string::npos) << o.err;
        }
    }
}

// A tsc project whose sources nest, compiled into a tree that mirrors them,
// bundled with --recursive: each file's own map is found beside it, so
// node names the nested .ts line, and every segment of every map is kept.
TEST(ComposedMaps, NestedProjectNamesTheNestedTypeScriptLine) {
    const std::string node = find_node();
    REQUIRE_JS("node", !node.empty());
    REQUIRE_JS(missing_packages(), missing_packages().empty());
    TempDir t;
    const std::string root = t.path;
    copy_fixtures("throw", root + "/src");
    mkdir((root + "/src/stages").c_str(), 0700);
    for (const char *name : {"c_boom.ts", "d_after.ts"}) {
        ASSERT_EQ(rename((root + "/src/" + name).c_str(), (root + "/src/stages/" + name).c_str()),
                  0);
    }
    for (const char *kind : {"file", "inline"}) {
        const std::string maps =
            std::string(kind) == "file" ? R"("sourceMap": true)" : R"("inlineSourceMap": true)";
        write_file(root + "/" + kind + ".json",
                   R"({ "include": ["src/**/*.ts"], "compilerOptions": { "rootDir": "src", )"
                   R"("noCheck": true, "types": [], "target": "es2020", )" +
                       maps + R"(, "outDir": "out/)" + kind + R"(" } })");
    }
    compile_ts(node, root, {"file.json", "inline.json"});
    const std::string boom = root + "/src/stages/c_boom.ts";
    const std::size_t line = line_of(read_file(boom), "throw new Error");
    ASSERT_GT(line, 0u);
    ASSERT_NE(line_of(read_file(root + "/out/file/stages/c_boom.js"), "throw new Error"), line);
    for (const char *input : {"file", "inline"}) {
        const std::string out = root + "/out/" + input + "/";
        const std::vector<std::string> joined =
            under(out, {"a_config.js", "b_helpers.js", "stages/c_boom.js", "stages/d_after.js"});
        for (const char *mode : {"--source-map", "--source-map=inline"}) {
            SCOPED_TRACE(std::string(input) + " maps in, " + mode);
            const std::string bundle = root + "/dist/" + input + "/" + mode + "/app.js";
            const Outcome r = run_tool({"--recursive", mode, bundle, out, ".js"}, root);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, progress_of(joined, out)) << "every map was usable";
            const Outcome o = run_program(node, {"node", "--enable-source-maps", bundle}, root);
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.out, "") << "the modules after the throw must not run";
            EXPECT_NE(o.err.find("at runStage (" + boom + ":" + std::to_string(line) + ":"),
                      std::string::npos)
                << o.err;
            EXPECT_EQ(o.err.find("c_boom.js"), std::string::npos) << o.err;
            const Checked c = check_composed(node, bundle, joined, "", root);
            EXPECT_EQ(c.outcome.status, 0) << c.outcome.out << c.outcome.err;
            std::vector<std::string> want =
                under(root + "/src/",
                      {"a_config.ts", "b_helpers.ts", "stages/c_boom.ts", "stages/d_after.ts"});
            EXPECT_EQ(c.sources, want);
        }
    }
}

} // namespace
