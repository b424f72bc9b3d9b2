// The labels that keep each derived value apart from every other; both ends must
// use the same bytes, so they live in one place.
#pragma once

#include <string_view>

namespace e2ee::labels {

inline constexpr std::string_view kCommit = "ferrovane e2e v1 commit";
inline constexpr std::string_view kExtractSalt = "ferrovane e2e v1";
inline constexpr std::string_view kSession = "ferrovane e2e v1 session";
inline constexpr std::string_view kSafetyCode = "ferrovane e2e v1 safety code";
inline constexpr std::string_view kOffer = "ferrovane e2e v1 offer";

} // namespace e2ee::labels
