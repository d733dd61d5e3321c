// Whether the listing itself answers for the files it lists: their kind and
// inode from the directory entries, their end from a short read. Decided
// once per run from the source directory's file system and the mount table.
#pragma once

// True where the directory open as `dirfd` lies on a local disk file system
// or tmpfs, and nothing is mounted anywhere below it. There a regular
// file's directory entry gives its own inode (a hard link shares it, a
// mount could hide another), and a read that returns less than asked for
// has met the file's end. Elsewhere (procfs, sysfs, FUSE, network file
// systems, or a mount below) it is false, and each file is asked.
bool listing_answers(int dirfd);
