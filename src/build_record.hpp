// What a build did: how it ended, and the paths it read, which the depfile
// and the watch are made from.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

// How a build ended. Only a bundle that was written whole and closed may
// have a map or a depfile written from it.
enum class Build {
    whole,          // every selected entry was bundled
    entry_failed,   // the bundle was written and closed, less an entry that failed
    dir_unreadable, // the directory could not be listed: the bundle was left empty
    bundle_failed,  // the bundle could not be opened or written, or a name was refused
};

// The paths are kept only where something reads them (keep_paths,
// keep_sought): the depfile and the watch.
struct BuildRecord {
    Build status = Build::whole;
    // The map could not be written, after its message: under a watch the
    // bundle was then not put in place either.
    bool map_failed = false;
    bool keep_paths = false;
    // Whether every map file a source's link named is kept too, read or
    // not: one written later must start a watch's build.
    bool keep_sought = false;
    // The joined path of every entry whose header was written; after a
    // failed bundle write, of those whose header reached the bundle.
    std::vector<std::string> bundled;
    // The sources' own map files that were read, once each.
    std::vector<std::string> maps_read;
    // With keep_sought: every map file a source's link named, once each,
    // whether it could be read or not.
    std::vector<std::string> maps_sought;
    // The directories that were listed, as they were opened: the source
    // directory string first.
    std::vector<std::string> dirs;
    // The command line's --exclude patterns, as given, that matched no
    // entry the walk asked of; only once the walk was made.
    std::vector<std::string> unmatched;
    // What maps_read and maps_sought hold already.
    std::unordered_set<std::string> read_seen;
    std::unordered_set<std::string> sought_seen;
};
