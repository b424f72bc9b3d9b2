// What the benchmarks share: a file of random bytes, and one transfer through a
// running relay between two app::Clients as the desktop client makes it (create,
// join with the PIN, offer, accept, upload beside the HTTPS download), plain or
// end-to-end encrypted (the key agreement through the relay, a sealed offer, the
// records sealed by the upload and opened beside the download).
#pragma once

#include "app/client.hpp"
#include "app/download.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace benchsupport {

inline constexpr std::uint64_t kMiB = 1024 * 1024;

// The next message of `c`; throws unless it starts with `prefix`.
std::string expectMessage(app::Client& c, const std::string& prefix);

// A file of pseudo-random bytes (xorshift), written in 1 MiB pieces.
void makeFile(const std::filesystem::path& path, std::uint64_t size);

struct TransferSettings {
    app::TransferOptions upload;   // progress and digest of the sending side
    app::DownloadOptions download; // progress and digest of the receiving side
    std::filesystem::path saveTo;  // where the download goes; empty: thrown away
    // End-to-end encrypted, as two desktop clients on a relay that announces it do:
    // the digests are then of the plaintext, the receiver's computed beside its
    // opening of the records (download.sha256 asks for it).
    bool sealed = false;
};

struct TransferResult {
    double seconds = 0;
    std::uint64_t bytes = 0;
    std::string sentSha256, receivedSha256;
};

// Throws std::runtime_error when any step fails or the bytes do not all arrive (or,
// sealed, when the relay does not announce end-to-end encryption).
TransferResult transferThroughRelay(const std::string& endpoint, const std::filesystem::path& file,
                                    const TransferSettings& settings = {});

} // namespace benchsupport
