// Bundling the files of one directory into one file.
#pragma once

#include <cstddef>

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
