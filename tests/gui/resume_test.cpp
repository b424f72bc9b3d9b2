// A download cut by the network between B and the relay: two headless windows on the
// real ferrovane-relay over TLS on loopback (and on a real two-node cluster), B's
// downloads through a proxy that cuts them where the case says. The file arrives whole
// with the whole file's digest and without the relay taking again what it had passed
// on, or fails cleanly (nothing partial, the reason said) when it cannot go on.
#include "app/archive_source.hpp"
#include "app/sha256.hpp"
#include "e2ee/records.hpp"
#include "file_transfer.hpp"
#include "gui_fixture.hpp"
#include "support/cutting_proxy.hpp"
#include "support/dev_certs.hpp"
#include "support/environment.hpp"
#include "support/exposition.hpp"
#include "support/plain_http.hpp"
#include "support/relay_cluster.hpp"
#include "support/relay_metrics.hpp"
#include "support/relay_process.hpp"
#include "support/sample_bytes.hpp"
#include "support/temp_dir.hpp"
#include "toolkit/file_writer.hpp"
#include "two_windows.hpp"

#include <functional>
#include <gmock/gmock.h>
#include <regex>
#include <thread>

namespace guitest {
namespace {

using testsupport::CuttingProxy;
using testsupport::RelayProcess;

// Not a whole number of records, so that the last one is short.
constexpr std::uint64_t kSize = 80 * 1024 * 1024 + 12345;
// What a cut may cost beyond the bytes before it: what the relay had taken for the
// cut download but that never reached B: the proxy's lost bytes, the relay's socket
// buffer (at most 4 MiB, the system's limit), its transfer buffer (512 KiB), the
// proxy's window, and for a sealed file the record the cut fell in. Less than the
// earliest cut's share, so that a transfer sent again from its start fails the test.
constexpr std::uint64_t kSlack =
    CuttingProxy::kLostBytes + 4 * 1024 * 1024 + 512 * 1024 + 256 * 1024 + 64 * 1024;
constexpr auto kLimit = std::chrono::seconds(120);

// The data bytes the relay took from uploaders into transfers.
double uploadedBytes(const RelayProcess& relay) {
    return testsupport::scrapeMetric(testsupport::metricsPort(relay),
                                     "ferrovane_upload_bytes_total");
}

// Waits until `condition` holds; false when the limit ran out.
bool waitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The files in a folder, by name: what a failed save must leave is the offered file.
std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Cuts at shares of the file: the first in the first download, each next one in the
// download that resumed after the last, counted from where that one began (roughly
// the last cut).
std::vector<CuttingProxy::Cut> cutsAt(const std::vector<double>& shares) {
    std::vector<CuttingProxy::Cut> cuts;
    double begun = 0;
    for (const double share : shares) {
        cuts.push_back({cuts.size(),
                        static_cast<std::uint64_t>((share - begun) * static_cast<double>(kSize))});
        begun = share;
    }
    return cuts;
}

// Two windows in one channel on `endpoints` (A's, B's), A with a file to offer in `dir`.
struct Scene {
    Scene(const std::string& endpointA, const std::string& endpointB, bool sealed)
        : a(application, endpointA), b(application, endpointB) {
        env.clearProxies();
        joinChannel(application, a, b, sealed);
        testsupport::writeFile(offered, content);
    }

