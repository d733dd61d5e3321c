// The tool under injected faults: short, interrupted and failing writes,
// failing reads, races on the bundle's directories, and very large or very
// deep source directories.
#include "mervolt.hpp"
#include "test_support.hpp"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testing_support;

namespace {

#define REQUIRE_STRACE()                                                                           \
    if (!strace_can_attach()) {                                                                    \
        GTEST_SKIP() << "strace is missing or cannot attach here (ptrace not permitted)";          \
    }

struct Tree {
    TempDir t;
    std::string src = t / "src/";
    std::string a = "first\n";
    std::string b = pattern(3 << 20, 5); // several blocks of the copy
    std::string c = "last\n";
    Tree() {
        mkdir(src.c_str(), 0700);
        write_file(src + "a.js", a);
        write_file(src + "b.js", b);
        write_file(src + "c.js", c);
    }
    std::string whole() const {
        return header("src/a.js") + a + header("src/b.js") + b + header("src/c.js") + c;
    }
};

TEST(Faults, ShortWritesStillGiveTheWholeBundle) {
    if (MERVOLT_TOOL_STATIC) {
        GTEST_SKIP() << "the tool is linked statically, so a preloaded library never loads";
    }
    Tree tree;
    const std::string preload = SHORT_WRITE_LIB;
    const Command tool = tool_command({"out.js", "src/", ".js"});
    for (const char *cap : {"1", "999", "65537"}) {
        std::vector<std::string> argv{"env", "LD_PRELOAD=" + preload,
                                      "SHORT_WRITE_MAX=" + std::string(cap),
                                      "ASAN_OPTIONS=verify_asan_link_order=0"};
        argv.insert(argv.end(), tool.argv.begin(), tool.argv.end());
        const Outcome r = run_program("/usr/bin/env", argv, tree.t.path);
        EXPECT_EQ(r.status, 0) << cap << r.err;
        EXPECT_EQ(r.err, progress("a.js") + progress("b.js") + progress("c.js")) << cap;
        EXPECT_TRUE(read_file(tree.t / "out.js") == tree.whole()) << cap;
    }
}

TEST(Faults, InterruptedCallsAreRetried) {
    REQUIRE_STRACE();
    Tree tree;
    const std::string out = tree.t / "out.js";
    const std::string b_path = tree.src + "b.js";
    struct Case {
        const char *inject;
        std::string path;
    };
    const Case cases[] = {
        {"write,splice:error=EINTR:when=1+2", out},   // every other write to the bundle
        {"read,splice:error=EINTR:when=1+2", b_path}, // every other read of a source
    };
    for (const Case &c : cases) {
        const Outcome r =
            run_tool_under_strace(c.inject, c.path, {out, "src/", ".js"}, tree.t.path);
        EXPECT_EQ(r.status, 0) << c.inject << r.err;
        EXPECT_EQ(r.err, progress("a.js") + progress("b.js") + progress("c.js")) << c.inject;
        EXPECT_TRUE(read_file(out) == tree.whole()) << c.inject;
    }
}

// Large files are moved by the kernel where it can; where a file or the
// bundle turns out not to allow that, the copy goes on by reading and writing.
TEST(Faults, KernelCopyRefusedFallsBackToReadAndWrite) {
    REQUIRE_STRACE();
    Tree tree;
    const std::string out = tree.t / "out.js";
    for (const std::string &path : {tree.src + "b.js", out}) {
        const Outcome r = run_tool_under_strace("splice:error=EINVAL:when=1", path,
                                                {out, "src/", ".js"}, tree.t.path);
        EXPECT_EQ(r.status, 0) << path << r.err;
        EXPECT_TRUE(read_file(out) == tree.whole()) << path;
    }
}

TEST(Faults, WriteErrorInTheMiddleOfALargeFileStopsTheRun) {
    REQUIRE_STRACE();
    Tree tree;
    const std::string out = tree.t / "out.js";
    const Outcome r = run_tool_under_strace("write,splice:error=ENOSPC:when=3", out,
                                            {out, "src/", ".js"}, tree.t.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, progress("a.js") + progress("b.js") + "[mervolt] cannot write bundle " + out +
                         ": No space left on device\n");
    // What reached the file is the bundle's start, cut inside b.js.
    const std::string got = read_file(out);
    const std::size_t b_start = (header("src/a.js") + tree.a + header("src/b.js")).size();
    EXPECT_GT(got.size(), b_start);
    EXPECT_LT(got.size(), b_start + tree.b.size());
    EXPECT_TRUE(got == tree.whole().substr(0, got.size()));
}

TEST(Faults, ReadErrorInTheMiddleOfASource) {
    REQUIRE_STRACE();
    Tree tree;
    const std::string b_path = tree.src + "b.js";
    const Outcome r = run_tool_under_strace("read,splice:error=EIO:when=2", b_path,
                                            {"out.js", "src/", ".js"}, tree.t.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, progress("a.js") + progress("b.js") +
                         "[mervolt] cannot read src/b.js: Input/output error\n" + progress("c.js"));
    // What was read of b.js before the error stays; c.js follows it.
    const std::string got = read_file(tree.t / "out.js");
    const std::string before = header("src/a.js") + tree.a + header("src/b.js");
    const std::string after = header("src/c.js") + tree.c;
    ASSERT_GT(got.size(), before.size() + after.size());
    const std::size_t kept = got.size() - before.size() - after.size();
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, tree.b.size());
    EXPECT_TRUE(got == before + tree.b.substr(0, kept) + after);
}

