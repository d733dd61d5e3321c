// The walk: each directory is listed and sorted by whichever thread is free
// (the caller's among them), and once every one is in, their entries are
// put in order, depth first. Threads join only where more than one
// directory waits and the CPUs allow it; more join while listings are slow
// (a cold disk serves a deeper queue faster).
#include "walk.hpp"

#include "reader_count.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <unistd.h>

namespace {

constexpr std::uint32_t none = UINT32_MAX;
constexpr std::size_t dents_words = std::size_t{4} << 10; // 32 KiB of directory entries a call
constexpr std::size_t first_listers = 4;
// A listing this long means a disk, not a busy CPU, kept the lister.
constexpr auto slow_listing = std::chrono::microseconds(200);
constexpr std::size_t slow_per_lister = 4; // slow listings before another lister starts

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
    std::unique_ptr<std::uint64_t[]> dents = std::make_unique<std::uint64_t[]>(dents_words);
    DirItems read;
    std::string path;
};

// Shared by the threads that list. `fd`, `rules` and `anchored` are read
// only; `slow` is counted by all; everything else is guarded by `m`.
struct Walk {
    int fd;
    const WalkRules &rules;
    bool anchored; // an exclude pattern is matched against whole paths
    std::atomic<std::size_t> slow{0};
    std::mutex m;
    std::condition_variable cv;
    std::vector<ListedDir> dirs;
    std::vector<std::uint32_t> parents; // none for the source directory
    std::vector<std::unique_ptr<DirItems>> listed;
    std::vector<std::uint32_t> queue; // directories to list, the last first
    std::size_t busy = 0;             // being listed
    bool done = false;                // nothing queued and nothing being listed
    Walk(int f, const WalkRules &r, bool a) : fd(f), rules(r), anchored(a) {}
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

// What the entry `name` of the open directory `fd` is, asking the file
// system where the directory does not say.
unsigned char entry_type(int fd, const char *name, unsigned char type) {
    if (type != DT_UNKNOWN) {
        return type;
    }
    struct stat st {};
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return DT_UNKNOWN; // opening it will tell why
    }
    return static_cast<unsigned char>(IFTODT(st.st_mode));
}

// Whether the entry `name` (inode `ino`, a directory when `dir`) of the
// directory at `path`, on device `dev`, is bundled or walked.
bool wanted(const Walk &w, const std::string &path, const char *name, bool dir, dev_t dev,
            ino_t ino, std::string &scratch) {
    if (!dir && !name_selected(name, w.rules.extension)) {
        return false;
    }
    if (w.rules.exclude != nullptr && !w.rules.exclude->empty()) {
        const char *full = name;
        if (w.anchored) {
            scratch.assign(path);
            scratch.append(name);
            full = scratch.c_str();
        }
        if (excluded(*w.rules.exclude, full, name, dir)) {
            return false;
        }
    }
    const auto &never = w.rules.never;
    return dir || std::find(never.begin(), never.end(), std::pair{dev, ino}) == never.end();
}

int add_item(DirItems &out, const dirent64 &d, unsigned char type) {
    const std::size_t len = std::strlen(d.d_name);
    if (out.names.size() > UINT32_MAX - UINT16_MAX - 1) {
        errno = ENOMEM; // more names than an item can point into
        return -1;
    }
    out.items.push_back({d.d_ino, static_cast<std::uint32_t>(out.names.size()), none,
                         static_cast<std::uint16_t>(len), type, type == DT_DIR});
    out.names.append(d.d_name, len + 1);
    return 0;
}

