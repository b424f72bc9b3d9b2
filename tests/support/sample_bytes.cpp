/*
 * Makes repeatable test data and the SHA-256 digests to compare it by. One function hashes bytes
 * in memory and the other reads a file block by block; both feed the same wrapper round an OpenSSL
 * context, so equal content gives equal text.
 */
#include "support/sample_bytes.hpp"

#include <fstream>
#include <openssl/evp.h>
#include <random>
#include <stdexcept>

namespace testsupport {

namespace {

// Owns its context, hence no copies: two objects would free the same one. hex() finishes the
// digest, so it is called once, after the last update().
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_, md, &len);
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (unsigned i = 0; i < len; ++i) {
            // Two digits per byte, high half first: 0xaf gives "af", and SHA-256's 32 bytes give
            // 64 characters.
            out += digits[md[i] >> 4];
            out += digits[md[i] & 15];
        }
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

} // namespace

std::string randomBytes(std::size_t size, unsigned seed) {
    // The C++ standard fixes this generator's output for a given seed, so the bytes are the same
    // on every platform.
    std::mt19937_64 gen(seed);
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        const auto v = gen();
        // Takes the low byte first by shifting, whatever the machine's byte order. For size 10 the
        // second number supplies only two bytes.
        for (std::size_t j = 0; j < 8 && i + j < size; ++j)
            out[i + j] = static_cast<char>((v >> (8 * j)) & 0xff);
    }
    return out;
}

std::string sha256Hex(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.hex();
}

std::string sha256FileHex(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path.string());
    Sha256 h;
    std::string buf(1 << 16, '\0');
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        // The last read usually comes up short and ends the loop, but gcount() still tells how
        // much arrived: 70000 bytes are hashed as 65536 and then 4464.
        h.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
    }
    return h.hex();
}

} // namespace testsupport
