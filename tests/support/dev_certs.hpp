// Development certificates for loopback TLS tests, and the SSL_CERT_FILE
// setting that makes OpenSSL's default trust store (hence our clients) trust them.
#pragma once

#include "devca/devca.hpp"
#include "support/environment.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/ssl/context.hpp>

namespace testsupport {

// A CA and a server certificate for localhost/127.0.0.1 in a temporary folder.
class DevCerts {
public:
    explicit DevCerts(const devca::Request& request = {});
    const devca::Files& files() const { return files_; }
    // A TLS server context with this certificate and key.
    boost::asio::ssl::context serverContext() const;

private:
    TempDir dir_{"ferrovane-certs"};
    devca::Files files_;
};

// Points SSL_CERT_FILE at a CA file for its lifetime, restoring the old value.
class TrustCa {
public:
    explicit TrustCa(const std::filesystem::path& caFile);

private:
    ScopedEnv env_;
};

} // namespace testsupport
