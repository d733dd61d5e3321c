// A watch's rebuild: what one build leaves for the next (its listing, and
// where each source lies in the bundle it wrote, with the status it had),
// what the watch saw change since, whether the next build may copy the rest
// from the last bundle instead of reading it again, and the copying itself.
// Only rebuild.cpp looks inside LastBuild.
#pragma once

#include "build_record.hpp"
#include "bundle_writer.hpp"
#include "fd_io.hpp"
#include "listing.hpp"
#include "walk.hpp"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

// What changed since the last build, as the watch saw it.
struct Changes {
    // Any doubt: a lost event, one the watch cannot place, the directory
    // itself, a source's own map, a last build that failed. Everything is
    // listed and read again.
    bool full = true;
    // The directories of the tree in which a name came, went or was
    // renamed, by their path below the source directory ("" for it, else
    // ending in "/"): only they are listed again.
    std::vector<std::string> dirs;
    // The files written and closed, by their path below the source
    // directory.
    std::vector<std::string> edited;
    // The sources' own map files written since, by their paths as the
    // last build sought them: their sources are read again.
    std::vector<std::string> maps;
};

// Where a source lies in the bundle: its header, then its bytes. `at` < 0
// where it cannot be copied (it failed, is not a regular file, or its status
// could not be sure).
struct Stretch {
    off_t at = -1;
    off_t len = 0;
    std::size_t part = SIZE_MAX; // its part of the last map, where there is one
    SourceState st;
};

// The bundle that a build left, as it left it: a later build copies from it
// only while it is still that file.
struct BundleState {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1; // -1: no bundle to copy from
    timespec mtime{};
    timespec ctime{};
};

struct MapLast;

struct LastBuild {
    std::shared_ptr<Listing> listing;
    std::vector<Stretch> stretches; // by entry of the listing
    BundleState bundle;
    // With --source-map: what the map file it wrote holds, and that file.
    std::shared_ptr<const MapLast> map;
    BundleState map_file;
};

// What a watch hands each build.
struct Rebuild {
    Changes changes;
    LastBuild last;
    // The bundle and map a rebuild copied from, replaced since: closed once
    // the build's line is out, since closing the last descriptor of a file
    // replaced frees its pages, which takes a while for a large one.
    std::vector<Fd> retired;
};

// How many files a rebuild may read again and still copy the rest: past
// this share of the listing, a full build's readers are faster.
inline constexpr std::size_t rebuild_share = 8;

// Whether `st`, the status of the bundle now, is the one that `was` says the
// last build left.
bool bundle_unchanged(const BundleState &was, const struct stat &st);

// For each entry of `now`, where it lay in the last build's bundle, from
// `last`: the same listing keeps its stretches; another takes those of the
// paths it shares with it, where the name still holds the same regular
// file. The entries whose path `changes` name as edited lose theirs.
// `path_order` where both listings are in the byte order of their paths (no
// --first or --last).
std::vector<Stretch> stretches_kept(const LastBuild &last, const Listing &now,
                                    const Changes &changes, bool path_order);

// The status pass of a build, while it runs (rebuild.cpp); ending it stops
// and joins its threads.
struct Look;
struct LookEnd {
    void operator()(Look *l) const;
};

// One watch build's side of the rebuild, from rebuild_begin to rebuild_keep:
// the last bundle and map, open to copy from, and for each entry one
// stretch: before the entry is taken, where it lay in the last bundle (at <
// 0: read it again); after, where it lies in this one.
struct Copying {
    Rebuild *again = nullptr;
    Fd last;
    Fd last_map;
    std::vector<Stretch> stretches;
    // Stretches that lie back to back in the last bundle, not copied yet.
    off_t pending_at = 0;
    off_t pending_len = 0;
    std::size_t pending_headers = 0;
    // When the build began, as file times are kept: a source changed since
    // may change again with the same times, so it is not kept for copying.
    timespec began{};
    SourceState status; // of the entry being read (Entries::status)
    // The status pass, from rebuild_choose on; the entries before
    // `looked_to` are looked at already.
    std::unique_ptr<Look, LookEnd> look;
    std::size_t looked_to = 0;
};

// What rebuild_choose needs of the build to look at the sources again.
struct Sources {
    int dirfd;              // the source directory, open
    const char *source_dir; // the directory string
    bool relative;          // entries are opened relative to dirfd
    bool path_order;        // no --first or --last
};

// Starts a build of a watch (`again`, none: nullptr): where nothing casts
// doubt on what the last build left, its bundle (and with `map`, the map
// file of `bundle`) are opened to copy from, before the new bundle is.
void rebuild_begin(Copying &c, Rebuild *again, const char *bundle, bool map);

// Whether this build copies from the last bundle.
bool rebuild_copying(const Copying &c);

// A copying build's listing of the directory open as `fd`: the last build's
// where no name came or went (`same`), else listed again where names
// changed (walk_tree_again). 0, or -1 with errno set.
int rebuild_list(const Copying &c, int fd, const char *source_dir, const Selection &sel,
                 const DirSeen *seen, std::shared_ptr<Listing> &out, bool &same);

// Once listed: which entries may be copied. An entry may be copied only
// where it holds the same file as the last build read, and with `map`, its
// own map is unchanged and its part its own. Past rebuild_share, or into a
// bundle `b` written in place, nothing is copied. Then the status pass
// starts: each such entry is asked again, as its open would find it, while
// the writer copies those before it.
void rebuild_choose(Copying &c, const Listing &now, const Sources &src, const Bundle &b, bool map,
                    BuildRecord &record);

// Whether rebuild_kept(c, i) answers without waiting for the status pass:
// where it would wait, the copies that wait are best made first.
bool rebuild_looked(const Copying &c, std::size_t i);

// Whether entry `i` is copied from the last bundle: only where its status
// is the one it had when read. Entries are asked in order.
bool rebuild_kept(Copying &c, std::size_t i);

// Copies entry `i` of `now` from the last bundle (with `map`, its part of
// the last map), after the copies before it that lie back to back. 0; -1 once
// a bundle write failure is reported, or where the last build cannot be taken
// over, with `record.redo` set for a full build.
int rebuild_copy(Copying &c, Bundle &b, SourceMap *map, const Listing &now, std::size_t i,
                 const char *source_dir, BuildRecord &record);

// Makes the copies that wait: before an entry read here, and at the end. 0,
// or -1 as rebuild_copy.
int rebuild_flush(Copying &c, Bundle &b, BuildRecord &record);

// Entry `i`, of type `type`, was read into the bundle from `at` on (`whole`:
// bundled, not failed), with `c.status` its status before its bytes: where
// it lies, for the next build.
void rebuild_read(Copying &c, const Bundle &b, const SourceMap *map, std::size_t i,
                  unsigned char type, off_t at, bool whole, BuildRecord &record);

// After the copies: whether the last bundle and map are still the files
// they were when opened. False, with `record.redo` set, where another wrote
// them meanwhile: what was copied may be mixed. Asked before the map is
// written (which copies from the last map) and after, with `map_placed`.
bool rebuild_held(const Copying &c, bool map_placed, BuildRecord &record);

// After the build: what the next one may take over, from a bundle (at
// `bundle`) and map that came whole, and the last files retired.
void rebuild_keep(Copying &c, std::shared_ptr<Listing> listing, const Bundle *b,
                  const SourceMap *map, const BuildRecord &record, const char *bundle);
