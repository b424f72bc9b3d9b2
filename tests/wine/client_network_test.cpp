// The Windows client's two connections (the relay's TLS WebSocket and the HTTPS
// download) against real Linux servers that a native host started beside Wine:
// trust from SSL_CERT_FILE and from the Windows root store, refusals, proxies from
// the environment, gzip, and a cut download that leaves the save target alone; and the
// window's save handler (headless) saving past 260 characters and failing a save whose
// target another program holds.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include "app/client.hpp"
#include "app/download.hpp"
#include "app/url.hpp"
#include "file_transfer.hpp"
#include "main_window.hpp"
#include "platform/files.hpp"
#include "platform/utf8_path.hpp"
#include "servers.hpp"
#include "support/held_open.hpp"
#include "support/long_folder.hpp"
#include "support/sample_bytes.hpp"
#include "support/temp_dir.hpp"
#include "toolkit/app.hpp"
#include "toolkit/file_writer.hpp"
#include "toolkit/message_dialogs.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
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

namespace app {
// Points a connected Client's downloads at another server (here nginx).
struct ClientTestAccess {
    static void pointAt(Client& client, const std::string& endpoint) {
        client.u = endpointUrl(endpoint);
    }
};
} // namespace app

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

// The save dialog's callback as the window runs it, headless: the Client connected to
// the real relay, its downloads pointed at nginx, which serves the offered file where
// the relay would (/download/<key>/<name>).
class SaveHandlerTest : public WindowsClientTest {
protected:
    void SetUp() override {
        // One file for both CAs: the relay's for the WebSocket, nginx's for the download.
        const auto both = files / "both.pem";
        testsupport::writeFile(both,
                               testsupport::readFile(std::filesystem::u8path(given(relayCaVar))) +
                                   testsupport::readFile(std::filesystem::u8path(given(webCaVar))));
        env.set("SSL_CERT_FILE", platform::utf8(both));
        client = app::NewClient(app::endpointUrl(relay));
        const auto failure = client->InitWebSocket();
        ASSERT_FALSE(failure) << failure.message();
        app::ClientTestAccess::pointAt(*client, web);
        testing::internal::CaptureStdout();
        gui::buildMainWindow(application, context(), window);
        testing::internal::GetCapturedStdout();

        std::filesystem::create_directories(webRoot / "download" / key);
        testsupport::writeFile(webRoot / "download" / key / "report.bin", body);
        state.channelId.set("abc");
        state.incomingFileName.set("report.bin");
        state.incomingFileKey.set(key);
        state.incomingFileMaxSize = body.size();
        state.primaryState = gui::PrimaryCanDownload;
    }
    void TearDown() override {
        state.downloads.wait();
        std::error_code ignored;
        std::filesystem::remove_all(webRoot / "download" / key, ignored);
    }

    gui::HandlerContext context() { return {*client, state, window.widgets}; }

    std::string save(const std::filesystem::path& target) {
        std::error_code ec;
        auto writer = toolkit::FileWriter::create(target, ec);
        EXPECT_TRUE(writer) << ec.message();
        testing::internal::CaptureStdout();
        gui::onSaveTargetChosen(std::move(writer), {}, context());
        state.downloads.wait();
        application.waitIdle();
        return testing::internal::GetCapturedStdout();
    }

    std::shared_ptr<toolkit::MessageDialog> topMessage() {
        return std::dynamic_pointer_cast<toolkit::MessageDialog>(
            window.widgets.mainWindow->topDialog());
    }

    const std::string key = "00112233445566778899aabbccddeeff";
    const std::string body = testsupport::randomBytes(200000, 5);
    testsupport::TempDir files;
    std::unique_ptr<app::Client> client;
    gui::ChannelState state;
    toolkit::App application;
    gui::MainWindow window;
};

TEST_F(SaveHandlerTest, aTargetHeldLongerThanTheSaveWaitsFailsWithTheUsualLineAndDialog) {
    const auto target = files.path() / platform::pathFromUtf8("Gr\xc3\xbc\xc3\x9f"
                                                              "e.bin");
    testsupport::writeFile(target, "what was there before");
    const testsupport::HeldOpen scanner(target, std::chrono::seconds(10));
    ASSERT_TRUE(scanner.held());
    const auto out = save(target);
    EXPECT_THAT(out, testing::StartsWith("Error: saving file failed:  "));
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    const std::string why = out.substr(std::strlen("Error: saving file failed:  "));
    EXPECT_THAT(why, AnyOf(HasSubstr("denied"), HasSubstr("haring violation")));
    auto message = topMessage();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->title(), "Error");
    EXPECT_EQ(message->message() + "\n", why);
    EXPECT_EQ(testsupport::readFile(target), "what was there before");
    EXPECT_EQ(files.names(), (std::vector<std::string>{"Gr\xc3\xbc\xc3\x9f"
                                                       "e.bin",
                                                       "both.pem"}))
        << "no temporary file is left";
    EXPECT_EQ(state.primaryState, gui::PrimaryCanDownload);
}

TEST_F(SaveHandlerTest, anOfferLargerThanTheDiskIsRefusedWithWhatItNeedsAndWhatIsFree) {
    const auto target = files.path() / "huge.bin";
    state.incomingFileMaxSize = std::uint64_t{1} << 60;
    const auto out = save(target);
    EXPECT_THAT(out, testing::StartsWith("Error: saving file failed:  Not enough room on the "
                                         "disk: the file needs 1024.0 PiB and "));
    EXPECT_THAT(out, EndsWith(" free\n"));
    auto message = topMessage();
    ASSERT_TRUE(message);
    EXPECT_EQ("Error: saving file failed:  " + message->message() + "\n", out);
    EXPECT_EQ(files.names(), std::vector<std::string>{"both.pem"}) << "no temporary file is left";
    EXPECT_EQ(state.primaryState, gui::PrimaryCanDownload);
}

TEST_F(SaveHandlerTest, savesToAndOffersFromAPathLongerThan260Characters) {
    const testsupport::LongFolder deep(files.path());
    const auto target =
        deep.path() / platform::pathFromUtf8(
                          "\xd0\xbe\xd1\x82\xd1\x87\xd1\x91\xd1\x82 \xe6\x8a\xa5\xe5\x91\x8a.bin");
    ASSERT_GT(target.native().size(), 260u);
    EXPECT_THAT(save(target), testing::StartsWith("Saved chunks:  200000\n"));
    EXPECT_EQ(deep.names(), std::vector<std::string>{platform::utf8(target.filename())});
    EXPECT_EQ(state.primaryState, gui::PrimaryDownloaded);
    std::error_code ec;
    const platform::File saved = platform::openForReading(target, ec); // as the upload opens it
    ASSERT_TRUE(saved) << ec.message();
    std::string back(body.size() + 1, '\0');
    back.resize(std::fread(back.data(), 1, back.size(), saved.get()));
    EXPECT_TRUE(back == body) << "the saved bytes differ from the served ones";
    auto message = topMessage();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->title(), "File saved");
    message->press("OK");
    application.waitIdle();

    // The saved file offered back from there: its status is read, no error shown (the
    // console only says that the offer goes plain, as no key was agreed).
    testing::internal::CaptureStdout();
    gui::offerFile(platform::utf8(target), context());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(gui::kPlainText) + "\n");
    EXPECT_FALSE(topMessage());
    EXPECT_EQ(state.localFilePath.get(), platform::utf8(target));
}

} // namespace
