#include "devca/devca.hpp"

#include <cstdio>
#include <memory>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

namespace devca {
namespace {

struct Deleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
};
template <class T> using Ptr = std::unique_ptr<T, Deleter>;

std::error_code sslError() { return std::make_error_code(std::errc::protocol_error); }

Ptr<EVP_PKEY> makeKey() { return Ptr<EVP_PKEY>(EVP_EC_gen("P-256")); }

bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

Ptr<X509> makeCert(EVP_PKEY* key, const std::string& commonName, X509* issuer, int days) {
    Ptr<X509> cert(X509_new());
    if (!cert || X509_set_version(cert.get(), 2) != 1)
        return nullptr;
    Ptr<BIGNUM> serial(BN_new());
    if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
        return nullptr;
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Ferrovane development"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                               -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    return cert;
}

std::error_code writePem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
    // Keys are created private from the start rather than tightened afterwards.
    const mode_t old = umask(key ? 077 : 022);
    Ptr<BIO> bio(BIO_new_file(path.c_str(), "w"));
    umask(old);
    if (!bio)
        return std::error_code(errno ? errno : EIO, std::generic_category());
    const bool ok = cert ? PEM_write_bio_X509(bio.get(), cert) == 1
                         : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0,
                                                    nullptr, nullptr) == 1;
    if (!ok || BIO_flush(bio.get()) != 1)
        return std::make_error_code(std::errc::io_error);
    return {};
}

} // namespace

std::error_code create(const std::filesystem::path& dir, const Request& request, Files& files) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return ec;

    auto caKey = makeKey();
    auto serverKey = makeKey();
    if (!caKey || !serverKey)
        return sslError();

    auto ca = makeCert(caKey.get(), "Ferrovane development CA", nullptr, request.validDays);
    if (!ca || !addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
        !addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
        !addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
        X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0)
        return sslError();

    std::string altNames;
    for (const auto& n : request.dnsNames)
        altNames += (altNames.empty() ? "DNS:" : ",DNS:") + n;
    for (const auto& ip : request.ipAddresses)
        altNames += (altNames.empty() ? "IP:" : ",IP:") + ip;
    const std::string commonName =
        request.dnsNames.empty()
            ? (request.ipAddresses.empty() ? "server" : request.ipAddresses.front())
            : request.dnsNames.front();

    auto cert = makeCert(serverKey.get(), commonName, ca.get(), request.validDays);
    if (!cert || !addExtension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !addExtension(cert.get(), ca.get(), NID_key_usage,
                      "critical,digitalSignature,keyEncipherment") ||
        !addExtension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
        !addExtension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
        (!altNames.empty() &&
         !addExtension(cert.get(), ca.get(), NID_subject_alt_name, altNames)) ||
        X509_sign(cert.get(), caKey.get(), EVP_sha256()) == 0)
        return sslError();

    files.ca = dir / "ca.pem";
    files.cert = dir / "cert.pem";
    files.key = dir / "key.pem";
    if ((ec = writePem(files.ca, ca.get(), nullptr)))
        return ec;
    if ((ec = writePem(files.cert, cert.get(), nullptr)))
        return ec;
    return writePem(files.key, nullptr, serverKey.get());
}

} // namespace devca
