/*
 * Draws repeatable filler bytes from a seed and hashes bytes from memory or from a file through
 * one OpenSSL digest context, which the constructor starts, add feeds and hex finishes, in that
 * order.
 */
#include "support/sample_bytes.hpp"

#include <fstream>
#include <openssl/evp.h>
#include <random>
#include <stdexcept>

namespace testsupport {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
}

void Sha256::Free::operator()(EVP_MD_CTX* ctx) const {
    EVP_MD_CTX_free(ctx);
}

void Sha256::add(std::string_view bytes) {
    EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
}

std::string Sha256::hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string out(size, '\0');
    // Each 64-bit draw gives eight bytes, lowest first; size 10 takes two draws and uses two bytes
    // of the second.
    for (std::size_t i = 0; i < size; i += 8) {
        const auto v = gen();
        for (std::size_t j = 0; j < 8 && i + j < size; ++j)
            out[i + j] = static_cast<char>((v >> (8 * j)) & 0xff);
    }
    return out;
}

std::string sha256Hex(std::string_view bytes) {
    Sha256 h;
    h.add(bytes);
    return h.hex();
}

std::string sha256FileHex(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path.string());
    Sha256 h;
    std::string buf(1 << 16, '\0');
    while (in) {
        // The last read falls short and ends the loop, but gcount still counts its bytes, so the
        // tail is hashed too.
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        h.add(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
    }
    return h.hex();
}

} // namespace testsupport
