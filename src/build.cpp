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

} // namespace

int build_run(const Plan &plan, BuildRecord &record, const DirSeen *seen, bool name_unmatched) {
    SourceMapPtr map;
    if (plan.map) {
        map = map_new(plan.bundle, plan.selection.extension.c_str(), plan.map_kind);
    }
    record = {}; // the last build's paths go before the next one's come
    record = bundle_build(plan, map.get(), seen);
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
