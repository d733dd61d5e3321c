#include "plan.hpp"

#include "message.hpp"
#include "platform.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

Plan plan_plain(const char *bundle, const char *source_dir, const char *extension) {
    Plan p;
    p.bundle = bundle;
    p.source_dir = source_dir;
    p.selection = selection_make(extension, std::vector<ExcludePattern>{}, false);
    const std::size_t len = std::strlen(source_dir);
    p.relative = len > 0 && is_separator(source_dir[len - 1]);
    p.own.emplace_back(bundle);
    return p;
}

namespace {

// The exclude patterns in the command line's order, each file's lines at
// the place of its option; -1 once a file that cannot be read is reported.
int exclude_patterns(const Options &opt, std::vector<ExcludePattern> &out) {
    std::string text;
    for (const ExcludeArg &arg : opt.exclude) {
        if (!arg.file) {
            out.push_back(pattern_parse(arg.value, true));
            out.back().given = arg.value;
            continue;
        }
        if (exclude_file_read(arg.value, text) != 0) {
            const int err = errno;
            if (err == EFBIG) {
                report_cause("cannot read exclude file", arg.value,
                             "it holds more than 1 MiB, more than a .gitignore would");
            } else {
                report_error("cannot read exclude file", arg.value, err);
            }
            return -1;
        }
        patterns_from_text(text, out);
    }
    return 0;
}

} // namespace

int plan_make(const Options &opt, Plan &out) {
    Plan p = plan_plain(opt.bundle, opt.source_dir, opt.extension);
    std::vector<ExcludePattern> exclude;
    if (exclude_patterns(opt, exclude) != 0) {
        return -1;
    }
    p.selection = selection_make(opt.extension, std::move(exclude), opt.recursive);
    for (const std::vector<const char *> *list : {&opt.first, &opt.last}) {
        for (const char *given : *list) {
            p.order.push_back(pattern_parse(given, false));
        }
    }
    p.first_count = opt.first.size();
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
    p.atomic = p.watch;
    p.keep_paths = p.depfile != nullptr;
    // A map that could not be opened is followed by a watch too: once
    // written, it starts a build.
    p.keep_sought = p.watch;
    out = std::move(p);
    return 0;
}
