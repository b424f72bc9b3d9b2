// The Content-Disposition of a download: always "attachment", so a browser
// saves the offered file instead of showing it from the relay's origin, with
// the name as RFC 6266 and RFC 5987 give it: an ASCII fallback in "filename"
// and the exact UTF-8 name, percent-encoded, in "filename*".
#pragma once

#include <string>
#include <string_view>

namespace relay {

// `name` must already be clean (no control bytes).
std::string contentDisposition(std::string_view name);

} // namespace relay
