/*
 * Makes an ephemeral X25519 pair and turns it, with the peer's two texts, into a Session. The
 * commitment and key texts are fixed when the pair is built. Agreement then runs in a strict
 * order: decode, check the commitment, refuse our own key, derive the shared secret, and expand it
 * into a session key and a safety code. Each refusal sets its own error and returns null, and the
 * secrets held in local buffers are wiped on the way out.
 */
#include "e2ee/key_agreement.hpp"

#include "e2ee/base64url.hpp"
#include "e2ee/error.hpp"
#include "e2ee/labels.hpp"
#include "e2ee/primitives.hpp"

#include <algorithm>
#include <cstring>
#include <openssl/evp.h>

namespace e2ee {

// Cuts the value at each comma and compares whole tokens, so "e2e/10" does not count as "e2e/1".
// An empty value lists nothing.
bool listsExtension(std::string_view headerValue, std::string_view wanted) {
    while (!headerValue.empty()) {
        const auto comma = headerValue.find(',');
        std::string_view token = headerValue.substr(0, comma);
        while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
            token.remove_prefix(1);
        while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
            token.remove_suffix(1);
        if (token == wanted)
            return true;
        if (comma == std::string_view::npos)
            break;
        headerValue.remove_prefix(comma + 1);
    }
    return false;
}

namespace {

struct FreeKey {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using OwnedKey = std::unique_ptr<EVP_PKEY, FreeKey>;

std::string_view view(const PublicKey& key) {
    return {reinterpret_cast<const char*>(key.data()), key.size()};
}

// Hashes the label followed by the 32 raw key bytes, not their base64url text. Both ends must
// build this input identically or every commitment check fails.
std::array<std::uint8_t, 32> commitmentOf(const PublicKey& key) {
    std::string input(labels::kCommit);
    input.append(view(key));
    return sha256(input);
}

// 43 characters carry 258 bits: 32 bytes and two spare bits, which the decoder requires to be
// zero. One key therefore has exactly one accepted text.
std::optional<PublicKey> decode32(std::string_view text) {
    if (text.size() != 43)
        return std::nullopt;
    auto bytes = fromBase64Url(text);
    if (!bytes || bytes->size() != 32)
        return std::nullopt;
    PublicKey key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

} // namespace

// The public key is kept raw beside the OpenSSL key because the commitment, the comparison with
// the peer's key and the channel binding all work on its bytes.
struct KeyPair::Impl {
    OwnedKey key;
    PublicKey publicKey{};
};

// The parameter is empty once moved from, so the body must read through impl_.
KeyPair::KeyPair(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    const auto commitment = commitmentOf(impl_->publicKey);
    commitment_ = toBase64Url(commitment.data(), commitment.size());
    publicText_ = toBase64Url(impl_->publicKey.data(), impl_->publicKey.size());
}

KeyPair::~KeyPair() = default; // EVP_PKEY_free clears the private half

std::unique_ptr<KeyPair> KeyPair::generate(std::error_code& error) {
    auto impl = std::make_unique<Impl>();
    impl->key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    // Holds the buffer's capacity going in and the number of bytes written coming out, hence the
    // comparison after the call.
    std::size_t size = impl->publicKey.size();
    if (!impl->key ||
        EVP_PKEY_get_raw_public_key(impl->key.get(), impl->publicKey.data(), &size) != 1 ||
        size != impl->publicKey.size()) {
        error = Error::crypto_failure;
        return nullptr;
    }
    error.clear();
    return std::make_unique<KeyPair>(std::move(impl));
}

std::unique_ptr<Session> KeyPair::agree(std::string_view channelId,
                                        std::string_view peerCommitmentText,
                                        std::string_view peerKeyText,
                                        std::error_code& error) const {
    const auto commitment = decode32(peerCommitmentText);
    const auto peer = decode32(peerKeyText);
    if (!commitment || !peer) {
        error = Error::bad_encoding;
        return nullptr;
    }
    // Comes before the key is used for anything: a key other than the committed one must never
    // reach the derivation.
    if (commitmentOf(*peer) != *commitment) {
        error = Error::commitment_mismatch;
        return nullptr;
    }
    const PublicKey& mine = impl_->publicKey;
    // Our own key sent back with our own commitment passes the check above, so it needs a test of
    // its own.
    if (*peer == mine) {
        error = Error::reflected_key;
        return nullptr;
    }

    struct FreeContext {
        void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
    };
    OwnedKey peerKey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer->data(), peer->size()));
    std::unique_ptr<EVP_PKEY_CTX, FreeContext> context(
        EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->key.get(), nullptr));
    std::array<std::uint8_t, 32> shared{};
    std::size_t sharedSize = shared.size();
    if (!peerKey || !context || EVP_PKEY_derive_init(context.get()) != 1) {
        error = Error::crypto_failure;
        return nullptr;
    }
    // OpenSSL refuses a peer key of small order here (the all-zero secret); the
    // check after it holds whichever way the library goes.
    if (EVP_PKEY_derive_set_peer(context.get(), peerKey.get()) != 1 ||
        EVP_PKEY_derive(context.get(), shared.data(), &sharedSize) != 1 ||
        sharedSize != shared.size() ||
        std::all_of(shared.begin(), shared.end(), [](std::uint8_t b) { return b == 0; })) {
        wipe(shared.data(), shared.size());
        error = Error::weak_key;
        return nullptr;
    }

