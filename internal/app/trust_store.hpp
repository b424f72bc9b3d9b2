// The certificates both relay connections trust: OpenSSL's default store (its built-in
// file and folder, or SSL_CERT_FILE / SSL_CERT_DIR when set) and, on Windows, the
// system's own root store, which is where a Windows machine keeps its trust.
#pragma once

#include <openssl/ssl.h>

namespace app {

// Loads the roots into the context's store; false when none could be loaded at all.
bool useSystemTrust(SSL_CTX* context);

// Adds the system's root store beyond OpenSSL's defaults (nothing to add on Linux,
// where OpenSSL's defaults are the system's store); the number added.
int addSystemRoots(X509_STORE* store);

} // namespace app
