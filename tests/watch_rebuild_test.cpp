// Each build of a watch against a fresh run of the same command over the same
// tree: after every change the bundle, its map and the depfile must be the
// very bytes a run without --watch writes, and the build must print what that
// run prints. A rebuild that reuses anything of the build before it has to
// get every one of these steps right.
#include "bundle_writer.hpp"
#include "fd_io.hpp"
#include "test_support.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace testing_support;

namespace {

// Generous, for a loaded machine under sanitizers; a working watch takes a
// small part of it.
constexpr int patience_ms = 5000;

constexpr const char *summary = "[mervolt] bundled ";

// What build `n` (from 1) printed before its summary line.
std::string build_messages(const std::string &err, std::size_t n) {
    std::size_t start = 0;
    for (std::size_t i = 1; i < n; ++i) {
        start = err.find('\n', err.find(summary, start)) + 1;
    }
    return err.substr(start, err.find(summary, start) - start);
}

// The summary line of build `n` (from 1).
std::string summary_line(const std::string &err, std::size_t n) {
    std::size_t start = 0;
    for (std::size_t i = 1; i < n; ++i) {
        start = err.find('\n', err.find(summary, start)) + 1;
    }
    const std::size_t line = err.find(summary, start);
    return line == std::string::npos ? "" : err.substr(line, err.find('\n', line) - line);
}

// How many files build `n` read again, as its summary line says, after a
// rebuild that copied the rest; npos after a full build.
std::size_t read_again(const std::string &err, std::size_t n) {
    const std::string text = summary_line(err, n);
    const std::size_t at = text.find(" (");
    if (at == std::string::npos || text.find(" read again)") == std::string::npos) {
        return std::string::npos;
    }
    return std::stoul(text.substr(at + 2));
}

std::vector<std::string> lines_of(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// A full build prints what a fresh run prints. One that copied what did not
// change prints, in the same order, only the lines of the files it read
// again: one for each, unless --quiet.
void expect_messages(const std::string &watch, const std::string &fresh, std::size_t again) {
    if (again == std::string::npos) {
        EXPECT_EQ(watch, fresh);
        return;
    }
    const std::vector<std::string> ours = lines_of(watch);
    const std::vector<std::string> theirs = lines_of(fresh);
    std::size_t at = 0;
    for (const std::string &line : ours) {
        while (at < theirs.size() && theirs[at] != line) {
            ++at;
        }
        EXPECT_LT(at, theirs.size())
            << "not a line of the fresh run, or out of its order: " << line;
        ++at;
    }
    const auto progress = static_cast<std::size_t>(
        std::count_if(ours.begin(), ours.end(), [](const std::string &line) {
            return line.rfind("[mervolt] bundling file ", 0) == 0;
        }));
    const bool quiet =
        theirs.empty() || std::none_of(theirs.begin(), theirs.end(), [](const std::string &line) {
            return line.rfind("[mervolt] bundling file ", 0) == 0;
        });
    EXPECT_EQ(progress, quiet ? 0 : again) << watch;
}

// The first build alone names a pattern that matched nothing.
std::string without_unmatched(const std::string &messages) {
    std::istringstream in(messages);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (line.find("' matched nothing") == std::string::npos) {
            out += line + "\n";
        }
    }
    return out;
}

bool starts_with(const std::string &s, const std::string &prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// The watch's command run once: --watch dropped, and every path under out/
// moved to the sibling fresh/, so that the map's relative sources stay the
// same.
std::vector<std::string> fresh_args(const std::vector<std::string> &watch) {
    std::vector<std::string> out;
    for (const std::string &arg : watch) {
        if (arg == "--watch") {
            continue;
        }
        if (starts_with(arg, "out/")) {
            out.push_back("fresh/" + arg.substr(4));
        } else if (starts_with(arg, "--depfile=out/")) {
            out.push_back("--depfile=fresh/" + arg.substr(14));
        } else {
            out.push_back(arg);
        }
    }
    return out;
}

// Runs the command fresh into fresh/ and compares what it writes with what the
// watch's build `n` wrote into out/ and printed.
void same_as_fresh_run(const TempDir &t, const std::vector<std::string> &watch,
                       const std::string &watch_err, std::size_t n) {
    for (const char *name : {"app.js", "app.js.map", "app.d"}) {
        (void)std::remove((t / "fresh/" + name).c_str());
    }
    const Outcome fresh = run_tool(fresh_args(watch), t.path);
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    expect_messages(without_unmatched(build_messages(watch_err, n)), without_unmatched(fresh.err),
                    read_again(watch_err, n));
    EXPECT_EQ(summary_line(watch_err, n).find(", with errors"), std::string::npos) << watch_err;
    for (const char *name : {"app.js", "app.js.map", "app.d"}) {
        const std::string ours = t / "out/" + name;
        const std::string theirs = t / "fresh/" + name;
        ASSERT_EQ(exists(ours), exists(theirs)) << name;
        if (!exists(ours)) {
            continue;
        }
        std::string want = read_file(theirs);
        if (std::string(name) == "app.d") {
            // The depfile's target is the bundle.
            ASSERT_TRUE(starts_with(want, "fresh/app.js: ")) << want;
            want = "out/" + want.substr(6);
        }
        EXPECT_EQ(read_file(ours), want) << name;
    }
}

void rename_path(const TempDir &t, const std::string &from, const std::string &to) {
    ASSERT_EQ(rename((t / from).c_str(), (t / to).c_str()), 0) << from << ": " << strerror(errno);
}

void make_dir(const TempDir &t, const std::string &dir) {
    ASSERT_EQ(mkdir((t / dir).c_str(), 0700), 0) << dir << ": " << strerror(errno);
}

void remove_path(const TempDir &t, const std::string &path) {
    ASSERT_EQ(std::remove((t / path).c_str()), 0) << path << ": " << strerror(errno);
}

// A v3 map of one compiled file.
std::string map_of(const std::string &file, const std::string &sources, const std::string &contents,
                   const std::string &names, const std::string &mappings) {
    return R"({"version":3,"file":")" + file + R"(","sources":[)" + sources +
           R"(],"sourcesContent":[)" + contents + R"(],"names":[)" + names + R"(],"mappings":")" +
           mappings + "\"}";
}

// Plain files at two depths, an excluded one, one that --first takes, and
// compiled files with their own maps: m2 and m3 both name orig/shared.ts, m4
// links to a map that is not there yet.
void make_tree(const TempDir &t) {
    for (const char *dir : {"src", "src/lib", "src/lib/deep", "out", "fresh"}) {
        make_dir(t, dir);
    }
    write_file(t / "src/a.js", "a(1);\n");
    write_file(t / "src/b.js", "b();\n");
    write_file(t / "src/x.js", "x();\n");
    write_file(t / "src/lib/c.js", "c();\n");
    write_file(t / "src/lib/zeta.js", "zeta();\n");
    write_file(t / "src/lib/c.test.js", "test(c);\n");
    write_file(t / "src/lib/deep/e.js", "e();\n");
    write_file(t / "src/m1.js", "one();\ntwo();\n//# sourceMappingURL=m1.js.map\n");
    write_file(t / "src/m1.js.map", map_of("m1.js", R"("orig/one.ts")", R"("one()\ntwo()\n")",
                                           R"("one")", "AAAAA;AACA"));
    write_file(t / "src/m2.js", "shared();\n//# sourceMappingURL=m2.js.map\n");
    write_file(t / "src/m2.js.map",
               map_of("m2.js", R"("orig/shared.ts")", R"("shared()\n")", R"("shared")", "AAAAA"));
    write_file(t / "src/m3.js", "shared();\nthree();\n//# sourceMappingURL=m3.js.map\n");
    write_file(t / "src/m3.js.map",
               map_of("m3.js", R"("orig/shared.ts","orig/three.ts")", R"("shared()\n","three()\n")",
                      R"("three")", "AAAA;ACAAA"));
    write_file(t / "src/m4.js", "four();\n//# sourceMappingURL=m4.js.map\n");
    // Files no step touches, so that a rebuild copies most of the bundle.
    for (int i = 0; i < 24; ++i) {
        write_file(t / ("src/n" + std::to_string(10 + i) + ".js"),
                   "n(" + std::to_string(i) + ");\n");
    }
}

enum class Needs { nothing, tree, maps };

struct Step {
    const char *what;
    Needs needs;
    std::function<void(const TempDir &)> change;
};

// Files edited, added, removed and renamed.
std::vector<Step> file_steps() {
    return {
        {"edited, same size", Needs::nothing,
         [](const TempDir &t) { write_file(t / "src/a.js", "a(2);\n"); }},
        {"edited, same size and same times", Needs::nothing,
         [](const TempDir &t) {
             struct stat st {};
             ASSERT_EQ(stat((t / "src/a.js").c_str(), &st), 0);
             write_file(t / "src/a.js", "a(3);\n");
             const timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(utimensat(AT_FDCWD, (t / "src/a.js").c_str(), times, 0), 0);
         }},
        {"edited, other size", Needs::nothing,
         [](const TempDir &t) { write_file(t / "src/b.js", "b(\"longer\");\nb();\n"); }},
        {"edited below", Needs::tree,
         [](const TempDir &t) { write_file(t / "src/lib/deep/e.js", "e(2);\n"); }},
        {"added", Needs::nothing, [](const TempDir &t) { write_file(t / "src/n.js", "n();\n"); }},
        {"removed", Needs::nothing, [](const TempDir &t) { remove_path(t, "src/n.js"); }},
        {"renamed in its directory", Needs::nothing,
         [](const TempDir &t) { rename_path(t, "src/b.js", "src/bb.js"); }},
    };
}

// Directories made, renamed, removed, and put where a file stood; a file
// edited twice meanwhile.
std::vector<Step> directory_steps() {
    return {
        {"renamed into another directory", Needs::tree,
         [](const TempDir &t) { rename_path(t, "src/lib/c.js", "src/c.js"); }},
        {"directory added with files", Needs::tree,
         [](const TempDir &t) {
             make_dir(t, "src/pkg");
             write_file(t / "src/pkg/p.js", "p();\n");
             write_file(t / "src/pkg/q.js", "q();\n");
         }},
        {"directory renamed", Needs::tree,
         [](const TempDir &t) { rename_path(t, "src/pkg", "src/0pkg"); }},
        {"directory removed", Needs::tree,
         [](const TempDir &t) {
             remove_path(t, "src/0pkg/p.js");
             remove_path(t, "src/0pkg/q.js");
             remove_path(t, "src/0pkg");
         }},
        {"edited twice within one settling", Needs::nothing,
         [](const TempDir &t) {
             write_file(t / "src/a.js", "a(4);\n");
             usleep(5 * 1000);
             write_file(t / "src/a.js", "a(4);\na(5);\n");
         }},
        {"file replaced by a directory", Needs::nothing,
         [](const TempDir &t) {
             remove_path(t, "src/bb.js");
             make_dir(t, "src/bb.js");
             write_file(t / "src/bb.js/bb.js", "inner();\n");
         }},
        {"directory replaced by a file", Needs::nothing,
         [](const TempDir &t) {
             remove_path(t, "src/bb.js/bb.js");
             remove_path(t, "src/bb.js");
             write_file(t / "src/bb.js", "bb();\n");
         }},
    };
}

// Names that --exclude and --first take, the files' own maps, and a save
// as editors make it.
std::vector<Step> selection_and_map_steps() {
    return {
        {"renamed to an excluded name", Needs::nothing,
         [](const TempDir &t) { rename_path(t, "src/x.js", "src/x.test.js"); }},
        {"renamed back from an excluded name", Needs::nothing,
         [](const TempDir &t) { rename_path(t, "src/x.test.js", "src/x.js"); }},
        {"renamed to a name put first", Needs::nothing,
         [](const TempDir &t) { rename_path(t, "src/x.js", "src/zx.js"); }},
        {"a map edited", Needs::maps,
         [](const TempDir &t) {
             write_file(t / "src/m2.js.map",
                        map_of("m2.js", R"("orig/shared.ts")", R"("shared(2)\n// more\n")",
                               R"("shared","more")", "AAAAA,CAACC"));
         }},
        {"a missing map written", Needs::maps,
         [](const TempDir &t) {
             write_file(t / "src/m4.js.map",
                        map_of("m4.js", R"("orig/four.ts")", R"("four()\n")", R"()", "AAAA"));
         }},
        {"a map removed", Needs::maps, [](const TempDir &t) { remove_path(t, "src/m3.js.map"); }},
        {"compiled again, the file and then its map", Needs::nothing,
         [](const TempDir &t) {
             write_file(t / "src/m1.js",
                        "zero(); one();\ntwo();\n//# sourceMappingURL=m1.js.map\n");
             write_file(t / "src/m1.js.map",
                        map_of("m1.js", R"("orig/one.ts")", R"("zero()\none()\ntwo()\n")",
                               R"("zero","one")", "AAAAA,QACAC;AACA"));
         }},
        {"saved as an editor saves", Needs::nothing,
         [](const TempDir &t) {
             write_file(t / "src/.a.js.swp", "a(6);\n");
             rename_path(t, "src/.a.js.swp", "src/a.js");
         }},
    };
}

// One after the other over the tree above: each leaves what the next expects,
// and those that need --recursive or --source-map to start a build leave
// nothing that a later step relies on.
std::vector<Step> steps() {
    std::vector<Step> all = file_steps();
    for (const std::vector<Step> &group : {directory_steps(), selection_and_map_steps()}) {
        all.insert(all.end(), group.begin(), group.end());
    }
    return all;
}

struct OptionSet {
    const char *name;
    std::vector<std::string> options;
    bool recursive;
    bool maps;
};

std::ostream &operator<<(std::ostream &os, const OptionSet &set) { return os << set.name; }

class WatchRebuild : public ::testing::TestWithParam<OptionSet> {};

TEST_P(WatchRebuild, EachBuildIsTheFreshRunsBytes) {
    const OptionSet &set = GetParam();
    TempDir t;
    make_tree(t);
    std::vector<std::string> args = set.options;
    args.insert(args.end(), {"--watch", "out/app.js", "src/", ".js"});
    Background b(tool_command(args), t.path);
    ASSERT_TRUE(wait_until([&] { return builds(b) == 1; }, patience_ms)) << b.err();
    std::size_t built = 1;
    same_as_fresh_run(t, args, b.err(), built);
    for (const Step &step : steps()) {
        if ((step.needs == Needs::tree && !set.recursive) ||
            (step.needs == Needs::maps && !set.maps)) {
            continue;
        }
        SCOPED_TRACE(step.what);
        ASSERT_EQ(builds(b), built) << "a build that no change asked for\n" << b.err();
        step.change(t);
        ASSERT_FALSE(HasFatalFailure());
        ++built;
        ASSERT_TRUE(wait_until([&] { return builds(b) >= built; }, patience_ms)) << b.err();
        same_as_fresh_run(t, args, b.err(), built);
        ASSERT_FALSE(HasFatalFailure());
    }
    usleep(300 * 1000);
    EXPECT_EQ(builds(b), built) << "one build for each change\n" << b.err();
    // Most changes touch a file or two: their builds copy the rest (the wasm
    // module's builds all read everything).
    if (tool_replaced() == nullptr) {
        EXPECT_GE(2 * count(b.err(), " read again) into "), built) << b.err();
    }
    ASSERT_EQ(kill(b.pid, SIGTERM), 0);
    ASSERT_TRUE(b.wait_exit(patience_ms));
    EXPECT_EQ(b.status, status_after_signal(SIGTERM, 0)) << b.err();
}

INSTANTIATE_TEST_SUITE_P(
    Watch, WatchRebuild,
    ::testing::Values(
        OptionSet{"plain", {}, false, false}, OptionSet{"recursive", {"--recursive"}, true, false},
        OptionSet{"source_map", {"--source-map"}, false, true},
        OptionSet{"recursive_source_map", {"--recursive", "--source-map"}, true, true},
        OptionSet{"recursive_depfile", {"--recursive", "--depfile", "out/app.d"}, true, false},
        OptionSet{
            "recursive_exclude_first",
            {"--recursive", "--depfile=out/app.d", "--exclude", "*.test.js", "--first", "z*.js"},
            true,
            false},
        OptionSet{"quiet_exclude_first_source_map",
                  {"--quiet", "--source-map", "--exclude", "*.test.js", "--first", "z*.js"},
                  false,
                  true}),
    [](const ::testing::TestParamInfo<OptionSet> &info) { return std::string(info.param.name); });

} // namespace

