// --recursive and --exclude on real trees: the order across levels, links,
// directories that cannot be walked, the bundle inside its own tree.
#include "test_support.hpp"

#include <algorithm>
#include <cstdint>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;

namespace {

void mkdirs(const std::string &path) { put(path + "/.keep", ""); }

struct Expected {
    std::string bundle;
    std::string err;
};

// What the tool must give for `files`, paths below `dir` in the order it
// takes them.
Expected expect(const std::string &cwd, const std::string &dir,
                const std::vector<std::string> &files) {
    Expected e;
    for (const std::string &f : files) {
        e.bundle += header(dir + f) + read_file(cwd + "/" + dir + f);
        e.err += progress(f);
    }
    return e;
}

// Every path below `root` that is not a directory (links are not followed),
// as `find root ! -type d` prints them, below `root`.
void find_files(const std::string &root, const std::string &below, std::vector<std::string> &out) {
    for (const std::string &name : list_dir(root + "/" + below)) {
        const std::string path = below + name;
        if (is_dir(root + "/" + path)) {
            find_files(root, path + "/", out);
        } else {
            out.push_back(path);
        }
    }
}

// The files of `root` whose name ends in `ext`, in the order that
// `find root | LC_ALL=C sort` gives their paths.
std::vector<std::string> sorted_like_find(const std::string &root, const std::string &ext) {
    std::vector<std::string> all;
    find_files(root, "", all);
    std::vector<std::string> out;
    for (const std::string &path : all) {
        const std::string name = path.substr(path.rfind('/') + 1);
        const std::size_t dot = name.rfind('.');
        if (dot != std::string::npos && name.substr(dot) == ext) {
            out.push_back(path);
        }
    }
    std::sort(out.begin(), out.end()); // by bytes, as LC_ALL=C sort
    return out;
}

TEST(Tree, OrderAcrossLevelsIsThatOfTheSortedPaths) {
    TempDir t;
    // A directory sorts as its name followed by "/": between a-b/ and a0.js.
    for (const char *f : {"a.js", "a/x.js", "a-b/y.js", "a0.js", "B.js", "a/b/c/d.js", "a/b.js",
                          "lib.js/in.js", "lib.js/notes.txt", ".hidden/h.js", "z/.z.js"}) {
        put(t / ("src/" + std::string(f)), std::string("<") + f + ">\n");
    }
    mkdirs(t / "src/empty/deeper");
    const std::vector<std::string> order = {".hidden/h.js", "B.js",       "a-b/y.js", "a.js",
                                            "a/b.js",       "a/b/c/d.js", "a/x.js",   "a0.js",
                                            "lib.js/in.js", "z/.z.js"};
    ASSERT_EQ(sorted_like_find(t / "src", ".js"), order);
    const Expected want = expect(t.path, "src/", order);
    const Outcome r = run_tool({"--recursive", "out.js", "src/", ".js"}, t.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, want.err);
    EXPECT_EQ(read_file(t / "out.js"), want.bundle);
    // Without --recursive nothing changes: a matching subdirectory gives its
    // header alone, and nothing below the top is read.
    const Outcome flat = run_tool({"flat.js", "src/", ".js"}, t.path);
    EXPECT_EQ(flat.status, 0) << flat.err;
    EXPECT_EQ(read_file(t / "flat.js"), header("src/B.js") + "<B.js>\n" + header("src/a.js") +
                                            "<a.js>\n" + header("src/a0.js") + "<a0.js>\n" +
                                            header("src/lib.js"));
}

// Many directories of names that sort near "/", on every CPU (directories
// listed on several threads, files read ahead) and on one.
TEST(Tree, LargeTreeInTheOrderOfItsSortedPathsOnManyCpusAndOnOne) {
    TempDir t;
    const char *stems[] = {"a", "a-", "a.", "a0", "A", "a_b", "a b", "\xc3\xa9", ".a", "a.js"};
    std::uint32_t seed = 12345;
    const auto next = [&seed](std::uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    for (int i = 0; i < 3000; ++i) {
        std::string path = t / "src/";
        for (std::uint32_t depth = next(4); depth > 0; --depth) {
            path += std::string(stems[next(10)]) + "/";
        }
        const std::string name =
            stems[next(10)] + std::to_string(next(40)) + (next(5) == 0 ? ".txt" : ".js");
        if (!is_dir(path + name)) {
            put(path + name, pattern(next(3000), static_cast<unsigned>(i)));
        }
    }
    const std::vector<std::string> order = sorted_like_find(t / "src", ".js");
    ASSERT_GT(order.size(), 1000u);
    const Expected want = expect(t.path, "src/", order);
    const auto check = [&](const char *how) {
        for (int round = 0; round < 3; ++round) {
            const Outcome r = run_tool({"--recursive", "out.js", "src/", ".js"}, t.path);
            EXPECT_EQ(r.status, 0) << how << r.err.substr(0, 300);
            EXPECT_TRUE(r.err == want.err) << how << round;
            EXPECT_TRUE(read_file(t / "out.js") == want.bundle) << how << round;
        }
    };
    check("all CPUs");
    ASSERT_TRUE(on_one_cpu([&] { check("one CPU"); }));
}

// A link to a directory is never followed, so nothing outside the tree is
// pulled in and no loop forms; one with a matching name is taken as it is
// without --recursive, its header alone. A link to a file is read.
TEST(Tree, LinksToDirectoriesAreNotFollowed) {
    TempDir t;
    put(t / "outside/x.js", "outside();\n");
    put(t / "src/a.js", "a();\n");
    put(t / "src/real/r.js", "r();\n");
    ASSERT_EQ(symlink("../outside", (t / "src/ext").c_str()), 0);
    ASSERT_EQ(symlink(".", (t / "src/real/loop").c_str()), 0);
    ASSERT_EQ(symlink("real", (t / "src/lib.js").c_str()), 0);
    ASSERT_EQ(symlink("../../outside/x.js", (t / "src/real/x.js").c_str()), 0);
    const Outcome r = run_tool({"--recursive", "out.js", "src/", ".js"}, t.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, progress("a.js") + progress("lib.js") + progress("real/r.js") +
                         progress("real/x.js"));
    EXPECT_EQ(read_file(t / "out.js"), header("src/a.js") + "a();\n" + header("src/lib.js") +
                                           header("src/real/r.js") + "r();\n" +
                                           header("src/real/x.js") + "outside();\n");
}

// Where no entry tree can hold a loop but a bind mount does: the directory
// met again is reported in its place and not walked again. Needs a mount
// namespace of its own, so root or an unprivileged user namespace.
TEST(Tree, BindMountLoopIsReportedAndNotWalkedAgain) {
    if (access("/usr/bin/unshare", X_OK) != 0) {
        GTEST_SKIP() << "unshare is missing";
    }
    TempDir t;
    put(t / "src/a.js", "a();\n");
    put(t / "src/b/loop/.keep", "");
    put(t / "src/b/z.js", "z();\n");
    put(t / "src/c.js", "c();\n");
    const std::string script = "mount --bind src src/b/loop || exit 77; exec " + tool_for_shell() +
                               " --recursive out.js src/ .js";
    const std::vector<std::string> argv{"unshare", "--mount", "--map-root-user",
                                        "sh",      "-c",      script};
    std::vector<std::string> as_root(argv);
    as_root.erase(as_root.begin() + 2); // root needs no user namespace, and may not get one
    Outcome r = run_program("/usr/bin/unshare", geteuid() == 0 ? as_root : argv, t.path);
    if (r.status == 77 || (r.status == 1 && r.err.find("unshare:") == 0)) {
        GTEST_SKIP() << "no mount namespace can be made here (root, or user namespaces, "
                        "are needed): "
                     << r.err;
    }
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, progress("a.js") +
                         "[mervolt] cannot read directory src/b/loop/: it is src/ again, met "
                         "below itself\n" +
                         progress("b/z.js") + progress("c.js"));
    EXPECT_EQ(read_file(t / "out.js"), header("src/a.js") + "a();\n" + header("src/b/z.js") +
                                           "z();\n" + header("src/c.js") + "c();\n");
}

// A subdirectory that cannot be listed is reported in its place, the rest
// of the tree is bundled and the status is 1. Root reads any directory, so
// there the tool runs as nobody, over a tree that nobody may read but for
// that one directory.
TEST(Tree, UnreadableSubdirectoryIsReportedAndTheRestBundled) {
    TempDir t;
    ASSERT_EQ(chmod(t.path.c_str(), 0777), 0);
    put(t / "src/a.js", "a();\n");
    put(t / "src/locked/secret.js", "secret();\n");
    put(t / "src/m.js", "m();\n");
    put(t / "src/z/z.js", "z();\n");
    const std::vector<std::string> args{"--recursive", "--depfile", "out.d",
                                        "out.js",      "src/",      ".js"};
    const Command tool = unprivileged(args, t.path);
    if (tool.exe.empty()) {
        GTEST_SKIP() << "as root, setpriv is needed to run the tool as nobody";
    }
    // Root's own directory is closed to nobody; any other user's, to itself.
    ASSERT_EQ(chmod((t / "src/locked").c_str(), geteuid() == 0 ? 0700 : 0), 0);
    const Outcome r = run_program(tool.exe, tool.argv, t.path);
    chmod((t / "src/locked").c_str(), 0700);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, progress("a.js") +
                         "[mervolt] cannot read directory src/locked/: Permission denied\n" +
                         progress("m.js") + progress("z/z.js"));
    EXPECT_EQ(read_file(t / "out.js"), header("src/a.js") + "a();\n" + header("src/m.js") +
                                           "m();\n" + header("src/z/z.js") + "z();\n");
    // The depfile still tells what the bundle on disk was made from.
    EXPECT_EQ(read_file(t / "out.d"),
              "out.js: src \\\n src/z \\\n src/a.js \\\n src/m.js \\\n src/z/z.js\n\n"
              "src/z:\n\nsrc/a.js:\n\nsrc/m.js:\n\nsrc/z/z.js:\n");
}

