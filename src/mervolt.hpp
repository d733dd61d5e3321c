// Bundling the files of one directory into one file.
#pragma once

#include "build_record.hpp"
#include "plan.hpp"
#include "rebuild.hpp"
#include "walk.hpp"

#include <cstddef>
#include <string>
#include <vector>

// Writes into `bundle_path` every entry of `source_dir` whose name ends in
// `extension` (compared from the name's last dot), in byte order of the names,
// each behind a line "/* <source_dir><name> */". `source_dir` is used verbatim
// as the prefix of each path, so it is expected to end in "/".
// Returns 0 when every selected entry was bundled, 1 when anything failed;
// each failure is reported on standard error.
int bundle_js(const char *bundle_path, const char *source_dir, const char *extension);

struct SourceMap;

// One build of the bundle that `plan` asks for, fed to `map` (none:
// nullptr), whose names are then checked before the bundle is opened, whose
// trailer ends the bundle, and which, where the plan is atomic, is written
// here once the bundle is, before the bundle is put in place (otherwise the
// caller writes it); `seen` (none: nullptr) is told of each directory
// walked. Each failure is reported on standard error. A watch's build is
// given `again`: it copies from the last bundle what `again->changes` leave
// as it was, where it may (see rebuild.hpp), and leaves in `again->last`
// what the next build may copy.
BuildRecord bundle_build(const Plan &plan, SourceMap *map, const DirSeen *seen = nullptr,
                         Rebuild *again = nullptr);
