// What a build did: how it ended, and the paths it read, which the depfile
// and the watch are made from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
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
    // How many entries' headers were written: after a failed bundle write,
    // of those whose header reached the bundle.
    std::size_t files = 0;
    // For a rebuild that copied the rest from the last bundle: how many
    // entries it read again. SIZE_MAX after a full build.
    std::size_t read_again = SIZE_MAX;
    // Whether every directory of the tree was listed, and told to the
    // watch: a rebuild lists only those whose names changed.
    bool walked = true;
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
    // A rebuild that found the last map cannot be taken over as it is: it
    // is to be made again in full.
    bool redo = false;
};

// Appends `path` to `list`, when one is kept, unless `seen` has it.
inline void record_once(std::vector<std::string> *list, std::unordered_set<std::string> &seen,
                        std::string_view path) {
    if (!path.empty() && list != nullptr && seen.emplace(path).second) {
        list->emplace_back(path);
    }
}

// What came of a source's link: the map file it read, and the one it
// looked for, each once.
inline void record_map(BuildRecord &r, std::string_view read, std::string_view sought) {
    record_once(r.keep_paths ? &r.maps_read : nullptr, r.read_seen, read);
    record_once(r.keep_sought ? &r.maps_sought : nullptr, r.sought_seen, sought);
}
