// Base64, as a data: URL holds it, and Base64 VLQ, the number format of a
// source map's mappings, with the segments written in it: one alphabet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Appends the bytes `in` spells to `out`. Padding is optional; any byte
// outside the alphabet, or a length no encoder makes, gives false.
bool base64_decode(std::string_view in, std::string &out);

// Encodes `n` bytes (a multiple of 3 unless it is the last piece) into `out`,
// which has room for 4 bytes per 3 input bytes, rounded up; returns the
// length written.
std::size_t base64_encode(const unsigned char *in, std::size_t n, char *out);

// The largest magnitude a field may take: what consumers keep in 32 bits.
inline constexpr std::int64_t vlq_max = 0x7fffffff;

// Appends `v` to `s`.
void vlq_put(std::string &s, std::int64_t v);

// Appends the field `now` as a segment holds it, relative to `prev`, which
// becomes `now`.
void vlq_put_field(std::string &s, std::int64_t now, std::int64_t &prev);

// Reads one value at `p`, which it advances. False, with `p` left anywhere
// up to `end`, on a byte that is no digit, a number that stops before its
// last digit, or a magnitude past vlq_max.
bool vlq_get(const char *&p, const char *end, std::int64_t &v);

// A segment as written: 1, 4 or 5 fields, each relative to the one before.
struct Segment {
    int fields = 0;
    std::int64_t v[5] = {0, 0, 0, 0, 0};
};

// Reads the segment at `p` up to the next ',' or ';' or `end`, advancing
// `p` to it. False on a bad digit or a count of fields a map cannot have.
bool read_segment(const char *&p, const char *end, Segment &s);

// Absolute field values after a segment: source, original line, original
// column, name.
struct MapState {
    std::int64_t source = 0;
    std::int64_t line = 0;
    std::int64_t column = 0;
    std::int64_t name = 0;
};
