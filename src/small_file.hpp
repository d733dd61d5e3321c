// What a reader does with one entry on its own: which files it may open
// ahead of their turn (small regular files, not the bundle), and reading
// one whole, as the writer's block would take it.
#pragma once

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

// What a reader made of one entry.
enum class Ahead : unsigned char {
    pending,     // not looked at yet
    opened,      // open, a regular file, not the bundle: being read
    read,        // its bytes, to end of file, are in `data`
    read_failed, // its bytes up to a read error `err` are in `data`
    open_failed, // could not be opened, for the cause `err`
    self,        // the bundle itself
    reopen,      // was opened, then outgrew the room set aside: the writer reads it
    writer,      // left whole to the writer (not a small regular file, or a busy limit)
};

// Files larger than this are the writer's.
inline constexpr std::size_t small_max = std::size_t{32} << 10;

// Opens `path` (listed with the directory's type `type`) relative to
// `dirfd` when it is a small regular file other than (`bundle_dev`,
// `bundle_ino`), with `st` its status. Otherwise returns -1 with `state`
// saying why (`open_failed` with `err`, `self`, or `writer`).
int small_open(int dirfd, const char *path, unsigned char type, dev_t bundle_dev, ino_t bundle_ino,
               struct stat &st, Ahead &state, int &err);

// Reads `fd` to end of file into `room`; the state it ends in, with `len`
// bytes read and `err` the cause of a failed read. One that does not fit is
// `reopen`, left to the writer.
Ahead small_read(int fd, char *room, std::size_t room_len, std::size_t &len, int &err);
