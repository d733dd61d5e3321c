// The copy of a range on real files: whole at offsets aligned alike or not,
// in the kernel or by hand, a source that ends early (a read's failure), a
// kernel copy refused (by hand instead), a write that fails (a write's
// failure); the fit that each file system gets; and the bundle's copy from
// the last bundle, whose read failures are the caller's to decide on.
#include "bundle_writer.hpp"
#include "fd_io.hpp"
#include "test_support.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

using namespace testing_support;

namespace {

// A buffer that is no multiple of a block, so that the pieces by hand fall
// across every boundary.
constexpr std::size_t buf_size = 5000;

struct Files {
    Fd from;
    Fd to;
};

// `bytes` in `dir`/from, and an empty dir/to, open; to's offset at `to_at`
// (its first bytes zeros).
Files open_pair(const std::string &dir, const std::string &bytes, off_t to_at) {
    write_file(dir + "/from", bytes);
    Files f{Fd(open((dir + "/from").c_str(), O_RDONLY | O_CLOEXEC)),
            Fd(open((dir + "/to").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600))};
    EXPECT_GE(f.from.fd, 0);
    EXPECT_GE(f.to.fd, 0);
    EXPECT_EQ(ftruncate(f.to.fd, to_at), 0);
    EXPECT_EQ(lseek(f.to.fd, to_at, SEEK_SET), to_at);
    return f;
}

// A directory on another file system than `t`'s (tmpfs), or "" where there
// is none.
std::string other_file_system(const TempDir &t) {
    struct stat a {};
    struct stat b {};
    if (stat(t.path.c_str(), &a) != 0 || stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) {
        return "";
    }
    char dir[] = "/dev/shm/mervolt-copy-XXXXXX";
    return mkdtemp(dir) == nullptr ? "" : dir;
}

void remove_dir(const std::string &dir) {
    for (const std::string &name : list_dir(dir)) {
        (void)unlink((dir + '/').append(name).c_str());
    }
    (void)rmdir(dir.c_str());
}

} // namespace

// Every range arrives whole, wherever it starts in either file, by hand and
// in the kernel, and `at` and `len` end past it. On tmpfs too, where the
// kernel copies what ext4 would not be asked to.
TEST(CopyRange, RangesArriveWholeAtAlignedAndUnalignedOffsets) {
    TempDir t;
    const std::string shm = other_file_system(t);
    const std::string src = pattern(3 * 65536 + 123, 7);
    const struct {
        off_t at;
        off_t to_at;
        off_t len;
    } cases[] = {
        {0, 0, static_cast<off_t>(src.size())}, // the whole file
        {4096, 8192, 65536},                    // aligned alike
        {4096, 4096 + 17, 65536 + 5},           // differ modulo the block
        {1, 0, off_t{3} * 65536},               // both unaligned, differently
        {4095, 8191, 100000},                   // agree, one byte before a boundary
        {777, 0, 1},                            // one byte
        {1000, 3, 0},                           // nothing
    };
    for (const std::string &dir : {t.path, shm}) {
        if (dir.empty()) {
            continue;
        }
        for (const bool in_kernel : {false, true}) {
            for (const auto &c : cases) {
                SCOPED_TRACE(dir + (in_kernel ? ", in the kernel" : ", by hand") + ", at " +
                             std::to_string(c.at) + " to " + std::to_string(c.to_at) + ", " +
                             std::to_string(c.len) + " bytes");
                Files f = open_pair(dir, src, c.to_at);
                std::vector<char> buf(buf_size);
                off_t at = c.at;
                off_t len = c.len;
                ASSERT_EQ(
                    copy_range(f.from.fd, at, f.to.fd, len, in_kernel, buf.data(), buf.size()),
                    Copy::done)
                    << std::strerror(errno);
                EXPECT_EQ(at, c.at + c.len);
                EXPECT_EQ(len, 0);
                const std::string want =
                    std::string(static_cast<std::size_t>(c.to_at), '\0') +
                    src.substr(static_cast<std::size_t>(c.at), static_cast<std::size_t>(c.len));
                EXPECT_TRUE(read_file(dir + "/to") == want);
            }
        }
    }
    if (!shm.empty()) {
        remove_dir(shm);
    }
}

