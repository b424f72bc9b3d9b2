// The Windows client's two connections (the relay's TLS WebSocket and the HTTPS
// download) against real Linux servers that a native host started beside Wine:
// trust from SSL_CERT_FILE and from the Windows root store, refusals, proxies from
// the environment, gzip, and a cut download that leaves the save target alone.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include "app/client.hpp"
#include "app/download.hpp"
#include "app/url.hpp"
#include "servers.hpp"
#include "support/sample_bytes.hpp"
#include "support/temp_dir.hpp"
#include "toolkit/file_writer.hpp"

#include <cstdlib>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <optional>
#include <string>

namespace {

using namespace winetest;
using testing::AnyOf;
using testing::EndsWith;
using testing::HasSubstr;

std::string given(const char* variable) {
    const char* value = std::getenv(variable);
    if (!value || !*value)
        throw std::runtime_error(std::string(variable) +
                                 " is not set: run under wine_servers_host");
    return value;
}

// Sets or removes environment variables for one test and puts back what was there.
// _putenv_s changes the process environment too, which libcurl reads.
class TestEnv {
public:
    TestEnv() {
        for (const char* proxy : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                  "no_proxy", "NO_PROXY", "SSL_CERT_DIR"})
            unset(proxy);
    }
    ~TestEnv() {
        for (const auto& [name, value] : saved_)
            _putenv_s(name.c_str(), value ? value->c_str() : "");
    }
    TestEnv(const TestEnv&) = delete;
    TestEnv& operator=(const TestEnv&) = delete;

    void set(const std::string& name, const std::string& value) {
        remember(name);
        _putenv_s(name.c_str(), value.c_str());
    }
    void unset(const std::string& name) {
        remember(name);
        _putenv_s(name.c_str(), ""); // an empty value removes the variable
    }

private:
    void remember(const std::string& name) {
        if (saved_.count(name))
            return;
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// A CA certificate put into the current user's root store for the object's life, as
// a Windows user or their administrator trusts a CA.
class TrustedByWindows {
public:
    explicit TrustedByWindows(const std::string& pemFile) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(pemFile.c_str(), "r"), BIO_free);
        if (!bio)
            throw std::runtime_error("cannot read " + pemFile);
        std::unique_ptr<X509, decltype(&X509_free)> ca(
            PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
        unsigned char* der = nullptr;
        const int length = ca ? i2d_X509(ca.get(), &der) : -1;
        if (length <= 0)
            throw std::runtime_error("no certificate in " + pemFile);
        store_ = CertOpenSystemStoreW(0, L"ROOT");
        const bool added = store_ && CertAddEncodedCertificateToStore(
                                         store_, X509_ASN_ENCODING, der, static_cast<DWORD>(length),
                                         CERT_STORE_ADD_REPLACE_EXISTING, &added_);
        OPENSSL_free(der);
        // A registry store writes its changes when committed; other handles (the
        // client's) read the registry.
        if (!added || !CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr))
            throw std::runtime_error("the root store refused the CA: error " +
                                     std::to_string(GetLastError()));
    }
    ~TrustedByWindows() {
        if (added_) {
            CertDeleteCertificateFromStore(added_); // frees the context too
            CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
        }
        if (store_)
            CertCloseStore(store_, 0);
    }
    TrustedByWindows(const TrustedByWindows&) = delete;
    TrustedByWindows& operator=(const TrustedByWindows&) = delete;

private:
    HCERTSTORE store_ = nullptr;
    PCCERT_CONTEXT added_ = nullptr;
};

// Opens a WebSocket to the endpoint and asks the relay for a channel; the failure,
// or none when the relay answered.
app::Failure askForAChannel(const std::string& endpoint) {
    auto client = app::NewClient(app::endpointUrl(endpoint));
    if (auto failure = client->InitWebSocket())
        return failure;
    EXPECT_FALSE(client->WriteMessage("createID"));
    const auto answer = client->ReadMessage();
    EXPECT_FALSE(answer.error);
    EXPECT_THAT(answer.payload, testing::StartsWith("Created "));
    client->Close();
    return {};
}

