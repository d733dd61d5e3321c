// Which stretches of the last bundle a rebuild keeps for the entries of its
// listing (stretches_kept), on listings made by hand: each case is one way a
// wrong stretch would get into the bundle.
#include "rebuild.hpp"
#include "walk.hpp"

#include <cctype>
#include <dirent.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// An entry as a test writes it: its path below the source directory, its
// inode and its type.
struct Listed {
    std::string path;
    ino_t ino;
    unsigned char type = DT_REG;
};

// The listing of `entries`, in the order given; a dir_failed entry's path
// is its directory's, ending in "/".
std::shared_ptr<Listing> listing_of(const std::vector<Listed> &entries) {
    auto l = std::make_shared<Listing>();
    l->dirs.push_back(ListedDir{});
    const auto dir_index = [&](const std::string &dir) {
        for (std::size_t d = 0; d < l->dirs.size(); ++d) {
            if (l->dirs[d].path == dir) {
                return static_cast<std::uint32_t>(d);
            }
        }
        l->dirs.push_back(ListedDir{dir, 0, 0, 0, UINT32_MAX});
        return static_cast<std::uint32_t>(l->dirs.size() - 1);
    };
    for (const Listed &e : entries) {
        const bool failed = e.type == dir_failed;
        const std::size_t slash = failed ? e.path.size() - 1 : e.path.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : e.path.substr(0, slash + 1);
        const std::string name = failed ? "" : e.path.substr(dir.size());
        const std::uint32_t d = dir_index(dir);
        if (failed) {
            l->dirs[d].err = 13;
        }
        l->entries.push_back(ListedEntry{e.ino, static_cast<std::uint32_t>(l->names.size()), d,
                                         static_cast<std::uint16_t>(name.size()), e.type});
        l->names.append(name).push_back('\0');
    }
    return l;
}

// The last build: `entries`, each regular file's stretch at 100 times its
// place, with its length its place.
LastBuild last_of(const std::vector<Listed> &entries) {
    LastBuild last;
    last.listing = listing_of(entries);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Stretch s;
        if (entries[i].type == DT_REG) {
            s.at = static_cast<off_t>(100 * i);
            s.len = static_cast<off_t>(i + 1);
        }
        last.stretches.push_back(s);
    }
    return last;
}

// Where each stretch kept starts; -1 for none.
std::vector<off_t> starts(const std::vector<Stretch> &kept) {
    std::vector<off_t> out;
    out.reserve(kept.size());
    for (const Stretch &s : kept) {
        out.push_back(s.at);
    }
    return out;
}

// The last build's tree.
std::vector<Listed> tree() {
    return {{"a.js", 11}, {"b.js", 12}, {"lib/a.js", 21}, {"lib/c.js", 22}, {"z.js", 13}};
}

struct Case {
    const char *what;
    std::vector<Listed> now; // empty: the last listing itself
    std::vector<std::string> edited;
    bool path_order;
    std::vector<off_t> want;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.what; }

class StretchesKept : public ::testing::TestWithParam<Case> {};

TEST_P(StretchesKept, KeepsOnlyTheSameFilesUnedited) {
    const Case &c = GetParam();
    const LastBuild last = last_of(tree());
    Changes changes;
    changes.full = false;
    changes.edited = c.edited;
    const std::shared_ptr<Listing> now = c.now.empty() ? last.listing : listing_of(c.now);
    const std::vector<Stretch> kept = stretches_kept(last, *now, changes, c.path_order);
    ASSERT_EQ(kept.size(), now->entries.size());
    EXPECT_EQ(starts(kept), c.want);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (kept[i].at >= 0) {
            EXPECT_EQ(kept[i].len, kept[i].at / 100 + 1)
                << i; // the whole stretch, not a neighbour's
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rebuild, StretchesKept,
    ::testing::Values(
        Case{"the same listing", {}, {}, true, {0, 100, 200, 300, 400}},
        Case{"the same listing, one edited", {}, {"b.js"}, true, {0, -1, 200, 300, 400}},
        // Only lib/a.js was written: a.js, of the same name, keeps its stretch.
        Case{"an edited name that another directory holds too",
             {},
             {"lib/a.js"},
             true,
             {0, 100, -1, 300, 400}},
        Case{"another listing in path order, a file gone and one come",
             {{"a.js", 11}, {"aa.js", 14}, {"lib/a.js", 21}, {"lib/c.js", 22}, {"z.js", 13}},
             {},
             true,
             {0, -1, 200, 300, 400}},
        Case{"another listing in path order, a new directory first",
             {{"0/x.js", 31}, {"a.js", 11}, {"b.js", 12}, {"lib/c.js", 22}, {"z.js", 13}},
             {},
             true,
             {-1, 0, 100, 300, 400}},
        // --first lib/ and --last a.js: the order of the paths is not the
        // listing's, and each is found by its path.
        Case{"by path, reordered by --first and --last",
             {{"lib/a.js", 21}, {"lib/c.js", 22}, {"b.js", 12}, {"z.js", 13}, {"a.js", 11}},
             {"z.js"},
             false,
             {200, 300, 100, -1, 0}},
        Case{"an entry whose inode changed, in path order",
             {{"a.js", 11}, {"b.js", 99}, {"lib/a.js", 21}, {"lib/c.js", 22}, {"z.js", 13}},
             {},
             true,
             {0, -1, 200, 300, 400}},
        Case{"an entry whose inode changed, by path",
             {{"lib/c.js", 98}, {"a.js", 11}, {"b.js", 12}, {"lib/a.js", 21}, {"z.js", 13}},
             {},
             false,
             {-1, 0, 100, 200, 400}},
        Case{"an entry that is no regular file now",
             {{"a.js", 11, DT_LNK}, {"b.js", 12}, {"lib/a.js", 21}, {"lib/c.js", 22}, {"z.js", 13}},
             {},
             true,
             {-1, 100, 200, 300, 400}},
        // The directory that failed stands at its place with no path of its
        // own: the entries after it still meet their own.
        Case{"a directory entry that failed",
             {{"a.js", 11}, {"b.js", 12}, {"lib/", 0, dir_failed}, {"z.js", 13}},
             {},
             true,
             {0, 100, -1, 400}},
        Case{"a directory entry that failed, by path",
             {{"z.js", 13}, {"lib/", 0, dir_failed}, {"a.js", 11}},
             {},
             false,
             {400, -1, 0}}),
    [](const ::testing::TestParamInfo<Case> &info) {
        std::string name;
        for (const char *p = info.param.what; *p != '\0'; ++p) {
            name.push_back(std::isalnum(static_cast<unsigned char>(*p)) != 0 ? *p : '_');
        }
        return name;
    });

// A directory that failed in the last build stands in its listing too: the
// entries of the new listing after it are still matched.
TEST(StretchesKeptFailedBefore, EntriesAfterALastFailedDirectoryAreMatched) {
    LastBuild last = last_of({{"a.js", 11}, {"lib/", 0, dir_failed}, {"z.js", 13}});
    const std::shared_ptr<Listing> now = listing_of({{"a.js", 11}, {"lib/c.js", 22}, {"z.js", 13}});
    Changes changes;
    changes.full = false;
    EXPECT_EQ(starts(stretches_kept(last, *now, changes, true)), (std::vector<off_t>{0, -1, 200}));
}

} // namespace
