// What the module takes from its host: the path a Windows host's system
// calls take for the path a user wrote, and the records of a listing.
#include "platform.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

struct PathCase {
    const char *written;
    bool windows;
    const char *called;
};

TEST(HostPath, WindowsPathsTakeTheWasiFormAndOthersStayAsWritten) {
    const PathCase cases[] = {
        {R"(C:\Users\x\src\)", true, "/c/Users/x/src/"},
        {"c:/a/b.js", true, "/c/a/b.js"},
        {R"(D:\)", true, "/d/"},
        {"Z:", true, "/z"},
        {"C:rel", true, "/c/rel"}, // from the drive's root
        {R"(src\sub\a.js)", true, "src/sub/a.js"},
        {R"(src\)", true, "src/"},
        {R"(..\up\a.js)", true, "../up/a.js"},
        {"/c/already", true, "/c/already"},
        {"1:/not-a-drive", true, "1:/not-a-drive"},
        {"", true, ""},
        {R"(C:\a\b)", false, R"(C:\a\b)"}, // a Linux or macOS name may hold both
        {R"(src\)", false, R"(src\)"},
    };
    for (const PathCase &c : cases) {
        const std::string once = host_path(c.written, c.windows);
        EXPECT_EQ(once, c.called) << c.written << (c.windows ? " on Windows" : " elsewhere");
        // The C library may call a wrapped call inside another: taken twice,
        // a path must not change again.
        EXPECT_EQ(host_path(once, c.windows), once) << c.written;
    }
}

TEST(HostPath, OnlySlashSeparatesOffWindows) {
    EXPECT_TRUE(is_separator('/'));
    EXPECT_FALSE(is_separator('\\'));
    EXPECT_EQ(last_separator(R"(dist/x\app.js)"), 4U);
    EXPECT_EQ(last_separator("app.js"), std::string_view::npos);
}

using Listed = std::vector<std::pair<std::string, unsigned char>>;

Listed listed(const std::string &records, std::size_t stop_after = SIZE_MAX) {
    Listed out;
    const int rc = host_each_entry(records.data(), records.size(), [&](const HostDirent &d) {
        EXPECT_EQ(d.d_ino, 0U) << "the host gives no inode";
        out.emplace_back(d.d_name, d.d_type);
        return out.size() == stop_after ? 1 : 0;
    });
    EXPECT_EQ(rc, out.size() == stop_after ? -1 : 0);
    return out;
}

TEST(HostListing, RecordsGiveEachNameWithItsType) {
    using namespace std::string_literals;
    const std::string records = "\1a.js\0"s + "\2sub\0"s + "\3link.js\0"s + "\4fifo\0"s +
                                "\0unknown\0"s + "\x07odd\0"s + "\1\xff\xfe.js\0"s;
    const Listed want{{"a.js", DT_REG},       {"sub", DT_DIR},         {"link.js", DT_LNK},
                      {"fifo", DT_UNKNOWN},   {"unknown", DT_UNKNOWN}, {"odd", DT_UNKNOWN},
                      {"\xff\xfe.js", DT_REG}};
    EXPECT_EQ(listed(records), want) << "other kinds, and numbers past them, are asked of a status";
    EXPECT_EQ(listed(records, 2), Listed(want.begin(), want.begin() + 2)) << "a take that stops";
    EXPECT_EQ(listed(""), Listed{});
    EXPECT_EQ(listed("\1a.js\0\1b.j"s), (Listed{{"a.js", DT_REG}}))
        << "a record cut short is never read past the buffer";
}

} // namespace
