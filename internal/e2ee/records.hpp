// A file's bytes as sealed records: 64 KiB of plaintext each with its own tag,
// the record's number and a last-record mark in its nonce, so that any altered,
// missing, repeated, reordered or extra byte, and a stream cut short, is caught.
#pragma once

#include "e2ee/session.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace e2ee {

inline constexpr std::size_t kRecordPlainBytes = 65536;
inline constexpr std::size_t kTagBytes = 16;
// One whole record on the wire: a record stream resumes at a multiple of it.
inline constexpr std::size_t kRecordCipherBytes = kRecordPlainBytes + kTagBytes;

// Turns a file's plaintext, given in pieces of any size, into its record stream.
// A sealer from record k (a resumed upload) takes the plaintext from byte
// k * kRecordPlainBytes on and makes exactly the tail of the stream a sealer from
// record 0 would make there; k must name one of the file's records (else too_long).
class RecordSealer {
public:
    RecordSealer(const FileKey& key, std::uint64_t plainSize, std::uint64_t firstRecord = 0);
    ~RecordSealer();
    RecordSealer(const RecordSealer&) = delete;
    RecordSealer& operator=(const RecordSealer&) = delete;

    // Appends to `out` the cipher bytes that `plain` completes. More plaintext
    // than announced is an error (too_long).
    std::error_code seal(std::string_view plain, std::string& out);
    // After the last plaintext byte: appends what is left (the last record, or
    // the empty one of an empty file). cut_short when fewer bytes came than announced.
    std::error_code finish(std::string& out);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Checks and opens a record stream, given in pieces of any size; plaintext is
// handed on only once its record's tag has been checked. An opener from record k
// takes the stream's tail from byte k * kRecordCipherBytes on: a record's nonce
// carries its index, so only the records a sealer from k makes pass.
class RecordOpener {
public:
    // `sink` gets each checked piece of plaintext; false from it stops everything.
    using Sink = std::function<bool(std::string_view)>;
    RecordOpener(const FileKey& key, std::uint64_t plainSize, Sink sink,
                 std::uint64_t firstRecord = 0);
    ~RecordOpener();
    RecordOpener(const RecordOpener&) = delete;
    RecordOpener& operator=(const RecordOpener&) = delete;

    // altered or too_long on tampering; std::errc::operation_canceled when the
    // sink refused. After an error every later call fails with the same error.
    std::error_code open(std::string_view cipher);
    // At the end of the stream: cut_short unless every record arrived.
    std::error_code finish();
    // The records opened whole and taken by the sink, counted from the file's first
    // record (firstRecord included): a cut stream resumes at this record, byte
    // recordsOpened() * kRecordCipherBytes of the stream, and its plaintext written
    // so far is exactly those records.
    std::uint64_t recordsOpened() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace e2ee
