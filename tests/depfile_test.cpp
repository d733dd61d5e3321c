// The depfile: its escaping, and GNU make and ninja reading it back.
#include "depfile.hpp"
#include "replace_file.hpp"
#include "test_support.hpp"

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;

namespace {

TEST(Depfile, RuleDirectoryAndEmptyRules) {
    std::string tree;
    ASSERT_TRUE(depfile_text("d", "o", {"src/", "src/a/", "src/a/b/"}, {"src/a/b/c.js"},
                             {"maps/c.js.map"}, tree));
    EXPECT_EQ(tree, "o: src \\\n src/a \\\n src/a/b \\\n src/a/b/c.js \\\n maps/c.js.map\n\n"
                    "src/a:\n\nsrc/a/b:\n\nsrc/a/b/c.js:\n\nmaps/c.js.map:\n")
        << "every directory a prerequisite, with an empty rule below the source directory";
    std::string text;
    const Captured c = capture([&] {
        return depfile_text("d", "dist/app.js", {"src//"}, {"src/a.js", "src/b.js"}, {}, text) ? 0
                                                                                               : 1;
    });
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(text, "dist/app.js: src \\\n src/a.js \\\n src/b.js\n\nsrc/a.js:\n\nsrc/b.js:\n");
    ASSERT_TRUE(depfile_text("d", "o", {"/"}, {}, {}, text));
    EXPECT_EQ(text, "o: /\n") << "the root keeps its slash; nothing bundled, no empty rules";
}

TEST(Depfile, NamesAreEscapedForBothTools) {
    struct Case {
        std::string name;
        std::string as_prerequisite;
        std::string as_target;
    };
    const Case cases[] = {
        {"s/a b.js", "s/a\\ b.js", "s/a\\ b.js"},
        {"s/a\\ b.js", "s/a\\\\\\ b.js", "s/a\\\\\\ b.js"}, // backslashes before a space double
        {"s/a\\b.js", "s/a\\b.js", "s/a\\b.js"},            // and are themselves elsewhere
        {"s/$x#y.js", "s/$$x\\#y.js", "s/$$x\\#y.js"},
        {"s/c:d.js", "s/c\\:d.js", "s/c\\:d.js"},
        {"s/50%.js", "s/50%.js", "s/50\\%.js"}, // a pattern only in a target
        {"s/\xc3\xa9t\xc3\xa9~{1}@!,+.js", "s/\xc3\xa9t\xc3\xa9~{1}@!,+.js",
         "s/\xc3\xa9t\xc3\xa9~{1}@!,+.js"},
    };
    for (const Case &c : cases) {
        std::string text;
        ASSERT_TRUE(depfile_text("d", "o", {"s/"}, {c.name}, {}, text)) << c.name;
        EXPECT_EQ(text, "o: s \\\n " + c.as_prerequisite + "\n\n" + c.as_target + ":\n") << c.name;
    }
}

TEST(Depfile, NamesNeitherReadsBackAreRefused) {
    const std::string names[] = {
        "s/a\nb.js", "s/a\rb.js", "s/a\tb.js", "s/a(1).js", "s/a=b.js", "s/[ab].js", "s/a*.js",
        "s/a?.js",   "s/a;b.js",  "s/a'b.js",  "s/a\"b.js", "s/a&b.js", "s/a|b.js",  "s/a\\#b.js",
        "s/a\\$.js", "s/a\\:.js", "s/a\\%.js", "s/x.js\\",  "~/a.js",   "",
    };
    for (const std::string &name : names) {
        std::string text;
        bool ok = true;
        const Captured c = capture([&] {
            ok = depfile_text("out.d", "o", {"s/"}, {"s/fine.js"}, {name}, text);
            return 0;
        });
        EXPECT_FALSE(ok) << name;
        EXPECT_EQ(c.err, "[mervolt] cannot write depfile out.d: make and ninja cannot both read "
                         "the name " +
                             name + "\n")
            << name;
    }
}

TEST(Depfile, ReplacedWholeWithDirectoriesMade) {
    TempDir t;
    const std::string path = t / "deps/deeper/app.d";
    ASSERT_EQ(depfile_replace(path.c_str(), "old\n"), 0);
    const mode_t mask = umask(022);
    umask(mask);
    EXPECT_EQ(mode_of(path), 0666 & ~mask);
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ASSERT_EQ(depfile_replace(path.c_str(), "new\n"), 0);
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(read_file(path), "new\n");
    EXPECT_NE(before.st_ino, after.st_ino) << "a new file renamed over the old one";
    EXPECT_EQ(list_dir(t / "deps/deeper"), std::vector<std::string>{"app.d"}) << "no temporary";

    const std::string blocked = t / "deps/deeper/app.d/x.d"; // a file where a directory must be
    const Captured c = capture([&] { return depfile_replace(blocked.c_str(), "x"); });
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.err, "[mervolt] cannot write depfile " + blocked + ": Not a directory\n");
}