    // A offers its file and B accepts it into `saved`, its download through `proxy`,
    // both receive loops running. `whileResuming` runs once B's row says it resumes
    // and A heard that the cut transfer failed.
    // Gives what the two windows printed.
    std::string transfer(const CuttingProxy& proxy,
                         const std::function<void()>& whileResuming = {}) {
        testing::internal::CaptureStdout();
        if (folder.empty())
            gui::offerFile(offered.string(), a.context());
        else
            gui::offerArchive({folder}, a.context());
        b.handleOne(); // "Metadata "
        // The WebSockets are open already: only the downloads go through the proxy.
        env.set("HTTPS_PROXY", proxy.url());
        {
            Looping loopA(a), loopB(b);
            std::error_code ec;
            auto target = toolkit::FileWriter::create(saved, ec);
            EXPECT_FALSE(ec);
            gui::onSaveTargetChosen(std::move(target), {}, b.context());
            if (whileResuming) {
                // Once B waits to ask again and the relay has told A that the cut
                // transfer failed, the relay would take B's request for the rest.
                EXPECT_TRUE(waitFor([&] {
                    return b.row().starts_with("Resuming at ") &&
                           a.window.widgets.statusEntry->text() == "Sending file failed";
                })) << b.row();
                whileResuming();
            }
            b.state.downloads.wait();
            application.waitIdle();
            // A resumed upload ends after the last byte reached B. The rows are taken
            // before either window leaves, which would clear the other's.
            if (b.state.primaryState == gui::PrimaryDownloaded) {
                EXPECT_TRUE(waitFor([&] {
                    return a.window.widgets.statusEntry->text() == "File sent" &&
                           a.row().starts_with("SHA-256 ");
                }));
            }
            rowA = a.row();
            rowB = b.row();
        }
        return testing::internal::GetCapturedStdout();
    }

    std::string dialog() {
        auto message =
            std::dynamic_pointer_cast<toolkit::MessageDialog>(b.mainWindow().topDialog());
        return message ? message->message() : "<no dialog>";
    }

    testsupport::ScopedEnv env;
    testsupport::TempDir dir;
    std::string rowA, rowB;       // at the end of the transfer
    std::filesystem::path folder; // when set, A offers it as its archive instead
    const std::filesystem::path offered = dir / "figures.bin";
    const std::filesystem::path saved = dir / "saved.bin";
    const std::string content = testsupport::randomBytes(kSize);
    toolkit::App application;
    Device a;
    Device b;
};

TEST(ResumeTest, aCutDownloadResumesToTheWholeFileWithoutTheRelayTakingItsBytesAgain) {
    const struct {
        const char* name;
        std::vector<double> cuts;
    } cases[] = {
        {"cut at 10 %", {0.10}},
        {"cut at 50 %", {0.50}},
        {"cut at 99 %", {0.99}},
        {"cut twice, at 30 % and 80 %", {0.30, 0.80}},
    };
    for (const bool sealed : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (sealed ? ", sealed" : ", plain"));
            RelayProcess relay(FERROVANE_RELAY_BINARY, {"--metrics", "127.0.0.1:0"});
            testsupport::TrustCa trust(relay.caFile());
            Scene scene(relay.endpoint(), relay.endpoint(), sealed);
            EXPECT_EQ(scene.b.state.e2e.phase() == gui::EndToEnd::Phase::Agreed, sealed);
            const auto wire = sealed ? e2ee::cipherSize(kSize) : kSize;
            CuttingProxy proxy(cutsAt(c.cuts));
            const auto printed = scene.transfer(proxy);

            EXPECT_EQ(proxy.cutsMade(), c.cuts.size());
            EXPECT_EQ(scene.b.state.primaryState, gui::PrimaryDownloaded) << scene.dialog();
            EXPECT_TRUE(testsupport::readFile(scene.saved) == scene.content);
            const auto digest = testsupport::sha256Hex(scene.content);
            EXPECT_EQ(scene.rowB, "SHA-256 " + app::shortDigest(digest));
            EXPECT_EQ(scene.rowA, scene.rowB) << "the sender's digest is the whole file's too";
            EXPECT_EQ(testsupport::countOf(printed, "Resuming at "), c.cuts.size());
            EXPECT_THAT(printed, testing::ContainsRegex("Resuming at [0-9.]+ MiB of 80.0 MiB"));
            const double uploaded = uploadedBytes(relay);
            EXPECT_GE(uploaded, static_cast<double>(wire));
            EXPECT_LE(uploaded, static_cast<double>(wire + c.cuts.size() * kSlack));
            if (HasFailure())
                ADD_FAILURE() << printed << "\n" << relay.log();
        }
    }
}

