// order_listing on listings made by hand: a table of --first and --last
// cases with the order written out, then random listings and patterns
// against the rule itself, asked of each entry and each directory above it.
#include "exclude.hpp"
#include "listing.hpp"
#include "order.hpp"
#include "walk.hpp"

#include <algorithm>
#include <cstdint>
#include <dirent.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

// A listing of `paths`, in the order given: "d/f.js" a file in d/, "x.js/"
// a directory listed as an entry (a walk that does not descend), "d/!" the
// entry that stands for the directory d/ that could not be walked.
Listing listing_of(const std::vector<std::string> &paths) {
    Listing l;
    l.dirs.push_back({"", 1, 1});
    const auto dir_at = [&l](const std::string &path) {
        for (std::uint32_t i = 0; i < l.dirs.size(); ++i) {
            if (l.dirs[i].path == path) {
                return i;
            }
        }
        l.dirs.push_back({path, 1, l.dirs.size() + 1});
        return static_cast<std::uint32_t>(l.dirs.size() - 1);
    };
    for (const std::string &p : paths) {
        if (p.size() > 1 && p.compare(p.size() - 2, 2, "/!") == 0) {
            const std::uint32_t d = dir_at(p.substr(0, p.size() - 1));
            l.dirs[d].err = EACCES;
            l.entries.push_back({0, 0, d, 0, dir_failed});
            continue;
        }
        const bool is_dir = p.back() == '/';
        const std::string path = is_dir ? p.substr(0, p.size() - 1) : p;
        const std::size_t slash = path.rfind('/');
        const std::uint32_t d = dir_at(slash == std::string::npos ? "" : path.substr(0, slash + 1));
        const std::string name = path.substr(slash + 1);
        l.entries.push_back({static_cast<ino_t>(l.entries.size() + 100),
                             static_cast<std::uint32_t>(l.names.size()), d,
                             static_cast<std::uint16_t>(name.size()),
                             static_cast<unsigned char>(is_dir ? DT_DIR : DT_REG)});
        l.names.append(name).push_back('\0');
    }
    return l;
}

// The listing's entries in the form listing_of takes.
std::vector<std::string> paths_of(const Listing &l) {
    std::vector<std::string> out;
    std::string scratch;
    for (const ListedEntry &e : l.entries) {
        if (e.type == dir_failed) {
            out.push_back(l.dirs[e.dir].path + "!");
        } else {
            out.emplace_back(entry_path(l, e, scratch));
            out.back() += e.type == DT_DIR ? "/" : "";
        }
    }
    return out;
}

std::vector<ExcludePattern> parsed(const std::vector<std::string> &lines) {
    std::vector<ExcludePattern> out;
    for (const std::string &line : lines) {
        out.push_back(pattern_parse(line, false));
    }
    return out;
}

// --first's patterns, then --last's.
std::vector<std::string> reordered(const std::vector<std::string> &listing,
                                   const std::vector<std::string> &first,
                                   const std::vector<std::string> &last) {
    std::vector<std::string> lines(first);
    lines.insert(lines.end(), last.begin(), last.end());
    Listing l = listing_of(listing);
    order_listing(parsed(lines), first.size(), l);
    return paths_of(l);
}

struct Case {
    const char *what;
    std::vector<std::string> listing;
    std::vector<std::string> first;
    std::vector<std::string> last;
    std::vector<std::string> want;
};

const std::vector<std::string> tree{
    "a.js",         "b.js",     "lib/a.js",    "lib/deep/a.js", "lib/deep/z.min.js",
    "lib/x.min.js", "main.js",  "vendor/a.js", "vendor/b/c.js", "vendor/jq.min.js",
    "x/lib/a.js",   "z.test.js"};

