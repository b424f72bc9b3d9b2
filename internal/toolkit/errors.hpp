// Error values of the toolkit, as std::error_code.
#pragma once

#include <system_error>

namespace toolkit {

enum class Error {
    no_display = 1,  // the windowing system could not be reached
    window_failed,   // the window, or what draws into it, could not be made
    already_running, // showAndRun() while the window is already shown
};

const std::error_category& category();
std::error_code make_error_code(Error e);

} // namespace toolkit

template <> struct std::is_error_code_enum<toolkit::Error> : std::true_type {};