TEST(ResumeTest, aDownloadThatCannotGoOnFailsCleanlyAndSaysWhy) {
    const struct {
        const char* name;
        std::function<void(Scene&)> whileResuming;
        const char* why; // after the first cut's error; empty: that error alone
    } cases[] = {
        {"the sender's file grew",
         [](Scene& s) {
             testsupport::writeFile(s.offered, s.content + "more");
             s.b.state.downloads.wake();
         },
         "; it cannot resume: the file changed on the sender's side"},
        {"the sender's file was touched",
         [](Scene& s) {
             std::filesystem::last_write_time(
                 s.offered, std::filesystem::last_write_time(s.offered) + std::chrono::hours(1));
             s.b.state.downloads.wake();
         },
         "; it cannot resume: the file changed on the sender's side"},
        {"the sender closed the channel",
         [](Scene& s) {
             s.a.window.widgets.joinButton->tap();
             s.application.waitIdle();
         },
         ""},
        {"the sender went away", [](Scene& s) { s.a.client->Close(); }, ""},
    };
    for (const bool sealed : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (sealed ? ", sealed" : ", plain"));
            RelayProcess relay(FERROVANE_RELAY_BINARY);
            testsupport::TrustCa trust(relay.caFile());
            Scene scene(relay.endpoint(), relay.endpoint(), sealed);
            // B waits until the case has changed things (or the channel's end wakes it).
            scene.b.state.downloads.backoff.fill(std::chrono::minutes(10));
            CuttingProxy proxy(cutsAt({0.5}));
            const auto printed = scene.transfer(proxy, [&] { c.whileResuming(scene); });

            EXPECT_EQ(proxy.cutsMade(), 1u);
            EXPECT_NE(scene.b.state.primaryState, gui::PrimaryDownloaded);
            EXPECT_EQ(namesIn(scene.dir.path()), std::vector<std::string>{"figures.bin"})
                << "nothing partial stays";
            const auto dialog = scene.dialog();
            if (*c.why) {
                EXPECT_THAT(dialog, testing::EndsWith(c.why));
            } else {
                EXPECT_THAT(dialog, testing::Not(testing::HasSubstr("resume")));
            }
            EXPECT_THAT(printed, testing::AllOf(testing::HasSubstr("Error: saving file failed: "),
                                                testing::HasSubstr(dialog)));
            if (*c.why) {
                EXPECT_THAT(printed,
                            testing::ContainsRegex("Error: resuming the upload failed: +the "
                                                   "file changed since it was offered"));
            }
            if (HasFailure())
                ADD_FAILURE() << printed << "\n" << relay.log();
        }
    }
}

TEST(ResumeTest, onARelayWithoutTheExtensionACutFailsTheDownloadAsEver) {
    RelayProcess relay(FERROVANE_RELAY_BINARY, {"--without-extensions"});
    testsupport::TrustCa trust(relay.caFile());
    Scene scene(relay.endpoint(), relay.endpoint(), false);
    CuttingProxy proxy(cutsAt({0.5}));
    const auto printed = scene.transfer(proxy);

    EXPECT_EQ(proxy.cutsMade(), 1u);
    EXPECT_EQ(scene.b.state.primaryState, gui::PrimaryCanDownload);
    EXPECT_EQ(namesIn(scene.dir.path()), std::vector<std::string>{"figures.bin"});
    EXPECT_EQ(printed.find("Resuming at "), std::string::npos) << printed;
    EXPECT_THAT(printed, testing::AllOf(testing::HasSubstr("Error: saving file failed: "),
                                        testing::HasSubstr(scene.dialog())));
    EXPECT_EQ(relay.log().find("resum"), std::string::npos)
        << "the relay heard nothing of resuming:\n"
        << relay.log();
}

