/*
 * Wraps the OpenSSL calls for hashing, key derivation, random bytes, wiping and AES-256-GCM. HKDF
 * is split into its two steps, which share one helper. A Gcm object sets its key once, in one
 * context for sealing and another for opening, and each message then only sets a nonce. Those
 * contexts change with every call, so two threads must not use the same direction of one object at
 * once.
 */
#include "e2ee/primitives.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace e2ee {

std::array<std::uint8_t, 32> sha256(std::string_view data) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1)
        digest.fill(0);
    return digest;
}

namespace {

// Runs a single HKDF step: extraction uses the salt and ignores info, expansion does the reverse.
// With SHA-256, extraction yields exactly 32 bytes and expansion at most 255 * 32 = 8160.
bool hkdf(int mode, std::string_view salt, std::string_view key, std::string_view info,
          std::uint8_t* out, std::size_t size) {
    struct FreeKdf {
        void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
    };
    struct FreeContext {
        void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
    };
    std::unique_ptr<EVP_KDF, FreeKdf> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf)
        return false;
    std::unique_ptr<EVP_KDF_CTX, FreeContext> context(EVP_KDF_CTX_new(kdf.get()));
    if (!context)
        return false;
    // A writable array, since the parameter constructor takes a non-const char*; the length 0
    // passed with it makes OpenSSL measure the string.
    char digest[] = "SHA256";
    // The parameter type has no const form; the derivation only reads these bytes.
    auto bytes = [](std::string_view text) {
        return const_cast<void*>(static_cast<const void*>(text.data()));
    };
    // Mode, digest, key, then salt or info, and the end marker: five entries in either mode.
    OSSL_PARAM params[5];
    OSSL_PARAM* p = params;
    *p++ = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    *p++ = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, bytes(key), key.size());
    if (mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY)
        *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, bytes(salt), salt.size());
    else
        *p++ = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, bytes(info), info.size());
    *p = OSSL_PARAM_construct_end();
    return EVP_KDF_derive(context.get(), out, size, params) == 1;
}

} // namespace

bool hkdfExtract(std::string_view salt, std::string_view ikm, std::array<std::uint8_t, 32>& prk) {
    return hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt, ikm, {}, prk.data(), prk.size());
}

bool hkdfExpand(std::string_view prk, std::string_view info, std::uint8_t* out, std::size_t size) {
    return hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, info, out, size);
}

bool randomBytes(std::uint8_t* out, std::size_t size) {
    return RAND_bytes(out, static_cast<int>(size)) == 1;
}

// A plain memset on memory about to go out of use may be optimised away; OPENSSL_cleanse is not.
void wipe(void* data, std::size_t size) {
    OPENSSL_cleanse(data, size);
}

void Gcm::Free::operator()(void* context) const {
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(context));
}

namespace {

// Sets cipher and key but leaves the nonce for each message. The caller owns the context; null
// means that creation or keying failed.
EVP_CIPHER_CTX* keyed(const std::array<std::uint8_t, 32>& key, bool encrypt) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (!context)
        return nullptr;
    const int ok =
        encrypt ? EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key.data(), nullptr)
                : EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
    if (ok != 1) {
        EVP_CIPHER_CTX_free(context);
        return nullptr;
    }
    return context;
}

} // namespace

// A constructor without exceptions cannot report a failed context, so it stays null and seal() or
// open() returns false.
Gcm::Gcm(const std::array<std::uint8_t, 32>& key)
    : encrypt_(keyed(key, true)), decrypt_(keyed(key, false)) {}

Gcm::~Gcm() = default;

// Writes the ciphertext and then the tag, so `out` needs room for plain.size() + kGcmTagBytes. A
// nonce must never be used twice with the same key: GCM loses both secrecy and integrity then.
bool Gcm::seal(const Nonce& nonce, std::string_view plain, std::uint8_t* out) {
    auto* c = static_cast<EVP_CIPHER_CTX*>(encrypt_.get());
    int written = 0;
    if (!c || EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1)
        return false;
    // An empty message skips this step, and the output is the tag alone.
    if (!plain.empty() &&
        EVP_EncryptUpdate(c, out, &written, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1)
        return false;
    int tail = 0;
    // GCM adds no padding, so this writes no bytes, but it completes the tag, which can be read
    // only afterwards.
    if (EVP_EncryptFinal_ex(c, out + written, &tail) != 1)
        return false;
    return EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagBytes),
                               out + plain.size()) == 1;
}

// Plaintext lands in `out` before the tag is checked, so the caller must discard it when this
// returns false.
bool Gcm::open(const Nonce& nonce, std::string_view sealed, std::uint8_t* out) {
    auto* c = static_cast<EVP_CIPHER_CTX*>(decrypt_.get());
    if (!c || sealed.size() < kGcmTagBytes)
        return false;
    const std::size_t cipherBytes = sealed.size() - kGcmTagBytes;
    const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
    int written = 0;
    if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1)
        return false;
    if (cipherBytes > 0 &&
        EVP_DecryptUpdate(c, out, &written, in, static_cast<int>(cipherBytes)) != 1)
        return false;
    // The expected tag has to be set before the final call, which is where it is compared.
    if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagBytes),
                            const_cast<unsigned char*>(in + cipherBytes)) != 1)
        return false;
    int tail = 0;
    return EVP_DecryptFinal_ex(c, out + written, &tail) == 1;
}

} // namespace e2ee
