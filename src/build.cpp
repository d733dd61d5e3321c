#include "build.hpp"

#include "depfile.hpp"
#include "mervolt.hpp"
#include "source_map.hpp"

int build_run(const Plan &plan, BuildRecord &record, const DirSeen *seen) {
    SourceMapPtr map;
    if (plan.map) {
        map = map_new(plan.bundle, plan.selection.extension.c_str(), plan.map_kind);
    }
    record = {}; // the last build's paths go before the next one's come
    record = bundle_build(plan, map.get(), seen);
    if (record.status != Build::whole && record.status != Build::entry_failed) {
        return 1;
    }
    int status = record.status == Build::whole ? 0 : 1;
    if (map && map_write(*map) != 0) {
        status = 1;
    }
    // A change to a source's own map alone rebuilds too.
    if (plan.depfile != nullptr && depfile_write(plan.depfile, plan.bundle, record.dirs,
                                                 record.bundled, record.maps_read) != 0) {
        status = 1;
    }
    return status;
}
