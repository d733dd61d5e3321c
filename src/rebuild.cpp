// The rebuild, from what the last build left to what this one leaves: which
// entries are copied, the copies themselves, and the checks that what is
// copied is still what a fresh run would read.
#include "rebuild.hpp"

#include "platform.hpp"
#include "reader_count.hpp"
#include "source_map.hpp"
#include "walk.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <unordered_map>

namespace {

// The clock that file times are kept by.
#ifdef CLOCK_REALTIME_COARSE
constexpr clockid_t file_clock = CLOCK_REALTIME_COARSE;
#else
constexpr clockid_t file_clock = CLOCK_REALTIME;
#endif

// The files written since, each by its name and its whole path: an entry
// is looked for by its name first, which spares building the path of every
// entry.
struct Edited {
    std::string_view name;
    std::string_view path;
};

std::vector<Edited> edited_names(const std::vector<std::string> &edited) {
    std::vector<Edited> out(edited.size());
    std::transform(edited.begin(), edited.end(), out.begin(), [](const std::string &path) {
        return Edited{std::string_view(path).substr(last_separator(path) + 1), path};
    });
    return out;
}

bool is_edited(const Listing &l, const ListedEntry &e, const std::vector<Edited> &edited,
               std::string &scratch) {
    const std::string_view name = entry_name(l, e);
    return std::any_of(edited.begin(), edited.end(), [&](const Edited &x) {
        return x.name == name && entry_path(l, e, scratch) == x.path;
    });
}

// The entries of `now` whose path `changes` name as edited lose their
// stretches.
void drop_edited(std::vector<Stretch> &kept, const Listing &now, const Changes &changes) {
    if (changes.edited.empty()) {
        return;
    }
    const std::vector<Edited> edited = edited_names(changes.edited);
    std::string scratch;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (kept[i].at >= 0 && is_edited(now, now.entries[i], edited, scratch)) {
            kept[i] = Stretch{};
        }
    }
}

// A stretch of the last bundle, and the inode its source had then.
struct Kept {
    Stretch stretch;
    ino_t ino;
};

// The stretches of the last listing by path, for a listing made again.
std::unordered_map<std::string, Kept> stretches_by_path(const LastBuild &last) {
    std::unordered_map<std::string, Kept> out;
    const Listing &l = *last.listing;
    out.reserve(l.entries.size());
    std::string scratch;
    for (std::size_t i = 0; i < l.entries.size() && i < last.stretches.size(); ++i) {
        if (last.stretches[i].at >= 0) {
            out.emplace(entry_path(l, l.entries[i], scratch),
                        Kept{last.stretches[i], l.entries[i].ino});
        }
    }
    return out;
}

// Still the same regular file: the name's inode has not changed.
bool same_file(const ListedEntry &now, ino_t was) { return now.type == DT_REG && now.ino == was; }

std::vector<Stretch> kept_by_path(const LastBuild &last, const Listing &now) {
    const std::unordered_map<std::string, Kept> by_path = stretches_by_path(last);
    std::vector<Stretch> out(now.entries.size());
    std::string scratch;
    for (std::size_t i = 0; i < now.entries.size(); ++i) {
        const ListedEntry &e = now.entries[i];
        const auto at = by_path.find(std::string(entry_path(now, e, scratch)));
        if (at != by_path.end() && same_file(e, at->second.ino)) {
            out[i] = at->second.stretch;
        }
    }
    return out;
}

// The byte order of the paths of `a` in `x` and `b` in `y`, each its
// directory's path and its name, compared without joining them.
int compare_paths(const Listing &x, const ListedEntry &a, const Listing &y, const ListedEntry &b) {
    const std::string_view a_dir = x.dirs[a.dir].path;
    const std::string_view b_dir = y.dirs[b.dir].path;
    const std::string_view a_name = entry_name(x, a);
    const std::string_view b_name = entry_name(y, b);
    const std::size_t a_len = a_dir.size() + a_name.size();
    const std::size_t b_len = b_dir.size() + b_name.size();
    const auto at = [](std::string_view dir, std::string_view name, std::size_t k) {
        return static_cast<unsigned char>(k < dir.size() ? dir[k] : name[k - dir.size()]);
    };
    std::size_t k = 0;
    if (a_dir.compare(b_dir) == 0) {
        k = a_dir.size(); // most neighbours share their directory
    }
    for (; k < a_len && k < b_len; ++k) {
        const int c = at(a_dir, a_name, k) - at(b_dir, b_name, k);
        if (c != 0) {
            return c;
        }
    }
    return a_len < b_len ? -1 : (a_len > b_len ? 1 : 0);
}

