/*
 * Encodes and decodes WebSocket frames in memory. On the way out, appendMessage splits a payload
 * and hands each piece to appendFrame, which writes the header and masks the copy it appended. On
 * the way in, Decoder::next gathers a header, checks it, collects the payload, and lets
 * finishFrame turn a completed frame into an event. Decoder members hold the state between calls,
 * so input may be cut at any byte. Mask keys come from a per-thread batch that is refilled when
 * used up or after a fork.
 */
#include "websocket/frame.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <openssl/rand.h>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace websocket {

bool isValidCloseCode(std::uint16_t code) {
    // 1004-1006 and 1015 are reserved for reporting and never sent; 1016-2999
    // are reserved for future protocol use; 3000-4999 belong to applications.
    if (code >= 1000 && code <= 1014)
        return code != 1004 && code != 1005 && code != 1006;
    return code >= 3000 && code <= 4999;
}

namespace {

// Keys come from the CSPRNG a batch at a time: one call per 4 KiB frame was a tenth
// of a fast upload's time, most of it OpenSSL's own checks around each call.
constexpr std::size_t kKeysPerBatch = 256;

// A forked child must not reuse keys its parent may use as well.
std::atomic<unsigned> forkGeneration{0};

// Each thread has its own batch, so drawing a key takes no lock. `next` starts at the end, which
// marks the batch as empty and makes a thread's first draw fill it.
struct KeyBatch {
    std::array<MaskKey, kKeysPerBatch> keys;
    std::size_t next = kKeysPerBatch;
    unsigned generation = 0;
};

void watchForForks() {
#ifndef _WIN32
    // The static's initializer runs once per process, however many threads arrive together, so the
    // handler is registered once. It runs in the child after a fork and changes the generation,
    // which makes the batch copied from the parent stale.
    static const bool watching = [] {
        return pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1); }) == 0;
    }();
    if (!watching)
        std::abort(); // without the watch a child could repeat its parent's keys
#endif
}

} // namespace

MaskKey randomMaskKey() {
    watchForForks();
    thread_local KeyBatch batch;
    // Relaxed order is enough: the child's handler runs on the thread that forked, the only one
    // the child has, so the new value is already visible to it.
    const unsigned generation = forkGeneration.load(std::memory_order_relaxed);
    if (batch.next == kKeysPerBatch || batch.generation != generation) {
        // The CSPRNG failing is not something to mask over with a fixed key.
        if (RAND_bytes(reinterpret_cast<unsigned char*>(batch.keys.data()),
                       static_cast<int>(sizeof batch.keys)) != 1)
            std::abort();
        batch.next = 0;
        batch.generation = generation;
    }
    MaskKey key = batch.keys[batch.next];
    batch.keys[batch.next++] = MaskKey{}; // a key handed out is kept nowhere else
    return key;
}

// Masking and unmasking are the same XOR. The key is first rotated by `offset`, so that k[0]
// belongs to data[0]: with offset 3, k holds key bytes 3, 0, 1, 2.
void applyMask(char* data, std::size_t size, MaskKey key, std::size_t offset) {
    std::uint8_t k[4];
    for (std::size_t i = 0; i < 4; ++i)
        k[i] = key[(offset + i) & 3];
    std::size_t i = 0;
    // Eight bytes at a time: masking is on the path of every uploaded byte.
    std::uint64_t wide;
    // The pattern and the data are loaded and stored with the same byte order, so the result
    // doesn't depend on the machine's. memcpy also allows `data` to be unaligned.
    std::uint8_t pattern[8] = {k[0], k[1], k[2], k[3], k[0], k[1], k[2], k[3]};
    std::memcpy(&wide, pattern, 8);
    for (; i + 8 <= size; i += 8) {
        std::uint64_t chunk;
        std::memcpy(&chunk, data + i, 8);
        chunk ^= wide;
        std::memcpy(data + i, &chunk, 8);
    }
    // The wide loop stops at a multiple of 8, so i & 3 is still in step with the key for the last
    // 0 to 7 bytes.
    for (; i < size; ++i)
        data[i] = static_cast<char>(static_cast<std::uint8_t>(data[i]) ^ k[i & 3]);
}

