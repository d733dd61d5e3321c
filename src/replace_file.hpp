// Replacing a file whole: it is written into a temporary file beside it,
// then exchanged with it (renamed over it where no exchange can be had) and
// the old file removed, so that a reader sees the old file or the new one,
// never half of one, nor none. The new file gets the old one's mode (and
// owner, where the process may set it), or a new file's. Where the
// filesystem can, the temporary file has no name until the commit
// (O_TMPFILE), so that a run that dies leaves nothing behind; elsewhere it
// is TARGET.tmp<16 hex digits>, removed on every path that returns.
#pragma once

#include <string>
#include <string_view>

struct Replacement {
    std::string target;
    std::string temp; // set while a named temporary file exists
    std::string dir;  // the target's directory, for an unnamed one
    int fd = -1;      // open for reading and writing
    Replacement() = default;
    Replacement(const Replacement &) = delete;
    Replacement &operator=(const Replacement &) = delete;
    // One that was not committed leaves the target as it was.
    ~Replacement();
};

// Creates the temporary file for `target`, mode 0600 until the commit gives
// it its own, first making its missing directories when `make_parents`.
// Returns 0 with `r.fd` open, or -1 with errno set.
int replace_begin(Replacement &r, const std::string &target, bool make_parents);

// Removes the temporary file, leaving the target as it was.
void replace_abandon(Replacement &r);

// Gives the temporary file the mode of the regular file at the target (and
// its owner, where the process may), or a new file's (0666 less the umask);
// closes it, checking the close; and puts it in the target's place.
// Returns 0, or -1 with errno set and the temporary file removed.
int replace_commit(Replacement &r);

// The name of a named temporary file for `target`: TARGET.tmp and 16 hex
// digits, random, or on the `attempt`th try where no randomness could be had.
std::string replace_temp_name(const std::string &target, unsigned attempt);

// Whether `name` is one that replace_temp_name gives for `target`: a watch
// knows its own temporary files by it, and nothing more.
bool replace_is_temp_name(std::string_view target, std::string_view name);
