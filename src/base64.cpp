// Base64, the standard alphabet with "=" padding.
#include "base64.hpp"

#include <array>
#include <cstdint>

namespace {

constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// No digit's value can equal this, as those end at 63.
constexpr unsigned char bad = 0xff;

// Inverts `digits`: "A" gives 0 and "/" gives 63. "=" stays `bad`, so padding left inside the text
// is refused.
constexpr std::array<unsigned char, 256> make_values() {
    std::array<unsigned char, 256> v{};
    v.fill(bad);
    for (unsigned i = 0; i < 64; ++i) {
        v[static_cast<unsigned char>(digits[i])] = static_cast<unsigned char>(i);
    }
    return v;
}

constexpr std::array<unsigned char, 256> values = make_values();

} // namespace

// On false, `out` may already hold the bytes decoded before the bad one.
bool base64_decode(std::string_view in, std::string &out) {
    std::size_t n = in.size();
    // At most two padding bytes, and only where they complete a quad.
    std::size_t pad = 0;
    while (pad < 2 && n > 0 && in[n - 1] == '=') {
        --n;
        ++pad;
    }
    // Padding must fill the last quad: "TQ==" passes, "TQ=" does not, and a bare "TQ" never gets
    // here.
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
        const unsigned char v = values[static_cast<unsigned char>(in[i])];
        if (v == bad) {
            return false;
        }
        // Old bits fall off the top harmlessly: at most 12 low bits are still needed.
        acc = (acc << 6U) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // For "TWE=", T (19) and W (22) make 1238 with 12 bits; shifting out 4 leaves 77, "M".
            // E (4) then completes "a".
            out.push_back(static_cast<char>((acc >> bits) & 0xffU));
        }
    }
    // Leftover low bits are not checked, so "TR==" gives "M" just as "TQ==" does.
    return true;
}

std::size_t base64_encode(const unsigned char *in, std::size_t n, char *out) {
    char *o = out;
    std::size_t i = 0;
    // Written as a sum because `n - 3` would wrap for an `n` below 3.
    for (; i + 3 <= n; i += 3) {
        const std::uint32_t v = (std::uint32_t{in[i]} << 16U) | (std::uint32_t{in[i + 1]} << 8U) |
                                std::uint32_t{in[i + 2]};
        o[0] = digits[(v >> 18U) & 63U];
        o[1] = digits[(v >> 12U) & 63U];
        o[2] = digits[(v >> 6U) & 63U];
        o[3] = digits[v & 63U];
        o += 4;
    }
    // One byte left gives two digits and "==", two give three and "=": "M" becomes "TQ==".
    if (i < n) {
        const bool two = n - i == 2;
        const std::uint32_t v =
            (std::uint32_t{in[i]} << 16U) | (two ? std::uint32_t{in[i + 1]} << 8U : 0U);
        o[0] = digits[(v >> 18U) & 63U];
        o[1] = digits[(v >> 12U) & 63U];
        o[2] = two ? digits[(v >> 6U) & 63U] : '=';
        o[3] = '=';
        o += 4;
    }
    return static_cast<std::size_t>(o - out);
}
