/*
 * Pairs a script's source with its SHA-1 name, computed once at construction.
 */
#include "relay/cluster/redis.hpp"

#include <array>
#include <openssl/evp.h>
#include <stdexcept>
#include <utility>

namespace relay::cluster {

namespace {

// The name Redis gives the script: SHA-1 of its source, lower-case hex.
std::string sha1Hex(const std::string& text) {
    // Room for the largest digest; `size` then says how much was used: 20 bytes for SHA-1, so 40
    // digits.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("SHA-1 is not available");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * size);
    for (unsigned int i = 0; i < size; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xf];
    }
    return hex;
}

} // namespace

// The hash reads *source, so `source` must be declared before `sha1` in the class.
RedisScript::RedisScript(std::string text)
    : source(std::make_shared<const std::string>(std::move(text))), sha1(sha1Hex(*source)) {}

} // namespace relay::cluster
