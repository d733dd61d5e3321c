#include "plan.hpp"

#include <cstring>

Plan plan_plain(const char *bundle, const char *source_dir, const char *extension) {
    Plan p;
    p.bundle = bundle;
    p.source_dir = source_dir;
    p.selection = selection_make(extension, {}, false);
    const std::size_t len = std::strlen(source_dir);
    p.relative = len > 0 && source_dir[len - 1] == '/';
    p.own.emplace_back(bundle);
    return p;
}

Plan plan_make(const Options &opt) {
    Plan p = plan_plain(opt.bundle, opt.source_dir, opt.extension);
    // Each pattern is known to leave one: the options refused any other.
    p.selection = selection_make(opt.extension, opt.exclude, opt.recursive);
    p.map = opt.source_map;
    p.map_kind = opt.map_inline ? MapKind::inline_url : MapKind::file;
    if (p.map) {
        p.own.push_back(map_file_path(opt.bundle));
    }
    p.depfile = opt.depfile;
    if (p.depfile != nullptr) {
        p.own.emplace_back(p.depfile);
        p.selection.never.emplace_back(p.depfile); // rewritten by each build, never read by one
    }
    p.quiet = opt.quiet;
    p.watch = opt.watch;
    p.keep_paths = p.depfile != nullptr || p.watch;
    // A map that could not be opened is followed by a watch too: once
    // written, it starts a build.
    p.keep_sought = p.watch;
    return p;
}
