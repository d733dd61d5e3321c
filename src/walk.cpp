// The walk: each directory is listed and sorted by whichever thread is free
// (the caller's among them), and once every one is in, their entries are
// put in order, depth first. Threads join only where more than one
// directory waits and the CPUs allow it; more join while listings are slow
// (a cold disk serves a deeper queue faster). A walk that does not descend
// lists its one directory straight into the listing, on the caller's thread.
#include "walk.hpp"

#include "fd_io.hpp"
#include "platform.hpp"
#include "reader_count.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::uint32_t none = UINT32_MAX;
constexpr std::size_t first_listers = 4;
// A listing this long means a disk, not a busy CPU, kept the lister.
constexpr auto slow_listing = std::chrono::microseconds(200);
constexpr std::size_t slow_per_lister = 4; // slow listings before another lister starts

// Where the entries of one directory are read from, and by what path below
// the source directory; `base` is the directory string, which that path
// follows where the directory is listed by path.
struct ReadDir {
    int fd;
    const char *base;      // cppcheck-suppress unusedStructMember ; read where the host lists
    std::string_view path; // "" or ending in "/"
    dev_t dev;
};

#if MERVOLT_LINUX
using DirEntry = dirent64;

constexpr std::size_t dents_words = std::size_t{4} << 10; // 32 KiB of directory entries a call

// What a lister reads directory entries into, kept from one directory to
// the next.
using ListBuffer = std::unique_ptr<std::uint64_t[]>;
ListBuffer list_buffer() { return std::make_unique_for_overwrite<std::uint64_t[]>(dents_words); }

// Calls `take` with each entry of the open directory but "." and "..",
// read into `buf`, until one returns nonzero. Returns 0, or -1 with errno
// set.
template <typename Take> int each_entry(const ReadDir &dir, ListBuffer &into, Take &&take) {
    const int fd = dir.fd;
    std::uint64_t *buf = into.get();
    for (;;) {
        const ssize_t n = getdents64(fd, buf, dents_words * sizeof *buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? -1 : 0;
        }
        const char *bytes = reinterpret_cast<const char *>(buf);
        for (ssize_t at = 0; at < n;) {
            const auto *d = reinterpret_cast<const dirent64 *>(bytes + at);
            at += d->d_reclen;
            const char *name = d->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
                continue; // "." or ".."
            }
            if (take(*d) != 0) {
                return -1;
            }
        }
    }
}

// Reading a directory by its descriptor goes from its first entry, whatever
// read it before.
int rewind_dir(int fd) { return lseek(fd, 0, SEEK_SET) == 0 ? 0 : -1; }

// The entry's inode, as its directory gives it.
ino_t entry_ino(const Selection & /*sel*/, const FileIds & /*never*/, int /*fd*/,
                const DirEntry &d) {
    return d.d_ino;
}

// The directory at `path` below the open directory `fd`, "" for that one.
int open_below(int fd, const char * /*base*/, const std::string &path, int flags) {
    return openat(fd, path.empty() ? "." : path.c_str(), flags);
}
#else
using DirEntry = HostDirent;

// The host's listing of a directory, kept from one directory to the next:
// room for a large one from the start, since a listing that does not fit is
// asked for again whole.
using ListBuffer = std::string;
ListBuffer list_buffer() { return std::string(std::size_t{1} << 20, '\0'); }

// WASI's own listing is slow, and missing on some hosts: the host lists the
// directory by its path, whole, each time.
template <typename Take> int each_entry(const ReadDir &dir, ListBuffer &listed, Take &&take) {
    std::string path(dir.base);
    path.append(dir.path);
    std::size_t len = 0;
    if (host_list_dir(path, listed, len) != 0) {
        return -1;
    }
    return host_each_entry(listed.data(), len, take);
}

int rewind_dir(int /*fd*/) { return 0; }

