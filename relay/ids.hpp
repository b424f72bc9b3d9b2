// Secret values the relay hands out, all drawn from OpenSSL's CSPRNG: channel
// IDs (words or UUID version 4), join PINs and download keys.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace relay {

// The built-in word list for words IDs: short, common, lower-case ASCII words
// without hyphens, all distinct.
std::span<const std::string_view> wordList();

// Words joined by hyphens, each drawn uniformly from `wordList()`. With the
// 1024-word list each word carries 10 bits, so the default of four words gives
// 40 bits: with the channel limit's 1000 live channels, one guess hits a live
// channel with a chance of about 1 in 10^9, and a hit still needs the PIN that
// the creator's user hands over.
inline constexpr std::size_t kWordsPerId = 4;
std::string randomWordsId(std::size_t words = kWordsPerId);

// A random UUID, version 4, in the 36-character lower-case form.
std::string randomUuid();

// A fresh PIN of `digits` decimal digits, each uniform.
inline constexpr std::size_t kPinDigits = 6;
std::string randomPin(std::size_t digits = kPinDigits);

// A 128-bit download key as 32 lower-case hex digits.
std::string randomKey();

// Compares two secrets in time that does not depend on where they differ.
bool secretEquals(std::string_view a, std::string_view b);

} // namespace relay
