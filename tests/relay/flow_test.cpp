// Whole flows through the real ferrovane-relay binary over TLS on loopback:
// real app::Client connections on one side, real HTTPS downloads (libcurl) on
// the other. Each runs on a single relay and on a cluster of two nodes whose
// members sit on different nodes.
#include "app/protocol.hpp"
#include "app/url.hpp"
#include "on_each_relay.hpp"
#include "support/child_process.hpp"
#include "support/dev_certs.hpp"
#include "support/environment.hpp"
#include "support/peer.hpp"
#include "support/raw_ws_client.hpp"
#include "support/relay_process.hpp"
#include "support/sample_bytes.hpp"
#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using relaytest::Peer;
using testsupport::RelayProcess;
using testsupport::TempDir;

const std::filesystem::path kRelay = FERROVANE_RELAY_BINARY;

class RelayFlow : public relaytest::OnEachRelay {
protected:
    // A skip inside the base class only returns from that function, so this one has to ask before
    // it starts a relay that the test will not use.
    void SetUp() override {
        OnEachRelay::SetUp();
        if (IsSkipped())
            return;
        // Three threads whatever the machine: most downloads then reach the relay on
        // another thread than their upload, and move over to it.
        start({"--max-per-address", "400", "--max-channels-per-address", "400", "--log-rate",
               "100000", "--threads", "3"});
    }

    // Where the member at `place` connects, and where downloads go.
    std::string at(std::size_t place) const { return relay().endpoint(place); }
    std::string downloads() const { return relay().downloadEndpoint(); }

    // A file of `size` bytes from `seed`, in this test's folder.
    std::string makeFile(std::size_t size, unsigned seed) {
        // Seed and size in the name keep files with different contents apart within one test. The
        // same pair names the same path again, which is then rewritten.
        auto path = dir_ / ("file-" + std::to_string(seed) + "-" + std::to_string(size));
        testsupport::writeFile(path, testsupport::randomBytes(size, seed));
        return path.string();
    }

    TempDir dir_{"ferrovane-relay-flow"};
};

TEST_P(RelayFlow, filesOfEverySizeArriveUnchanged) {
    Peer a(at(0)), b(at(1));
    auto id = relaytest::establish(a, b);
    ASSERT_FALSE(id.empty());
    // The sizes sit on the edges: an empty file, a single byte, and one byte either side of a
    // block border. With blocks of 32768 bytes, as aCutUploadFailsTheDownload sends them, 32769
    // leaves one byte for a second block.
    for (std::size_t size : {0ul, 1ul, 32768ul, 32769ul, 50ul * 1024 * 1024}) {
        SCOPED_TRACE(size);
        // The seed follows the size, 7 for the empty file and 775 for 32768 bytes, so no two files
        // here share a seed.
        auto path = makeFile(size, static_cast<unsigned>(size % 1000 + 7));
        auto d = relaytest::deliver(downloads(), a, b, id, path, "data.bin");
        EXPECT_TRUE(d.result.ok()) << d.result.failure.message();
        EXPECT_EQ(d.result.httpStatus, 200);
        EXPECT_EQ(d.result.bytesWritten, size);
        EXPECT_EQ(d.sha256, testsupport::sha256FileHex(path));
    }
}

// A receiver sends "FileAccepted " and then asks for the file on another
// connection; a busy relay may read the request first. It waits for the
// acceptance instead of answering 404; an unknown key still gets 404.
TEST_P(RelayFlow, aDownloadRequestedBeforeItsAcceptanceArrivesWaitsForIt) {
    Peer a(at(0)), b(at(1));
    auto id = relaytest::establish(a, b);
    ASSERT_FALSE(id.empty());
    auto path = makeFile(300000, 5);
    auto d = relaytest::deliver(downloads(), a, b, id, path, "late.bin", "application/octet-stream",
                                std::chrono::milliseconds(400));
    EXPECT_TRUE(d.result.ok()) << d.result.failure.message();
    EXPECT_EQ(d.sha256, testsupport::sha256FileHex(path));
    // Nobody was offered this key, so no acceptance will ever come for it; the request has to end
    // in 404 all the same.
    auto unknown = app::download(app::downloadUrl(downloads(), std::string(32, '0'), "late.bin"),
                                 [](std::string_view) { return true; });
    EXPECT_EQ(unknown.httpStatus, 404);
}

