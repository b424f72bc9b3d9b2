/*
 * Turns bytes into unpadded base64 text and back, three bytes to four characters. A tail of one or
 * two bytes becomes two or three characters, and the decoder refuses text that the encoder could
 * not have produced.
 */
#include "e2ee/base64url.hpp"

namespace e2ee {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int valueOf(char ch) {
    if (ch >= 'A' && ch <= 'Z')
        return ch - 'A';
    if (ch >= 'a' && ch <= 'z')
        return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9')
        return ch - '0' + 52;
    if (ch == '-')
        return 62;
    if (ch == '_')
        return 63;
    return -1;
}

} // namespace

std::string toBase64Url(const std::uint8_t* bytes, std::size_t size) {
    std::string text;
    // The size rounded up to whole characters: 32 bytes give (128 + 2) / 3 = 43.
    text.reserve((size * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t v =
            std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        text.push_back(kAlphabet[v >> 18 & 63]);
        text.push_back(kAlphabet[v >> 12 & 63]);
        text.push_back(kAlphabet[v >> 6 & 63]);
        text.push_back(kAlphabet[v & 63]);
    }
    if (size - i == 1) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        text.push_back(kAlphabet[v >> 18 & 63]);
        text.push_back(kAlphabet[v >> 12 & 63]);
    } else if (size - i == 2) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8;
        text.push_back(kAlphabet[v >> 18 & 63]);
        text.push_back(kAlphabet[v >> 12 & 63]);
        text.push_back(kAlphabet[v >> 6 & 63]);
    }
    return text;
}

std::optional<std::vector<std::uint8_t>> fromBase64Url(std::string_view text) {
    // A single character left after whole groups of four carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1)
        return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int count = 0;
    for (char ch : text) {
        const int v = valueOf(ch);
        if (v < 0)
            return std::nullopt;
        // Bytes already taken out stay in the upper bits and shift off the top; at most 12 bits
        // are still pending here.
        bits = bits << 6 | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<std::uint8_t>(bits >> count & 0xFF));
        }
    }
    // "QQ" is 16 and 16: the byte 65, then four zero bits. "QR" would give the same byte but
    // leaves a 1, so it is refused.
    if ((bits & ((1u << count) - 1)) != 0)
        return std::nullopt; // leftover bits must be zero in the canonical form
    return bytes;
}

} // namespace e2ee
