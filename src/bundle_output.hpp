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
    // Progress lines wait here and go out in one write before anything else
    // does: a bundle write, a message, or a wait for a source.
    std::string progress;
    SourceMap *map = nullptr; // fed every source byte read here
};

enum class Copy { done, read_failed, write_failed, unsupported };

// Prepares `b` for the open bundle `fd` at `path`; 0, or -1 with errno set.
int bundle_init(Bundle &b, const char *path, int fd);

// "[mervolt] WHAT PATH: CAUSE" on standard error, after any queued progress.
void report(Bundle &b, const char *what, const char *path, int err);

void queue_progress(Bundle &b, std::string_view name);
void flush_progress(Bundle &b);

// Each returns 0, or -1 once the write failure has been reported.
int append(Bundle &b, const char *p, std::size_t n);
int write_header(Bundle &b, std::string_view joined);
int flush_bundle(Bundle &b);
// Before every read of a source: the block is written once less than
// `bundle_min_read` bytes are free. Bytes a reader read ahead pass the same
// points, so the bundle is written at the same offsets either way.
int make_room(Bundle &b);

// Copies `src` to the bundle until end of file, whatever its size looked like.
Copy copy_source(Bundle &b, int src, const struct stat &st);
