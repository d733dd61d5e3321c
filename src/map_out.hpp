// The bundle's map on its way to disk: one block of memory in front of
// whichever temporary file is being filled (the map itself, contents that
// came late, the mappings spilled), the copies between them, and the read
// back. The first failure is kept; nothing is written after it.
#pragma once

#include "map_text.hpp"
#include "replace_file.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

// A temporary file beside the map, created when first written to.
struct Sink {
    Replacement file;
    off_t flushed = 0; // bytes written to it so far
};

struct MapOut {
    std::string path; // BUNDLE.map, which each sink replaces or sits beside
    std::unique_ptr<char[]> block;
    std::size_t len = 0; // bytes in the block, for `to`
    Sink main;           // the map
    Sink late;           // contents that belong to entries written before them
    Sink spill;          // mappings that did not stay in memory
    Sink *to = &main;
    int err = 0; // the first failure's cause, for every part of the map
};

// The block's size: the map is written, and its mappings kept, in blocks.
inline constexpr std::size_t out_block = std::size_t{1} << 20;

// Creates the map's temporary file, mode 0666 less the umask like the
// bundle; false on failure, kept in `err`.
bool out_start(MapOut &o);

// Sends what follows to `sink`.
void out_to(MapOut &o, Sink &sink);

// Where the next byte goes in the current sink.
off_t out_here(const MapOut &o);

void out_put(MapOut &o, std::string_view s);

// Writes `p` escaped for a JSON string; false where it is not valid UTF-8
// (a sequence possibly having begun in an earlier call, as `u` says).
bool out_text(MapOut &o, Utf8 &u, const unsigned char *p, std::size_t n);

// Takes the current sink back to `at`, dropping what was written after it.
void out_cut(MapOut &o, off_t at);

// Appends `n` bytes of `from` at `at` to the current sink.
void out_copy(MapOut &o, const Sink &from, off_t at, off_t n);

// Writes out the block.
void out_flush(MapOut &o);

// The map with ranges [at, end) of it replaced by ranges [from, from_end)
// of the late file, given in order: copied once into a new temporary file,
// which takes the map's place.
struct Splice {
    off_t at;
    off_t end;
    off_t from;
    off_t from_end;
};
void out_splice(MapOut &o, const Splice *splices, std::size_t count);

// Reads up to `n` bytes of the map at `at` into `p`, as many as there are;
// the count, or -1 once failed.
ssize_t out_read(MapOut &o, off_t at, char *p, std::size_t n);
