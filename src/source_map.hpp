// The source map written beside a bundle: what the bundle writer feeds it
// while it writes, and the map file it becomes once the bundle is closed.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct SourceMap;
struct SourceMapDelete {
    void operator()(SourceMap *map) const;
};
using SourceMapPtr = std::unique_ptr<SourceMap, SourceMapDelete>;

// Whether `extension` takes a map (.js, .mjs, .cjs, .css). When it does not,
// says so on standard error, naming the extensions that do.
bool map_extension_ok(const char *extension);

// Whether the selected entry `name` can be written in a map (valid UTF-8).
// When it cannot, says so on standard error, naming the file.
bool map_name_ok(std::string_view name);

// A map for the bundle at `bundle_path` made of files with `extension`, one
// that map_extension_ok accepted (".css" gets the style sheet's trailer, any
// other the script's). Relative paths are taken from the working directory
// as it is now. Nothing is created until the first header.
SourceMapPtr map_new(const char *bundle_path, const char *extension);

// The bundle writer's calls, in the order of the bundle's bytes: a header
// naming `joined` was written, then the bytes of that source, in order, in
// chunks of any size. The first header creates the temporary file
// BUNDLE.map.tmp<16 hex digits> beside the bundle, into which each source's
// text streams. A failure here is kept and reported by map_write.
void map_header(SourceMap &map, std::string_view joined);
void map_bytes(SourceMap &map, const char *p, std::size_t n);

// The line that ends the bundle, with its leading line feed.
std::string map_trailer(const SourceMap &map);

// After the bundle is closed: replaces BUNDLE.map whole, by a rename of the
// temporary file. Returns 0, or -1 after "[mervolt] cannot write map PATH:
// CAUSE" on standard error. Called once; a new build takes a new map.
// Dropping a map that was not written removes its temporary file.
int map_write(SourceMap &map);