    std::array<std::uint8_t, 32> prk{};
    // The result is kept rather than acted on at once, so that the shared secret is wiped whether
    // or not extraction worked.
    const bool extracted = hkdfExtract(
        labels::kExtractSalt, {reinterpret_cast<const char*>(shared.data()), shared.size()}, prk);
    wipe(shared.data(), shared.size());

    // Bound to the channel and to both keys, in an order both ends agree on.
    const bool mineFirst = std::memcmp(mine.data(), peer->data(), mine.size()) < 0;
    // Both ends must build the same bytes. The channel ID goes in behind its length in two bytes,
    // high byte first (300 becomes 1, 44), which marks where it ends and the keys begin. The
    // smaller key comes first, whichever side it belongs to.
    std::string binding;
    binding.push_back(static_cast<char>(channelId.size() >> 8 & 0xFF));
    binding.push_back(static_cast<char>(channelId.size() & 0xFF));
    binding.append(channelId);
    binding.append(view(mineFirst ? mine : *peer));
    binding.append(view(mineFirst ? *peer : mine));

    const std::string_view prkText(reinterpret_cast<const char*>(prk.data()), prk.size());
    Key sessionKey{};
    std::array<std::uint8_t, 8> safety{};
    // One extracted key feeds two expansions that differ only in their label, so the safety code
    // can be shown without giving away the session key. A failed extraction skips both.
    const bool expanded = extracted &&
                          hkdfExpand(prkText, std::string(labels::kSession) + binding,
                                     sessionKey.data(), sessionKey.size()) &&
                          hkdfExpand(prkText, std::string(labels::kSafetyCode) + binding,
                                     safety.data(), safety.size());
    wipe(prk.data(), prk.size());
    if (!expanded) {
        // The first expansion may have succeeded before the second failed, so the buffer can
        // already hold a real key.
        wipe(sessionKey.data(), sessionKey.size());
        error = Error::crypto_failure;
        return nullptr;
    }
    // Reads the eight bytes as one big-endian number and keeps its last six decimal digits:
    // 1000001 becomes 1. With 64 bits going in, the remainder favours no code noticeably.
    std::uint64_t number = 0;
    for (auto byte : safety)
        number = number << 8 | byte;
    auto session = std::make_unique<Session>(sessionKey, mine, *peer,
                                             static_cast<std::uint32_t>(number % 1000000));
    wipe(sessionKey.data(), sessionKey.size());
    error.clear();
    return session;
}

} // namespace e2ee
