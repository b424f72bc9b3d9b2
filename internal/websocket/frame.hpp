// RFC 6455 frames as pure functions: encoding (with client masking and
// fragmentation) and an incremental decoder that joins fragments and reports
// control frames and protocol violations. No I/O, no allocation beyond the
// message being built, no UTF-8 check: this protocol carries raw bytes inside
// text messages.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace websocket {

enum class Opcode : std::uint8_t {
    continuation = 0x0,
    text = 0x1,
    binary = 0x2,
    close = 0x8,
    ping = 0x9,
    pong = 0xA,
};

// Which side of the connection sent a frame: clients mask, servers must not.
enum class Role { client, server };

namespace close_code {
inline constexpr std::uint16_t normal = 1000;
inline constexpr std::uint16_t protocol_error = 1002;
inline constexpr std::uint16_t too_big = 1009;
} // namespace close_code

inline constexpr std::size_t kMaxControlPayload = 125;

// A status code that may appear in a close frame on the wire (RFC 6455, 7.4).
bool isValidCloseCode(std::uint16_t code);

using MaskKey = std::array<std::uint8_t, 4>;
// Supplies a fresh key for each masked frame.
using MaskSource = std::function<MaskKey()>;

// A key from OpenSSL's CSPRNG, drawn in batches per thread; safe from any thread.
MaskKey randomMaskKey();

// XORs `data` in place with `key`, starting at key offset `offset` (0..3).
void applyMask(char* data, std::size_t size, MaskKey key, std::size_t offset = 0);

// Appends one frame. With `mask`, the payload is masked with it.
void appendFrame(std::string& out, Opcode opcode, bool fin, std::string_view payload,
                 const MaskKey* mask = nullptr);

// Appends a whole data message: frames of at most `maxFramePayload` bytes (0: one
// frame), the first with `opcode`, the rest continuation frames, FIN on the last.
// An empty message is one empty frame. With a non-empty `masks`, every frame is
// masked with a key of its own.
void appendMessage(std::string& out, Opcode opcode, std::string_view payload,
                   std::size_t maxFramePayload, const MaskSource& masks);

// A close frame's payload: the code in network order, then the reason. Code 0
// means "no status": an empty payload.
std::string closePayload(std::uint16_t code, std::string_view reason = {});

// What the decoder found after consuming some input.
struct Event {
    enum class Kind { needMore, message, ping, pong, close, error };
    Kind kind = Kind::needMore;
    Opcode messageType = Opcode::text; // message: text or binary
    std::string payload;               // message payload or control payload
    // close: the peer's code, 0 when its frame had none.
    // error: the code to close with (1002 protocol error, 1009 too big).
    std::uint16_t code = 0;
    std::string reason; // close: the peer's reason; error: what was wrong
};

// Incremental decoder of the frames that one peer sends. Feed it whatever
// bytes arrived; it returns one event at a time. After an error it stays failed.
class Decoder {
public:
    // `sender` is the role of the peer whose frames are decoded: frames from a
    // client must be masked, frames from a server must not. `maxMessageSize` 0
    // means no limit.
    explicit Decoder(Role sender, std::size_t maxMessageSize = 0);

    // Consumes bytes from the front of `input` (advancing it) until one event is
    // complete or the input is used up (Kind::needMore).
    Event next(std::string_view& input);

    // A data message has begun and is not yet complete.
    bool inMessage() const { return inMessage_; }
    Opcode partialType() const { return messageType_; }
    const std::string& partialPayload() const { return message_; }
    bool failed() const { return failed_; }

private:
    Event fail(std::uint16_t code, std::string reason);
    Event finishFrame();
    std::size_t expectedMessageSize() const;

    Role sender_;
    std::size_t maxMessageSize_;
    bool failed_ = false;
    Event failure_; // the first error, given again by every later call

    // Header being assembled.
    std::array<std::uint8_t, 14> header_{};
    std::size_t headerHave_ = 0;
    std::size_t headerNeed_ = 2;
    bool inPayload_ = false;

    // Current frame.
    bool fin_ = false;
    Opcode opcode_ = Opcode::continuation;
    bool masked_ = false;
    MaskKey mask_{};
    std::uint64_t remaining_ = 0;
    std::uint64_t frameOffset_ = 0;
    std::string control_;

    // Message being joined.
    bool inMessage_ = false;
    Opcode messageType_ = Opcode::text;
    std::string message_;
    std::uint64_t lastFragmentedSize_ = 0; // size of the last message that came in pieces
};

} // namespace websocket