// The host's listing gives no inode: it is asked of the file system where
// a never-input could be told by it.
ino_t entry_ino(const Selection &sel, const FileIds &never, int fd, const DirEntry &d) {
    struct stat st {};
    if (never.empty() || !name_selected(d.d_name, sel.extension) ||
        fstatat(fd, d.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return 0;
    }
    return st.st_ino;
}

// node's WASI refuses "." below a descriptor: the source directory itself
// is opened again by its name.
int open_below(int fd, const char *base, const std::string &path, int flags) {
    return path.empty() ? open(base, flags) : openat(fd, path.c_str(), flags);
}
#endif

// A file to bundle or a directory to walk, in one directory.
struct DirItem {
    ino_t ino;
    std::uint32_t name;  // into DirItems::names
    std::uint32_t child; // a directory's index in the table, once it has one
    std::uint16_t name_len;
    unsigned char type;
    bool dir;
};

struct DirItems {
    std::string names; // back to back, zero-terminated
    std::vector<DirItem> items;
};

// What a thread lists with: kept from one directory to the next, so that
// each directory's items are held at their exact size once read.
struct Scratch {
    ListBuffer dents = list_buffer();
    DirItems read;
    SelectScratch sel;
    explicit Scratch(const Selection &s) : sel(select_scratch(s)) {}
};

// What the last build's listing says of each of its directories, for a
// walk that lists again only those whose names changed: read only.
struct Known {
    const Listing &last;
    const std::vector<std::string> &changed;
    std::unordered_map<std::string_view, std::uint32_t> by_path; // the directories walked whole
    std::vector<std::vector<std::uint32_t>> files;               // entries, by directory
    std::vector<std::vector<std::uint32_t>> subdirs;             // directories, by their parent
};

// Shared by the threads that list. `fd`, `sel`, `never`, `seen` and `known`
// are read only; `slow` is counted by all; everything else is guarded by `m`.
struct Walk {
    int fd;
    const char *source_dir;
    const Selection &sel;
    const FileIds never;
    const DirSeen *seen;
    const Known *known = nullptr;
    std::atomic<std::size_t> slow{0};
    ThreadMutex m;
    ThreadCondition cv;
    std::vector<ListedDir> dirs;
    std::vector<std::uint32_t> parents; // none for the source directory
    std::vector<std::unique_ptr<DirItems>> listed;
    std::vector<std::uint32_t> queue; // directories to list, the last first
    std::size_t busy = 0;             // being listed
    bool done = false;                // nothing queued and nothing being listed
    SelectScratch hits;               // the patterns that every lister has hit
    Walk(int f, const char *dir, const Selection &s, const DirSeen *d)
        : fd(f), source_dir(dir), sel(s), never(never_ids(s)), seen(d), hits(select_scratch(s)) {}
};

// Paths sort by their bytes, and a directory's path goes on with "/".
bool item_less(const char *names, const DirItem &a, const DirItem &b) {
    const std::size_t n = std::min(a.name_len, b.name_len);
    const int c = std::memcmp(names + a.name, names + b.name, n);
    if (c != 0) {
        return c < 0;
    }
    const auto next = [names, n](const DirItem &e) {
        if (e.name_len > n) {
            return static_cast<int>(static_cast<unsigned char>(names[e.name + n]));
        }
        return e.dir ? static_cast<int>('/') : -1;
    };
    return next(a) < next(b);
}

// What the entry `name` of the open directory `fd` is, as the file system
// tells it where the directory does not.
unsigned char asked_type(int fd, const char *name) {
    struct stat st {};
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return DT_UNKNOWN; // opening it will tell why
    }
    return static_cast<unsigned char>(IFTODT(st.st_mode));
}

// The type of the entry `d`, named `name`, of the open directory `fd`: asked
// of the file system where the directory does not say and the selection's
// answer depends on it.
unsigned char dirent_type(const Selection &sel, int fd, const DirEntry &d, std::string_view name) {
    if (d.d_type == DT_UNKNOWN && type_matters(sel, name)) {
        return asked_type(fd, d.d_name);
    }
    return d.d_type;
}

// Names are held back to back, each zero-terminated, and pointed into by a
// 32-bit offset.
int names_room(const std::string &names) {
    if (names.size() > UINT32_MAX - UINT16_MAX - 1) {
        errno = ENOMEM; // more names than an entry can point into
        return -1;
    }
    return 0;
}

