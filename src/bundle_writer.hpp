// The bundle being written, and the one way a source gets into it: begin
// (its header), its bytes (appended, or copied from a descriptor), end. The
// writer alone feeds the source map, in the order of the bundle's bytes, and
// alone writes the progress lines, which it queues and lets out before
// anything else the run shows or waits on. It is also the one place where a
// failed bundle write is reported, and the one that puts a bundle replaced
// whole in place.
#pragma once

#include "fd_io.hpp"
#include "input_map.hpp"

#include <cstddef>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

struct SourceMap;

// The bundle is written in blocks of this size, each the moment it is full
// (and the last at the end), so that where the writes fall depends on the
// bundle's bytes alone, never on how they were read. A source is read
// straight into the block's free space. Each of its pages is faulted in once
// per run, so it is no larger than a write needs to be worth its call.
inline constexpr std::size_t bundle_block = std::size_t{256} << 10;
// What one splice moves, and the pipe it goes through.
inline constexpr std::size_t splice_chunk = std::size_t{1} << 20;
// Regular files of this size or more are spliced instead, when the bundle is
// a regular file too and no map needs to see their bytes.
inline constexpr std::size_t splice_min = std::size_t{1} << 20;

struct Bundle;
struct BundleDelete {
    void operator()(Bundle *b) const;
};
// Dropping a bundle that was not closed closes its stream unchecked: only
// for the paths where the run has failed already.
using BundlePtr = std::unique_ptr<Bundle, BundleDelete>;

// Opens the bundle at `path` with fopen_mkdir (creating or emptying it,
// and any missing directories on its path), to be fed to `map` (none:
// nullptr) and, unless `quiet`, with a progress line per source. nullptr
// after "[mervolt] cannot open bundle PATH: CAUSE".
//
// With `whole`, a bundle that is a regular file (by lstat), or none yet, is
// replaced whole instead: written into a temporary file beside it (its
// directories made as fopen_mkdir makes them), and put in its place by
// bundle_commit with the old file's mode and, where the process may set it,
// its owner (a new bundle: a new file's mode). Any other (a FIFO, a device,
// a link), or one whose temporary file cannot be had, is written in place.
BundlePtr bundle_open(const char *path, SourceMap *map, bool quiet, bool whole);

// The bundle's own file, which is never read as a source: the file being
// written, and the one it replaces, which a listing may hold. The identity
// handed to readers is the one a listing can hold: the file replaced where
// there is one (a temporary file is never selected: its name, where it has
// one, ends in hex digits).
bool bundle_is(const Bundle &b, dev_t dev, ino_t ino);
void bundle_identity(const Bundle &b, dev_t &dev, ino_t &ino);

// Where the next byte goes: the bytes written, and those in the block.
off_t bundle_offset(const Bundle &b);

// The number of sources whose header has reached the file: after a failed
// write, those that are in the bundle.
std::size_t bundle_headers_out(const Bundle &b);

// Whether the bundle is written beside its file and renamed over it, so
// that the last bundle stays readable while it is written.
bool bundle_whole(const Bundle &b);

// Once closed: the status of the file as it was written. False where it
// could not be had.
bool bundle_closed_status(const Bundle &b, struct stat &st);

// Copies the `len` bytes at `at` of `from`, the last bundle, which hold
// `headers` sources whole, in the way that suits the bundle's file system
// (copy_fit, decided when it was opened): read into the block and written,
// or shared or copied in the kernel (copy_file_range). The map is not fed:
// only a run without one copies. Returns
// - `done`;
// - `read_failed`, with errno set and nothing reported, where the last
//   bundle could not be read or ended before `len` bytes: the rebuild
//   gives way to a full build, which needs nothing of it;
// - `write_failed`, once a failed bundle write has been reported.
Copy bundle_copy(Bundle &b, int from, off_t at, off_t len, std::size_t headers);

// Queues the line "[mervolt] bundling file NAME" of the source at `index`
// (in listing order), once however often it is asked for.
void source_announce(Bundle &b, std::size_t index, std::string_view name);

// The run is about to wait or to block (for a reader, or on opening a FIFO):
// the queued lines go out first.
void bundle_waits(Bundle &b);

// From here on the queued lines, and the messages below, are held until
// bundle_release (or a wait, which lets them go): a rebuild that gives way
// to a full build, which shows them all, drops them unshown with the bundle.
void bundle_hold(Bundle &b);
void bundle_release(Bundle &b);

// "[mervolt] WHAT PATH: CAUSE" on standard error, after the queued lines;
// the first with strerror(err), the second with `cause` as it stands.
void bundle_report(Bundle &b, const char *what, std::string_view path, int err);
void bundle_warn(Bundle &b, const char *what, std::string_view path, const char *cause);

// A source's way in. Each of begin, append and copy returns 0 (or
// Copy::done), or -1 (Copy::write_failed) once a failed bundle write has
// been reported; the run is then over.
//
// Begins the source `joined` with its header. `ahead` is what a reader made
// of the source's link (map_read_ahead); `unread` where none looked.
int source_begin(Bundle &b, std::string_view joined, LinkedMap &&ahead = LinkedMap{});
// Appends `n` bytes of the source.
int source_append(Bundle &b, const char *p, std::size_t n);

// Copies the source open as `fd` until its end, whatever its size looked
// like; `read_failed` with errno set by a read error, after the bytes before
// it. `st` is its status; nullptr for a regular file that the listing
// answers for (listing_answers): its status is asked here only once a read
// shows it may be large, and a read that returns less than asked for has
// met its end. Otherwise only a read of 0 has.
Copy source_copy(Bundle &b, int fd, const struct stat *st);

// Ends the source begun last: the map takes in the source's own map, or the
// writer says after the source's lines why it cannot ("[mervolt] cannot use
// the map of JOINED: WHY"), and maps the source to itself. Every source
// that was begun is ended, failed or not. Returns what came of its link,
// valid until the next begin; nullptr without a map.
const LinkedMap *source_end(Bundle &b);

// Ends the bundle: with `trailer`, the map's last line first (for an
// inline map, the whole map); then writes what is left, and closes the
// stream, checked (a replacement's file is closed by bundle_commit).
// Returns 0, or -1 once the failure has been reported.
int bundle_close(Bundle &b, bool trailer);

// After bundle_close, once the map is in place: puts a replacement in the
// bundle's place (replace_commit: exchanged with the last bundle, which is
// then removed), its file's close checked first; one written in place is
// there already. Returns 0, or -1 after "[mervolt] cannot write bundle PATH:
// CAUSE", the temporary file removed and the last bundle left as it was. A
// bundle dropped without its commit leaves the last bundle as it was too.
int bundle_commit(Bundle &b);
