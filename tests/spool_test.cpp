// The spool on real files: appends of every size across the block's edges,
// what goes to the file before the commit, a file assembled from a table of
// offsets into another, and every failure kept and returned.
#include "spool.hpp"
#include "test_support.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace testing_support;

namespace {

// The bytes in the spool's file now, past its block.
off_t file_size(const Spool &s) {
    struct stat st {};
    return fstat(s.file.fd, &st) == 0 ? st.st_size : -1;
}

// Appends `bytes` with each byte doubled, through room in the block.
bool put_doubled(Spool &s, const std::string &bytes) {
    return spool_fill(s, bytes.data(), bytes.size(), 2,
                      [](const char *p, std::size_t n, char *out) {
                          for (std::size_t i = 0; i < n; ++i) {
                              *out++ = p[i];
                              *out++ = p[i];
                          }
                          return out;
                      });
}

std::string doubled(const std::string &bytes) {
    std::string out;
    for (const char c : bytes) {
        out += {c, c};
    }
    return out;
}

TEST(Spool, AppendsOfEverySizeArriveInOrderAcrossTheBlocksEdges) {
    TempDir t;
    write_file(t / "out", "old");
    Spool s;
    ASSERT_EQ(spool_open(s, t / "out"), 0);
    std::string want;
    // Small pieces up to the block's edge, one that straddles it, one
    // larger than a block, and pieces made in place, in room that what is
    // left of the block may not have.
    const std::size_t sizes[] = {1, 7, spool_block - 9, 5, spool_block + 3, 0, 100};
    unsigned seed = 0;
    for (const std::size_t n : sizes) {
        const std::string piece = pattern(n, ++seed);
        spool_put(s, piece);
        want += piece;
        EXPECT_EQ(spool_size(s), static_cast<off_t>(want.size())) << n;
    }
    const std::string in_place = pattern(spool_block / 3 * 2, ++seed);
    ASSERT_TRUE(put_doubled(s, in_place));
    ASSERT_TRUE(put_doubled(s, "ab"));
    want += doubled(in_place) + "aabb";
    // A piece repeated past a block, and fewer times than fit in one.
    for (const std::size_t times : {std::size_t{300000}, std::size_t{0}, std::size_t{3}}) {
        spool_repeat(s, ";AACA", times);
        for (std::size_t i = 0; i < times; ++i) {
            want += ";AACA";
        }
    }
    EXPECT_EQ(spool_size(s), static_cast<off_t>(want.size()));
    EXPECT_EQ(read_file(t / "out"), "old"); // the target stays until the commit
    ASSERT_EQ(spool_commit(s), 0);
    EXPECT_TRUE(read_file(t / "out") == want);
    EXPECT_EQ(list_dir(t.path), std::vector<std::string>{"out"});
}

TEST(Spool, AFillThatStopsSaysSoAndAppendingGoesOn) {
    TempDir t;
    Spool s;
    ASSERT_EQ(spool_open(s, t / "out"), 0);
    const std::string bytes = std::string(spool_block, 'a') + "!" + std::string(10, 'z');
    std::size_t calls_after = 0;
    bool stopped = false;
    // Copies up to the first "!", and stops there.
    const auto to_bang = [&](const char *p, std::size_t n, char *out) -> char * {
        calls_after += stopped ? 1 : 0;
        const void *bang = std::memchr(p, '!', n);
        const auto k =
            bang == nullptr ? n : static_cast<std::size_t>(static_cast<const char *>(bang) - p);
        std::memcpy(out, p, k);
        stopped = bang != nullptr;
        return stopped ? nullptr : out + k;
    };
    EXPECT_FALSE(spool_fill(s, bytes.data(), bytes.size(), 1, to_bang));
    EXPECT_EQ(calls_after, 0U);
    // What the pieces before the one that stopped made stays, in order.
    const auto kept = static_cast<std::size_t>(spool_size(s));
    EXPECT_LE(kept, spool_block);
    spool_put(s, "after");
    ASSERT_EQ(spool_commit(s), 0);
    EXPECT_TRUE(read_file(t / "out") == bytes.substr(0, kept) + "after");
}

TEST(Spool, BytesPastTheBlockGoToTheFileAndReadBackFromEither) {
    TempDir t;
    Spool s;
    ASSERT_EQ(spool_open(s, t / "out"), 0);
    const std::string bytes = pattern(3 * spool_block + 12345, 3);
    for (std::size_t at = 0; at < bytes.size(); at += 4096) {
        spool_put(s, std::string_view(bytes).substr(at, 4096));
    }
    // Memory holds at most a block; the rest is in the file already.
    const off_t in_file = file_size(s);
    EXPECT_GE(in_file, static_cast<off_t>(bytes.size() - spool_block));
    EXPECT_LE(in_file, static_cast<off_t>(bytes.size()));
    // Reads from the file, from the block, and across the two.
    for (const off_t at : {off_t{0}, in_file - 10, static_cast<off_t>(bytes.size()) - 100}) {
        const std::string_view got = spool_read(s, at, 1000);
        const std::size_t want = std::min<std::size_t>(1000, bytes.size() - at);
        ASSERT_EQ(got.size(), want) << at;
        EXPECT_TRUE(got == std::string_view(bytes).substr(at, want)) << at;
    }
    EXPECT_TRUE(spool_read(s, static_cast<off_t>(bytes.size()), 10).empty());
    EXPECT_EQ(s.err, 0);
    // Appending goes on after a read, at the end.
    spool_put(s, "tail");
    ASSERT_EQ(spool_commit(s), 0);
    EXPECT_TRUE(read_file(t / "out") == bytes + "tail");
}

TEST(Spool, AFileIsAssembledFromATableOfOffsetsIntoAnother) {
    TempDir t;
    Spool log;
    ASSERT_EQ(spool_open(log, t / "log"), 0);
    // Pieces of the log, the last still in its block when it is copied.
    const std::vector<std::string> pieces{pattern(10, 1), pattern(spool_block + 7, 2),
                                          pattern(3, 3), pattern(spool_block / 2, 4),
                                          pattern(20, 5)};
    struct Piece {
        off_t at;
        off_t n;
    };
    std::vector<Piece> table;
    for (const std::string &p : pieces) {
        table.push_back({spool_size(log), static_cast<off_t>(p.size())});
        spool_put(log, p);
    }
    Spool out;
    ASSERT_EQ(spool_open(out, t / "out"), 0);
    std::string want;
    // Out of order, twice over, between bytes of the assembler's own, and a
    // piece's part that straddles two pieces.
    for (const std::size_t i : {4, 1, 0, 3, 2, 1, 4}) {
        spool_put(out, ",");
        spool_copy(out, log, table[i].at, table[i].n);
        want += "," + pieces[i];
    }
    spool_copy(out, log, table[1].at + table[1].n - 2, 4);
    want += pieces[1].substr(pieces[1].size() - 2) + pieces[2].substr(0, 2);
    // Sealed, with nothing more to append, it is copied from as before.
    ASSERT_EQ(spool_seal(log), 0);
    spool_copy(out, log, table[4].at, table[4].n);
    want += pieces[4];
    EXPECT_EQ(spool_size(out), static_cast<off_t>(want.size()));
    ASSERT_EQ(spool_commit(out), 0);
    EXPECT_TRUE(read_file(t / "out") == want);
    spool_abandon(log);
    EXPECT_EQ(list_dir(t.path), std::vector<std::string>{"out"});
}

TEST(Spool, FailuresAreKeptAndReturned) {
    struct Case {
        const char *what;
        const char *stand_in; // opened over the spool's descriptor
        int flags;
        int err;
    };
    const Case cases[] = {
        {"a full disk", "/dev/full", O_WRONLY, ENOSPC},
        {"a descriptor that cannot be written", "/dev/null", O_RDONLY, EBADF},
    };
    for (const Case &c : cases) {
        TempDir t;
        write_file(t / "out", "old");
        Spool s;
        ASSERT_EQ(spool_open(s, t / "out"), 0) << c.what;
        const int fd = open(c.stand_in, c.flags | O_CLOEXEC);
        ASSERT_GE(fd, 0) << c.what;
        ASSERT_GE(dup2(fd, s.file.fd), 0) << c.what;
        close(fd);
        spool_put(s, "small");
        EXPECT_EQ(s.err, 0) << c.what; // in the block, not written yet
        spool_put(s, pattern(spool_block, 1));
        EXPECT_EQ(s.err, c.err) << c.what;
        spool_put(s, "more");
        errno = 0;
        EXPECT_EQ(spool_flush(s), -1) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
        errno = 0;
        EXPECT_EQ(spool_commit(s), -1) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
        EXPECT_EQ(read_file(t / "out"), "old") << c.what;
    }
}

TEST(Spool, AFailedCopyIsTheAssemblersFailure) {
    TempDir t;
    Spool log;
    ASSERT_EQ(spool_open(log, t / "log"), 0);
    spool_put(log, "0123456789");
    // Past the end of what the log holds: the file is shorter than the table says.
    Spool out;
    ASSERT_EQ(spool_open(out, t / "out"), 0);
    spool_copy(out, log, 5, 10);
    EXPECT_EQ(out.err, EIO);
    EXPECT_EQ(spool_commit(out), -1);
    EXPECT_FALSE(exists(t / "out"));
    // A log that fails as its block goes out fails what is copied from it.
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    ASSERT_GE(dup2(full, log.file.fd), 0);
    close(full);
    spool_put(log, "more");
    Spool again;
    ASSERT_EQ(spool_open(again, t / "again"), 0);
    spool_copy(again, log, 0, 10);
    EXPECT_EQ(log.err, ENOSPC);
    EXPECT_EQ(again.err, ENOSPC);
}

TEST(Spool, OneThatCannotBeCreatedTakesWritesAndFailsAtTheEnd) {
    TempDir t;
    Spool s;
    errno = 0;
    EXPECT_EQ(spool_open(s, t / "gone/out"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(s.err, ENOENT);
    spool_put(s, pattern(2 * spool_block, 1));
    EXPECT_TRUE(put_doubled(s, "abc"));
    EXPECT_TRUE(spool_read(s, 0, 10).empty());
    EXPECT_EQ(spool_commit(s), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(list_dir(t.path).empty());
}

TEST(Spool, AbandonedLeavesTheTargetAsItWas) {
    TempDir t;
    write_file(t / "out", "old");
    {
        Spool s;
        ASSERT_EQ(spool_open(s, t / "out"), 0);
        spool_put(s, pattern(2 * spool_block, 2));
        spool_abandon(s);
        EXPECT_EQ(read_file(t / "out"), "old");
        Spool dropped; // one never committed goes with its scope
        ASSERT_EQ(spool_open(dropped, t / "out"), 0);
        spool_put(dropped, pattern(2 * spool_block, 2));
    }
    EXPECT_EQ(read_file(t / "out"), "old");
    EXPECT_EQ(list_dir(t.path), std::vector<std::string>{"out"});
}

} // namespace