TEST_P(RelayFlow, eitherMemberMayOfferAndNamesSurviveTheUrl) {
    Peer a(at(0)), b(at(1));
    auto id = relaytest::establish(a, b);
    ASSERT_FALSE(id.empty());
    // Each pair holds the name as sent and the name the receiver is shown. Spaces, '#', '?' and
    // '%' have a meaning in a URL and must come through the download link unchanged.
    const std::pair<std::string, std::string> names[] = {
        {"my report #1.txt", "my report #1.txt"},
        {"Ünïcødé ß – 日本語 #2 .pdf", "Ünïcødé ß – 日本語 #2 .pdf"},
        {"100% sure?.bin", "100% sure?.bin"},
        {"a:b.txt", "a_b.txt"}, // the colon would shift the "Metadata " fields
    };
    // The direction flips with each name, so the creator offers the first and third file and the
    // member who joined offers the second and fourth, on one and the same channel.
    bool fromA = true;
    for (const auto& [name, shown] : names) {
        SCOPED_TRACE(name);
        auto path = makeFile(70000, 3);
        auto d = fromA ? relaytest::deliver(downloads(), a, b, id, path, name)
                       : relaytest::deliver(downloads(), b, a, id, path, name);
        fromA = !fromA;
        EXPECT_EQ(d.offeredName, shown);
        EXPECT_TRUE(d.result.ok()) << d.result.failure.message();
        EXPECT_EQ(d.sha256, testsupport::sha256FileHex(path));
    }
}

TEST_P(RelayFlow, bothIdTypesMakeChannels) {
    // At least four lower-case words: one, then three or more that follow a hyphen.
    const std::regex words("[a-z]+(-[a-z]+){3,}");
    // The fixed 4 and the [89ab] are the version and variant digits of a random (version 4) UUID.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (bool useWords : {true, false}) {
        SCOPED_TRACE(useWords ? "words" : "uuid");
        Peer a(at(0)), b(at(1));
        auto id = relaytest::establish(a, b, useWords);
        EXPECT_TRUE(std::regex_match(id, useWords ? words : uuid)) << id;
        auto d = relaytest::deliver(downloads(), a, b, id, makeFile(1000, 5), "x");
        EXPECT_TRUE(d.result.ok()) << d.result.failure.message();
    }
}

TEST_P(RelayFlow, aPinIsAcceptedAfterOneMistake) {
    Peer a(at(0)), b(at(1));
    a.send(app::composeCreateShortId());
    auto id = app::createdChannelId(a.expect("Created "));
    b.send(app::composeJoinId(id));
    b.expect("AskPin");
    auto ask = app::parseAskJoin(a.expect("AskJoin "));
    ASSERT_TRUE(ask);
    // The wrong PIN must differ from the real one, so it is "000000" unless that happens to be
    // right, and then "111111".
    b.send(app::composePin(id, ask->pin == "000000" ? "111111" : "000000"));
    b.expect("AskPin");
    // The mistake did not replace the PIN: the one a was shown at first still lets b in.
    b.send(app::composePin(id, ask->pin));
    EXPECT_EQ(b.expect("Joined"), "Joined " + id);
    EXPECT_EQ(a.expect("Joined"), "Joined " + id);
}

TEST_P(RelayFlow, tooManyWrongPinsEndTheChannel) {
    Peer a(at(0)), b(at(1)), c(at(2));
    a.send(app::composeCreateShortId());
    auto id = app::createdChannelId(a.expect("Created "));
    b.send(app::composeJoinId(id));
    b.expect("AskPin");
    auto ask = app::parseAskJoin(a.expect("AskJoin "));
    ASSERT_TRUE(ask);
    std::string wrong = ask->pin == "000000" ? "111111" : "000000";
    b.send(app::composePin(id, wrong));
    b.expect("AskPin");
    b.send(app::composePin(id, wrong));
    // The first two mistakes are answered with another AskPin. The third ends the channel for both
    // sides: b hears NoChannel and a, who did nothing wrong, hears Closed.
    b.expect("AskPin");
    b.send(app::composePin(id, wrong)); // the third of three
    b.expect("NoChannel");
    a.expect("Closed");
    // The PIN that was right is worth nothing now.
    c.send(app::composeJoinId(id));
    c.expect("NoChannel");
}

