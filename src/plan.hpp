// The build plan: what the command line asks of every build, made once from
// the options and handed to the build and to the watch, which derive
// nothing of it again.
#pragma once

#include "options.hpp"
#include "selection.hpp"
#include "source_map.hpp"

#include <string>
#include <vector>

struct Plan {
    const char *bundle = nullptr;
    // The directory string, as given: the prefix of every header's path.
    const char *source_dir = nullptr;
    Selection selection;
    // --first's patterns, then --last's (from `first_count` on): each file
    // goes with the first that matches it, or a directory above it.
    std::vector<ExcludePattern> order;
    std::size_t first_count = 0;
    // A directory string that ends in "/" names the listed directory itself:
    // its entries are opened relative to it, and may be read ahead. Any
    // other is joined to each name verbatim (src and a.js give srca.js), and
    // that path is opened, by the writer alone, since it need not be the
    // listed entry.
    bool relative = false;
    bool map = false; // --source-map
    MapKind map_kind = MapKind::file;
    const char *depfile = nullptr; // nullptr: none
    bool quiet = false;
    bool watch = false;
    // Each build replaces the bundle whole, through a temporary file beside
    // it, so that a reader never meets half of one: a watch's builds, which
    // a running program may read at any moment.
    bool atomic = false;
    // What each build's record keeps (BuildRecord): the paths only where
    // the depfile reads them, the map files sought only for the watch.
    bool keep_paths = false;
    bool keep_sought = false;
    // Every file a build writes (the bundle, its map, the depfile): never an
    // input, and no change to one starts a watch's build.
    std::vector<std::string> own;
};

// The plan of a run with `opt`, options that parse_options accepted, into
// `out`. Returns 0, or -1 once an exclude file that cannot be read is
// reported.
int plan_make(const Options &opt, Plan &out);

// The plan of a plain run: no option.
Plan plan_plain(const char *bundle, const char *source_dir, const char *extension);
