// Headless windows for the tests of two devices: each with its own client, cells
// and widgets in one toolkit App, driven turn by turn.
#pragma once

#include "app/protocol.hpp"
#include "main_window.hpp"
#include "receive_loop.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace guitest {

// One headless window with its client connected to `endpoint`. On a scripted relay
// the test holds the relay's side of the connection in `relay`.
struct Device {
    Device(toolkit::App& application, const std::string& endpoint) : application(application) {
        client = app::NewClient(app::endpointUrl(endpoint));
        EXPECT_FALSE(client->InitWebSocket());
        testing::internal::CaptureStdout();
        gui::buildMainWindow(application, context(), window);
        testing::internal::GetCapturedStdout();
        state.channelId.set("abc");
    }
    ~Device() { state.downloads.wait(); }

    gui::HandlerContext context() { return {*client, state, window.widgets}; }

    // The scripted relay sends a message; receiveLoop takes one turn.
    void turn(const std::string& message) {
        EXPECT_FALSE(relay->write(websocket::Opcode::text, message));
        handleOne();
    }
    // receiveLoop takes one turn: the next message, whoever sent it.
    void handleOne() {
        auto c = context();
        EXPECT_TRUE(std::holds_alternative<gui::ReceiveEnd>(gui::receiveOnce(c)));
        application.waitIdle();
    }

    // The next message the client sent; every one is kept in `log`.
    std::string next() {
        auto got = relay->read();
        EXPECT_FALSE(got.error);
        log.push_back(got.payload);
        return got.payload;
    }
    // The same, or "<none>" when the client sends nothing more (proved by a marker).
    std::string sent() {
        EXPECT_FALSE(client->WriteMessage("<marker>"));
        auto got = next();
        if (got == "<marker>") {
            log.pop_back();
            return "<none>";
        }
        EXPECT_EQ(next(), "<marker>") << "more than one message was sent";
        log.pop_back();
        return got;
    }

    std::string row() const { return window.widgets.transferBar->text(); }
    bool rowShown() const { return window.widgets.transferBar->visible(); }
    toolkit::Window& mainWindow() { return *window.widgets.mainWindow; }

    toolkit::App& application;
    std::unique_ptr<app::Client> client;
    std::shared_ptr<websocket::Connection> relay;
    gui::ChannelState state;
    gui::MainWindow window;
    std::vector<std::string> log;
};

// A creates a channel and B joins it with the PIN A's window shows, turn by turn on a
// real relay. `sealed`: the two agree on a key where the relay announces it; else
// both keep out of the agreement, as peers that do not take part.
inline void joinChannel(toolkit::App& application, Device& a, Device& b, bool sealed) {
    a.window.widgets.primaryButton->tap();
    application.waitIdle();
    a.handleOne(); // "Created <id>"
    const std::string id = a.state.channelId.get();
    ASSERT_FALSE(id.empty());
    b.window.widgets.idEntry->setText(id);
    b.window.widgets.joinButton->tap();
    application.waitIdle();
    b.handleOne(); // "AskPin"
    a.handleOne(); // "AskJoin <address> <pin>"
    const auto status = a.window.widgets.statusEntry->text();
    const std::string pin = status.substr(status.rfind(' ') + 1);
    ASSERT_FALSE(b.client->WriteMessage(app::composePin(id, pin)));
    b.state.pinPending = false;
    a.handleOne(); // "Joined"
    b.handleOne();
    if (!a.client->announcesEndToEnd())
        return;
    if (!sealed) {
        a.state.e2e.makePlain();
        b.state.e2e.makePlain();
    }
    a.handleOne(); // the peer's commitment
    b.handleOne();
    if (!sealed)
        return;
    a.handleOne(); // the peer's key
    b.handleOne();
}

// A device's receiveLoop on a thread of its own, as the program runs it, until the
// object goes: then the device's client is closed, which ends the loop.
class Looping {
public:
    explicit Looping(Device& device)
        : device_(device), thread_([this] {
              auto context = device_.context();
              for (;;) {
                  const auto end = gui::receiveOnce(context);
                  if (!std::holds_alternative<gui::ReceiveEnd>(end) ||
                      std::get<gui::ReceiveEnd>(end) == gui::ReceiveEnd::Closed)
                      return;
              }
          }) {}
    ~Looping() {
        device_.client->Close();
        thread_.join();
    }
    Looping(const Looping&) = delete;
    Looping& operator=(const Looping&) = delete;

private:
    Device& device_;
    std::thread thread_;
};

} // namespace guitest