TEST(ResumeTest, aCutArchiveOfAFolderResumesToTheWholeArchive) {
    RelayProcess relay(FERROVANE_RELAY_BINARY);
    testsupport::TrustCa trust(relay.caFile());
    Scene scene(relay.endpoint(), relay.endpoint(), true);
    // Three members, the cut in the middle one.
    scene.folder = scene.dir / "album";
    std::filesystem::create_directory(scene.folder);
    for (int i = 0; i < 3; ++i)
        testsupport::writeFile(scene.folder / ("part " + std::to_string(i) + ".bin"),
                               scene.content.substr(i * (kSize / 3), kSize / 3));
    zip::PlanFailure failure;
    const std::shared_ptr<const zip::Plan> plan = zip::planArchive({scene.folder}, failure);
    ASSERT_TRUE(plan);
    app::ArchiveSource source(plan);
    std::string archive(plan->size(), '\0');
    std::error_code readError;
    for (std::size_t at = 0; at < archive.size() && !readError;)
        at += source.read(archive.data() + at, archive.size() - at, readError);
    ASSERT_FALSE(readError);
    CuttingProxy proxy(cutsAt({0.5}));
    // The first member lies wholly before the cut: the resumed upload goes on with the
    // reader that read it, which knows its CRC, and never opens it again.
    const auto printed = scene.transfer(proxy, [&] {
        std::filesystem::remove(scene.folder / "part 0.bin");
        scene.b.state.downloads.wake();
    });

    EXPECT_EQ(proxy.cutsMade(), 1u);
    EXPECT_EQ(scene.b.state.primaryState, gui::PrimaryDownloaded) << scene.dialog();
    EXPECT_TRUE(testsupport::readFile(scene.saved) == archive);
    EXPECT_EQ(scene.rowB, "SHA-256 " + app::shortDigest(testsupport::sha256Hex(archive)));
    EXPECT_EQ(scene.rowA, scene.rowB);
    EXPECT_EQ(testsupport::countOf(printed, "Resuming at "), 1u);
    if (HasFailure())
        ADD_FAILURE() << printed << "\n" << relay.log();
}

TEST(ResumeTest, aCutDownloadResumesThroughAClusterWithTheWindowsOnDifferentNodes) {
    if (!testsupport::RelayCluster::available())
        GTEST_SKIP() << "redis-server or haproxy is not installed";
    testsupport::RelayCluster cluster(FERROVANE_RELAY_BINARY, FERROVANE_HAPROXY_CFG,
                                      {.nodes = 2, .nodeArgs = {"--metrics", "127.0.0.1:0"}});
    testsupport::TrustCa trust(cluster.caBundle());
    for (const bool sealed : {false, true}) {
        SCOPED_TRACE(sealed ? "sealed" : "plain");
        Scene scene(cluster.node(0).endpoint(), cluster.node(1).endpoint(), sealed);
        // B downloads as a client behind the balancer does: HAProxy sends the download
        // to the node that holds the upload, n1.
        app::ClientTestAccess::pointAt(*scene.b.client, cluster.proxy().endpoint());
        const double before = uploadedBytes(cluster.node(0));
        const auto wire = sealed ? e2ee::cipherSize(kSize) : kSize;
        CuttingProxy proxy(cutsAt({0.3, 0.8}));
        const auto printed = scene.transfer(proxy);

        EXPECT_EQ(proxy.cutsMade(), 2u);
        EXPECT_EQ(scene.b.state.primaryState, gui::PrimaryDownloaded) << scene.dialog();
        EXPECT_TRUE(testsupport::readFile(scene.saved) == scene.content);
        EXPECT_EQ(scene.rowB, "SHA-256 " + app::shortDigest(testsupport::sha256Hex(scene.content)));
        EXPECT_EQ(scene.rowA, scene.rowB);
        const double uploaded = uploadedBytes(cluster.node(0)) - before;
        EXPECT_GE(uploaded, static_cast<double>(wire));
        // Behind the balancer the node's bytes also wait in HAProxy's two sockets,
        // whose buffers the system sizes (several MiB each on loopback): still far
        // below the 30 % before the first cut.
        constexpr std::uint64_t kBalancerSlack = 12 * 1024 * 1024;
        EXPECT_LE(uploaded, static_cast<double>(wire + 2 * (kSlack + kBalancerSlack)));
        if (HasFailure())
            ADD_FAILURE() << printed << "\n" << cluster.logs();
    }
}

} // namespace
} // namespace guitest