TEST(Faults, TwoRunsCreatingTheSameTreeBothSucceed) {
    TempDir t;
    ASSERT_EQ(mkdir((t / "src").c_str(), 0700), 0);
    write_file(t / "src/a.js", "a");
    for (int round = 0; round < 25; ++round) {
        const std::string dir = "out" + std::to_string(round) + "/x/y/z/w/v/u/";
        pid_t pids[2];
        for (int k = 0; k < 2; ++k) {
            const std::string bundle = dir + "b" + std::to_string(k) + ".js";
            pids[k] = fork();
            if (pids[k] == 0) {
                const int null_fd = open("/dev/null", O_WRONLY);
                dup2(null_fd, STDERR_FILENO);
                if (chdir(t.path.c_str()) != 0) {
                    _exit(126);
                }
                exec_tool({bundle, "src/", ".js"});
                _exit(127);
            }
        }
        for (const pid_t pid : pids) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
        EXPECT_EQ(read_file(t / (dir + "b0.js")), "\n/* src/a.js */\na");
        EXPECT_EQ(read_file(t / (dir + "b1.js")), "\n/* src/a.js */\na");
    }
}

TEST(Faults, TwoHundredThousandEntries) {
    TempDir t;
    const std::string src = t / "many/";
    ASSERT_EQ(mkdir(src.c_str(), 0700), 0);
    const int count = 200000;
    std::string want;
    // Written in reverse so that the listing's order is not the creation order.
    std::vector<std::string> bodies(count);
    for (int i = count - 1; i >= 0; --i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%06d.js", i);
        bodies[static_cast<std::size_t>(i)] = std::string(name) + "\n";
        write_file(src + name, bodies[static_cast<std::size_t>(i)]);
    }
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%06d.js", i);
        want += header(src + name) + bodies[static_cast<std::size_t>(i)];
    }
    const Outcome r = run_tool({t / "out.js", src, ".js"}, t.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), count);
    EXPECT_TRUE(read_file(t / "out.js") == want);
}

// Builds a chain of directories below `base` whose path string is longer
// than `len`, using relative steps so that no call sees the whole path, and
// puts the file `name` holding `body` at its bottom when a name is given.
std::string deep_dir(const std::string &base, std::size_t len, const std::string &name = "",
                     const std::string &body = "") {
    std::string path = base;
    const std::string part(200, 'd');
    int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY);
    while (path.size() <= len) {
        mkdirat(fd, part.c_str(), 0700);
        const int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
        path += "/" + part;
    }
    if (!name.empty()) {
        const int file = openat(fd, name.c_str(), O_WRONLY | O_CREAT, 0600);
        EXPECT_EQ(write(file, body.data(), body.size()), static_cast<ssize_t>(body.size()));
        close(file);
    }
    close(fd);
    return path + "/";
}

TEST(Faults, JoinedPathsLongerThanTheSystemLimit) {
    TempDir t;
    // Relative to the work directory, the directory string stays under the
    // limit, but the joined path passes it: the file is still bundled.
    const std::string name = std::string(240, 'n') + ".js";
    const std::string rel =
        deep_dir(t.path, t.path.size() + 3900, name, "deep").substr(t.path.size() + 1);
    ASSERT_LT(rel.size(), 4096u);
    ASSERT_GT(rel.size() + name.size(), 4096u);
    const Outcome r = run_tool({"out.js", rel, ".js"}, t.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, progress(name));
    EXPECT_EQ(read_file(t / "out.js"), header(rel + name) + "deep");
}

TEST(Faults, SourceDirectoryLongerThanTheSystemLimit) {
    TempDir t;
    const std::string dir = deep_dir(t.path, 4200);
    const Outcome r = run_tool({"out.js", dir, ".js"}, t.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "[mervolt] cannot read directory " + dir + ": File name too long\n");
    EXPECT_EQ(read_file(t / "out.js"), "");
}

} // namespace
