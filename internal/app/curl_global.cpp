/*
 * Runs curl_global_init once and keeps its result, failures included.
 */
#include "app/curl_global.hpp"

namespace app {

CURLcode ensureCurlGlobal() {
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    return result;
}

} // namespace app