// Without --recursive, a source directory that may be read but not searched
// is still listed, as its names can be: each comes in order and is reported
// as it fails to open, status 1.
TEST(Tree, ReadableButUnsearchableDirectoryIsListedWithoutRecursive) {
    TempDir t;
    ASSERT_EQ(chmod(t.path.c_str(), 0777), 0);
    put(t / "src/a.js", "a();\n");
    put(t / "src/b.js", "b();\n");
    const Command tool = unprivileged({"out.js", "src/", ".js"}, t.path);
    if (tool.exe.empty()) {
        GTEST_SKIP() << "as root, setpriv is needed to run the tool as nobody";
    }
    // Root's own directory readable alone to nobody; any other user's, to itself.
    ASSERT_EQ(chmod((t / "src").c_str(), geteuid() == 0 ? 0744 : 0444), 0);
    const Outcome r = run_program(tool.exe, tool.argv, t.path);
    chmod((t / "src").c_str(), 0755);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, progress("a.js") + "[mervolt] cannot open src/a.js: Permission denied\n" +
                         progress("b.js") + "[mervolt] cannot open src/b.js: Permission denied\n");
    EXPECT_EQ(read_file(t / "out.js"), "");
}

// The top directory behaves as without --recursive; a source directory
// without its final "/" is refused before anything is created.
TEST(Tree, SourceDirectoryItself) {
    TempDir t;
    put(t / "src/a.js", "a();\n");
    Outcome r = run_tool({"--recursive", "out/all.js", "nope/", ".js"}, t.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "[mervolt] cannot read directory nope/: No such file or directory\n");
    EXPECT_EQ(read_file(t / "out/all.js"), "");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--recursive", "new/all.js", "src", ".js"},
          std::vector<std::string>{"--watch", "--recursive", "--source-map", "--depfile", "new/d",
                                   "new/all.js", "src", ".js"}}) {
        r = run_tool(args, t.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "[mervolt] --recursive takes the source directory with its final /: "
                         "src/\n");
        EXPECT_FALSE(exists(t / "new")) << "nothing may be created";
    }
}

