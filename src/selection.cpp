// The selection: an input by its name's extension, less what the patterns
// and the never-inputs leave out; with --recursive, every directory not
// excluded is walked.
#include "selection.hpp"

#include <algorithm>
#include <sys/stat.h>

// Builds a Selection from an extension and exclude patterns, then answers for one entry at a time
// whether it is skipped, excluded, bundled or walked. What the patterns need is worked out once
// here, so that entry_excluded joins directory and name only where a pattern is anchored.
// select_entry asks the name first, then the patterns, then the never-inputs. The caller passes a
// SelectScratch made for the same Selection, which carries the pattern hits from entry to entry
// until merge_hits joins them.
Selection selection_make(std::string_view extension, std::vector<ExcludePattern> patterns,
                         bool descend) {
    Selection s;
    s.extension.assign(extension);
    s.exclude = std::move(patterns);
    s.descend = descend;
    // Read from s.exclude, since patterns has been moved from; changing exclude later would leave
    // both flags stale.
    s.anchored = patterns_anchored(s.exclude);
    s.dirs_only = patterns_dirs_only(s.exclude);
    return s;
}

Selection selection_make(std::string_view extension, const std::vector<const char *> &patterns,
                         bool descend) {
    std::vector<ExcludePattern> parsed;
    for (const char *given : patterns) {
        parsed.push_back(pattern_parse(given, true));
        parsed.back().given = given;
    }
    return selection_make(extension, std::move(parsed), descend);
}

SelectScratch select_scratch(const Selection &s) {
    SelectScratch scratch;
    scratch.hit.assign(s.exclude.size(), 0);
    scratch.unhit = s.exclude.size();
    return scratch;
}

// Only a change from 0 to 1 lowers unhit, so a pattern hit on both sides counts once: {1,0,0} with
// unhit 2, merged with {1,1,0}, gives {1,1,0} and unhit 1.
void merge_hits(SelectScratch &into, const SelectScratch &from) {
    for (std::size_t i = 0; i < into.hit.size() && i < from.hit.size(); ++i) {
        if (from.hit[i] != 0 && into.hit[i] == 0) {
            into.hit[i] = 1;
            --into.unhit;
        }
    }
}

bool name_selected(std::string_view name, std::string_view extension) {
    if (name == "." || name == "..") {
        return false;
    }
    // Only the last dot counts: "a.min.js" is compared as ".js", so an extension of ".min.js"
    // would match no name.
    const std::size_t dot = name.rfind('.');
    return dot != std::string_view::npos && name.substr(dot) == extension;
}

FileIds never_ids(const Selection &s) {
    FileIds ids;
    for (const std::string &path : s.never) {
        struct stat st {};
        // A path that stat cannot find adds no id and is no error.
        if (stat(path.c_str(), &st) == 0) {
            ids.emplace_back(st.st_dev, st.st_ino);
        }
    }
    return ids;
}

namespace {

// Marks the deciding pattern `last` hit, and those before it that match too:
// the patterns after it were tried already, and matched not.
void note_hits(const Selection &s, std::size_t last, std::string_view path, const Entry &e,
               SelectScratch &scratch) {
    const std::size_t end = last == no_pattern ? 0 : last;
    const auto hit = [&scratch](std::size_t i) {
        if (i < scratch.hit.size() && scratch.hit[i] == 0) {
            scratch.hit[i] = 1;
            --scratch.unhit;
        }
    };
    if (last != no_pattern) {
        hit(last);
    }
    for (std::size_t i = 0; i < end && scratch.unhit > 0; ++i) {
        if (i < scratch.hit.size() && scratch.hit[i] == 0 &&
            pattern_matches(s.exclude[i], path, e.name, e.is_dir)) {
            hit(i);
        }
    }
}

} // namespace

bool entry_excluded(const Selection &s, const Entry &e, SelectScratch &scratch) {
    if (s.exclude.empty()) {
        return false;
    }
    // May come to view scratch.path, so it holds only until the next entry is asked.
    std::string_view path = e.name;
    if (s.anchored && !e.dir.empty()) {
        scratch.path.assign(e.dir);
        scratch.path.append(e.name);
        path = scratch.path;
    }
    const std::size_t last = last_match(s.exclude, path, e.name, e.is_dir);
    if (scratch.unhit > 0) {
        note_hits(s, last, path, e, scratch);
    }
    // A negative pattern that matches last keeps the entry, whatever matched before it.
    return last != no_pattern && !s.exclude[last].negative;
}

Selected select_entry(const Selection &s, const FileIds &never, const Entry &e,
                      SelectScratch &scratch) {
    const bool walked = e.is_dir && s.descend;
    // Names that could not be inputs leave before the patterns, so they mark none as hit.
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