// A range past the source's end: what there was arrives, and the rest is a
// read's failure (EIO), never a write's, however it was copied.
TEST(CopyRange, SourceThatEndsEarlyIsAReadFailure) {
    TempDir t;
    const std::string src = pattern(70000, 3);
    for (const bool in_kernel : {false, true}) {
        SCOPED_TRACE(in_kernel ? "in the kernel" : "by hand");
        Files f = open_pair(t.path, src, 0);
        std::vector<char> buf(buf_size);
        off_t at = 100;
        off_t len = 80000;
        errno = 0;
        EXPECT_EQ(copy_range(f.from.fd, at, f.to.fd, len, in_kernel, buf.data(), buf.size()),
                  Copy::read_failed);
        EXPECT_EQ(errno, EIO);
        // Whatever reached the file is the source's, from the range's start.
        const std::string got = read_file(t / "to");
        EXPECT_EQ(static_cast<off_t>(got.size()), at - 100);
        EXPECT_EQ(80000 - len, at - 100);
        EXPECT_TRUE(got == src.substr(100, got.size()));
        EXPECT_GE(got.size(), 70000u - 100 - buf_size);
    }
}

// Where the kernel will not copy (a pipe, another file system), the range
// is copied by hand; a destination that cannot be written is a write's
// failure, with the write's cause.
TEST(CopyRange, RefusedKernelCopyFallsBackAndAFailedWriteIsNamedAsOne) {
    TempDir t;
    const std::string src = pattern(40000, 5);
    write_file(t / "from", src);
    const Fd from(open((t / "from").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(from.fd, 0);
    std::vector<char> buf(buf_size);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const Fd pipe_out(p[0]);
    Fd pipe_in(p[1]);
    ASSERT_GE(fcntl(pipe_in.fd, F_SETPIPE_SZ, 1 << 16), 1 << 16);
    off_t at = 10;
    off_t len = 30000;
    EXPECT_EQ(copy_range(from.fd, at, pipe_in.fd, len, true, buf.data(), buf.size()), Copy::done)
        << std::strerror(errno);
    pipe_in.reset();
    std::string through;
    ASSERT_EQ(read_all(pipe_out.fd, 1 << 20, through), 0);
    EXPECT_TRUE(through == src.substr(10, 30000));

    const std::string shm = other_file_system(t);
    if (!shm.empty()) {
        const Fd to(open((shm + "/to").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_GE(to.fd, 0);
        at = 0;
        len = static_cast<off_t>(src.size());
        EXPECT_EQ(copy_range(from.fd, at, to.fd, len, true, buf.data(), buf.size()), Copy::done)
            << std::strerror(errno);
        EXPECT_TRUE(read_file(shm + "/to") == src);
        remove_dir(shm);
    }

    const Fd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
    if (full.fd < 0) {
        GTEST_SKIP() << "no /dev/full here";
    }
    for (const bool in_kernel : {false, true}) {
        at = 0;
        len = 20000;
        errno = 0;
        EXPECT_EQ(copy_range(from.fd, at, full.fd, len, in_kernel, buf.data(), buf.size()),
                  Copy::write_failed);
        EXPECT_EQ(errno, ENOSPC);
    }
}

// What is copied by hand before the kernel takes over, for each kind of file
// system: all of it where the kernel is not worth asking or the offsets
// differ modulo the block; where blocks are shared, what lies before the
// next boundary; elsewhere nothing.
TEST(CopyRange, FitTellsWhatGoesByHand) {
    const CopyFit ext4{4096, false, false};
    const CopyFit tmpfs{4096, true, false};
    const CopyFit xfs{4096, true, true};
    const CopyFit big_blocks{65536, true, true};
    const struct {
        const char *what;
        CopyFit fit;
        off_t from_at;
        off_t to_at;
        off_t len;
        off_t by_hand;
    } cases[] = {
        {"ext4, aligned alike", ext4, 8192, 4096, 100000, 100000},
        {"tmpfs, aligned alike", tmpfs, 8192 + 10, 10, 100000, 0},
        {"tmpfs, differing", tmpfs, 8192, 4097, 100000, 100000},
        {"xfs, on a boundary", xfs, 8192, 4096, 100000, 0},
        {"xfs, before one", xfs, 8192 + 10, 10, 100000, 4086},
        {"xfs, shorter than the way to one", xfs, 8192 + 10, 10, 50, 50},
        {"xfs, differing", xfs, 8192 + 10, 11, 100000, 100000},
        {"64 KiB blocks, 4 KiB alike only", big_blocks, 4096, 8192, 200000, 200000},
        {"64 KiB blocks, alike", big_blocks, 65536 + 100, 100, 200000, 65436},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(copy_by_hand(c.fit, c.from_at, c.to_at, c.len), c.by_hand) << c.what;
    }
}

// The fit of a file on this machine's file systems: by hand on ext4, the
// kernel's copy on tmpfs, and its block the file system's.
TEST(CopyRange, FitFollowsTheFileSystem) {
    TempDir t;
    const std::string shm = other_file_system(t);
    for (const std::string &dir : {t.path, shm}) {
        if (dir.empty()) {
            continue;
        }
        SCOPED_TRACE(dir);
        write_file(dir + "/f", "x");
        const Fd fd(open((dir + "/f").c_str(), O_RDONLY | O_CLOEXEC));
        struct statfs fs {};
        struct stat st {};
        ASSERT_EQ(fstatfs(fd.fd, &fs), 0);
        ASSERT_EQ(fstat(fd.fd, &st), 0);
        const auto type = static_cast<std::uint32_t>(fs.f_type);
        const CopyFit fit = copy_fit(fd.fd);
        EXPECT_EQ(fit.block, st.st_blksize);
        EXPECT_EQ(fit.kernel, type != 0xEF53);
        EXPECT_EQ(fit.shares, type == 0x58465342 || type == 0x9123683E);
    }
    if (!shm.empty()) {
        remove_dir(shm);
    }
}

namespace {

// A bundle replaced whole at `dir`/all.js, quiet, with no map.
BundlePtr open_whole(const std::string &dir) {
    return bundle_open((dir + "/all.js").c_str(), nullptr, true, true);
}

} // namespace

// The bundle's copy from the last bundle: after bytes of every length (so
// that its offset falls anywhere against the last bundle's), every stretch
// arrives whole, on ext4 and on tmpfs.
TEST(BundleCopy, StretchesArriveWholeAfterBytesOfEveryLength) {
    TempDir t;
    const std::string shm = other_file_system(t);
    const std::string last = pattern(3 * bundle_block + 999, 11);
    for (const std::string &dir : {t.path, shm}) {
        if (dir.empty()) {
            continue;
        }
        write_file(dir + "/last.js", last);
        const Fd from(open((dir + "/last.js").c_str(), O_RDONLY | O_CLOEXEC));
        for (const std::size_t before : {std::size_t{0}, std::size_t{1}, std::size_t{4096},
                                         std::size_t{4096 + 10}, bundle_block - 1}) {
            SCOPED_TRACE(dir + ", after " + std::to_string(before) + " bytes");
            BundlePtr b = open_whole(dir);
            ASSERT_TRUE(b);
            const std::string head = pattern(before, 2);
            ASSERT_EQ(source_append(*b, head.data(), head.size()), 0);
            ASSERT_EQ(bundle_copy(*b, from.fd, 10, off_t{2} * 4096, 1), Copy::done);
            ASSERT_EQ(bundle_copy(*b, from.fd, 4096 + 10, 2 * bundle_block, 2), Copy::done);
            ASSERT_EQ(bundle_copy(*b, from.fd, 0, static_cast<off_t>(last.size()), 3), Copy::done);
            ASSERT_EQ(bundle_close(*b, false), 0);
            ASSERT_EQ(bundle_commit(*b), 0);
            EXPECT_EQ(bundle_headers_out(*b), 6u);
            std::string want = head;
            want += last.substr(10, std::size_t{2} * 4096);
            want += last.substr(4096 + 10, 2 * bundle_block);
            want += last;
            EXPECT_TRUE(read_file(dir + "/all.js") == want);
        }
    }
    if (!shm.empty()) {
        remove_dir(shm);
    }
}

// A last bundle shorter than the stretch is a read's failure, said to
// nobody: the caller builds in full instead. A bundle that cannot be
// written is a write's failure, said once.
TEST(BundleCopy, ReadFailureIsTheCallersAndWriteFailureIsReported) {
    TempDir t;
    const std::string last = pattern(100000, 4);
    write_file(t / "last.js", last);
    const Fd from(open((t / "last.js").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(from.fd, 0);
    for (const off_t at : {off_t{0}, off_t{50000}, off_t{200000}}) {
        SCOPED_TRACE("from " + std::to_string(at));
        BundlePtr b = open_whole(t.path);
        ASSERT_TRUE(b);
        int err = 0;
        const Captured c = capture([&] {
            const Copy rc = bundle_copy(*b, from.fd, at, 100001, 1);
            err = errno;
            return static_cast<int>(rc);
        });
        EXPECT_EQ(c.result, static_cast<int>(Copy::read_failed));
        EXPECT_EQ(err, EIO);
        EXPECT_EQ(c.err, "");
        EXPECT_EQ(bundle_headers_out(*b), 0u);
    }
    if (!exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full here";
    }
    // No regular file: written in place.
    BundlePtr b = bundle_open("/dev/full", nullptr, true, true);
    ASSERT_TRUE(b);
    const Captured c = capture([&] {
        Copy rc = Copy::done;
        for (int i = 0; i < 4 && rc == Copy::done; ++i) {
            rc = bundle_copy(*b, from.fd, 0, static_cast<off_t>(last.size()), 1);
        }
        return static_cast<int>(rc);
    });
    EXPECT_EQ(c.result, static_cast<int>(Copy::write_failed));
    EXPECT_EQ(c.err, std::string("[mervolt] cannot write bundle /dev/full: ") +
                         std::strerror(ENOSPC) + "\n");
}