TEST_P(RelayFlow, unknownChannelsAreNoChannel) {
    Peer b(at(1));
    // The explicit length keeps the zero byte in the last id; without it the string would stop
    // there and be just "a". The UUID is well formed but names no channel.
    const std::string ids[] = {"no-such-words-id", "", "00000000-0000-4000-8000-000000000000",
                               std::string("a\0b", 3)};
    // All four ids go over one connection, so this also shows that a few refusals do not end it;
    // the next test sends far more.
    for (const auto& id : ids) {
        b.send(app::composeJoinId(id));
        b.expect("NoChannel");
    }
}

TEST_P(RelayFlow, aConnectionThatKeepsGuessingIsDropped) {
    Peer guesser(at(0));
    for (int i = 0; i < 40; ++i) // the last writes fail: the relay has hung up
        (void)guesser.client().WriteMessage(app::composeJoinId("guess-" + std::to_string(i)));
    EXPECT_TRUE(guesser.waitClosed());
    EXPECT_TRUE(relay().waitForLog("too many refused messages"));
}

TEST_P(RelayFlow, aThirdDeviceFindsTheChannelFull) {
    Peer a(at(0)), b(at(1)), c(at(2));
    a.send(app::composeCreateShortId());
    auto id = app::createdChannelId(a.expect("Created "));
    b.send(app::composeJoinId(id));
    b.expect("AskPin");
    auto ask = app::parseAskJoin(a.expect("AskJoin "));
    ASSERT_TRUE(ask);
    // A join that still waits for its PIN already takes the second place, so c is turned away
    // before b is in. It gets the same answer as for an unknown channel.
    c.send(app::composeJoinId(id)); // while b's PIN is pending
    c.expect("NoChannel");
    b.send(app::composePin(id, ask->pin));
    b.expect("Joined");
    a.expect("Joined");
    c.send(app::composeJoinId(id)); // once both are in
    c.expect("NoChannel");
    // The members carry on undisturbed.
    auto d = relaytest::deliver(downloads(), a, b, id, makeFile(5000, 9), "f");
    EXPECT_TRUE(d.result.ok()) << d.result.failure.message();
}

TEST_P(RelayFlow, strangersGetNothingDoneOnAChannel) {
    Peer a(at(0)), b(at(1)), c(at(2)), d(at(3));
    auto id = relaytest::establish(a, b);
    ASSERT_FALSE(id.empty());
    auto otherId = relaytest::establish(c, d);
    ASSERT_FALSE(otherId.empty());
    // The refusals are counted against this snapshot, so log lines from before the strangers spoke
    // do not count.
    const auto before = relay().log();
    const char* refusals[] = {"refused fileMetadata", "refused FileAccepted", "refused FileBlock",
                              "refused FileSent", "refused Pin"};

    // c is a member of another channel; everything it says about a's is refused.
    c.send(app::composeFileMetadata(id, 3, "text/plain", "evil.txt"));
    c.send(app::composeFileAccepted(id));
    c.send(app::composeFileBlock(id, 0, "xyz"));
    c.send(app::composeFileSent(id));
    c.send(app::composePin(id, "123456"));
    c.send(app::composeCloseId(id));
    // And b, a member of a's channel, cannot close c's.
    b.send(app::composeCloseId(otherId));
    // Two more closeId refusals are due, one for c and one for b. closeId is the last thing c
    // sends, so waiting for it gives the relay time to deal with c's earlier messages too.
    ASSERT_TRUE(relay().waitForLog("refused closeId", relaytest::kWait,
                                   testsupport::countOf(before, "refused closeId") + 2));

    // Both channels still work, and the first thing b and c hear is the real offer.
    auto path = makeFile(100000, 11);
    auto got = relaytest::deliver(downloads(), a, b, id, path, "real.bin");
    EXPECT_EQ(got.offeredName, "real.bin");
    EXPECT_TRUE(got.result.ok()) << got.result.failure.message();
    EXPECT_EQ(got.sha256, testsupport::sha256FileHex(path));
    // Here d offers and c receives, so any answer c had been sent for its refused messages would
    // turn up ahead of this offer.
    auto other = relaytest::deliver(downloads(), d, c, otherId, path, "other.bin");
    EXPECT_TRUE(other.result.ok()) << other.result.failure.message();

    // The log is read again after both deliveries; a refusal counts when its line occurs more
    // often than in the snapshot.
    const auto after = relay().log();
    for (const char* refused : refusals)
        EXPECT_GT(testsupport::countOf(after, refused), testsupport::countOf(before, refused))
            << refused;
}

