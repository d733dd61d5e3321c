// Replacing a file whole: it is written under a temporary name beside it,
// TARGET.tmp<16 hex digits>, then renamed over it, so that a reader sees the
// old file or the new one, never half of one.
#pragma once

#include <string>

struct Replacement {
    std::string target;
    std::string temp; // set while the temporary file exists
    int fd = -1;
    Replacement() = default;
    Replacement(const Replacement &) = delete;
    Replacement &operator=(const Replacement &) = delete;
    // One that was not committed leaves the target as it was.
    ~Replacement();
};

// Creates the temporary file for `target` (mode 0666 less the umask, as a
// new file gets), first making its missing directories when `make_parents`.
// Returns 0 with `r.fd` open for writing, or -1 with errno set.
int replace_begin(Replacement &r, const std::string &target, bool make_parents);

// Removes the temporary file, leaving the target as it was.
void replace_abandon(Replacement &r);

// Closes the temporary file, checking the close, and renames it over the
// target. Returns 0, or -1 with errno set and the temporary file removed.
int replace_commit(Replacement &r);
