// Reading the next sources ahead of the writer, on a pool of threads that
// grows while the writer is kept waiting. The hand-over (which entry is
// ready, whose buffer holds it, who sleeps) lives in read_ahead.cpp alone.
#pragma once

#include "input_map.hpp"
#include "listing.hpp"
#include "small_file.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

// What the writer is handed of an entry.
struct AheadEntry {
    Ahead state;
    int err;
    const char *data;
    std::size_t len;
    // With maps, handed with the bytes: what the reader made of the source's
    // link, for map_header; `unread` where it did not look.
    LinkedMap map;
    // Where the readers keep statuses (read_ahead_start): the file's, taken
    // before its bytes were read.
    const SourceState *st = nullptr;
};

// What readers need to read each source's own map ahead: what they share
// with the map, and the directory string the sources' paths start with.
struct AheadMaps {
    std::shared_ptr<MapsAhead> maps; // none: no maps
    std::string source_dir;
};

struct ReadAhead;
// Stops the readers and waits for every one to end.
struct ReadAheadDelete {
    void operator()(ReadAhead *ra) const;
};
using ReadAheadPtr = std::unique_ptr<ReadAhead, ReadAheadDelete>;

// Starts reading the entries of `listing`, relative to `dirfd`, with entries
// whose file is (`bundle_dev`, `bundle_ino`) marked as the bundle. Returns
// nullptr where threads are not worth it: one CPU, a short listing, too few
// descriptors to spare, or no thread could be started.
//
// With `maps`, a reader that has read a source whole also reads the map its
// link names, as map_read_ahead does. With `statuses`, each file read is
// handed over with the status its reader took before reading it.
ReadAheadPtr read_ahead_start(int dirfd, std::shared_ptr<const Listing> listing, dev_t bundle_dev,
                              ino_t bundle_ino, const AheadMaps &maps = {}, bool statuses = false);

// The listing answers (listing_answers): from now on, a regular file as
// listed is opened and read with no status asked, and ends at a short read.
void read_ahead_answers(const ReadAhead &ra);

// Entry `i`, once a reader is done with it (past `pending` and `opened`),
// or `writer` where no reader took it. The writer takes entries in order;
// `before_sleep` runs before it blocks, told whether a reader has the
// entry open (it is then known to be no bundle and no failed open).
AheadEntry read_ahead_wait(ReadAhead &ra, std::size_t i,
                           const std::function<void(bool opened)> &before_sleep);

// The writer is done with the bytes of entry `i`; their room is reused.
void read_ahead_release(const ReadAhead &ra, std::size_t i);
