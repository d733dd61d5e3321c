// bundle_js: the flow of one run. Opens the bundle, lists the directory, and
// takes each selected entry in order, either as a reader left it or, for
// whatever readers leave alone, by opening and copying it here.
#include "mervolt.hpp"

#include "bundle_entry.hpp"
#include "bundle_writer.hpp"
#include "fd_io.hpp"
#include "listing.hpp"
#include "local_tree.hpp"
#include "order.hpp"
#include "platform.hpp"
#include "read_ahead.hpp"
#include "source_map.hpp"
#include "walk.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <utility>

namespace {

constexpr std::size_t answers_min = 8; // entries worth a look at the mount table

struct Run {
    BundlePtr b;
    const Plan *plan = nullptr;
    SourceMap *map = nullptr;
    const DirSeen *seen = nullptr;
    BuildRecord record;
    Fd dir; // the source directory, open while its entries are opened relative to it
    // The run's, shared with the readers for as long as they run.
    std::shared_ptr<Listing> listing;
    // A watch's: what the last build left, and what changed since.
    Rebuild *again = nullptr;
    // A rebuild's: the last bundle, open to copy from, and where each entry
    // lay in it (at < 0: read it again). Where each lies in this bundle.
    Fd last;
    Fd last_map; // with a map: the last map file, to take its parts from
    std::vector<Stretch> kept;
    std::vector<Stretch> made;
};

// What a rebuild is about to copy from the last bundle: stretches that lie
// back to back there go in one call.
struct Pending {
    off_t at = 0;
    off_t len = 0;
    std::size_t headers = 0;
};

int copy_pending(const Run &run, Pending &p) {
    const int rc =
        p.headers == 0 || bundle_copy(*run.b, run.last.fd, p.at, p.len, p.headers) == Copy::done
            ? 0
            : -1;
    p = Pending{};
    return rc;
}

// Entry `i` comes from the last bundle: where it lies in this one.
int copy_entry(Run &run, std::size_t i, Pending &p) {
    const Stretch s = run.kept[i];
    if (p.headers > 0 && p.at + p.len != s.at && copy_pending(run, p) != 0) {
        return -1;
    }
    run.made[i] = Stretch{bundle_offset(*run.b) + p.len, s.len};
    if (run.map != nullptr) {
        if (!map_take(*run.map, *run.again->last.map, s.part, run.last_map.fd)) {
            run.record.redo = true;
            return -1;
        }
        std::string_view read;
        std::string_view sought;
        map_part_paths(*run.again->last.map, s.part, read, sought);
        record_map(run.record, read, sought);
        run.made[i].part = map_parts(*run.map) - 1;
    }
    if (p.headers == 0) {
        p.at = s.at;
    }
    p.len += s.len;
    ++p.headers;
    ++run.record.files;
    if (run.record.keep_paths) {
        std::string scratch;
        run.record.bundled.push_back(
            run.plan->source_dir +
            std::string(entry_path(*run.listing, run.listing->entries[i], scratch)));
    }
    return 0;
}

// Where entry `i`, read here from `at` on, lies in the bundle, for the next
// build to copy: only a regular file that came whole.
void note_read(Run &run, std::size_t i, off_t at, Outcome rc) {
    if (run.again == nullptr) {
        return;
    }
    const off_t len = bundle_offset(*run.b) - at;
    if (run.last.fd >= 0 && (len > 0 || rc != Outcome::bundled)) {
        ++run.record.read_again; // not the bundle itself, which is passed over
    }
    if (rc == Outcome::bundled && len > 0 && run.listing->entries[i].type == DT_REG) {
        run.made[i] = Stretch{at, len};
        if (run.map != nullptr && map_parts(*run.map) > 0) {
            run.made[i].part = map_parts(*run.map) - 1; // the part its end made
        }
    }
}

// Starts the readers where they are worth it, relative to the open
// directory; they end with the returned pointer, joined.
ReadAheadPtr start_ahead(const Run &run, const Entries &entries, SourceMap *map) {
    if (!entries.relative) {
        return nullptr;
    }
    AheadMaps maps;
    if (map != nullptr) {
        maps.maps = map_ahead(*map);
        maps.source_dir.assign(entries.joined, 0, entries.dir_len);
    }
    dev_t dev = 0;
    ino_t ino = 0;
    bundle_identity(*run.b, dev, ino);
    return read_ahead_start(entries.dirfd, run.listing, dev, ino, maps);
}

// Entry `i`, from the last bundle.
Outcome copied_entry(Run &run, std::size_t i, Pending &pending) {
    return copy_entry(run, i, pending) == 0 ? Outcome::bundled : Outcome::bundle_failed;
}

// Entry `i`, read here or by a reader, after the copies before it.
Outcome read_entry(Run &run, Entries &entries, std::size_t i, Pending &pending) {
    if (copy_pending(run, pending) != 0) {
        return Outcome::bundle_failed;
    }
    const off_t at = run.again != nullptr ? bundle_offset(*run.b) : 0;
    const Outcome rc = bundle_entry(entries, i);
    if (rc != Outcome::bundle_failed) {
        note_read(run, i, at, rc);
    }
    return rc;
}

// Every entry in turn; the readers, where there are any, are joined before
// this returns, so that none is left holding a descriptor or its memory.
Build bundle_listing(Run &run) {
    Entries entries(*run.b, *run.listing, run.record);
    entries.dirfd = run.dir.fd;
    entries.joined.assign(run.plan->source_dir);
    entries.dir_len = entries.joined.size();
    entries.relative = run.plan->relative && entries_below_descriptor;
    // A rebuild reads the few files it reads here.
    const bool copying = run.last.fd >= 0;
    const ReadAheadPtr ahead = copying ? nullptr : start_ahead(run, entries, run.map);
    entries.ahead = ahead.get();
    // Asked while the readers start, which until then ask each file. Below a
    // few entries the checks cost more than the status calls they save.
    entries.answers = entries.relative && run.listing->entries.size() >= answers_min &&
                      listing_answers(entries.dirfd);
    if (entries.answers && ahead) {
        read_ahead_answers(*ahead);
    }
    Build result = Build::whole;
    const std::size_t count = run.listing->entries.size();
    if (run.again != nullptr) {
        run.made.assign(count, Stretch{});
    }
    Pending pending;
    for (std::size_t i = 0; i < count; ++i) {
        const Outcome rc = copying && run.kept[i].at >= 0 ? copied_entry(run, i, pending)
                                                          : read_entry(run, entries, i, pending);
        if (rc == Outcome::bundle_failed) {
            return Build::bundle_failed;
        }
        if (rc == Outcome::failed) {
            result = Build::entry_failed;
        }
    }
    return copy_pending(run, pending) == 0 ? result : Build::bundle_failed;
}

// What the record takes of the listing; 0.
int take_listing(Run &run) {
    const Plan &plan = *run.plan;
    const char *source_dir = plan.source_dir;
    const std::vector<ExcludePattern> &exclude = plan.selection.exclude;
    for (std::size_t i = 0; i < exclude.size() && i < run.listing->hit.size(); ++i) {
        if (run.listing->hit[i] == 0 && !exclude[i].given.empty()) {
            run.record.unmatched.push_back(exclude[i].given);
        }
    }
    if (run.record.keep_paths) {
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

// Lists the source directory, or its tree, into `run`; 0, or -1 with errno
// set. The directory stays open for the entries to be opened relative to it.
// A rebuild after edits alone takes the last build's listing.
int list_dir(Run &run) {
    const char *source_dir = run.plan->source_dir;
    run.dir.reset(open(source_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (run.dir.fd < 0) {
        return -1;
    }
    const Plan &plan = *run.plan;
    const bool again = run.last.fd >= 0;
    if (again && run.again->changes.dirs.empty()) {
        run.listing = run.again->last.listing; // no name came or went: the same, in order
        run.record.walked = false;
        return take_listing(run);
    }
    run.listing = std::make_shared<Listing>();
    const int rc =
        again ? walk_tree_again(run.dir.fd, source_dir, plan.selection, run.seen,
                                *run.again->last.listing, run.again->changes.dirs, *run.listing)
              : walk_tree(run.dir.fd, source_dir, plan.selection, run.seen, *run.listing);
    if (rc != 0) {
        return -1;
    }
    run.record.walked = !again || !plan.selection.descend;
    if (!plan.order.empty()) {
        order_listing(plan.order, plan.first_count, *run.listing);
    }
    return take_listing(run);
}

// A map cannot name a file whose name is not UTF-8: such a run is refused
// before the bundle is opened. A directory that cannot be listed is left to
// the build, which reports it as any run does.
bool names_mappable(Run &run) {
    if (list_dir(run) != 0) {
        run.dir.reset();
        run.listing.reset();
        run.record.dirs.clear();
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

// A watch's rebuild may copy from the last bundle where nothing casts doubt
// on it: the changes are all placed, no map is made, and the bundle is the
// file the last build left, unchanged since. Opened before the new one.
void open_last(Run &run) {
    const Rebuild *again = run.again;
    if (!rebuild_copies || again == nullptr || again->changes.full || !again->last.listing ||
        (run.map != nullptr && !again->last.map)) {
        return;
    }
    if (open_unchanged(run.plan->bundle, again->last.bundle, run.last) && run.map != nullptr &&
        !open_unchanged(map_file_path(run.plan->bundle).c_str(), again->last.map_file,
                        run.last_map)) {
        run.last.reset();
    }
}

// With a map, a source is copied with its part of the last map, where its
// own map has not been written since and the part is its own alone.
void drop_unmapped(Run &run) {
    const Changes &changes = run.again->changes;
    for (Stretch &s : run.kept) {
        if (s.part == SIZE_MAX) {
            s = Stretch{};
            continue;
        }
        std::string_view read;
        std::string_view sought;
        const MapLast &last = *run.again->last.map;
        map_part_paths(last, s.part, read, sought);
        // A part that points at what another added is made again, as a
        // fresh run makes it.
        if (!map_part_own(last, s.part) ||
            std::find(changes.maps.begin(), changes.maps.end(), sought) != changes.maps.end()) {
            s = Stretch{};
        }
    }
}

// Once listed: where each entry lay in the last bundle. Copying pays while
// only a few files are read again.
void choose_copying(Run &run) {
    if (run.last.fd < 0) {
        return;
    }
    run.kept =
        stretches_kept(run.again->last, *run.listing, run.again->changes, run.plan->order.empty());
    if (run.map != nullptr) {
        drop_unmapped(run);
    }
    const auto reads = static_cast<std::size_t>(
        std::count_if(run.kept.begin(), run.kept.end(), [](const Stretch &s) { return s.at < 0; }));
    if (reads * rebuild_share > run.listing->entries.size()) {
        run.last.reset();
        run.kept.clear();
        return;
    }
    run.record.read_again = 0; // counted as they are read
}

// What the next build may copy: only from a bundle that came whole.
void keep_for_next(Run &run) {
    LastBuild &last = run.again->last;
    last = LastBuild{};
    struct stat st {};
    if (run.record.status != Build::whole || run.record.map_failed || !run.b ||
        !bundle_whole(*run.b) || !bundle_closed_status(*run.b, st)) {
        return;
    }
    last.listing = run.listing;
    last.stretches = std::move(run.made);
    last.bundle = bundle_state(st);
}

// Lists (unless listed already) and bundles; the status, which may yet turn
// to bundle_failed when the bundle is closed.
Build bundle_dir(Run &run) {
    if (!run.listing && list_dir(run) != 0) {
        bundle_report(*run.b, "cannot read directory", run.plan->source_dir, errno);
        return Build::dir_unreadable;
    }
    choose_copying(run);
    return bundle_listing(run);
}

Build build_in(Run &run) {
    open_last(run);
    if (run.map != nullptr && !names_mappable(run)) {
        return Build::bundle_failed;
    }
    run.b = bundle_open(run.plan->bundle, run.map, run.plan->quiet, run.plan->atomic);
    if (!run.b) {
        return Build::bundle_failed;
    }
    if (!bundle_whole(*run.b)) {
        run.last.reset(); // written in place: the last bundle is gone already
    }
    const Build result = bundle_dir(run);
    if (result == Build::bundle_failed) {
        return result;
    }
    // A bundle of an unreadable directory stays empty: no trailer, no map.
    const bool trailer = result != Build::dir_unreadable;
    if (bundle_close(*run.b, trailer) != 0) {
        return Build::bundle_failed;
    }
    // Under a watch the map goes in place first, so that a bundle replaced
    // whole never names a map older than itself; where the map cannot be
    // written, the new bundle is dropped unrenamed and the last one stays,
    // with the last map. Any other run writes its map after the bundle, in
    // build_run, as always.
    if (run.plan->atomic && trailer && run.map != nullptr && map_write(*run.map) != 0) {
        run.record.map_failed = true;
        return result;
    }
    return bundle_commit(*run.b) == 0 ? result : Build::bundle_failed;
}

} // namespace

int bundle_js(const char *bundle_path, const char *source_dir, const char *extension) {
    const Plan plan = plan_plain(bundle_path, source_dir, extension);
    return bundle_build(plan, nullptr).status == Build::whole ? 0 : 1;
}

BuildRecord bundle_build(const Plan &plan, SourceMap *map, const DirSeen *seen, Rebuild *again) {
    Run run;
    run.plan = &plan;
    run.map = map;
    run.seen = seen;
    run.again = again;
    run.record.keep_paths = plan.keep_paths;
    run.record.keep_sought = plan.keep_sought;
    run.record.status = build_in(run);
    if (run.record.status == Build::bundle_failed && run.b) {
        // Only what reached the bundle counts as bundled.
        std::vector<std::string> &bundled = run.record.bundled;
        bundled.resize(std::min(bundled.size(), bundle_headers_out(*run.b)));
        run.record.files = std::min(run.record.files, bundle_headers_out(*run.b));
    }
    if (again != nullptr) {
        keep_for_next(run);
        again->retired.push_back(std::move(run.last));
        again->retired.push_back(std::move(run.last_map));
    }
    return std::move(run.record);
}
