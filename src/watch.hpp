// Watch mode: bundling again whenever the source directory's matching files
// change, until SIGINT or SIGTERM.
#pragma once

#include "selection.hpp"
#include "walk.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

struct WatchSetup {
    const char *source_dir;
    // What the builds take: a change to an entry it takes starts a build,
    // and where it descends, so does a new directory it walks.
    const Selection *selection;
    const char *bundle;
    // Every file a build writes (the bundle, its map, the depfile): changes to
    // them never start a build, wherever they lie.
    std::vector<std::string> own;
    // Files outside the directory's listing that the last build read or
    // looked for (the sources' own maps), refilled by each build: a change
    // to one, or its creation, starts a build, wherever it lies.
    const std::vector<std::string> *inputs = nullptr;
};

// One build: returns 0 or 1, as a plain run does, and sets `files` to the
// number of files that reached the bundle. It tells `seen` of each directory
// of the tree as it comes to it, before reading it.
using WatchBuild = std::function<int(std::size_t &files, const DirSeen &seen)>;

// Milliseconds without a new change before a build starts.
inline constexpr int watch_settle_ms = 50;

// Blocks SIGINT and SIGTERM, so that a build in progress always finishes,
// watches the directory (where the selection descends, every directory of
// the tree that a build walked), builds, then builds again once each burst
// of changes has settled. After each build, a line on standard error gives
// the number of files, the bundle and the time taken. A source directory
// that disappears is waited for, from the nearest directory above it, after
// "[mervolt] waiting for DIR to come back"; once back, and settled, it is
// built again.
// Returns on SIGINT or SIGTERM: 0 when the last build succeeded, else 1; or
// 1 at once, after "[mervolt] cannot read directory DIR: CAUSE" when the
// directory cannot be read any more, or "[mervolt] cannot watch directory
// DIR: CAUSE" when inotify cannot watch it.
int watch_run(const WatchSetup &setup, const WatchBuild &build);
