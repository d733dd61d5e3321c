// The path a Windows host's system calls take for the path a user wrote.
#include "platform.hpp"

#include <gtest/gtest.h>
#include <string>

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

} // namespace