void appendFrame(std::string& out, Opcode opcode, bool fin, std::string_view payload,
                 const MaskKey* mask) {
    // The longest header is 2 fixed bytes, 8 of extended length and 4 of mask key.
    std::uint8_t header[14];
    std::size_t n = 0;
    header[n++] =
        static_cast<std::uint8_t>((fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(opcode));
    const std::uint8_t maskBit = mask ? 0x80 : 0x00;
    const std::uint64_t len = payload.size();
    // The shortest length form must be used, as the decoder here refuses any other. A length of
    // 125 fits the second byte; 126 is written as 126, 0x00, 0x7E; 65536 needs 127 and eight
    // bytes, highest first.
    if (len < 126) {
        header[n++] = static_cast<std::uint8_t>(maskBit | len);
    } else if (len <= 0xFFFF) {
        header[n++] = static_cast<std::uint8_t>(maskBit | 126);
        header[n++] = static_cast<std::uint8_t>(len >> 8);
        header[n++] = static_cast<std::uint8_t>(len);
    } else {
        header[n++] = static_cast<std::uint8_t>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            header[n++] = static_cast<std::uint8_t>(len >> shift);
    }
    if (mask) {
        std::memcpy(header + n, mask->data(), 4);
        n += 4;
    }
    out.append(reinterpret_cast<const char*>(header), n);
    // Masking works on the copy in `out`, so the caller's payload stays unchanged. The start is
    // kept as an index because appending may move the buffer.
    const std::size_t start = out.size();
    out.append(payload);
    if (mask)
        applyMask(out.data() + start, payload.size(), *mask);
}

void appendMessage(std::string& out, Opcode opcode, std::string_view payload,
                   std::size_t maxFramePayload, const MaskSource& masks) {
    const std::size_t step = maxFramePayload == 0 ? payload.size() : maxFramePayload;
    // The empty case has to be settled before the division: an empty payload with no frame limit
    // makes `step` 0. Otherwise this rounds up: 10 bytes at 4 per frame give (10 + 3) / 4 = 3
    // frames, of 4, 4 and 2 bytes.
    const std::size_t frames = payload.empty() ? 1 : (payload.size() + step - 1) / step;
    // 14 bytes per frame is the header's upper bound, so the appends below don't reallocate.
    out.reserve(out.size() + payload.size() + frames * 14);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t take = std::min(step, payload.size() - offset);
        const bool last = i + 1 == frames;
        const Opcode op = i == 0 ? opcode : Opcode::continuation;
        if (masks) {
            const MaskKey key = masks();
            appendFrame(out, op, last, payload.substr(offset, take), &key);
        } else {
            appendFrame(out, op, last, payload.substr(offset, take));
        }
        offset += take;
    }
}

// Code 0 drops the reason as well, since a reason can't be sent without a code before it. Code
// 1000 becomes the bytes 0x03 0xE8, and the reason is cut to 123 bytes so that both fit a control
// frame.
std::string closePayload(std::uint16_t code, std::string_view reason) {
    std::string out;
    if (code == 0)
        return out;
    out.push_back(static_cast<char>(code >> 8));
    out.push_back(static_cast<char>(code & 0xFF));
    out.append(reason.substr(0, kMaxControlPayload - 2));
    return out;
}

Decoder::Decoder(Role sender, std::size_t maxMessageSize)
    : sender_(sender), maxMessageSize_(maxMessageSize) {}

// Stores the error before returning it, so that next() can repeat it without touching any more
// input.
Event Decoder::fail(std::uint16_t code, std::string reason) {
    failed_ = true;
    failure_.kind = Event::Kind::error;
    failure_.code = code;
    failure_.reason = std::move(reason);
    return failure_;
}

