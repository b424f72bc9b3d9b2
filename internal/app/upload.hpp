// Client::SendTheFile: a local file as "FileBlock " messages, then "FileSent ".
//
// The file is opened again by its path and read in 32768-byte blocks, each sent as
// one message; a few blocks are in flight at a time, so the file is never held whole.
// The upload stops at the first failed read or write and then sends no "FileSent ":
// the peer must never be told that a file with holes, or a truncated one, is
// complete. It also stops when the relay says the transfer has failed
// ("TransferFailed "): the rest would be sent for nobody.
#pragma once

#include "app/progress_meter.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace app {

// What an upload achieved: `complete` only when every block and the closing
// "FileSent " message went out.
struct UploadResult {
    bool complete = false;
    bool failedAtRelay = false; // stopped by the relay's "TransferFailed " notice
    std::uint64_t bytesSent = 0;
    std::uint64_t blocks = 0;
    std::string sha256; // hex digest of the bytes sent, when asked for and complete
    std::chrono::steady_clock::duration elapsed{};
};

// What a transfer reports while it runs. `progress` is called a few times a
// second on the transferring thread (see ProgressMeter) and once at the end.
struct TransferOptions {
    std::function<void(const ProgressReport&)> progress;
    bool sha256 = false;
};

} // namespace app
