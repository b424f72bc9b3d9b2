// Two headless windows through the real ferrovane-relay on loopback: the channel
// made and joined as the users do it, the key agreement the relay passes on, and
// a file offered, accepted, uploaded and downloaded from the relay; with the
// relay's extension, and with it turned off.
#include "app/protocol.hpp"
#include "file_transfer.hpp"
#include "support/dev_certs.hpp"
#include "support/environment.hpp"
#include "support/relay_process.hpp"
#include "support/sample_bytes.hpp"
#include "support/temp_dir.hpp"
#include "toolkit/file_writer.hpp"
#include "two_windows.hpp"

#include <gmock/gmock.h>

namespace guitest {
namespace {

TEST(RealRelayTest, twoWindowsAgreeAndMoveAFileSealedOnlyWhereTheRelayHasTheExtension) {
    const struct {
        const char* name;
        std::vector<std::string> relayArgs;
        bool sealed;
    } cases[] = {
        {"with the extension", {}, true},
        {"without it", {"--without-extensions"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::RelayProcess relay(FERROVANE_RELAY_BINARY, c.relayArgs);
        testsupport::TrustCa trust(relay.caFile());
        testsupport::ScopedEnv env;
        env.clearProxies();
        testsupport::TempDir dir;
        toolkit::App application;
        {
            Device a(application, relay.endpoint());
            Device b(application, relay.endpoint());

            // A creates the channel, B joins it with the PIN that A's window shows.
            joinChannel(application, a, b, c.sealed);
            if (c.sealed)
                EXPECT_THAT(a.row(), testing::StartsWith(gui::kEncryptedText));
            else
                EXPECT_EQ(a.row(), gui::kPlainText);
            EXPECT_EQ(a.row(), b.row());

            // A offers, B accepts and saves while A uploads.
            const std::string content = "the quarterly figures " + testsupport::randomBytes(300000);
            const std::string name = "secret plan.txt";
            testsupport::writeFile(dir / name, content);
            gui::offerFile((dir / name).string(), a.context());
            b.handleOne(); // "Metadata "
            EXPECT_EQ(b.state.incomingFileName.get(), name);
            EXPECT_THAT(b.window.widgets.statusEntry->text(),
                        testing::StartsWith("Metadata Incoming file " + name + " ("));
            std::error_code ec;
            auto target = toolkit::FileWriter::create(dir / "saved.txt", ec);
            ASSERT_FALSE(ec);
            gui::onSaveTargetChosen(std::move(target), {}, b.context());
            a.handleOne(); // "Accepted": the upload
            b.state.downloads.wait();
            application.waitIdle();
            EXPECT_EQ(a.window.widgets.statusEntry->text(), "File sent");
            EXPECT_EQ(b.state.primaryState, gui::PrimaryDownloaded);
            EXPECT_TRUE(testsupport::readFile(dir / "saved.txt") == content);
            EXPECT_EQ(a.row(), b.row()) << "both show the same digest";
            const auto logged = relay.log();
            EXPECT_EQ(logged.find("quarterly"), std::string::npos);
            if (c.sealed)
                EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;
            else // nothing of the extension reached it, refused or not
                EXPECT_EQ(logged.find("e2e"), std::string::npos) << logged;
        }
    }
}

} // namespace
} // namespace guitest
