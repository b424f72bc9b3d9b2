// libcurl's process-wide set-up, done once before the first handle is made.
#pragma once

#include <curl/curl.h>

namespace app {

// curl_global_init is not thread-safe itself; this makes the first call the only
// one. It is never undone: the process may use libcurl until it ends.
CURLcode ensureCurlGlobal();

} // namespace app
