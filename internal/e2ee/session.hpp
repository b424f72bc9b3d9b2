// What two clients share once their keys are agreed: the safety code their users
// compare, and the keys of each offer, which differ per offer and per direction.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace e2ee {

using Key = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;

// The key of one offer's file records; wiped when it goes.
struct FileKey {
    Key bytes{};
    FileKey() = default;
    FileKey(const FileKey&) = default;
    FileKey& operator=(const FileKey&) = default;
    ~FileKey();
};

// An offer as the sender announces it: the sealed name goes where the file name
// goes, cipherSize where the size goes.
struct SealedOffer {
    std::string sealedName; // base64url, no padding
    std::uint64_t cipherSize = 0;
    FileKey fileKey;
};

// An offer as the receiver opened it.
struct OpenedOffer {
    std::uint64_t size = 0; // the file's real size
    std::string mediaType;
    std::string name; // as the sender gave it; the receiver still makes it safe
    std::uint64_t cipherSize = 0;
    FileKey fileKey;
};

// The number of bytes the relay carries for a file of `size` bytes.
std::uint64_t cipherSize(std::uint64_t size);

class Session {
public:
    Session(const Key& sessionKey, const PublicKey& mine, const PublicKey& peer,
            std::uint32_t safetyCode);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // "482 913": six digits in two groups, equal on both ends unless someone sat
    // between them.
    std::string safetyCodeText() const;
    std::uint32_t safetyCode() const { return safetyCode_; }

    // Seals an offer of ours (fresh random salt each time).
    std::optional<SealedOffer> sealOffer(std::uint64_t size, std::string_view mediaType,
                                         std::string_view name, std::error_code& error) const;
    // Opens the peer's sealed name; sealed_name_invalid when it is no sealed offer
    // of the peer's in this session.
    std::optional<OpenedOffer> openOffer(std::string_view sealedName, std::error_code& error) const;

private:
    Key sessionKey_;
    PublicKey mine_;
    PublicKey peer_;
    std::uint32_t safetyCode_;
};

} // namespace e2ee
