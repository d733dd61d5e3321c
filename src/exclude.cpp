// --exclude's patterns, read and matched.
#include "exclude.hpp"

#include <algorithm>
#include <fnmatch.h>

bool exclude_parse(std::string_view pattern, ExcludePattern &out) {
    out.dir_only = !pattern.empty() && pattern.back() == '/';
    while (!pattern.empty() && pattern.back() == '/') {
        pattern.remove_suffix(1);
    }
    // A leading "/" anchors the pattern, as any other "/" in it does.
    out.anchored = pattern.find('/') != std::string_view::npos;
    while (!pattern.empty() && pattern.front() == '/') {
        pattern.remove_prefix(1);
    }
    out.glob.assign(pattern);
    return !out.glob.empty();
}

bool excluded(const std::vector<ExcludePattern> &patterns, const char *path, const char *name,
              bool is_dir) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const ExcludePattern &p) {
        return (is_dir || !p.dir_only) &&
               fnmatch(p.glob.c_str(), p.anchored ? path : name, FNM_PATHNAME) == 0;
    });
}

bool excludes_anchored(const std::vector<ExcludePattern> &patterns) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [](const ExcludePattern &p) { return p.anchored; });
}

bool excludes_dirs_only(const std::vector<ExcludePattern> &patterns) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [](const ExcludePattern &p) { return p.dir_only; });
}