TEST_P(RelayFlow, closingTellsTheOtherMemberAndEndsTheChannel) {
    Peer a(at(0)), b(at(1)), c(at(2));
    auto id = relaytest::establish(a, b);
    ASSERT_FALSE(id.empty());
    b.send(app::composeCloseId(id));
    a.expect("Closed");
    c.send(app::composeJoinId(id));
    c.expect("NoChannel");

    // The same two connections make a second channel, so the end of a channel does not use up its
    // members' connections.
    auto id2 = relaytest::establish(a, b);
    ASSERT_FALSE(id2.empty());
    b.client().Close(); // a member's connection ending closes the channel too
    a.expect("Closed");
}

TEST_P(RelayFlow, downloadsNeedTheLiveKeyAndWorkOnce) {
    Peer a(at(0)), b(at(1));
    auto id = relaytest::establish(a, b);
    ASSERT_FALSE(id.empty());
    auto d = relaytest::deliver(downloads(), a, b, id, makeFile(1234, 13), "once.txt");
    ASSERT_TRUE(d.result.ok()) << d.result.failure.message();

    // The first two addresses are well formed and fail on the key, one used up and one unknown.
    // The others lack a file name or carry an escape that is not hexadecimal. The answer is 404 in
    // each case, so it does not tell a used key from an unknown one.
    const std::pair<std::string, std::string> urls[] = {
        {"delivered key", app::downloadUrl(downloads(), d.key, "once.txt")},
        {"unknown key", app::downloadUrl(downloads(), "00112233445566778899aabbccddeeff", "x")},
        {"no name", "https://" + downloads() + "/download/" + d.key},
        {"bad escape", "https://" + downloads() + "/download/" + d.key + "/%zz"},
    };
    for (const auto& [what, url] : urls) {
        SCOPED_TRACE(what);
        std::string body;
        auto r = app::download(url, [&](std::string_view piece) {
            body += piece;
            return true;
        });
        EXPECT_EQ(r.httpStatus, 404);
        EXPECT_FALSE(r.ok());
        // The callback has seen nothing, so the text of an error answer cannot be taken for a
        // piece of the file.
        EXPECT_TRUE(body.empty());
    }
}

