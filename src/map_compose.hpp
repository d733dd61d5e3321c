// Composing: the bundle map's tables of originals and names, each held
// once, and the mappings text each source adds, whether it is mapped to
// itself or through its own map.
#pragma once

#include "input_map.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct MapIndex {
    // JSON-ready text to index, of the bundled files and the originals alike:
    // a file that is bundled and also named by a map is one source. Filled
    // from the first original on: until a map names one, bundled files
    // cannot meet, and hashing each would cost every run with a map.
    std::unordered_map<std::string, std::size_t> source_at;
    std::string sources; // the "sources" array's items
    std::size_t source_count = 0;
    std::unordered_map<std::string, std::size_t> name_at;
    std::string names; // the "names" array's items
    std::size_t name_count = 0;
    std::vector<bool> ignored; // by index into sources
    std::vector<bool> bundled; // by index: the source is a bundled file
    MapState prev;             // after the last segment written
};

// Adds a bundled file, as `text` (JSON-ready), and returns its index: a new
// one, or that of the original a map named at the same path, which from now
// on is the bundled file (its bytes are its content) and is never ignored.
std::size_t index_file(MapIndex &ix, std::string_view text);

// Each line after the first of a source mapped to itself: column 0 of the
// same source's next line.
inline constexpr std::string_view self_line = ";AACA";

// The mappings of a source mapped to itself, with `starts` lines that hold a
// byte: column 0 of each such line points at that line of source `index`.
// The first line's segment is appended to `out`; the caller writes each of
// the `starts - 1` lines after it as self_line, so that most lines of most
// bundles take no memory.
void self_mappings(MapIndex &ix, std::size_t index, std::size_t starts, std::string &out);

// The mappings of a source of `lfs` line feeds through its own map `in`,
// appended to `out`: every kept segment moved to the source's bundle lines,
// pointing at the same original. The input's sources that are new to the
// bundle take the next indices, in order; `at` gets the bundle's index of
// every input source. Where the input's sources and names all take
// consecutive new indices, only the segments up to its first with a source
// and its first with a name are re-encoded, and the rest is copied as text.
void compose_mappings(MapIndex &ix, const InputMap &in, std::size_t lfs, std::string &out,
                      std::vector<std::size_t> &at);

// The "ignoreList" array's items, by index.
std::string ignore_list(const MapIndex &ix);

// ---- A source's part taken over from the last map ----

// What a source's part of the last map was made with: the indices it added
// (every one it points at), and the state its mappings start and end in,
// in the last map's indices.
struct Rebase {
    std::size_t src_first = 0; // the first source it added, in the last map
    std::size_t name_first = 0;
    MapState start;
    MapState end;
    bool sourced = false; // a segment of it sets the source fields
    bool named = false;   // and one a name
};

// Adds the items of a part taken over, `sources` and `names` as the last
// map's arrays held them (without the comma before the first): `src_count`
// and `name_count` of them, each new to the map; `originals` where they came
// from the source's own map, not from a bundled file. False when one is
// not new, and a map made afresh would point at it instead: then only a full
// build is right.
bool index_take(MapIndex &ix, std::string_view sources, std::size_t src_count,
                std::string_view names, std::size_t name_count, bool originals);

// Whether the part's mappings, as the last map holds them, need their first
// segments written again to stand at this place of the map: the state
// before them, or the index of what they add, differ. `src_first` and
// `name_first` are where its items now start.
bool rebase_needed(const MapIndex &ix, const Rebase &r, std::size_t src_first,
                   std::size_t name_first);

// The part's mappings `text` at this place of the map, appended to `out`:
// its segments up to its first with a source and its first with a name
// written again, the rest copied.
void rebase_mappings(MapIndex &ix, const Rebase &r, std::size_t src_first, std::size_t name_first,
                     std::string_view text, std::string &out);

// After the part's mappings, copied or written again: the map's state is
// the part's end.
void rebase_end(MapIndex &ix, const Rebase &r, std::size_t src_first, std::size_t name_first);
