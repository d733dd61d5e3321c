// What a build takes from the source directory: which entries are inputs
// and, with --recursive, which directories are walked. Built once from the
// command line; asked of each entry by the walk, and of each changed name by
// the watch, so that both choose alike.
#pragma once

#include "exclude.hpp"

#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

struct Selection {
    std::string extension; // an input's name ends in it, from its last dot
    // --exclude's and --exclude-from's patterns, in the command line's
    // order: the last that matches an entry decides it.
    std::vector<ExcludePattern> exclude;
    // Files that are never inputs wherever they lie (the depfile), by path
    // as given: each walk knows them by device and inode (never_ids).
    std::vector<std::string> never;
    // --recursive: a directory is walked, whatever its name. Otherwise one
    // whose name ends in the extension is an input like a file.
    bool descend = false;
    // Of `exclude`, as selection_make sets them: whether a pattern needs an
    // entry's whole path, or to know that it is a directory.
    bool anchored = false;
    bool dirs_only = false;
};

// The selection of `extension`, less what `patterns` exclude, descending
// when `descend`.
Selection selection_make(std::string_view extension, std::vector<ExcludePattern> patterns,
                         bool descend);
// The same, from patterns given as --exclude gives them.
Selection selection_make(std::string_view extension, const std::vector<const char *> &patterns,
                         bool descend);

// Whether `name` ends in `extension`, compared from its last dot; "." and
// ".." never do.
bool name_selected(std::string_view name, std::string_view extension);

// Files by device and inode.
using FileIds = std::vector<std::pair<dev_t, ino_t>>;

// The never-inputs that exist now, as stat finds them: asked once as a walk
// starts, since the depfile is replaced by each build.
FileIds never_ids(const Selection &s);

// An entry of a directory, as the selection is asked of it.
struct Entry {
    std::string_view dir;  // its directory's path below the source directory: "" or ending in "/"
    std::string_view name; // zero-terminated
    bool is_dir;           // a directory itself, not a link to one
    dev_t dev;             // its identity, for the never-inputs
    ino_t ino;
};

enum class Selected : unsigned char {
    no,       // its name does not end in the extension, or it is a never-input
    excluded, // a pattern leaves it out
    input,    // bundled
    walked,   // a directory whose entries are asked in turn
};

// What one asker keeps from entry to entry: the entry's whole path where a
// pattern needs it, and which patterns matched an entry asked of (`hit`, one
// per pattern), for those that matched nothing to be named.
struct SelectScratch {
    std::string path;
    std::vector<unsigned char> hit;
    std::size_t unhit = 0; // patterns not hit yet: none costs nothing more
};

// A scratch for asking `s`, no pattern hit yet.
SelectScratch select_scratch(const Selection &s);

// Adds the hits of `from` to `into` (as select_scratch made it).
void merge_hits(SelectScratch &into, const SelectScratch &from);

// What `e` is to a build; `never` as never_ids gave it (empty where the
// caller knows the never-inputs otherwise).
Selected select_entry(const Selection &s, const FileIds &never, const Entry &e,
                      SelectScratch &scratch);

// Whether a pattern leaves `e` out, whatever its name.
bool entry_excluded(const Selection &s, const Entry &e, SelectScratch &scratch);

// Whether select_entry's answer for the entry `name` depends on whether it
// is a directory: always when walks descend, otherwise only for a pattern of
// directories alone, and a name that ends in the extension. Where a
// directory does not tell what an entry is, this says whether to ask.
bool type_matters(const Selection &s, std::string_view name);
