// Watch mode, driving the real executable in the background.
#include "test_support.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

using namespace testing_support;

namespace {

// Generous, for a loaded machine under sanitizers; a working watch takes a
// small part of it.
constexpr int patience_ms = 5000;

// The bundle that the directory's .js files make now.
std::string expected_bundle(const TempDir &t, const std::string &dir) {
    std::string out;
    for (const std::string &name : list_dir(t / dir)) {
        if (name.size() > 3 && name.substr(name.size() - 3) == ".js") {
            out += header(dir + name) + read_file(t / (dir + name));
        }
    }
    return out;
}

bool holds(const std::string &path, const std::string &bytes) {
    return exists(path) && read_file(path) == bytes;
}

// Writes `bytes` into the FIFO once a reader has it open, then closes it.
bool feed(const std::string &fifo, const std::string &bytes) {
    int fd = -1;
    wait_until(
        [&] {
            fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return fd >= 0;
        },
        patience_ms);
    if (fd < 0) {
        return false;
    }
    const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return close(fd) == 0 && ok;
}

struct Tree {
    TempDir t;
    Tree() {
        mkdir((t / "src").c_str(), 0700);
        write_file(t / "src/a.js", "a();\n");
    }
    // A source that blocks the build which reads it until the test feeds it.
    // The FIFO lies outside the watched directory, so feeding it is no change.
    void add_blocking_source() {
        ASSERT_EQ(mkfifo((t / "pipe").c_str(), 0600), 0);
        ASSERT_EQ(symlink("../pipe", (t / "src/z.js").c_str()), 0);
    }
    void follows(const Background &b, const std::string &bundle, const char *what) {
        const std::size_t before = builds(b);
        EXPECT_TRUE(wait_until(
            [&] { return builds(b) > before && holds(t / bundle, expected_bundle(t, "src/")); },
            patience_ms))
            << what << "\n"
            << b.err();
    }
};

TEST(Watch, BundleFollowsEditsAdditionsRemovalsAndRenames) {
    Tree tree;
    const TempDir &t = tree.t;
    Background b(tool_command({"--watch", "out/all.js", "src/", ".js"}), t.path);
    ASSERT_TRUE(wait_until([&] { return builds(b) == 1; }, patience_ms)) << b.err();
    EXPECT_EQ(read_file(t / "out/all.js"), header("src/a.js") + "a();\n");
    EXPECT_TRUE(std::regex_search(
        b.err(),
        std::regex("^\\[mervolt\\] bundling file a\\.js\n"
                   "\\[mervolt\\] bundled 1 file into out/all\\.js in [0-9]+\\.[0-9] ms\n$")))
        << b.err();

    write_file(t / "src/a.js", "a(2);\n");
    tree.follows(b, "out/all.js", "edited");
    write_file(t / "src/b.js", "b();\n");
    tree.follows(b, "out/all.js", "added");
    write_file(t / "src/.b.js.swp", "b(2);\n"); // an editor's save: a temporary, renamed over
    ASSERT_EQ(rename((t / "src/.b.js.swp").c_str(), (t / "src/b.js").c_str()), 0);
    tree.follows(b, "out/all.js", "saved by rename");
    ASSERT_EQ(rename((t / "src/b.js").c_str(), (t / "src/c.js").c_str()), 0);
    tree.follows(b, "out/all.js", "renamed");
    ASSERT_EQ(rename((t / "src/c.js").c_str(), (t / "away.js").c_str()), 0);
    tree.follows(b, "out/all.js", "moved out");
    ASSERT_EQ(rename((t / "away.js").c_str(), (t / "src/d.js").c_str()), 0);
    tree.follows(b, "out/all.js", "moved in");
    ASSERT_EQ(unlink((t / "src/a.js").c_str()), 0);
    tree.follows(b, "out/all.js", "removed");
    EXPECT_EQ(read_file(t / "out/all.js"), header("src/d.js") + "b(2);\n");

    ASSERT_EQ(kill(b.pid, SIGTERM), 0);
    ASSERT_TRUE(b.wait_exit(patience_ms));
    EXPECT_EQ(b.status, status_after_signal(SIGTERM, 0));
    EXPECT_EQ(b.out(), "");
}

// The bundle, its map and the depfile inside the directory: writing them is
// no change.
// Neither is a file of another extension. A real change gives one build.
TEST(Watch, OwnFilesAndOtherNamesStartNoBuild) {
    Tree tree;
    const TempDir &t = tree.t;
    Background b(tool_command({"--watch", "--source-map", "--depfile", "src/all.js.d", "src/all.js",
                               "src/", ".js"}),
                 t.path);
    ASSERT_TRUE(wait_until([&] { return builds(b) == 1; }, patience_ms)) << b.err();
    write_file(t / "src/notes.txt", "x");
    usleep(2000 * 1000);
    EXPECT_EQ(builds(b), 1u) << b.err();
    EXPECT_EQ(read_file(t / "src/all.js.d"), "src/all.js: src \\\n src/a.js\n\nsrc/a.js:\n");

    write_file(t / "src/b.js", "b();\n");
    ASSERT_TRUE(wait_until([&] { return builds(b) == 2; }, patience_ms)) << b.err();
    usleep(500 * 1000);
    EXPECT_EQ(builds(b), 2u) << b.err();
    EXPECT_EQ(read_file(t / "src/all.js"), header("src/a.js") + "a();\n" + header("src/b.js") +
                                               "b();\n" + "\n//# sourceMappingURL=all.js.map");
    EXPECT_NE(read_file(t / "src/all.js.map").find("\"sources\":[\"a.js\",\"b.js\"]"),
              std::string::npos)
        << "rewritten by each build";
    ASSERT_EQ(kill(b.pid, SIGINT), 0);
    ASSERT_TRUE(b.wait_exit(patience_ms));
    EXPECT_EQ(b.status, status_after_signal(SIGINT, 0));
}

TEST(Watch, ChangesDuringABuildGiveExactlyOneMore) {
    Tree tree;
    tree.add_blocking_source();
    const TempDir &t = tree.t;
    Background b(tool_command({"--watch", "all.js", "src/", ".js"}), t.path);
    const auto reading = [&](std::size_t n) {
        return wait_until([&] { return count(b.err(), "bundling file a.js") == n; }, patience_ms);
    };
    ASSERT_TRUE(reading(1)) << b.err();
    ASSERT_TRUE(feed(t / "pipe", "z1();\n"));
    ASSERT_TRUE(wait_until([&] { return builds(b) == 1; }, patience_ms)) << b.err();

    write_file(t / "src/a.js", "a(2);\n");
    ASSERT_TRUE(reading(2)) << b.err();
    // The second build now waits on the FIFO: change the tree meanwhile,
    // slower than the settling time.
    for (const char *name : {"src/a.js", "src/b.js", "src/c.js"}) {
        write_file(t / name, std::string(name) + ";\n");
        usleep(120 * 1000);
    }
    ASSERT_EQ(unlink((t / "src/c.js").c_str()), 0);
    ASSERT_TRUE(feed(t / "pipe", "z2();\n"));
    ASSERT_TRUE(wait_until([&] { return builds(b) == 2; }, patience_ms)) << b.err();
    ASSERT_TRUE(reading(3)) << "one more build for all of them\n" << b.err();
    ASSERT_TRUE(feed(t / "pipe", "z3();\n"));
    ASSERT_TRUE(wait_until([&] { return builds(b) == 3; }, patience_ms)) << b.err();
    usleep(1000 * 1000);
    EXPECT_EQ(builds(b), 3u) << "and no other\n" << b.err();
    EXPECT_EQ(read_file(t / "all.js"), header("src/a.js") + "src/a.js;\n" + header("src/b.js") +
                                           "src/b.js;\n" + header("src/z.js") + "z3();\n");
}

TEST(Watch, SignalLetsTheBuildInProgressFinish) {
    Tree tree;
    tree.add_blocking_source();
    const TempDir &t = tree.t;
    Background b(tool_command({"--watch", "all.js", "src/", ".js"}), t.path);
    ASSERT_TRUE(wait_until([&] { return count(b.err(), "bundling file a.js") == 1; }, patience_ms))
        << b.err();
    ASSERT_EQ(kill(b.pid, SIGTERM), 0);
    usleep(300 * 1000);
    EXPECT_FALSE(b.wait_exit(0)) << "stopped in the middle of a build";
    ASSERT_TRUE(feed(t / "pipe", "z();\n"));
    ASSERT_TRUE(b.wait_exit(patience_ms));
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(read_file(t / "all.js"),
              header("src/a.js") + "a();\n" + header("src/z.js") + "z();\n");
    EXPECT_EQ(builds(b), 1u);
}

// The bundle on standard output, a pipe: each build opens it again by its
// name, and its bundle follows the one before in the pipe.
TEST(Watch, EachBuildGoesToStandardOutputInAPipe) {
    Tree tree;
    const TempDir &t = tree.t;
    // exec, so that the signal below reaches the tool; cat holds the pipe's
    // other end and ends with it.
    const std::string line =
        "exec " + tool_for_shell() + " --watch /dev/stdout src/ .js > >(exec cat >piped)";
    Background b("/bin/bash", {"bash", "-c", line}, t.path);
    const std::string first = header("src/a.js") + "a();\n";
    ASSERT_TRUE(
        wait_until([&] { return builds(b) == 1 && holds(t / "piped", first); }, patience_ms))
        << b.err();
    write_file(t / "src/b.js", "b();\n");
    const std::string second = first + header("src/b.js") + "b();\n";
    EXPECT_TRUE(wait_until([&] { return builds(b) == 2 && holds(t / "piped", first + second); },
                           patience_ms))
        << b.err() << read_file(t / "piped");
    EXPECT_EQ(count(b.err(), "cannot"), 0u) << b.err();
    ASSERT_EQ(kill(b.pid, SIGTERM), 0);
    ASSERT_TRUE(b.wait_exit(patience_ms));
    EXPECT_EQ(b.status, status_after_signal(SIGTERM, 0));
}

// Every build, the first too, replaces the bundle whole: a reader that reads
// it over and over while builds of several writes each follow one another
// finds one of the complete bundles every time, never a part of one. The
// bundle lies in the source directory, where the one it replaces is listed
// while readers run: it is never bundled.
TEST(Watch, ReaderSeesOnlyWholeBundles) {
    TempDir t;
    ASSERT_EQ(mkdir((t / "src").c_str(), 0700), 0);
    std::string rest; // every file after the first, in order
    for (unsigned i = 0; i < 300; ++i) {
        const std::string name = "src/f" + std::to_string(1000 + i) + ".js";
        const std::string body = pattern(5000, i);
        write_file(t / name, body);
        rest += header(name) + body;
    }
    // The first file grows by a byte at each build, so that a read's size
    // tells which bundle it must be.
    const auto first = [](int i) {
        return "a(" + std::string(static_cast<std::size_t>(i), '1') + ");\n";
    };
    constexpr int rebuilds = 20;
    std::map<std::size_t, std::string> bundles;
    for (int i = 0; i <= rebuilds; ++i) {
        const std::string whole = header("src/a.js") + first(i) + rest;
        bundles[whole.size()] = whole;
    }
    write_file(t / "src/a.js", first(0));
    Background b(tool_command({"--watch", "--quiet", "src/all.js", "src/", ".js"}), t.path);
    ASSERT_TRUE(wait_until(
        [&] { return builds(b) == 1 && holds(t / "src/all.js", bundles.begin()->second); },
        patience_ms))
        << b.err();

    std::atomic<bool> stop{false};
    std::size_t reads = 0;
    std::string bad; // what the first read that was no whole bundle held
    std::thread reader([&] {
        while (!stop && bad.empty()) {
            std::string got;
            try {
                got = read_file(t / "src/all.js");
            } catch (const std::exception &e) {
                bad = e.what();
                break;
            }
            ++reads;
            const auto it = bundles.find(got.size());
            if (it == bundles.end() || it->second != got) {
                bad = std::to_string(got.size()) + " bytes, " +
                      (got.starts_with(header("src/a.js")) ? "" : "not ") +
                      "starting with the first header, " + (got.ends_with(rest) ? "" : "not ") +
                      "ending with the last files";
            }
        }
    });
    for (int i = 1; i <= rebuilds; ++i) {
        const std::size_t before = builds(b);
        write_file(t / "src/a.js", first(i));
        const std::string &want =
            bundles.at(header("src/a.js").size() + first(i).size() + rest.size());
        EXPECT_TRUE(wait_until([&] { return builds(b) > before && holds(t / "src/all.js", want); },
                               patience_ms))
            << "rebuild " << i << "\n"
            << b.err();
    }
    stop = true;
    reader.join();
    EXPECT_EQ(bad, "") << "after " << reads << " whole reads";
    EXPECT_GT(reads, 0u);
    EXPECT_EQ(count(b.err(), "with errors"), 0u) << b.err();
    ASSERT_EQ(kill(b.pid, SIGTERM), 0);
    ASSERT_TRUE(b.wait_exit(patience_ms));
    EXPECT_EQ(b.status, status_after_signal(SIGTERM, 0)) << b.err();
}

// The bundle that a build replaces keeps its mode and, where the tool may
// set it (as root), its owner; a new one gets the mode any new file gets.
TEST(Watch, ReplacedBundleKeepsItsModeAndOwner) {
    const mode_t mask = umask(022);
    umask(mask);
    const bool root = geteuid() == 0;
    for (const bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "an existing bundle, mode 0640" : "a new bundle");
        Tree tree;
        const TempDir &t = tree.t;
        const std::string bundle = t / "out/all.js";
        ASSERT_EQ(mkdir((t / "out").c_str(), 0700), 0);
        if (existing) {
            write_file(bundle, "old\n");
            ASSERT_EQ(chmod(bundle.c_str(), 0640), 0);
            if (root) {
                ASSERT_EQ(chown(bundle.c_str(), 65534, 65534), 0);
            }
        }
        const mode_t want = existing ? 0640 : 0666 & ~mask;
        struct stat before {};
        (void)lstat(bundle.c_str(), &before);
        Background b(tool_command({"--watch", "out/all.js", "src/", ".js"}), t.path);
        ASSERT_TRUE(
            wait_until([&] { return builds(b) == 1 && holds(bundle, expected_bundle(t, "src/")); },
                       patience_ms))
            << b.err();
        for (int i = 0; i < 2; ++i) {
            struct stat st {};
            ASSERT_EQ(lstat(bundle.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, want) << "build " << i + 1;
            EXPECT_NE(st.st_ino, before.st_ino) << "replaced, not written over: build " << i + 1;
            if (root && existing) {
                EXPECT_EQ(st.st_uid, 65534u);
                EXPECT_EQ(st.st_gid, 65534u);
            }
            before = st;
            write_file(t / ("src/b" + std::to_string(i) + ".js"), "b();\n");
            tree.follows(b, "out/all.js", "added");
        }
        ASSERT_EQ(kill(b.pid, SIGTERM), 0);
        ASSERT_TRUE(b.wait_exit(patience_ms));
        EXPECT_EQ(b.status, status_after_signal(SIGTERM, 0)) << b.err();
    }
}

// A bundle that is no regular file is written in place, as without --watch:
// a FIFO carries each build in turn, and a link's target gets the bundle
// while the link stays.
TEST(Watch, BundleThatIsNoRegularFileIsWrittenInPlace) {
    Tree tree;
    const TempDir &t = tree.t;
    ASSERT_EQ(mkfifo((t / "fifo.js").c_str(), 0600), 0);
    // Held open for reading, so that each build's open finds a reader.
    const int fifo = open((t / "fifo.js").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo, 0);
    write_file(t / "real.js", "old\n");
    ASSERT_EQ(symlink("real.js", (t / "link.js").c_str()), 0);
    Background piped(tool_command({"--watch", "fifo.js", "src/", ".js"}), t.path);
    Background linked(tool_command({"--watch", "link.js", "src/", ".js"}), t.path);
    std::string carried;
    const auto carries = [&](const std::string &want) {
        return wait_until(
            [&] {
                char buf[4096];
                for (ssize_t n; (n = read(fifo, buf, sizeof buf)) > 0;) {
                    carried.append(buf, static_cast<std::size_t>(n));
                }
                return carried == want;
            },
            patience_ms);
    };
    const std::string first = expected_bundle(t, "src/");
    EXPECT_TRUE(carries(first)) << piped.err() << carried;
    EXPECT_TRUE(wait_until([&] { return holds(t / "real.js", first); }, patience_ms))
        << linked.err();
    write_file(t / "src/b.js", "b();\n");
    const std::string second = expected_bundle(t, "src/");
    EXPECT_TRUE(carries(first + second)) << piped.err() << carried;
    EXPECT_TRUE(wait_until([&] { return holds(t / "real.js", second); }, patience_ms))
        << linked.err();
    close(fifo);
    struct stat st {};
    ASSERT_EQ(lstat((t / "fifo.js").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(lstat((t / "link.js").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    for (Background *b : {&piped, &linked}) {
        EXPECT_EQ(count(b->err(), "cannot"), 0u) << b->err();
        ASSERT_EQ(kill(b->pid, SIGTERM), 0);
        ASSERT_TRUE(b->wait_exit(patience_ms));
    }
}

// The map is put in place before the bundle: a map that cannot be written
// leaves the last bundle and its map as a pair, the build says so, and the
// next build that can write both writes both.
TEST(Watch, MapThatCannotBeWrittenKeepsTheLastBundle) {
    Tree tree;
    const TempDir &t = tree.t;
    Background b(tool_command({"--watch", "--source-map", "out/all.js", "src/", ".js"}), t.path);
    const std::string trailer = "\n//# sourceMappingURL=all.js.map";
    ASSERT_TRUE(wait_until(
        [&] {
            return builds(b) == 1 && holds(t / "out/all.js", expected_bundle(t, "src/") + trailer);
        },
        patience_ms))
        << b.err();
    const std::string bundle = read_file(t / "out/all.js");
    ASSERT_EQ(unlink((t / "out/all.js.map").c_str()), 0);
    ASSERT_EQ(mkdir((t / "out/all.js.map").c_str(), 0700), 0);
    write_file(t / "src/b.js", "b();\n");
    ASSERT_TRUE(wait_until([&] { return builds(b) == 2; }, patience_ms)) << b.err();
    EXPECT_EQ(read_file(t / "out/all.js"), bundle);
    EXPECT_TRUE(std::regex_search(
        b.err(), std::regex("\\[mervolt\\] cannot write map out/all\\.js\\.map: Is a directory\n"
                            "\\[mervolt\\] bundled 2 files into out/all\\.js in [0-9.]+ ms, "
                            "with errors\n$")))
        << b.err();
    EXPECT_EQ(list_dir(t / "out"), (std::vector<std::string>{"all.js", "all.js.map"}))
        << "no temporary file left";

    ASSERT_EQ(rmdir((t / "out/all.js.map").c_str()), 0);
    write_file(t / "src/c.js", "c();\n");
    ASSERT_TRUE(wait_until(
        [&] {
            return builds(b) == 3 && holds(t / "out/all.js", expected_bundle(t, "src/") + trailer);
        },
        patience_ms))
        << b.err();
    EXPECT_NE(read_file(t / "out/all.js.map")
                  .find(R"("sources":["../src/a.js","../src/b.js","../src/c.js"])"),
              std::string::npos);
    ASSERT_EQ(kill(b.pid, SIGTERM), 0);
    ASSERT_TRUE(b.wait_exit(patience_ms));
    EXPECT_EQ(b.status, status_after_signal(SIGTERM, 0)) << b.err();
}

// The status on a signal is the last build's; descriptors stay as they were.
TEST(Watch, StatusOfTheLastBuildAndNoDescriptorLeft) {
    Tree tree;
    const TempDir &t = tree.t;
    ASSERT_EQ(symlink("nowhere", (t / "src/bad.js").c_str()), 0);
    Background b(tool_command({"--watch", "--depfile=all.d", "all.js", "src/", ".js"}), t.path);
    ASSERT_TRUE(wait_until([&] { return builds(b) == 1; }, patience_ms)) << b.err();
    EXPECT_NE(b.err().find("cannot open src/bad.js: No such file or directory\n"
                           "[mervolt] bundled 1 file into all.js in "),
              std::string::npos)
        << b.err();
    EXPECT_NE(b.err().find(" ms, with errors\n"), std::string::npos) << b.err();
    const std::size_t fds = b.open_fds();
    ASSERT_EQ(unlink((t / "src/bad.js").c_str()), 0);
    for (int i = 0; i < 20; ++i) {
        write_file(t / "src/a.js", "a(" + std::to_string(i) + ");\n");
        tree.follows(b, "all.js", "edited");
    }
    EXPECT_EQ(b.open_fds(), fds);
    ASSERT_EQ(kill(b.pid, SIGINT), 0);
    ASSERT_TRUE(b.wait_exit(patience_ms));
    EXPECT_EQ(b.status, status_after_signal(SIGINT, 0));

    ASSERT_EQ(symlink("nowhere", (t / "src/bad.js").c_str()), 0);
    Background failing(tool_command({"--watch", "all.js", "src/", ".js"}), t.path);
    ASSERT_TRUE(wait_until([&] { return builds(failing) == 1; }, patience_ms)) << failing.err();
    ASSERT_EQ(kill(failing.pid, SIGTERM), 0);
    ASSERT_TRUE(failing.wait_exit(patience_ms));
    EXPECT_EQ(failing.status, status_after_signal(SIGTERM, 1));
}

// A clean rebuild (rm -rf build && tsc) removes the directory under the
// watch: it is waited for, from the nearest directory above it that is
// left, the last bundle, map and depfile stay as they are, and once it is
// back and its writes have settled, a build follows.
TEST(Watch, SourceDirectoryThatDisappearsIsWaitedFor) {
    for (const bool recursive : {false, true}) {
        SCOPED_TRACE(recursive ? "--recursive" : "one directory");
        TempDir t;
        ASSERT_EQ(mkdir((t / "gen").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((t / "gen/build").c_str(), 0700), 0);
        write_file(t / "gen/build/a.js", "a();\n");
        std::vector<std::string> args{"--watch",    "--source-map", "--depfile", "out/app.d",
                                      "out/app.js", "gen/build/",   ".js"};
        if (recursive) {
            args.insert(args.begin(), "--recursive");
        }
        Background b(tool_command(args), t.path);
        ASSERT_TRUE(wait_until([&] { return builds(b) == 1; }, patience_ms)) << b.err();
        const std::string wait_line = "[mervolt] waiting for gen/build/ to come back\n";
        const std::string bundle = read_file(t / "out/app.js");
        const std::string map = read_file(t / "out/app.js.map");
        const std::string depfile = read_file(t / "out/app.d");
        // The directory above goes too: its parent is watched until it is back.
        ASSERT_EQ(unlink((t / "gen/build/a.js").c_str()), 0);
        ASSERT_EQ(rmdir((t / "gen/build").c_str()), 0);
        ASSERT_EQ(rmdir((t / "gen").c_str()), 0);
        ASSERT_TRUE(wait_until([&] { return count(b.err(), wait_line) == 1; }, patience_ms))
            << b.err();
        usleep(300 * 1000);
        EXPECT_EQ(builds(b), 1u) << b.err();
        EXPECT_FALSE(b.wait_exit(0));
        EXPECT_EQ(read_file(t / "out/app.js"), bundle);
        EXPECT_EQ(read_file(t / "out/app.js.map"), map);
        EXPECT_EQ(read_file(t / "out/app.d"), depfile);
        ASSERT_EQ(mkdir((t / "gen").c_str(), 0700), 0);
        usleep(100 * 1000);
        ASSERT_EQ(mkdir((t / "gen/build").c_str(), 0700), 0);
        write_file(t / "gen/build/b.js", "b();\n");
        std::string want = header("gen/build/b.js") + "b();\n";
        if (recursive) {
            ASSERT_EQ(mkdir((t / "gen/build/util").c_str(), 0700), 0);
            write_file(t / "gen/build/util/c.js", "c();\n");
            want += header("gen/build/util/c.js") + "c();\n";
        }
        want += "\n//# sourceMappingURL=app.js.map";
        ASSERT_TRUE(wait_until([&] { return holds(t / "out/app.js", want); }, patience_ms))
            << b.err();
        EXPECT_EQ(count(b.err(), wait_line), 1u);
        // Gone again, then a signal: the watch ends at once, with the last
        // build's status.
        ASSERT_EQ(std::system(("rm -rf '" + t / "gen/build" + "'").c_str()), 0);
        ASSERT_TRUE(wait_until([&] { return count(b.err(), wait_line) == 2; }, patience_ms))
            << b.err();
        ASSERT_EQ(kill(b.pid, SIGTERM), 0);
        ASSERT_TRUE(b.wait_exit(patience_ms));
        EXPECT_EQ(b.status, status_after_signal(SIGTERM, 0)) << b.err();
    }
}

// The bundle that --recursive makes of `dir` now: every .js file below it,
// in the order of the sorted paths.
void tree_files(const TempDir &t, const std::string &dir, std::vector<std::string> &out) {
    for (const std::string &name : list_dir(t / dir)) {
        const std::string path = dir + name;
        if (is_dir(t / path)) {
            tree_files(t, path + "/", out);
        } else if (name.size() > 3 && name.substr(name.size() - 3) == ".js") {
            out.push_back(path);
        }
    }
}

std::string expected_tree(const TempDir &t, const std::string &dir,
                          const std::vector<std::string> &left_out = {}) {
    std::vector<std::string> files;
    tree_files(t, dir, files);
    std::sort(files.begin(), files.end());
    std::string out;
    for (const std::string &f : files) {
        if (std::find(left_out.begin(), left_out.end(), f) == left_out.end()) {
            out += header(f) + read_file(t / f);
        }
    }
    return out;
}

// With --recursive every directory walked is watched: one made later is
// watched from the build after it was made, however deep and however fast
// it was filled; one removed is dropped. Excluded names, other extensions
// and the bundle inside the tree start no build.
TEST(Watch, TreeFollowsNewSubdirectoriesAndDropsRemovedOnes) {
    TempDir t;
    ASSERT_EQ(mkdir((t / "src").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((t / "src/lib").c_str(), 0700), 0);
    write_file(t / "src/a.js", "a();\n");
    write_file(t / "src/lib/b.js", "b();\n");
    Background b(tool_command({"--watch", "--recursive", "--exclude", "*.test.js", "--exclude",
                               "vendor", "src/dist/app.js", "src/", ".js"}),
                 t.path);
    const std::vector<std::string> own{"src/dist/app.js"};
    const auto follows = [&](const char *what) {
        EXPECT_TRUE(
            wait_until([&] { return holds(t / "src/dist/app.js", expected_tree(t, "src/", own)); },
                       patience_ms))
            << what << "\n"
            << b.err();
    };
    ASSERT_TRUE(wait_until([&] { return builds(b) == 1; }, patience_ms)) << b.err();
    EXPECT_EQ(read_file(t / "src/dist/app.js"),
              header("src/a.js") + "a();\n" + header("src/lib/b.js") + "b();\n");
    write_file(t / "src/lib/b.js", "b(2);\n");
    follows("edited below");
    ASSERT_EQ(mkdir((t / "src/new").c_str(), 0700), 0);
    write_file(t / "src/new/c.js", "c();\n");
    follows("added in a new directory");
    std::size_t before = builds(b);
    write_file(t / "src/new/c.js", "c(2);\n");
    follows("edited in the new directory");
    // The bundle is in place before the build's line comes.
    EXPECT_TRUE(wait_until([&] { return builds(b) > before; }, patience_ms)) << b.err();
    // Made in one go, deeper than any event of the watch could tell.
    std::string deep = "src/x";
    for (const char *part : {"", "/y", "/z"}) {
        deep += part;
        ASSERT_EQ(mkdir((t / deep).c_str(), 0700), 0);
    }
    write_file(t / (deep + "/d.js"), "d();\n");
    follows("added three levels down");
    write_file(t / (deep + "/d.js"), "d(2);\n");
    follows("edited three levels down");
    ASSERT_EQ(unlink((t / "src/new/c.js").c_str()), 0);
    ASSERT_EQ(rmdir((t / "src/new").c_str()), 0);
    follows("directory removed");
    ASSERT_EQ(mkdir((t / "src/new").c_str(), 0700), 0);
    write_file(t / "src/new/e.js", "e();\n");
    follows("another directory at the removed one's path");

    // None of these is a change.
    usleep(300 * 1000);
    before = builds(b);
    write_file(t / "src/lib/b.test.js", "test();\n");
    write_file(t / "src/lib/notes.txt", "notes\n");
    ASSERT_EQ(mkdir((t / "src/lib/vendor").c_str(), 0700), 0);
    write_file(t / "src/lib/vendor/v.js", "v();\n");
    usleep(1000 * 1000);
    EXPECT_EQ(builds(b), before) << b.err();
    EXPECT_EQ(
        read_file(t / "src/dist/app.js"),
        expected_tree(t, "src/", {"src/dist/app.js", "src/lib/b.test.js", "src/lib/vendor/v.js"}));
    ASSERT_EQ(kill(b.pid, SIGTERM), 0);
    ASSERT_TRUE(b.wait_exit(patience_ms));
    EXPECT_EQ(b.status, status_after_signal(SIGTERM, 0)) << b.err();
    // "vendor" matched nothing at the first build, and is named for it alone.
    EXPECT_EQ(count(b.err(), "[mervolt] --exclude 'vendor' matched nothing\n"), 1U) << b.err();
}

// The bundle in the source directory, written there by a plain run before
// the watch starts, among enough files for the listing to answer for them:
// each build replaces it under the same name, so the listing that a rebuild
// keeps holds the inode of a bundle that is gone. Neither after an edit nor
// after a new file below (a listing partly made again, in --first's order)
// is the bundle bundled.
TEST(Watch, ReplacedBundleInTheSourceDirectoryIsNeverBundled) {
    const struct {
        const char *what;
        std::vector<std::string> options;
        std::vector<std::string> steps; // files appended to or made, one build each
    } cases[] = {
        {"edits", {}, {"src/f0.js", "src/f1.js", "src/f0.js"}},
        {"a new file below, put first",
         {"--recursive", "--first", "lib/"},
         {"src/lib/l9.js", "src/f0.js", "src/lib/l9.js"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        ASSERT_EQ(mkdir((t / "src").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((t / "src/lib").c_str(), 0700), 0);
        for (int i = 0; i < 10; ++i) {
            write_file(t / ("src/f" + std::to_string(i) + ".js"),
                       "f(" + std::to_string(i) + ");\n");
        }
        write_file(t / "src/lib/l0.js", "l0();\n");
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"src/all.js", "src/", ".js"});
        ASSERT_EQ(run_tool(args, t.path).status, 0);
        ASSERT_TRUE(exists(t / "src/all.js"));
        // What the command makes of the tree now, the bundle left out: with
        // --first lib/, lib/'s files first.
        const auto expected = [&] {
            std::vector<std::string> files;
            tree_files(t, "src/", files);
            std::sort(files.begin(), files.end());
            files.erase(std::remove(files.begin(), files.end(), "src/all.js"), files.end());
            if (c.options.empty()) {
                files.erase(std::remove_if(
                                files.begin(), files.end(),
                                [](const std::string &f) { return f.rfind("src/lib/", 0) == 0; }),
                            files.end());
            } else {
                std::stable_partition(files.begin(), files.end(), [](const std::string &f) {
                    return f.rfind("src/lib/", 0) == 0;
                });
            }
            std::string out;
            for (const std::string &f : files) {
                out += header(f) + read_file(t / f);
            }
            return std::make_pair(out, files.size());
        };
        std::vector<std::string> watch_args{"--watch", "--quiet"};
        watch_args.insert(watch_args.end(), args.begin(), args.end());
        Background b(tool_command(watch_args), t.path);
        ASSERT_TRUE(wait_until([&] { return builds(b) == 1; }, patience_ms)) << b.err();
        EXPECT_EQ(read_file(t / "src/all.js"), expected().first);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const std::string path = t / c.steps[i];
            write_file(path, (exists(path) ? read_file(path) : "") + "more();\n");
            ASSERT_TRUE(wait_until([&] { return builds(b) == i + 2; }, patience_ms)) << b.err();
            const auto [bytes, files] = expected();
            EXPECT_EQ(read_file(t / "src/all.js"), bytes);
            const std::string err = b.err();
            const std::string line = "[mervolt] bundled " + std::to_string(files) + " files ";
            EXPECT_EQ(err.compare(err.rfind("[mervolt] bundled "), line.size(), line), 0) << err;
        }
        ASSERT_EQ(kill(b.pid, SIGTERM), 0);
        ASSERT_TRUE(b.wait_exit(patience_ms));
        EXPECT_EQ(b.status, status_after_signal(SIGTERM, 0)) << b.err();
    }
}

// A tree that needs more watches than inotify allows ends the watch after
// its build, with the limit to raise.
TEST(Watch, TreeBeyondTheWatchLimitNamesIt) {
    if (!strace_can_attach()) {
        GTEST_SKIP() << "strace is missing or cannot attach here (ptrace not permitted)";
    }
    Tree tree;
    const TempDir &t = tree.t;
    ASSERT_EQ(mkdir((t / "src/lib").c_str(), 0700), 0);
    write_file(t / "src/lib/b.js", "b();\n");
    // The first watch is the source directory's, the second the tree's first below it.
    const Outcome r =
        run_tool_under_strace("inotify_add_watch:error=ENOSPC:when=2", "",
                              {"--watch", "--recursive", "all.js", "src/", ".js"}, t.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex("^\\[mervolt\\] bundling file a\\.js\n"
                          "\\[mervolt\\] bundling file lib/b\\.js\n"
                          "\\[mervolt\\] bundled 2 files into all\\.js in [0-9.]+ ms\n"
                          "\\[mervolt\\] cannot watch directory src/lib/: the inotify watch limit "
                          "was reached \\(sysctl fs\\.inotify\\.max_user_watches\\)\n$")))
        << r.err;
}

// A directory that is there but cannot be read ends the watch, whether it
// became so or came back so. Root reads any directory: there the tool runs
// as nobody.
TEST(Watch, DirectoryThatBecomesUnreadableEndsTheWatch) {
    TempDir bin;
    ASSERT_EQ(chmod(bin.path.c_str(), 0755), 0);
    const Command tool = unprivileged({"--watch", "out/all.js", "src/", ".js"}, bin.path);
    if (tool.exe.empty()) {
        GTEST_SKIP() << "as root, setpriv is needed to run the tool as nobody";
    }
    const mode_t closed = geteuid() == 0 ? 0700 : 0; // root's own is closed to nobody
    for (const bool back : {false, true}) {
        SCOPED_TRACE(back ? "came back unreadable" : "became unreadable");
        Tree tree;
        const TempDir &t = tree.t;
        ASSERT_EQ(chmod(t.path.c_str(), 0777), 0);
        ASSERT_EQ(chmod((t / "src").c_str(), 0755), 0);
        ASSERT_EQ(chmod((t / "src/a.js").c_str(), 0644), 0);
        Background b(tool, t.path);
        ASSERT_TRUE(wait_until([&] { return builds(b) == 1; }, patience_ms)) << b.err();
        if (back) {
            ASSERT_EQ(unlink((t / "src/a.js").c_str()), 0);
            ASSERT_EQ(rmdir((t / "src").c_str()), 0);
            ASSERT_TRUE(wait_until(
                [&] { return b.err().find("[mervolt] waiting for src/") != std::string::npos; },
                patience_ms))
                << b.err();
            ASSERT_EQ(mkdir((t / "src").c_str(), closed), 0);
        } else {
            ASSERT_EQ(chmod((t / "src").c_str(), closed), 0);
        }
        const bool exited = b.wait_exit(patience_ms);
        chmod((t / "src").c_str(), 0700);
        ASSERT_TRUE(exited);
        EXPECT_EQ(b.status, 1);
        EXPECT_NE(b.err().find("[mervolt] cannot read directory src/: Permission denied\n"),
                  std::string::npos)
            << b.err();
    }
}

TEST(Watch, MissingDirectoryIsRefusedAtOnce) {
    TempDir t;
    Background b(tool_command({"--watch", "all.js", "nope/", ".js"}), t.path);
    ASSERT_TRUE(b.wait_exit(patience_ms));
    EXPECT_EQ(b.status, 1);
    EXPECT_EQ(b.err(), "[mervolt] cannot read directory nope/: No such file or directory\n");
}

// Another directory put in the watched one's place is watched from then on,
// and the old one no longer starts builds.
TEST(Watch, DirectoryReplacedAtItsPathIsFollowed) {
    Tree tree;
    const TempDir &t = tree.t;
    Background b(tool_command({"--watch", "all.js", "src/", ".js"}), t.path);
    ASSERT_TRUE(wait_until([&] { return builds(b) == 1; }, patience_ms)) << b.err();
    ASSERT_EQ(mkdir((t / "next").c_str(), 0700), 0);
    write_file(t / "next/b.js", "b();\n");
    const std::size_t before = builds(b);
    // One step, so that the path never names nothing.
    ASSERT_EQ(
        renameat2(AT_FDCWD, (t / "next").c_str(), AT_FDCWD, (t / "src").c_str(), RENAME_EXCHANGE),
        0);
    ASSERT_TRUE(wait_until(
        [&] { return builds(b) > before && holds(t / "all.js", header("src/b.js") + "b();\n"); },
        patience_ms))
        << b.err();
    write_file(t / "next/a.js", "old directory\n");
    write_file(t / "src/c.js", "c();\n");
    tree.follows(b, "all.js", "added to the new directory");
    EXPECT_EQ(read_file(t / "all.js"),
              header("src/b.js") + "b();\n" + header("src/c.js") + "c();\n");
    ASSERT_EQ(kill(b.pid, SIGTERM), 0);
    ASSERT_TRUE(b.wait_exit(patience_ms));
    EXPECT_EQ(b.status, status_after_signal(SIGTERM, 0)) << b.err();
}

// What /proc says of process `pid`'s memory, in KiB: "VmSize", "VmRSS".
std::size_t memory_kib(pid_t pid, const std::string &field) {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find(field + ":");
    return at == std::string::npos ? 0 : std::stoul(status.substr(at + field.size() + 1));
}

// A bundle that cannot be written, while readers are busy: each build says
// so and counts no file as bundled, and the watch goes on with no
// descriptor lost and no memory kept: the readers of a failed build are
// joined, their memory given back, as after any build.
TEST(Watch, BundleWriteFailureWithReadersRunning) {
    Tree tree;
    const TempDir &t = tree.t;
    // Over a block's worth of bytes, so that a write fails while readers run.
    const std::string body = "f();\n" + std::string(1000, ' ') + "\n";
    for (int i = 0; i < 2000; ++i) {
        write_file(t / ("src/f" + std::to_string(1000 + i) + ".js"), body);
    }
    Background b(tool_command({"--watch", "/dev/full", "src/", ".js"}), t.path);
    ASSERT_TRUE(wait_until([&] { return builds(b) == 1; }, patience_ms)) << b.err();
    const auto rebuild = [&](int i) {
        const std::size_t before = builds(b);
        write_file(t / "src/a.js", "a(" + std::to_string(i) + ");\n");
        return wait_until([&] { return builds(b) > before; }, patience_ms);
    };
    ASSERT_TRUE(rebuild(0)) << b.err();
    const std::size_t fds = b.open_fds();
    const std::size_t size = memory_kib(b.pid, "VmSize");
    for (int i = 1; i <= 12; ++i) {
        ASSERT_TRUE(rebuild(i)) << b.err();
    }
    EXPECT_EQ(b.open_fds(), fds);
    // A reader's stack and ring alone are over 1 MiB: twelve builds that
    // each kept theirs would have grown by far more. Only the tool's own
    // process tells: an emulator or a wrapper has memory of its own, which
    // grows as it translates and tracks.
    const bool own_process = !tool_emulated() && std::getenv("MERVOLT_WRAPPER") == nullptr &&
                             std::getenv("MERVOLT_COMMAND") == nullptr;
    if (own_process) {
        EXPECT_LT(memory_kib(b.pid, "VmSize"), size + 8 * 1024);
    } else {
        std::printf("the memory check needs the tool's own process, not an emulator's\n");
    }
    const std::string err = b.err();
    EXPECT_EQ(count(err, "[mervolt] cannot write bundle /dev/full: No space left on device\n"),
              builds(b));
    EXPECT_EQ(count(err, "[mervolt] bundled 0 files into /dev/full in "), builds(b)) << err;
    ASSERT_EQ(kill(b.pid, SIGTERM), 0);
    ASSERT_TRUE(b.wait_exit(patience_ms));
    EXPECT_EQ(b.status, status_after_signal(SIGTERM, 1));
}

// Failures of inotify itself are not read failures; its limits, which come
// back as a full disk or too many open files, are named as such.
TEST(Watch, InotifyFailuresNameTheirLimit) {
    if (!strace_can_attach()) {
        GTEST_SKIP() << "strace is missing or cannot attach here (ptrace not permitted)";
    }
    Tree tree;
    const TempDir &t = tree.t;
    const std::string dir = "[mervolt] cannot watch directory src/: ";
    const std::pair<std::string, std::string> cases[] = {
        {"inotify_add_watch:error=ENOSPC",
         dir + "the inotify watch limit was reached (sysctl fs.inotify.max_user_watches)\n"},
        {"inotify_init1:error=EMFILE",
         dir + "the inotify instance limit was reached (sysctl fs.inotify.max_user_instances), "
               "or the descriptor limit\n"},
        {"inotify_add_watch:error=EACCES", dir + "Permission denied\n"},
    };
    for (const auto &[inject, want] : cases) {
        const Outcome r =
            run_tool_under_strace(inject, "", {"--watch", "all.js", "src/", ".js"}, t.path);
        EXPECT_EQ(r.status, 1) << inject;
        EXPECT_EQ(r.err, want) << inject;
        EXPECT_FALSE(exists(t / "all.js")) << inject;
    }
}

// Only the exact temporary names of our own files are ours: a source whose
// name merely starts with the bundle's and ".tmp" is bundled like any other,
// while the map and the depfile, replaced through their temporary names
// beside the sources by every build, start no build.
TEST(Watch, OnlyTheExactTemporaryNamesOfOwnFilesAreOwn) {
    Tree tree;
    const TempDir &t = tree.t;
    Background b(tool_command({"--watch", "--source-map", "--depfile", "src/deps.js", "src/app.js",
                               "src/", ".js"}),
                 t.path);
    ASSERT_TRUE(wait_until([&] { return builds(b) == 1; }, patience_ms)) << b.err();
    std::vector<std::string> sources{"a.js"};
    for (const char *name :
         {"app.js.tmp.js", "app.js.tmpzzzz.js", "app.js.tmp0123456789abcdef.js"}) {
        write_file(t / ("src/" + std::string(name)), std::string(name) + ";\n");
        sources.emplace_back(name);
        std::sort(sources.begin(), sources.end());
        std::string want;
        for (const std::string &s : sources) {
            want += header("src/" + s) + read_file(t / ("src/" + s));
        }
        want += "\n//# sourceMappingURL=app.js.map";
        const std::size_t n = sources.size();
        EXPECT_TRUE(wait_until([&] { return builds(b) == n && holds(t / "src/app.js", want); },
                               patience_ms))
            << name << "\n"
            << b.err();
    }
    usleep(500 * 1000);
    EXPECT_EQ(builds(b), sources.size()) << b.err();
    ASSERT_EQ(kill(b.pid, SIGTERM), 0);
    ASSERT_TRUE(b.wait_exit(patience_ms));
    EXPECT_EQ(b.status, status_after_signal(SIGTERM, 0)) << b.err();
}

// --quiet leaves one line per build.
TEST(Watch, QuietLeavesTheSummaryLines) {
    Tree tree;
    const TempDir &t = tree.t;
    write_file(t / "src/b.js", "b();\n");
    Background b(tool_command({"--quiet", "--watch", "all.js", "src/", ".js"}), t.path);
    ASSERT_TRUE(wait_until([&] { return builds(b) == 1; }, patience_ms)) << b.err();
    write_file(t / "src/c.js", "c();\n");
    tree.follows(b, "all.js", "added");
    ASSERT_EQ(kill(b.pid, SIGTERM), 0);
    ASSERT_TRUE(b.wait_exit(patience_ms));
    EXPECT_EQ(b.status, status_after_signal(SIGTERM, 0));
    const std::regex line(R"(\[mervolt\] bundled [23] files into all\.js in [0-9]+\.[0-9] ms\n)");
    const std::string err = b.err();
    std::size_t lines = 0;
    for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it) {
        ++lines;
    }
    EXPECT_EQ(lines, builds(b)) << err;
    EXPECT_EQ(count(err, "\n"), builds(b)) << err;
    EXPECT_GE(builds(b), 2u) << err;
}

} // namespace
