// The few OpenSSL operations the end-to-end layer is built from, each behind a
// plain function or a small owner of its context: SHA-256, HKDF-SHA256, random
// bytes, and AES-256-GCM with a context kept for a whole stream.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

namespace e2ee {

using Bytes = std::vector<std::uint8_t>;

std::array<std::uint8_t, 32> sha256(std::string_view data);

// HKDF-Extract and HKDF-Expand (RFC 5869) with SHA-256.
bool hkdfExtract(std::string_view salt, std::string_view ikm, std::array<std::uint8_t, 32>& prk);
bool hkdfExpand(std::string_view prk, std::string_view info, std::uint8_t* out, std::size_t size);

bool randomBytes(std::uint8_t* out, std::size_t size);

// Overwrites memory that held a key, in a way the compiler keeps.
void wipe(void* data, std::size_t size);

inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kGcmTagBytes = 16;
using Nonce = std::array<std::uint8_t, kNonceBytes>;

// AES-256-GCM under one key, the context set up once and reused for every message.
class Gcm {
public:
    explicit Gcm(const std::array<std::uint8_t, 32>& key);
    ~Gcm();
    Gcm(const Gcm&) = delete;
    Gcm& operator=(const Gcm&) = delete;

    bool usable() const { return encrypt_ && decrypt_; }
    // Writes plain.size() cipher bytes and then the tag to `out`.
    bool seal(const Nonce& nonce, std::string_view plain, std::uint8_t* out);
    // `sealed` is cipher bytes then the tag; writes sealed.size() - 16 plain bytes to `out`.
    // False when the tag does not match: nothing written may be used then.
    bool open(const Nonce& nonce, std::string_view sealed, std::uint8_t* out);

private:
    struct Free {
        void operator()(void* context) const;
    };
    std::unique_ptr<void, Free> encrypt_;
    std::unique_ptr<void, Free> decrypt_;
};

} // namespace e2ee
