/*
 * Makes P-256 keys for a CA and a server, signs both certificates with the CA's key and writes the
 * results as PEM. create checks the directory first and holds it open, so the files are made and
 * renamed through that descriptor and not through the path. Each certificate is built, given its
 * extensions and signed last, because the signature covers everything before it. An Error with a
 * zero code means success.
 */
#include "devca/devca.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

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

Error sslError() {
    return {std::make_error_code(std::errc::protocol_error),
            "OpenSSL could not make the certificates"};
}

Ptr<EVP_PKEY> makeKey() {
    return Ptr<EVP_PKEY>(EVP_EC_gen("P-256"));
}

// OpenSSL computes "hash" and "keyid:always" from the certificates in ctx, so the public key must
// be set, and the CA's key identifier added, before an extension that needs them. X509_add_ext
// stores a copy, so ext is still freed here.
bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

Ptr<X509> makeCert(EVP_PKEY* key, const std::string& commonName, X509* issuer, int days) {
    Ptr<X509> cert(X509_new());
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    if (!cert || X509_set_version(cert.get(), 2) != 1)
        return nullptr;
    Ptr<BIGNUM> serial(BN_new());
    // At most 127 random bits fit in 16 bytes. The CA's name is the same on every run, so the
    // serial tells its certificates apart.
    if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
        return nullptr;
    // Valid from one hour ago, so that a peer whose clock runs a little late accepts it; 30 days
    // ahead is 30 * 24 * 3600 = 2592000 seconds.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Ferrovane development"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    // Without an issuer the certificate names itself as issuer, so its subject entries must be in
    // place by now.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    return cert;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// An error of 0 becomes EIO: Error converts to true only for a non-zero code, so a failure
// carrying 0 would pass for success.
Error systemError(int error, const std::string& text) {
    return {std::error_code(error ? error : EIO, std::generic_category()),
            text + ": " + std::strerror(error ? error : EIO)};
}

Error refusal(const std::filesystem::path& dir, const std::string& why) {
    return {std::make_error_code(std::errc::permission_denied),
            "refusing " + dir.string() + ": " + why};
}

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Opens the directory the files go into, refusing one that another user could
// change under us: the key must not be swapped, read or redirected.
Error openDirectory(const std::filesystem::path& dir, Fd& out) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return {ec, "cannot create " + dir.string() + ": " + ec.message()};
    // O_NOFOLLOW makes a symbolic link at the end of the path fail here. The lstat below only
    // chooses the message, and errno is saved first because lstat may overwrite it.
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        const int error = errno;
        struct stat link {};
        if (::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            return refusal(dir, "it is a symbolic link, and whoever controls the link "
                                "decides where the private key is written");
        return systemError(error, "cannot open " + dir.string());
    }
    struct stat st {};
    // Examines the open descriptor, not the path, so the checks hold for the very directory the
    // files go into.
    if (::fstat(fd.get(), &st) != 0)
        return systemError(errno, "cannot examine " + dir.string());
    const uid_t us = ::geteuid();
    if (st.st_uid != us && st.st_uid != 0)
        return refusal(dir, "it belongs to user " + std::to_string(st.st_uid) +
                                ", not to us (user " + std::to_string(us) +
                                "), and its owner could replace the key");
    // The sticky bit excuses shared write access only in a directory of our own: mode 1777 owned
    // by root is refused when we run as user 1000.
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const bool stickyOfOurs = (st.st_mode & S_ISVTX) != 0 && st.st_uid == us;
    if (othersWrite && !stickyOfOurs)
        return refusal(dir, "its mode " + octal(st.st_mode) +
                                " lets group or others write to it, so they could replace or "
                                "redirect the files; use a directory only its owner can write "
                                "to (chmod go-w)");
    out.reset(fd.release());
    return {};
}

std::string randomSuffix() {
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

// Writes `bytes` as `name` in the directory: a new file under a temporary name,
// created exclusively and without following links, given `mode` whatever the
// umask, then renamed over whatever had the name (a planted link included).
Error writeAfresh(int dirFd, const std::filesystem::path& dir, const std::string& name,
                  const std::string& bytes, mode_t mode) {
    const std::string temporary = "." + name + "." + randomSuffix() + ".tmp";
    // Without random digits the name is exactly 6 characters longer than `name` (two dots and
    // ".tmp"); with the 16 hex digits of 8 random bytes it is 22 longer.
    if (temporary.size() <= name.size() + 6)
        return {std::make_error_code(std::errc::protocol_error),
                "no random numbers for a file name"};
    Fd fd(::openat(dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   mode));
    if (fd.get() < 0)
        return systemError(errno, "cannot create " + (dir / temporary).string());
    // The caller's errno is copied into `error` before unlinkat runs, so removing the temporary
    // file cannot change the error reported.
    auto undo = [&](int error, const std::string& what) {
        ::unlinkat(dirFd, temporary.c_str(), 0);
        return systemError(error, what + " " + (dir / name).string());
    };
    // The umask cuts the mode given to openat: 0644 under umask 077 would come out as 0600. fchmod
    // sets it exactly.
    if (::fchmod(fd.get(), mode) != 0)
        return undo(errno, "cannot set the mode of");
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take only part of the bytes, so the rest is offered again. A return of 0 sets
        // no errno and is reported as EIO.
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return undo(n < 0 ? errno : EIO, "cannot write");
        done += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(fd.get()) != 0)
        return undo(errno, "cannot write");
    // release keeps the destructor from closing the same descriptor number a second time.
    if (::close(fd.release()) != 0)
        return undo(errno, "cannot write");
    if (::renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) != 0)
        return undo(errno, "cannot put in place");
    return {};
}

// Writes `cert` if given, otherwise `key`, unencrypted because no cipher is passed. Empty on
// failure. The text is copied because its buffer belongs to bio.
std::string pemText(X509* cert, EVP_PKEY* key) {
    Ptr<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio)
        return {};
    const bool ok =
        cert ? PEM_write_bio_X509(bio.get(), cert) == 1
             : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (!ok)
        return {};
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

} // namespace

Error create(const std::filesystem::path& dir, const Request& request, Files& files) {
    Fd dirFd;
    if (auto refused = openDirectory(dir, dirFd))
        return refused;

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
    // The first DNS name, else the first address, else "server"; in that last case altNames is
    // empty and its extension is left out.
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

    // All three texts exist before the first write, so a failed conversion leaves files already in
    // the directory untouched.
    const std::string caPem = pemText(ca.get(), nullptr);
    const std::string certPem = pemText(cert.get(), nullptr);
    const std::string keyPem = pemText(nullptr, serverKey.get());
    if (caPem.empty() || certPem.empty() || keyPem.empty())
        return sslError();
    files.ca = dir / "ca.pem";
    files.cert = dir / "cert.pem";
    files.key = dir / "key.pem";
    if (auto e = writeAfresh(dirFd.get(), dir, "key.pem", keyPem, 0600))
        return e;
    if (auto e = writeAfresh(dirFd.get(), dir, "cert.pem", certPem, 0644))
        return e;
    return writeAfresh(dirFd.get(), dir, "ca.pem", caPem, 0644);
}

} // namespace devca
