// Contents for files and messages that tests move: reproducible pseudo-random
// bytes, and SHA-256 digests (OpenSSL's, independent of the client's) to compare
// what arrived with what was sent; the tests' one SHA-256.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <openssl/types.h>
#include <string>
#include <string_view>

namespace testsupport {

// SHA-256 of bytes that come in pieces, e.g. a download as it streams.
class Sha256 {
public:
    Sha256();
    void add(std::string_view bytes);
    // Lowercase hex of everything added; asked once.
    std::string hex();

private:
    struct Free {
        void operator()(EVP_MD_CTX* ctx) const;
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// `size` pseudo-random bytes from a fixed seed, so failures reproduce.
std::string randomBytes(std::size_t size, unsigned seed = 1);
// Lowercase hex SHA-256 of the bytes.
std::string sha256Hex(std::string_view bytes);
std::string sha256FileHex(const std::filesystem::path& path);

} // namespace testsupport
