// Bundling with readers ahead of the writer: whatever the timing and the
// number of CPUs, the bundle, the messages and the status are those of an
// entry-by-entry run, and reading ahead costs no file its place.
#include "bundle_writer.hpp"
#include "mervolt.hpp"
#include "test_support.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;

namespace {

struct Expected {
    std::string bundle;
    std::string err;
};

std::string cannot(const std::string &what, const std::string &path, int err) {
    return "[mervolt] " + what + " " + path + ": " + std::strerror(err) + "\n";
}

// A few thousand entries of every kind the writer meets, built in `dir`
// ("src/" below the work directory), with the bundle among them. Returns
// what a run must produce, computed entry by entry from what was written.
Expected make_tree(const TempDir &t, int count) {
    const std::string dir = t / "src/";
    EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
    write_file(dir + "notes.txt", "not selected");
    std::vector<std::string> names;
    std::vector<std::string> want_bundle;
    std::vector<std::string> want_err;
    for (int i = 0; i < count; ++i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "e%05d.js", (i * 7919) % count); // not in creation order
        const std::string name = buf;
        const std::string path = dir + name;
        const std::string joined = "src/" + name;
        std::string bundle = header(joined);
        std::string err = progress(name);
        switch (i % 16) {
        case 0:
            EXPECT_EQ(symlink("missing", path.c_str()), 0);
            bundle.clear();
            err += cannot("cannot open", joined, ENOENT);
            break;
        case 1:
            EXPECT_EQ(symlink("/proc/self/mem", path.c_str()), 0);
            err += cannot("cannot read", joined, EIO);
            break;
        case 2:
            EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
            break;
        case 3:
            EXPECT_EQ(symlink(name.c_str(), path.c_str()), 0); // a loop
            bundle.clear();
            err += cannot("cannot open", joined, ELOOP);
            break;
        default: {
            // Mostly small, some around the sizes where the work changes
            // hands, a few over a megabyte; some reached through a symlink.
            static const std::size_t sizes[] = {0,      1,  1500, 4095, 32 << 10, (32 << 10) + 1,
                                                100000, 700};
            std::size_t size =
                sizes[static_cast<std::size_t>(i) % 8] + static_cast<std::size_t>(i % 5);
            if (i % 997 == 5) {
                size = (1 << 20) + 12345;
            }
            const std::string body = pattern(size, static_cast<unsigned>(i));
            if (i % 16 == 4) {
                write_file(dir + "target" + std::to_string(i), body);
                EXPECT_EQ(symlink(("target" + std::to_string(i)).c_str(), path.c_str()), 0);
            } else {
                write_file(path, body);
            }
            bundle += body;
        }
        }
        names.push_back(name);
        want_bundle.push_back(bundle);
        want_err.push_back(err);
    }
    std::vector<std::size_t> order(names.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        order[k] = k;
    }
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
    Expected e;
    for (const std::size_t k : order) {
        e.bundle += want_bundle[k];
        e.err += want_err[k];
    }
    return e;
}

// The tool bundles `src/` into a bundle that lies among the sources.
Outcome bundle_tree(const TempDir &t) {
    return run_tool({"src/e_bundle.js", "src/", ".js"}, t.path);
}

TEST(ReadAhead, EveryKindOfEntryOnManyCpusAndOnOne) {
    TempDir t;
    const Expected want = make_tree(t, 3000);
    auto check = [&](const char *how, int round) {
        const Outcome r = bundle_tree(t);
        EXPECT_EQ(r.status, 1) << how << round;
        EXPECT_TRUE(r.err == want.err) << how << round << "\n" << r.err.substr(0, 2000);
        EXPECT_TRUE(read_file(t / "src/e_bundle.js") == want.bundle) << how << round;
        EXPECT_EQ(r.out, "");
    };
    for (int round = 0; round < 4; ++round) {
        check("all CPUs, round ", round);
    }
    ASSERT_TRUE(on_one_cpu([&] {
        for (int round = 0; round < 2; ++round) {
            check("one CPU, round ", round);
        }
    }));
}

TEST(ReadAhead, InProcessRunsAgree) {
    TempDir t;
    const Expected want = make_tree(t, 1200);
    ASSERT_EQ(chdir(t.path.c_str()), 0);
    for (int round = 0; round < 3; ++round) {
        const Captured c = capture([] { return bundle_js("src/e_bundle.js", "src/", ".js"); });
        EXPECT_EQ(c.result, 1);
        EXPECT_TRUE(c.err == want.err) << round;
        EXPECT_TRUE(read_file("src/e_bundle.js") == want.bundle) << round;
    }
    ASSERT_EQ(chdir("/"), 0);
}

