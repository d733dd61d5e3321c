// Opening a file whose directories may not exist yet.
#pragma once

#include <cstdio>

// Creates `path` and every missing directory above it, each with mode 0700
// (less the umask). A name that already exists, whatever its kind, counts as
// created. Returns 0, or -1 with errno set: ENAMETOOLONG for a path of 4096
// bytes or more, otherwise the error of the mkdir that failed.
int mkdir_p(const char *path);

// fopen(path, mode); when that fails, creates the directories before the last
// "/" of `path` and tries once more. Returns the stream, or nullptr with errno
// holding the cause of the last failing call. A path without any "/" is not
// retried: "[fopenmkdir] filename contains no slash." goes to standard output.
FILE *fopen_mkdir(const char *path, const char *mode);
