// One client's WebSocket: reads its messages one at a time, hands them to the
// hub, and writes what the hub delivers. Beast's session shape: the session
// keeps itself alive through shared_from_this, all its work runs on the
// connection's strand, and reading pauses while its outgoing queue is full or
// while the transfer it uploads to is full (back-pressure on the uploader).
#pragma once

#include "relay/context.hpp"
#include "relay/metrics.hpp"
#include "websocket/connection.hpp"

#include <memory>
#include <string>

namespace relay {

class WsSession : public Member, public Stoppable, public std::enable_shared_from_this<WsSession> {
public:
    static std::shared_ptr<WsSession> create(std::shared_ptr<websocket::Connection> connection,
                                             ContextPtr context, ConnectionSlot slot,
                                             std::string address, std::string logName);

    void start();

    // Member
    void deliver(std::string message) override;
    void refusedLater() override;
    const std::string& address() const override { return address_; }
    const std::string& logName() const override { return logName_; }
    boost::asio::any_io_executor executor() const override {
        return connection_->executor().get_inner_executor();
    }
    void holdReading() override;
    void releaseReading() override;

    // Stoppable
    void stop() override;
    void evict() override;

private:
    WsSession(std::shared_ptr<websocket::Connection> connection, ContextPtr context,
              ConnectionSlot slot, std::string address, std::string logName);

    void doRead();
    void onRead(websocket::ReadResult result);
    // False when reading must wait (the transfer asked for a pause).
    bool handle(std::string message);
    void refused();
    void onWritten(std::error_code ec);
    void end(std::string_view why);
    // Tells the limiter whether this connection may be evicted.
    void noteBusy();

    std::shared_ptr<websocket::Connection> connection_;
    boost::asio::any_io_executor strand_;
    ContextPtr context_;
    ConnectionSlot slot_;
    const std::string address_;
    const std::string logName_;

    // Touched only on the strand.
    bool reading_ = false;
    bool ended_ = false;
    GaugeHold counted_{metrics().webSockets};
    bool pausedByTransfer_ = false;
    bool heldByHub_ = false;
    // While held no read is pending: this keeps the session until it is released.
    std::shared_ptr<WsSession> keptWhileHeld_;
    std::size_t queued_ = 0;
    std::size_t refusals_ = 0;
};

} // namespace relay
