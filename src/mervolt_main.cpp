#include "depfile.hpp"
#include "mervolt.hpp"
#include "message.hpp"
#include "options.hpp"
#include "source_map.hpp"
#include "watch.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// A change to a source's own map alone rebuilds too. The maps' paths go
// after the bundled ones for the write, and off again, where a copy of every
// bundled path would double their memory.
int write_depfile(const Options &opt, std::vector<std::string> &bundled,
                  const std::vector<std::string> &maps_read) {
    const std::size_t files = bundled.size();
    bundled.insert(bundled.end(), maps_read.begin(), maps_read.end());
    const int written = depfile_write(opt.depfile, opt.bundle, opt.source_dir, bundled);
    bundled.resize(files);
    return written;
}

// One build with what the options ask for besides the bundle. The map and
// the depfile are written once the bundle is closed, even when an entry
// failed, so that they always describe the bundle on disk; after anything
// worse, old ones stay as they were.
int build(const Options &opt, std::vector<std::string> &bundled,
          std::vector<std::string> &maps_read, std::vector<std::string> *maps_sought = nullptr) {
    bundled.clear();
    maps_read.clear();
    if (maps_sought != nullptr) {
        maps_sought->clear();
    }
    SourceMapPtr map;
    if (opt.source_map) {
        map = map_new(opt.bundle, opt.extension,
                      opt.map_inline ? MapKind::inline_url : MapKind::file);
    }
    BundleExtras extras;
    extras.map = map.get();
    // The paths are only kept where something reads them: a large listing
    // would otherwise cost memory for nothing.
    const bool kept = opt.depfile != nullptr || opt.watch;
    extras.bundled = kept ? &bundled : nullptr;
    extras.maps_read = kept ? &maps_read : nullptr;
    extras.maps_sought = maps_sought;
    extras.quiet = opt.quiet;
    const Build made = bundle_build(opt.bundle, opt.source_dir, opt.extension, extras);
    if (made != Build::whole && made != Build::entry_failed) {
        return 1;
    }
    int status = made == Build::whole ? 0 : 1;
    if (map && map_write(*map) != 0) {
        status = 1;
    }
    if (opt.depfile != nullptr && write_depfile(opt, bundled, maps_read) != 0) {
        status = 1;
    }
    return status;
}

// Names that a depfile cannot hold are refused before anything is created,
// where they are known before the build.
bool depfile_paths_ok(const Options &opt) {
    if (opt.depfile == nullptr) {
        return true;
    }
    return depfile_inputs_ok(opt.depfile, opt.bundle, opt.source_dir);
}

int watch(const Options &opt) {
    WatchSetup setup{opt.source_dir, opt.extension, opt.bundle, {opt.bundle}};
    if (opt.source_map) {
        setup.own.push_back(std::string(opt.bundle) + ".map");
    }
    if (opt.depfile != nullptr) {
        setup.own.emplace_back(opt.depfile);
    }
    std::vector<std::string> bundled;
    std::vector<std::string> maps_read;
    // A map that could not be opened is followed too: once written, it
    // starts a build.
    std::vector<std::string> maps_sought;
    setup.inputs = &maps_sought;
    return watch_run(setup, [&opt, &bundled, &maps_read, &maps_sought](std::size_t &files) {
        const int status = build(opt, bundled, maps_read, &maps_sought);
        files = bundled.size();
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
    if ((opt.source_map && !map_extension_ok(opt.extension)) || !depfile_paths_ok(opt)) {
        return 1;
    }
    if (opt.watch) {
        return watch(opt);
    }
    if (opt.depfile == nullptr && !opt.source_map && !opt.quiet) {
        return bundle_js(opt.bundle, opt.source_dir, opt.extension);
    }
    std::vector<std::string> bundled;
    std::vector<std::string> maps_read;
    return build(opt, bundled, maps_read);
}