TEST_P(RelayFlow, aCutUploadFailsTheDownload) {
    enum class Cut { disconnect, shortFileSent, extraBytes };
    for (Cut cut : {Cut::disconnect, Cut::shortFileSent, Cut::extraBytes}) {
        SCOPED_TRACE(static_cast<int>(cut));
        Peer a(at(0)), b(at(1));
        auto id = relaytest::establish(a, b);
        ASSERT_FALSE(id.empty());
        const std::string block(32768, 'x');
        // Five blocks, 163840 bytes, are offered and four, 131072 bytes, are sent before the cut.
        // One case then hangs up, one declares the file complete a block short, and one sends a
        // fifth block of 32769 bytes, which is one byte too many.
        const std::int64_t offered = 5 * 32768;
        a.send(app::composeFileMetadata(id, offered, "application/octet-stream", "cut.bin"));
        auto offer = app::parseMetadata(b.expect("Metadata "));
        ASSERT_TRUE(offer);
        // The rounds share one relay log, so the wait below has to look for one line more than
        // there were before this round.
        auto started = testsupport::countOf(relay().log(), "download started");
        b.send(app::composeFileAccepted(id));
        // The download thread writes seen and result, and they are read only after join, so they
        // need no lock.
        std::uint64_t seen = 0;
        app::DownloadResult result;
        std::thread download([&] {
            result = app::download(app::downloadUrl(downloads(), offer->key, offer->fileName),
                                   [&](std::string_view piece) {
                                       seen += piece.size();
                                       return true;
                                   });
        });
        a.expect("Accepted");
        // The cut must come after the answer has begun. Otherwise the download could fail with an
        // error status, and the 200 expected below would not hold.
        ASSERT_TRUE(relay().waitForLog("download started", relaytest::kWait, started + 1));
        for (std::uint64_t n = 0; n < 4; ++n)
            a.send(app::composeFileBlock(id, n, block));
        switch (cut) {
        case Cut::disconnect:
            a.client().Close();
            break;
        case Cut::shortFileSent:
            a.send(app::composeFileSent(id));
            break;
        case Cut::extraBytes:
            a.send(app::composeFileBlock(id, 4, block + "!"));
            a.send(app::composeFileSent(id));
            break;
        }
        download.join();
        EXPECT_FALSE(result.ok());
        EXPECT_EQ(result.httpStatus, 200); // the answer had begun, then stopped short
        // This holds for the oversized upload as well: the receiver never gets as many bytes as
        // were offered, so a bad file cannot pass for a complete one.
        EXPECT_LT(seen, static_cast<std::uint64_t>(offered));
        if (cut == Cut::disconnect)
            b.expect("Closed");
    }
}

TEST_P(RelayFlow, fiftyChannelsTransferAtTheSameTime) {
    constexpr int kChannels = 50;
    // The odd 77 bytes leave a last block that is not full: 2097229 bytes are 64 blocks of 32768
    // and 77 more.
    constexpr std::size_t kSize = 2 * 1024 * 1024 + 77;
    std::vector<std::unique_ptr<Peer>> senders, receivers;
    std::vector<std::string> ids, paths;
    for (int i = 0; i < kChannels; ++i) {
        senders.push_back(std::make_unique<Peer>(at(0)));
        receivers.push_back(std::make_unique<Peer>(at(1)));
        // Even channels use word ids and odd ones UUIDs, so both kinds are live at the same time.
        ids.push_back(relaytest::establish(*senders.back(), *receivers.back(), i % 2 == 0));
        ASSERT_FALSE(ids.back().empty());
        // Each channel has a seed of its own, so bytes that strayed into another channel's
        // download would change its hash.
        paths.push_back(makeFile(kSize, 100 + static_cast<unsigned>(i)));
    }
    // Sized before the threads start: each thread writes only its own element and the vector does
    // not move, so no lock is needed.
    std::vector<relaytest::Delivery> results(kChannels);
    std::vector<std::thread> threads;
    for (int i = 0; i < kChannels; ++i) {
        // i is captured by value, since the loop goes on changing its own while the threads run.
        threads.emplace_back([&, i] {
            // All fifty receivers share one address: a download that came before its
            // acceptance would count against that address's waits, which are fewer.
            results[i] =
                relaytest::deliverOnceAccepted(downloads(), *senders[i], *receivers[i], ids[i],
                                               paths[i], "file" + std::to_string(i));
        });
    }
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < kChannels; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(results[i].result.ok()) << results[i].result.failure.message();
        EXPECT_EQ(results[i].result.bytesWritten, kSize);
        EXPECT_EQ(results[i].sha256, testsupport::sha256FileHex(paths[i]));
    }
}

