// Which files, and in what order: --exclude and --exclude-from held to git
// itself over one tree, the patterns that match nothing, --first and
// --last, and headers for paths that hold "*/".
#include "js_tools.hpp"
#include "test_support.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;

namespace {

std::vector<std::string> lines_of(const std::string &text, char end) {
    std::vector<std::string> out;
    for (std::size_t at = 0, next = 0; (next = text.find(end, at)) != std::string::npos;
         at = next + 1) {
        out.push_back(text.substr(at, next - at));
    }
    return out;
}

// The paths that a run's progress lines name, in order.
std::vector<std::string> bundled(const std::string &err) {
    std::vector<std::string> out;
    const std::string lead = "[mervolt] bundling file ";
    for (const std::string &line : lines_of(err, '\n')) {
        if (line.starts_with(lead)) {
            out.push_back(line.substr(lead.size()));
        }
    }
    return out;
}

bool ends_in_js(const std::string &path) {
    const std::string name = path.substr(path.rfind('/') + 1);
    const std::size_t dot = name.rfind('.');
    return dot != std::string::npos && name.substr(dot) == ".js";
}

// The tree the git table is held to: names at several depths, directories
// that patterns take whole, names that need escapes, a link to a file.
const char *const tree_files[] = {
    "a.js",
    "a.test.js",
    "b.js",
    "keep.js",
    "#x.js",
    "!bang.js",
    "lib/a.js",
    "lib/b.js",
    "lib/keep.js",
    "lib/t.test.js",
    "lib/deep/c.js",
    "lib/deep/u.test.js",
    "lib/deep/er/d.js",
    "node_modules/m.js",
    "sub/node_modules/n.js",
    "vendor/v.js",
    "vendor/keep.js",
    "x/a/b/c.js",
    "x/c.js",
    "x*/s.js",
    "[br]/in.js",
    "build/a.js",
    "docs.js/in.js",
    "dir /in.js",
    "dir/in.js",
    "libx/y/c.js",
    "notes.txt",
};

struct GitCase {
    std::vector<std::string> patterns;
};

const GitCase git_cases[] = {
    {{"**/*.test.js"}},
    {{"**/node_modules"}},
    {{"lib/**/*.js"}}, // "/**/" as no directory too: lib/a.js
    {{"lib/**", "!lib/keep.js"}},
    {{"lib/", "!lib/keep.js"}}, // nothing comes back from below an excluded directory
    {{"*.js", "!keep.js"}},
    {{"*", "!*/", "!a.js"}},
    {{"/a.js", "build/a.js", "./b.js"}},   // "./b.js" matches nothing, as in git
    {{"docs.js/", "ln.js/", "deep/"}},     // directories only; a link to a file is none
    {{"*.test.js ", "dir "}},              // trailing spaces dropped
    {{"dir\\ ", "\\#x.js", "\\!bang.js"}}, // escaped: a space, "#", "!"
    {{"x\\*/", "\\[br\\]/"}},
    {{"x*/"}}, // "*" takes "x" too
    {{"[ab].js", "!lib/[!a].js"}},
    {{"?.js", "!lib/?.js"}},
    {{"**/deep/**", "!**/er"}},
    {{"x/**/c.js"}},  // x/c.js and x/a/b/c.js
    {{"lib/*"}},      // one level: the directory lib/deep with it
    {{"lib**/c.js"}}, // as git reads it: "**" right after the literal start
    {{"/**/a.js"}},
    {{"**"}},
    {{"lib/deep", "!lib/deep"}},
    {{"[[:alpha:]].js", "[a-b]/"}},
};

// git's list for the tree at `root` and the lines of `exclude_file`: the
// untracked files that no pattern excludes, sorted, those ending in .js.
std::vector<std::string> git_lists(const std::string &git, const std::string &git_dir,
                                   const std::string &root, const std::string &exclude_file) {
    const Outcome r = run_program(git,
                                  {"git", "--git-dir=" + git_dir, "--work-tree=" + root, "ls-files",
                                   "-z", "--others", "--exclude-from=" + exclude_file},
                                  root);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    for (const std::string &path : lines_of(r.out, '\0')) {
        if (ends_in_js(path)) {
            out.push_back(path);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// For each case, the files mervolt bundles (with --exclude each, and with
// --exclude-from the same lines) are those that git lists; without
// --recursive, those of git's that lie in the directory itself.
TEST(Patterns, ExcludeSelectsWhatGitListsAsUntracked) {
    const std::string git = find_on_path("git");
    REQUIRE_JS("git", !git.empty());
    TempDir t;
    for (const char *f : tree_files) {
        put(t / ("src/" + std::string(f)), std::string(f) + "\n");
    }
    ASSERT_EQ(symlink("a.js", (t / "src/ln.js").c_str()), 0);
    const std::string git_dir = t / "git";
    const Outcome init = run_program(git, {"git", "init", "-q", "--bare", git_dir}, t.path);
    ASSERT_EQ(init.status, 0) << init.err;
    const std::string lines = t / "patterns";
    for (const GitCase &c : git_cases) {
        std::string text;
        std::vector<std::string> args;
        for (const std::string &p : c.patterns) {
            text += p + "\n";
            args.insert(args.end(), {"--exclude", p});
        }
        write_file(lines, text);
        const std::vector<std::string> want = git_lists(git, git_dir, t / "src", lines);
        const std::string what = "case " + c.patterns[0];
        for (const std::vector<std::string> &given :
             {args, std::vector<std::string>{"--exclude-from", lines}}) {
            std::vector<std::string> run{"--recursive"};
            run.insert(run.end(), given.begin(), given.end());
            run.insert(run.end(), {"out.js", "src/", ".js"});
            const Outcome r = run_tool(run, t.path);
            EXPECT_EQ(r.status, 0) << what << r.err;
            EXPECT_EQ(sorted(bundled(r.err)), want) << what << ", " << given[0];
        }
        // Flat: git's files of the directory itself; mervolt's, less the
        // directory docs.js/, which git never lists.
        std::vector<std::string> flat_want;
        std::copy_if(want.begin(), want.end(), std::back_inserter(flat_want),
                     [](const std::string &p) { return p.find('/') == std::string::npos; });
        args.insert(args.end(), {"out.js", "src/", ".js"});
        const Outcome r = run_tool(args, t.path);
        std::vector<std::string> got = bundled(r.err);
        got.erase(std::remove(got.begin(), got.end(), "docs.js"), got.end());
        EXPECT_EQ(got, flat_want) << what << ", flat";
    }
}

// A pattern of the command line that matches no entry the walk looked at is
// named once, after the build, under --quiet too, in the order given; the
// status stays. A file's patterns are not named.
TEST(Patterns, ExcludeThatMatchesNothingIsNamed) {
    TempDir t;
    put(t / "src/a.js", "a();\n");
    put(t / "src/lib/a.test.js", "test();\n");
    put(t / "src/notes.md", "notes\n");
    write_file(t / "ignore", "nowhere.js\n");
    const Outcome r = run_tool({"--quiet", "--recursive", "--exclude", "./a.js", "--exclude",
                                "*.test.js", "--exclude-from", "ignore", "--exclude", "*.md",
                                "--exclude", "lib/", "--exclude=!lib/", "out.js", "src/", ".js"},
                               t.path);
    EXPECT_EQ(r.status, 0);
    // "*.md" matched no entry looked at: a name that does not end in the
    // extension never is. "lib/" matched the directory, though "!lib/"
    // decided it: matching counts, deciding need not.
    EXPECT_EQ(r.err, "[mervolt] --exclude './a.js' matched nothing\n"
                     "[mervolt] --exclude '*.md' matched nothing\n");
    EXPECT_EQ(read_file(t / "out.js"), header("src/a.js") + "a();\n");
    // A build whose directory cannot be listed looked at nothing, and names
    // nothing.
    const Outcome bad =
        run_tool({"--quiet", "--exclude", "zz", "out.js", "missing/", ".js"}, t.path);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "[mervolt] cannot read directory missing/: No such file or directory\n");
}

// --exclude-from: a .gitignore's lines, at the place of the option among
// the --exclude patterns; a file that cannot be read stops the run before
// anything is made.
TEST(Patterns, ExcludeFromReadsGitignoreLinesInTheCommandLineOrder) {
    TempDir t;
    for (const char *f : {"a.js", "b.js", "c.js", "#d.js", "e.js", "gen/g.js", "lib/l.js"}) {
        put(t / ("src/" + std::string(f)), std::string(f) + "\n");
    }
    // Comments, blank lines, CR LF, a trailing space, an escaped "#".
    write_file(t / "first", "# build output\r\n\r\ngen/\r\n*.js \n\\#d.js\n!b.js");
    write_file(t / "second", "\xef\xbb\xbf!c.js\n");
    const Outcome r =
        run_tool({"--recursive", "--exclude-from", "first", "--exclude", "!a.js",
                  "--exclude-from=second", "--exclude", "c.js", "out.js", "src/", ".js"},
                 t.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, progress("a.js") + progress("b.js"));
    // Standard input, a pipe, by its name.
    const Outcome piped = run_program("/bin/sh",
                                      {"sh", "-c",
                                       "printf '*.js\\n!a.js\\n' | " + tool_for_shell() +
                                           " --exclude-from /dev/stdin out.js src/ .js"},
                                      t.path);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err, progress("a.js"));

    struct Bad {
        std::string file;
        std::string message;
    };
    write_file(t / "big", std::string((std::size_t{1} << 20) + 1, 'x'));
    ASSERT_EQ(mkdir((t / "dir").c_str(), 0755), 0);
    const Bad bad[] = {
        {"none", "[mervolt] cannot read exclude file none: No such file or directory\n"},
        {"dir", "[mervolt] cannot read exclude file dir: Is a directory\n"},
        {"big", "[mervolt] cannot read exclude file big: it holds more than 1 MiB, more than a "
                ".gitignore would\n"},
    };
    for (const Bad &b : bad) {
        const Outcome o = run_tool(
            {"--exclude-from", b.file, "--depfile", "out/x.d", "out/x.js", "src/", ".js"}, t.path);
        EXPECT_EQ(o.status, 1) << b.file;
        EXPECT_EQ(o.err, b.message);
        EXPECT_FALSE(exists(t / "out")) << b.file;
    }
    // Exactly 1 MiB is read.
    write_file(t / "big", std::string(std::size_t{1} << 20, '#'));
    EXPECT_EQ(run_tool({"--exclude-from", "big", "x.js", "src/", ".js"}, t.path).status, 0);
}

// The order the maintainers asked for, as it stands, with --recursive; the
// depfile and the map follow it.
TEST(Patterns, FirstAndLastGroupFilesInThePatternsOrder) {
    TempDir t;
    for (const char *f :
         {"app.js", "main.js", "polyfill.js", "lib/main.js", "lib/util.js", "vendor/bootstrap.js",
          "vendor/jquery.js", "vendor/jquery.ui.js", "z/polyfill.js", "zz.js"}) {
        put(t / ("src/" + std::string(f)), std::string("// ") + f + "\n");
    }
    const std::vector<std::string> order{
        "polyfill.js",         "z/polyfill.js", "vendor/jquery.js", "vendor/jquery.ui.js",
        "vendor/bootstrap.js", "app.js",        "lib/util.js",      "zz.js",
        "lib/main.js",         "main.js"};
    const Outcome r = run_tool({"--recursive", "--first", "polyfill.js", "--first",
                                "vendor/jquery*.js", "--first", "vendor/", "--last", "main.js",
                                "--depfile", "out.d", "--source-map", "out.js", "src/", ".js"},
                               t.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(bundled(r.err), order);
    std::string bundle;
    // After the directories, the files in the bundle's order.
    std::string deps = "src/z";
    std::string sources;
    for (const std::string &f : order) {
        bundle += header("src/" + f) + "// " + f + "\n";
        deps += " \\\n src/" + f;
        sources += std::string(sources.empty() ? "" : ",") + "\"src/" + f + "\"";
    }
    const std::string out = read_file(t / "out.js");
    EXPECT_EQ(out.substr(0, bundle.size()), bundle);
    EXPECT_NE(read_file(t / "out.d").find(deps), std::string::npos) << read_file(t / "out.d");
    EXPECT_NE(read_file(t / "out.js.map").find("\"sources\":[" + sources + "]"), std::string::npos)
        << read_file(t / "out.js.map");

    // Without --recursive, over the names of the directory; a --last pattern
    // that a --first one took first counts for nothing.
    const Outcome flat =
        run_tool({"--last", "app.js", "--first", "zz.js", "--last", "*.js", "--first", "main.js",
                  "--last", "zz.js", "out.js", "src/", ".js"},
                 t.path);
    EXPECT_EQ(flat.status, 0) << flat.err;
    EXPECT_EQ(bundled(flat.err),
              (std::vector<std::string>{"zz.js", "main.js", "app.js", "polyfill.js"}));
}

// A path that holds "*/" would end its header's comment: each is written
// "*\/" there, and only there (the depfile refuses such a name).
TEST(Patterns, HeaderNeverClosesItsCommentEarly) {
    TempDir t;
    put(t / "src/x*/b.js", "b();\n");
    put(t / "src/x*/y*/*/c.js", "c();\n");
    const Outcome r = run_tool({"--recursive", "--source-map", "out.js", "src/", ".js"}, t.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, progress("x*/b.js") + progress("x*/y*/*/c.js"));
    const std::string out = read_file(t / "out.js");
    EXPECT_EQ(out.substr(0, out.rfind("\n//# sourceMappingURL=")),
              "\n/* src/x*\\/b.js */\nb();\n\n/* src/x*\\/y*\\/*\\/c.js */\nc();\n");
    // The map names the real paths, as URLs.
    EXPECT_NE(read_file(t / "out.js.map")
                  .find("\"sources\":[\"src/x%2A/b.js\",\"src/x%2A/y%2A/%2A/c.js\"]"),
              std::string::npos);
    const std::string node = find_node();
    REQUIRE_JS("node", !node.empty());
    const Outcome check = run_program(node, {"node", "--check", t / "out.js"}, t.path);
    EXPECT_EQ(check.status, 0) << check.err;
}

} // namespace