TEST(Order, EachEntryGoesWithTheFirstPatternThatTakesItOrADirectoryAboveIt) {
    const std::vector<Case> cases{
        {"no pattern matches: byte order", tree, {"nothing.js"}, {"none/"}, tree},
        {"a file first",
         tree,
         {"main.js"},
         {},
         {"main.js", "a.js", "b.js", "lib/a.js", "lib/deep/a.js", "lib/deep/z.min.js",
          "lib/x.min.js", "vendor/a.js", "vendor/b/c.js", "vendor/jq.min.js", "x/lib/a.js",
          "z.test.js"}},
        {"a directory first takes everything below it, in byte order",
         tree,
         {"vendor/"},
         {},
         {"vendor/a.js", "vendor/b/c.js", "vendor/jq.min.js", "a.js", "b.js", "lib/a.js",
          "lib/deep/a.js", "lib/deep/z.min.js", "lib/x.min.js", "main.js", "x/lib/a.js",
          "z.test.js"}},
        {"groups stand in the patterns' order, not the bytes'",
         tree,
         {"z.test.js", "vendor/b/", "b.js"},
         {},
         {"z.test.js", "vendor/b/c.js", "b.js", "a.js", "lib/a.js", "lib/deep/a.js",
          "lib/deep/z.min.js", "lib/x.min.js", "main.js", "vendor/a.js", "vendor/jq.min.js",
          "x/lib/a.js"}},
        {"a name pattern before a directory pattern takes the names below it",
         tree,
         {"*.min.js", "vendor/"},
         {},
         {"lib/deep/z.min.js", "lib/x.min.js", "vendor/jq.min.js", "vendor/a.js", "vendor/b/c.js",
          "a.js", "b.js", "lib/a.js", "lib/deep/a.js", "main.js", "x/lib/a.js", "z.test.js"}},
        {"a directory pattern before a name pattern keeps its names",
         tree,
         {"vendor/", "*.min.js"},
         {},
         {"vendor/a.js", "vendor/b/c.js", "vendor/jq.min.js", "lib/deep/z.min.js", "lib/x.min.js",
          "a.js", "b.js", "lib/a.js", "lib/deep/a.js", "main.js", "x/lib/a.js", "z.test.js"}},
        {"last, in the patterns' order",
         tree,
         {},
         {"lib/", "a.js"},
         {"b.js", "main.js", "vendor/b/c.js", "vendor/jq.min.js", "z.test.js", "lib/a.js",
          "lib/deep/a.js", "lib/deep/z.min.js", "lib/x.min.js", "x/lib/a.js", "a.js",
          "vendor/a.js"}},
        {"first and last together; --first wins an entry both take",
         tree,
         {"main.js", "lib/deep/"},
         {"*.min.js", "*.test.js", "main.js"},
         {"main.js", "lib/deep/a.js", "lib/deep/z.min.js", "a.js", "b.js", "lib/a.js",
          "vendor/a.js", "vendor/b/c.js", "x/lib/a.js", "lib/x.min.js", "vendor/jq.min.js",
          "z.test.js"}},
        {"a pattern with a slash is anchored at the top",
         tree,
         {"lib/a.js", "/a.js"},
         {"lib/*.js"},
         {"lib/a.js", "a.js", "b.js", "lib/deep/a.js", "lib/deep/z.min.js", "main.js",
          "vendor/a.js", "vendor/b/c.js", "vendor/jq.min.js", "x/lib/a.js", "z.test.js",
          "lib/x.min.js"}},
        {"a directory's name matches at any depth unless anchored",
         tree,
         {"/lib/"},
         {"lib/"},
         {"lib/a.js", "lib/deep/a.js", "lib/deep/z.min.js", "lib/x.min.js", "a.js", "b.js",
          "main.js", "vendor/a.js", "vendor/b/c.js", "vendor/jq.min.js", "z.test.js",
          "x/lib/a.js"}},
        {"anchored globs over several levels",
         tree,
         {"/*/deep/*.js", "**/b/*.js"},
         {"/v*/*.min.js"},
         {"lib/deep/a.js", "lib/deep/z.min.js", "vendor/b/c.js", "a.js", "b.js", "lib/a.js",
          "lib/x.min.js", "main.js", "vendor/a.js", "x/lib/a.js", "z.test.js", "vendor/jq.min.js"}},
        {"an anchored pattern whose start the directory rules out, beside one it does not",
         {"ab.js", "abc/d.js", "abd/d.js", "b/abc/d.js"},
         {"/abc/*.js"},
         {"/ab*"},
         {"abc/d.js", "b/abc/d.js", "ab.js", "abd/d.js"}},
        {"a pattern of directories takes a directory listed as an entry, not a file",
         {"a.js", "lib.js/", "x/lib.js"},
         {"lib.js/"},
         {},
         {"lib.js/", "a.js", "x/lib.js"}},
        {"a directory that could not be walked goes with its own path",
         {"a.js", "locked/!", "open/b.js", "open/shut/!"},
         {"shut/", "/locked/"},
         {"open/"},
         {"open/shut/!", "locked/!", "a.js", "open/b.js"}},
        {"a leading ! is a plain byte",
         {"!x.js", "a.js", "x.js"},
         {},
         {"!x.js"},
         {"a.js", "x.js", "!x.js"}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(reordered(c.listing, c.first, c.last), c.want) << c.what;
    }
}

// ---- Random listings, against the rule asked of every level ----

// The group the rule gives `path` (as listing_of takes it): the first
// pattern that matches it or one of the directories above it.
std::size_t group_by_rule(const std::vector<ExcludePattern> &order, const std::string &path) {
    const bool failed = path.size() > 1 && path.compare(path.size() - 2, 2, "/!") == 0;
    const bool dir_entry = !failed && path.back() == '/';
    const std::string whole =
        failed || dir_entry ? path.substr(0, path.size() - (failed ? 2 : 1)) : path;
    for (std::size_t i = 0; i < order.size(); ++i) {
        for (std::size_t at = 0; at <= whole.size(); at = whole.find('/', at) + 1) {
            const std::size_t end = std::min(whole.find('/', at), whole.size());
            const std::string prefix = whole.substr(0, end);
            const bool is_dir = end < whole.size() || failed || dir_entry;
            if (pattern_matches(order[i], prefix, prefix.substr(at), is_dir)) {
                return i;
            }
            if (end == whole.size()) {
                break;
            }
        }
    }
    return order.size();
}

TEST(Order, RandomListingsFollowTheRuleAndKeepByteOrderWithinEachGroup) {
    const char *const parts[] = {"a", "ab", "abc", "b", "lib", "x.js", "min", "v1"};
    const std::vector<std::string> pool{
        "a",     "ab/",  "/a/",     "lib/",    "/lib/*.js",    "*.min.js",
        "**/b/", "/ab*", "a*/x.js", "x.js",    "/abc/**/x.js", "v?/",
        "[ab]/", "/b",   "**/x.js", "lib/ab/", "*.js/",        "abc/"};
    std::mt19937 rng(20240611);
    const auto pick = [&rng](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> listing;
        for (std::size_t n = 1 + pick(30); n > 0; --n) {
            std::string path;
            for (std::size_t depth = pick(4); depth > 0; --depth) {
                path += std::string(parts[pick(8)]) + "/";
            }
            const std::size_t kind = pick(10);
            path += kind == 0 ? "!" : std::string(parts[pick(8)]) + (kind == 1 ? ".js/" : ".js");
            if (kind == 0 && path == "!") {
                continue; // the source directory itself is never a failed entry
            }
            listing.push_back(path);
        }
        std::sort(listing.begin(), listing.end());
        listing.erase(std::unique(listing.begin(), listing.end()), listing.end());
        std::vector<std::string> lines;
        for (std::size_t n = pick(5); n > 0; --n) {
            lines.push_back(pool[pick(pool.size())]);
        }
        const std::size_t first_count = lines.empty() ? 0 : pick(lines.size() + 1);
        const std::vector<ExcludePattern> order = parsed(lines);
        // Groups: --first's patterns, then what none takes, then --last's.
        std::vector<std::pair<std::size_t, std::string>> keyed;
        for (const std::string &path : listing) {
            const std::size_t i = group_by_rule(order, path);
            keyed.emplace_back(i == order.size() ? first_count : i < first_count ? i : i + 1, path);
        }
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        std::vector<std::string> want;
        for (const auto &k : keyed) {
            want.push_back(k.second);
        }
        Listing l = listing_of(listing);
        order_listing(order, first_count, l);
        ASSERT_EQ(paths_of(l), want) << "round " << round;
    }
}

} // namespace
