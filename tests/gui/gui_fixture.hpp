// The main window built headless (no display), its Client connected to a
// scripted loopback relay whose side of the connection the test holds.
#pragma once

#include "main_window.hpp"
#include "receive_loop.hpp"
#include "support/dev_certs.hpp"
#include "support/environment.hpp"
#include "support/ws_server.hpp"
#include "toolkit/dialogs.hpp"
#include "toolkit/form_dialog.hpp"
#include "toolkit/message_dialogs.hpp"

#include <gtest/gtest.h>

namespace app {
// Points a connected Client somewhere else: at a loopback HTTPS server that serves
// the downloads of a test, or at a port where nothing listens.
struct ClientTestAccess {
    static void pointAt(Client& client, const std::string& endpoint) {
        client.u = endpointUrl(endpoint);
    }
};
} // namespace app

namespace gui {
// For the failure messages of tests that compare states.
inline std::ostream& operator<<(std::ostream& os, PrimaryState s) {
    return os << "primary " << static_cast<int>(s);
}
inline std::ostream& operator<<(std::ostream& os, JoinState s) {
    return os << "join " << static_cast<int>(s);
}
} // namespace gui

namespace guitest {

class GuiTest : public ::testing::Test {
protected:
    void TearDown() override { state.downloads.wait(); }

    void SetUp() override {
        env.clearProxies();
        client = app::NewClient(app::endpointUrl(server.endpoint()));
        ASSERT_FALSE(client->InitWebSocket());
        relay = server.nextConnection();
        ASSERT_TRUE(relay);
        testing::internal::CaptureStdout();
        gui::buildMainWindow(application, context(), window);
        startupOutput = testing::internal::GetCapturedStdout();
    }

    gui::MainWidgets& w() { return window.widgets; }
    gui::HandlerContext context() { return {*client, state, window.widgets}; }
    toolkit::Window& mainWindow() { return *window.widgets.mainWindow; }

    // Taps a button as the user would and waits for its handler; gives what it printed.
    std::string tap(toolkit::Button& button) {
        testing::internal::CaptureStdout();
        button.tap();
        application.waitIdle();
        return testing::internal::GetCapturedStdout();
    }

    // The relay sends a message; receiveLoop takes one turn. Gives what it printed.
    std::string deliver(const std::string& message,
                        websocket::Opcode type = websocket::Opcode::text) {
        EXPECT_FALSE(relay->write(type, message));
        testing::internal::CaptureStdout();
        auto turn = context();
        EXPECT_TRUE(continues(gui::receiveOnce(turn)));
        application.waitIdle();
        return testing::internal::GetCapturedStdout();
    }

    // The next message the client sent, or "<none>" when it sends nothing more
    // (proved by a marker written after it).
    std::string sent() {
        EXPECT_FALSE(client->WriteMessage("<marker>"));
        auto got = relay->read();
        if (got.payload == "<marker>")
            return "<none>";
        auto marker = relay->read();
        EXPECT_EQ(marker.payload, "<marker>") << "more than one message was sent";
        return got.payload;
    }

    static bool continues(const std::variant<gui::ReceiveEnd, app::Failure>& end) {
        return std::holds_alternative<gui::ReceiveEnd>(end) &&
               std::get<gui::ReceiveEnd>(end) == gui::ReceiveEnd::Continue;
    }

    std::shared_ptr<toolkit::MessageDialog> topMessage() {
        return std::dynamic_pointer_cast<toolkit::MessageDialog>(mainWindow().topDialog());
    }

    testing::AssertionResult noDialog() {
        auto dialogs = mainWindow().dialogs();
        if (dialogs.empty())
            return testing::AssertionSuccess();
        return testing::AssertionFailure() << dialogs.size() << " dialogs are open";
    }

    testsupport::DevCerts certs;
    testsupport::TrustCa trust{certs.files().ca};
    testsupport::ScopedEnv env;
    testsupport::WsServer server{certs};
    std::unique_ptr<app::Client> client;
    std::shared_ptr<websocket::Connection> relay;
    gui::ChannelState state;
    toolkit::App application;
    gui::MainWindow window;
    std::string startupOutput;
};

} // namespace guitest