int add_item(DirItems &out, const DirEntry &d, std::string_view name, unsigned char type) {
    if (names_room(out.names) != 0) {
        return -1;
    }
    out.items.push_back({d.d_ino, static_cast<std::uint32_t>(out.names.size()), none,
                         static_cast<std::uint16_t>(name.size()), type, type == DT_DIR});
    out.names.append(name.data(), name.size() + 1);
    return 0;
}

// Reads the open directory `dir` into `out`, sorted. Returns 0, or -1 with
// errno set.
int read_dir(const Walk &w, const ReadDir &dir, Scratch &scratch, DirItems &out) {
    DirItems &read = scratch.read;
    read.names.clear();
    read.items.clear();
    const int rc = each_entry(dir, scratch.dents, [&](const DirEntry &d) {
        const std::string_view name(d.d_name);
        const unsigned char type = dirent_type(w.sel, dir.fd, d, name);
        const Entry e{dir.path, name, type == DT_DIR, dir.dev,
                      entry_ino(w.sel, w.never, dir.fd, d)};
        const Selected s = select_entry(w.sel, w.never, e, scratch.sel);
        return s == Selected::input || s == Selected::walked ? add_item(read, d, name, type) : 0;
    });
    if (rc != 0) {
        return -1;
    }
    const char *names = read.names.data();
    std::sort(read.items.begin(), read.items.end(),
              [names](const DirItem &a, const DirItem &b) { return item_less(names, a, b); });
    out.names.assign(read.names);
    out.items.assign(read.items.begin(), read.items.end());
    return 0;
}

// Opens the directory at `path` below the open directory `fd` ("" for that
// one itself, named `base`), never by a link, with its status in `st`.
// Returns the descriptor, or -1 with errno set (and the descriptor closed).
int open_dir(int fd, const char *base, const std::string &path, struct stat &st) {
    const int dir = open_below(fd, base, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0 && fstat(dir, &st) != 0) {
        const int err = errno;
        close(dir);
        errno = err;
        return -1;
    }
    return dir;
}

struct Listed {
    std::unique_ptr<DirItems> items;
    struct stat st {};
    int err = 0;
    std::uint32_t again = none;
};

// Opens and lists the directory at `path`, whose directories above it are
// `up` (nearest first), unless it is one of them again.
Listed list_dir_at(Walk &w, const std::string &path, const std::vector<ListedDir> &up,
                   const std::vector<std::uint32_t> &up_at, Scratch &scratch) {
    Listed out;
    const auto start = std::chrono::steady_clock::now();
    const Fd fd(open_dir(w.fd, w.source_dir, path, out.st));
    if (fd.fd < 0) {
        out.err = errno;
    }
    for (std::size_t k = 0; k < up.size() && out.err == 0; ++k) {
        if (up[k].dev == out.st.st_dev && up[k].ino == out.st.st_ino) {
            out.err = ELOOP;
            out.again = up_at[k];
        }
    }
    if (out.err == 0) {
        if (w.seen != nullptr) {
            (*w.seen)(path, out.st);
        }
        out.items = std::make_unique<DirItems>();
        if (read_dir(w, {fd.fd, w.source_dir, path, out.st.st_dev}, scratch, *out.items) != 0) {
            out.err = errno;
            out.items.reset();
        }
    }
    if (std::chrono::steady_clock::now() - start >= slow_listing) {
        w.slow.fetch_add(1, std::memory_order_relaxed);
    }
    return out;
}

