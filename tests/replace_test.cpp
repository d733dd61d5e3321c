// Files replaced whole, driving the real executable: the bundle, its map
// and the depfile keep the mode of the files they replace, or get a new
// file's, in a plain run and under --watch; each is put in place by an
// exchange with the old file, which is then removed, or renamed over it
// where no exchange can be had; no temporary file is left behind.
#include "test_support.hpp"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

using namespace testing_support;

namespace {

constexpr int patience_ms = 5000;

// Where rename is a system call of its own, a refused renameat2 can be
// injected without refusing the rename that follows it.
#ifdef SYS_rename
constexpr bool rename_is_its_own_call = true;
#else
constexpr bool rename_is_its_own_call = false;
#endif

// The outputs, in the order a listing gives them.
std::vector<std::string> outputs() { return {"all.js", "all.js.d", "all.js.map"}; }

// src/ with two sources, and out/ holding each output at `mode` unless it is
// 0 (none).
void make_tree(const TempDir &t, mode_t mode) {
    ASSERT_EQ(mkdir((t / "src").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((t / "out").c_str(), 0755), 0);
    write_file(t / "src/a.js", "a();\n");
    write_file(t / "src/b.js", "b();\n");
    for (const std::string &name : outputs()) {
        if (mode != 0) {
            write_file(t / ("out/" + name), "old\n");
            ASSERT_EQ(chmod((t / ("out/" + name)).c_str(), mode), 0);
        }
    }
}

std::vector<std::string> args(bool watch) {
    std::vector<std::string> a{"--source-map", "--depfile", "out/all.js.d",
                               "out/all.js",   "src/",      ".js"};
    if (watch) {
        a.insert(a.begin(), "--watch");
    }
    return a;
}

// Each output's mode is `want`, and out/ holds the outputs alone.
void expect_outputs(const TempDir &t, mode_t want, const std::string &when) {
    EXPECT_EQ(list_dir(t / "out"), outputs()) << when;
    for (const std::string &name : outputs()) {
        EXPECT_EQ(mode_of(t / ("out/" + name)) & 07777, want) << name << ", " << when;
    }
}

// Runs `fn` with the umask at `mask`, which what it starts inherits.
template <typename Fn> void with_umask(mode_t mask, Fn fn) {
    const mode_t saved = umask(mask);
    fn();
    umask(saved);
}

} // namespace

// A table of (old mode, umask): a file that is replaced keeps its mode,
// whatever the umask says; a new one gets 0666 less the umask. The same in
// a plain run, where the bundle is written in place, as under a watch,
// where it is replaced whole at every build.
TEST(Replace, OutputsKeepTheOldModeOrGetANewFilesMode) {
    const struct {
        mode_t old; // 0: none yet
        mode_t mask;
        mode_t want;
    } cases[] = {
        {0, 022, 0644},    {0, 077, 0600},    {0, 002, 0664},    {0640, 022, 0640},
        {0604, 077, 0604}, {0755, 022, 0755}, {0600, 000, 0600},
    };
    for (const auto &c : cases) {
        for (const bool watch : {false, true}) {
            SCOPED_TRACE(std::string(watch ? "--watch" : "a plain run") + ", old mode 0" +
                         std::to_string(c.old) + " (octal digits), umask 0" +
                         std::to_string(c.mask));
            TempDir t;
            make_tree(t, c.old);
            ASSERT_FALSE(HasFatalFailure());
            if (!watch) {
                struct stat before {};
                const bool old = lstat((t / "out/all.js").c_str(), &before) == 0;
                with_umask(c.mask, [&] {
                    const Outcome o = run_tool(args(false), t.path);
                    EXPECT_EQ(o.status, 0) << o.err;
                });
                expect_outputs(t, c.want, "the run");
                struct stat after {};
                ASSERT_EQ(lstat((t / "out/all.js").c_str(), &after), 0);
                if (old) {
                    EXPECT_EQ(after.st_ino, before.st_ino) << "the bundle is written in place";
                }
                continue;
            }
            std::unique_ptr<Background> b;
            with_umask(c.mask,
                       [&] { b = std::make_unique<Background>(tool_command(args(true)), t.path); });
            ASSERT_TRUE(wait_until([&] { return builds(*b) == 1; }, patience_ms)) << b->err();
            expect_outputs(t, c.want, "build 1");
            for (std::size_t n = 2; n <= 3; ++n) {
                write_file(t / "src/a.js", "a(" + std::to_string(n) + ");\n");
                ASSERT_TRUE(wait_until([&] { return builds(*b) == n; }, patience_ms)) << b->err();
                expect_outputs(t, c.want, "build " + std::to_string(n));
            }
            EXPECT_EQ(read_file(t / "out/all.js").find("a(3);\n"), header("src/a.js").size());
            ASSERT_EQ(kill(b->pid, SIGTERM), 0);
            ASSERT_TRUE(b->wait_exit(patience_ms));
            EXPECT_EQ(b->status, status_after_signal(SIGTERM, 0)) << b->err();
        }
    }
}

namespace {

// The watch under strace, with `inject` (none where empty), tracing the
// calls that put a file in place into `trace`.
Command traced_watch(const std::string &trace, const std::string &inject) {
    Command c{"/usr/bin/env",
              {"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-qq", "-f", "-o", trace, "-e",
               "trace=rename,renameat,renameat2,unlink,unlinkat"}};
    if (!inject.empty()) {
        c.argv.insert(c.argv.end(), {"-e", inject});
    }
    const Command tool = tool_command(args(true));
    c.argv.insert(c.argv.end(), tool.argv.begin(), tool.argv.end());
    return c;
}

} // namespace

// Each output is exchanged with the file it replaces, which is then
// removed; where the exchange is refused, it is renamed over it. Either
// way the bundle is a fresh run's and no temporary file is left.
TEST(Replace, OutputsAreExchangedOrRenamedWhereNoExchangeCanBeHad) {
    if (!strace_can_attach() || tool_replaced() != nullptr || !rename_is_its_own_call) {
        GTEST_SKIP() << "strace is missing or cannot attach here, the tool is replaced, or "
                        "rename is made with renameat2 here";
    }
    for (const char *inject :
         {"", "inject=renameat2:error=EINVAL", "inject=renameat2:error=ENOSYS"}) {
        SCOPED_TRACE(*inject != '\0' ? inject : "no injection");
        TempDir t;
        make_tree(t, 0640);
        ASSERT_FALSE(HasFatalFailure());
        const std::string trace = t / "trace";
        Background b(traced_watch(trace, inject), t.path);
        ASSERT_TRUE(wait_until([&] { return builds(b) == 1; }, 2 * patience_ms)) << b.err();
        write_file(t / "src/b.js", "b(2);\n");
        ASSERT_TRUE(wait_until([&] { return builds(b) == 2; }, 2 * patience_ms)) << b.err();
        // strace passes no signal on: the tool is ended by its own pid,
        // which begins each line of the trace, and strace ends with it.
        const pid_t tool = static_cast<pid_t>(std::strtol(read_file(trace).c_str(), nullptr, 10));
        ASSERT_GT(tool, 0) << read_file(trace);
        ASSERT_EQ(kill(tool, SIGTERM), 0);
        ASSERT_TRUE(b.wait_exit(2 * patience_ms));
        EXPECT_TRUE(
            read_file(t / "out/all.js")
                .starts_with(header("src/a.js") + "a();\n" + header("src/b.js") + "b(2);\n"))
            << read_file(t / "out/all.js");
        expect_outputs(t, 0640, "after the watch");
        const std::string calls = read_file(trace);
        for (const std::string &name : outputs()) {
            const std::string target = "\"out/" + name + "\"";
            const std::size_t exchanged = count(calls, target + ", RENAME_EXCHANGE) = 0");
            const std::size_t renamed = count(calls, "rename(\"out/" + name + ".tmp");
            if (*inject == '\0') {
                EXPECT_EQ(exchanged, 2u) << name << "\n" << calls;
                EXPECT_EQ(renamed, 0u) << name << "\n" << calls;
            } else {
                EXPECT_EQ(exchanged, 0u) << name << "\n" << calls;
                EXPECT_EQ(renamed, 2u) << name << "\n" << calls;
            }
        }
    }
}