Event Decoder::next(std::string_view& input) {
    // A failed decoder repeats its first error: a later caller must not see a
    // 1009 turn into a 1002.
    if (failed_)
        return failure_;
    for (;;) {
        // False between frames and while a header is incomplete. The header bytes so far stay in
        // header_, so a later call resumes where the input ran out.
        if (!inPayload_) {
            // Gather the header: 2 bytes first, then whatever length and mask need.
            while (headerHave_ < headerNeed_) {
                if (input.empty())
                    return {};
                header_[headerHave_++] = static_cast<std::uint8_t>(input.front());
                input.remove_prefix(1);
                if (headerHave_ == 2) {
                    const std::uint8_t len7 = header_[1] & 0x7F;
                    // For example, a second byte of 0xFE means masked with a 16-bit length: 2 + 2
                    // + 4 = 8 header bytes.
                    headerNeed_ = 2 +
                                  (len7 == 126   ? 2
                                   : len7 == 127 ? 8
                                                 : 0) +
                                  ((header_[1] & 0x80) ? 4 : 0);
                    // Check what two bytes can tell before waiting for more.
                    if (header_[0] & 0x70)
                        return fail(close_code::protocol_error, "reserved bits set");
                    const std::uint8_t op = header_[0] & 0x0F;
                    const bool control = op & 0x08;
                    if (!(op <= 2 || (op >= 8 && op <= 10)))
                        return fail(close_code::protocol_error, "unknown opcode");
                    if (control && !(header_[0] & 0x80))
                        return fail(close_code::protocol_error, "fragmented control frame");
                    // This also catches the markers 126 and 127, so a control frame never gets as
                    // far as an extended length.
                    if (control && len7 > kMaxControlPayload)
                        return fail(close_code::protocol_error, "control frame too long");
                    const bool masked = header_[1] & 0x80;
                    if (sender_ == Role::server && masked)
                        return fail(close_code::protocol_error, "masked frame from a server");
                    if (sender_ == Role::client && !masked)
                        return fail(close_code::protocol_error, "unmasked frame from a client");
                }
            }
            fin_ = header_[0] & 0x80;
            opcode_ = static_cast<Opcode>(header_[0] & 0x0F);
            masked_ = header_[1] & 0x80;
            std::size_t pos = 2;
            const std::uint8_t len7 = header_[1] & 0x7F;
            if (len7 < 126) {
                remaining_ = len7;
            } else if (len7 == 126) {
                remaining_ = (std::uint64_t{header_[2]} << 8) | header_[3];
                pos = 4;
                if (remaining_ < 126)
                    return fail(close_code::protocol_error, "length not minimally encoded");
            } else {
                remaining_ = 0;
                for (int i = 0; i < 8; ++i)
                    remaining_ = (remaining_ << 8) | header_[2 + i];
                pos = 10;
                if (remaining_ >> 63)
                    return fail(close_code::protocol_error, "length has the top bit set");
                if (remaining_ <= 0xFFFF)
                    return fail(close_code::protocol_error, "length not minimally encoded");
            }
            if (masked_)
                std::memcpy(mask_.data(), header_.data() + pos, 4);
            // Each frame's masking starts again at key byte 0, even within one fragmented message.
            frameOffset_ = 0;

            const bool control = static_cast<std::uint8_t>(opcode_) & 0x08;
            if (!control) {
                if (opcode_ == Opcode::continuation && !inMessage_)
                    return fail(close_code::protocol_error, "continuation without a message");
                if (opcode_ != Opcode::continuation && inMessage_)
                    return fail(close_code::protocol_error, "new message inside a message");
                // Tested on the announced length, before any of this frame's payload is stored.
                // With a limit of 10 and 6 bytes already joined, a 5-byte continuation is refused.
                // For a new message message_ is still empty, because finishFrame cleared it.
                if (maxMessageSize_ != 0 && (remaining_ > maxMessageSize_ ||
                                             message_.size() + remaining_ > maxMessageSize_))
                    return fail(close_code::too_big, "message too big");
                if (opcode_ != Opcode::continuation) {
                    inMessage_ = true;
                    messageType_ = opcode_;
                    message_.clear();
                    message_.reserve(expectedMessageSize());
                }
            } else {
                // Control payloads have their own buffer because a ping, pong or close may arrive
                // between the fragments of a message, which must stay intact in message_.
                control_.clear();
            }
            inPayload_ = true;
        }

        // Payload: copy what is there, unmasking in place.
        const bool control = static_cast<std::uint8_t>(opcode_) & 0x08;
        // The minimum is taken in 64 bits; the result is at most input.size(), so narrowing it
        // loses nothing.
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
        if (take > 0) {
            std::string& target = control ? control_ : message_;
            const std::size_t start = target.size();
            target.append(input.substr(0, take));
            // The payload may arrive in pieces, and each continues the key where the last one
            // ended: after 5 bytes, the next piece starts at key byte 1.
            if (masked_)
                applyMask(target.data() + start, take, mask_, frameOffset_ & 3);
            input.remove_prefix(take);
            remaining_ -= take;
            frameOffset_ += take;
        }
        // An empty frame skips the copy and passes this test at once, so it completes without
        // further input.
        if (remaining_ > 0)
            return {};
        Event e = finishFrame();
        // needMore from finishFrame means that a non-final fragment ended, not that input ran out,
        // so the loop goes on to the next header.
        if (e.kind != Event::Kind::needMore)
            return e;
    }
}