// The bundle, and the depfile, lying in the tree they are made from are
// never inputs, also once a run has left them there.
TEST(Tree, BundleAndDepfileInsideTheTreeAreNeverInputs) {
    TempDir t;
    put(t / "src/a.js", "a();\n");
    put(t / "src/lib/b.js", "b();\n");
    put(t / "src/zz/c.js", "c();\n");
    mkdirs(t / "src/dist");
    ASSERT_EQ(symlink("dist/app.js", (t / "src/self.js").c_str()), 0);
    const std::string want = header("src/a.js") + "a();\n" + header("src/lib/b.js") + "b();\n" +
                             header("src/zz/c.js") + "c();\n";
    for (int run = 0; run < 2; ++run) {
        const Outcome r = run_tool(
            {"--recursive", "--depfile", "src/lib/deps.js", "src/dist/app.js", "src/", ".js"},
            t.path);
        EXPECT_EQ(r.status, 0) << run << r.err;
        EXPECT_EQ(r.err, progress("a.js") + progress("lib/b.js") + progress("zz/c.js")) << run;
        EXPECT_EQ(read_file(t / "src/dist/app.js"), want) << run;
        EXPECT_TRUE(exists(t / "src/lib/deps.js"));
    }
}

// Without --recursive too: a depfile named like a source, in the directory
// it is made from, is never bundled and never lists itself, however often the
// run is repeated.
TEST(Tree, DepfileInTheSourceDirectoryIsNeverAnInputFlatOrRecursive) {
    for (const bool recursive : {false, true}) {
        SCOPED_TRACE(recursive ? "--recursive" : "one directory");
        TempDir t;
        put(t / "src/a.js", "a();\n");
        put(t / "src/z.js", "z();\n");
        std::vector<std::string> args{"--depfile", "src/deps.js", "out.js", "src/", ".js"};
        if (recursive) {
            args.insert(args.begin(), "--recursive");
        }
        for (int run = 0; run < 3; ++run) {
            const Outcome r = run_tool(args, t.path);
            EXPECT_EQ(r.status, 0) << run << r.err;
            EXPECT_EQ(r.err, progress("a.js") + progress("z.js")) << run;
            EXPECT_EQ(read_file(t / "out.js"),
                      header("src/a.js") + "a();\n" + header("src/z.js") + "z();\n")
                << run;
            EXPECT_EQ(read_file(t / "src/deps.js"),
                      "out.js: src \\\n src/a.js \\\n src/z.js\n\nsrc/a.js:\n\nsrc/z.js:\n")
                << run;
        }
    }
}

