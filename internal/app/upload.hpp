// Client::SendTheFile: a local file as "FileBlock " messages, then "FileSent ".
//
// The file is opened again by its path and read in 32768-byte blocks, each sent as
// one message; a few blocks are in flight at a time, so the file is never held whole.
// The upload stops at the first failed read or write and then sends no "FileSent ":
// the peer must never be told that a file with holes, or a truncated one, is
// complete. It also stops when the relay says the transfer has failed
// ("TransferFailed "): the rest would be sent for nobody.
//
// A sealed upload sends the file's record stream instead (e2ee/records.hpp), cut
// into blocks of the same size and numbered the same way; its progress, byte count
// and digest are of the plaintext, as the user knows the file.
//
// An upload that resumes (TransferOptions::from) first moves its source there: a
// plain one to that byte, a sealed one to the plaintext of the record that starts
// there, sealed from that record on. When that fails (the file changed since the
// offer, the offset is no record boundary, the source cannot seek) nothing is sent
// and UploadResult::resumeError says why. Progress and byte counts are of the whole
// file all the same: they start at the offset as the user knows it. A digest asked
// for is of the whole file too, so the bytes before the offset are read (not sent)
// first: that takes a read of them before the first block goes, unless the offer's
// memo (TransferOptions::checkpoints) has the digest's state at a byte before the
// offset: then only the bytes from there are read, at most 4 MiB.
#pragma once

#include "app/progress_meter.hpp"
#include "e2ee/session.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

namespace app {

class DigestCheckpoints;

// What an upload achieved: `complete` only when every block and the closing
// "FileSent " message went out.
// What a sealed offer promised: the key of its records and the size it announced.
struct SealedUpload {
    e2ee::FileKey fileKey;
    std::uint64_t plainSize = 0;
};

// How many of a file's own bytes the first `cipherBytes` bytes of its record stream
// carry (a file of `plainSize` bytes): what progress shows of a sealed transfer.
std::uint64_t sealedPlainBytes(std::uint64_t cipherBytes, std::uint64_t plainSize);

struct UploadResult {
    bool complete = false;
    bool failedAtRelay = false;  // stopped by the relay's "TransferFailed " notice
    std::uint64_t bytesSent = 0; // of the file's own bytes, sealed or not
    std::uint64_t blocks = 0;
    std::string sha256; // hex digest of the file's bytes, when asked for and complete
    std::chrono::steady_clock::duration elapsed{};
    // Why an upload that resumes could not start at its offset; nothing was sent then.
    std::error_code resumeError;
};

// What a transfer reports while it runs. `progress` is called a few times a
// second on the transferring thread (see ProgressMeter) and once at the end.
struct TransferOptions {
    std::function<void(const ProgressReport&)> progress;
    bool sha256 = false;
    // An upload that resumes ("ResumeFrom <offset>"): the first byte to send, of the
    // bytes on the wire (for a sealed upload a record boundary of its record stream,
    // e2ee::kRecordCipherBytes apart). Blocks are numbered from 0 all the same.
    std::uint64_t from = 0;
    // The memo of the offer's digest checkpoints that its uploads share: each leaves
    // checkpoints there, and one that resumes starts its digest from the latest before
    // its offset. None: a resumed upload reads the file from its start for the digest.
    std::shared_ptr<DigestCheckpoints> checkpoints;
};

// Why an upload could not resume from the offset it was asked for.
enum class UploadError {
    sourceChanged = 1,  // the file's size or modification time differ from the offer's
    notARecordBoundary, // a sealed upload asked to start inside a record
};
const std::error_category& uploadCategory();
std::error_code make_error_code(UploadError e);

} // namespace app

template <> struct std::is_error_code_enum<app::UploadError> : std::true_type {};
