// Watch mode: bundling again whenever the source directory's matching files
// change, until SIGINT or SIGTERM.
#pragma once

#include "build_record.hpp"
#include "plan.hpp"
#include "rebuild.hpp"
#include "walk.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// One build: returns 0 or 1, as a plain run does, with `record` what it did
// (the files that reached the bundle, and the sources' own maps it read or
// looked for: a change to one, or its creation, starts a build, wherever it
// lies). It tells `seen` of each directory of the tree as it comes to it,
// before reading it. `again` holds what changed since the last build, as
// the watch saw it, and what that build left for this one.
using WatchBuild = std::function<int(BuildRecord &record, const DirSeen &seen, Rebuild &again)>;

// Milliseconds without a new change before a build starts.
inline constexpr int watch_settle_ms = 50;

// Blocks SIGINT and SIGTERM (on Linux; a WebAssembly host takes them
// itself, see watch_events.hpp), so that a build in progress always finishes,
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
// DIR: CAUSE" when inotify (or the host) cannot watch it.
// The plan's source directory, selection, bundle and own files (which never
// start a build, wherever they lie) are what is watched.
int watch_run(const Plan &plan, const WatchBuild &build);
