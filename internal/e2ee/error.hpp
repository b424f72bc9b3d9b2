// Why a key agreement, a sealed offer or a record stream was refused.
#pragma once

#include <system_error>

namespace e2ee {

enum class Error {
    bad_encoding = 1,    // a key or commitment that is not 43 base64url characters
    commitment_mismatch, // the peer's key is not the one it committed to
    reflected_key,       // the peer's key is our own
    weak_key,            // the agreement gave the all-zero secret
    crypto_failure,      // OpenSSL could not do what was asked
    sealed_name_invalid, // a sealed offer name that does not open
    altered,             // a record failed its check, or came in the wrong place
    cut_short,           // the stream ended before its last record
    too_long,            // bytes beyond the last record
};

const std::error_category& category();
inline std::error_code make_error_code(Error e) {
    return {static_cast<int>(e), category()};
}

} // namespace e2ee

template <> struct std::is_error_code_enum<e2ee::Error> : std::true_type {};
