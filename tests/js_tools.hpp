// Finding node (and other tools the tests compare with, such as git) and the
// test-only packages that `npm ci` installs in tests/js.
#pragma once

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace testing_support {

inline const std::string js_dir = MERVOLT_JS_DIR;

// The first executable `name` on $PATH, or "" when there is none.
inline std::string find_on_path(const std::string &name) {
    const char *path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t i = 0;
    while (i <= dirs.size()) {
        std::size_t j = dirs.find(':', i);
        j = j == std::string::npos ? dirs.size() : j;
        const std::string exe = dirs.substr(i, j - i) + "/" + name;
        if (j > i && access(exe.c_str(), X_OK) == 0) {
            return exe;
        }
        i = j + 1;
    }
    return "";
}

inline std::string find_node() { return find_on_path("node"); }

} // namespace testing_support

// CI installs node and the packages, so there a missing one is a failure;
// elsewhere the test says what it lacks and skips.
#define REQUIRE_JS(what, present)                                                                  \
    if (!(present)) {                                                                              \
        if (std::getenv("CI") != nullptr && *std::getenv("CI") != '\0') {                          \
            FAIL() << what << " is missing, though CI installs it";                                \
        }                                                                                          \
        GTEST_SKIP() << what << " is missing";                                                     \
    }
