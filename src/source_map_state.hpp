// The insides of a source map, shared by the two files that work on them:
// source_map.cpp, which feeds it source by source and finishes it, and
// map_parts.cpp, which takes over a source's part of the last map in place
// of that source. Nothing else includes this; the rest of the code sees
// only source_map.hpp.
#pragma once

#include "input_map.hpp"
#include "map_compose.hpp"
#include "map_text.hpp"
#include "map_url.hpp"
#include "source_map.hpp"
#include "spool.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

// Bytes [at, end) of the log; none while `end` is -1.
struct Span {
    off_t at = 0;
    off_t end = -1;
};

// An entry of sourcesContent: where its JSON value lies in the log (each
// value there but the first follows a comma), or null without one. A known
// entry is never replaced: a bundled file's (its text, or null where that
// is not UTF-8) and an original's that a map gave. An original's null takes
// the first content a later map gives.
struct Content {
    Span value;
    bool known = false;
};

// The source whose header came last, until its end.
struct Current {
    std::string joined;
    std::size_t lfs = 0;   // its line feeds so far
    std::size_t bytes = 0; // its bytes so far
    bool ends_lf = false;  // its last byte so far is a line feed
    bool open = false;     // its header came, its end did not
    LinkedMap linked;      // what came of its link so far; `unread`: the tail is fed its bytes
    LinkTail tail;
    // Its path as an item of sources, and its text as an entry, streamed
    // into the log from `text_at` while it is valid UTF-8 (`text`): a source
    // that turns out to have a usable map leaves them unused.
    std::string source;
    off_t text_at = 0;
    Utf8 utf8;
    bool text = false;
};

// What one source added to the map: a part, which a watch's next build may
// take over as it is, where the source has not changed.
struct MapPart {
    Rebase rebase;
    std::size_t src_count = 0;
    std::size_t name_count = 0;
    // Its items in the index's arrays, without the comma before them.
    std::size_t src_text_at = 0;
    std::size_t src_text_end = 0;
    std::size_t name_text_at = 0;
    std::size_t name_text_end = 0;
    off_t maps_at = 0; // its mappings in the mappings' file
    off_t maps_end = 0;
    bool own = false;       // it points only at what it added
    bool originals = false; // through the source's own map
    std::string read_path;  // what came of its link
    std::string sought_path;
};

// Copies from the last map file that go in one call, since they lie back
// to back there.
struct Pending {
    off_t at = 0;
    off_t len = 0;
};

struct SourceMap {
    std::string path;      // BUNDLE.map
    Spool log;             // the head and the entries, as they came
    Spool maps;            // the mappings
    Spool out;             // the map, assembled where the log cannot become it
    Spool *done = nullptr; // the one that holds the finished map
    std::string head;      // the map's first bytes, up to its first entry
    Current src;
    std::vector<Content> contents; // by source index
    std::string mappings;          // the current source's, on their way to `maps`
    MapIndex index;
    std::shared_ptr<MapsAhead> ahead; // where the map lies, shared with the readers
    DirCache dirs;                    // for the bundled files' items of sources
    std::string trailer;
    std::string trailer_end;
    MapKind kind = MapKind::file;
    std::string inline_b64; // the last piece of an inline map's base64
    off_t inline_at = 0;    // how far the map has been read back
    // A watch's: each source's part, kept for the next build, and what it
    // makes of the map once written.
    bool keep = false;
    std::vector<MapPart> parts;
    MapPart part; // the current source's, from its header
    std::shared_ptr<MapLast> made;
    off_t maps_base = 0; // where the mappings start in the finished map
    // Copies from the last map file, not yet made: of entries, of mappings.
    int from = -1;
    Pending log_copy;
    Pending maps_copy;
};

// ---- source_map.cpp's, which taking a part over calls too ----

// The first failure of the map, 0 while there is none.
int map_error(const SourceMap &m);

// The log, with the map's head, and the mappings' file: at the first
// header, or at the finish of a map without one. False on failure.
bool start(SourceMap &m);

// A source is ended only by map_source_end, which the bundle writer calls
// for every header. One left open is the writer's error: a debug build
// stops on it; a release one ends it here as it came, so that the map
// stays whole.
void end_unended(SourceMap &m);

// Makes the copies from the last map file that wait, in order.
void copy_pending(SourceMap &m);

// Where a kept map starts the current source's part: at its header, or
// where a part of the last map is taken over.
void part_begin(SourceMap &m);

// Ends the current source's part and keeps it; `own` where the part points
// only at what it added.
void part_end(SourceMap &m, bool sourced, bool named, bool own, bool originals);

// ---- map_parts.cpp's, which map_write calls ----

// What the next build may take over of the map just written, whose file
// is as `st` says.
void keep_made(SourceMap &m, const struct stat &st);
