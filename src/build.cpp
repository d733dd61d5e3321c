#include "build.hpp"

#include "depfile.hpp"
#include "mervolt.hpp"
#include "source_map.hpp"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// One line for each, in the order given; a line is written in one call.
void name_unmatched_patterns(const std::vector<std::string> &patterns) {
    for (const std::string &p : patterns) {
        const std::string line = "[mervolt] --exclude '" + p + "' matched nothing\n";
        (void)std::fputs(line.c_str(), stderr);
    }
}

// A map for the plan; a watch's keeps its parts for the next build.
SourceMapPtr make_map(const Plan &plan, const Rebuild *again) {
    SourceMapPtr map;
    if (plan.map) {
        map = map_new(plan.bundle, plan.selection.extension.c_str(), plan.map_kind);
        if (again != nullptr) {
            map_keep(*map);
        }
    }
    return map;
}

} // namespace

int build_run(const Plan &plan, BuildRecord &record, const DirSeen *seen, bool name_unmatched,
              Rebuild *again) {
    SourceMapPtr map = make_map(plan, again);
    record = {}; // the last build's paths go before the next one's come
    record = bundle_build(plan, map.get(), seen, again);
    if (record.redo) {
        // What the last build left could not be taken over as it is: a
        // part of its map, or its bundle, which ended early or was written
        // by another meanwhile.
        again->changes.full = true;
        map = make_map(plan, again);
        record = {};
        record = bundle_build(plan, map.get(), seen, again);
    }
    if (name_unmatched) {
        name_unmatched_patterns(record.unmatched);
    }
    if (record.status != Build::whole && record.status != Build::entry_failed) {
        return 1;
    }
    // Under a watch the build wrote the map itself, before the bundle.
    if (map && !plan.atomic && map_write(*map) != 0) {
        record.map_failed = true;
    }
    const int status = record.status == Build::whole && !record.map_failed ? 0 : 1;
    // A change to a source's own map alone rebuilds too.
    if (plan.depfile != nullptr && depfile_write(plan.depfile, plan.bundle, record.dirs,
                                                 record.bundled, record.maps_read) != 0) {
        return 1;
    }
    return status;
}
