// The one selection that the walk and the watch ask of each entry.
#include "selection.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

// Rows run against one flat and one tree selection made from the same extension and patterns, so a
// differing answer for the same entry comes from the tree flag alone: the directory lib is no in
// flat and walked in tree.
TEST(Selection, EntriesByNameTypePatternAndIdentity) {
    // The patterns take three forms: a wildcard on the name, a trailing slash, and a path with a
    // slash inside. The last is held against dir plus name, so old.js is excluded in lib/ but is
    // an input at the top.
    const std::vector<const char *> patterns{"*.test.js", "gen.js/", "lib/old.js"};
    const Selection flat = selection_make(".js", patterns, false);
    const Selection tree = selection_make(".js", patterns, true);
    // Device and inode must both match: {7, 99} is refused while {8, 99} is an input. A directory
    // with the same pair is still walked.
    const FileIds never{{7, 99}}; // the depfile
    struct Case {
        const Selection *s;
        const char *dir;
        const char *name;
        bool is_dir;
        dev_t dev;
        ino_t ino;
        Selected want;
    };
    const Case cases[] = {
        {&flat, "", "a.js", false, 7, 1, Selected::input},
        {&flat, "", ".js", false, 7, 1, Selected::input}, // the extension alone
        {&flat, "", "a.js.map", false, 7, 1, Selected::no},
        {&flat, "", "a.JS", false, 7, 1, Selected::no},
        {&flat, "", "js", false, 7, 1, Selected::no},
        {&flat, "", "x.js", true, 7, 1, Selected::input}, // listed as a file is
        {&flat, "", "lib", true, 7, 1, Selected::no},
        {&flat, "", "a.test.js", false, 7, 1, Selected::excluded},
        {&flat, "", "gen.js", true, 7, 1, Selected::excluded},
        {&flat, "", "gen.js", false, 7, 1, Selected::input}, // the pattern is for directories
        {&flat, "", "deps.js", false, 7, 99, Selected::no},
        {&flat, "", "deps.js", false, 8, 99, Selected::input}, // another device's
        {&tree, "", "lib", true, 7, 1, Selected::walked},
        {&tree, "", "x.js", true, 7, 1, Selected::walked},
        {&tree, "lib/", "gen.js", true, 7, 1, Selected::excluded},
        {&tree, "lib/", "old.js", false, 7, 1, Selected::excluded}, // by its whole path
        {&tree, "", "old.js", false, 7, 1, Selected::input},
        {&tree, "lib/", "a.test.js", false, 7, 1, Selected::excluded},
        {&tree, "lib/", "notes.txt", false, 7, 1, Selected::no},
        {&tree, "lib/", "deps.js", false, 7, 99, Selected::no},
        {&tree, "lib/", "deps.js", true, 7, 99, Selected::walked},
    };
    // One scratch serves the cases in turn, so an answer that leaned on what an earlier entry left
    // behind would show here.
    SelectScratch scratch;
    for (const Case &c : cases) {
        const Entry e{c.dir, c.name, c.is_dir, c.dev, c.ino};
        EXPECT_EQ(select_entry(*c.s, never, e, scratch), c.want)
            << (c.s == &flat ? "flat " : "tree ") << c.dir << c.name << (c.is_dir ? "/" : "");
    }
}

// What a directory that gives no type must be asked for.
TEST(Selection, TypeMattersOnlyWhereTheAnswerDependsOnIt) {
    // A flat selection takes a matching directory as an input just as it does a file, and this
    // pattern has no trailing slash, so the type cannot change the answer.
    const Selection plain = selection_make(".js", {"*.test.js"}, false);
    const Selection dirs = selection_make(".js", {"gen.js/"}, false);
    const Selection tree = selection_make(".js", std::vector<const char *>{}, true);
    EXPECT_FALSE(type_matters(plain, "a.js"));
    // The name a.js does not match gen.js/, yet the answer is true: one directory-only pattern is
    // enough for a name with the right extension.
    EXPECT_TRUE(type_matters(dirs, "a.js"));
    EXPECT_FALSE(type_matters(dirs, "a.txt"));
    // In a tree a directory is walked whatever its name, so even a name without the extension
    // needs its type.
    EXPECT_TRUE(type_matters(tree, "a.txt"));
}

} // namespace
