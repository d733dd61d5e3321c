// UTF-8 checking and JSON escaping for the map's text.
#include "map_text.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

bool utf8_lead(Utf8 &u, unsigned char c) {
    if (c >= 0xc2 && c <= 0xdf) {
        u.need = 1;
        return true;
    }
    if (c >= 0xe0 && c <= 0xef) {
        u.need = 2;
        u.lo = c == 0xe0 ? 0xa0 : 0x80; // below: overlong
        u.hi = c == 0xed ? 0x9f : 0xbf; // above: surrogates
        return true;
    }
    if (c >= 0xf0 && c <= 0xf4) {
        u.need = 3;
        u.lo = c == 0xf0 ? 0x90 : 0x80; // below: overlong
        u.hi = c == 0xf4 ? 0x8f : 0xbf; // above: past U+10FFFF
        return true;
    }
    return false;
}

// Takes one more byte; false when it cannot stand there.
bool utf8_step(Utf8 &u, unsigned char c) {
    if (u.need > 0) {
        if (c < u.lo || c > u.hi) {
            return false;
        }
        --u.need;
        u.lo = 0x80;
        u.hi = 0xbf;
        return true;
    }
    return c < 0x80 || utf8_lead(u, c);
}

} // namespace

bool utf8_valid(std::string_view s) {
    Utf8 u;
    return std::all_of(s.begin(), s.end(),
                       [&u](char ch) { return utf8_step(u, static_cast<unsigned char>(ch)); }) &&
           u.need == 0;
}

namespace {

// The escape of a byte that a JSON string cannot hold as it is; `e` has room
// for six bytes. Returns its length.
std::size_t json_escape_byte(unsigned char c, char *e) {
    static constexpr char hex[] = "0123456789abcdef";
    e[0] = '\\';
    switch (c) {
    case '"':
    case '\\':
        e[1] = static_cast<char>(c);
        return 2;
    case '\n':
        e[1] = 'n';
        return 2;
    case '\t':
        e[1] = 't';
        return 2;
    case '\r':
        e[1] = 'r';
        return 2;
    default:
        e[1] = 'u';
        e[2] = '0';
        e[3] = '0';
        e[4] = hex[c >> 4];
        e[5] = hex[c & 15];
        return 6;
    }
}

bool json_plain(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; }

} // namespace

void json_escape(std::string &out, std::string_view s) {
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (json_plain(c)) {
            out.push_back(ch);
        } else {
            char e[6];
            out.append(e, json_escape_byte(c, e));
        }
    }
}

namespace {

#if defined(__SSE2__)
constexpr std::size_t word = 16;

// How many bytes at `p` (at least `word` of them readable) are copied as they
// are, up to `word`; they are copied to `o` already, with room for `word`.
std::size_t copy_plain(const unsigned char *p, char *o) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o), v);
    // Signed, so bytes from 0x80 on count as below 0x20 too.
    const __m128i hit = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                  _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    return mask == 0 ? word : static_cast<std::size_t>(std::countr_zero(mask));
}
#else
constexpr std::size_t word = 8;

// High bits set at the bytes of `w` that need more than a copy: a control
// byte, '"', '\\', or any byte of a multi-byte sequence. Only the lowest one
// is exact (a borrow may mark a byte above it), which is all that is used.
std::uint64_t special_bytes(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t high = 0x8080808080808080;
    const std::uint64_t quote = w ^ (ones * '"');
    const std::uint64_t slash = w ^ (ones * '\\');
    // (x - ones * k) & ~x marks the bytes of x below k.
    return (((w - ones * 0x20) & ~w) | ((quote - ones) & ~quote) | ((slash - ones) & ~slash) | w) &
           high;
}

// As above, eight bytes at a time.
std::size_t copy_plain(const unsigned char *p, char *o) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, 8);
    std::memcpy(o, &w, 8);
    const std::uint64_t hit = special_bytes(w);
    if (hit == 0) {
        return 8;
    }
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<std::size_t>(std::countr_zero(hit)) / 8;
    } else {
        return static_cast<std::size_t>(std::countl_zero(hit)) / 8;
    }
}
#endif

// Escapes one byte below 0x80 into `o`; returns the end of what it wrote.
char *escape_ascii(unsigned char c, char *o) {
    if (json_plain(c)) {
        *o = static_cast<char>(c);
        return o + 1;
    }
    return o + json_escape_byte(c, o);
}

} // namespace

char *escape_text(Utf8 &u, const unsigned char *p, std::size_t n, char *o) {
    const unsigned char *end = p + n;
    while (p < end) {
        if (u.need == 0) {
            std::size_t k = word;
            while (end - p >= static_cast<std::ptrdiff_t>(word) && k == word) {
                k = copy_plain(p, o);
                o += k;
                p += k;
            }
            if (p == end) {
                break;
            }
            if (*p < 0x80) {
                o = escape_ascii(*p++, o);
                continue;
            }
        }
        if (!utf8_step(u, *p)) {
            return nullptr;
        }
        *o++ = static_cast<char>(*p++);
    }
    return o;
}