// The directory at `path`, unless its names changed, as the last listing
// has it: neither opened nor told to `seen`, which was told of it before.
// Any but the source directory is known by the inode its parent's listing
// gives too, so that another directory come to its path is listed.
bool known_dir(const Known &k, const std::string &path, bool top, ino_t ino, Listed &out) {
    const auto at = k.by_path.find(path);
    if (at == k.by_path.end() ||
        std::find(k.changed.begin(), k.changed.end(), path) != k.changed.end()) {
        return false;
    }
    const ListedDir &dir = k.last.dirs[at->second];
    if (!top && dir.ino != ino) {
        return false;
    }
    out.st.st_dev = dir.dev;
    out.st.st_ino = dir.ino;
    out.items = std::make_unique<DirItems>();
    DirItems &items = *out.items;
    const auto add = [&items](std::string_view name, ino_t id, unsigned char type) {
        items.items.push_back({id, static_cast<std::uint32_t>(items.names.size()), none,
                               static_cast<std::uint16_t>(name.size()), type, type == DT_DIR});
        items.names.append(name.data(), name.size()).push_back('\0');
    };
    for (const std::uint32_t e : k.files[at->second]) {
        const ListedEntry &entry = k.last.entries[e];
        add(entry_name(k.last, entry), entry.ino, entry.type);
    }
    for (const std::uint32_t c : k.subdirs[at->second]) {
        const std::string_view sub(k.last.dirs[c].path);
        add(sub.substr(path.size(), sub.size() - path.size() - 1), k.last.dirs[c].ino, DT_DIR);
    }
    const char *names = items.names.data();
    std::sort(items.items.begin(), items.items.end(),
              [names](const DirItem &a, const DirItem &b) { return item_less(names, a, b); });
    return true;
}

// The directory that holds the one at `path` ("" for the source directory's
// own): its path, up to and with its "/".
std::string_view parent_path(std::string_view path) {
    const std::size_t slash = path.substr(0, path.size() - 1).rfind('/');
    return slash == std::string_view::npos ? "" : path.substr(0, slash + 1);
}

Known make_known(const Listing &last, const std::vector<std::string> &changed) {
    Known k{last, changed, {}, {}, {}};
    k.files.resize(last.dirs.size());
    k.subdirs.resize(last.dirs.size());
    for (std::uint32_t i = 0; i < last.dirs.size(); ++i) {
        const ListedDir &dir = last.dirs[i];
        if (i > 0) {
            if (const auto up = k.by_path.find(parent_path(dir.path)); up != k.by_path.end()) {
                k.subdirs[up->second].push_back(i);
            }
        }
        if (dir.err == 0) {
            k.by_path.emplace(dir.path, i);
        }
    }
    for (std::uint32_t i = 0; i < last.entries.size(); ++i) {
        if (last.entries[i].type != dir_failed) {
            k.files[last.entries[i].dir].push_back(i);
        }
    }
    return k;
}

// Takes in what listing directory `at` found: its subdirectories join the
// table and the queue. `m` is held.
void take_listed(Walk &w, std::uint32_t at, Listed &got) {
    ListedDir &dir = w.dirs[at];
    dir.dev = got.st.st_dev;
    dir.ino = got.st.st_ino;
    dir.err = got.err;
    dir.again = got.again;
    if (got.err != 0) {
        return;
    }
    const std::string path = dir.path; // the table grows below
    DirItems &items = *got.items;
    // Queued last first, so that the first is listed first.
    for (auto item = items.items.rbegin(); item != items.items.rend(); ++item) {
        if (!item->dir) {
            continue;
        }
        item->child = static_cast<std::uint32_t>(w.dirs.size());
        ListedDir child;
        child.ino = item->ino; // until it is listed: what its parent's listing says
        child.path = path;
        child.path.append(items.names, item->name, item->name_len);
        child.path.push_back('/');
        w.dirs.push_back(std::move(child));
        w.parents.push_back(at);
        w.listed.emplace_back();
        w.queue.push_back(item->child);
    }
    w.listed[at] = std::move(got.items);
}