struct Fetched {
    app::DownloadResult result;
    std::string body;
};

Fetched fetch(const std::string& endpoint, const std::string& path) {
    Fetched fetched;
    fetched.result = app::download("https://" + endpoint + path, [&](std::string_view piece) {
        fetched.body.append(piece);
        return true;
    });
    return fetched;
}

class WindowsClientTest : public ::testing::Test {
protected:
    TestEnv env;
    const std::string relay = given(relayVar);
    const std::string web = given(webVar);
    const std::filesystem::path webRoot = std::filesystem::u8path(given(webRootVar));
};

TEST_F(WindowsClientTest, trustsTheCaThatSslCertFileNames) {
    env.set("SSL_CERT_FILE", given(relayCaVar));
    auto failure = askForAChannel(relay);
    EXPECT_FALSE(failure) << failure.message();

    env.set("SSL_CERT_FILE", given(webCaVar));
    const auto fetched = fetch(web, "/data.bin");
    ASSERT_TRUE(fetched.result.ok()) << fetched.result.failure.message();
    EXPECT_EQ(testsupport::sha256Hex(fetched.body),
              testsupport::sha256FileHex(webRoot / "data.bin"));
    EXPECT_EQ(fetched.result.bytesWritten, binarySize);
}

// OpenSSL's own settings come from folders fixed at build time under Program Files,
// which only an administrator can write; a configuration file named by the
// environment (the host names one that would allow no handshake) is never read.
TEST_F(WindowsClientTest, readsNoOpenSslSettingsAnOrdinaryUserCanWrite) {
    ASSERT_NE(std::getenv("OPENSSL_CONF"), nullptr);
    for (const int which : {OPENSSL_DIR, OPENSSL_ENGINES_DIR, OPENSSL_MODULES_DIR})
        EXPECT_THAT(OpenSSL_version(which), HasSubstr(": \"C:/Program Files/Ferrovane/"));
    env.set("SSL_CERT_FILE", given(relayCaVar));
    auto failure = askForAChannel(relay);
    EXPECT_FALSE(failure) << failure.message();
}

TEST_F(WindowsClientTest, trustsTheWindowsRootStore) {
    env.unset("SSL_CERT_FILE");
    ASSERT_TRUE(askForAChannel(relay)) << "the relay's CA was trusted before Windows knew it";
    ASSERT_FALSE(fetch(web, "/data.bin").result.ok());
    {
        TrustedByWindows relayCa(given(relayCaVar));
        TrustedByWindows webCa(given(webCaVar));
        auto failure = askForAChannel(relay);
        EXPECT_FALSE(failure) << failure.message();
        const auto fetched = fetch(web, "/data.bin");
        EXPECT_TRUE(fetched.result.ok()) << fetched.result.failure.message();
        EXPECT_EQ(fetched.result.bytesWritten, binarySize);
    }
    EXPECT_TRUE(askForAChannel(relay)) << "still trusted after leaving the store";
}

