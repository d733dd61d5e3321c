// Base64 as a data: URL holds it: decoding an inline map, and encoding a
// map into the bundle's last line a block at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Appends the bytes `in` spells to `out`. Padding is optional; any byte
// outside the alphabet, or a length no encoder makes, gives false.
bool base64_decode(std::string_view in, std::string &out);

// Encodes `n` bytes (a multiple of 3 unless it is the last piece) into `out`,
// which has room for 4 bytes per 3 input bytes, rounded up; returns the
// length written.
std::size_t base64_encode(const unsigned char *in, std::size_t n, char *out);