// Lists the directory the queue holds last, with `m` released meanwhile;
// `lock` holds it before and after.
void list_next(Walk &w, ThreadLock &lock, Scratch &scratch) {
    const std::uint32_t at = w.queue.back();
    w.queue.pop_back();
    ++w.busy;
    const std::string path = w.dirs[at].path;
    std::vector<ListedDir> up;
    std::vector<std::uint32_t> up_at;
    for (std::uint32_t p = w.parents[at]; p != none; p = w.parents[p]) {
        up.push_back({{}, w.dirs[p].dev, w.dirs[p].ino});
        up_at.push_back(p);
    }
    const ino_t ino = w.dirs[at].ino; // as its parent's listing gave it
    lock.unlock();
    Listed got;
    if (w.known == nullptr || !known_dir(*w.known, path, at == 0, ino, got)) {
        got = list_dir_at(w, path, up, up_at, scratch);
    }
    lock.lock();
    const std::size_t queued = w.queue.size();
    take_listed(w, at, got);
    --w.busy;
    w.done = w.queue.empty() && w.busy == 0;
    if (w.done || w.queue.size() > queued + 1) {
        w.cv.notify_all();
    } else if (w.queue.size() > queued) {
        w.cv.notify_one();
    }
}

void *lister_main(void *p) {
    Walk &w = *static_cast<Walk *>(p);
    Scratch scratch(w.sel);
    ThreadLock lock(w.m);
    for (;;) {
        w.cv.wait(lock, [&w] { return w.done || !w.queue.empty(); });
        if (w.queue.empty()) {
            merge_hits(w.hits, scratch.sel);
            return nullptr;
        }
        list_next(w, lock, scratch);
    }
}

// The threads that list beside the caller, joined however the walk ends.
struct Listers {
    std::vector<Thread> threads;
    std::size_t max = 0;
    Listers() = default;
    Listers(const Listers &) = delete;
    Listers &operator=(const Listers &) = delete;
    ~Listers() {
        for (const Thread t : threads) {
            thread_join(t);
        }
    }
};

void add_lister(Walk &w, Listers &l) {
    Thread t{};
    if (thread_start(t, lister_main, &w)) {
        l.threads.push_back(t);
    } else {
        l.max = l.threads.size(); // no more can be had
    }
}

// Lists what is queued, on this thread and on listers started as they are
// worth it, until every directory is in. `m` is held.
void list_all(Walk &w, ThreadLock &lock, Scratch &scratch, Listers &l) {
    // One directory waiting is this thread's alone.
    l.max = w.queue.size() > 1 ? listers_max() : 0;
    while (l.threads.size() < std::min({first_listers, l.max, w.queue.size() - 1})) {
        add_lister(w, l);
    }
    while (!w.done) {
        if (w.queue.empty()) {
            w.cv.wait(lock, [&w] { return w.done || !w.queue.empty(); });
            continue;
        }
        list_next(w, lock, scratch);
        const std::size_t slow = w.slow.load(std::memory_order_relaxed);
        if (l.threads.size() < l.max && w.queue.size() > l.threads.size() &&
            slow >= slow_per_lister * (l.threads.size() + 1)) {
            add_lister(w, l);
        }
    }
}

// How many names' bytes, and items, the walk's directories hold.
void count_listed(const Walk &w, std::size_t &names, std::size_t &items) {
    names = 0;
    items = 0;
    for (const auto &listed : w.listed) {
        if (listed) {
            names += listed->names.size();
            items += listed->items.size(); // a directory's, which stands for it when it failed
        }
    }
}

// The listing in order: depth first, each directory's items as sorted, and
// in place of a directory that could not be walked an entry saying so.
int put_in_order(Walk &w, Listing &out) {
    std::size_t names = 0;
    std::size_t entries = 0;
    count_listed(w, names, entries);
    if (names > UINT32_MAX) {
        errno = ENOMEM;
        return -1;
    }
    out.dirs = std::move(w.dirs);
    out.names.reserve(names);
    out.entries.reserve(entries);
    // Each directory being walked, and the index of its next item.
    std::vector<std::pair<std::uint32_t, std::size_t>> stack{{0, 0}};
    while (!stack.empty()) {
        const std::uint32_t dir = stack.back().first;
        const DirItems *items = w.listed[dir].get();
        if (items == nullptr || stack.back().second == items->items.size()) {
            w.listed[dir].reset(); // done with: its memory goes back as the walk goes on
            stack.pop_back();
            continue;
        }
        const DirItem &item = items->items[stack.back().second++];
        if (!item.dir) {
            out.entries.push_back({item.ino, static_cast<std::uint32_t>(out.names.size()), dir,
                                   item.name_len, item.type});
            out.names.append(items->names, item.name, item.name_len + std::size_t{1});
        } else if (out.dirs[item.child].err != 0) {
            out.entries.push_back({item.ino, 0, item.child, 0, dir_failed});
        } else {
            stack.emplace_back(item.child, 0);
        }
    }
    return 0;
}

