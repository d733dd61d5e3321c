// Walking the source tree for --recursive: every directory below the source
// directory listed and sorted, on threads where the tree is worth it, and
// the selected files put in the order their paths sort in.
#pragma once

#include "exclude.hpp"
#include "listing.hpp"

#include <functional>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <vector>

// Told of each directory, by its path below the source directory and its
// status, once it is open and before it is read; from whichever thread
// lists it.
using DirSeen = std::function<void(std::string_view path, const struct stat &st)>;

struct WalkRules {
    std::string_view extension;
    const std::vector<ExcludePattern> *exclude = nullptr; // none when nullptr
    // Files that are never inputs (the depfile), by device and inode.
    std::vector<std::pair<dev_t, ino_t>> never;
    const DirSeen *seen = nullptr;
};

// The type of the entry that stands, in order, for a directory that could
// not be walked; its `dir` is that directory, whose `err` says why.
inline constexpr unsigned char dir_failed = 0xff;

// Lists the source directory, open as `fd`, and every directory below it
// into `out`: in the byte order of the paths below the source directory (a
// directory sorts as its name followed by "/"), every file selected by its
// name's extension and not excluded. A directory is walked whatever its
// name and never listed itself; a link to one is listed as a file, never
// followed. Returns 0, or -1 with errno set when the source directory
// itself cannot be read.
int walk_tree(int fd, const WalkRules &rules, Listing &out);
