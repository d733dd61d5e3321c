// A watch's rebuild: what one build leaves for the next (its listing, and
// where each source lies in the bundle it wrote), what the watch saw change
// since, and whether the next build may copy the rest from the last bundle
// instead of reading it again.
#pragma once

#include "fd_io.hpp"
#include "listing.hpp"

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
// where it cannot be copied (it failed, or is not a regular file, whose
// bytes could change without a change to its name being seen).
struct Stretch {
    off_t at = -1;
    off_t len = 0;
    std::size_t part = SIZE_MAX; // its part of the last map, where there is one
};

// The bundle that a build left, as it left it: a later build copies from it
// only while it is still that file.
struct BundleState {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1; // -1: no bundle to copy from
    timespec mtime{};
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

// The state of the bundle from its status.
BundleState bundle_state(const struct stat &st);

// For each entry of `now`, where it lay in the last build's bundle, from
// `last`: the same listing keeps its stretches; another takes those of the
// paths it shares with it, where the name still holds the same regular
// file. The entries whose path `changes` name as edited lose theirs.
// `path_order` where both listings are in the byte order of their paths (no
// --first or --last).
std::vector<Stretch> stretches_kept(const LastBuild &last, const Listing &now,
                                    const Changes &changes, bool path_order);
