#include "e2ee/records.hpp"

#include "e2ee/error.hpp"
#include "e2ee/primitives.hpp"

#include <algorithm>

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

} // namespace

struct RecordSealer::Impl {
    Gcm gcm;
    Layout layout;
    std::uint64_t index = 0; // the record being filled
    std::string pending;     // its plaintext so far
    std::error_code failed;

    Impl(const FileKey& key, std::uint64_t size) : gcm(key.bytes), layout(size) {
        pending.reserve(kRecordPlainBytes);
        if (!gcm.usable())
            failed = Error::crypto_failure;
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

RecordSealer::RecordSealer(const FileKey& key, std::uint64_t plainSize)
    : impl_(std::make_unique<Impl>(key, plainSize)) {}

RecordSealer::~RecordSealer() = default;

std::error_code RecordSealer::seal(std::string_view plain, std::string& out) {
    auto& s = *impl_;
    while (!plain.empty() && !s.failed) {
        if (s.index >= s.layout.records || (s.layout.size == 0)) {
            s.failed = Error::too_long;
            break;
        }
        const std::size_t want = s.layout.plainBytes(s.index);
        if (s.pending.empty() && plain.size() >= want) {
            // A whole record in the caller's bytes: sealed from there, no copy.
            if (!s.sealRecord(plain.substr(0, want), out))
                break;
            plain.remove_prefix(want);
            continue;
        }
        const std::size_t take = std::min(want - s.pending.size(), plain.size());
        s.pending.append(plain.substr(0, take));
        plain.remove_prefix(take);
        if (s.pending.size() == want) {
            if (!s.sealRecord(s.pending, out))
                break;
            s.pending.clear();
        }
    }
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

    Impl(const FileKey& key, std::uint64_t size, Sink s)
        : gcm(key.bytes), layout(size), sink(std::move(s)) {
        pending.reserve(kRecordPlainBytes + kTagBytes);
        plain.resize(kRecordPlainBytes);
        if (!gcm.usable())
            failed = Error::crypto_failure;
    }

    bool openRecord(std::string_view sealed) {
        const std::size_t bytes = sealed.size() - kTagBytes;
        if (!gcm.open(layout.nonce(index), sealed, reinterpret_cast<std::uint8_t*>(plain.data()))) {
            failed = Error::altered;
            return false;
        }
        ++index;
        if (bytes > 0 && !sink(std::string_view(plain).substr(0, bytes))) {
            failed = std::make_error_code(std::errc::operation_canceled);
            return false;
        }
        return true;
    }
};

RecordOpener::RecordOpener(const FileKey& key, std::uint64_t plainSize, Sink sink)
    : impl_(std::make_unique<Impl>(key, plainSize, std::move(sink))) {}

RecordOpener::~RecordOpener() {
    wipe(impl_->plain.data(), impl_->plain.size());
}

std::error_code RecordOpener::open(std::string_view cipher) {
    auto& s = *impl_;
    while (!cipher.empty() && !s.failed) {
        if (s.index >= s.layout.records) {
            s.failed = Error::too_long;
            break;
        }
        const std::size_t want = s.layout.plainBytes(s.index) + kTagBytes;
        if (s.pending.empty() && cipher.size() >= want) {
            if (!s.openRecord(cipher.substr(0, want)))
                break;
            cipher.remove_prefix(want);
            continue;
        }
        const std::size_t take = std::min(want - s.pending.size(), cipher.size());
        s.pending.append(cipher.substr(0, take));
        cipher.remove_prefix(take);
        if (s.pending.size() == want) {
            if (!s.openRecord(s.pending))
                break;
            s.pending.clear();
        }
    }
    return s.failed;
}

std::error_code RecordOpener::finish() {
    auto& s = *impl_;
    if (!s.failed && s.index < s.layout.records)
        s.failed = Error::cut_short;
    return s.failed;
}

} // namespace e2ee
