// Bundling the files of one directory into one file.
#pragma once

#include "build_record.hpp"
#include "selection.hpp"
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

// What a build writes or records besides the bundle, and how it selects;
// empty for bundle_js.
struct BundleExtras {
    // Fed every header and source byte of the bundle; with a map, the names
    // are checked before the bundle is opened and its trailer ends the bundle.
    SourceMap *map = nullptr;
    // What the build's record keeps (BuildRecord): only something that
    // reads the paths (the depfile, the watch) is worth their memory.
    bool keep_paths = false;
    bool keep_sought = false;
    bool quiet = false; // no progress lines
    // Which entries are bundled; nullptr: those of the one directory whose
    // names end in the extension. One that descends takes every directory
    // below the source directory too; the directory string then ends in "/".
    const Selection *selection = nullptr;
    // What is told of each directory walked.
    const DirSeen *seen = nullptr;
};

// bundle_js with extras; each failure is reported on standard error.
BuildRecord bundle_build(const char *bundle_path, const char *source_dir, const char *extension,
                         const BundleExtras &extras);
