// Contents for files and messages that tests move: reproducible pseudo-random
// bytes, and SHA-256 digests (OpenSSL's, independent of the client's) to compare
// what arrived with what was sent.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

// `size` pseudo-random bytes from a fixed seed, so failures reproduce.
std::string randomBytes(std::size_t size, unsigned seed = 1);
// Lowercase hex SHA-256 of the bytes.
std::string sha256Hex(std::string_view bytes);
std::string sha256FileHex(const std::filesystem::path& path);

} // namespace testsupport
