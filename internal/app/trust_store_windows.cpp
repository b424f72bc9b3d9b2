// windows.h before wincrypt.h, and both before OpenSSL, whose headers take back the
// names (X509_NAME, ...) that wincrypt.h defines as macros.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include "app/trust_store.hpp"

#include <memory>
#include <openssl/x509.h>

namespace app {

namespace {

struct StoreCloser {
    void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

} // namespace

int addSystemRoots(X509_STORE* store) {
    std::unique_ptr<void, StoreCloser> system(CertOpenSystemStoreW(0, L"ROOT"));
    if (!system)
        return 0;
    int added = 0;
    for (PCCERT_CONTEXT certificate = CertEnumCertificatesInStore(system.get(), nullptr);
         certificate; certificate = CertEnumCertificatesInStore(system.get(), certificate)) {
        const unsigned char* der = certificate->pbCertEncoded;
        std::unique_ptr<X509, X509Free> parsed(
            d2i_X509(nullptr, &der, static_cast<long>(certificate->cbCertEncoded)));
        // A certificate OpenSSL cannot read, or one already there, is passed over.
        if (parsed && X509_STORE_add_cert(store, parsed.get()) == 1)
            ++added;
    }
    return added;
}

} // namespace app