namespace {

// Edits src/a.js and waits for build `n`; whether it copied the rest.
bool edit_and_wait(const TempDir &t, const Background &b, std::size_t n, const std::string &text) {
    write_file(t / "src/a.js", text);
    EXPECT_TRUE(wait_until([&] { return builds(b) >= n; }, patience_ms)) << b.err();
    return read_again(b.err(), n) != std::string::npos;
}

// Writes the file at `path` over in place, as a run without --watch on the
// same bundle writes it, with `from` turned into `to` (the same size), and
// puts its times back: only its change time tells.
void rewrite_in_place(const std::string &path, const std::string &from, const std::string &to) {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << strerror(errno);
    std::string bytes = read_file(path);
    const std::size_t at = bytes.find(from);
    ASSERT_NE(at, std::string::npos) << bytes;
    ASSERT_EQ(from.size(), to.size());
    bytes.replace(at, from.size(), to);
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(close(fd), 0);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << strerror(errno);
}

} // namespace

// Whatever casts doubt on what the last build left means a build that reads
// everything, with no count on its line, and still a fresh run's bytes.
TEST(WatchDoubt, DoubtMeansAFullBuild) {
    const struct {
        const char *what;
        std::function<void(const TempDir &)> cast;
    } doubts[] = {
        {"the bundle written by another",
         [](const TempDir &t) {
             write_file(t / "out/app.js", read_file(t / "out/app.js") + "//\n");
         }},
        {"the bundle replaced by another with the same bytes",
         [](const TempDir &t) {
             write_file(t / "out/other.js", read_file(t / "out/app.js"));
             rename_path(t, "out/other.js", "out/app.js");
         }},
        {"the map written by another",
         [](const TempDir &t) {
             write_file(t / "out/app.js.map", read_file(t / "out/app.js.map") + " ");
         }},
        {"the bundle written in place by another, same size and times",
         [](const TempDir &t) { rewrite_in_place(t / "out/app.js", "n(5)", "n(9)"); }},
        {"the map written in place by another, same size and times",
         [](const TempDir &t) {
             rewrite_in_place(t / "out/app.js.map", "orig/one.ts", "orig/eno.ts");
         }},
    };
    for (const auto &doubt : doubts) {
        SCOPED_TRACE(doubt.what);
        TempDir t;
        make_tree(t);
        const std::vector<std::string> args{"--source-map", "--watch", "out/app.js", "src/", ".js"};
        Background b(tool_command(args), t.path);
        ASSERT_TRUE(wait_until([&] { return builds(b) == 1; }, patience_ms)) << b.err();
        EXPECT_TRUE(edit_and_wait(t, b, 2, "a(2);\n")) << b.err();
        doubt.cast(t);
        EXPECT_FALSE(edit_and_wait(t, b, 3, "a(3);\n")) << b.err();
        same_as_fresh_run(t, args, b.err(), 3);
        // What that build wrote is sure again.
        EXPECT_TRUE(edit_and_wait(t, b, 4, "a(4);\n")) << b.err();
        same_as_fresh_run(t, args, b.err(), 4);
    }
}

