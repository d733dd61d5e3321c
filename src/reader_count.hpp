// How many reader threads a listing is worth, and how many threads may list
// a tree's directories: what the CPUs the process may use, the descriptors
// it can spare and the amount of work allow.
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
