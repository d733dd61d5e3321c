// Listing the source directory: the selected entries, in byte order, each
// with the directory it lies in, and the table of those directories.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

// A directory of the listing.
struct ListedDir {
    std::string path; // below the source directory: "" for it, else ending in "/"
    dev_t dev = 0;
    ino_t ino = 0;
    // When it could not be walked: the cause, or for a directory met again
    // on its own path (a bind mount), ELOOP with `again` the index of the
    // directory above it that it is.
    int err = 0;
    std::uint32_t again = UINT32_MAX;
};

// Small, since a listing may hold hundreds of thousands.
struct ListedEntry {
    ino_t ino;              // the directory's d_ino
    std::uint32_t name;     // where the name starts in Listing::names
    std::uint32_t dir;      // into Listing::dirs
    std::uint16_t name_len; // as a dirent's record length, which holds the name
    unsigned char type;     // the directory's d_type: DT_REG, DT_LNK, DT_UNKNOWN...
};

// What a run bundles, in order. Names are stored back to back,
// zero-terminated.
struct Listing {
    std::vector<ListedDir> dirs;
    std::string names;
    std::vector<ListedEntry> entries;
    // For each exclude pattern, whether it matched an entry that the walk
    // asked the selection of.
    std::vector<unsigned char> hit;
};

// A regular file's status as a build took it, on the open file before its
// bytes were read: what a watch's next build compares before it copies the
// bytes instead of reading them, one for every file of the tree. Only what
// tells a change: the inode, and its change time, which the kernel moves on
// every change of the bytes, the size or the times (a modification time
// set back moves it too) and which no one can set; the size is one more
// cheap check. size < 0: none was taken.
struct SourceState {
    ino_t ino = 0;
    off_t size = -1;
    std::int64_t ctime = 0; // nanoseconds, as time_ns
};

// A file time as one number, which fits until the year 2262.
inline std::int64_t time_ns(const timespec &t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The state of the file whose status is `st`: none where it is no regular
// file.
inline SourceState source_state(const struct stat &st) {
    if (!S_ISREG(st.st_mode)) {
        return {};
    }
    return {st.st_ino, st.st_size, time_ns(st.st_ctim)};
}

// The name of `e`, zero-terminated in the listing.
inline std::string_view entry_name(const Listing &listing, const ListedEntry &e) {
    return {listing.names.data() + e.name, e.name_len};
}

// Whether the directory entry `e` names the file (`dev`, `ino`). Where the
// listing answers for its files (listing_answers), that is the file's own
// identity, as its status would give it.
inline bool listed_as(const Listing &listing, const ListedEntry &e, dev_t dev, ino_t ino) {
    return e.ino == ino && listing.dirs[e.dir].dev == dev;
}

// The path of `e` below the source directory: its directory's path, then its
// name. Zero-terminated; points into `scratch` or into the listing, until
// either changes.
std::string_view entry_path(const Listing &listing, const ListedEntry &e, std::string &scratch);
