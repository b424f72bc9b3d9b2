#include "e2ee/records.hpp"

#include "e2ee/error.hpp"
#include "e2ee/primitives.hpp"

#include <algorithm>
#include <optional>

namespace e2ee {

namespace {

// Where record `index` stands in a file of `size` bytes.
struct Layout {
    std::uint64_t size;
    std::uint64_t records;

    explicit Layout(std::uint64_t plainSize)
        : size(plainSize), records(plainSize == 0 ? 1 : (plainSize - 1) / kRecordPlainBytes + 1) {}

    std::size_t plainBytes(std::uint64_t index) const {
        return static_cast<std::size_t>(
            std::min<std::uint64_t>(kRecordPlainBytes, size - index * kRecordPlainBytes));
    }
    bool last(std::uint64_t index) const { return index + 1 == records; }
    Nonce nonce(std::uint64_t index) const {
        Nonce n{};
        for (int i = 0; i < 8; ++i)
            n[10 - static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(index >> (8 * i));
        n[11] = last(index) ? 1 : 0;
        return n;
    }
};

// Cuts a stream given in pieces into records: a record that lies whole in `in` is
// handed on from there, without a copy; the parts of one that does not are gathered in
// `pending` first. `want` gives the bytes of the next record, or nothing when no
// record is left for more bytes (then `tooLong` is called); `take` gets each whole
// record and gives false to stop.
template <class Want, class Take, class TooLong>
void cutIntoRecords(std::string_view in, std::string& pending, Want want, Take take,
                    TooLong tooLong) {
    while (!in.empty()) {
        const std::optional<std::size_t> bytes = want();
        if (!bytes) {
            tooLong();
            return;
        }
        if (pending.empty() && in.size() >= *bytes) {
            if (!take(in.substr(0, *bytes)))
                return;
            in.remove_prefix(*bytes);
            continue;
        }
        const std::size_t part = std::min(*bytes - pending.size(), in.size());
        pending.append(in.substr(0, part));
        in.remove_prefix(part);
        if (pending.size() == *bytes) {
            const bool more = take(pending);
            pending.clear();
            if (!more)
                return;
        }
    }
}

} // namespace

struct RecordSealer::Impl {
    Gcm gcm;
    Layout layout;
    std::uint64_t index = 0; // the record being filled
    std::string pending;     // its plaintext so far
    std::error_code failed;

    Impl(const FileKey& key, std::uint64_t size, std::uint64_t first)
        : gcm(key.bytes), layout(size), index(first) {
        pending.reserve(kRecordPlainBytes);
        if (!gcm.usable())
            failed = Error::crypto_failure;
        else if (first >= layout.records)
            failed = Error::too_long; // no record of the file starts there
    }

    bool sealRecord(std::string_view plain, std::string& out) {
        const std::size_t at = out.size();
        out.resize(at + plain.size() + kTagBytes);
        if (!gcm.seal(layout.nonce(index), plain, reinterpret_cast<std::uint8_t*>(&out[at]))) {
            out.resize(at);
            failed = Error::crypto_failure;
            return false;
        }
        ++index;
        return true;
    }
};

RecordSealer::RecordSealer(const FileKey& key, std::uint64_t plainSize, std::uint64_t firstRecord)
    : impl_(std::make_unique<Impl>(key, plainSize, firstRecord)) {}

RecordSealer::~RecordSealer() = default;

std::error_code RecordSealer::seal(std::string_view plain, std::string& out) {
    auto& s = *impl_;
    if (s.failed)
        return s.failed;
    cutIntoRecords(
        plain, s.pending,
        [&]() -> std::optional<std::size_t> {
            // An empty file has its one record only at the end.
            if (s.index >= s.layout.records || s.layout.size == 0)
                return std::nullopt;
            return s.layout.plainBytes(s.index);
        },
        [&](std::string_view record) { return s.sealRecord(record, out); },
        [&] { s.failed = Error::too_long; });
    return s.failed;
}

std::error_code RecordSealer::finish(std::string& out) {
    auto& s = *impl_;
    if (s.failed)
        return s.failed;
    if (s.layout.size == 0 && s.index == 0) {
        s.sealRecord({}, out); // an empty file is one empty, last record
        return s.failed;
    }
    if (s.index < s.layout.records)
        s.failed = Error::cut_short;
    return s.failed;
}

struct RecordOpener::Impl {
    Gcm gcm;
    Layout layout;
    Sink sink;
    std::uint64_t index = 0;
    std::string pending; // the sealed record being gathered
    std::string plain;   // its opened bytes
    std::error_code failed;

    Impl(const FileKey& key, std::uint64_t size, Sink s, std::uint64_t first)
        : gcm(key.bytes), layout(size), sink(std::move(s)), index(first) {
        pending.reserve(kRecordPlainBytes + kTagBytes);
        plain.resize(kRecordPlainBytes);
        if (!gcm.usable())
            failed = Error::crypto_failure;
        else if (first >= layout.records)
            failed = Error::too_long; // no record of the file starts there
    }

    bool openRecord(std::string_view sealed) {
        const std::size_t bytes = sealed.size() - kTagBytes;
        if (!gcm.open(layout.nonce(index), sealed, reinterpret_cast<std::uint8_t*>(plain.data()))) {
            failed = Error::altered;
            return false;
        }
        // Counted only once the sink took it: recordsOpened() is what was written.
        if (bytes > 0 && !sink(std::string_view(plain).substr(0, bytes))) {
            failed = std::make_error_code(std::errc::operation_canceled);
            return false;
        }
        ++index;
        return true;
    }
};

RecordOpener::RecordOpener(const FileKey& key, std::uint64_t plainSize, Sink sink,
                           std::uint64_t firstRecord)
    : impl_(std::make_unique<Impl>(key, plainSize, std::move(sink), firstRecord)) {}

RecordOpener::~RecordOpener() {
    wipe(impl_->plain.data(), impl_->plain.size());
}

std::error_code RecordOpener::open(std::string_view cipher) {
    auto& s = *impl_;
    if (s.failed)
        return s.failed;
    cutIntoRecords(
        cipher, s.pending,
        [&]() -> std::optional<std::size_t> {
            if (s.index >= s.layout.records)
                return std::nullopt;
            return s.layout.plainBytes(s.index) + kTagBytes;
        },
        [&](std::string_view record) { return s.openRecord(record); },
        [&] { s.failed = Error::too_long; });
    return s.failed;
}

std::error_code RecordOpener::finish() {
    auto& s = *impl_;
    if (!s.failed && s.index < s.layout.records)
        s.failed = Error::cut_short;
    return s.failed;
}

std::uint64_t RecordOpener::recordsOpened() const {
    return impl_->index;
}

} // namespace e2ee