// A watch knows the temporary files that replace its own by their name:
// exactly the target's, ".tmp" and 16 lower-case hex digits, as they are made.
TEST(Depfile, TemporaryNamesAreKnownExactly) {
    for (const std::string target : {"d/app.js.d", "app.js"}) {
        for (unsigned attempt = 0; attempt < 3; ++attempt) {
            const std::string made = replace_temp_name(target, attempt);
            EXPECT_TRUE(replace_is_temp_name(target, made)) << made;
            EXPECT_FALSE(replace_is_temp_name(target + "x", made)) << made;
        }
    }
    const std::pair<const char *, bool> names[] = {
        {"app.js.tmp0123456789abcdef", true},
        {"app.js.tmpffffffffffffffff", true},
        {"app.js.tmp.js", false},
        {"app.js.tmpzzzz.js", false},
        {"app.js.tmp0123456789abcde", false},
        {"app.js.tmp0123456789abcdef0", false},
        {"app.js.tmp0123456789abcdef.js", false},
        {"app.js.tmp0123456789ABCDEF", false},
        {"app.js.tmp0123456789abcdeg", false},
        {"app.js.TMP0123456789abcdef", false},
        {"app.jsx.tmp0123456789abcdef", false},
        {"app.js", false},
        {"xapp.js.tmp0123456789abcdef", false},
    };
    for (const auto &[name, temp] : names) {
        EXPECT_EQ(replace_is_temp_name("app.js", name), temp) << name;
    }
}

// The command line: a name that cannot be written leaves the bundle built but
// no depfile, status 1; a bundle path that cannot be written is refused
// before anything is created.
TEST(Depfile, CommandLineRefusals) {
    TempDir t;
    ASSERT_EQ(mkdir((t / "src").c_str(), 0700), 0);
    write_file(t / "src/a.js", "a");
    write_file(t / "src/b\n.js", "b");
    Outcome r = run_tool({"--depfile", "out.d", "out.js", "src/", ".js"}, t.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, progress("a.js") + progress("b\n.js") +
                         "[mervolt] cannot write depfile out.d: make and ninja cannot both read "
                         "the name src/b\n.js\n");
    EXPECT_EQ(read_file(t / "out.js"), header("src/a.js") + "a" + header("src/b\n.js") + "b");
    EXPECT_FALSE(exists(t / "out.d"));

    r = run_tool({"--depfile=out2.d", "dist/a(1).js", "src/", ".js"}, t.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "[mervolt] cannot write depfile out2.d: make and ninja cannot both read the "
                     "name dist/a(1).js\n");
    EXPECT_FALSE(exists(t / "dist"));
    EXPECT_FALSE(exists(t / "out2.d"));
}

