/*
 * Runs bundle_js in-process over small source trees built in a temporary directory, then compares
 * its result, its error output and the bytes of the bundle with exact expectations. Calls go
 * through capture, while header and progress build the text expected in the bundle and on standard
 * error, in the order the entries should be visited. Working directory, umask, resource limits and
 * signal handlers belong to the whole process, so a test that changes one sets it back or moves to
 * "/" before it ends.
 */
#include "bundle_writer.hpp"
#include "mervolt.hpp"
#include "test_support.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;

namespace {

// Taking strings lets callers pass temporaries such as t / "out"; they live until the full
// expression ends, so the c_str() pointers outlast the call.
Captured bundle(const std::string &out, const std::string &dir, const std::string &ext) {
    return capture([&] { return bundle_js(out.c_str(), dir.c_str(), ext.c_str()); });
}

TEST(BundleJs, FormatOfTheBundle) {
    TempDir t;
    ASSERT_EQ(chdir(t.path.c_str()), 0);
    ASSERT_EQ(mkdir("web", 0700), 0);
    ASSERT_EQ(mkdir("web/lib", 0700), 0);
    write_file("web/a.js", "one();\n");
    write_file("web/b.js", "two();");
    write_file("web/notes.txt", "not me");
    const Captured c = bundle("out.js", "web/", ".js");
    // Later tests must not inherit a working directory inside this tree. The reads below go
    // through t, so they do not depend on it.
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(c.result, 0);
    // The header is spelt out here rather than built by header(). The blank line comes from a.js's
    // own newline followed by the one that opens the next header; b.js ends without a newline and
    // none is added.
    EXPECT_EQ(read_file(t / "out.js"), "\n/* web/a.js */\none();\n\n/* web/b.js */\ntwo();");
    EXPECT_EQ(c.err, progress("a.js") + progress("b.js"));
    EXPECT_EQ(c.out, "");
}

TEST(BundleJs, SelectionByLastDotAndByteOrder) {
    TempDir t;
    const std::string src = t / "src/";
    ASSERT_EQ(mkdir(src.c_str(), 0700), 0);
    const char *names[] = {"B.js",   "a.js", "a2.js",    "a10.js",   "a9.js",  "app.min.js",
                           "app.JS", ".js",  "Makefile", "x.js.bak", "trail.", "notes.txt"};
    for (const char *n : names) {
        // Each file holds its own name, so a wrong order or a swapped body shows in the bundle.
        write_file(src + n, std::string("<") + n + ">");
    }
    struct Case {
        const char *ext;
        std::vector<std::string> order;
    };
    // The extension runs from the last dot: "app.min.js" counts as ".js", so ".min.js" selects
    // nothing, and "x.js.bak" is no ".js". Order is by byte value, not by number or letter case:
    // "B" (0x42) precedes "a" (0x61), and "a.js" precedes "a10.js" because "." (0x2e) is below "1"
    // (0x31).
    const Case cases[] = {
        {".js", {".js", "B.js", "a.js", "a10.js", "a2.js", "a9.js", "app.min.js"}},
        {".JS", {"app.JS"}},
        {".", {"trail."}}, // never "." or ".."
        {"js", {}},
        {".min.js", {}},
        {"", {}},
    };
    for (const Case &c : cases) {
        // All cases write the same bundle path, so one that selects nothing must also clear what
        // an earlier case left there.
        const Captured r = bundle(t / "out", src, c.ext);
        std::string want_bundle;
        std::string want_err;
        for (const std::string &n : c.order) {
            want_bundle += header(src + n) + "<" + n + ">";
            want_err += progress(n);
        }
        EXPECT_EQ(r.result, 0) << c.ext;
        EXPECT_EQ(read_file(t / "out"), want_bundle) << c.ext;
        EXPECT_EQ(r.err, want_err) << c.ext;
    }
}

TEST(BundleJs, BytesAreCopiedUnchanged) {
    TempDir t;
    const std::string src = t / "s/";
    ASSERT_EQ(mkdir(src.c_str(), 0700), 0);
    std::string every;
    for (int i = 0; i < 256; ++i) {
        every.push_back(static_cast<char>(i));
    }
    // Where char is signed, 0xff equals EOF once narrowed, so a reader that compares chars with
    // EOF would stop at the first byte. 70000 bytes is also more than 64 KiB.
    const std::string ff(70000, '\xff');
    write_file(src + "0.js", every);
    write_file(src + "1.js", "");
    write_file(src + "2.js", ff);
    const Captured c = bundle(t / "b", src, ".js");
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(read_file(t / "b"),
              header(src + "0.js") + every + header(src + "1.js") + header(src + "2.js") + ff);
}

TEST(BundleJs, ProcFileIsReadToItsEnd) {
    TempDir t;
    const std::string src = t / "s/";
    ASSERT_EQ(mkdir(src.c_str(), 0700), 0);
    // Files under /proc report a size of 0 although they have content, so a copy that relied on
    // the reported size would come out empty.
    ASSERT_EQ(symlink("/proc/version", (src + "v.js").c_str()), 0);
    const std::string version = read_file("/proc/version");
    ASSERT_FALSE(version.empty());
    const Captured c = bundle(t / "b", src, ".js");
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(read_file(t / "b"), header(src + "v.js") + version);
}

TEST(BundleJs, NothingSelectedGivesEmptyBundle) {
    TempDir t;
    ASSERT_EQ(mkdir((t / "s").c_str(), 0700), 0);
    write_file(t / "s/a.txt", "x");
    // The old bytes must vanish even though no new ones are written over them.
    write_file(t / "b.js", "old content");
    const Captured c = bundle(t / "b.js", t / "s/", ".js");
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(read_file(t / "b.js"), "");
    EXPECT_EQ(c.err, "");
}

TEST(BundleJs, MatchingSubdirectoryGivesItsHeaderAlone) {
    TempDir t;
    const std::string src = t / "s/";
    ASSERT_EQ(mkdir(src.c_str(), 0700), 0);
    // A directory can be opened for reading, but reading it fails. The expected outcome is a
    // header with no body, no error line and result 0.
    ASSERT_EQ(mkdir((src + "lib.js").c_str(), 0700), 0);
    write_file(src + "z.js", "z");
    const Captured c = bundle(t / "b", src, ".js");
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(read_file(t / "b"), header(src + "lib.js") + header(src + "z.js") + "z");
    EXPECT_EQ(c.err, progress("lib.js") + progress("z.js"));
}

TEST(BundleJs, UnlistableDirectoryLeavesEmptyBundleInNewDirectories) {
    TempDir t;
    // With the mask cleared, the modes checked below are exactly those requested; a mask of 077
    // would make a request for 0777 look like 0700 too.
    const mode_t old = umask(0);
    const Captured c = bundle(t / "out/js/b.js", t / "missing/", ".js");
    umask(old);
    EXPECT_EQ(c.result, 1);
    EXPECT_EQ(mode_of(t / "out"), 0700u);
    EXPECT_EQ(mode_of(t / "out/js"), 0700u);
    // The bundle and its parent directories exist although listing failed, so they are made before
    // the source directory is read.
    EXPECT_EQ(read_file(t / "out/js/b.js"), "");
    EXPECT_EQ(c.err, "[mervolt] cannot read directory " + t / "missing/" +
                         ": No such file or directory\n");
}

TEST(BundleJs, UnopenableBundleStopsBeforeListing) {
    TempDir t;
    ASSERT_EQ(mkdir((t / "s").c_str(), 0700), 0);
    write_file(t / "s/a.js", "a");
    ASSERT_EQ(mkdir((t / "taken").c_str(), 0700), 0);
    const Captured c = bundle(t / "taken", t / "s/", ".js");
    EXPECT_EQ(c.result, 1);
    // No progress line for a.js, although it matches: the run ended before reaching any source.
    EXPECT_EQ(c.err, "[mervolt] cannot open bundle " + t / "taken" + ": Is a directory\n");
}

// With no descriptor left, the opens fail but mkdir works: no directory may
// appear where the bundle belongs.
TEST(BundleJs, UnopenableBundleMakesNoDirectoryInItsPlace) {
    TempDir t;
    ASSERT_EQ(mkdir((t / "s").c_str(), 0700), 0);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    const std::string out = t / "out/b.js";
    const Captured c = capture([&] {
        // dup returns the lowest free descriptor number. It is measured inside the lambda, so
        // descriptors that capture itself holds open are counted.
        const int lowest_free = dup(0);
        close(lowest_free);
        rlimit low = old;
        // The limit is one more than the highest descriptor allowed: if 0 to 4 are taken, dup
        // gives 5, and a limit of 5 leaves no number for a new open. Only the soft limit drops, so
        // it can be raised again without privileges.
        low.rlim_cur = static_cast<rlim_t>(lowest_free);
        setrlimit(RLIMIT_NOFILE, &low);
        const int rc = bundle_js(out.c_str(), (t / "s/").c_str(), ".js");
        setrlimit(RLIMIT_NOFILE, &old);
        return rc;
    });
    EXPECT_EQ(c.result, 1);
    EXPECT_FALSE(exists(out));
    EXPECT_EQ(c.err, "[mervolt] cannot open bundle " + out + ": Too many open files\n");
}

TEST(BundleJs, UnopenableEntryIsReportedAndSkipped) {
    TempDir t;
    const std::string src = t / "s/";
    ASSERT_EQ(mkdir(src.c_str(), 0700), 0);
    write_file(src + "a.js", "A");
    ASSERT_EQ(symlink("nowhere", (src + "b.js").c_str()), 0);
    write_file(src + "c.js", "C");
    const Captured c = bundle(t / "out", src, ".js");
    EXPECT_EQ(c.result, 1);
    // b.js leaves no header, since its open fails before one is written. Its progress line still
    // appears, because that comes before the open.
    EXPECT_EQ(read_file(t / "out"), header(src + "a.js") + "A" + header(src + "c.js") + "C");
    EXPECT_EQ(c.err, progress("a.js") + progress("b.js") + "[mervolt] cannot open " + src +
                         "b.js: No such file or directory\n" + progress("c.js"));
}

TEST(BundleJs, ReadErrorIsReportedAndOthersBundled) {
    TempDir t;
    const std::string src = t / "s/";
    ASSERT_EQ(mkdir(src.c_str(), 0700), 0);
    write_file(src + "a.js", "A");
    // This opens normally, but reading from offset 0 fails because address 0 is not mapped. By
    // then the header is written, so unlike an entry that cannot be opened, m.js leaves its header
    // in the bundle.
    ASSERT_EQ(symlink("/proc/self/mem", (src + "m.js").c_str()), 0);
    write_file(src + "z.js", "Z");
    const Captured c = bundle(t / "out", src, ".js");
    EXPECT_EQ(c.result, 1);
    EXPECT_EQ(read_file(t / "out"),
              header(src + "a.js") + "A" + header(src + "m.js") + header(src + "z.js") + "Z");
    EXPECT_EQ(c.err, progress("a.js") + progress("m.js") + "[mervolt] cannot read " + src +
                         "m.js: Input/output error\n" + progress("z.js"));
}

TEST(BundleJs, WriteErrorStopsTheRun) {
    TempDir t;
    const std::string src = t / "s/";
    ASSERT_EQ(mkdir(src.c_str(), 0700), 0);
    // Each file is larger than any output buffer, so the first write fails
    // while the first file is being copied.
    write_file(src + "a.js", pattern(3 << 20, 1));
    write_file(src + "b.js", pattern(3 << 20, 2));
    // /dev/full can be opened, but each write to it fails with ENOSPC. Only a.js may have a
    // progress line, which shows that b.js was not started.
    const Captured c = bundle("/dev/full", src, ".js");
    EXPECT_EQ(c.result, 1);
    EXPECT_EQ(c.err, progress("a.js") +
                         "[mervolt] cannot write bundle /dev/full: No space left on device\n");
}

TEST(BundleJs, WriteErrorAtTheEndIsReported) {
    TempDir t;
    const std::string src = t / "s/";
    ASSERT_EQ(mkdir(src.c_str(), 0700), 0);
    // So little data can sit in a buffer until the final flush, so the error may first appear
    // after the last source is copied and must still change the result.
    write_file(src + "a.js", "small");
    const Captured c = bundle("/dev/full", src, ".js");
    EXPECT_EQ(c.result, 1);
    EXPECT_EQ(c.err, progress("a.js") +
                         "[mervolt] cannot write bundle /dev/full: No space left on device\n");
}

// A bundler that reads its own output grows the bundle until the disk is
// full; a cap on file size turns that fault into a write error instead.
int bundle_capped(const char *out, const char *dir, const char *ext) {
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit cap = old;
    cap.rlim_cur = rlim_t{64} << 20;
    // Passing the file size limit raises SIGXFSZ, which kills the process by default. Ignored, it
    // lets the write fail with EFBIG, which bundle_js can report.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &cap);
    const int rc = bundle_js(out, dir, ext);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    return rc;
}

// A bundle inside its own source directory is never read back, however its
// path is spelt.
TEST(BundleJs, BundleIsNeverItsOwnSource) {
    TempDir t;
    ASSERT_EQ(chdir(t.path.c_str()), 0);
    ASSERT_EQ(mkdir("web", 0700), 0);
    ASSERT_EQ(symlink("web", "lnk"), 0);
    const std::string a = pattern(3 << 20, 3);
    const std::string z = pattern(2 << 20, 4);
    write_file("web/a.js", a);
    write_file("web/z.js", z);
    // A second name for the bundle, inside the directory being read. It dangles until the first
    // run creates all.js, yet must be skipped without an error or a progress line even then.
    ASSERT_EQ(symlink("all.js", "web/self.js"), 0);
    const std::string want = header("web/a.js") + a + header("web/z.js") + z;
    // From the second spelling on, web/all.js already holds a full bundle when the run starts.
    for (const char *out : {"web/all.js", "./web/all.js", "web//all.js", "lnk/all.js"}) {
        const Captured c = capture([out] { return bundle_capped(out, "web/", ".js"); });
        EXPECT_EQ(c.result, 0) << out;
        EXPECT_EQ(c.err, progress("a.js") + progress("z.js")) << out;
        // Compared as a bool, so a failure does not print some 5 MiB of data.
        EXPECT_TRUE(read_file("web/all.js") == want) << out;
    }
    ASSERT_EQ(chdir("/"), 0);
}

TEST(BundleJs, LongDirectoryStringIsJoinedWhole) {
    TempDir t;
    std::string src = t.path;
    for (int i = 0; i < 5; ++i) {
        // Each level adds 121 characters, 605 in all, while every component stays below the usual
        // 255-byte name limit.
        src += "/" + std::string(120, static_cast<char>('a' + i));
        ASSERT_EQ(mkdir(src.c_str(), 0700), 0);
    }
    src += "/";
    ASSERT_GT(src.size(), 600u);
    const std::string name = std::string(200, 'n') + ".js";
    write_file(src + name, "long");
    const Captured c = bundle(t / "out", src, ".js");
    EXPECT_EQ(c.result, 0) << c.err;
    EXPECT_EQ(read_file(t / "out"), header(src + name) + "long");
}

TEST(BundleJs, DirectoryStringWithoutSlashIsJoinedVerbatim) {
    TempDir t;
    ASSERT_EQ(mkdir((t / "src").c_str(), 0700), 0);
    write_file(t / "src/a.js", "inside");
    write_file(t / "src/b.js", "inside");
    // The directory listed is src, but each path is the given string plus the name: "src" and
    // "a.js" give srca.js, this file. b.js gives srcb.js, which does not exist, hence the error.
    write_file(t / "srca.js", "beside");
    const Captured c = bundle(t / "out", t / "src", ".js");
    EXPECT_EQ(c.result, 1);
    EXPECT_EQ(read_file(t / "out"), header(t / "srca.js") + "beside");
    EXPECT_EQ(c.err, progress("a.js") + progress("b.js") + "[mervolt] cannot open " +
                         t / "srcb.js" + ": No such file or directory\n");
}

TEST(BundleJs, NamesAreNeverFormats) {
    TempDir t;
    const std::string src = t / "s/";
    ASSERT_EQ(mkdir(src.c_str(), 0700), 0);
    // If a name were used as a printf format, "%s" and "%n" would read or write through arguments
    // that were not passed.
    write_file(src + "%s%n%d.js", "p");
    const Captured c = bundle(t / "out", src, ".js");
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.err, progress("%s%n%d.js"));
    EXPECT_EQ(read_file(t / "out"), header(src + "%s%n%d.js") + "p");
}

