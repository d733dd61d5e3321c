// bundle_js: the flow of one run. Opens the bundle, lists the directory, and
// takes each selected entry in order, either as a reader left it or, for
// whatever readers leave alone, by opening and copying it here.
#include "mervolt.hpp"

#include "bundle_output.hpp"
#include "fd_io.hpp"
#include "fopenmkdir.hpp"
#include "listing.hpp"
#include "local_tree.hpp"
#include "message.hpp"
#include "read_ahead.hpp"
#include "source_map.hpp"
#include "walk.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <utility>

namespace {

constexpr std::size_t answers_min = 8; // entries worth a look at the mount table

// Only for error paths: the bundle's final close is explicit and checked.
struct CloseFile {
    void operator()(FILE *f) const { (void)std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, CloseFile>;

// The directory of the tree whose entries are being bundled, held open
// while they come in turn.
struct SubDir {
    int fd = -1;
    std::uint32_t dir = 0; // its index in the listing; 0 (the source directory) for none
    SubDir() = default;
    SubDir(const SubDir &) = delete;
    SubDir &operator=(const SubDir &) = delete;
    ~SubDir() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

struct Run {
    Bundle b;
    const BundleExtras *extras = nullptr;
    BuildRecord record;
    int dirfd = -1;
    // A directory string ending in "/" names the listed directory itself, so
    // its entries are opened relative to it; any other is joined verbatim.
    bool relative = false;
    // The listing's types and inodes are the files' own (listing_answers).
    bool answers = false;
    std::size_t dir_len = 0;
    std::string joined;              // the directory string, then the current entry's path below it
    const ListedEntry *at = nullptr; // the current entry
    Fd dir{-1};                      // owns `dirfd`
    SubDir sub;
    // The run's, shared with the readers for as long as they run.
    std::shared_ptr<Listing> listing;
    ReadAheadPtr ahead;
    std::unordered_set<std::string> maps_seen;   // map files read, each listed once
    std::unordered_set<std::string> maps_looked; // map files sought, each listed once
    std::size_t index = 0;                       // of the current entry
    std::function<void(bool opened)> before_sleep;
};

// The current entry's path below the directory string: what its progress
// line names, and what it is opened by relative to the directory.
// Zero-terminated, as the end of `joined`.
std::string_view entry_rel(const Run &run) {
    return std::string_view(run.joined).substr(run.dir_len);
}

// What the current entry is opened relative to, and by what `path`: the
// directory it lies in, held open while its entries come, rather than each
// path looked up again from the source directory. Where that directory
// cannot be opened, the whole path is, and says why.
int entry_base(Run &run, const char *&path) {
    path = entry_rel(run).data();
    const std::uint32_t dir = run.at->dir;
    if (dir == 0) {
        return run.dirfd;
    }
    if (run.sub.dir != dir) {
        if (run.sub.fd >= 0) {
            close(run.sub.fd);
        }
        run.sub.fd = openat(run.dirfd, run.listing->dirs[dir].path.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        run.sub.dir = dir;
    }
    if (run.sub.fd < 0) {
        return run.dirfd;
    }
    path = entry_name(*run.listing, *run.at).data();
    return run.sub.fd;
}

int open_source(Run &run) {
    if (run.relative) {
        const char *path = nullptr;
        const int base = entry_base(run, path);
        return openat(base, path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    }
    return open(run.joined.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

// Where the descriptor table is full, the readers' share is taken back once.
int open_entry(Run &run) {
    const int fd = open_source(run);
    if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || !run.ahead) {
        return fd;
    }
    progress_due(run.b); // the readers may take a while to finish
    read_ahead_quiesce(*run.ahead);
    return open_source(run);
}

// `ahead`: what a reader made of the source's link, as read_ahead_wait
// handed it.
int start_entry(Run &run, LinkedMap &&ahead = LinkedMap{}) {
    if (write_header(run.b, run.joined) != 0) {
        return -1;
    }
    if (run.b.map != nullptr) {
        map_header(*run.b.map, run.joined, std::move(ahead));
    }
    if (run.extras->keep_paths) {
        run.record.bundled.push_back(run.joined);
    }
    return 0;
}

// Appends `path` to `list`, when one is kept, unless `seen` has it.
void list_once(std::vector<std::string> *list, std::unordered_set<std::string> &seen,
               std::string path) {
    if (!path.empty() && list != nullptr && seen.insert(path).second) {
        list->push_back(std::move(path));
    }
}

// After the source's last byte: the map takes in the source's own map, or
// says after the source's progress line why it cannot. That changes no
// status: the source is then mapped to itself, as one without a map is.
void end_entry(Run &run) {
    if (run.b.map == nullptr) {
        return;
    }
    const LinkedMap &end = map_source_end(*run.b.map);
    if (!end.why.empty()) {
        progress_due(run.b);
        report_cause("cannot use the map of", run.joined, end.why.c_str());
    }
    const bool paths = run.extras->keep_paths;
    list_once(paths ? &run.record.maps_read : nullptr, run.maps_seen, end.read_path);
    const bool sought = run.extras->keep_sought;
    list_once(sought ? &run.record.maps_sought : nullptr, run.maps_looked, end.sought_path);
}

// A FIFO's open waits for a writer: its line, and those queued before it, go
// out first, unless it is the bundle itself.
void announce_fifo(Run &run, std::size_t i) {
    struct stat st {};
    const char *path = run.joined.c_str();
    const int base = run.relative ? entry_base(run, path) : AT_FDCWD;
    const int rc = fstatat(base, path, &st, 0);
    if (rc != 0 || !S_ISFIFO(st.st_mode) || (st.st_dev == run.b.dev && st.st_ino == run.b.ino)) {
        return;
    }
    announce(run.b, i, entry_rel(run));
    progress_due(run.b);
}

// The entry that stands for a directory of the tree that could not be
// walked, at its place in the order: `joined` is that directory's path.
int report_dir(Run &run, const ListedEntry &e) {
    const ListedDir &dir = run.listing->dirs[e.dir];
    if (dir.again == UINT32_MAX) {
        report(run.b, "cannot read directory", run.joined.c_str(), dir.err);
        return 1;
    }
    progress_due(run.b);
    const std::string again = run.joined.substr(0, run.dir_len) + run.listing->dirs[dir.again].path;
    const std::string cause = "it is " + again + " again, met below itself";
    report_cause("cannot read directory", run.joined, cause.c_str());
    return 1;
}

// Copies the open source `fd` (`st` as copy_source takes it) after its
// header; results as for bundle_here.
int copy_here(Run &run, int fd, const struct stat *st) {
    const Copy rc = copy_source(run.b, fd, st);
    const int err = errno;
    if (rc == Copy::write_failed) {
        return -1;
    }
    if (rc == Copy::read_failed) {
        report(run.b, "cannot read", run.joined.c_str(), err);
        end_entry(run);
        return 1;
    }
    end_entry(run);
    return 0;
}

// Opens and copies entry `i` here; returns 0, 1 when the entry failed, -1
// when the bundle did.
int bundle_here(Run &run, std::size_t i, const ListedEntry &e) {
    if (e.type == dir_failed) {
        return report_dir(run, e);
    }
    const std::string_view name = entry_rel(run);
    if (e.type == DT_FIFO || e.type == DT_LNK || e.type == DT_UNKNOWN) {
        announce_fifo(run, i);
    }
    // Where the listing answers, a regular file needs no status of its own.
    const bool known = run.answers && e.type == DT_REG;
    if (known && listed_as(*run.listing, e, run.b.dev, run.b.ino)) {
        return 0; // the bundle itself: reading it would copy our own output
    }
    const Fd src(open_entry(run));
    if (src.fd < 0) {
        const int err = errno;
        announce(run.b, i, name);
        report(run.b, "cannot open", run.joined.c_str(), err);
        return 1;
    }
    struct stat st {};
    if (!known && fstat(src.fd, &st) == 0 && st.st_dev == run.b.dev && st.st_ino == run.b.ino) {
        return 0;
    }
    announce(run.b, i, name);
    if (start_entry(run) != 0) {
        return -1;
    }
    if (!known && S_ISDIR(st.st_mode)) {
        end_entry(run);
        return 0; // a directory has no bytes: its header stands alone
    }
    return copy_here(run, src.fd, known ? nullptr : &st);
}

// Bundles entry `i` from the bytes its reader read; results as for
// bundle_here.
int bundle_read(Run &run, std::size_t i, AheadEntry &e) {
    if (start_entry(run, std::move(e.map)) != 0 || append(run.b, e.data, e.len) != 0) {
        return -1;
    }
    if (run.b.map != nullptr) {
        map_bytes(*run.b.map, e.data, e.len);
        end_entry(run);
    }
    read_ahead_release(*run.ahead, i);
    if (e.state == Ahead::read_failed) {
        report(run.b, "cannot read", run.joined.c_str(), e.err);
        return 1;
    }
    return 0;
}

// Bundles entry `i` as its reader left it; results as for bundle_here.
int bundle_ahead(Run &run, std::size_t i, const ListedEntry &listed) {
    const std::string_view name = entry_rel(run);
    AheadEntry e = read_ahead_wait(*run.ahead, i, run.before_sleep);
    if (e.state == Ahead::writer || e.state == Ahead::reopen) {
        return bundle_here(run, i, listed);
    }
    if (e.state == Ahead::self) {
        return 0;
    }
    announce(run.b, i, name);
    if (e.state == Ahead::open_failed) {
        report(run.b, "cannot open", run.joined.c_str(), e.err);
        return 1;
    }
    return bundle_read(run, i, e);
}

int bundle_listing(Run &run) {
    if (run.relative) {
        AheadMaps maps;
        if (run.b.map != nullptr) {
            maps.maps = map_ahead(*run.b.map);
            maps.source_dir.assign(run.joined, 0, run.dir_len);
        }
        run.ahead = read_ahead_start(run.dirfd, run.listing, run.b.dev, run.b.ino, maps);
    }
    // Asked while the readers start, which until then ask each file. Below a
    // few entries the checks cost more than the status calls they save.
    run.answers =
        run.relative && run.listing->entries.size() >= answers_min && listing_answers(run.dirfd);
    if (run.answers && run.ahead) {
        read_ahead_answers(*run.ahead);
    }
    int result = 0;
    const std::size_t count = run.listing->entries.size();
    for (std::size_t i = 0; i < count; ++i) {
        const ListedEntry &e = run.listing->entries[i];
        run.at = &e;
        run.index = i;
        run.joined.resize(run.dir_len);
        run.joined.append(run.listing->dirs[e.dir].path);
        run.joined.append(entry_name(*run.listing, e));
        const int rc = run.ahead ? bundle_ahead(run, i, e) : bundle_here(run, i, e);
        if (rc < 0) {
            if (run.ahead) {
                read_ahead_abandon(*run.ahead); // readers still busy are not waited for
            }
            return -1;
        }
        result |= rc;
    }
    return result;
}

// The source directory's entries, or its tree's, into the run's listing;
// 0, or -1 with errno set.
int list_entries(const Run &run, const char *extension) {
    const BundleExtras &x = *run.extras;
    if (x.selection != nullptr) {
        return walk_tree(run.dirfd, *x.selection, x.seen, *run.listing);
    }
    const Selection plain = selection_make(extension, {}, false);
    return walk_tree(run.dirfd, plain, x.seen, *run.listing);
}

// Lists the source directory into `run`; 0, or -1 with errno set. The
// directory stays open for the entries to be opened relative to it.
int list_dir(Run &run, const char *source_dir, const char *extension) {
    run.dirfd = open(source_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (run.dirfd < 0) {
        return -1;
    }
    run.dir.fd = run.dirfd;
    run.listing = std::make_shared<Listing>();
    if (list_entries(run, extension) != 0) {
        return -1;
    }
    run.dir_len = std::strlen(source_dir);
    run.relative = run.dir_len > 0 && source_dir[run.dir_len - 1] == '/';
    run.joined.assign(source_dir);
    if (run.extras->keep_paths) {
        for (const ListedDir &d : run.listing->dirs) {
            if (d.err == 0) {
                run.record.dirs.push_back(source_dir + d.path);
            }
        }
        // The order the walk took; the source directory first.
        std::sort(run.record.dirs.begin(), run.record.dirs.end());
    }
    return 0;
}

// Lists (unless listed already) and bundles.
Build bundle_dir(Run &run, const char *source_dir, const char *extension) {
    if (!run.listing && list_dir(run, source_dir, extension) != 0) {
        report(run.b, "cannot read directory", source_dir, errno);
        return Build::dir_unreadable;
    }
    const int rc = bundle_listing(run);
    if (rc < 0) {
        return Build::bundle_failed;
    }
    return rc == 0 ? Build::whole : Build::entry_failed;
}

// A map cannot name a file whose name is not UTF-8: such a run is refused
// before the bundle is opened. A directory that cannot be listed is left to
// the build, which reports it as any run does.
bool names_mappable(Run &run, const char *source_dir, const char *extension) {
    if (list_dir(run, source_dir, extension) != 0) {
        if (run.dir.fd >= 0) {
            close(std::exchange(run.dir.fd, -1));
        }
        run.listing.reset();
        return true;
    }
    bool ok = true;
    std::string scratch;
    for (const ListedEntry &e : run.listing->entries) {
        if (e.type != dir_failed) {
            ok = map_name_ok(entry_path(*run.listing, e, scratch)) && ok;
        }
    }
    return ok;
}

int open_bundle(Run &run, FilePtr &stream, const char *bundle_path) {
    stream.reset(fopen_mkdir(bundle_path, "w"));
    if (!stream || bundle_init(run.b, bundle_path, fileno(stream.get())) != 0) {
        report(run.b, "cannot open bundle", bundle_path, errno);
        return -1;
    }
    // A map sees every byte, so nothing is spliced past it.
    run.b.can_splice = run.b.can_splice && run.b.map == nullptr;
    return 0;
}

// The line that ends a bundle with a map; 0, or -1 once reported. An
// inline map is finished here and copied in as base64, a piece at a time;
// one that failed leaves the bundle without its line, for map_write to
// report.
int end_bundle(Run &run) {
    if (run.b.map == nullptr) {
        return 0;
    }
    SourceMap &map = *run.b.map;
    const std::string trailer = map_trailer(map);
    if (!map_is_inline(map)) {
        return append(run.b, trailer.data(), trailer.size());
    }
    std::string_view piece;
    int more = map_inline_next(map, piece);
    if (more < 0) {
        return 0;
    }
    if (append(run.b, trailer.data(), trailer.size()) != 0) {
        return -1;
    }
    for (; more > 0; more = map_inline_next(map, piece)) {
        if (append(run.b, piece.data(), piece.size()) != 0) {
            return -1;
        }
    }
    const std::string close = map_trailer_end(map);
    return more < 0 ? 0 : append(run.b, close.data(), close.size());
}

} // namespace

int bundle_js(const char *bundle_path, const char *source_dir, const char *extension) {
    const BuildRecord made = bundle_build(bundle_path, source_dir, extension, BundleExtras{});
    return made.status == Build::whole ? 0 : 1;
}

namespace {

// The build's status, which may yet turn to bundle_failed when the bundle
// is ended and closed.
Build build_in(Run &run, FilePtr &stream, const char *bundle_path, const char *source_dir,
               const char *extension) {
    if (run.extras->map != nullptr && !names_mappable(run, source_dir, extension)) {
        return Build::bundle_failed;
    }
    if (open_bundle(run, stream, bundle_path) != 0) {
        return Build::bundle_failed;
    }
    Build result = bundle_dir(run, source_dir, extension);
    run.ahead.reset(); // every reader is done: the listing can go
    // A bundle of an unreadable directory stays empty: no trailer.
    const bool ends = result == Build::whole || result == Build::entry_failed;
    if ((ends && end_bundle(run) != 0) || flush_bundle(run.b) != 0) {
        result = Build::bundle_failed;
    }
    if (result != Build::bundle_failed && std::fclose(stream.release()) != 0) {
        report(run.b, "cannot write bundle", bundle_path, errno);
        result = Build::bundle_failed;
    }
    return result;
}

} // namespace

BuildRecord bundle_build(const char *bundle_path, const char *source_dir, const char *extension,
                         const BundleExtras &extras) {
    Run run;
    run.extras = &extras;
    run.b.map = extras.map;
    run.b.quiet = extras.quiet;
    // A file a reader has open is waited for with its line out.
    run.before_sleep = [&run](bool opened) {
        if (opened) {
            announce(run.b, run.index, entry_rel(run));
        }
        progress_due(run.b);
    };
    FilePtr stream;
    run.record.status = build_in(run, stream, bundle_path, source_dir, extension);
    if (run.record.status == Build::bundle_failed) {
        // Only what reached the bundle counts as bundled.
        std::vector<std::string> &bundled = run.record.bundled;
        bundled.resize(std::min(bundled.size(), run.b.headers_written));
    }
    return std::move(run.record);
}
