// Bundling the files of one directory into one file.
#pragma once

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
    // Whether the build's record keeps the paths it read: only something
    // that reads them (the depfile, the watch) is worth their memory.
    bool keep_paths = false;
    // Whether it keeps every map file a source's link named too, read or
    // not: one written later must start a watch's build.
    bool keep_sought = false;
    bool quiet = false; // no progress lines
    // Which entries are bundled; nullptr: those of the one directory whose
    // names end in the extension. One that descends takes every directory
    // below the source directory too; the directory string then ends in "/".
    const Selection *selection = nullptr;
    // What is told of each directory walked.
    const DirSeen *seen = nullptr;
};

// How a build ended. Only a bundle that was written whole and closed may
// have a map or a depfile written from it.
enum class Build {
    whole,          // every selected entry was bundled
    entry_failed,   // the bundle was written and closed, less an entry that failed
    dir_unreadable, // the directory could not be listed: the bundle was left empty
    bundle_failed,  // the bundle could not be opened or written, or a name was refused
};

// What a build did. The paths are kept with BundleExtras::keep_paths only.
struct BuildRecord {
    Build status = Build::whole;
    // The joined path of every entry whose header was written; after a
    // failed bundle write, of those whose header reached the bundle.
    std::vector<std::string> bundled;
    // The sources' own map files that were read, once each.
    std::vector<std::string> maps_read;
    // With BundleExtras::keep_sought: every map file a source's link named,
    // once each, whether it could be read or not.
    std::vector<std::string> maps_sought;
    // The directories that were listed, as they were opened: the source
    // directory string first.
    std::vector<std::string> dirs;
};

// bundle_js with extras; each failure is reported on standard error.
BuildRecord bundle_build(const char *bundle_path, const char *source_dir, const char *extension,
                         const BundleExtras &extras);
