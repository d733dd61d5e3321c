// Listing the source directory: the selected names, in byte order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <dirent.h>

struct ListedEntry {
    std::string_view name; // into Listing::names, zero-terminated there
    unsigned char type;    // the directory's d_type: DT_REG, DT_LNK, DT_UNKNOWN...
};

// Names of the selected entries, stored back to back, zero-terminated.
struct Listing {
    std::string names;
    std::vector<ListedEntry> entries;
};

// Whether `name` ends in `extension`, compared from its last dot; "." and
// ".." never are.
bool name_selected(std::string_view name, std::string_view extension);

// Appends the selected names of `dir` to `out`, in byte order (as strcmp
// compares, never the locale's collation). Returns 0, or -1 with errno set.
int list_sources(DIR *dir, std::string_view extension, Listing &out);
