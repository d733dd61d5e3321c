// One build as the plan asks for it: the bundle, then the map and the
// depfile written from it.
#pragma once

#include "build_record.hpp"
#include "plan.hpp"
#include "rebuild.hpp"
#include "walk.hpp"

// Builds, leaving in `record` what the build did. The map (under a watch
// before the bundle is renamed into place, otherwise after it is closed)
// and the depfile are written once the bundle is written, even when an
// entry failed, so that they always describe the bundle on disk; after
// anything worse, old ones stay as they were. `seen` (none: nullptr) is told of each directory
// walked. With `name_unmatched`, each --exclude pattern of the command line
// that matched no entry of the walk is named on standard error (whatever
// --quiet says, and with no effect on the status). A watch's build is given
// `again` (see bundle_build). Returns 0 when everything was bundled and
// written, else 1.
int build_run(const Plan &plan, BuildRecord &record, const DirSeen *seen = nullptr,
              bool name_unmatched = false, Rebuild *again = nullptr);