TEST_P(RelayFlow, logsNameEventsButNeitherPinsNorKeys) {
    Peer a(at(0)), b(at(1));
    a.send(app::composeCreateShortId());
    auto id = app::createdChannelId(a.expect("Created "));
    b.send(app::composeJoinId(id));
    b.expect("AskPin");
    auto ask = app::parseAskJoin(a.expect("AskJoin "));
    ASSERT_TRUE(ask);
    b.send(app::composePin(id, ask->pin));
    a.expect("Joined");
    b.expect("Joined");
    auto d = relaytest::deliver(downloads(), a, b, id, makeFile(4000, 17), "logged.txt");
    ASSERT_TRUE(d.result.ok());
    // The download may end before the relay has written its line, so the test waits for the lines
    // before it searches the log.
    ASSERT_TRUE(relay().waitForLog("transfer done channel=" + id));
    a.send(app::composeCloseId(id));
    b.expect("Closed");
    ASSERT_TRUE(relay().waitForLog("channel closed channel=" + id));

    const auto log = relay().log();
    for (const char* event : {"channel created channel=", "joined channel=", "offer channel=",
                              "accepted channel=", "transfer done channel="})
        EXPECT_NE(log.find(event + id), std::string::npos) << event;
    EXPECT_NE(log.find("connect "), std::string::npos);
    EXPECT_NE(log.find("bytes=4000 duration="), std::string::npos);
    // The PIN and the key are the ones really used in this run, so the search covers the log of a
    // complete transfer from creation to closing.
    EXPECT_EQ(log.find(ask->pin), std::string::npos) << "the PIN is in the log";
    EXPECT_EQ(log.find(d.key), std::string::npos) << "the download key is in the log";
}

// --- relays started with their own settings ---

// On a cluster, what is measured or limited per process is node 0's, where these
// tests put every member that counts (even places).
class RelayWithLimits : public relaytest::OnEachRelay {
protected:
    std::string at(std::size_t place) const { return relay().endpoint(place); }
    RelayProcess& node() const { return relay().process(0); }
};

