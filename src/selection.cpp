// The selection: an input by its name's extension, less what the patterns
// and the never-inputs leave out; with --recursive, every directory not
// excluded is walked.
#include "selection.hpp"

#include <algorithm>
#include <sys/stat.h>

Selection selection_make(std::string_view extension, const std::vector<const char *> &patterns,
                         bool descend) {
    Selection s;
    s.extension.assign(extension);
    s.exclude.resize(patterns.size());
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        (void)exclude_parse(patterns[i], s.exclude[i]);
    }
    s.descend = descend;
    s.anchored = excludes_anchored(s.exclude);
    s.dirs_only = excludes_dirs_only(s.exclude);
    return s;
}

bool name_selected(std::string_view name, std::string_view extension) {
    if (name == "." || name == "..") {
        return false;
    }
    const std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && name.substr(dot) == extension;
}

FileIds never_ids(const Selection &s) {
    FileIds ids;
    for (const std::string &path : s.never) {
        struct stat st {};
        if (stat(path.c_str(), &st) == 0) {
            ids.emplace_back(st.st_dev, st.st_ino);
        }
    }
    return ids;
}

bool entry_excluded(const Selection &s, const Entry &e, std::string &scratch) {
    if (s.exclude.empty()) {
        return false;
    }
    const char *path = e.name.data();
    if (s.anchored && !e.dir.empty()) {
        scratch.assign(e.dir);
        scratch.append(e.name);
        path = scratch.c_str();
    }
    return excluded(s.exclude, path, e.name.data(), e.is_dir);
}

Selected select_entry(const Selection &s, const FileIds &never, const Entry &e,
                      std::string &scratch) {
    const bool walked = e.is_dir && s.descend;
    if (!walked && !name_selected(e.name, s.extension)) {
        return Selected::no;
    }
    if (entry_excluded(s, e, scratch)) {
        return Selected::excluded;
    }
    if (walked) {
        return Selected::walked;
    }
    if (std::find(never.begin(), never.end(), std::pair{e.dev, e.ino}) != never.end()) {
        return Selected::no;
    }
    return Selected::input;
}

bool type_matters(const Selection &s, std::string_view name) {
    return s.descend || (s.dirs_only && name_selected(name, s.extension));
}
