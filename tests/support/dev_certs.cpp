/*
 * Has devca write the certificate files, loads them into a server context, and names a CA file in
 * SSL_CERT_FILE for clients.
 */
#include "support/dev_certs.hpp"

#include <stdexcept>

namespace testsupport {

DevCerts::DevCerts(const devca::Request& request) {
    if (auto ec = devca::create(dir_.path(), request, files_))
        throw std::runtime_error("devca: " + ec.message());
}

boost::asio::ssl::context DevCerts::serverContext() const {
    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_server);
    ctx.set_options(boost::asio::ssl::context::default_workarounds |
                    boost::asio::ssl::context::no_sslv2 | boost::asio::ssl::context::no_sslv3);
    // Both files are read during this call, so the context stays usable after the DevCerts and its
    // folder are gone.
    ctx.use_certificate_chain_file(files_.cert.string());
    ctx.use_private_key_file(files_.key.string(), boost::asio::ssl::context::pem);
    return ctx;
}

TrustCa::TrustCa(const std::filesystem::path& caFile) {
    // OpenSSL looks at the variable when a context loads its default paths, so set this up before
    // the client does so.
    env_.set("SSL_CERT_FILE", caFile.string());
}

} // namespace testsupport