TEST_F(WindowsClientTest, refusesAnUntrustedCaAndAnotherHostsCertificate) {
    const struct {
        const char* what;
        std::string endpoint;
        std::string trusted;
    } cases[] = {
        {"relay under a CA nobody trusts", relay, given(webCaVar)},
        {"certificate for another host", given(wrongHostVar), given(wrongHostCaVar)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        env.set("SSL_CERT_FILE", c.trusted);
        auto failure = askForAChannel(c.endpoint);
        ASSERT_TRUE(failure);
        EXPECT_THAT(failure.message(), HasSubstr("certificate"));
        const auto fetched = fetch(c.endpoint, "/data.bin");
        EXPECT_FALSE(fetched.result.ok());
        EXPECT_EQ(fetched.result.failure.code.category(), app::curlCategory());
        EXPECT_EQ(fetched.result.httpStatus, 0);
        EXPECT_TRUE(fetched.body.empty());
    }
}

TEST_F(WindowsClientTest, tunnelsThroughAnHttpProxyWithBasicAuth) {
    const std::string proxy = given(httpProxyVar);
    const std::string good = std::string(proxyUser) + ":" + proxyPassword + "@";
    env.set("HTTPS_PROXY", "http://" + good + proxy);
    env.set("SSL_CERT_FILE", given(relayCaVar));
    auto failure = askForAChannel(relay);
    EXPECT_FALSE(failure) << failure.message();
    env.set("SSL_CERT_FILE", given(webCaVar));
    auto fetched = fetch(web, "/data.bin");
    EXPECT_TRUE(fetched.result.ok()) << fetched.result.failure.message();
    EXPECT_EQ(fetched.result.bytesWritten, binarySize);

    env.set("HTTPS_PROXY", "http://" + std::string(proxyUser) + ":wrong@" + proxy);
    env.set("SSL_CERT_FILE", given(relayCaVar));
    failure = askForAChannel(relay);
    ASSERT_TRUE(failure);
    // tinyproxy refuses with 401 rather than 407; either way its status is named.
    EXPECT_THAT(failure.message(), HasSubstr("proxy refused the tunnel to "));
    EXPECT_THAT(failure.message(), AnyOf(EndsWith(": status 401"), EndsWith(": status 407")));
    env.set("SSL_CERT_FILE", given(webCaVar));
    fetched = fetch(web, "/data.bin");
    EXPECT_FALSE(fetched.result.ok());
    EXPECT_THAT(fetched.result.failure.message(), HasSubstr("status 40"));
    EXPECT_TRUE(fetched.body.empty());
}

TEST_F(WindowsClientTest, reachesBothThroughSocks5h) {
    env.set("HTTPS_PROXY", "socks5h://" + given(socksProxyVar));
    env.set("SSL_CERT_FILE", given(relayCaVar));
    auto failure = askForAChannel(relay);
    EXPECT_FALSE(failure) << failure.message();
    env.set("SSL_CERT_FILE", given(webCaVar));
    const auto fetched = fetch(web, "/data.bin");
    EXPECT_TRUE(fetched.result.ok()) << fetched.result.failure.message();
    EXPECT_EQ(fetched.result.bytesWritten, binarySize);
}

TEST_F(WindowsClientTest, decodesAGzipDownload) {
    env.set("SSL_CERT_FILE", given(webCaVar));
    const auto fetched = fetch(web, "/text.txt");
    ASSERT_TRUE(fetched.result.ok()) << fetched.result.failure.message();
    EXPECT_EQ(fetched.result.bytesWritten, textSize);
    EXPECT_EQ(testsupport::sha256Hex(fetched.body),
              testsupport::sha256FileHex(webRoot / "text.txt"));
}

// The save path of an offered file: the body goes to a temporary file beside the
// target, which is put in place only once all of it has arrived.
TEST_F(WindowsClientTest, aCutDownloadLeavesTheSaveTargetAsItWas) {
    env.set("SSL_CERT_FILE", given(webCaVar));
    testsupport::TempDir dir;
    const auto target = dir / "Grüße aus Köln – überall.txt";
    testsupport::writeFile(target, "what was there before\r\n");

    std::error_code ec;
    auto writer = toolkit::FileWriter::create(target, ec);
    ASSERT_TRUE(writer) << ec.message();
    const auto result =
        app::download("https://" + given(cutVar) + "/f",
                      [&](std::string_view piece) { return !writer->write(piece); });
    EXPECT_FALSE(result.ok());
    EXPECT_GT(writer->size(), 0u) << "part of the body arrived before the cut";
    EXPECT_LT(writer->size(), cutAnnounced);
    writer.reset();

    EXPECT_EQ(testsupport::readFile(target), "what was there before\r\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1)
        << "no temporary file is left";

    // The same target takes a whole download, in binary, under its own name.
    writer = toolkit::FileWriter::create(target, ec);
    ASSERT_TRUE(writer) << ec.message();
    const auto whole = app::download("https://" + web + "/data.bin",
                                     [&](std::string_view piece) { return !writer->write(piece); });
    ASSERT_TRUE(whole.ok()) << whole.failure.message();
    ASSERT_FALSE(writer->commit());
    EXPECT_EQ(testsupport::sha256FileHex(target), testsupport::sha256FileHex(webRoot / "data.bin"));
}

} // namespace
