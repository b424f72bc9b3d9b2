/*
 * Points an SSL context at OpenSSL's default paths, then adds the system's roots to the same
 * store.
 */
#include "app/trust_store.hpp"

namespace app {

bool useSystemTrust(SSL_CTX* context) {
    const bool defaults = SSL_CTX_set_default_verify_paths(context) == 1;
    const int system = addSystemRoots(SSL_CTX_get_cert_store(context));
    return defaults || system > 0;
}

} // namespace app