// A build that failed leaves nothing to copy from: the next reads
// everything.
TEST(WatchDoubt, BuildAfterAFailedOneReadsEverything) {
    TempDir t;
    make_tree(t);
    const std::vector<std::string> args{"--watch", "out/app.js", "src/", ".js"};
    Background b(tool_command(args), t.path);
    ASSERT_TRUE(wait_until([&] { return builds(b) == 1; }, patience_ms)) << b.err();
    ASSERT_EQ(symlink("nowhere", (t / "src/zz.js").c_str()), 0);
    ASSERT_TRUE(wait_until([&] { return builds(b) == 2; }, patience_ms)) << b.err();
    EXPECT_NE(b.err().find(" ms, with errors\n"), std::string::npos) << b.err();
    remove_path(t, "src/zz.js");
    ASSERT_TRUE(wait_until([&] { return builds(b) == 3; }, patience_ms)) << b.err();
    EXPECT_EQ(read_again(b.err(), 3), std::string::npos) << b.err();
    same_as_fresh_run(t, args, b.err(), 3);
    EXPECT_TRUE(edit_and_wait(t, b, 4, "a(4);\n")) << b.err();
    same_as_fresh_run(t, args, b.err(), 4);
}

// Where the kernel refuses to copy from the last bundle (another file
// system, an old kernel), a rebuild reads and writes the stretches itself.
TEST(WatchCopy, RefusedKernelCopyFallsBackToReadAndWrite) {
    if (!strace_can_attach() || tool_replaced() != nullptr) {
        GTEST_SKIP() << "strace is missing or cannot attach here, or the tool is replaced";
    }
    TempDir t;
    make_tree(t);
    const std::vector<std::string> args{"--recursive", "--source-map", "--watch",
                                        "out/app.js",  "src/",         ".js"};
    Command c{"/usr/bin/env",
              {"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-qq", "-f", "-o", "/dev/null", "-e",
               "inject=copy_file_range:error=EXDEV"}};
    const Command tool = tool_command(args);
    c.argv.insert(c.argv.end(), tool.argv.begin(), tool.argv.end());
    Background b(c, t.path);
    ASSERT_TRUE(wait_until([&] { return builds(b) == 1; }, 2 * patience_ms)) << b.err();
    for (std::size_t n = 2; n <= 3; ++n) {
        EXPECT_TRUE(edit_and_wait(t, b, n, "a(" + std::to_string(n) + ");\n")) << b.err();
        same_as_fresh_run(t, args, b.err(), n);
    }
}

