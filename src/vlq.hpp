// Base64 VLQ, the number format of a source map's mappings.
#pragma once

#include <cstdint>
#include <string>

// The largest magnitude a field may take: what consumers keep in 32 bits.
inline constexpr std::int64_t vlq_max = 0x7fffffff;

// Appends `v` to `s`.
void vlq_put(std::string &s, std::int64_t v);

// Reads one value at `p`, which it advances. False, with `p` left anywhere
// up to `end`, on a byte that is no digit, a number that stops before its
// last digit, or a magnitude past vlq_max.
bool vlq_get(const char *&p, const char *end, std::int64_t &v);
