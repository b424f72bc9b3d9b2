/*
 * Turns a file's size, media type and name into one sealed text and back, and derives the keys
 * that go with it. Sealing and opening both run offerKeys on the session key, the sender's public
 * key and a 16-byte salt, so the two ends reach the same name key and file key without sending
 * either. The sealed bytes are the salt, then the encrypted padded layout, then the tag, all in
 * base64url. The session itself stays unchanged between calls; its key is wiped when it is
 * destroyed.
 */
#include "e2ee/session.hpp"

#include "e2ee/base64url.hpp"
#include "e2ee/error.hpp"
#include "e2ee/labels.hpp"
#include "e2ee/primitives.hpp"
#include "e2ee/records.hpp"

#include <cstdio>
#include <limits>

namespace e2ee {

FileKey::~FileKey() {
    wipe(bytes.data(), bytes.size());
}

// An empty file still counts one record, so its size is 16; 65537 bytes need two records and give
// 65537 + 32 = 65569.
std::uint64_t cipherSize(std::uint64_t size) {
    const std::uint64_t records = size == 0 ? 1 : (size - 1) / kRecordPlainBytes + 1;
    return size + records * kTagBytes;
}

namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kPadTo = 32;
// A sealed name of more than this is no offer of ours: names and media types are short.
constexpr std::size_t kMaxSealedBytes = 4096;
// Sizes beyond this could not be counted with their tags in 64 bits.
constexpr std::uint64_t kMaxSize = std::numeric_limits<std::uint64_t>::max() / 2;

// nameKey is a plain array and has to be wiped here; fileKey wipes itself.
struct OfferKeys {
    Key nameKey{};
    FileKey fileKey;
    ~OfferKeys() { wipe(nameKey.data(), nameKey.size()); }
};

// `salt` must point to kSaltBytes bytes. The sender's key in the info makes the two directions
// differ: sealing passes mine_, opening passes peer_. On false the keys must not be used.
bool offerKeys(const Key& sessionKey, const PublicKey& sender, const std::uint8_t* salt,
               OfferKeys& keys) {
    std::string info(labels::kOffer);
    info.append(reinterpret_cast<const char*>(sender.data()), sender.size());
    info.append(reinterpret_cast<const char*>(salt), kSaltBytes);
    std::array<std::uint8_t, 64> okm{};
    const bool ok =
        hkdfExpand({reinterpret_cast<const char*>(sessionKey.data()), sessionKey.size()}, info,
                   okm.data(), okm.size());
    std::copy(okm.begin(), okm.begin() + 32, keys.nameKey.begin());
    std::copy(okm.begin() + 32, okm.end(), keys.fileKey.bytes.begin());
    wipe(okm.data(), okm.size());
    return ok;
}

// Highest byte first: 300 in two bytes is 0x01 0x2C.
void putNumber(std::string& out, std::uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>(value >> shift & 0xFF));
}

// Does no length check: the caller must know that `in` holds `bytes` more bytes.
std::uint64_t takeNumber(std::string_view& in, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = value << 8 | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
    in.remove_prefix(static_cast<std::size_t>(bytes));
    return value;
}

} // namespace

Session::Session(const Key& sessionKey, const PublicKey& mine, const PublicKey& peer,
                 std::uint32_t safetyCode)
    : sessionKey_(sessionKey), mine_(mine), peer_(peer), safetyCode_(safetyCode) {}

Session::~Session() {
    wipe(sessionKey_.data(), sessionKey_.size());
}

std::string Session::safetyCodeText() const {
    // Zero padding keeps both groups at three digits: 7042 becomes "007 042".
    const unsigned code = safetyCode_ % 1000000;
    char text[16];
    std::snprintf(text, sizeof text, "%03u %03u", code / 1000, code % 1000);
    return text;
}