// Readers hold descriptors of their own; under a tight limit they must give
// way rather than make the writer fail to open a file.
TEST(ReadAhead, LowDescriptorLimitCostsNoFile) {
    TempDir t;
    const std::string dir = t / "src/";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::string want;
    std::string want_err;
    for (int i = 0; i < 2300; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%04d.js", i);
        const std::string body =
            i % 8 == 0 ? pattern(150000, static_cast<unsigned>(i)) : std::string(name) + "\n";
        write_file(dir + name, body);
        want += header("src/" + std::string(name)) + body;
        want_err += progress(name);
    }
    // 24 as a build might set it, and tighter ones where few readers fit.
    for (const char *limit : {"24", "14", "11", "9"}) {
        const std::string script = std::string("ulimit -n ") + limit + " && exec \"$0\" \"$@\"";
        std::vector<std::string> argv{"sh", "-c", script};
        const Command tool = tool_command({"out.js", "src/", ".js"});
        argv.insert(argv.end(), tool.argv.begin(), tool.argv.end());
        const Outcome r = run_program("/bin/sh", argv, t.path);
        EXPECT_EQ(r.status, 0) << limit
                               << r.err.substr(r.err.size() > 300 ? r.err.size() - 300 : 0);
        EXPECT_TRUE(r.err == want_err) << limit;
        EXPECT_TRUE(read_file(t / "out.js") == want) << limit;
    }
}

// Opens that fail as with a full descriptor table, mid-run. A reader that
// meets one leaves the entry to the writer, and the run is the one it would
// have been. The writer's own descriptor table holds nothing of the
// readers', so for it there is nothing to take back: its failed open is
// reported at the entry's place, and the rest is bundled. The small files'
// opens fail only in readers: which thread opens one first is a race that a
// busy machine can give to the writer.
TEST(ReadAhead, FullDescriptorTableMidRun) {
    if (MERVOLT_TOOL_STATIC) {
        GTEST_SKIP() << "the tool is linked statically, so a preloaded library never loads";
    }
    if (cpus_allowed() < 2) {
        GTEST_SKIP() << "readers start only where two CPUs may be used";
    }
    TempDir t;
    const std::string dir = t / "src/";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::string names;
    for (int i = 0; i < 2000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%04d.js", i);
        write_file(dir + name, std::string(name) + "\n");
        if (i >= 100 && i < 1700 && i % 80 == 0) {
            names += std::string(name) + "@reader,";
        }
    }
    const Outcome plain = run_tool({"plain.js", "src/", ".js"}, t.path);
    ASSERT_EQ(plain.status, 0) << plain.err;
    // A link to a large file: readers leave it alone, so the writer is the
    // first to open it. It sorts between f1800.js and f1801.js.
    write_file(t / "large", pattern(100000, 3));
    ASSERT_EQ(symlink("../large", (dir + "f1800x.js").c_str()), 0);
    names += "f1800x.js";

    const std::string log = t / "injected";
    std::vector<std::string> argv{"env", "LD_PRELOAD=" + std::string(EMFILE_ONCE_LIB),
                                  "EMFILE_ONCE=" + names, "EMFILE_LOG=" + log,
                                  "ASAN_OPTIONS=verify_asan_link_order=0"};
    const Command tool = tool_command({"out.js", "src/", ".js"});
    argv.insert(argv.end(), tool.argv.begin(), tool.argv.end());
    const Outcome r = run_program("/usr/bin/env", argv, t.path);
    EXPECT_EQ(r.status, 1);
    const std::string line = progress("f1800.js");
    std::string want_err = plain.err;
    want_err.insert(want_err.find(line) + line.size(),
                    progress("f1800x.js") +
                        "[mervolt] cannot open src/f1800x.js: Too many open files\n");
    EXPECT_TRUE(r.err == want_err) << r.err.substr(r.err.size() > 300 ? r.err.size() - 300 : 0);
    EXPECT_TRUE(read_file(t / "out.js") == read_file(t / "plain.js"));
    // Both paths were reached, not merely a run with nothing injected.
    const std::string injected = read_file(log);
    EXPECT_NE(injected.find("f1800x.js writer\n"), std::string::npos) << injected;
    EXPECT_NE(injected.find(" reader\n"), std::string::npos) << injected;
}

