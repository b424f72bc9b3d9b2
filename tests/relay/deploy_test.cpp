// A deploy cuts nobody off: SIGHUP swaps the certificate for new handshakes
// only, SIGQUIT hands the port over to a newer relay while the older one serves
// its open connections to their end; and the TLS policy that every handshake
// meets. Real relay processes on loopback; TLS probes with OpenSSL in-process.
#include "app/protocol.hpp"
#include "support/dev_certs.hpp"
#include "support/peer.hpp"
#include "support/relay_process.hpp"
#include "support/sample_bytes.hpp"
#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using relaytest::Peer;
using testsupport::RelayProcess;
using testsupport::TempDir;

// The build passes in the path of the relay binary, so the tests run the one built beside them.
const std::filesystem::path kRelay = FERROVANE_RELAY_BINARY;

// The freeing function is a template argument, not a stored pointer, so Owned needs no deleter
// passed in and its type already says how the object is released. unique_ptr skips the deleter for
// null, so a failed OpenSSL constructor can be held as it is.
template <typename T, void (*Free)(T*)> struct Freer {
    void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)> using Owned = std::unique_ptr<T, Freer<T, Free>>;

// The high four bits come first: 0xaf gives digits[10] and digits[15], "af". Two digits per byte
// make a SHA-256 digest 64 characters long.
std::string hex(const unsigned char* bytes, unsigned size) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

// The result is empty for a null certificate or a failed digest, so callers can pass on a failed
// parse or a missing peer certificate without checking it first.
std::string fingerprint(X509* cert) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    if (!cert || X509_digest(cert, EVP_sha256(), digest, &size) != 1)
        return {};
    return hex(digest, size);
}

// The SHA-256 fingerprint of the first certificate in a PEM file.
std::string fingerprintOfFile(const std::filesystem::path& pem) {
    // BIO_new_mem_buf reads from the caller's memory and does not copy it, so the text needs a
    // name of its own and has to outlive the BIO declared after it.
    auto text = testsupport::readFile(pem);
    Owned<BIO, BIO_free_all> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    Owned<X509, X509_free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    return fingerprint(cert.get());
}

// A self-signed RSA certificate for localhost, as PEM files.
void writeRsaCertificate(const std::filesystem::path& certPath,
                         const std::filesystem::path& keyPath) {
    // The function returns void because the ASSERT macros return from the function they stand in.
    // A caller goes on after such a failure unless it checks for itself.
    Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_RSA_gen(2048));
    ASSERT_TRUE(key);
    Owned<X509, X509_free> cert(X509_new());
    // X.509 versions count from zero, so 2 stands for version 3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    // The validity starts a minute in the past, so the certificate is valid from the moment it is
    // written, and ends a day from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key.get());
    // The name belongs to the certificate, so it is not wrapped in Owned, and the entry added to
    // it changes the certificate directly. Using the same name as issuer below makes the
    // certificate self-signed.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    // Signing comes after the fields are filled in because the signature covers them; a later
    // change would invalidate it. X509_sign returns the size of the signature, hence the
    // comparison with 0 and not 1.
    ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
    // The files are closed when these two owners go out of scope, so the PEM text is sure to be on
    // disk only after the function has returned.
    Owned<BIO, BIO_free_all> certOut(BIO_new_file(certPath.c_str(), "w"));
    Owned<BIO, BIO_free_all> keyOut(BIO_new_file(keyPath.c_str(), "w"));
    ASSERT_TRUE(certOut && keyOut);
    ASSERT_EQ(PEM_write_bio_X509(certOut.get(), cert.get()), 1);
    // The null cipher and password arguments write the key unencrypted, so it can be loaded
    // without a passphrase.
    ASSERT_EQ(
        PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr),
        1);
}

// What a client offers in its hello.
struct Offer {
    int minVersion = TLS1_2_VERSION;
    int maxVersion = TLS1_3_VERSION;
    std::string ciphers; // TLS 1.2 and older; empty: OpenSSL's defaults
};

