// Base64 VLQ: five bits a digit, lowest first, the sixth bit saying more
// follow; the lowest bit of the number is its sign. A segment is its fields
// back to back.
#include "vlq.hpp"

#include <array>

namespace {

constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr signed char bad = -1;

constexpr std::array<signed char, 256> make_values() {
    std::array<signed char, 256> v{};
    v.fill(bad);
    for (int i = 0; i < 64; ++i) {
        v[static_cast<unsigned char>(digits[i])] = static_cast<signed char>(i);
    }
    return v;
}

constexpr std::array<signed char, 256> values = make_values();

} // namespace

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
