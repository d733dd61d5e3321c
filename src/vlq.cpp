// Base64: the standard alphabet with "=" padding, six bits a digit. Base64
// VLQ: five bits a digit, lowest first, the sixth bit saying more follow;
// the lowest bit of the number is its sign. A segment is its fields back to
// back.
#include "vlq.hpp"

#include <array>

namespace {

constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<signed char, 256> make_values() {
    std::array<signed char, 256> v{};
    v.fill(-1); // no digit
    for (int i = 0; i < 64; ++i) {
        v[static_cast<unsigned char>(digits[i])] = static_cast<signed char>(i);
    }
    return v;
}

constexpr std::array<signed char, 256> values = make_values();

} // namespace

bool base64_decode(std::string_view in, std::string &out) {
    std::size_t n = in.size();
    // At most two padding bytes, and only where they complete a quad.
    std::size_t pad = 0;
    while (pad < 2 && n > 0 && in[n - 1] == '=') {
        --n;
        ++pad;
    }
    if (pad > 0 && in.size() % 4 != 0) {
        return false;
    }
    if (n % 4 == 1) {
        return false; // six bits cannot make a byte
    }
    out.reserve(out.size() + n / 4 * 3 + 2);
    std::uint32_t acc = 0;
    unsigned bits = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const signed char v = values[static_cast<unsigned char>(in[i])];
        if (v < 0) {
            return false;
        }
        acc = (acc << 6U) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xffU));
        }
    }
    return true;
}

std::size_t base64_encode(const unsigned char *in, std::size_t n, char *out) {
    char *o = out;
    for (std::size_t i = 0; i < n; i += 3) {
        const std::size_t left = n - i; // "=" stands for the bytes past the last
        const std::uint32_t v = (std::uint32_t{in[i]} << 16U) |
                                (left > 1 ? std::uint32_t{in[i + 1]} << 8U : 0U) |
                                (left > 2 ? std::uint32_t{in[i + 2]} : 0U);
        o[0] = digits[(v >> 18U) & 63U];
        o[1] = digits[(v >> 12U) & 63U];
        o[2] = left > 1 ? digits[(v >> 6U) & 63U] : '=';
        o[3] = left > 2 ? digits[v & 63U] : '=';
        o += 4;
    }
    return static_cast<std::size_t>(o - out);
}

void vlq_put(std::string &s, std::int64_t v) {
    std::uint64_t u =
        v < 0 ? (static_cast<std::uint64_t>(-v) << 1U) | 1U : static_cast<std::uint64_t>(v) << 1U;
    do {
        std::uint64_t digit = u & 31U;
        u >>= 5U;
        if (u != 0) {
            digit |= 32U; // more digits follow
        }
        s.push_back(digits[digit]);
    } while (u != 0);
}

void vlq_put_field(std::string &s, std::int64_t now, std::int64_t &prev) {
    vlq_put(s, now - prev);
    prev = now;
}

bool vlq_get(const char *&p, const char *end, std::int64_t &v) {
    std::uint64_t u = 0;
    unsigned shift = 0;
    for (;;) {
        if (p == end) {
            return false;
        }
        const signed char d = values[static_cast<unsigned char>(*p++)];
        if (d < 0) {
            return false;
        }
        u |= static_cast<std::uint64_t>(d & 31) << shift;
        if ((u >> 1U) > static_cast<std::uint64_t>(vlq_max)) {
            return false;
        }
        if ((d & 32) == 0) {
            break;
        }
        shift += 5;
        if (shift > 30) {
            return false; // more digits than a 32-bit magnitude needs
        }
    }
    const auto magnitude = static_cast<std::int64_t>(u >> 1U);
    v = (u & 1U) != 0 ? -magnitude : magnitude;
    return true;
}

bool read_segment(const char *&p, const char *end, Segment &s) {
    s.fields = 0;
    while (p < end && *p != ',' && *p != ';') {
        if (s.fields == 5 || !vlq_get(p, end, s.v[s.fields])) {
            return false;
        }
        ++s.fields;
    }
    return s.fields == 1 || s.fields == 4 || s.fields == 5;
}