// When ok is true, version, cipher and fingerprint are filled in and error stays empty; when it is
// false, only error is. Tests can therefore print the three texts side by side whatever happened.
struct Handshake {
    bool ok = false;
    std::string version;
    std::string cipher;
    std::string fingerprint; // of the certificate the server sent
    std::string error;
};

// One TLS handshake with the relay on 127.0.0.1:port; no verification, as only
// what the server chose is looked at.
Handshake handshake(std::uint16_t port, const Offer& offer = {}) {
    Handshake h;
    Owned<SSL_CTX, SSL_CTX_free> ctx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_security_level(ctx.get(), 0); // so that old offers can be made at all
    SSL_CTX_set_min_proto_version(ctx.get(), offer.minVersion);
    SSL_CTX_set_max_proto_version(ctx.get(), offer.maxVersion);
    // The suffix repeats security level 0 inside the cipher string, since the string may carry a
    // level of its own. The list governs TLS 1.2 and older only; TLS 1.3 suites are set by another
    // call, which is why the TLS 1.3 cases leave it empty.
    if (!offer.ciphers.empty() &&
        SSL_CTX_set_cipher_list(ctx.get(), (offer.ciphers + ":@SECLEVEL=0").c_str()) != 1) {
        h.error = "this OpenSSL cannot offer " + offer.ciphers;
        return h;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Twenty seconds for reads and writes alike, so a relay that accepts and then says nothing
    // gives a failed handshake, not a test that hangs.
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        // The error text is made before the socket is closed, because close may change errno.
        h.error = std::string("connect: ") + std::strerror(errno);
        ::close(fd);
        return h;
    }
    Owned<SSL, SSL_free> ssl(SSL_new(ctx.get()));
    // SSL_set_fd leaves the descriptor with the caller: freeing the SSL object does not close it,
    // so the close at the end is needed on both outcomes.
    SSL_set_fd(ssl.get(), fd);
    SSL_set_tlsext_host_name(ssl.get(), "localhost");
    // OpenSSL queues errors per thread. Without this, the ERR_get_error below could report
    // something left over from an earlier call instead of this handshake's failure.
    ERR_clear_error();
    if (SSL_connect(ssl.get()) == 1) {
        h.ok = true;
        h.version = SSL_get_version(ssl.get());
        h.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl.get()));
        // The get1 form hands over a reference of its own, which Owned has to release.
        Owned<X509, X509_free> cert(SSL_get1_peer_certificate(ssl.get()));
        h.fingerprint = fingerprint(cert.get());
        SSL_shutdown(ssl.get());
    } else {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        h.error = text;
    }
    ::close(fd);
    return h;
}

// A CA bundle that trusts every relay of a test, each with its development CA.
class Trust {
public:
    // The path is handed to trust_ first and the empty file is written in the constructor body.
    // The bundle then fills up as relays start, because a relay's CA is added only once that relay
    // runs.
    Trust() : file_(dir_ / "bundle.pem"), trust_(file_) { testsupport::writeFile(file_, ""); }
    // The bundle is rewritten under the same path with the earlier CAs kept, so relays with
    // different CAs are trusted side by side. The hand-over test needs that while two of them
    // share a port.
    void add(const std::filesystem::path& ca) {
        bundle_ += testsupport::readFile(ca);
        testsupport::writeFile(file_, bundle_);
    }

private:
    // The order of these members matters: file_ is built from dir_ and trust_ from file_. On
    // destruction trust_ goes first and the folder last.
    TempDir dir_{"ferrovane-trust"};
    std::filesystem::path file_;
    testsupport::TrustCa trust_;
    std::string bundle_;
};

