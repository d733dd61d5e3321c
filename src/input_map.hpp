// One source's own map, taken over into the bundle's: read through the
// source's link (bounded, since input maps are untrusted), parsed with
// nlohmann's SAX parser, checked, and with its originals placed relative to
// the bundle's map. Nothing a map names is ever opened.
#pragma once

#include "map_url.hpp"
#include "vlq.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A map larger than this is not used, and none nests deeper.
inline constexpr std::size_t input_map_max = std::size_t{64} << 20;
inline constexpr int input_map_depth = 64;
// Nor one whose items (of sources, sourcesContent, names and the ignore
// lists) would take more than this to hold, past their bytes: that counts
// the sources as resolved and the names as escaped, since a long sourceRoot
// is written once in the map but again in every source it resolves.
inline constexpr std::size_t input_map_cost_max = input_map_max;
// The most one map can hold at once: its text and what its items cost.
inline constexpr std::size_t input_map_held_max = input_map_max + input_map_cost_max;

struct InputMap {
    std::vector<std::string> sources;                 // as the bundle's map writes them, JSON-ready
    std::vector<std::optional<std::string>> contents; // text, one for each source
    std::vector<std::string> names;                   // JSON-escaped
    std::vector<std::size_t> ignore;                  // indices into sources
    std::string mappings;
    // mappings[0, kept) covers the source's own lines, `semicolons` of ';'
    // between them; what follows is dropped. After it the state is `end`,
    // and whether a segment in it names a source, or a name, says
    // `sourced` and `named`.
    std::size_t kept = 0;
    std::size_t semicolons = 0;
    MapState end;
    bool sourced = false;
    bool named = false;
};

enum class LinkState : unsigned char {
    unread,   // nobody looked: the writer finds the link in the bytes it is fed
    none,     // the source has no link
    usable,   // `map` holds its map
    unusable, // `why` says why not
    deferred, // left to the writer: would hold more than the readers may now
};

struct LinkedMap {
    LinkState state = LinkState::unread;
    std::string read_path;   // the map file that was read, if one was
    std::string sought_path; // the map file looked for, read or not
    std::string why;         // "WHERE: CAUSE"
    std::string url;         // the link, kept where the map was deferred
    InputMap map;
    std::size_t held = 0; // bytes of map text read, and what its items cost
};

// The map that `url`, the link of the source at path `joined` with `lfs`
// line feeds (its last byte one when `ends_lf`), names. A map that would
// hold more than `max_now` (its text and what its items cost) is
// `deferred`: a map file larger than that unopened past its status, one
// whose items cost too much once parsed. One over input_map_max, or whose
// items cost more than input_map_cost_max, is unusable; `max_now` of
// input_map_held_max never defers.
LinkedMap load_linked_map(const MapPlace &place, std::string_view joined, std::string_view url,
                          std::size_t lfs, bool ends_lf, std::size_t max_now);

// What the readers that read maps ahead of the writer share with the map,
// which they may outlive: where it lies, and the bytes of the maps they hold
// that the writer has not taken in yet, which stay under a budget.
struct MapsAhead {
    MapPlace place;
    std::atomic<std::size_t> held{0};
};

// On a reader's thread, for the source at `dir` + `path`, all of whose
// bytes are `text`: the map that its link names, read when it fits in what
// the readers may still hold, `deferred` to the writer when it does not, and
// `none` without a link. The writer hands it to map_header.
LinkedMap map_read_ahead(MapsAhead &ahead, std::string_view dir, std::string_view path,
                         std::string_view text);

// Parses and checks the map text `json`, which lies at `where` (a path; its
// directory places relative originals), for a source of `lfs` line feeds
// whose last byte is one when `ends_lf`, its items costing at most
// `cost_max`. Returns false with `why` set when it cannot be used.
bool parse_input_map(std::string_view json, std::string_view where, const MapPlace &place,
                     std::size_t lfs, bool ends_lf, InputMap &out, std::string &why,
                     std::size_t cost_max = input_map_cost_max);