// VmRSS of a process in KiB.
long rssKiB(pid_t pid) {
    // A line such as "VmRSS:   5120 kB" loses its six-character label; stol then skips the blanks
    // and stops at the unit, which gives 5120. The result is -1 if there is no such line, for
    // example once the process has gone.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

TEST_P(RelayWithLimits, peersThatPingWithoutReadingLeaveTheRelayBoundedAndAnswering) {
    // Each pong that such a peer does not take would otherwise stay queued.
    // Under AddressSanitizer freed memory waits in quarantine, which would
    // count as growth here: the relay gets a small one.
    {
        // The new setting is added after any options already there, so they stay in force. It has
        // to be in the environment before start, because the sanitizer reads it when the relay
        // process begins.
        const char* asan = std::getenv("ASAN_OPTIONS");
        testsupport::ScopedEnv env;
        env.set("ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=8");
        start({});
    }
    const long before = rssKiB(node().pid());
    testsupport::RawTlsContext tls;
    std::string pings;
    // 125 bytes is the largest payload WebSocket allows in a ping, and a pong has to repeat it, so
    // each ping asks for as much queued memory as one can.
    for (int i = 0; i < 500; ++i)
        pings += testsupport::RawWsClient::frame(0x9, std::string(125, 'p'));
    std::atomic<std::size_t> sent{0};
    std::vector<std::thread> flooders;
    for (int i = 0; i < 8; ++i) {
        flooders.emplace_back([&, i] {
            testsupport::RawWsClient flooder(tls, "127.0.4." + std::to_string(i + 1),
                                             node().port());
            ASSERT_TRUE(flooder.ok()) << flooder.error();
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // Each flooder sends for five seconds and never reads. It stops early if a send fails.
            while (std::chrono::steady_clock::now() < end && flooder.send(pings))
                sent += pings.size();
        });
    }
    long peak = before;
    std::thread sampler([&] {
        // Sixty samples, 100 ms apart, take about six seconds, a little longer than the flood.
        // Only this thread writes peak, which is read after the join.
        for (int i = 0; i < 60; ++i) {
            peak = std::max(peak, rssKiB(node().pid()));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    {
        // While the flood runs, an ordinary client on the same node must still get its channel.
        Peer a(at(0));
        a.send(app::composeCreateShortId());
        a.expect("Created ");
    }
    for (auto& f : flooders)
        f.join();
    sampler.join();
    std::cerr << "flood: " << (sent >> 20) << " MiB of pings, relay RSS " << before / 1024 << " -> "
              << peak / 1024 << " MiB\n";
    // Shows that more than 4 MiB of pings were really sent; without that, the small growth checked
    // next would prove nothing.
    EXPECT_GT(sent.load(), 4u << 20);
    EXPECT_LT(peak - before, 40 * 1024) << "KiB of growth";
}

TEST_P(RelayWithLimits, disconnectLinesSayHowTheConnectionEnded) {
    start({});
    testsupport::RawTlsContext tls;
    // The bytes 03 e8 are 1000, the WebSocket status for a normal closure. In the second case 81
    // marks a final text frame and 02 a length of two without the mask bit, which a client has to
    // set. Each case has a source address of its own, by which its log lines are found.
    const struct {
        const char* source;
        std::string bytes; // sent, then the client waits for the relay to end it
        bool drop;         // or ends TCP itself
        std::string reason;
    } cases[] = {
        {"127.0.5.1", testsupport::RawWsClient::frame(0x8, "\x03\xe8"), false,
         "WebSocket connection closed by the peer"},
        {"127.0.5.2", "\x81\x02hi", false, "WebSocket protocol violation"}, // unmasked
        {"127.0.5.3", "", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        testsupport::RawWsClient client(tls, c.source, node().port());
        ASSERT_TRUE(client.ok()) << client.error();
        // The connection has to be open on the relay's side first, so that the ending is logged
        // for a WebSocket and not for an unfinished handshake.
        ASSERT_TRUE(node().waitForLog(std::string("websocket open ") + c.source));
        if (c.drop)
            client.drop();
        else
            ASSERT_TRUE(client.send(c.bytes));
        ASSERT_TRUE(node().waitForLog(std::string("disconnect ") + c.source));
        std::smatch line;
        const auto log = node().log();
        ASSERT_TRUE(std::regex_search(
            log, line, std::regex(std::string("disconnect ") + c.source + ":[0-9]+ \\((.*)\\)")));
        if (c.drop) // the peer went: an ordinary end, in the error's own words
            EXPECT_EQ(line[1].str().find("read failed"), std::string::npos) << line[0];
        else
            EXPECT_EQ(line[1], c.reason);
    }
}

TEST_P(RelayWithLimits, anIdleChannelEndsWithTimeout) {
    // The creator stays connected and says nothing more, so the Timeout it hears is the channel's
    // and not the end of its connection.
    start({"--idle-timeout", "1"});
    Peer a(at(0)), b(at(1));
    a.send(app::composeCreateShortId());
    auto id = app::createdChannelId(a.expect("Created "));
    a.expect("Timeout");
    b.send(app::composeJoinId(id));
    b.expect("NoChannel");
}

TEST_P(RelayWithLimits, anUnansweredPinEndsWithTimeoutAndTheChannelStaysOpen) {
    start({"--pin-timeout", "1"});
    Peer a(at(0)), b(at(1)), c(at(2));
    a.send(app::composeCreateShortId());
    auto id = app::createdChannelId(a.expect("Created "));
    b.send(app::composeJoinId(id));
    b.expect("AskPin");
    a.expect("AskJoin ");
    b.expect("Timeout");
    // Too late now; another device can still join.
    b.send(app::composePin(id, "000000"));
    c.send(app::composeJoinId(id));
    c.expect("AskPin");
    // c's join brings a a second AskJoin, and the PIN is taken from that one, not from b's.
    auto ask = app::parseAskJoin(a.expect("AskJoin "));
    ASSERT_TRUE(ask);
    c.send(app::composePin(id, ask->pin));
    c.expect("Joined");
}

TEST_P(RelayWithLimits, channelAndPinLimitsComeFromOptions) {
    start({"--max-channels", "1", "--pin-attempts", "1"});
    // c counts against a's node (channels per node); b joins from the other one.
    Peer a(at(0)), b(at(1)), c(at(2));
    a.send(app::composeCreateShortId());
    auto id = app::createdChannelId(a.expect("Created "));
    c.send(app::composeCreateId());
    c.expect("Closed"); // no room for a second channel
    b.send(app::composeJoinId(id));
    b.expect("AskPin");
    auto ask = app::parseAskJoin(a.expect("AskJoin "));
    ASSERT_TRUE(ask);
    // With one attempt allowed, the first mistake gets NoChannel where the default would ask
    // again, and the channel closes for a as well.
    b.send(app::composePin(id, ask->pin == "000000" ? "111111" : "000000"));
    b.expect("NoChannel"); // one wrong PIN was all it had
    a.expect("Closed");
    c.send(app::composeCreateId()); // the closed channel made room
    c.expect("Created ");
}

TEST_P(RelayWithLimits, connectionsPerAddressAreBounded) {
    start({"--max-per-address", "2"});
    Peer a(at(0)), b(at(2)); // connections are counted per node
    // The third connection goes to the same node, as 4 is an even place too, and fails while the
    // Peer is being constructed.
    EXPECT_THROW(Peer c(at(4)), std::runtime_error);
    EXPECT_TRUE(relay().waitForLog("refused connection from 127.0.0.1"));
}

TEST_P(RelayWithLimits, oversizedMessagesEndTheConnection) {
    start({"--max-message", "4096"});
    Peer a(at(0));
    // 5007 bytes with the command word, over the limit of 4096. The message would be a valid
    // request otherwise, so it is the size that ends the connection.
    a.send("joinID " + std::string(5000, 'x'));
    EXPECT_TRUE(a.waitClosed());
    EXPECT_TRUE(relay().waitForLog("message over the size limit"));
}

TEST_P(RelayWithLimits, sigtermClosesEveryConnectionAndExitsZero) {
    start({});
    Peer a(at(0)), b(at(1));
    auto id = relaytest::establish(a, b);
    ASSERT_FALSE(id.empty());
    // The relay is stopped while both members are still connected, so it must close their
    // connections itself to exit with 0.
    EXPECT_EQ(relay().stop(), 0);
    EXPECT_TRUE(a.waitClosed());
    EXPECT_TRUE(b.waitClosed());
}

// Runs the relay binary to its end; its exit status and everything it printed.
std::pair<int, std::string> runRelay(const std::vector<std::string>& args) {
    TempDir dir("ferrovane-relay-run");
    std::vector<std::string> all{kRelay.string()};
    all.insert(all.end(), args.begin(), args.end());
    testsupport::ChildProcess relay(all, dir / "out");
    const auto status = relay.wait(std::chrono::seconds(60));
    // A run that timed out or was ended by a signal gives -1, which no test here mistakes for the
    // statuses 0 and 2.
    return {status && !relay.endedBySignal() ? *status : -1, relay.log()};
}

// A port held by a program that does not share it (no SO_REUSEPORT).
class HeldPort {
public:
    HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // The port is left at zero, so the system picks a free one; getsockname then writes it
        // into the same struct, from which port() gets its value.
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof at;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) != 0)
            throw std::runtime_error("cannot hold a port");
        port_ = ntohs(at.sin_port);
    }
    ~HeldPort() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

TEST(RelayStart, refusesWhatItCannotServeWithOneLineAndStatus2) {
    HeldPort held;
    TempDir dir("ferrovane-relay-bad");
    auto missing = (dir / "missing.pem").string();
    auto garbage = (dir / "garbage.pem").string();
    testsupport::writeFile(garbage, "not a certificate\n");
    // 70000 is above 65535, the highest port there is. The cases with garbage get as far as
    // reading the files, the ones with a missing file do not, and the last two have usable
    // certificates but nowhere to listen.
    const std::vector<std::vector<std::string>> cases = {
        {"--frobnicate"},
        {"--port", "70000", "--dev-ca", (dir / "ca").string()},
        {"--cert", missing, "--key", missing},
        {"--cert", garbage, "--key", garbage},
        {"--dev-ca", (dir / "ca2").string(), "--listen", "127.0.0.1", "--port",
         std::to_string(held.port())}, // the port is taken
        {"--dev-ca", (dir / "ca3").string(), "--listen", "not-an-address"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        auto [status, output] = runRelay(args);
        EXPECT_EQ(status, 2);
        // One error line; development mode may log its CA line before it.
        auto last = output.substr(output.rfind('\n', output.size() - 2) + 1);
        EXPECT_EQ(last.rfind("ferrovane-relay: ", 0), 0u) << output;
        EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 1) << output;
    }
    auto [status, output] = runRelay({"--help"});
    EXPECT_EQ(status, 0);
    EXPECT_NE(output.find("--dev-ca DIR"), std::string::npos);
}

// TEST_P only defines the tests; without these two lines neither fixture would run on any relay.
ON_EACH_RELAY(RelayFlow);
ON_EACH_RELAY(RelayWithLimits);

} // namespace