// A walk that does not descend: the one directory, read from `fd` itself
// (from its first entry, whatever read it before) straight into `out`, and
// sorted by name. Read by its own descriptor, it needs no search permission,
// only the right to read it. Each entry keeps the type its directory gave
// it, even where a pattern had it asked: the bundle writer asks for itself
// what the listing does not tell.
int list_one(int fd, const char *source_dir, const Selection &sel, const DirSeen *seen,
             Listing &out) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || rewind_dir(fd) != 0) {
        return -1;
    }
    if (seen != nullptr) {
        (*seen)("", st);
    }
    out.dirs.push_back({"", st.st_dev, st.st_ino});
    const FileIds never = never_ids(sel);
    ListBuffer dents = list_buffer();
    SelectScratch scratch = select_scratch(sel);
    const int rc = each_entry({fd, source_dir, "", st.st_dev}, dents, [&](const DirEntry &d) {
        const std::string_view name(d.d_name);
        const Entry e{"", name, dirent_type(sel, fd, d, name) == DT_DIR, st.st_dev,
                      entry_ino(sel, never, fd, d)};
        if (select_entry(sel, never, e, scratch) != Selected::input) {
            return 0;
        }
        if (names_room(out.names) != 0) {
            return -1;
        }
        out.entries.push_back({d.d_ino, static_cast<std::uint32_t>(out.names.size()), 0,
                               static_cast<std::uint16_t>(name.size()), d.d_type});
        out.names.append(name.data(), name.size() + 1);
        return 0;
    });
    if (rc != 0) {
        return -1;
    }
    out.hit = std::move(scratch.hit);
    const char *names = out.names.data();
    std::sort(out.entries.begin(), out.entries.end(),
              [names](const ListedEntry &a, const ListedEntry &b) {
                  return std::string_view(names + a.name, a.name_len) <
                         std::string_view(names + b.name, b.name_len);
              });
    return 0;
}

} // namespace

namespace {

int walk_with(int fd, const char *source_dir, const Selection &sel, const DirSeen *seen,
              const Known *known, Listing &out) {
    Walk w(fd, source_dir, sel, seen);
    w.known = known;
    w.dirs.emplace_back();
    w.parents.push_back(none);
    w.listed.emplace_back();
    w.queue.push_back(0);
    {
        Scratch scratch(sel);
        Listers listers;
        ThreadLock lock(w.m);
        list_next(w, lock, scratch); // the source directory, before any other thread starts
        if (w.dirs[0].err != 0) {
            errno = w.dirs[0].err;
            return -1;
        }
        list_all(w, lock, scratch, listers);
        merge_hits(w.hits, scratch.sel);
    }
    // The listers have all merged theirs: each did before it ended.
    out.hit = std::move(w.hits.hit);
    return put_in_order(w, out);
}

} // namespace

int walk_tree(int fd, const char *source_dir, const Selection &sel, const DirSeen *seen,
              Listing &out) {
    if (!sel.descend) {
        return list_one(fd, source_dir, sel, seen, out);
    }
    return walk_with(fd, source_dir, sel, seen, nullptr, out);
}

int walk_tree_again(int fd, const char *source_dir, const Selection &sel, const DirSeen *seen,
                    const Listing &last, const std::vector<std::string> &changed, Listing &out) {
    if (!sel.descend) {
        return list_one(fd, source_dir, sel, seen, out);
    }
    const Known known = make_known(last, changed);
    return walk_with(fd, source_dir, sel, seen, &known, out);
}