// A full disk with many files still queued: one message, nothing after it,
// and the progress lines are those of the files up to the failing write.
TEST(ReadAhead, WriteErrorWithManyFilesQueued) {
    TempDir t;
    const std::string dir = t / "src/";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::vector<std::string> names;
    for (int i = 0; i < 4000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%04d.js", i);
        names.emplace_back(name);
        write_file(dir + name, pattern(1500, static_cast<unsigned>(i)));
    }
    // The block is written the moment it is full, whoever read the bytes.
    // The first write fails: lines up to the file that filled it are out
    // before it, and nothing after.
    std::string want_err;
    std::size_t len = 0;
    for (const std::string &name : names) {
        want_err += progress(name);
        len += header("src/" + name).size() + 1500;
        if (len >= bundle_block) {
            break;
        }
    }
    want_err +=
        "[mervolt] cannot write bundle /dev/full: " + std::string(std::strerror(ENOSPC)) + "\n";
    auto check = [&](const char *how) {
        for (int round = 0; round < 3; ++round) {
            const Outcome r = run_tool({"/dev/full", "src/", ".js"}, t.path);
            EXPECT_EQ(r.status, 1) << how;
            EXPECT_EQ(r.err, want_err) << how << round;
        }
    };
    check("all CPUs");
    ASSERT_TRUE(on_one_cpu([&] { check("one CPU"); }));
}

// A file whose size says nothing of its length (here the tool's own
// environment, longer than a reader sets room aside for) is still bundled
// whole, among enough files for readers to be at work.
TEST(ReadAhead, FileLongerThanItsSizeSays) {
    TempDir t;
    const std::string dir = t / "src/";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::string want;
    for (int i = 0; i < 600; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%03d.js", i);
        if (i == 300) {
            ASSERT_EQ(symlink("/proc/self/environ", (dir + name).c_str()), 0);
        } else {
            write_file(dir + name, name);
        }
        want += header("src/" + std::string(name)) + (i == 300 ? "" : name);
    }
    const std::string env = "BIG=" + std::string(40000, 'e');
    want.insert(want.find(header("src/f301.js")), env + '\0');
    std::vector<std::string> argv{"env", "-i", env};
    const Command tool = tool_command({"out.js", "src/", ".js"});
    argv.insert(argv.end(), tool.argv.begin(), tool.argv.end());
    const Outcome r = run_program("/usr/bin/env", argv, t.path);
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 300);
    EXPECT_TRUE(read_file(t / "out.js") == want);
}

// `count` small files in `dir` ("src/" below `t`), named f0000.js on; what
// they bundle into, in order.
std::string make_small_files(const TempDir &t, int count) {
    const std::string dir = t / "src/";
    EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::string want;
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%04d.js", i);
        const std::string body =
            pattern(700 + static_cast<std::size_t>(i % 50), static_cast<unsigned>(i));
        write_file(dir + name, body);
        want += header("src/" + std::string(name)) + body;
    }
    return want;
}

// Where the listing's own inodes and types spare a status call per file,
// the bundle is still never read: not through a symlink, nor a hard link,
// on many CPUs and on one.
TEST(ReadAhead, BundleIsNeverReadThroughAnyNameInALongListing) {
    TempDir t;
    const std::string want = make_small_files(t, 600);
    write_file(t / "out.js", "old bundle\n");
    ASSERT_EQ(link((t / "out.js").c_str(), (t / "src/hard.js").c_str()), 0);
    ASSERT_EQ(symlink("../out.js", (t / "src/sym.js").c_str()), 0);
    auto check = [&](const char *how) {
        for (int round = 0; round < 3; ++round) {
            const Outcome r = run_tool({"--quiet", "out.js", "src/", ".js"}, t.path);
            EXPECT_EQ(r.status, 0) << how << r.err;
            EXPECT_TRUE(read_file(t / "out.js") == want) << how << round;
        }
    };
    check("all CPUs");
    ASSERT_TRUE(on_one_cpu([&] { check("one CPU"); }));
}

// A bind mount of the bundle onto an entry shows the listing another inode:
// the run must see the mount and ask each file. Needs root, and a mount
// namespace of its own.
TEST(ReadAhead, BundleBindMountedIntoTheListingIsNeverRead) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "bind mounts need root";
    }
    if (access("/usr/bin/unshare", X_OK) != 0) {
        GTEST_SKIP() << "unshare is missing";
    }
    TempDir t;
    const std::string want = make_small_files(t, 600);
    write_file(t / "out.js", "old bundle\n");
    write_file(t / "src/bound.js", "covered\n");
    const std::string script = "mount --bind out.js src/bound.js || exit 77; exec " +
                               tool_for_shell() + " --quiet out.js src/ .js";
    const std::vector<std::string> argv{"unshare", "--mount", "sh", "-c", script};
    for (const bool one : {false, true}) {
        Outcome r;
        const auto run = [&] { r = run_program("/usr/bin/unshare", argv, t.path); };
        if (one) {
            ASSERT_TRUE(on_one_cpu(run));
        } else {
            run();
        }
        if (r.status == 77 || (r.status == 1 && r.err.find("unshare:") == 0)) {
            GTEST_SKIP() << "mount is not permitted here: " << r.err;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(t / "out.js") == want) << (one ? "one CPU" : "all CPUs");
    }
}

