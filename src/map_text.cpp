// UTF-8 checking and JSON escaping for the map's text.
#include "map_text.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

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

// Sixteen bytes at once, in whatever vector unit the target has.
using Bytes = signed char __attribute__((vector_size(16)));
constexpr std::size_t word = sizeof(Bytes);

// How many bytes at `p` (at least `word` of them readable) are copied as they
// are, up to `word`; they are copied to `o` already, with room for `word`.
std::size_t copy_plain(const unsigned char *p, char *o) {
    Bytes v;
    std::memcpy(&v, p, word);
    std::memcpy(o, &v, word);
    // Signed, so bytes from 0x80 on count as below 0x20 too.
    const Bytes hit = (v < 0x20) | (v == '"') | (v == '\\');
    std::uint64_t half[2];
    std::memcpy(half, &hit, word);
    if ((half[0] | half[1]) == 0) {
        return word;
    }
    // The lowest byte of the first half that has one, in memory order.
    const std::uint64_t h = half[0] != 0 ? half[0] : half[1];
    const int bit =
        std::endian::native == std::endian::little ? std::countr_zero(h) : std::countl_zero(h);
    return (half[0] != 0 ? 0 : 8) + static_cast<std::size_t>(bit) / 8;
}

} // namespace

char *escape_text(Utf8 &u, const char *text, std::size_t n, char *o) {
    const auto *p = reinterpret_cast<const unsigned char *>(text);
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
                const unsigned char c = *p++;
                if (json_plain(c)) {
                    *o++ = static_cast<char>(c);
                } else {
                    o += json_escape_byte(c, o);
                }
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

void json_escape(std::string &out, std::string_view s) {
    const std::size_t at = out.size();
    out.resize(at + escape_max * s.size());
    Utf8 u;
    const char *end = escape_text(u, s.data(), s.size(), out.data() + at);
    out.resize(end == nullptr ? at : static_cast<std::size_t>(end - out.data()));
}
