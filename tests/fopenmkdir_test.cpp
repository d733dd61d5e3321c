#include "fopenmkdir.hpp"
#include "test_support.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace testing_support;

namespace {

// Sets the umask for one test and puts the old one back.
struct Umask {
    mode_t old;
    explicit Umask(mode_t m) : old(umask(m)) {}
    ~Umask() { umask(old); }
};

// A path of exactly `len` bytes below `base`, in components short enough
// for the file system.
std::string path_of_length(const std::string &base, std::size_t len) {
    std::string p = base;
    while (p.size() + 101 < len) {
        p += "/" + std::string(100, 'd');
    }
    p += "/";
    p += std::string(len - p.size(), 'e');
    return p;
}

TEST(MkdirP, CreatesEveryMissingLevelWithMode0700) {
    TempDir t;
    const Umask u(0);
    ASSERT_EQ(mkdir_p((t / "a/b/c").c_str()), 0);
    for (const char *p : {"a", "a/b", "a/b/c"}) {
        ASSERT_TRUE(is_dir(t / p)) << p;
        EXPECT_EQ(mode_of(t / p), 0700u) << p;
    }
    // Again: nothing to do, still success.
    EXPECT_EQ(mkdir_p((t / "a/b/c").c_str()), 0);
    EXPECT_EQ(list_dir(t / "a/b/c").size(), 0u);
}

TEST(MkdirP, UmaskApplies) {
    TempDir t;
    const Umask u(0200);
    ASSERT_EQ(mkdir_p((t / "x").c_str()), 0);
    EXPECT_EQ(mode_of(t / "x"), 0500u);
}

TEST(MkdirP, SpellingsOfPaths) {
    struct Case {
        const char *rel;
        const char *made;
    };
    const Case cases[] = {
        {"a/b/", "a/b"},  // final slash: the last mkdir finds it made
        {"p//q", "p/q"},  // doubled slash: "p/" exists, so it passes
        {"./r/s", "r/s"}, // "." exists
        {"u/../v", "v"},  // ".." is passed verbatim to the system
    };
    for (const Case &c : cases) {
        TempDir t;
        EXPECT_EQ(mkdir_p((t / c.rel).c_str()), 0) << c.rel;
        EXPECT_TRUE(is_dir(t / c.made)) << c.rel;
    }
}

TEST(MkdirP, RootAndAbsolutePaths) {
    EXPECT_EQ(mkdir_p("/"), 0);
    TempDir t; // its path is absolute
    ASSERT_EQ(t.path[0], '/');
    EXPECT_EQ(mkdir_p((t / "abs/dir").c_str()), 0);
    EXPECT_TRUE(is_dir(t / "abs/dir"));
}

// An empty path names nothing: mkdir_p gives the error of mkdir("") and
// creates nothing.
TEST(MkdirP, EmptyPathFailsAndCreatesNothing) {
    TempDir t;
    ASSERT_EQ(chdir(t.path.c_str()), 0);
    errno = 0;
    const int rc = mkdir_p("");
    const int err = errno;
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(list_dir(t.path), std::vector<std::string>{});
}

TEST(MkdirP, RegularFileOnThePath) {
    TempDir t;
    write_file(t / "f", "data");
    errno = 0;
    EXPECT_EQ(mkdir_p((t / "f/g").c_str()), -1);
    EXPECT_EQ(errno, ENOTDIR);
    // A file at the very end counts as already there.
    EXPECT_EQ(mkdir_p((t / "f").c_str()), 0);
    EXPECT_EQ(read_file(t / "f"), "data");
}

TEST(MkdirP, LengthLimit) {
    TempDir t;
    const std::string ok = path_of_length(t / "ok", 4095);
    ASSERT_EQ(ok.size(), 4095u);
    EXPECT_EQ(mkdir_p(ok.c_str()), 0) << std::strerror(errno);
    EXPECT_TRUE(is_dir(ok));

    const std::string too_long = path_of_length(t / "long", 4096);
    ASSERT_EQ(too_long.size(), 4096u);
    errno = 0;
    EXPECT_EQ(mkdir_p(too_long.c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_FALSE(exists(t / "long"));
}

// mkdir_p cuts the path at each "/" in a copy of its own: the caller's
// buffer, writable here so that a write into it would not fault, holds the
// same bytes after, to the terminator and past it, whether every level was
// made or one failed on the way. Two fillings past the terminator, which
// differ in every byte, so that any byte written there changes one of them.
TEST(MkdirP, LeavesCallersBytesAlone) {
    TempDir t;
    write_file(t / "f", "");
    struct Case {
        std::string path;
        int err; // 0: made
    };
    const Case cases[] = {
        {t / "k/l/m", 0},
        {t / "n/o/", 0},
        {t / "f/g/h", ENOTDIR}, // fails at "f/g", with a "/" still ahead
    };
    for (const Case &c : cases) {
        for (const char fill : {'\x5a', '\xa5'}) {
            std::vector<char> buf(c.path.begin(), c.path.end());
            buf.push_back('\0');
            buf.insert(buf.end(), 8, fill);
            const std::vector<char> before = buf;
            errno = 0;
            const int rc = mkdir_p(buf.data());
            const int err = errno;
            EXPECT_EQ(rc, c.err == 0 ? 0 : -1) << c.path;
            if (c.err != 0) {
                EXPECT_EQ(err, c.err) << c.path;
            }
            EXPECT_EQ(buf, before) << c.path;
        }
    }
    EXPECT_TRUE(is_dir(t / "k/l/m"));
    EXPECT_TRUE(is_dir(t / "n/o"));
}

TEST(FopenMkdir, CreatesMissingDirectoriesThenOpens) {
    TempDir t;
    const Umask u(0);
    write_file(t / "keep", "");
    FILE *f = fopen_mkdir((t / "out/js/bundle.js").c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fputs("x", f), 1);
    EXPECT_EQ(std::fclose(f), 0);
    EXPECT_EQ(mode_of(t / "out"), 0700u);
    EXPECT_EQ(mode_of(t / "out/js"), 0700u);
    EXPECT_EQ(read_file(t / "out/js/bundle.js"), "x");
}

TEST(FopenMkdir, FirstOpenThatWorksTouchesNoDirectory) {
    TempDir t;
    ASSERT_EQ(chdir(t.path.c_str()), 0);
    const Captured c = capture([] {
        FILE *f = fopen_mkdir("bundle.js", "w");
        return f != nullptr && std::fclose(f) == 0 ? 0 : 1;
    });
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(list_dir(t.path), std::vector<std::string>{"bundle.js"});
}

TEST(FopenMkdir, NoSlashMessageGoesToStandardOutput) {
    TempDir t;
    ASSERT_EQ(mkdir((t / "taken").c_str(), 0700), 0);
    ASSERT_EQ(chdir(t.path.c_str()), 0);
    int err = 0;
    const Captured c = capture([&err] {
        FILE *f = fopen_mkdir("taken", "w");
        err = errno;
        return f == nullptr ? 0 : 1;
    });
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.out, "[fopenmkdir] filename contains no slash.\n");
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(err, EISDIR) << "errno must still name the failed open";
}

// An empty path has no "/" to make directories before: no stream, the
// message, errno from the failed open, and nothing created.
TEST(FopenMkdir, EmptyPathGivesNoStreamAndCreatesNothing) {
    TempDir t;
    ASSERT_EQ(chdir(t.path.c_str()), 0);
    int err = 0;
    const Captured c = capture([&err] {
        FILE *f = fopen_mkdir("", "w");
        err = errno;
        return f == nullptr ? 0 : 1;
    });
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.out, "[fopenmkdir] filename contains no slash.\n");
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(list_dir(t.path), std::vector<std::string>{});
}

TEST(FopenMkdir, FailuresGiveNoStream) {
    TempDir t;
    ASSERT_EQ(mkdir((t / "dir").c_str(), 0700), 0);
    write_file(t / "file", "");
    struct Case {
        std::string path;
        const char *mode;
        int err;
    };
    const Case cases[] = {
        {t / "dir", "w", EISDIR},        // a directory, both attempts
        {t / "file/x.js", "w", ENOTDIR}, // mkdir_p cannot pass the file
        {t / "m/n/x.js", "r", ENOENT},   // made the directories, still no file
        {"/proc", "w", ENOENT},          // empty directory part: mkdir("") fails
        {path_of_length(t / "l", 4096), "w", ENAMETOOLONG},
    };
    for (const Case &c : cases) {
        int err = 0;
        const Captured out = capture([&] {
            FILE *f = fopen_mkdir(c.path.c_str(), c.mode);
            err = errno;
            return f == nullptr ? 0 : 1;
        });
        EXPECT_EQ(out.result, 0) << c.path;
        EXPECT_EQ(out.out, "") << c.path;
        EXPECT_EQ(err, c.err) << c.path;
    }
    EXPECT_TRUE(is_dir(t / "m/n"));
    EXPECT_FALSE(exists(t / "l"));
}

} // namespace