std::optional<SealedOffer> Session::sealOffer(std::uint64_t size, std::string_view mediaType,
                                              std::string_view name, std::error_code& error) const {
    // The limits match the one-byte and two-byte length fields written below; a longer value would
    // lose its high bits there.
    if (mediaType.size() > 255 || name.size() > 0xFFFF || size > kMaxSize) {
        error = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    std::string plain;
    putNumber(plain, size, 8);
    putNumber(plain, mediaType.size(), 1);
    plain.append(mediaType);
    putNumber(plain, name.size(), 2);
    plain.append(name);
    // Rounding up hides the exact name length. With a 10-byte type and a 5-byte name, 8 + 1 + 10 +
    // 2 + 5 = 26 bytes become 32.
    plain.resize((plain.size() + kPadTo - 1) / kPadTo * kPadTo, '\0');

    std::vector<std::uint8_t> sealed(kSaltBytes + plain.size() + kGcmTagBytes);
    OfferKeys keys;
    // The salt must be filled first, as offerKeys reads it from `sealed`. It travels unencrypted
    // because the receiver needs it to derive the keys.
    if (!randomBytes(sealed.data(), kSaltBytes) ||
        !offerKeys(sessionKey_, mine_, sealed.data(), keys)) {
        error = Error::crypto_failure;
        return std::nullopt;
    }
    Gcm gcm(keys.nameKey);
    // A fixed nonce is enough because the fresh salt gives each offer its own name key, which
    // seals this one message.
    if (!gcm.usable() || !gcm.seal(Nonce{}, plain, sealed.data() + kSaltBytes)) {
        error = Error::crypto_failure;
        return std::nullopt;
    }
    SealedOffer offer;
    offer.sealedName = toBase64Url(sealed.data(), sealed.size());
    offer.cipherSize = cipherSize(size);
    offer.fileKey = keys.fileKey;
    error.clear();
    return offer;
}

std::optional<OpenedOffer> Session::openOffer(std::string_view sealedName,
                                              std::error_code& error) const {
    // Set in advance, so each plain early return below reports it; cleared only on success.
    error = Error::sealed_name_invalid;
    if (sealedName.size() > kMaxSealedBytes * 4 / 3 + 4)
        return std::nullopt;
    const auto sealed = fromBase64Url(sealedName);
    // At least one padded block must be there, which also guarantees the nine bytes that the first
    // two takeNumber calls read.
    if (!sealed || sealed->size() < kSaltBytes + kPadTo + kGcmTagBytes ||
        (sealed->size() - kSaltBytes - kGcmTagBytes) % kPadTo != 0)
        return std::nullopt;
    OfferKeys keys;
    if (!offerKeys(sessionKey_, peer_, sealed->data(), keys)) {
        error = Error::crypto_failure;
        return std::nullopt;
    }
    Gcm gcm(keys.nameKey);
    std::string plain(sealed->size() - kSaltBytes - kGcmTagBytes, '\0');
    const std::string_view body(reinterpret_cast<const char*>(sealed->data()) + kSaltBytes,
                                sealed->size() - kSaltBytes);
    if (!gcm.usable() || !gcm.open(Nonce{}, body, reinterpret_cast<std::uint8_t*>(plain.data())))
        return std::nullopt;

    // The tag vouches for the sender; the layout is still checked, so that a
    // faulty sender cannot make us read past what it sealed.
    std::string_view in = plain;
    OpenedOffer offer;
    offer.size = takeNumber(in, 8);
    const auto typeSize = takeNumber(in, 1);
    // The extra 2 covers the name's length field that follows the type.
    if (offer.size > kMaxSize || in.size() < typeSize + 2)
        return std::nullopt;
    offer.mediaType = std::string(in.substr(0, typeSize));
    in.remove_prefix(typeSize);
    const auto nameSize = takeNumber(in, 2);
    if (in.size() < nameSize)
        return std::nullopt;
    offer.name = std::string(in.substr(0, nameSize));
    in.remove_prefix(nameSize);
    // What remains must be the sealer's padding: fewer than 32 bytes, all zero.
    if (in.size() >= kPadTo || in.find_first_not_of('\0') != std::string_view::npos)
        return std::nullopt;
    offer.cipherSize = cipherSize(offer.size);
    offer.fileKey = keys.fileKey;
    error.clear();
    return offer;
}

} // namespace e2ee
