// Replacing a file whole: it is written into a temporary file beside it,
// then renamed over it, so that a reader sees the old file or the new one,
// never half of one. Where the filesystem can, the temporary file has no
// name until the commit (O_TMPFILE), so that a run that dies leaves nothing
// behind; elsewhere it is TARGET.tmp<16 hex digits>, removed on every path
// that returns.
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

// Creates the temporary file for `target` (mode 0666 less the umask, as a
// new file gets), first making its missing directories when `make_parents`.
// Returns 0 with `r.fd` open, or -1 with errno set.
int replace_begin(Replacement &r, const std::string &target, bool make_parents);

// Removes the temporary file, leaving the target as it was.
void replace_abandon(Replacement &r);

// Closes the temporary file, checking the close, and renames it over the
// target. Returns 0, or -1 with errno set and the temporary file removed.
int replace_commit(Replacement &r);

// The name of a named temporary file for `target`: TARGET.tmp and 16 hex
// digits, random, or on the `attempt`th try where no randomness could be had.
std::string replace_temp_name(const std::string &target, unsigned attempt);

// Whether `name` is one that replace_temp_name gives for `target`: a watch
// knows its own temporary files by it, and nothing more.
bool replace_is_temp_name(std::string_view target, std::string_view name);
