// Text as a source map holds it: UTF-8 checked byte by byte, across as many
// calls as the bytes come in, and escaped for a JSON string, fast over runs
// of bytes that need no escape.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Where a UTF-8 sequence stands: the bytes it still needs, and the range the
// next one must lie in (narrower after some lead bytes, which is what rules
// out overlong forms, surrogates and code points past U+10FFFF).
struct Utf8 {
    unsigned need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xbf;
};

// Whether all of `s` is valid UTF-8.
bool utf8_valid(std::string_view s);

// Appends valid UTF-8 `s` escaped for a JSON string, through escape_text
// (nothing, where it is not valid).
void json_escape(std::string &out, std::string_view s);

// The most that escape_text writes for one byte.
inline constexpr std::size_t escape_max = 6;

// Escapes `text` into `o`, which has room for escape_max bytes per input
// byte, and returns the end of what it wrote; null at the first byte that
// is not valid UTF-8, a sequence possibly having begun in an earlier call.
char *escape_text(Utf8 &u, const char *text, std::size_t n, char *o);