std::size_t Decoder::expectedMessageSize() const {
    // Room for a whole message at once spares copying it over each time it grows. A
    // message in pieces is most likely as long as the last one that came so; the
    // limit (or, without one, a megabyte) keeps a peer's claim from reserving more.
    constexpr std::uint64_t kMostWithoutLimit = 1 << 20;
    std::uint64_t expected = remaining_;
    if (!fin_)
        expected = std::max(expected, lastFragmentedSize_);
    // With no limit, a first fragment of 4096 bytes after a fragmented message of 300000 reserves
    // 300000, while a claim of 1 GiB reserves 1048576. This only sizes the reservation; the
    // message can still grow past it.
    const std::uint64_t most = maxMessageSize_ != 0 ? maxMessageSize_ : kMostWithoutLimit;
    return static_cast<std::size_t>(std::min(expected, most));
}

Event Decoder::finishFrame() {
    // Resets the header state before looking at the frame, so that whichever event is returned,
    // the next call starts on a new header.
    inPayload_ = false;
    headerHave_ = 0;
    headerNeed_ = 2;
    Event e;
    switch (opcode_) {
    case Opcode::text:
    case Opcode::binary:
    case Opcode::continuation:
        if (!fin_)
            return e; // more fragments to come
        e.kind = Event::Kind::message;
        e.messageType = messageType_;
        // A final continuation frame means the message came in pieces. The size has to be read
        // before the payload is moved out.
        if (opcode_ == Opcode::continuation)
            lastFragmentedSize_ = message_.size();
        e.payload = std::move(message_);
        // A moved-from string has unspecified contents; clearing it makes partialPayload() empty
        // between messages and keeps the size check right for the next one.
        message_.clear();
        inMessage_ = false;
        return e;
    case Opcode::ping:
        e.kind = Event::Kind::ping;
        e.payload = std::move(control_);
        return e;
    case Opcode::pong:
        e.kind = Event::Kind::pong;
        e.payload = std::move(control_);
        return e;
    case Opcode::close:
        // A close payload is either empty, which leaves the event's code at 0, or starts with a
        // two-byte code; one byte can be neither.
        if (control_.size() == 1)
            return fail(close_code::protocol_error, "close payload of one byte");
        if (control_.size() >= 2) {
            const auto code =
                static_cast<std::uint16_t>((static_cast<std::uint8_t>(control_[0]) << 8) |
                                           static_cast<std::uint8_t>(control_[1]));
            if (!isValidCloseCode(code))
                return fail(close_code::protocol_error, "bad close code");
            e.code = code;
            e.reason = control_.substr(2);
        }
        e.kind = Event::Kind::close;
        return e;
    }
    // next() has already refused opcodes other than the six handled above.
    return fail(close_code::protocol_error, "unknown opcode");
}

} // namespace websocket