// Sizes on both sides of the block and of pieces of it, in an order that
// also lands file starts at many offsets within a block.
TEST(BundleJs, ExactAcrossBlockBoundaries) {
    TempDir t;
    const std::string src = t / "s/";
    ASSERT_EQ(mkdir(src.c_str(), 0700), 0);
    const std::size_t k = std::size_t{64} << 10;
    const std::size_t m = bundle_block;
    // Sizes are set around 64 KiB (k) and the writer's block (m): just below, equal and just
    // above, plus several blocks at once.
    const std::size_t sizes[] = {0,     1,     k - 1, k,         k + 1,     m - 1,  m,
                                 m + 1, 2,     m - k, m - k + 1, 3 * m + 7, k - 21, 5 * m,
                                 0,     m - 1, 1,     m + k,     k,         m};
    std::string want;
    int i = 0;
    for (const std::size_t n : sizes) {
        char name[16];
        // Two digits keep byte order equal to creation order; unpadded, "f10.js" would sort before
        // "f2.js" and want would be in the wrong order.
        std::snprintf(name, sizeof name, "f%02d.js", i);
        const std::string body = pattern(n, static_cast<unsigned>(i++));
        write_file(src + name, body);
        want += header(src + name) + body;
    }
    // "p" sorts after every "f" name, so this file of reported size 0 comes last, at whatever
    // offset the others leave.
    ASSERT_EQ(symlink("/proc/version", (src + "p.js").c_str()), 0);
    want += header(src + "p.js") + read_file("/proc/version");
    const Captured c = bundle(t / "out", src, ".js");
    EXPECT_EQ(c.result, 0) << c.err;
    const std::string got = read_file(t / "out");
    // Must stop the test on a difference: the std::mismatch below walks want for the whole length
    // of got and would run past a shorter want.
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "first difference at byte "
                             << std::mismatch(got.begin(), got.end(), want.begin()).first -
                                    got.begin();
}

} // namespace
