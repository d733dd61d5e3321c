// Bundling the files of one directory into one file.
#pragma once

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

// What a build writes or records besides the bundle; empty for bundle_js.
struct BundleExtras {
    // Fed every header and source byte of the bundle; with a map, the names
    // are checked before the bundle is opened and its trailer ends the bundle.
    SourceMap *map = nullptr;
    // Receives the joined path of every entry whose header was written; after
    // a failed bundle write, of those whose header reached the bundle.
    std::vector<std::string> *bundled = nullptr;
    // Receives, once each, the sources' own map files that were read.
    std::vector<std::string> *maps_read = nullptr;
    // Receives, once each, every map file a source's link named, whether it
    // could be read or not: one written later must start a watch's build.
    std::vector<std::string> *maps_sought = nullptr;
    bool quiet = false; // no progress lines
};

// How a build ended. Only a bundle that was written whole and closed may
// have a map or a depfile written from it.
enum class Build {
    whole,          // every selected entry was bundled
    entry_failed,   // the bundle was written and closed, less an entry that failed
    dir_unreadable, // the directory could not be listed: the bundle was left empty
    bundle_failed,  // the bundle could not be opened or written, or a name was refused
};

// bundle_js with extras; each failure is reported on standard error.
Build bundle_build(const char *bundle_path, const char *source_dir, const char *extension,
                   const BundleExtras &extras);