// The depfile and the map are written once the bundle is closed even when an
// entry failed (so they tell what the bundle on disk holds), and never when
// the bundle could not be written.
TEST(Depfile, WrittenWhenTheBundleWasClosed) {
    TempDir t;
    ASSERT_EQ(mkdir((t / "src").c_str(), 0700), 0);
    write_file(t / "src/a.js", "a");
    ASSERT_EQ(symlink("nowhere", (t / "src/b.js").c_str()), 0);
    Outcome r = run_tool({"--source-map", "--depfile", "out.d", "out.js", "src/", ".js"}, t.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(t / "out.d"), "out.js: src \\\n src/a.js\n\nsrc/a.js:\n");
    EXPECT_NE(read_file(t / "out.js.map").find("\"sources\":[\"src/a.js\"]"), std::string::npos);
    r = run_tool({"--depfile", "full.d", "/dev/full", "src/", ".js"}, t.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(exists(t / "full.d"));
}

// A name that needs every escape.
const std::string tricky = "src/a b$c#d%e:f\\ g\xc3\xa9.js";

// Real make and ninja on a tree with that name in it.
struct Project {
    TempDir t;
    Project() {
        mkdir((t / "src").c_str(), 0700);
        write_file(t / tricky, "tricky();\n");
        write_file(t / "src/plain.js", "plain();\n");
        write_file(t / "src/skip.txt", "not bundled\n");
    }
    int runs() const {
        const std::string log = exists(t / "runs.log") ? read_file(t / "runs.log") : "";
        return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
    }
    // Waits until the file system's clock has moved past the bundle's time,
    // so that what changes next is newer for both tools.
    void wait_past_bundle() const {
        struct stat b {};
        ASSERT_EQ(stat((t / "bundle.js").c_str(), &b), 0);
        for (int i = 0; i < 1000; ++i) {
            write_file(t / "probe", "");
            struct stat p {};
            ASSERT_EQ(stat((t / "probe").c_str(), &p), 0);
            if (p.st_mtim.tv_sec > b.st_mtim.tv_sec ||
                (p.st_mtim.tv_sec == b.st_mtim.tv_sec && p.st_mtim.tv_nsec > b.st_mtim.tv_nsec)) {
                return;
            }
            usleep(2000);
        }
        FAIL() << "the clock did not move";
    }
    // Runs the tool and returns how many times it ran mervolt.
    int build(const std::string &tool) const {
        const int before = runs();
        const Outcome r = run_program(tool, {tool}, t.path);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return runs() - before;
    }
};

void expect_one_rebuild_per_change(Project &p, const std::string &tool) {
    EXPECT_EQ(p.build(tool), 1) << "first build";
    EXPECT_EQ(p.build(tool), 0) << "nothing changed";
    EXPECT_EQ(read_file(p.t / "bundle.js"),
              header(tricky) + "tricky();\n" + header("src/plain.js") + "plain();\n");

    p.wait_past_bundle();
    write_file(p.t / tricky, "changed();\n"); // the name that needs every escape
    EXPECT_EQ(p.build(tool), 1) << "a bundled file changed";
    EXPECT_EQ(p.build(tool), 0);

    p.wait_past_bundle();
    write_file(p.t / "src/new.js", "new();\n");
    EXPECT_EQ(p.build(tool), 1) << "a matching file was added";
    EXPECT_EQ(p.build(tool), 0);
    EXPECT_NE(read_file(p.t / "bundle.js").find("new();"), std::string::npos);

    p.wait_past_bundle();
    ASSERT_EQ(unlink((p.t / "src/plain.js").c_str()), 0);
    EXPECT_EQ(p.build(tool), 1) << "a bundled file was removed";
    EXPECT_EQ(p.build(tool), 0);
    EXPECT_EQ(read_file(p.t / "bundle.js").find("plain();"), std::string::npos);
}

// With --recursive every directory walked is a prerequisite too: a file
// added or removed at any depth, or a directory, rebuilds once.
void expect_one_rebuild_per_change_in_a_tree(Project &p, const std::string &tool) {
    write_file(p.t / "src/lib/l.js", "l();\n");
    write_file(p.t / "src/lib/deep/d.js", "d();\n");
    EXPECT_EQ(p.build(tool), 1) << "first build";
    EXPECT_EQ(p.build(tool), 0) << "nothing changed";
    EXPECT_NE(read_file(p.t / "bundle.js").find(header("src/lib/deep/d.js") + "d();\n"),
              std::string::npos);
    const struct {
        const char *what;
        std::function<void()> change;
        const char *in_bundle;
        bool there;
    } changes[] = {
        {"a file below changed", [&] { write_file(p.t / "src/lib/deep/d.js", "d(2);\n"); }, "d(2);",
         true},
        {"a file added below", [&] { write_file(p.t / "src/lib/new.js", "added_below();\n"); },
         "added_below();", true},
        {"a directory added",
         [&] {
             ASSERT_EQ(mkdir((p.t / "src/fresh").c_str(), 0700), 0);
             write_file(p.t / "src/fresh/f.js", "fresh();\n");
         },
         "fresh();", true},
        {"a file removed below", [&] { ASSERT_EQ(unlink((p.t / "src/lib/new.js").c_str()), 0); },
         "added_below();", false},
        {"a directory removed",
         [&] {
             ASSERT_EQ(unlink((p.t / "src/lib/deep/d.js").c_str()), 0);
             ASSERT_EQ(rmdir((p.t / "src/lib/deep").c_str()), 0);
         },
         "d(2);", false},
    };
    for (const auto &c : changes) {
        p.wait_past_bundle();
        c.change();
        EXPECT_EQ(p.build(tool), 1) << c.what;
        EXPECT_EQ(p.build(tool), 0) << c.what;
        EXPECT_EQ(read_file(p.t / "bundle.js").find(c.in_bundle) != std::string::npos, c.there)
            << c.what;
    }
}

// Each tool over one directory, and over a tree with --recursive.
struct Rebuild {
    const char *name;
    bool ninja; // else GNU make
    bool recursive;
    // What `ninja -t deps` lists for the bundle after the changes: every
    // name, read back from the depfile. Empty for make, which has no such list.
    std::string deps;
};

const Rebuild rebuilds[] = {
    {"GnuMake", false, false, ""},
    {"GnuMakeTree", false, true, ""},
    {"Ninja", true, false, "\n    src\n    " + tricky + "\n    src/new.js\n\n"},
    {"NinjaTree", true, true,
     "\n    src\n    src/fresh\n    src/lib\n    " + tricky +
         "\n    src/fresh/f.js\n    src/lib/l.js\n    src/plain.js\n\n"},
};

// The case by its name, which CTest puts in the test's name.
void PrintTo(const Rebuild &c, std::ostream *os) { *os << c.name; }

struct DepfileRebuild : testing::TestWithParam<Rebuild> {};

TEST_P(DepfileRebuild, ExactlyOncePerChange) {
    const Rebuild &c = GetParam();
    const std::string tool = c.ninja ? "/usr/bin/ninja" : "/usr/bin/make";
    ASSERT_EQ(access(tool.c_str(), X_OK), 0)
        << (c.ninja ? "ninja is needed (Debian package ninja-build)"
                    : "GNU make is needed (Debian package make)");
    Project p;
    if (c.recursive) {
        ASSERT_EQ(mkdir((p.t / "src/lib").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((p.t / "src/lib/deep").c_str(), 0700), 0);
    }
    const std::string run =
        "echo run >>runs.log && " + tool_for_shell() + (c.recursive ? " --recursive" : "");
    if (c.ninja) {
        write_file(p.t / "build.ninja", "rule bundle\n  command = " + run +
                                            " --depfile $out.d $out src/ .js\n"
                                            "  depfile = $out.d\n  deps = gcc\n"
                                            "build bundle.js: bundle\n");
    } else {
        write_file(p.t / "Makefile", "bundle.js:\n\t" + run +
                                         " --depfile bundle.js.d bundle.js src/ .js\n"
                                         "-include bundle.js.d\n");
    }
    if (c.recursive) {
        expect_one_rebuild_per_change_in_a_tree(p, tool);
    } else {
        expect_one_rebuild_per_change(p, tool);
    }
    if (c.ninja) {
        const Outcome deps = run_program(tool, {"ninja", "-t", "deps"}, p.t.path);
        EXPECT_NE(deps.out.find(c.deps), std::string::npos) << deps.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Depfile, DepfileRebuild, testing::ValuesIn(rebuilds));

} // namespace
