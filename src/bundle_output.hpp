// The bundle being written: its output block, the pipe large files are
// spliced through, the progress lines not yet written, and the one place
// where a failed bundle write is reported.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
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

// A pipe that large files are spliced through, made when first needed.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() = default;
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    ~Pipe();
};

struct Bundle {
    const char *path = nullptr;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    bool can_splice = false; // a regular file: the kernel can move pages into it
    std::unique_ptr<char[]> buf;
    std::size_t len = 0;
    Pipe pipe;
    std::string progress;      // lines queued by announce, not yet written
    std::size_t announced = 0; // 1 + the entry whose line was queued last
    bool quiet = false;        // no progress lines at all
    // Headers in the block, and headers that have reached the bundle.
    std::size_t headers_in_block = 0;
    std::size_t headers_written = 0;
    SourceMap *map = nullptr; // fed every source byte read here
};

enum class Copy { done, read_failed, write_failed, unsupported };

// Prepares `b` for the open bundle `fd` at `path`; 0, or -1 with errno set.
int bundle_init(Bundle &b, const char *path, int fd);

// "[mervolt] WHAT PATH: CAUSE" on standard error, after any queued progress.
void report(Bundle &b, const char *what, const char *path, int err);

// Progress lines, "[mervolt] bundling file NAME", one per entry, are queued
// and written in batches. The rule: whatever is queued is written before
// anything else the run shows or waits on, that is before every bundle
// write, every message, every wait (for a reader, or for the readers to
// stop), and every open or read of a source that may block (a FIFO, a
// device). Each of those points calls progress_due, and nothing else writes
// the lines.
//
// Queues the line of entry `index` (counted from 0 in listing order), once
// however often it is asked for; nothing when quiet.
void announce(Bundle &b, std::size_t index, std::string_view name);
void progress_due(Bundle &b);

// Each returns 0, or -1 once the write failure has been reported.
int append(Bundle &b, const char *p, std::size_t n);
int write_header(Bundle &b, std::string_view joined);
// Writes what the block holds, full or not: at the end, and before a splice.
int flush_bundle(Bundle &b);

// Copies `src` to the bundle until end of file, whatever its size looked
// like. `st` is its status; nullptr for a regular file that the listing
// answers for (listing_answers): its status is asked here only once a read
// shows it may be large, and a read that returns less than asked for has
// met its end. Otherwise only a read of 0 has.
Copy copy_source(Bundle &b, int src, const struct stat *st);
