/*
 * Turns random bytes into text: words and PIN digits are picked through uniform(), while UUIDs and
 * keys are written straight out as hex, and a failing generator ends the process.
 */
#include "relay/ids.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace relay {

namespace {

void randomBytes(unsigned char* out, std::size_t size) {
    // RAND_bytes fails only when the CSPRNG cannot be seeded; handing out
    // guessable secrets instead would be worse than stopping.
    if (RAND_bytes(out, static_cast<int>(size)) != 1)
        std::abort();
}

// Uniform in [0, bound) by rejection, so no value is favoured.
std::uint32_t uniform(std::uint32_t bound) {
    // The largest multiple of `bound` that fits below UINT32_MAX; `bound` must not be 0. For 10 it
    // is 4294967290, so the top six values are drawn again and each digit keeps equally many
    // values.
    const std::uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
    for (;;) {
        std::uint32_t v = 0;
        randomBytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
        if (v < limit)
            return v % bound;
    }
}

constexpr char kHex[] = "0123456789abcdef";

} // namespace

std::string randomWordsId(std::size_t words) {
    auto list = wordList();
    std::string id;
    for (std::size_t i = 0; i < words; ++i) {
        if (i)
            id.push_back('-');
        id += list[uniform(static_cast<std::uint32_t>(list.size()))];
    }
    return id;
}

std::string randomUuid() {
    std::array<unsigned char, 16> b{};
    randomBytes(b.data(), b.size());
    // 0xAB becomes 0x4B here, and 0xFF becomes 0xBF below; the other 122 bits stay random.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40); // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80); // RFC 4122 variant
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Hyphens before these bytes give groups of 8-4-4-4-12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 0x0F]);
    }
    return out;
}

std::string randomPin(std::size_t digits) {
    std::string pin;
    for (std::size_t i = 0; i < digits; ++i)
        pin.push_back(static_cast<char>('0' + uniform(10)));
    return pin;
}

std::string randomKey() {
    std::array<unsigned char, 16> b{};
    randomBytes(b.data(), b.size());
    std::string out;
    for (unsigned char c : b) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0F]);
    }
    return out;
}

bool secretEquals(std::string_view a, std::string_view b) {
    // CRYPTO_memcmp reads the same length from both, so unequal sizes must stop here. This reveals
    // only the length.
    if (a.size() != b.size())
        return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace relay
