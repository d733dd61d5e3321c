// walk_tree_again on real trees: after each change, its listing against a
// fresh walk_tree over the changed tree, and which directories it opened;
// then long sequences of changes, each walk taking the one before it as its
// last listing, as a watch does.
#include "fd_io.hpp"
#include "listing.hpp"
#include "selection.hpp"
#include "test_support.hpp"
#include "walk.hpp"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <random>
#include <set>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

using namespace testing_support;

namespace {

void remove_tree(const std::string &path) {
    if (is_dir(path)) {
        for (const std::string &name : list_dir(path)) {
            remove_tree(path + "/" + name);
        }
        ASSERT_EQ(rmdir(path.c_str()), 0) << path;
    } else {
        ASSERT_EQ(unlink(path.c_str()), 0) << path;
    }
}

void rename_to(const std::string &from, const std::string &to) {
    ASSERT_EQ(std::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
}

// What a listing says of an entry, and of a directory, in the terms that a
// rebuild relies on; the directories' table is in the order they were met,
// which the threads decide, so it is compared by path.
using EntrySeen = std::tuple<std::string, int, ino_t>;
using DirSeenAs = std::tuple<std::string, dev_t, ino_t, int>;

std::vector<EntrySeen> entries_of(const Listing &l) {
    std::vector<EntrySeen> out;
    std::string scratch;
    for (const ListedEntry &e : l.entries) {
        out.emplace_back(std::string(entry_path(l, e, scratch)), e.type, e.ino);
    }
    return out;
}

std::vector<DirSeenAs> dirs_of(const Listing &l) {
    std::vector<DirSeenAs> out;
    for (const ListedDir &d : l.dirs) {
        out.emplace_back(d.path, d.dev, d.ino, d.err);
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool listed(const Listing &l, const std::string &path) {
    const auto entries = entries_of(l);
    return std::any_of(entries.begin(), entries.end(),
                       [&path](const EntrySeen &e) { return std::get<0>(e) == path; });
}

// The directories a walk told of: those it opened.
struct Told {
    std::mutex m; // listers tell from their own threads
    std::set<std::string> paths;
    DirSeen fn = [this](std::string_view path, const struct stat &) {
        const std::lock_guard<std::mutex> lock(m);
        paths.emplace(path);
    };
};

int walk_fresh(const std::string &dir, const Selection &sel, Listing &out) {
    const Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.fd < 0 ? -1 : walk_tree(fd.fd, (dir + "/").c_str(), sel, nullptr, out);
}

int walk_again(const std::string &dir, const Selection &sel, const Listing &last,
               const std::vector<std::string> &changed, Told *told, Listing &out) {
    const Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const DirSeen *seen = told == nullptr ? nullptr : &told->fn;
    return fd.fd < 0 ? -1
                     : walk_tree_again(fd.fd, (dir + "/").c_str(), sel, seen, last, changed, out);
}

void expect_same(const Listing &again, const Listing &fresh, const std::string &what) {
    EXPECT_EQ(entries_of(again), entries_of(fresh)) << what;
    EXPECT_EQ(dirs_of(again), dirs_of(fresh)) << what;
}

// The tree every case starts from; build/ and *.skip.js are excluded.
void make_tree(const TempDir &t) {
    for (const char *f : {"a.js", "b.txt", "lib/x.js", "lib/y.js", "lib/deep/z.js", "app/m.js",
                          "app/views/v.js", "build/out.js", "c.skip.js"}) {
        put(t / ("src/" + std::string(f)), std::string(f) + "\n");
    }
}

Selection tree_selection(bool descend = true) {
    return selection_make(".js", std::vector<const char *>{"build/", "*.skip.js"}, descend);
}

struct Change {
    const char *what;
    std::function<void(const TempDir &)> apply;
    std::vector<std::string> changed;  // the directories whose names changed
    std::set<std::string> opened;      // what the walk must list anew, no more
    std::vector<std::string> absent{}; // paths a fresh walk lists and this one must not
};

// A directory now at `path` that is not the one there before: made beside
// it and renamed over it, the old one kept outside the tree so that its
// inode cannot be handed to the new one.
void replace_dir(const TempDir &t, const std::string &path, const std::vector<std::string> &files) {
    const std::string fresh = t / ("src/" + path + ".new");
    for (const std::string &f : files) {
        put(fresh + "/" + f, "new " + f + "\n");
    }
    struct stat st {};
    ASSERT_EQ(stat((t / ("src/" + path)).c_str(), &st), 0);
    mkdir((t / "attic").c_str(), 0755);
    rename_to(t / ("src/" + path), t / ("attic/" + std::to_string(st.st_ino)));
    rename_to(fresh, t / ("src/" + path));
}

const std::vector<Change> &changes() {
    static const std::vector<Change> table{
        {"a file added in a named directory",
         [](const TempDir &t) { put(t / "src/lib/n.js", "n\n"); },
         {"lib/"},
         {"lib/"}},
        {"a file removed in a named directory",
         [](const TempDir &t) { ASSERT_EQ(unlink((t / "src/lib/y.js").c_str()), 0); },
         {"lib/"},
         {"lib/"}},
        {"a file added at the top",
         [](const TempDir &t) { put(t / "src/0.js", "0\n"); },
         {""},
         {""}},
        {"a directory added with a subtree",
         [](const TempDir &t) {
             put(t / "src/new/a.js", "a\n");
             put(t / "src/new/sub/b.js", "b\n");
             put(t / "src/new/sub/deeper/c.js", "c\n");
         },
         {""},
         {"", "new/", "new/sub/", "new/sub/deeper/"}},
        {"a directory added below one not at the top",
         [](const TempDir &t) { put(t / "src/lib/more/q.js", "q\n"); },
         {"lib/"},
         {"lib/", "lib/more/"}},
        {"a directory removed with its subtree",
         [](const TempDir &t) { remove_tree(t / "src/app"); },
         {""},
         {""}},
        {"a directory renamed",
         [](const TempDir &t) { rename_to(t / "src/app", t / "src/zapp"); },
         {""},
         {"", "zapp/", "zapp/views/"}},
        {"two directories swap their paths",
         [](const TempDir &t) {
             rename_to(t / "src/lib", t / "src/tmp");
             rename_to(t / "src/app", t / "src/lib");
             rename_to(t / "src/tmp", t / "src/app");
         },
         {""},
         {"", "app/", "app/deep/", "lib/", "lib/views/"}},
        {"a directory replaced at its path, its parent named",
         [](const TempDir &t) {
             replace_dir(t, "lib", {"x.js", "deep/w.js", "other/o.js"});
         },
         {""},
         {"", "lib/", "lib/deep/", "lib/other/"}},
        {"a directory below the top replaced at its path",
         [](const TempDir &t) {
             replace_dir(t, "lib/deep", {"z.js", "two.js"});
         },
         {"lib/"},
         {"lib/", "lib/deep/"}},
        {"a file becomes a directory of its name",
         [](const TempDir &t) {
             ASSERT_EQ(unlink((t / "src/lib/x.js").c_str()), 0);
             put(t / "src/lib/x.js/in.js", "in\n");
         },
         {"lib/"},
         {"lib/", "lib/x.js/"}},
        {"a directory becomes a file",
         [](const TempDir &t) {
             remove_tree(t / "src/app/views");
             put(t / "src/app/views", "not a source\n");
             put(t / "src/app/views.js", "views\n");
         },
         {"app/"},
         {"app/"}},
        {"excluded names come in a named directory",
         [](const TempDir &t) {
             put(t / "src/lib/c.skip.js", "skipped\n");
             put(t / "src/lib/build/b.js", "built\n");
         },
         {"lib/"},
         {"lib/"}},
        {"nothing named: every directory from the last listing", [](const TempDir &) {}, {}, {}},
        // The contract: names that come in a directory not named are not
        // looked for; the watch names every directory where one did.
        {"a file added in a directory not named",
         [](const TempDir &t) {
             put(t / "src/app/hidden.js", "hidden\n");
             put(t / "src/lib/n.js", "n\n");
         },
         {"lib/"},
         {"lib/"},
         {"app/hidden.js"}},
        {"a directory replaced, its parent not named",
         [](const TempDir &t) {
             replace_dir(t, "app", {"m.js", "gone.js"});
         },
         {},
         {},
         {"app/gone.js"}},
    };
    return table;
}

TEST(WalkAgain, ListsTheNamedDirectoriesAnewAndTakesTheRestFromTheLastListing) {
    for (const Change &c : changes()) {
        SCOPED_TRACE(c.what);
        TempDir t;
        make_tree(t);
        const Selection sel = tree_selection();
        Listing last;
        ASSERT_EQ(walk_fresh(t / "src", sel, last), 0);
        c.apply(t);
        Listing fresh;
        ASSERT_EQ(walk_fresh(t / "src", sel, fresh), 0);
        Told told;
        Listing again;
        ASSERT_EQ(walk_again(t / "src", sel, last, c.changed, &told, again), 0);
        EXPECT_EQ(told.paths, c.opened);
        if (c.absent.empty()) {
            expect_same(again, fresh, c.what);
            continue;
        }
        for (const std::string &path : c.absent) {
            EXPECT_TRUE(listed(fresh, path)) << path;
            EXPECT_FALSE(listed(again, path)) << path;
        }
        // What was not looked at is as the last listing had it; the named
        // directories as they are now.
        std::vector<EntrySeen> want;
        for (const EntrySeen &e : entries_of(fresh)) {
            if (std::find(c.absent.begin(), c.absent.end(), std::get<0>(e)) == c.absent.end()) {
                want.push_back(e);
            }
        }
        if (c.changed.empty()) {
            want = entries_of(last);
        }
        EXPECT_EQ(entries_of(again), want);
    }
}

// A walk that does not descend has one directory, which it always lists.
TEST(WalkAgain, AFlatWalkListsItsDirectoryWhateverIsNamed) {
    TempDir t;
    make_tree(t);
    const Selection sel = tree_selection(false);
    Listing last;
    ASSERT_EQ(walk_fresh(t / "src", sel, last), 0);
    put(t / "src/0.js", "0\n");
    ASSERT_EQ(unlink((t / "src/a.js").c_str()), 0);
    Listing fresh;
    ASSERT_EQ(walk_fresh(t / "src", sel, fresh), 0);
    Told told;
    Listing again;
    ASSERT_EQ(walk_again(t / "src", sel, last, {}, &told, again), 0);
    EXPECT_EQ(told.paths, std::set<std::string>{""});
    expect_same(again, fresh, "flat");
    EXPECT_TRUE(listed(again, "0.js"));
}

// ---- Sequences, each walk's listing the next one's last ----

struct Tree {
    const TempDir &t;
    std::mt19937 rng;
    int serial = 0;
    std::vector<std::string> changed;

    std::string src(const std::string &rel) const { return t / ("src/" + rel); }
    std::size_t pick(std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    }
    void name_changed(const std::string &dir) {
        if (std::find(changed.begin(), changed.end(), dir) == changed.end()) {
            changed.push_back(dir);
        }
    }
};

// Every directory of the tree below `rel` ("" or ending in "/"), and every
// other entry, by path below src/; the attic is outside.
void scan(const Tree &tr, const std::string &rel, std::vector<std::string> &dirs,
          std::vector<std::string> &files) {
    dirs.push_back(rel);
    for (const std::string &name : list_dir(tr.src(rel))) {
        if (is_dir(tr.src(rel + name))) {
            scan(tr, rel + name + "/", dirs, files);
        } else {
            files.push_back(rel + name);
        }
    }
}

std::string parent_of(const std::string &path) {
    const std::string trimmed = path.back() == '/' ? path.substr(0, path.size() - 1) : path;
    const std::size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? "" : trimmed.substr(0, slash + 1);
}

// One change of the tree at random, naming the directories whose names it
// changed as the watch would.
void random_change(Tree &tr) {
    static const char *const stems[] = {"a", "a-", "a.", "a0", "b", "build", "c.skip", "m"};
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    scan(tr, "", dirs, files);
    const std::string dir = dirs[tr.pick(dirs.size())];
    static const char *const exts[] = {".txt", ".skip.js", ".js", ".js", ".js"};
    const std::string name =
        std::string(stems[tr.pick(8)]) + std::to_string(tr.serial++) + exts[tr.pick(5)];
    // Now and then exactly an excluded directory's name.
    std::string sub = std::string(stems[tr.pick(8)]);
    sub += sub == "build" && !exists(tr.src(dir + sub)) ? "" : std::to_string(tr.serial);
    switch (tr.pick(6)) {
    case 0: // a file
        put(tr.src(dir + name), name);
        tr.name_changed(dir);
        break;
    case 1: // a directory with a little subtree
        put(tr.src(dir + sub + "/" + name), name);
        put(tr.src(dir + sub + "/in/" + name), name);
        tr.name_changed(dir);
        break;
    case 2: // a file goes
        if (!files.empty()) {
            const std::string f = files[tr.pick(files.size())];
            remove_tree(tr.src(f));
            tr.name_changed(parent_of(f));
        }
        break;
    case 3: // a directory goes
    case 4: // or is replaced by another at its path
        if (dir.empty()) {
            break;
        }
        if (tr.pick(2) == 0) {
            remove_tree(tr.src(dir));
        } else {
            replace_dir(tr.t, dir.substr(0, dir.size() - 1), {name, "in/" + name});
        }
        tr.name_changed(parent_of(dir));
        break;
    default: // a file renamed within the tree
        if (!files.empty()) {
            const std::string f = files[tr.pick(files.size())];
            rename_to(tr.src(f), tr.src(dir + name));
            tr.name_changed(parent_of(f));
            tr.name_changed(dir);
        }
        break;
    }
}

TEST(WalkAgain, SequencesOfChangesMatchAFreshWalkAfterEach) {
    for (const unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        TempDir t;
        make_tree(t);
        Tree tr{t, std::mt19937(seed), 0, {}};
        const Selection sel = tree_selection();
        Listing last;
        ASSERT_EQ(walk_fresh(t / "src", sel, last), 0);
        for (int step = 0; step < 40; ++step) {
            tr.changed.clear();
            const int changes = 1 + static_cast<int>(tr.pick(3));
            for (int k = 0; k < changes; ++k) {
                random_change(tr);
            }
            Listing fresh;
            ASSERT_EQ(walk_fresh(t / "src", sel, fresh), 0);
            Listing again;
            ASSERT_EQ(walk_again(t / "src", sel, last, tr.changed, nullptr, again), 0);
            expect_same(again, fresh, "step " + std::to_string(step));
            if (HasFailure()) {
                return;
            }
            last = std::move(again);
        }
    }
}

} // namespace