// Replaces the relay's development certificate and key and signals SIGHUP; waits
// for its `count`th answer `line`.
void replaceAndReload(RelayProcess& relay, const std::filesystem::path& cert,
                      const std::filesystem::path& key, const std::string& line,
                      std::size_t count) {
    // The served cert.pem and key.pem lie beside the CA file. Both are replaced before the signal
    // goes out, so the reload does not find a new certificate next to an old key.
    auto dir = relay.caFile().parent_path();
    std::filesystem::copy_file(cert, dir / "cert.pem",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(key, dir / "key.pem",
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(::kill(relay.pid(), SIGHUP), 0);
    // Answers to earlier reloads stay in the log, so a second reload must wait for the second such
    // line; waiting for any would return at once on the old one.
    ASSERT_TRUE(relay.waitForLog(line, std::chrono::seconds(60), count)) << relay.log();
}

constexpr const char* kReloaded = "reloaded the certificate";
constexpr const char* kKept = "kept the certificate in use";

TEST(RelayReload, newHandshakesGetTheNewCertificateAndOpenConnectionsKeepWorking) {
    RelayProcess relay(kRelay);
    Trust trust;
    trust.add(relay.caFile());
    auto served = relay.caFile().parent_path() / "cert.pem";
    // The fingerprint is taken now because replaceAndReload overwrites this very file; read later,
    // it would give the new certificate.
    const auto before = fingerprintOfFile(served);
    EXPECT_EQ(handshake(relay.port()).fingerprint, before);

    Peer a(relay.endpoint());
    a.send(app::composeCreateShortId());
    auto first = app::createdChannelId(a.expect("Created "));

    TempDir next("ferrovane-next-cert");
    devca::Files renewed;
    ASSERT_FALSE(devca::create(next.path(), renewed));
    // The new CA has to be in the bundle before b connects, since b's handshake is answered with
    // the renewed certificate.
    trust.add(renewed.ca);
    replaceAndReload(relay, renewed.cert, renewed.key, kReloaded, 1);
    const auto after = fingerprintOfFile(renewed.cert);
    // Were the two certificates the same, the check that follows would pass without any reload.
    ASSERT_NE(after, before);
    EXPECT_EQ(handshake(relay.port()).fingerprint, after);

    // The connection made before the reload goes on: its channel is joined and a
    // file moves through it over a new connection.
    Peer b(relay.endpoint());
    b.send(app::composeJoinId(first));
    b.expect("AskPin");
    auto ask = app::parseAskJoin(a.expect("AskJoin "));
    ASSERT_TRUE(ask);
    b.send(app::composePin(first, ask->pin));
    EXPECT_EQ(a.expect("Joined"), "Joined " + first);
    EXPECT_EQ(b.expect("Joined"), "Joined " + first);
    TempDir files("ferrovane-reload-files");
    auto path = files / "payload.bin";
    testsupport::writeFile(path, testsupport::randomBytes(300000, 11));
    auto d = relaytest::deliver(relay.endpoint(), a, b, first, path.string(), "payload.bin");
    EXPECT_TRUE(d.result.ok()) << d.result.failure.message();
    EXPECT_EQ(d.sha256, testsupport::sha256FileHex(path));
    EXPECT_EQ(testsupport::countOf(relay.log(), kKept), 0u);
}

TEST(RelayReload, aBadNewFileKeepsTheCertificateInUseAndSaysSoOnce) {
    RelayProcess relay(kRelay);
    Trust trust;
    trust.add(relay.caFile());
    // This too is read before the first case overwrites cert.pem. From then on the file on disk no
    // longer says what the relay serves, and the comparison shows it still serves what it had
    // loaded.
    const auto served = fingerprintOfFile(relay.caFile().parent_path() / "cert.pem");
    TempDir bad("ferrovane-bad-cert");
    devca::Files other;
    ASSERT_FALSE(devca::create(bad / "other", other));
    testsupport::writeFile(bad / "garbage.pem", "-----BEGIN CERTIFICATE-----\nnope\n");
    // The copy is made while cert.pem is still the original. The third case pairs it with
    // other.key: both files are well formed, but they do not belong together.
    std::filesystem::copy_file(relay.caFile().parent_path() / "cert.pem", bad / "served.pem");
    struct Case {
        const char* what;
        std::filesystem::path cert, key;
    };
    const Case cases[] = {
        {"not a certificate", bad / "garbage.pem", other.key},
        {"not a key", other.cert, bad / "garbage.pem"},
        {"a key of another certificate", bad / "served.pem", other.key},
    };
    std::size_t count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one relay, so the first waits for one "kept" line, the second for two
        // and the third for three.
        replaceAndReload(relay, c.cert, c.key, kKept, ++count);
        EXPECT_EQ(handshake(relay.port()).fingerprint, served);
        Peer p(relay.endpoint()); // and clients still connect
        p.send(app::composeCreateShortId());
        p.expect("Created ");
    }
    auto log = relay.log();
    // An exact count, not a minimum: a relay that logged a refused reload twice would fail here.
    EXPECT_EQ(testsupport::countOf(log, kKept), std::size(cases));
    EXPECT_EQ(testsupport::countOf(log, kReloaded), 0u);
    EXPECT_TRUE(relay.running());
}

TEST(RelayTlsPolicy, onlyForwardSecretAeadSuitesInTheServersOrder) {
    struct Case {
        const char* what;
        Offer offer;
        bool accepted;
        std::string cipher; // the suite the relay must pick, when accepted
    };
    // A suite's name includes the key type of the certificate, so each certificate needs a list of
    // its own. In "the server's order wins" the client puts AES128-GCM last and still gets it,
    // which shows that the relay's preference decides and not the client's.
    const std::vector<Case> ecdsa = {
        {"TLS 1.1", {TLS1_VERSION, TLS1_1_VERSION, "ALL"}, false, ""},
        {"ECDHE with CBC and SHA-1",
         {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA"},
         false,
         ""},
        {"ECDHE with CBC and SHA-256",
         {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256"},
         false,
         ""},
        {"ECDHE with AES-GCM",
         {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384"},
         true,
         "ECDHE-ECDSA-AES256-GCM-SHA384"},
        {"ECDHE with ChaCha20",
         {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305"},
         true,
         "ECDHE-ECDSA-CHACHA20-POLY1305"},
        {"the server's order wins",
         {TLS1_2_VERSION, TLS1_2_VERSION,
          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:"
          "ECDHE-ECDSA-AES128-GCM-SHA256"},
         true,
         "ECDHE-ECDSA-AES128-GCM-SHA256"},
        {"TLS 1.3", {TLS1_3_VERSION, TLS1_3_VERSION, ""}, true, "TLS_AES_256_GCM_SHA384"},
    };
    // Static RSA key exchange is possible only with an RSA certificate, so these cases cannot be
    // tried on the development certificate. The TLS 1.3 case expects the same suite as above,
    // because TLS 1.3 suites do not name a key type.
    const std::vector<Case> rsa = {
        {"TLS 1.1", {TLS1_VERSION, TLS1_1_VERSION, "ALL"}, false, ""},
        {"static RSA with AES-GCM",
         {TLS1_2_VERSION, TLS1_2_VERSION, "AES128-GCM-SHA256:AES256-GCM-SHA384"},
         false,
         ""},
        {"static RSA with CBC and SHA-1",
         {TLS1_2_VERSION, TLS1_2_VERSION, "AES128-SHA"},
         false,
         ""},
        {"ECDHE with CBC and SHA-1",
         {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA"},
         false,
         ""},
        {"ECDHE with AES-GCM",
         {TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256"},
         true,
         "ECDHE-RSA-AES128-GCM-SHA256"},
        {"the server's order wins",
         {TLS1_2_VERSION, TLS1_2_VERSION,
          "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256"},
         true,
         "ECDHE-RSA-AES128-GCM-SHA256"},
        {"TLS 1.3", {TLS1_3_VERSION, TLS1_3_VERSION, ""}, true, "TLS_AES_256_GCM_SHA384"},
    };

    RelayProcess relay(kRelay);
    // Each offer makes a fresh handshake with whatever certificate the relay serves at the time,
    // so the order of the calls decides which list is tested. On a mismatch the version, cipher
    // and error show what happened instead.
    auto check = [&](const char* key, const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(key) + " certificate, " + c.what);
            auto h = handshake(relay.port(), c.offer);
            EXPECT_EQ(h.ok, c.accepted) << h.version << " " << h.cipher << " " << h.error;
            if (c.accepted) {
                EXPECT_EQ(h.cipher, c.cipher);
            }
        }
    };
    check("ECDSA", ecdsa); // the development certificate
    TempDir dir("ferrovane-rsa-cert");
    writeRsaCertificate(dir / "cert.pem", dir / "key.pem");
    replaceAndReload(relay, dir / "cert.pem", dir / "key.pem", kReloaded, 1);
    // If the relay still served the ECDSA certificate, the RSA cases that expect a refusal would
    // pass for the wrong reason; so the test stops here unless the new certificate is in use.
    ASSERT_EQ(handshake(relay.port()).fingerprint, fingerprintOfFile(dir / "cert.pem"));
    check("RSA", rsa);
}

// Handshakes in a loop until stopped (or a bound is reached): which relay
// answered each one, by the certificate it served, and every failure.
class HandshakeLoop {
public:
    explicit HandshakeLoop(std::uint16_t port)
        : thread_([this, port] {
              // The bound ends the thread even if nobody stops it. The handshake runs before the
              // lock is taken, so done() and its siblings need not wait for the network.
              for (int i = 0; i < 5000 && !stop_; ++i) {
                  auto h = handshake(port);
                  std::lock_guard lock(mutex_);
                  if (h.ok)
                      served_.push_back(h.fingerprint);
                  else
                      failures_.push_back(h.error);
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          }) {}
    ~HandshakeLoop() { finish(); }
    // May be called twice: the destructor calls it again, and by then the thread is no longer
    // joinable. It returns once the handshake under way has ended, after which the lists no longer
    // change.
    void finish() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    // Handshakes done so far.
    std::size_t done() {
        std::lock_guard lock(mutex_);
        return served_.size() + failures_.size();
    }
    // A copy is returned under the lock, since the thread may still be adding to the original.
    std::vector<std::string> served() {
        std::lock_guard lock(mutex_);
        return served_;
    }
    std::vector<std::string> failures() {
        std::lock_guard lock(mutex_);
        return failures_;
    }

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> served_;
    std::vector<std::string> failures_;
    // Declared last because the thread starts in the initialiser and uses the flag, the mutex and
    // both lists at once; they have to exist before it does.
    std::thread thread_;
};

// Waits for `more` handshakes beyond those already done, failed ones included. After a minute it
// returns without failing, so callers check the results themselves.
void waitForHandshakes(HandshakeLoop& loop, std::size_t more) {
    auto until = loop.done() + more;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (loop.done() < until && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The relay's state is asked once more after the loop, so an exit just at the deadline still
// counts.
bool waitForExit(RelayProcess& relay, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (relay.running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !relay.running();
}

TEST(RelayHandOver, aNewerRelayTakesNewConnectionsWhileTheOlderServesItsOwnToTheEnd) {
    auto older = std::make_unique<RelayProcess>(
        kRelay, std::vector<std::string>{"--max-per-address", "1000", "--drain-timeout", "120"});
    const auto port = older->port();
    const auto olderCert = fingerprintOfFile(older->caFile().parent_path() / "cert.pem");
    Trust trust;
    trust.add(older->caFile());
    auto a = std::make_unique<Peer>(older->endpoint());
    auto b = std::make_unique<Peer>(older->endpoint());
    auto c = std::make_unique<Peer>(older->endpoint());
    auto d = std::make_unique<Peer>(older->endpoint());
    auto id = relaytest::establish(*a, *b);
    ASSERT_FALSE(id.empty());

    HandshakeLoop loop(port);
    waitForHandshakes(loop, 20);
    // The newer relay starts on the same port while the older one still runs, so there is no
    // moment at which nobody listens.
    RelayProcess newer(kRelay, {"--max-per-address", "1000", "--port", std::to_string(port)});
    trust.add(newer.caFile());
    const auto newerCert = fingerprintOfFile(newer.caFile().parent_path() / "cert.pem");
    const auto beforeNewer = loop.done();
    waitForHandshakes(loop, 20);
    ASSERT_EQ(::kill(older->pid(), SIGQUIT), 0);
    ASSERT_TRUE(older->waitForLog("draining on SIGQUIT"));
    waitForHandshakes(loop, 40);
    loop.finish();

    auto served = loop.served();
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(loop.failures().empty())
        << loop.failures().size() << " handshakes failed, e.g. " << loop.failures().front();
    ASSERT_FALSE(served.empty());
    EXPECT_EQ(served.front(), olderCert);
    // Once the newer relay listened, every new connection went to it (the one
    // handshake under way at that moment may have gone either way).
    std::size_t toOlderAfter = 0;
    // With no failures, the index in served is the number of the handshake. If beforeNewer is 25,
    // entries 0 to 24 were finished, 25 may have been under way, and counting starts at 26.
    for (std::size_t i = beforeNewer + 1; i < served.size(); ++i)
        toOlderAfter += served[i] == olderCert;
    EXPECT_EQ(toOlderAfter, 0u);
    EXPECT_EQ(served.back(), newerCert);

    // The older relay's connections go on: a channel is made and joined there,
    // and the channel made before the switch still carries its messages.
    auto connectsOnOlder = testsupport::countOf(older->log(), " connect ");
    auto late = relaytest::establish(*c, *d);
    EXPECT_FALSE(late.empty());
    a->send(app::composeCloseId(id));
    EXPECT_EQ(b->expect("Closed"), "Closed");
    Peer e(newer.endpoint());
    e.send(app::composeCreateShortId());
    e.expect("Created ");
    EXPECT_EQ(testsupport::countOf(older->log(), " connect "), connectsOnOlder);
    EXPECT_TRUE(older->running());

    // The older relay exits once its last connection has ended.
    a.reset();
    b.reset();
    c.reset();
    // With three of four connections gone the older relay must still run; d alone keeps it up.
    EXPECT_TRUE(older->running());
    d.reset();
    EXPECT_TRUE(waitForExit(*older, std::chrono::seconds(30))) << older->log();
    EXPECT_EQ(older->stop(), 0);
    EXPECT_TRUE(newer.running());
}

TEST(RelayHandOver, theDrainTimeoutClosesWhatIsLeft) {
    // One second of draining, and a does not hang up by itself, so both the closing and the exit
    // must come from the timeout.
    RelayProcess relay(kRelay, {"--drain-timeout", "1"});
    Trust trust;
    trust.add(relay.caFile());
    Peer a(relay.endpoint());
    a.send(app::composeCreateShortId());
    a.expect("Created ");
    ASSERT_EQ(::kill(relay.pid(), SIGQUIT), 0);
    EXPECT_TRUE(a.waitClosed(std::chrono::seconds(30)));
    EXPECT_TRUE(waitForExit(relay, std::chrono::seconds(30))) << relay.log();
    EXPECT_EQ(relay.stop(), 0);
    // The line counts the connections still open when the time ran out, here just a's. The exit
    // status above is 0 even so.
    EXPECT_TRUE(relay.waitForLog("drained: 1 connections left")) << relay.log();
}

} // namespace