// Reads the open directory `fd`, at `path` on device `dev`, into `out`,
// sorted. Returns 0, or -1 with errno set.
int read_dir(const Walk &w, int fd, const std::string &path, dev_t dev, Scratch &scratch,
             DirItems &out) {
    DirItems &read = scratch.read;
    read.names.clear();
    read.items.clear();
    std::uint64_t *buf = scratch.dents.get();
    for (;;) {
        const ssize_t n = getdents64(fd, buf, dents_words * sizeof *buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n < 0) {
                return -1;
            }
            break;
        }
        const char *bytes = reinterpret_cast<const char *>(buf);
        for (ssize_t at = 0; at < n;) {
            const auto *d = reinterpret_cast<const dirent64 *>(bytes + at);
            at += d->d_reclen;
            if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) {
                continue;
            }
            const unsigned char type = entry_type(fd, d->d_name, d->d_type);
            if (wanted(w, path, d->d_name, type == DT_DIR, dev, d->d_ino, scratch.path) &&
                add_item(read, *d, type) != 0) {
                return -1;
            }
        }
    }
    const char *names = read.names.data();
    std::sort(read.items.begin(), read.items.end(),
              [names](const DirItem &a, const DirItem &b) { return item_less(names, a, b); });
    out.names.assign(read.names);
    out.items.assign(read.items.begin(), read.items.end());
    return 0;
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
    const int fd = openat(w.fd, path.empty() ? "." : path.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &out.st) != 0) {
        out.err = errno;
    }
    for (std::size_t k = 0; k < up.size() && out.err == 0; ++k) {
        if (up[k].dev == out.st.st_dev && up[k].ino == out.st.st_ino) {
            out.err = ELOOP;
            out.again = up_at[k];
        }
    }
    if (out.err == 0) {
        if (w.rules.seen != nullptr) {
            (*w.rules.seen)(path, out.st);
        }
        out.items = std::make_unique<DirItems>();
        if (read_dir(w, fd, path, out.st.st_dev, scratch, *out.items) != 0) {
            out.err = errno;
            out.items.reset();
        }
    }
    if (fd >= 0) {
        close(fd);
    }
    if (std::chrono::steady_clock::now() - start >= slow_listing) {
        w.slow.fetch_add(1, std::memory_order_relaxed);
    }
    return out;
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
void list_next(Walk &w, std::unique_lock<std::mutex> &lock, Scratch &scratch) {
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
    lock.unlock();
    Listed got = list_dir_at(w, path, up, up_at, scratch);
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
    Scratch scratch;
    std::unique_lock<std::mutex> lock(w.m);
    for (;;) {
        w.cv.wait(lock, [&w] { return w.done || !w.queue.empty(); });
        if (w.queue.empty()) {
            return nullptr;
        }
        list_next(w, lock, scratch);
    }
}

// The threads that list beside the caller, joined however the walk ends.
struct Listers {
    std::vector<pthread_t> threads;
    std::size_t max = 0;
    Listers() = default;
    Listers(const Listers &) = delete;
    Listers &operator=(const Listers &) = delete;
    ~Listers() {
        for (const pthread_t t : threads) {
            pthread_join(t, nullptr);
        }
    }
};

void add_lister(Walk &w, Listers &l) {
    pthread_t t{};
    if (pthread_create(&t, nullptr, lister_main, &w) == 0) {
        l.threads.push_back(t);
    } else {
        l.max = l.threads.size(); // no more can be had
    }
}

// Lists what is queued, on this thread and on listers started as they are
// worth it, until every directory is in. `m` is held.
void list_all(Walk &w, std::unique_lock<std::mutex> &lock, Scratch &scratch, Listers &l) {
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

} // namespace

int walk_tree(int fd, const WalkRules &rules, Listing &out) {
    Walk w(fd, rules, rules.exclude != nullptr && excludes_anchored(*rules.exclude));
    w.dirs.emplace_back();
    w.parents.push_back(none);
    w.listed.emplace_back();
    w.queue.push_back(0);
    {
        Scratch scratch;
        Listers listers;
        std::unique_lock<std::mutex> lock(w.m);
        list_next(w, lock, scratch); // the source directory, before any other thread starts
        if (w.dirs[0].err != 0) {
            errno = w.dirs[0].err;
            return -1;
        }
        list_all(w, lock, scratch, listers);
    }
    return put_in_order(w, out);
}