// A file that grows and shrinks while runs read it is bundled as its reads
// found it: always a prefix of what it was being written as, never stale or
// foreign bytes, whether a reader or the writer read it.
TEST(ReadAhead, FileChangingWhileReadIsReadAsFound) {
    TempDir t;
    make_small_files(t, 600);
    const std::string path = t / "src/f0300.js";
    std::string body;
    for (int k = 0; body.size() < 60000; ++k) {
        body += "line " + std::to_string(k) + " of a file that changes\n";
    }
    std::atomic<bool> done{false};
    std::thread writer([&] {
        while (!done.load()) {
            const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            for (std::size_t at = 0; fd >= 0 && at < body.size() && !done.load(); at += 1500) {
                const std::size_t n = std::min<std::size_t>(1500, body.size() - at);
                if (write(fd, body.data() + at, n) != static_cast<ssize_t>(n)) {
                    break;
                }
            }
            if (fd >= 0) {
                close(fd);
            }
        }
    });
    auto check = [&](const char *how) {
        for (int round = 0; round < 10; ++round) {
            const Outcome r = run_tool({"--quiet", "out.js", "src/", ".js"}, t.path);
            EXPECT_EQ(r.status, 0) << how << r.err;
            const std::string got = read_file(t / "out.js");
            const std::string head = header("src/f0300.js");
            const std::size_t from = got.find(head) + head.size();
            const std::size_t to = got.find(header("src/f0301.js"));
            ASSERT_NE(to, std::string::npos) << how;
            const std::string seen = got.substr(from, to - from);
            EXPECT_TRUE(body.compare(0, seen.size(), seen) == 0)
                << how << round << ": " << seen.size();
        }
    };
    check("all CPUs");
    EXPECT_TRUE(on_one_cpu([&] { check("one CPU"); }));
    done.store(true);
    writer.join();
}

// Reads `fd` until `text` has arrived, for at most 20 seconds.
bool wait_for_text(int fd, const std::string &text, std::string &seen) {
    for (int waited = 0; seen.find(text) == std::string::npos; ++waited) {
        pollfd p{fd, POLLIN, 0};
        if (waited > 200 || poll(&p, 1, 100) < 0) {
            return false;
        }
        char buf[4096];
        const ssize_t n = (p.revents & (POLLIN | POLLHUP)) != 0 ? read(fd, buf, sizeof buf) : 0;
        if (n < 0) {
            return false;
        }
        seen.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// A run held up by a FIFO shows that file's line while it waits for bytes,
// though the lines of many files before it may have been queued.
TEST(ReadAhead, LineOfAFileBeingWaitedForIsOut) {
    TempDir t;
    const std::string dir = t / "src/";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    for (int i = 0; i < 1500; ++i) {
        write_file(dir + "a" + std::to_string(i) + ".js", "x\n");
    }
    ASSERT_EQ(mkfifo((dir + "b.js").c_str(), 0600), 0);
    int err_pipe[2];
    ASSERT_EQ(pipe(err_pipe), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(err_pipe[1], STDERR_FILENO);
        if (chdir(t.path.c_str()) != 0) {
            _exit(126);
        }
        exec_tool({"out.js", "src/", ".js"});
        _exit(127);
    }
    close(err_pipe[1]);
    const int fifo = open((dir + "b.js").c_str(), O_WRONLY); // returns once the tool opened it
    ASSERT_GE(fifo, 0);
    std::string seen;
    const bool shown = wait_for_text(err_pipe[0], progress("b.js"), seen);
    EXPECT_TRUE(shown) << "the tool waits on b.js without its line: " << seen.size() << " bytes";
    EXPECT_EQ(write(fifo, "fifo\n", 5), 5);
    close(fifo);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(err_pipe[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string got = read_file(t / "out.js");
    EXPECT_NE(got.find(header("src/b.js") + "fifo\n"), std::string::npos);
}

} // namespace
