// SHA-256 over bytes fed in pieces, for the digest two users compare after a
// transfer: the sender's over what it uploaded, the receiver's over what it saved.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace app {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::string_view bytes);

    // The digest in lower-case hex (64 characters); the object starts over afterwards.
    std::string finishHex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// "3f2a9c1d…b07e9c1d": the first and last eight hex digits, for a window too
// narrow for all 64; the console carries the full value.
std::string shortDigest(std::string_view hex);

} // namespace app
