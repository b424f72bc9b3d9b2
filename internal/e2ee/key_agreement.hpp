// The two clients of a channel agree on a session that the relay between them
// cannot learn: each commits to an ephemeral X25519 key, then reveals it, so a
// relay in the middle must pick its own keys before it sees either real one and
// cannot steer the safety code the two users compare.
#pragma once

#include "e2ee/session.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace e2ee {

// The token a relay lists in its handshake answer's Ferrovane-Extensions header.
inline constexpr std::string_view kExtensionToken = "e2e/1";
inline constexpr std::string_view kExtensionsHeader = "Ferrovane-Extensions";

// Whether a comma-separated Ferrovane-Extensions value lists `token` (blanks around
// each listed token trimmed, the token compared exactly): this one or another
// extension's, such as resuming a cut download.
bool listsExtension(std::string_view headerValue, std::string_view token = kExtensionToken);

// One side's ephemeral key pair; the private half never leaves this object and is
// wiped with it.
class KeyPair {
public:
    // A fresh pair; empty with `error` set when OpenSSL fails.
    static std::unique_ptr<KeyPair> generate(std::error_code& error);
    ~KeyPair();
    KeyPair(const KeyPair&) = delete;
    KeyPair& operator=(const KeyPair&) = delete;

    // The texts that travel: 43 base64url characters each.
    struct Impl;
    // Made by generate(); Impl is this class's own.
    explicit KeyPair(std::unique_ptr<Impl> impl);

    const std::string& commitmentText() const { return commitment_; }
    const std::string& publicKeyText() const { return publicText_; }

    // The session with the peer whose commitment and key arrived as these texts,
    // bound to the channel ID. Checks the commitment, refuses our own key and the
    // all-zero secret.
    std::unique_ptr<Session> agree(std::string_view channelId, std::string_view peerCommitmentText,
                                   std::string_view peerKeyText, std::error_code& error) const;

private:
    std::unique_ptr<Impl> impl_;
    std::string commitment_;
    std::string publicText_;
};

} // namespace e2ee
