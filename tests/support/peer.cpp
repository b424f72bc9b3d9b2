/*
 * Drives complete channel and file flows between two connected clients and checks the protocol
 * steps with gtest expectations. A reader thread per Peer moves incoming messages into its inbox
 * and the test thread takes them out, so each helper must consume the replies its own steps cause.
 * askToJoin and establish yield the channel ID that the delivery helpers need; these exchange
 * offer and acceptance, then run the download on a second thread while the upload goes on in the
 * caller's.
 */
#include "support/peer.hpp"

#include "app/protocol.hpp"
#include "app/url.hpp"
#include "support/sample_bytes.hpp"

#include <filesystem>
#include <gtest/gtest.h>

namespace relaytest {

Peer::Peer(const std::string& endpoint) : client_(app::NewClient(app::endpointUrl(endpoint))) {
    auto failure = client_->InitWebSocket();
    if (failure)
        throw std::runtime_error("cannot connect to the relay: " + failure.message());
    // Started last: a throw above then leaves no running thread behind, and the client is
    // connected before the first read.
    reader_ = std::thread([this] {
        for (;;) {
            auto r = client_->ReadMessage();
            if (r.error) {
                inbox_.close();
                return;
            }
            inbox_.add(std::move(r.payload));
        }
    });
}

Peer::~Peer() {
    // Close comes before join because the reader leaves its loop only when ReadMessage fails;
    // joining first could block forever.
    client_->Close();
    reader_.join();
}

void Peer::send(const std::string& message) {
    EXPECT_FALSE(client_->WriteMessage(message)) << "sending " << message.substr(0, 40);
}

std::optional<std::string> Peer::next(std::chrono::seconds limit) {
    return inbox_.next(limit);
}

// Takes the message out of the inbox even when the prefix differs, and still returns it, so the
// test goes on after recording the failure. With no message the result is an empty string.
std::string Peer::expect(const std::string& prefix) {
    auto m = next();
    EXPECT_TRUE(m) << "no message, expected " << prefix;
    if (!m)
        return {};
    EXPECT_EQ(m->substr(0, prefix.size()), prefix) << "got " << *m;
    return *m;
}

bool Peer::waitClosed(std::chrono::seconds limit) {
    return inbox_.waitClosed(limit);
}

PendingJoin askToJoin(Peer& a, Peer& b, bool words) {
    a.send(words ? app::composeCreateShortId() : app::composeCreateId());
    std::string id = app::createdChannelId(a.expect("Created "));
    EXPECT_FALSE(id.empty());
    if (id.empty())
        return {};
    b.send(app::composeJoinId(id));
    // expect() checks only the prefix; comparing the whole text also rules out anything after it.
    EXPECT_EQ(b.expect("AskPin"), "AskPin");
    auto ask = app::parseAskJoin(a.expect("AskJoin "));
    EXPECT_TRUE(ask);
    if (!ask)
        return {};
    EXPECT_EQ(ask->peerAddress, "127.0.0.1");
    return {id, ask->pin};
}

std::string establish(Peer& a, Peer& b, bool words) {
    const auto pending = askToJoin(a, b, words);
    if (pending.id.empty())
        return {};
    b.send(app::composePin(pending.id, pending.pin));
    // Both sides get their own "Joined" reply; taking both here leaves neither in an inbox for the
    // next expect().
    EXPECT_EQ(a.expect("Joined"), "Joined " + pending.id);
    EXPECT_EQ(b.expect("Joined"), "Joined " + pending.id);
    return pending.id;
}

namespace {

enum class DownloadStart { withAcceptance, onceAccepted };

Delivery deliverWith(const std::string& endpoint, Peer& from, Peer& to,
                     const std::string& channelId, const std::string& path, const std::string& name,
                     const std::string& mediaType, std::chrono::milliseconds acceptanceDelay,
                     DownloadStart start) {
    Delivery d;
    auto size = static_cast<std::int64_t>(std::filesystem::file_size(path));
    from.send(app::composeFileMetadata(channelId, size, mediaType, name));
    auto offer = app::parseMetadata(to.expect("Metadata "));
    EXPECT_TRUE(offer);
    if (!offer)
        return d;
    d.offeredName = offer->fileName;
    d.key = offer->key;
    const bool acceptLate = acceptanceDelay.count() > 0;
    if (!acceptLate)
        to.send(app::composeFileAccepted(channelId));
    // With onceAccepted this wait comes before the late acceptance below is sent, so that mode
    // needs a zero delay; deliverOnceAccepted passes one.
    if (start == DownloadStart::onceAccepted)
        from.expect("Accepted");
    testsupport::Sha256 hash;
    // The thread captures locals by reference, so no return may come between here and join().
    std::thread download([&] {
        d.result = app::download(app::downloadUrl(endpoint, offer->key, offer->fileName),
                                 [&](std::string_view piece) {
                                     hash.add(piece);
                                     return true;
                                 });
    });
    if (acceptLate) {
        std::this_thread::sleep_for(acceptanceDelay);
        to.send(app::composeFileAccepted(channelId));
    }
    // Either mode takes "Accepted" exactly once, and before the upload begins.
    if (start == DownloadStart::withAcceptance)
        from.expect("Accepted");
    auto upload = from.client().SendTheFile(path, channelId);
    EXPECT_TRUE(upload.complete);
    download.join();
    // The hash is fed on the download thread, so it is read only after join().
    d.sha256 = hash.hex();
    return d;
}

} // namespace

Delivery deliver(const std::string& endpoint, Peer& from, Peer& to, const std::string& channelId,
                 const std::string& path, const std::string& name, const std::string& mediaType,
                 std::chrono::milliseconds acceptanceDelay) {
    return deliverWith(endpoint, from, to, channelId, path, name, mediaType, acceptanceDelay,
                       DownloadStart::withAcceptance);
}

Delivery deliverOnceAccepted(const std::string& endpoint, Peer& from, Peer& to,
                             const std::string& channelId, const std::string& path,
                             const std::string& name) {
    return deliverWith(endpoint, from, to, channelId, path, name, "application/octet-stream", {},
                       DownloadStart::onceAccepted);
}

Delivery deliverFromBound(const std::string& endpoint, testsupport::BoundClient& from, Peer& to,
                          const std::string& channelId, const std::string& bytes,
                          const std::string& name) {
    Delivery d;
    from.send(app::composeFileMetadata(channelId, static_cast<std::int64_t>(bytes.size()),
                                       "application/octet-stream", name));
    auto offer = app::parseMetadata(to.expect("Metadata "));
    EXPECT_TRUE(offer);
    if (!offer)
        return d;
    d.offeredName = offer->fileName;
    d.key = offer->key;
    to.send(app::composeFileAccepted(channelId));
    testsupport::Sha256 hash;
    std::thread download([&] {
        d.result = app::download(app::downloadUrl(endpoint, offer->key, offer->fileName),
                                 [&](std::string_view piece) {
                                     hash.add(piece);
                                     return true;
                                 });
    });
    auto accepted = from.next(std::chrono::duration_cast<std::chrono::milliseconds>(kWait));
    EXPECT_EQ(accepted.value_or("(nothing)"), "Accepted");
    constexpr std::size_t kBlock = 16 * 1024;
    std::uint64_t number = 0;
    // Blocks are numbered from 0 and the last may be shorter: 40000 bytes go as 16384, 16384 and
    // 7232, numbered 0, 1 and 2. Empty `bytes` send no block, only the end message.
    for (std::size_t at = 0; at < bytes.size(); at += kBlock)
        from.send(
            app::composeFileBlock(channelId, number++, std::string_view(bytes).substr(at, kBlock)));
    from.send(app::composeFileSent(channelId));
    download.join();
    d.sha256 = hash.hex();
    return d;
}

} // namespace relaytest
