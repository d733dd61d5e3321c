// How many reader threads a listing is worth, how many threads may list a
// tree's directories, and how many look at a rebuild's sources: what the
// CPUs the process may use, the descriptors it can spare and the amount of
// work allow.
#pragma once

#include <cstddef>

// The most readers for `count` entries: 0 on one CPU or for a short listing.
std::size_t readers_max(std::size_t count);

// How many of them to start with, where the page cache is likely warm; more
// join while the writer is kept waiting (a cold disk).
std::size_t readers_first(std::size_t count, std::size_t max);

// The most threads listing a tree's directories beside the one that walks
// it, each holding one directory open at a time: 0 on one CPU.
std::size_t listers_max();

// The most threads looking at the status of `count` sources beside the
// writer, which copies meanwhile: 0 on two CPUs or fewer (the writer looks
// itself), or where the sources are too few to be worth a thread.
std::size_t lookers_max(std::size_t count);