namespace {

// Waits for build `n` and then for the builds to stop coming: how many
// there were.
std::size_t settled(const Background &b, std::size_t n) {
    EXPECT_TRUE(wait_until([&] { return builds(b) >= n; }, patience_ms)) << b.err();
    std::size_t seen = builds(b);
    for (int quiet = 0; quiet < 8;) {
        usleep(50 * 1000);
        const std::size_t now = builds(b);
        quiet = now == seen ? quiet + 1 : 0;
        seen = now;
    }
    return seen;
}

// A source changed with no close after writing, and held so while the
// watch builds; what lets it go, for the build after that.
struct Held {
    int fd = -1;
    void *map = nullptr;
    std::size_t len = 0;
    Held() = default;
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    ~Held() { release(); }
    void release() {
        if (map != nullptr) {
            munmap(map, len);
            map = nullptr;
        }
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
};

} // namespace

// Any change to a source's bytes is read by the next build, whatever told
// of it: a truncation, a writer that keeps the file open (nothing but its
// writes tell), a write through a shared mapping (nothing at all tells, but
// the file's times). Each source was copied by the build before; where
// `nudged`, the build is started by an edit of another file.
TEST(WatchChange, EveryChangeToASourcesBytesIsRead) {
    const struct {
        const char *what;
        bool nudged;
        std::function<void(const TempDir &, Held &)> change;
    } changes[] = {
        {"truncated", true,
         [](const TempDir &t, Held &) {
             ASSERT_EQ(truncate((t / "src/n10.js").c_str(), 2), 0) << strerror(errno);
         }},
        {"written by a writer that keeps it open", false,
         [](const TempDir &t, Held &h) {
             h.fd = open((t / "src/n11.js").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
             ASSERT_GE(h.fd, 0) << strerror(errno);
             ASSERT_EQ(write(h.fd, "more();\n", 8), 8);
         }},
        {"written through a shared mapping", true,
         [](const TempDir &t, Held &h) {
             const std::string path = t / "src/n12.js";
             h.fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
             ASSERT_GE(h.fd, 0) << strerror(errno);
             h.len = read_file(path).size();
             h.map = mmap(nullptr, h.len, PROT_READ | PROT_WRITE, MAP_SHARED, h.fd, 0);
             ASSERT_NE(h.map, MAP_FAILED) << strerror(errno);
             static_cast<char *>(h.map)[0] = 'm';
             ASSERT_EQ(msync(h.map, h.len, MS_SYNC), 0) << strerror(errno);
         }},
    };
    for (const auto &c : changes) {
        SCOPED_TRACE(c.what);
        TempDir t;
        make_tree(t);
        const std::vector<std::string> args{"--watch", "out/app.js", "src/", ".js"};
        Background b(tool_command(args), t.path);
        ASSERT_TRUE(wait_until([&] { return builds(b) == 1; }, patience_ms)) << b.err();
        EXPECT_TRUE(edit_and_wait(t, b, 2, "a(2);\n")) << b.err();
        Held held;
        c.change(t, held);
        ASSERT_FALSE(HasFatalFailure());
        if (c.nudged) {
            usleep(100 * 1000);
            write_file(t / "src/b.js", "b(2);\n");
        }
        std::size_t n = settled(b, 3);
        same_as_fresh_run(t, args, b.err(), n);
        // Let go, and settled: still the fresh run's bytes.
        held.release();
        write_file(t / "src/a.js", "a(3);\n");
        n = settled(b, n + 1);
        same_as_fresh_run(t, args, b.err(), n);
        ASSERT_EQ(kill(b.pid, SIGTERM), 0);
        ASSERT_TRUE(b.wait_exit(patience_ms));
        EXPECT_EQ(b.status, status_after_signal(SIGTERM, 0)) << b.err();
    }
}

// In a tree large enough for the status pass to run on threads beside the
// copy, sources written through a mapping (nothing tells the watch) are
// read again wherever they lie: first, where a chunk of the pass ends, last.
TEST(WatchChange, UnseenChangesAcrossALargeTreeAreRead) {
    TempDir t;
    ASSERT_EQ(mkdir((t / "src").c_str(), 0755), 0) << strerror(errno);
    for (int d = 0; d < 30; ++d) {
        char dir[16];
        (void)std::snprintf(dir, sizeof dir, "src/d%02d", d);
        ASSERT_EQ(mkdir((t / dir).c_str(), 0755), 0) << strerror(errno);
        for (int f = 0; f < 100; ++f) {
            char name[32];
            (void)std::snprintf(name, sizeof name, "%s/f%03d.js", dir, f);
            write_file(t / name, std::string(name + 4) + "();\n");
        }
    }
    const std::vector<std::string> args{"--recursive", "--quiet", "--watch",
                                        "out/app.js",  "src/",    ".js"};
    Background b(tool_command(args), t.path);
    ASSERT_TRUE(wait_until([&] { return builds(b) == 1; }, patience_ms)) << b.err();
    const char *changed[] = {"src/d00/f000.js", "src/d02/f055.js", "src/d29/f099.js"};
    Held held[3];
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string path = t / changed[i];
        held[i].fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(held[i].fd, 0) << strerror(errno);
        held[i].len = read_file(path).size();
        held[i].map = mmap(nullptr, held[i].len, PROT_READ | PROT_WRITE, MAP_SHARED, held[i].fd, 0);
        ASSERT_NE(held[i].map, MAP_FAILED) << strerror(errno);
        static_cast<char *>(held[i].map)[0] = 'm';
        ASSERT_EQ(msync(held[i].map, held[i].len, MS_SYNC), 0) << strerror(errno);
    }
    usleep(100 * 1000);
    write_file(t / "src/d05/f050.js", "nudged();\n");
    const std::size_t n = settled(b, 2);
    EXPECT_EQ(read_again(b.err(), 2), 4U) << b.err();
    same_as_fresh_run(t, args, b.err(), n);
}

// A last bundle that cannot be read to the end of a stretch (truncated
// under the copy, or a read that fails) is the rebuild's own cache failing:
// the build is made again in full, with no error said of it, nor the lines
// of the files read before the copy failed.
TEST(WatchCopy, LastBundleThatEndsEarlyMeansAFullBuild) {
    if (!strace_can_attach() || tool_replaced() != nullptr) {
        GTEST_SKIP() << "strace is missing or cannot attach here, or the tool is replaced";
    }
    std::vector<std::vector<std::string>> injections{
        {"inject=copy_file_range:error=EXDEV", "-e", "inject=pread64:retval=0"},
    };
    {
        // The kernel's copy is asked only where it pays on this file system.
        const TempDir probe;
        const Fd fd(open((probe / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_GE(fd.fd, 0);
        if (copy_fit(fd.fd).kernel) {
            injections.push_back({"inject=copy_file_range:retval=0"});
        }
    }
    for (const std::vector<std::string> &inject : injections) {
        SCOPED_TRACE(inject.front());
        TempDir t;
        make_tree(t);
        // Not quiet: the lines of what the rebuild read before it gave way
        // are not shown twice.
        const std::vector<std::string> args{"--recursive", "--watch", "out/app.js", "src/", ".js"};
        // Only the calls on the bundle: the loader reads with pread too.
        Command c{"/usr/bin/env",
                  {"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-qq", "-f", "-o", "/dev/null",
                   "-P", t / "out/app.js", "-e"}};
        c.argv.insert(c.argv.end(), inject.begin(), inject.end());
        const Command tool = tool_command(args);
        c.argv.insert(c.argv.end(), tool.argv.begin(), tool.argv.end());
        Background b(c, t.path);
        ASSERT_TRUE(wait_until([&] { return builds(b) == 1; }, 2 * patience_ms)) << b.err();
        for (std::size_t n = 2; n <= 3; ++n) {
            // More than the bundle's block: its line is due before the copy
            // that fails.
            write_file(t / "src/a.js",
                       "a(" + std::to_string(n) + ");\n" + std::string(bundle_block, ' ') + "\n");
            ASSERT_TRUE(wait_until([&] { return builds(b) >= n; }, 2 * patience_ms)) << b.err();
            EXPECT_EQ(read_again(b.err(), n), std::string::npos) << b.err();
            same_as_fresh_run(t, args, b.err(), n);
        }
    }
}
