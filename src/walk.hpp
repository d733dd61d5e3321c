// Walking the source directory: its entries that the selection takes, read
// and sorted; with a selection that descends, every directory below it too,
// listed on threads where the tree is worth it, and the selected files put
// in the order their paths sort in.
#pragma once

#include "listing.hpp"
#include "selection.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

// Told of each directory, by its path below the source directory and its
// status, once it is open and before it is read; from whichever thread
// lists it.
using DirSeen = std::function<void(std::string_view path, const struct stat &st)>;

// The type of the entry that stands, in order, for a directory that could
// not be walked; its `dir` is that directory, whose `err` says why.
inline constexpr unsigned char dir_failed = 0xff;

// Lists the source directory, open as `fd` and named `source_dir` (the
// directory string, which a host that lists by path lists by), into `out`, and where `sel`
// descends every directory below it, telling `seen` (unless nullptr) of
// each; without descending, `fd` itself is read, from its start. Entries
// come in the byte order of their paths below the source directory (as
// strcmp compares, never the locale's collation; a directory walked sorts
// as its name followed by "/"). A directory walked is never listed itself; a
// link to one is listed as a file, never followed. Each entry keeps its
// d_ino, and its d_type, which a walk that descends asks the file system for
// where the directory does not say. Returns 0, or -1 with errno set when the
// source directory itself cannot be read.
int walk_tree(int fd, const char *source_dir, const Selection &sel, const DirSeen *seen,
              Listing &out);

// As walk_tree, for a rebuild: each directory that `last` (the last build's
// listing) walked whole, and whose path below the source directory is not
// in `changed` (the directories whose names changed), is taken from it,
// neither opened nor told to `seen`; the hits of the patterns count only
// what was listed. A walk that does not descend lists its one directory.
int walk_tree_again(int fd, const char *source_dir, const Selection &sel, const DirSeen *seen,
                    const Listing &last, const std::vector<std::string> &changed, Listing &out);
