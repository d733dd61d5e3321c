// One entry's turn: where it is opened relative to, what its status says
// (a FIFO, a directory, the bundle itself), and its bytes, read here or by a
// reader, through the bundle writer.
#include "bundle_entry.hpp"

#include "walk.hpp"

#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

// The current entry's path below the directory string: what its progress
// line names, and what it is opened by relative to the directory.
// Zero-terminated, as the end of `joined`.
std::string_view entry_rel(const Entries &run) {
    return std::string_view(run.joined).substr(run.dir_len);
}

// What entry `e` is opened relative to, and by what `path`: the directory it
// lies in, held open while its entries come, rather than each path looked up
// again from the source directory. Where that directory cannot be opened,
// the whole path is, and says why.
int entry_base(Entries &run, const ListedEntry &e, const char *&path) {
    path = entry_rel(run).data();
    if (e.dir == 0) {
        return run.dirfd;
    }
    if (run.sub_dir != e.dir) {
        run.sub.reset(openat(run.dirfd, run.listing.dirs[e.dir].path.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        run.sub_dir = e.dir;
    }
    if (run.sub.fd < 0) {
        return run.dirfd;
    }
    path = entry_name(run.listing, e).data();
    return run.sub.fd;
}

int open_entry(Entries &run, const ListedEntry &e) {
    if (run.relative) {
        const char *path = nullptr;
        const int base = entry_base(run, e, path);
        return openat(base, path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    }
    return open(run.joined.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
}

int begin(Entries &run, LinkedMap &&ahead = LinkedMap{}) {
    if (source_begin(run.b, run.joined, std::move(ahead)) != 0) {
        return -1;
    }
    ++run.record.files;
    if (run.record.keep_paths) {
        run.record.bundled.push_back(run.joined);
    }
    return 0;
}

// After the source's last byte, or its failure: what came of its link is
// kept for the depfile and the watch.
void end(Entries &run) {
    const LinkedMap *linked = source_end(run.b);
    if (linked == nullptr) {
        return;
    }
    record_map(run.record, linked->read_path, linked->sought_path);
}

// A FIFO's open waits for a writer: its line, and those queued before it, go
// out first, unless it is the bundle itself.
void announce_fifo(Entries &run, std::size_t i, const ListedEntry &e) {
    struct stat st {};
    const char *path = run.joined.c_str();
    const int base = run.relative ? entry_base(run, e, path) : AT_FDCWD;
    const int rc = fstatat(base, path, &st, 0);
    if (rc != 0 || !S_ISFIFO(st.st_mode) || bundle_is(run.b, st.st_dev, st.st_ino)) {
        return;
    }
    source_announce(run.b, i, entry_rel(run));
    bundle_waits(run.b);
}

// The entry that stands for a directory of the tree that could not be
// walked, at its place in the order: `joined` is that directory's path.
Outcome report_dir(Entries &run, const ListedEntry &e) {
    const ListedDir &dir = run.listing.dirs[e.dir];
    if (dir.again == UINT32_MAX) {
        bundle_report(run.b, "cannot read directory", run.joined, dir.err);
        return Outcome::failed;
    }
    const std::string again = run.joined.substr(0, run.dir_len) + run.listing.dirs[dir.again].path;
    const std::string cause = "it is " + again + " again, met below itself";
    bundle_warn(run.b, "cannot read directory", run.joined, cause.c_str());
    return Outcome::failed;
}

// Copies the open source `fd` (`st` as source_copy takes it) after its
// header.
Outcome copy_here(Entries &run, int fd, const struct stat *st) {
    const Copy rc = source_copy(run.b, fd, st);
    const int err = errno;
    if (rc == Copy::write_failed) {
        return Outcome::bundle_failed;
    }
    if (rc == Copy::read_failed) {
        bundle_report(run.b, "cannot read", run.joined, err);
        end(run);
        return Outcome::failed;
    }
    end(run);
    return Outcome::bundled;
}

// Opens and copies entry `i` here.
Outcome bundle_here(Entries &run, std::size_t i, const ListedEntry &e) {
    if (e.type == dir_failed) {
        return report_dir(run, e);
    }
    if (e.type == DT_FIFO || e.type == DT_LNK || e.type == DT_UNKNOWN) {
        announce_fifo(run, i, e);
    }
    // Where the listing answers, a regular file needs no status of its own.
    const bool known = run.answers && e.type == DT_REG;
    if (known && bundle_is(run.b, run.listing.dirs[e.dir].dev, e.ino)) {
        return Outcome::bundled; // the bundle itself: reading it would copy our own output
    }
    const Fd src(open_entry(run, e));
    if (src.fd < 0) {
        const int err = errno;
        source_announce(run.b, i, entry_rel(run));
        bundle_report(run.b, "cannot open", run.joined, err);
        return Outcome::failed;
    }
    struct stat st {};
    if (!known && fstat(src.fd, &st) == 0 && bundle_is(run.b, st.st_dev, st.st_ino)) {
        return Outcome::bundled;
    }
    if (run.status != nullptr && !known) {
        *run.status = source_state(st);
    }
    source_announce(run.b, i, entry_rel(run));
    if (begin(run) != 0) {
        return Outcome::bundle_failed;
    }
    if (!known && S_ISDIR(st.st_mode)) {
        end(run);
        return Outcome::bundled; // a directory has no bytes: its header stands alone
    }
    return copy_here(run, src.fd, known ? nullptr : &st);
}

// Bundles entry `i` from the bytes its reader read.
Outcome bundle_read(Entries &run, std::size_t i, AheadEntry &e) {
    if (run.status != nullptr && e.st != nullptr) {
        *run.status = *e.st;
    }
    if (begin(run, std::move(e.map)) != 0 || source_append(run.b, e.data, e.len) != 0) {
        return Outcome::bundle_failed;
    }
    end(run);
    read_ahead_release(*run.ahead, i);
    if (e.state == Ahead::read_failed) {
        bundle_report(run.b, "cannot read", run.joined, e.err);
        return Outcome::failed;
    }
    return Outcome::bundled;
}

// What the writer is about to wait for: entry `i`.
struct Turn {
    Entries &run;
    std::size_t i;
};

// Bundles entry `i` as its reader left it.
Outcome bundle_ahead(Entries &run, std::size_t i, const ListedEntry &listed) {
    const Turn turn{run, i};
    // A file a reader has open is waited for with its line out. One
    // reference: small enough to need no allocation.
    const std::function<void(bool)> before_sleep = [&turn](bool opened) {
        if (opened) {
            source_announce(turn.run.b, turn.i, entry_rel(turn.run));
        }
        bundle_waits(turn.run.b);
    };
    AheadEntry e = read_ahead_wait(*run.ahead, i, before_sleep);
    if (e.state == Ahead::writer || e.state == Ahead::reopen) {
        return bundle_here(run, i, listed);
    }
    if (e.state == Ahead::self) {
        return Outcome::bundled;
    }
    source_announce(run.b, i, entry_rel(run));
    if (e.state == Ahead::open_failed) {
        bundle_report(run.b, "cannot open", run.joined, e.err);
        return Outcome::failed;
    }
    return bundle_read(run, i, e);
}

} // namespace

Outcome bundle_entry(Entries &run, std::size_t i) {
    const ListedEntry &e = run.listing.entries[i];
    run.joined.resize(run.dir_len);
    run.joined.append(run.listing.dirs[e.dir].path);
    run.joined.append(entry_name(run.listing, e));
    if (run.status != nullptr) {
        *run.status = SourceState{};
    }
    return run.ahead != nullptr ? bundle_ahead(run, i, e) : bundle_here(run, i, e);
}
