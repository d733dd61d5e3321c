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
    bool listing_kept = false; // the last build's listing, taken as it was
    Copying copying;           // a watch's: what it takes of the last build
};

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
    // A watch's next build compares each file's status with the one taken
    // before its bytes were read.
    const bool statuses = run.copying.again != nullptr;
    return read_ahead_start(entries.dirfd, run.listing, dev, ino, maps, statuses);
}

// Entry `i`, from the last bundle.
Outcome copied_entry(Run &run, std::size_t i) {
    return rebuild_copy(run.copying, *run.b, run.map, *run.listing, i, run.plan->source_dir,
                        run.record) == 0
               ? Outcome::bundled
               : Outcome::bundle_failed;
}

// Entry `i`, read here or by a reader, after the copies before it.
Outcome read_entry(Run &run, Entries &entries, std::size_t i) {
    if (rebuild_flush(run.copying, *run.b, run.record) != 0) {
        return Outcome::bundle_failed;
    }
    const off_t at = bundle_offset(*run.b);
    const Outcome rc = bundle_entry(entries, i);
    if (rc != Outcome::bundle_failed) {
        rebuild_read(run.copying, *run.b, run.map, i, run.listing->entries[i].type, at,
                     rc == Outcome::bundled, run.record);
    }
    return rc;
}

// Entry `i` of a watch's build: copied from the last bundle where that is
// sure, else read, with what the next build takes of it noted.
Outcome watch_entry(Run &run, Entries &entries, std::size_t i) {
    // While the status pass catches up, the copies that wait are made.
    if (!rebuild_looked(run.copying, i) && rebuild_flush(run.copying, *run.b, run.record) != 0) {
        return Outcome::bundle_failed;
    }
    return rebuild_kept(run.copying, i) ? copied_entry(run, i) : read_entry(run, entries, i);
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
    const ReadAheadPtr ahead =
        rebuild_copying(run.copying) ? nullptr : start_ahead(run, entries, run.map);
    entries.ahead = ahead.get();
    // A watch's build takes each file's status, which the next one compares,
    // and never trusts the listing's inodes, which a rebuild's listing may
    // hold from before the bundle was replaced. Otherwise asked while the
    // readers start, which until then ask each file; below a few entries the
    // checks cost more than the status calls they save.
    const bool watch = run.copying.again != nullptr;
    entries.status = watch ? &run.copying.status : nullptr;
    entries.answers = !watch && entries.relative && run.listing->entries.size() >= answers_min &&
                      listing_answers(entries.dirfd);
    if (entries.answers && ahead) {
        read_ahead_answers(*ahead);
    }
    Build result = Build::whole;
    for (std::size_t i = 0; i < run.listing->entries.size(); ++i) {
        // A plain run has nothing to copy or to note for a next build.
        const Outcome rc = watch ? watch_entry(run, entries, i) : bundle_entry(entries, i);
        if (rc == Outcome::bundle_failed) {
            return Build::bundle_failed;
        }
        if (rc == Outcome::failed) {
            result = Build::entry_failed;
        }
    }
    return rebuild_flush(run.copying, *run.b, run.record) == 0 ? result : Build::bundle_failed;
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
    const bool again = rebuild_copying(run.copying);
    bool same = false;
    if (!again) {
        run.listing = std::make_shared<Listing>();
    }
    const int rc = again
                       ? rebuild_list(run.copying, run.dir.fd, source_dir, plan.selection, run.seen,
                                      run.listing, same)
                       : walk_tree(run.dir.fd, source_dir, plan.selection, run.seen, *run.listing);
    if (rc != 0) {
        return -1;
    }
    run.listing_kept = same;
    run.record.walked = !again || (!same && !plan.selection.descend);
    if (!same && !plan.order.empty()) {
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
    if (run.listing_kept) {
        return true; // its names passed in the build that listed them, or it was not kept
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

// Lists (unless listed already) and bundles; the status, which may yet turn
// to bundle_failed when the bundle is closed.
Build bundle_dir(Run &run) {
    if (!run.listing && list_dir(run) != 0) {
        bundle_report(*run.b, "cannot read directory", run.plan->source_dir, errno);
        return Build::dir_unreadable;
    }
    const Plan &plan = *run.plan;
    const Sources src{run.dir.fd, plan.source_dir, plan.relative && entries_below_descriptor,
                      plan.order.empty()};
    rebuild_choose(run.copying, *run.listing, src, *run.b, run.map != nullptr, run.record);
    if (rebuild_copying(run.copying)) {
        bundle_hold(*run.b); // until it is sure not to give way to a full build
    }
    return bundle_listing(run);
}

Build build_in(Run &run) {
    if (run.map != nullptr && !names_mappable(run)) {
        return Build::bundle_failed;
    }
    run.b = bundle_open(run.plan->bundle, run.map, run.plan->quiet, run.plan->atomic);
    if (!run.b) {
        return Build::bundle_failed;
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
    // What was copied is mixed where another wrote the last files meanwhile.
    if (!rebuild_held(run.copying, false, run.record)) {
        return Build::bundle_failed;
    }
    bundle_release(*run.b); // before what the map may say
    // Under a watch the map goes in place first, so that a bundle replaced
    // whole never names a map older than itself; where the map cannot be
    // written, the new bundle is dropped unrenamed and the last one stays,
    // with the last map. Any other run writes its map after the bundle, in
    // build_run, as always.
    if (run.plan->atomic && trailer && run.map != nullptr && map_write(*run.map) != 0) {
        run.record.map_failed = true;
        return result;
    }
    if (!rebuild_held(run.copying, true, run.record)) {
        return Build::bundle_failed;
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
    rebuild_begin(run.copying, again, plan.bundle, map != nullptr);
    run.record.keep_paths = plan.keep_paths;
    run.record.keep_sought = plan.keep_sought;
    run.record.status = build_in(run);
    if (run.record.status == Build::bundle_failed && run.b) {
        // Only what reached the bundle counts as bundled.
        std::vector<std::string> &bundled = run.record.bundled;
        bundled.resize(std::min(bundled.size(), bundle_headers_out(*run.b)));
        run.record.files = std::min(run.record.files, bundle_headers_out(*run.b));
    }
    if (run.b && !run.record.redo) {
        bundle_release(*run.b); // a build that failed says why
    }
    rebuild_keep(run.copying, run.listing, run.b.get(), map, run.record, plan.bundle);
    return std::move(run.record);
}
