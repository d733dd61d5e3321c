// Bundling the files of one directory into one file.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The bundle is written in blocks of this size; a source is read straight into
// the block's free space, never less than `bundle_min_read` bytes at a time.
// Regular files of a block or more are spliced instead, when the bundle is a
// regular file too.
inline constexpr std::size_t bundle_block = std::size_t{1} << 20;
inline constexpr std::size_t bundle_min_read = std::size_t{64} << 10;

// Writes into `bundle_path` every entry of `source_dir` whose name ends in
// `extension` (compared from the name's last dot), in byte order of the names,
// each behind a line "/* <source_dir><name> */". `source_dir` is used verbatim
// as the prefix of each path, so it is expected to end in "/".
// Returns 0 when every selected entry was bundled, 1 when anything failed;
// each failure is reported on standard error.
int bundle_js(const char *bundle_path, const char *source_dir, const char *extension);

struct SourceMap;

// What a build writes or records besides the bundle; empty for bundle_js.
struct BundleExtras {
    // Fed every header and source byte of the bundle; with a map, the names
    // are checked before the bundle is opened and its trailer ends the bundle.
    SourceMap *map = nullptr;
    // Receives the joined path of every entry whose header was written.
    std::vector<std::string> *bundled = nullptr;
    // Set to true once the bundle has been written whole and closed, even
    // when an entry failed: what is written from the bundle then may follow.
    bool *closed = nullptr;
};

// bundle_js with extras.
int bundle_build(const char *bundle_path, const char *source_dir, const char *extension,
                 const BundleExtras &extras);
