// The source map of a bundle: what the bundle writer feeds it while it
// writes (each source's bytes and, where a reader found it first, the
// source's own map), and the map it becomes once the bundle is done, in a
// file beside the bundle or inline in the bundle's last line.
//
// The map code, along one source's map: map_url finds the link in the
// source's last line and says what it names; input_map reads that and
// parses it against one table of members; map_compose takes its originals,
// names and mappings into the bundle's; source_map.cpp appends each
// source's entry of sourcesContent to a log and its mappings to a file of
// their own, and assembles the map from them, by a table of where each
// entry lies, when the bundle is done. vlq (with base64) and map_text are
// the codecs; the files are spools, temporary files beside the map.
//
// The hand-over: a reader that read a source whole hands the writer, with
// its bytes, the LinkedMap that map_read_ahead made of its link; the writer
// passes it to map_header. Whether a map fits what readers may hold is
// decided in the map code, which reads a deferred one, and one no reader
// looked for (`unread`), at the source's end.
#pragma once

#include "input_map.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>

struct SourceMap;
struct SourceMapDelete {
    void operator()(SourceMap *map) const;
};
using SourceMapPtr = std::unique_ptr<SourceMap, SourceMapDelete>;

enum class MapKind {
    file,       // BUNDLE.map, named by the bundle's last line
    inline_url, // the bundle's last line holds the whole map as a data: URL
};

// Whether `extension` takes a map (.js, .mjs, .cjs, .css). When it does not,
// says so on standard error, naming the extensions that do.
bool map_extension_ok(const char *extension);

// Whether the selected entry `name` can be written in a map (valid UTF-8).
// When it cannot, says so on standard error, naming the file.
bool map_name_ok(std::string_view name);

// Where the map of the bundle at `bundle_path` is written: beside it, its
// name and ".map".
std::string map_file_path(std::string_view bundle_path);

// A map for the bundle at `bundle_path` made of files with `extension`, one
// that map_extension_ok accepted (".css" gets the style sheet's trailer, any
// other the script's). Relative paths are taken from the working directory
// as it is now. Nothing is created until the first header.
SourceMapPtr map_new(const char *bundle_path, const char *extension, MapKind kind = MapKind::file);

// What readers share with the map to read the sources' own maps ahead of
// it, with map_read_ahead.
std::shared_ptr<MapsAhead> map_ahead(const SourceMap &map);

// The bundle writer's calls, in the order of the bundle's bytes: a header
// naming `joined` was written, then the bytes of that source, in order, in
// chunks of any size, then its end. Every source that got a header is
// ended by map_source_end before the next header and before the map is
// finished; the map ends none itself. The first header creates the
// temporary files (BUNDLE.map.tmp<16 hex digits> where the filesystem
// cannot leave them unnamed) beside the bundle, into which each source's
// text and mappings stream. A failure here is kept and reported by
// map_write.
//
// `ahead` is what map_read_ahead made of the source's link on a reader's
// thread; where no reader looked (`unread`), the map finds the link in the
// bytes and reads the map named there at the source's end. A source with a
// usable map is mapped through it; any other to itself. The end returns
// what came of the link, until the next header: its `why` where the map
// cannot be used, and the map file read and the one sought (empty for none).
void map_header(SourceMap &map, std::string_view joined, LinkedMap &&ahead = LinkedMap{});
void map_bytes(SourceMap &map, const char *p, std::size_t n);
const LinkedMap &map_source_end(SourceMap &map);

// The line that ends the bundle, with its leading line feed: for a map file
// whole; for an inline map the part before the base64, with map_inline_next
// giving the rest and map_trailer_end the comment's close.
std::string map_trailer(const SourceMap &map);
std::string map_trailer_end(const SourceMap &map);
bool map_is_inline(const SourceMap &map);

// For an inline map, once every source has been fed: the next piece of the
// finished map's base64 in `piece`, valid until the next call. Returns 1
// with a piece, 0 at the end, -1 when the map failed (map_write reports it).
int map_inline_next(SourceMap &map, std::string_view &piece);

// After the bundle is closed: replaces BUNDLE.map whole, by a rename of the
// temporary file (an inline map only removes it). Returns 0, or -1 after
// "[mervolt] cannot write map PATH: CAUSE" on standard error. Called once;
// a new build takes a new map. Dropping a map that was not written removes
// its temporary files.
int map_write(SourceMap &map);

// ---- A watch's next build ----
//
// A map can keep, for each source, its part: the items it added to the
// arrays, its entries of sourcesContent and its mappings. A watch's next
// build takes over the part of each source that has not changed, copied
// from the map file the last one wrote, with the VLQ state at its start
// rewritten where the parts before it changed, instead of reading the
// source and its own map again. These are map_parts.cpp's.

struct MapLast;

// Keeps each source's part, for the next build: before the first header.
void map_keep(SourceMap &map);

// After a map_write that succeeded, of a map kept in a file: what the next
// build may take over; nullptr where there is none.
std::shared_ptr<const MapLast> map_last(const SourceMap &map);

// The map file as that map_write left it.
const struct stat &map_last_file(const MapLast &last);

// How many sources have their part: the last source's is this less one.
std::size_t map_parts(const SourceMap &map);

// The map files that part `part`'s link read and looked for (empty: none).
void map_part_paths(const MapLast &last, std::size_t part, std::string_view &read,
                    std::string_view &sought);

// Whether part `part` points only at the items it added: only such a part
// can be taken over.
bool map_part_own(const MapLast &last, std::size_t part);

// In place of a source's header, bytes and end: part `part` of `last`,
// whose file is open as `fd`, taken over. False where it cannot be: it
// points at what another part added, or a part before it now adds an item
// it adds; a map made afresh would differ, and the build is to be made
// again in full.
bool map_take(SourceMap &map, const MapLast &last, std::size_t part, int fd);