// Both listings in the byte order of their paths: one pass over the two.
std::vector<Stretch> kept_in_order(const LastBuild &last, const Listing &now) {
    const Listing &was = *last.listing;
    std::vector<Stretch> out(now.entries.size());
    std::size_t i = 0;
    for (std::size_t j = 0; j < now.entries.size() && i < was.entries.size();) {
        const ListedEntry &e = now.entries[j];
        if (e.type == dir_failed || was.entries[i].type == dir_failed) {
            i += was.entries[i].type == dir_failed ? 1 : 0;
            j += e.type == dir_failed ? 1 : 0;
            continue; // stands for a directory: no path of its own to match
        }
        const int c = compare_paths(was, was.entries[i], now, e);
        if (c == 0 && i < last.stretches.size() && same_file(e, was.entries[i].ino)) {
            out[j] = last.stretches[i];
        }
        i += c <= 0 ? 1 : 0;
        j += c >= 0 ? 1 : 0;
    }
    return out;
}

bool same_time(const timespec &a, const timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether `st`, a source's status now, is the one it had when it was read.
bool source_unchanged(const SourceState &was, const struct stat &st) {
    return was.size >= 0 && S_ISREG(st.st_mode) && st.st_ino == was.ino && st.st_size == was.size &&
           time_ns(st.st_ctim) == was.ctime;
}

BundleState file_state(const struct stat &st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// Opens the file at `path` as `fd` while it is the one `was` says a build
// left; false, with nothing open, where it is not.
bool open_unchanged(const char *path, const BundleState &was, Fd &fd) {
    fd.reset(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (fd.fd >= 0 && (fstat(fd.fd, &st) != 0 || !bundle_unchanged(was, st))) {
        fd.reset();
    }
    return fd.fd >= 0;
}

// With a map, a source is copied with its part of the last map, where its
// own map has not been written since and the part is its own alone.
void drop_unmapped(Copying &c) {
    const Changes &changes = c.again->changes;
    const MapLast &last = *c.again->last.map;
    for (Stretch &s : c.stretches) {
        if (s.part == SIZE_MAX) {
            s = Stretch{};
            continue;
        }
        std::string_view read;
        std::string_view sought;
        map_part_paths(last, s.part, read, sought);
        // A part that points at what another added is made again, as a
        // fresh run makes it.
        if (!map_part_own(last, s.part) ||
            std::find(changes.maps.begin(), changes.maps.end(), sought) != changes.maps.end()) {
            s = Stretch{};
        }
    }
}

// Looks at the sources as their open would find them, each directory of
// the tree opened once.
struct Looker {
    const Listing &listing;
    const Sources &src;
    Fd sub;
    std::uint32_t sub_dir = UINT32_MAX;
    std::string path;
};

int stat_as_opened(Looker &k, const ListedEntry &e, struct stat &st) {
    if (!k.src.relative) {
        std::string scratch;
        k.path.assign(k.src.source_dir).append(entry_path(k.listing, e, scratch));
        return stat(k.path.c_str(), &st);
    }
    if (e.dir == 0) {
        return fstatat(k.src.dirfd, entry_name(k.listing, e).data(), &st, 0);
    }
    if (k.sub_dir != e.dir) {
        k.sub.reset(openat(k.src.dirfd, k.listing.dirs[e.dir].path.c_str(),
                           dir_lookup_flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        k.sub_dir = e.dir;
    }
    if (k.sub.fd < 0) {
        return fstatat(k.src.dirfd, entry_path(k.listing, e, k.path).data(), &st, 0);
    }
    return fstatat(k.sub.fd, entry_name(k.listing, e).data(), &st, 0);
}

} // namespace

struct Look;

// What a looker thread is started with.
struct LookerStart {
    Look *look;
    std::size_t first; // its first chunk
};

// The status pass, on threads of its own while the writer copies what was
// looked at already. The entries go in chunks of look_chunk, thread t
// taking chunks t, t + lookers, ... so that they come done about in order.
// The hand-over is each chunk's `state`: whoever moves it from `free` to
// `taken` (a looker, or the writer that reached it first, as where a
// thread could not be started) looks at the chunk's stretches in
// `Copying::stretches`, which are then its own alone, and sets `done`, under
// `lock` for the writer that may sleep on `ready`; the writer reads them
// only once it saw `done`.
enum class Chunk : unsigned char { free, taken, done };

struct Look {
    Copying *c = nullptr;
    const Listing *now = nullptr;
    Sources src{};
    std::size_t chunks = 0;
    std::size_t lookers = 0;
    std::unique_ptr<std::atomic<Chunk>[]> state;
    std::atomic<bool> stop{false}; // the build ends early: no more looks
    ThreadMutex lock;
    ThreadCondition ready;
    std::vector<LookerStart> starts; // each thread's, reserved: they point into it
    std::vector<Thread> started;
};

namespace {

// Entries to a chunk: the writer waits for no more than this many statuses.
constexpr std::size_t look_chunk = 256;

// Looks at the entries of chunk `k` that would be copied: one whose status
// is not the one it had when read is read again.
void look_at_chunk(Look &l, std::size_t k) {
    Looker looker{*l.now, l.src, Fd(), UINT32_MAX, {}};
    const std::size_t hi = std::min(l.c->stretches.size(), (k + 1) * look_chunk);
    for (std::size_t i = k * look_chunk; i < hi; ++i) {
        struct stat st {};
        Stretch &kept = l.c->stretches[i];
        if (kept.at >= 0 && (stat_as_opened(looker, l.now->entries[i], st) != 0 ||
                             !source_unchanged(kept.st, st))) {
            kept = Stretch{};
        }
    }
}

// Takes chunk `k` where no one has: whether it is the caller's to look at.
bool take_chunk(Look &l, std::size_t k) {
    Chunk was = Chunk::free;
    return l.state[k].compare_exchange_strong(was, Chunk::taken, std::memory_order_relaxed);
}

void chunk_done(Look &l, std::size_t k) {
    {
        // cppcheck-suppress unreadVariable ; held for its scope
        const ThreadLock hold(l.lock);
        l.state[k].store(Chunk::done, std::memory_order_release);
    }
    l.ready.notify_one();
}

void *look_at_chunks(void *p) {
    const LookerStart &start = *static_cast<const LookerStart *>(p);
    Look &l = *start.look;
    for (std::size_t k = start.first; k < l.chunks && !l.stop.load(std::memory_order_relaxed);
         k += l.lookers) {
        if (take_chunk(l, k)) {
            look_at_chunk(l, k);
            chunk_done(l, k);
        }
    }
    return nullptr;
}

// Whatever changed a source, whether or not the watch was told of it (a
// write through a mapping, a writer still open, a link from outside the
// tree), changed its status: such a source is read again. Looked at on
// threads of their own where the tree is worth it, while the writer copies.
void look_start(Copying &c, const Listing &now, const Sources &src) {
    c.look.reset(new Look);
    Look &l = *c.look;
    l.c = &c;
    l.now = &now;
    l.src = src;
    l.chunks = (c.stretches.size() + look_chunk - 1) / look_chunk;
    l.state = std::make_unique<std::atomic<Chunk>[]>(l.chunks);
    l.lookers = lookers_max(c.stretches.size());
    l.starts.reserve(l.lookers);
    l.started.reserve(l.lookers);
    for (std::size_t t = 0; t < l.lookers; ++t) {
        l.starts.push_back(LookerStart{&l, t});
        Thread th{};
        if (!thread_start(th, look_at_chunks, &l.starts.back())) {
            break; // the writer looks at what is left
        }
        l.started.push_back(th);
    }
}

// Past this many files read again, a full build's readers are faster.
bool too_many_reads(const std::vector<Stretch> &kept) {
    const auto reads = static_cast<std::size_t>(
        std::count_if(kept.begin(), kept.end(), [](const Stretch &s) { return s.at < 0; }));
    return reads * rebuild_share > kept.size();
}

// Every entry of `now` is read, and so far lies nowhere in this bundle.
void copy_nothing(Copying &c, const Listing &now) {
    c.look.reset();
    c.last.reset();
    c.last_map.reset();
    std::vector<Stretch>().swap(c.again->last.stretches);
    c.stretches.assign(now.entries.size(), Stretch{});
}

// The file at `path` as the build placed it (renamed into place, which
// changes its change time): while it is the one written (`st`), its state.
bool placed_state(const char *path, const struct stat &st, BundleState &out) {
    struct stat now {};
    if (lstat(path, &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != st.st_dev ||
        now.st_ino != st.st_ino || now.st_size != st.st_size ||
        !same_time(now.st_mtim, st.st_mtim)) {
        return false;
    }
    out = file_state(now);
    return true;
}

} // namespace

bool bundle_unchanged(const BundleState &was, const struct stat &st) {
    return was.size >= 0 && S_ISREG(st.st_mode) && st.st_dev == was.dev && st.st_ino == was.ino &&
           st.st_size == was.size && same_time(st.st_mtim, was.mtime) &&
           same_time(st.st_ctim, was.ctime);
}

std::vector<Stretch> stretches_kept(const LastBuild &last, const Listing &now,
                                    const Changes &changes, bool path_order) {
    std::vector<Stretch> out;
    if (last.listing.get() == &now) {
        out = last.stretches;
    } else if (path_order) {
        out = kept_in_order(last, now);
    } else {
        out = kept_by_path(last, now);
    }
    out.resize(now.entries.size());
    drop_edited(out, now, changes);
    return out;
}

void rebuild_begin(Copying &c, Rebuild *again, const char *bundle, bool map) {
    c.again = again;
    if (again == nullptr) {
        return;
    }
    // File times are kept by this clock: one taken later than this is a
    // change during the build.
    clock_gettime(file_clock, &c.began);
    const LastBuild &last = again->last;
    if (!rebuild_copies || again->changes.full || !last.listing || (map && !last.map)) {
        return;
    }
    if (open_unchanged(bundle, last.bundle, c.last) && map &&
        !open_unchanged(map_file_path(bundle).c_str(), last.map_file, c.last_map)) {
        c.last.reset();
    }
}

bool rebuild_copying(const Copying &c) { return c.last.fd >= 0; }

int rebuild_list(const Copying &c, int fd, const char *source_dir, const Selection &sel,
                 const DirSeen *seen, std::shared_ptr<Listing> &out, bool &same) {
    const Rebuild &again = *c.again;
    same = again.changes.dirs.empty();
    if (same) {
        out = again.last.listing; // no name came or went: the same, in order
        return 0;
    }
    out = std::make_shared<Listing>();
    return walk_tree_again(fd, source_dir, sel, seen, *again.last.listing, again.changes.dirs,
                           *out);
}

void rebuild_choose(Copying &c, const Listing &now, const Sources &src, const Bundle &b, bool map,
                    BuildRecord &record) {
    if (c.again == nullptr) {
        return; // no watch: nothing to copy from, nothing kept
    }
    LastBuild &last = c.again->last;
    if (c.last.fd < 0 || !bundle_whole(b)) {
        copy_nothing(c, now); // written in place, the last bundle is gone already
        return;
    }
    if (last.listing.get() == &now) {
        c.stretches = std::move(last.stretches); // the same listing: the same stretches
        c.stretches.resize(now.entries.size());
        drop_edited(c.stretches, now, c.again->changes);
    } else {
        c.stretches = stretches_kept(last, now, c.again->changes, src.path_order);
    }
    std::vector<Stretch>().swap(last.stretches); // only this build's tell now
    if (map) {
        drop_unmapped(c);
    }
    // Decided on what is known before the status pass: one that finds
    // many changed has them read, one by one.
    if (too_many_reads(c.stretches)) {
        copy_nothing(c, now);
        return;
    }
    look_start(c, now, src);
    record.read_again = 0; // counted as they are read
}

void LookEnd::operator()(Look *l) const {
    l->stop.store(true, std::memory_order_relaxed);
    for (const Thread &t : l->started) {
        thread_join(t);
    }
    delete l;
}

bool rebuild_looked(const Copying &c, std::size_t i) {
    return !c.look || i < c.looked_to ||
           c.look->state[i / look_chunk].load(std::memory_order_relaxed) != Chunk::taken;
}

bool rebuild_kept(Copying &c, std::size_t i) {
    if (c.last.fd < 0) {
        return false;
    }
    if (i >= c.looked_to) {
        Look &l = *c.look;
        const std::size_t k = i / look_chunk;
        if (take_chunk(l, k)) {
            look_at_chunk(l, k); // no thread has come to it yet
        } else {
            ThreadLock hold(l.lock);
            l.ready.wait(hold,
                         [&] { return l.state[k].load(std::memory_order_acquire) == Chunk::done; });
        }
        c.looked_to = (k + 1) * look_chunk;
    }
    return c.stretches[i].at >= 0;
}

int rebuild_flush(Copying &c, Bundle &b, BuildRecord &record) {
    if (c.pending_headers == 0) {
        return 0;
    }
    const Copy rc = bundle_copy(b, c.last.fd, c.pending_at, c.pending_len, c.pending_headers);
    c.pending_at = 0;
    c.pending_len = 0;
    c.pending_headers = 0;
    if (rc == Copy::read_failed) {
        record.redo = true; // the last bundle is the rebuild's own: made again in full, unsaid
    }
    return rc == Copy::done ? 0 : -1;
}

int rebuild_copy(Copying &c, Bundle &b, SourceMap *map, const Listing &now, std::size_t i,
                 const char *source_dir, BuildRecord &record) {
    const Stretch s = c.stretches[i];
    if (c.pending_headers > 0 && c.pending_at + c.pending_len != s.at &&
        rebuild_flush(c, b, record) != 0) {
        return -1;
    }
    Stretch &made = c.stretches[i];
    made.at = bundle_offset(b) + c.pending_len; // the rest as the build that read it took it
    if (map != nullptr) {
        const MapLast &last = *c.again->last.map;
        if (!map_take(*map, last, s.part, c.last_map.fd)) {
            record.redo = true;
            return -1;
        }
        std::string_view read;
        std::string_view sought;
        map_part_paths(last, s.part, read, sought);
        record_map(record, read, sought);
        made.part = map_parts(*map) - 1;
    }
    if (c.pending_headers == 0) {
        c.pending_at = s.at;
    }
    c.pending_len += s.len;
    ++c.pending_headers;
    ++record.files;
    if (record.keep_paths) {
        std::string scratch;
        record.bundled.push_back(source_dir +
                                 std::string(entry_path(now, now.entries[i], scratch)));
    }
    return 0;
}

void rebuild_read(Copying &c, const Bundle &b, const SourceMap *map, std::size_t i,
                  unsigned char type, off_t at, bool whole, BuildRecord &record) {
    if (c.again == nullptr) {
        return;
    }
    const off_t len = bundle_offset(b) - at;
    if (c.last.fd >= 0 && (len > 0 || !whole)) {
        ++record.read_again; // not the bundle itself, which is passed over
    }
    // Only a regular file that came whole, and changed before the build
    // began: one changed since may change again within the same file time.
    const SourceState &st = c.status;
    c.stretches[i] = Stretch{};
    if (!whole || len <= 0 || type != DT_REG || st.size < 0 || st.ctime >= time_ns(c.began)) {
        return;
    }
    c.stretches[i] = Stretch{at, len, SIZE_MAX, st};
    if (map != nullptr && map_parts(*map) > 0) {
        c.stretches[i].part = map_parts(*map) - 1; // the part its end made
    }
}

bool rebuild_held(const Copying &c, bool map_placed, BuildRecord &record) {
    if (c.last.fd < 0) {
        return true;
    }
    struct stat st {};
    bool held = fstat(c.last.fd, &st) == 0 && bundle_unchanged(c.again->last.bundle, st);
    if (held && c.last_map.fd >= 0) {
        held = fstat(c.last_map.fd, &st) == 0;
        // The new map renamed over the last one has changed its change time,
        // as the last link went: the rest still tells.
        if (held && map_placed && st.st_nlink == 0) {
            st.st_ctim = c.again->last.map_file.ctime;
        }
        held = held && bundle_unchanged(c.again->last.map_file, st);
    }
    record.redo = record.redo || !held;
    return held;
}

void rebuild_keep(Copying &c, std::shared_ptr<Listing> listing, const Bundle *b,
                  const SourceMap *map, const BuildRecord &record, const char *bundle) {
    if (c.again == nullptr) {
        return;
    }
    c.look.reset(); // its threads read the listing and the stretches
    LastBuild &last = c.again->last;
    last = LastBuild{};
    c.again->retired.push_back(std::move(c.last));
    c.again->retired.push_back(std::move(c.last_map));
    struct stat st {};
    if (record.status != Build::whole || record.map_failed || b == nullptr || !bundle_whole(*b) ||
        !bundle_closed_status(*b, st) || !placed_state(bundle, st, last.bundle)) {
        return;
    }
    if (map != nullptr) {
        last.map = map_last(*map);
        if (!last.map ||
            !placed_state(map_file_path(bundle).c_str(), map_last_file(*last.map), last.map_file)) {
            last = LastBuild{};
            return;
        }
    }
    last.listing = std::move(listing);
    last.stretches = std::move(c.stretches);
}