struct ExcludeCase {
    std::vector<std::string> patterns;
    std::vector<std::string> left_out;
};

TEST(Tree, ExcludeFollowsGitignoresSimpleRules) {
    TempDir t;
    const std::vector<std::string> all = {"__tests__/t.js",
                                          "a.js",
                                          "a.test.js",
                                          "ab.js",
                                          "b.js",
                                          "lib/__tests__/u.js",
                                          "lib/a.js",
                                          "lib/sub/ab.js",
                                          "lib/vendor/legacy/keep.js",
                                          "lib/x.js",
                                          "sub/x.js/in.js",
                                          "vendor/legacy/old.js",
                                          "x.js"};
    for (const std::string &f : all) {
        put(t / ("src/" + f), f + "\n");
    }
    ASSERT_EQ(sorted_like_find(t / "src", ".js"), all);
    // Excluded, so never opened: no message and no progress line.
    ASSERT_EQ(symlink("nowhere", (t / "src/lib/broken.js").c_str()), 0);
    const ExcludeCase cases[] = {
        {{"*.test.js", "broken.js"}, {"a.test.js"}},
        {{"__tests__", "broken.js"}, {"__tests__/t.js", "lib/__tests__/u.js"}},
        {{"vendor/legacy", "lib/broken.js"}, {"vendor/legacy/old.js"}},
        {{"/vendor/", "broken.js"}, {"vendor/legacy/old.js"}},
        {{"x.js/", "broken.js"}, {"sub/x.js/in.js"}}, // a directory, not the file x.js
        {{"[ab].js", "b?oken.js"}, {"a.js", "b.js", "lib/a.js"}},
        {{"/a.js", "lib/b*.js"}, {"a.js"}},
        {{"lib/*.js"}, {"lib/a.js", "lib/x.js"}}, // lib/broken.js too; "*" never matches "/"
        {{"lib"},
         {"lib/__tests__/u.js", "lib/a.js", "lib/sub/ab.js", "lib/vendor/legacy/keep.js",
          "lib/x.js"}},
        {{"*"}, all},
    };
    for (const ExcludeCase &c : cases) {
        std::vector<std::string> args{"--recursive"};
        for (const std::string &p : c.patterns) {
            args.insert(args.end(), {"--exclude", p});
        }
        args.insert(args.end(), {"out.js", "src/", ".js"});
        std::vector<std::string> kept;
        std::copy_if(all.begin(), all.end(), std::back_inserter(kept), [&](const std::string &f) {
            return std::find(c.left_out.begin(), c.left_out.end(), f) == c.left_out.end();
        });
        const Expected want = expect(t.path, "src/", kept);
        const Outcome r = run_tool(args, t.path);
        EXPECT_EQ(r.status, 0) << c.patterns[0] << r.err;
        EXPECT_EQ(r.err, want.err) << c.patterns[0];
        EXPECT_EQ(read_file(t / "out.js"), want.bundle) << c.patterns[0];
    }
}

// Without --recursive, --exclude applies to the names of the one directory.
TEST(Tree, ExcludeWithoutRecursive) {
    TempDir t;
    put(t / "src/a.js", "a();\n");
    put(t / "src/a.test.js", "test();\n");
    put(t / "src/lib.js/in.js", "in();\n");
    put(t / "src/z.js", "z();\n");
    const Outcome r = run_tool({"--exclude", "*.test.js", "--exclude=lib.js/", "--exclude",
                                "src/z.js", "out.js", "src/", ".js"},
                               t.path);
    EXPECT_EQ(r.status, 0) << r.err;
    // A path below source_directory/, and the directory's own name is none
    // of it: that pattern matched nothing, and says so.
    EXPECT_EQ(r.err, progress("a.js") + progress("z.js") +
                         "[mervolt] --exclude 'src/z.js' matched nothing\n");
    EXPECT_EQ(read_file(t / "out.js"),
              header("src/a.js") + "a();\n" + header("src/z.js") + "z();\n");
}

} // namespace
