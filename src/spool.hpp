// A temporary file written front to back through one block of memory,
// beside the file that it may replace whole (as replace_file does): bytes
// are appended, possibly transformed in place in the block, and copied from
// another spool by offset; the file can be read back, then committed over
// its target or abandoned. The first failure is kept and nothing is written
// after it, so that a writer of many small pieces checks once, at the end.
#pragma once

#include "fd_io.hpp"
#include "replace_file.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

// The block: what is written to the file at once, and the most that one
// read back can hold.
inline constexpr std::size_t spool_block = std::size_t{1} << 20;

struct Spool {
    Replacement file;
    std::unique_ptr<char[]> block;
    std::size_t len = 0; // bytes in the block, to go after the file's
    off_t flushed = 0;   // bytes in the file
    int err = 0;         // the first failure's errno, 0 while there is none
    CopyFit fit;         // how copies into the file go best, once `fitted`
    bool fitted = false;
};

// Creates the temporary file beside `target` (replace_begin's):
// the first call on a spool. Returns 0, or -1 with errno set and kept in
// `err`; a spool that could not be created takes what is appended, and
// drops it.
int spool_open(Spool &s, const std::string &target);

// How many bytes were appended: the offset of the next one.
off_t spool_size(const Spool &s);

void spool_put(Spool &s, std::string_view bytes);

// Appends `piece` (at most spool_block bytes) `times` times over.
void spool_repeat(Spool &s, std::string_view piece, std::size_t times);

// Appends what `fill` makes of the `n` bytes at `in`, straight into the
// block, a piece at a time: fill(p, k, out) writes at most `grow` bytes for
// each of the k bytes at p, at `out`, and returns the end of what it wrote,
// or null to stop there. False when it stopped.
bool spool_fill(Spool &s, const char *in, std::size_t n, std::size_t grow,
                const std::function<char *(const char *, std::size_t, char *)> &fill);

// Appends the `n` bytes of `from` at offset `at`, which it has; a failure
// of either is kept in `to`.
void spool_copy(Spool &to, Spool &from, off_t at, off_t n);

// Appends the `n` bytes at offset `at` of the file open as `fd`, which has
// them; a failure of either is kept in `to`.
void spool_copy_fd(Spool &to, int fd, off_t at, off_t n);

// The bytes at `at`, at most `n` of them (n at most spool_block), read back
// into the block: valid until the next call on `s`. Empty at the end, and
// after a failure (kept in `err`).
std::string_view spool_read(Spool &s, off_t at, std::size_t n);

// Writes the block to the file. Returns 0, or -1 with errno set to the
// first failure.
int spool_flush(Spool &s);

// Writes the block to the file and frees it, for a spool that from now on
// is only copied from. Returns as spool_flush.
int spool_seal(Spool &s);

// Flushes, closes and renames the file over its target. Returns 0, or -1
// with errno set to the first failure and the file removed.
int spool_commit(Spool &s);

// Removes the file, leaving the target as it was, and frees the block.
void spool_abandon(Spool &s);
