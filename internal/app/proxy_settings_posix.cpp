/*
 * Reports no system proxy, so without proxy variables the connection is direct.
 */
#include "app/proxy_settings.hpp"

namespace app {

ProxySettings systemProxySettings() {
    return {};
}

} // namespace app
