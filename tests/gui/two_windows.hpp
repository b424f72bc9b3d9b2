// Headless windows for the tests of two devices: each with its own client, cells
// and widgets in one toolkit App, driven turn by turn.
#pragma once

#include "main_window.hpp"
#include "receive_loop.hpp"

#include <gtest/gtest.h>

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

} // namespace guitest
