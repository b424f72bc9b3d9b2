// The pipe between uploader and download: order, size, back-pressure, ends, and
// the reason the metrics count each failure under.
#include "relay/transfer.hpp"

#include <array>
#include <functional>
#include <gtest/gtest.h>

namespace {

using relay::Transfer;
using Kind = Transfer::Pull::Kind;

// Stands in for the download's side. A transfer calls wake() to say that pull() is worth asking
// again, so the tests count the calls and pull by themselves.
struct CountingSink : relay::TransferSink {
    int wakes = 0;
    void wake() override { ++wakes; }
};

// The 3 is the offset at which the payload starts: chunk("abc") holds "HDRabc" and its data()
// gives "abc". The transfer is thus handed whole messages and must pass on and count the payload
// alone.
Transfer::Chunk chunk(const std::string& data) {
    return {"HDR" + data, 3};
}

// Leaves out the last field of Info, the start offset, so these transfers carry the file from byte
// 0. The default limit of 1 MiB is far above what the tests push, so only tests that give a small
// limit see a pause.
std::shared_ptr<Transfer> make(std::uint64_t size, std::size_t limit = 1 << 20) {
    return std::make_shared<Transfer>(Transfer::Info{"chan", "key", "f", "a/b", size}, limit);
}

// Plays a download that writes out at once what it pulls. It pulls a single time, so it returns
// what was buffered at that moment and does not look at the kind of the answer.
std::string drain(Transfer& t) {
    auto p = t.pull();
    std::string out;
    for (auto& c : p.chunks)
        out += c.data();
    // Pulling alone does not count as progress; the transfer must be told how many payload bytes
    // went out before it frees their room.
    t.written(out.size());
    return out;
}

TEST(RelayTransfer, passesBlocksInOrderAndCompletesAtTheOfferedSize) {
    auto t = make(6);
    auto sink = std::make_shared<CountingSink>();
    ASSERT_TRUE(t->attach(sink));
    EXPECT_EQ(t->pull().kind, Kind::wait);
    EXPECT_EQ(t->push(0, chunk("abc"), {}), Transfer::Push::keepReading);
    // The pull before this push answered wait, so without a wake the download would not learn that
    // block 0 has come.
    EXPECT_EQ(sink->wakes, 1);
    EXPECT_EQ(t->push(1, chunk("def"), {}), Transfer::Push::keepReading);
    EXPECT_EQ(drain(*t), "abcdef");
    t->uploadEnded();
    EXPECT_EQ(t->pull().kind, Kind::complete);
    EXPECT_TRUE(t->succeeded());
    EXPECT_FALSE(t->attach(sink)); // one download per acceptance
}

// With a limit of 8, the first 4 bytes leave room and the next 4 reach the limit exactly. The
// block that fills the buffer is still taken; pause only asks the uploader to send no more until
// the callback runs.
TEST(RelayTransfer, pausesTheUploaderWhileTheBufferIsFull) {
    auto t = make(100, 8);
    ASSERT_TRUE(t->attach(std::make_shared<CountingSink>()));
    int resumed = 0;
    EXPECT_EQ(t->push(0, chunk("1234"), [&] { ++resumed; }), Transfer::Push::keepReading);
    EXPECT_EQ(t->push(1, chunk("5678"), [&] { ++resumed; }), Transfer::Push::pause);
    t->pull();
    EXPECT_EQ(resumed, 0); // pulled is not yet written
    t->written(8);
    // Two callbacks were handed over but one call is expected: only the push that answered pause
    // has a reader to start again.
    EXPECT_EQ(resumed, 1);
}

TEST(RelayTransfer, brokenUploadsFailAndWakeTheDownload) {
    struct Case {
        const char* what;
        std::function<void(Transfer&)> act;
    };
    // Each case breaks an offer of 4 bytes: a first block numbered 1 instead of 0, 10 bytes where
    // 4 were offered, and an end after 2 of the 4.
    const Case cases[] = {
        {"block out of order", [](Transfer& t) { t.push(1, chunk("ab"), {}); }},
        {"more than offered", [](Transfer& t) { t.push(0, chunk("0123456789"), {}); }},
        {"ended short",
         [](Transfer& t) {
             t.push(0, chunk("ab"), {});
             t.uploadEnded();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto t = make(4);
        auto sink = std::make_shared<CountingSink>();
        ASSERT_TRUE(t->attach(sink));
        c.act(*t);
        EXPECT_EQ(t->state(), Transfer::State::failed);
        // At least one, not exactly one: in the short upload the accepted "ab" may wake the sink
        // before the failure does.
        EXPECT_GE(sink->wakes, 1);
        EXPECT_EQ(t->pull().kind, Kind::failed);
        // The rest of the upload is dropped without complaint.
        EXPECT_EQ(t->push(5, chunk("zz"), {}), Transfer::Push::keepReading);
    }
}

// A paused uploader waits for its callback. If a failure did not run it, that connection would
// stay unread, although no written() will come to free the buffer.
TEST(RelayTransfer, failureResumesAPausedUploader) {
    auto t = make(100, 4);
    int resumed = 0;
    EXPECT_EQ(t->push(0, chunk("1234"), [&] { ++resumed; }), Transfer::Push::pause);
    t->fail(relay::TransferFailure::stopping, "test");
    EXPECT_EQ(resumed, 1);
}

// The time is a parameter, so the test moves 61 seconds ahead without sleeping. No download is
// attached here: a transfer that nobody fetches stalls too.
TEST(RelayTransfer, stallsOnlyAfterTheLimit) {
    auto t = make(10);
    auto now = relay::Clock::now();
    EXPECT_FALSE(t->failIfStalled(now, std::chrono::seconds(60)));
    EXPECT_TRUE(t->failIfStalled(now + std::chrono::seconds(61), std::chrono::seconds(60)));
    EXPECT_EQ(t->state(), Transfer::State::failed);
}

// With size 0 the transfer has all its bytes from the start, so the first pull completes it, with
// no push and no uploadEnded().
TEST(RelayTransfer, emptyFileCompletesWithoutBlocks) {
    auto t = make(0);
    ASSERT_TRUE(t->attach(std::make_shared<CountingSink>()));
    EXPECT_EQ(t->pull().kind, Kind::complete);
    EXPECT_TRUE(t->succeeded());
}

TEST(RelayTransfer, theUploaderHearsOfEveryFailureOnceAndNothingIsKeptAfterIt) {
    struct Case {
        const char* what;
        std::function<void(Transfer&)> act;
        // False only for the delivered case, whose reason then keeps its default and is not looked
        // at.
        bool fails;
        // The reason the metrics count it under; the first failure's alone.
        relay::TransferFailure reason = relay::TransferFailure::stopping;
    };
    const Case cases[] = {
        {"out of order", [](Transfer& t) { t.push(1, chunk("ab"), {}); }, true,
         relay::TransferFailure::uploadInvalid},
        {"more than offered", [](Transfer& t) { t.push(0, chunk("abcde"), {}); }, true,
         relay::TransferFailure::uploadInvalid},
        {"ended short",
         [](Transfer& t) {
             t.push(0, chunk("ab"), {});
             t.uploadEnded();
         },
         true, relay::TransferFailure::uploadShort},
        {"stalled",
         [](Transfer& t) {
             t.failIfStalled(relay::Clock::now() + std::chrono::hours(1), std::chrono::seconds(1));
         },
         true, relay::TransferFailure::stalled},
        {"download lost",
         [](Transfer& t) {
             t.fail(relay::TransferFailure::downloadLost, "download connection lost");
         },
         true, relay::TransferFailure::downloadLost},
        {"delivered",
         [](Transfer& t) {
             t.push(0, chunk("abcd"), {});
             drain(t);
             t.uploadEnded();
             // This pull finds all 4 bytes written and reports complete, so the failure after it
             // comes too late to count or to notify.
             t.pull();
             t.fail(relay::TransferFailure::downloadLost, "too late");
         },
         false},
    };
    // The counters belong to the whole process and other tests raise them too, so each case
    // compares with a snapshot taken just before it.
    auto& counts = relay::metrics();
    auto failures = [&] {
        std::array<std::uint64_t, relay::kTransferFailures> now{};
        for (std::size_t i = 0; i < now.size(); ++i)
            now[i] = counts.transfersFailed[i].load();
        return now;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto failedBefore = failures();
        const auto completedBefore = counts.transfersCompleted.load();
        auto t = make(4);
        int notices = 0;
        t->onFailure([&] { ++notices; });
        ASSERT_TRUE(t->attach(std::make_shared<CountingSink>()));
        c.act(*t);
        // A second failure on a transfer that has already ended. It must add no notice and no
        // count, even where its reason differs from the first.
        t->fail(relay::TransferFailure::downloadLost, "again");
        EXPECT_EQ(notices, c.fails ? 1 : 0);
        auto expected = failedBefore;
        if (c.fails)
            ++expected[static_cast<std::size_t>(c.reason)];
        // Comparing the whole array also catches a failure counted under a wrong reason, not just
        // a missing one.
        EXPECT_EQ(failures(), expected) << "counted once, under its reason";
        EXPECT_EQ(counts.transfersCompleted.load(), completedBefore + (c.fails ? 0 : 1));
        if (!c.fails)
            continue;
        // The rest of the upload passes through without being kept or paused.
        for (std::uint64_t n = 0; n < 100; ++n)
            EXPECT_EQ(t->push(n, chunk(std::string(1000, 'x')), [] { FAIL() << "resumed"; }),
                      Transfer::Push::keepReading);
        EXPECT_EQ(t->pull().kind, Kind::failed);
        EXPECT_TRUE(t->pull().chunks.empty());
    }
}

// stalled() answers the same question as failIfStalled() but leaves the state alone, so the caller
// can choose how to end the transfer.
TEST(RelayTransfer, stalledTellsWithoutFailing) {
    auto t = make(10);
    auto later = relay::Clock::now() + std::chrono::seconds(61);
    EXPECT_TRUE(t->stalled(later, std::chrono::seconds(60)));
    EXPECT_EQ(t->state(), Transfer::State::accepted);
    t->fail(relay::TransferFailure::downloadLost, "x");
    EXPECT_FALSE(t->stalled(later, std::chrono::seconds(60))) << "an ended transfer never stalls";
}

TEST(RelayTransfer, aResumedTransferCarriesTheBytesFromItsStartAndCountsWhatItTakes) {
    // Size 10 and start 4: the upload owes 6 bytes, and its blocks are numbered from 0 again, not
    // from their place in the file.
    auto t = std::make_shared<Transfer>(Transfer::Info{"chan", "key", "f", "a/b", 10, 4}, 1 << 20);
    ASSERT_TRUE(t->attach(std::make_shared<CountingSink>()));
    const auto before = relay::metrics().uploadBytes.load();
    t->push(0, chunk("4567"), {});
    t->push(1, chunk("89"), {});
    // 4 + 2 payload bytes; the two 3-byte prefixes are not counted.
    EXPECT_EQ(relay::metrics().uploadBytes.load() - before, 6u);
    EXPECT_EQ(drain(*t), "456789");
    t->uploadEnded();
    EXPECT_EQ(t->pull().kind, Kind::complete) << "complete at size - start";

    auto over = std::make_shared<Transfer>(Transfer::Info{"c", "k", "f", "a/b", 10, 4}, 1 << 20);
    // 7 bytes are fewer than the file's 10 but more than the 6 left after the start, so the limit
    // must be the rest, not the size.
    over->push(0, chunk("4567890"), {});
    EXPECT_EQ(over->state(), Transfer::State::failed) << "more than the rest of the offer";
}

// A lost or stalled download leaves the upload sound, so the file can go on from the last written
// byte. The other reasons give no offset.
TEST(RelayTransfer, onlyAFailureOfItsDownloadLeavesAPlaceToResumeFrom) {
    using relay::TransferFailure;
    const struct {
        TransferFailure reason;
        bool resumable;
    } cases[] = {
        {TransferFailure::downloadLost, true},   {TransferFailure::stalled, true},
        {TransferFailure::uploadShort, false},   {TransferFailure::uploadInvalid, false},
        {TransferFailure::channelClosed, false}, {TransferFailure::superseded, false},
        {TransferFailure::stopping, false},      {TransferFailure::resumeRefused, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.reason));
        auto t = std::make_shared<Transfer>(Transfer::Info{"c", "k", "f", "a/b", 100, 10}, 1 << 20);
        ASSERT_TRUE(t->attach(std::make_shared<CountingSink>()));
        t->push(0, chunk("abcdef"), {});
        t->pull();
        // The place to resume is the start plus what was written: 10 + 4 = 14. Counting the 6
        // pulled bytes would give 16 and leave a gap of two bytes in the file.
        t->written(4); // two bytes pulled and not yet written when it fails
        EXPECT_FALSE(t->resumableUpTo()) << "still running";
        t->fail(c.reason, "test");
        EXPECT_EQ(t->resumableUpTo(),
                  c.resumable ? std::optional<std::uint64_t>(14) : std::nullopt);
    }
    // Success gives no offset either, and it is reached here without uploadEnded(): the 3 offered
    // bytes written are enough.
    auto done = make(3);
    ASSERT_TRUE(done->attach(std::make_shared<CountingSink>()));
    done->push(0, chunk("abc"), {});
    drain(*done);
    done->pull();
    EXPECT_TRUE(done->succeeded());
    EXPECT_FALSE(done->resumableUpTo()) << "delivered";
}

} // namespace
