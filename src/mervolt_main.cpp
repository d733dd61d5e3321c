#include "depfile.hpp"
#include "mervolt.hpp"
#include "message.hpp"
#include "options.hpp"
#include "selection.hpp"
#include "source_map.hpp"
#include "watch.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

// One build with what the options ask for besides the bundle. The map and
// the depfile are written once the bundle is closed, even when an entry
// failed, so that they always describe the bundle on disk; after anything
// worse, old ones stay as they were.
int build(const Options &opt, const Selection &sel, BuildRecord &record,
          const DirSeen *seen = nullptr) {
    SourceMapPtr map;
    if (opt.source_map) {
        map = map_new(opt.bundle, opt.extension,
                      opt.map_inline ? MapKind::inline_url : MapKind::file);
    }
    BundleExtras extras;
    extras.map = map.get();
    extras.keep_paths = opt.depfile != nullptr || opt.watch;
    // A map that could not be opened is followed by a watch too: once
    // written, it starts a build.
    extras.keep_sought = opt.watch;
    extras.quiet = opt.quiet;
    extras.selection = &sel;
    extras.seen = seen;
    record = {}; // the last build's paths go before the next one's come
    record = bundle_build(opt.bundle, opt.source_dir, opt.extension, extras);
    if (record.status != Build::whole && record.status != Build::entry_failed) {
        return 1;
    }
    int status = record.status == Build::whole ? 0 : 1;
    if (map && map_write(*map) != 0) {
        status = 1;
    }
    // A change to a source's own map alone rebuilds too.
    if (opt.depfile != nullptr && depfile_write(opt.depfile, opt.bundle, record.dirs,
                                                record.bundled, record.maps_read) != 0) {
        status = 1;
    }
    return status;
}

// --recursive joins each path below the directory to the directory string:
// without its final "/", that would give nothing the user means.
bool source_dir_ok(const Options &opt) {
    const std::string_view dir(opt.source_dir);
    if (!opt.recursive || (!dir.empty() && dir.back() == '/')) {
        return true;
    }
    const std::string fixed = dir.empty() ? "./" : std::string(dir) + "/";
    (void)std::fprintf(stderr,
                       "[mervolt] --recursive takes the source directory with its final /: %s\n",
                       fixed.c_str());
    return false;
}

// Names that a depfile cannot hold are refused before anything is created,
// where they are known before the build.
bool depfile_paths_ok(const Options &opt) {
    if (opt.depfile == nullptr) {
        return true;
    }
    return depfile_inputs_ok(opt.depfile, opt.bundle, opt.source_dir);
}

int watch(const Options &opt, const Selection &sel) {
    WatchSetup setup{opt.source_dir, &sel, opt.bundle, {opt.bundle}};
    if (opt.source_map) {
        setup.own.push_back(std::string(opt.bundle) + ".map");
    }
    if (opt.depfile != nullptr) {
        setup.own.emplace_back(opt.depfile);
    }
    BuildRecord record;
    setup.inputs = &record.maps_sought;
    return watch_run(setup, [&](std::size_t &files, const DirSeen &seen) {
        const int status = build(opt, sel, record, &seen);
        files = record.bundled.size();
        return status;
    });
}

// What was printed for --help or --version must have reached its reader.
int stdout_flushed() {
    if (std::fflush(stdout) != 0) {
        (void)std::fprintf(stderr, "[mervolt] cannot write standard output: %s\n",
                           std::strerror(errno));
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::set_new_handler(exit_out_of_memory);
    Options opt;
    switch (parse_options(argc, argv, opt)) {
    case Action::usage:
        print_usage(program_name(argc, argv));
        return 1;
    case Action::help:
        print_help(program_name(argc, argv));
        return stdout_flushed();
    case Action::version:
        print_version();
        return stdout_flushed();
    case Action::build:
        break;
    }
    // Refused before anything is created.
    if (!source_dir_ok(opt) || (opt.source_map && !map_extension_ok(opt.extension)) ||
        !depfile_paths_ok(opt)) {
        return 1;
    }
    // Each pattern is known to leave one: the options refused any other.
    Selection sel = selection_make(opt.extension, opt.exclude, opt.recursive);
    if (opt.depfile != nullptr) {
        sel.never.emplace_back(opt.depfile); // rewritten by each build, never read by one
    }
    if (opt.watch) {
        return watch(opt, sel);
    }
    if (opt.depfile == nullptr && !opt.source_map && !opt.quiet && !opt.recursive &&
        sel.exclude.empty()) {
        return bundle_js(opt.bundle, opt.source_dir, opt.extension);
    }
    BuildRecord record;
    return build(opt, sel, record);
}
