// Why reading a planned archive failed where the system gave no error of its own.
#pragma once

#include <system_error>

namespace zip {

enum class Error {
    member_grew = 1, // a member has more bytes now than when the archive was planned
    member_shrank,   // fewer
    changed,         // a member read again has another size or modification time than planned
    beyond_end,      // a seek past the archive's last byte
};

const std::error_category& category();
inline std::error_code make_error_code(Error e) {
    return {static_cast<int>(e), category()};
}

} // namespace zip

template <> struct std::is_error_code_enum<zip::Error> : std::true_type {};
