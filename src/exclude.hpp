// What --exclude leaves out: gitignore's simple rules, matched by fnmatch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct ExcludePattern {
    std::string glob; // without its leading or trailing "/"
    bool anchored;    // a "/" before its end: matched against the whole path
    bool dir_only;    // a trailing "/": matches directories only
};

// `pattern` as --exclude gives it; false when only slashes, or nothing, are
// left of it.
bool exclude_parse(std::string_view pattern, ExcludePattern &out);

// Whether the entry at `path` (below the source directory, zero-terminated),
// whose last component is `name`, is left out; `is_dir` when it is a
// directory, and not a link to one. `*`, `?` and `[...]` never match a "/".
bool excluded(const std::vector<ExcludePattern> &patterns, const char *path, const char *name,
              bool is_dir);

// Whether any pattern needs the whole path, or knowing that an entry is a
// directory: where none does, neither is worth finding out.
bool excludes_anchored(const std::vector<ExcludePattern> &patterns);
bool excludes_dirs_only(const std::vector<ExcludePattern> &patterns);
