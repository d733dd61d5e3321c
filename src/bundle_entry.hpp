// One listed entry into the bundle, in its turn: opened and copied here, or
// taken as a reader left it; a failed one reported at its place.
#pragma once

#include "build_record.hpp"
#include "bundle_writer.hpp"
#include "fd_io.hpp"
#include "listing.hpp"
#include "read_ahead.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

// How an entry's turn ended.
enum class Outcome {
    bundled,       // in the bundle, or rightly passed over (the bundle itself)
    failed,        // reported; the bundle goes on without it
    bundle_failed, // a bundle write failed, reported: the run is over
};

// What one run's entries are taken with, one after the other.
struct Entries {
    Entries(Bundle &bundle, const Listing &l, BuildRecord &r) : b(bundle), listing(l), record(r) {}
    Bundle &b;
    const Listing &listing;
    BuildRecord &record;
    int dirfd = -1; // the source directory, open
    // A directory string ending in "/" names the listed directory itself, so
    // its entries are opened relative to it (and may be read ahead), where
    // the platform opens entries so (entries_below_descriptor); any other is
    // joined to each name verbatim, and that path is opened.
    bool relative = false;
    // The listing's types and inodes are the files' own (listing_answers).
    bool answers = false;
    ReadAhead *ahead = nullptr; // none: every entry is read here
    std::size_t dir_len = 0;    // of the directory string, at the front of `joined`
    std::string joined;         // the directory string, then the current entry's path
    // The directory of the tree whose entries come now, held open while
    // they do; `sub_dir` is its index in the listing (0: none).
    Fd sub;
    std::uint32_t sub_dir = 0;
    // A watch's: where the status of the entry just taken goes, as it was
    // before its bytes were read.
    SourceState *status = nullptr;
};

// Takes entry `i` of the listing into the bundle.
Outcome bundle_entry(Entries &run, std::size_t i);
